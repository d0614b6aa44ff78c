/*
 * Loads the optional component at most once per process and creates COM objects from it.
 * ProcessModule builds one ZuDataModule, never freed, from the folder set through
 * SetZuDataDllFolder; a folder set after that first build is not seen. Ensure performs the single
 * load under its lock. CreateZuDataObject then asks the loaded component's DllGetClassObject for a
 * class factory and creates the object through it.
 */
#include "download/core/tasks/zu_data_module.h"

#include "download/core/tasks/text_utilities.h"
#include "platform/com_ptr.h"
#include "utility/filesystem.h"

namespace download {

bool ZuDataModule::Ensure() {
    const platform::object_lock hold(lock_);
    if (tried_) {
        return module_.valid();
    }
    // Set before loading, so after a failed LoadLibraryW every later call answers failure instead
    // of loading again.
    tried_ = true;
    std::wstring folder =
        folder_.empty() ? zu::filesystem::path_utility::get_current_module_dir() : folder_;
    if (folder.empty()) {
        return false;
    }
    // Trailing separators are removed so that the join below puts exactly one "\" before the file
    // name.
    NormalizeTrailingBackslash(folder, false);
    module_.reset(LoadLibraryW((folder + L"\\zu_data.dll").c_str()));
    return module_.valid();
}

HMODULE ZuDataModule::Module() const {
    const platform::object_lock hold(lock_);
    return module_.get();
}

namespace {

std::wstring& ProcessFolder() {
    // Read only when ProcessModule first builds the module; the module keeps its own copy of it.
    static std::wstring folder;
    return folder;
}

ZuDataModule& ProcessModule() {
    // Never destroyed: the component stays loaded for the life of the process.
    static ZuDataModule* const module = new ZuDataModule(ProcessFolder());
    return *module;
}

}  // namespace

bool EnsureZuDataDllLoaded() {
    return ProcessModule().Ensure();
}

void SetZuDataDllFolder(std::wstring folder) {
    ProcessFolder() = std::move(folder);
}

HRESULT CreateZuDataObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    if (!EnsureZuDataDllLoaded()) {
        return E_FAIL;
    }
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
    const auto get = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(ProcessModule().Module(), "DllGetClassObject")));
    if (get == nullptr) {
        return E_FAIL;
    }
    platform::com_ptr<IClassFactory> factory;
    const HRESULT hr = get(clsid, IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) {
        return hr;
    }
    // No outer object is passed, so the new object is never aggregated.
    return factory->CreateInstance(nullptr, riid, object);
}

}  // namespace download
