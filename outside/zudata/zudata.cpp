// Stand-in of the data component, loaded by name at start-up. Its class factory is not
// offered yet: DllGetClassObject answers that no class is available.
#include "platform/win32.h"

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID, REFIID,
                                                                            void** object) {
    if (object != nullptr) {
        *object = nullptr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
    return S_OK;
}
