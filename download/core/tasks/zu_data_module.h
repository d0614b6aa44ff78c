// The optional outside data component "zu_data.dll", loaded from this library's own folder
// on first need and kept for the life of the process. Any thread.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/unique_handle.h"

namespace download {

// One load of the component: the first Ensure loads it, every later call answers that
// first outcome without loading again; a failed load is never retried.
class ZuDataModule {
  public:
    // `folder`: where "zu_data.dll" is looked for; empty for the folder of the module that
    // holds this code.
    explicit ZuDataModule(std::wstring folder = {}) : folder_(std::move(folder)) {}

    bool Ensure() EXCLUDES(lock_);
    HMODULE Module() const EXCLUDES(lock_);

  private:
    mutable platform::critical_section_object lock_;
    std::wstring folder_;
    bool tried_ GUARDED_BY(lock_) = false;
    platform::unique_module module_ GUARDED_BY(lock_);
};

// The process-wide component: true when it is loaded.
bool EnsureZuDataDllLoaded();
// Where the process-wide component is looked for, when set before its first load (tests);
// by default the folder of the module that holds this code.
void SetZuDataDllFolder(std::wstring folder);
// A new object of `clsid` from the process-wide component; E_FAIL when it is not loaded.
HRESULT CreateZuDataObject(REFCLSID clsid, REFIID riid, void** object);

}  // namespace download
