// The entry points of Tessary.dll. Built into the shared object itself (the static libraries
// it links keep their symbols hidden) and into the binding's tests.
#include "download/lua/tessary_exports.h"

#include "download/core/tasks/tessary.h"
#include "download/lua/lua_download_kernel.h"
#include "download/lua/lua_tessary_classes.h"

BOOL ZU_DKLH_GetTessary(download::ITessary** out) {
    if (out == nullptr) {
        return FALSE;
    }
    auto* kernel = static_cast<download::CLuaDownloadKernel*>(
        download::CLuaDownloadKernel::GetInstance(nullptr));
    *out = kernel->Kernel();
    if (*out == nullptr) {
        return FALSE;
    }
    (*out)->AddRef();
    return TRUE;
}

BOOL ZU_DKLH_CloseTessary() {
    auto* kernel = static_cast<download::CLuaDownloadKernel*>(
        download::CLuaDownloadKernel::GetInstance(nullptr));
    auto* core = dynamic_cast<download::CTessary*>(kernel->Kernel());
    if (core == nullptr) {
        return FALSE;
    }
    core->CloseForGood();
    return TRUE;
}

BOOL ZU_DKLH_RegisterToEnv(ZULRT_ENV env) {
    download::RegisterTessaryLuaClasses(env);
    return TRUE;
}

HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** out) {
    return download::TessaryGetClassObject(clsid, riid, out);
}

HRESULT DllCanUnloadNow() {
    return download::TessaryCanUnloadNow();
}

// The library carries no registry script: registering its one class writes nothing.
HRESULT DllRegisterServer() {
    return S_OK;
}

HRESULT DllUnregisterServer() {
    return S_OK;
}
