// Where CoGetClassObject finds classes that are not built in: in-process servers registered in
// the registry (HKCR\CLSID\{...}\InprocServer32), and ProgIDs (HKCR\<ProgID>\CLSID).
#pragma once

#include <string>

#include "platform/com.h"

namespace platform::detail {

// Module path registered for a class; REGDB_E_CLASSNOTREG when there is none.
HRESULT FindInprocServer(REFCLSID clsid, std::wstring& modulePath);

// Loads a server module and binds its DllGetClassObject (required) and DllCanUnloadNow
// (optional). `module` is what UnloadServerModule takes back.
HRESULT LoadServerModule(const std::wstring& modulePath, void*& module,
                         LPFNGETCLASSOBJECT& getClassObject, LPFNCANUNLOADNOW& canUnloadNow);
void UnloadServerModule(void* module);

// Class registered under a ProgID; REGDB_E_CLASSNOTREG when there is none.
HRESULT FindProgIdClass(const wchar_t* progId, CLSID& clsid);

// The shell link class built into the layer.
HRESULT CreateShellLink(IUnknown* outer, REFIID riid, void** ppv);

}  // namespace platform::detail
