// The exports of Tessary.dll besides its COM entry points: the main program registers the
// download manager's Lua classes through ZU_DKLH_RegisterToEnv.
#pragma once

#include "download/core/base/tessary_interfaces.h"
#include "zulrt.h"

#define TESSARY_API extern "C" __attribute__((visibility("default")))

// The process's download kernel with one reference for the caller; FALSE for a null out
// pointer (nothing is made then) or when the kernel could not be made.
TESSARY_API BOOL ZU_DKLH_GetTessary(download::ITessary** out);
// The program's end: closes the process's download kernel for good (no handler of the close
// and no later call opens a session). FALSE when there is no kernel.
TESSARY_API BOOL ZU_DKLH_CloseTessary();
// Registers the twenty classes and the global object "Velmora.DownloadKernel"; a null
// environment registers nothing. Always TRUE.
TESSARY_API BOOL ZU_DKLH_RegisterToEnv(ZULRT_ENV env);

TESSARY_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** out);
TESSARY_API HRESULT DllCanUnloadNow();
TESSARY_API HRESULT DllRegisterServer();
TESSARY_API HRESULT DllUnregisterServer();
