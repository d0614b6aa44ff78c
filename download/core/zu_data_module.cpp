/*
 * Loads zu_data.dll at most once per ZuDataModule, from its configured folder or else the current
 * module's folder, under a lock that Module() also takes.
 */
#include "download/core/zu_data_module.h"

#include "download/core/text_utilities.h"
#include "utility/filesystem.h"

namespace download {

bool ZuDataModule::Ensure() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (tried_) {
        return module_.valid();
    }
    // Set before loading, so a failed load is not retried and later calls report the first
    // outcome.
    tried_ = true;
    std::wstring folder =
        folder_.empty() ? zu::filesystem::path_utility::get_current_module_dir() : folder_;
    if (folder.empty()) {
        return false;
    }
    NormalizeTrailingBackslash(folder, false);
    module_.reset(LoadLibraryW((folder + L"\\zu_data.dll").c_str()));
    return module_.valid();
}

HMODULE ZuDataModule::Module() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return module_.get();
}

bool EnsureZuDataDllLoaded() {
    // Never destroyed: the component stays loaded for the life of the process.
    static ZuDataModule* const module = new ZuDataModule();
    return module->Ensure();
}

}  // namespace download
