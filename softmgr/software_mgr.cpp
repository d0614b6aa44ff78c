#include "softmgr/software_mgr.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <utility>

#include "softmgr/catalogue_command_objects.h"
#include "softmgr/module_lock.h"

namespace {

const LuaEventDescriptor kInstalledEventTable[] = {
    {0, L"SoftwareInstalledLoad"}, {1, L"SoftwareInstalledLoadComplete"}, {-1, nullptr}};
const LuaEventDescriptor kUpdateEventTable[] = {{0, L"QuerySoftwareUpdateComplete"}, {-1, nullptr}};
const LuaEventDescriptor kDbUpdateEventTable[] = {{0, L"DBUpdateEndCallback"}, {-1, nullptr}};
const LuaEventDescriptor kCategoryEventTable[] = {{0, L"LoadCategoryEndCallback"}, {-1, nullptr}};

// How long an import worker gets to see the stop event before the stop waits it out.
constexpr DWORD kImportStopWaitMs = 1000;

struct Folders {
    std::mutex lock;
    std::wstring dataDir;
    std::wstring profilesDir;
};
Folders& TheFolders() {
    static Folders folders;
    return folders;
}

}  // namespace

struct CSoftwareMgr::Holder {
    CSoftwareMgr* manager = nullptr;
};

void CSoftwareMgr::SetFolders(std::wstring dataDir, std::wstring profilesDir) {
    Folders& folders = TheFolders();
    std::lock_guard<std::mutex> guard(folders.lock);
    folders.dataDir = std::move(dataDir);
    folders.profilesDir = std::move(profilesDir);
}

CSoftwareMgr::Holder* CSoftwareMgr::Instance() {
    static Holder holder;
    [[maybe_unused]] static const bool registered = std::atexit(&CSoftwareMgr::Exit) == 0;
    return &holder;
}

CSoftwareMgr* CSoftwareMgr::GetInstance(void* /*userData*/) {
    Holder* holder = Instance();
    if (holder->manager == nullptr && SUCCEEDED(CreateInstance(&holder->manager)) &&
        holder->manager != nullptr) {
        holder->manager->AddRef();
        holder->manager->Init();
    }
    return holder->manager;
}

CSoftwareMgr* CSoftwareMgr::GetInstancePtr() {
    return Instance()->manager;
}

void CSoftwareMgr::Exit() {
    CSoftwareMgr* manager = std::exchange(Instance()->manager, nullptr);
    if (manager != nullptr) {
        manager->Shutdown();
        manager->Release();
    }
}

HRESULT CSoftwareMgr::CreateInstance(CSoftwareMgr** manager) {
    if (manager == nullptr) {
        return E_POINTER;
    }
    *manager = new (std::nothrow) CSoftwareMgr;
    return *manager != nullptr ? S_OK : E_OUTOFMEMORY;
}

CSoftwareMgr::CSoftwareMgr()
    : installedEvents_(kInstalledEventTable, LuaEventOrder::AttachOrder),
      updateEvents_(kUpdateEventTable, LuaEventOrder::AttachOrder),
      dbUpdateEvents_(kDbUpdateEventTable, LuaEventOrder::AttachOrder),
      categoryEvents_(kCategoryEventTable, LuaEventOrder::AttachOrder) {
    LockSoftmgrModule();
    storage::SetCatalogueManager(this);
}

CSoftwareMgr::~CSoftwareMgr() {
    if (storage::GetCatalogueManager() == this) {
        storage::SetCatalogueManager(nullptr);
    }
    UnlockSoftmgrModule();
}

bool CSoftwareMgr::Init() {
    if (!window_.Create()) {
        return false;
    }
    if (!hub_.Start()) {
        return false;
    }
    std::wstring dataDir;
    std::wstring profilesDir;
    {
        Folders& folders = TheFolders();
        std::lock_guard<std::mutex> guard(folders.lock);
        dataDir = folders.dataDir;
        profilesDir = folders.profilesDir;
    }
    // Without its folder the catalogue would land in the working folder.
    if (dataDir.empty()) {
        return false;
    }
    catalogueOpen_ = storage::OpenCatalogue(dataDir, profilesDir, database_, &configuration_);
    if (!catalogueOpen_.opened) {
        return false;
    }
    stopEvent_.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopEvent_) {
        return false;
    }
    // The statistics client starts here (initialise, replay what was queued, commit).
    return true;
}

void CSoftwareMgr::Shutdown() {
    if (stopEvent_) {
        SetEvent(stopEvent_.Get());
    }
    for (OwnedHandle& thread : importThreads_) {
        // Import workers watch the stop event between rows; one that is slower is waited
        // out rather than ended by force, since it writes into this manager.
        if (WaitForSingleObject(thread.Get(), kImportStopWaitMs) == WAIT_TIMEOUT) {
            WaitForSingleObject(thread.Get(), INFINITE);
        }
    }
    importThreads_.clear();
    hub_.SignalStop();
    hub_.Stop();
    database_.Close();
    window_.DestroyIfCreated();
}

STDMETHODIMP CSoftwareMgr::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    if (iid == IID_IUnknown || iid == IID_ISoftwareMgr) {
        *object = static_cast<ISoftwareMgr*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CSoftwareMgr::AddRef() {
    return ++references_;
}

STDMETHODIMP_(ULONG) CSoftwareMgr::Release() {
    const ULONG left = --references_;
    if (left == 0) {
        delete this;
    }
    return left;
}

BOOL CSoftwareMgr::ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                        LRESULT& result, DWORD mapId) {
    if (mapId != 0) {
        return FALSE;
    }
    switch (message) {
        case kSoftMgrLoadSoftwareExpBySoftverId:
            result = OnLoadSoftwareExpBySoftverId(wParam, lParam);
            return TRUE;
        case kSoftMgrLoadSoftverExpBySoftwareId:
            result = OnLoadSoftverExpBySoftwareId(wParam);
            return TRUE;
        case kSoftMgrQuerySoftwareInfoBySoftverId:
            result = OnQuerySoftwareInfoBySoftverId(wParam);
            return TRUE;
        case kSoftMgrQuerySoftwareWithVersion:
            result = OnQuerySoftwareWithVersion(wParam);
            return TRUE;
        case kSoftMgrLoadSoftverExpBySoftverId:
            result = OnLoadSoftverExpBySoftverId(wParam);
            return TRUE;
        case WM_TIMER:
            result = OnTimer();
            return TRUE;
        default:
            break;
    }
    return hub_.ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

template <class Command, class... Args>
HRESULT CSoftwareMgr::Launch(Args... args) {
    Command* command = nullptr;
    HRESULT hr = Command::CreateAndPrepare(&command, args...);
    if (hr != S_OK) {
        return hr;
    }
    hr = hub_.Submit(command);
    if (hr == S_FALSE) {
        // No queue took it: it is still ours.
        delete command;
    }
    return hr;
}

LRESULT CSoftwareMgr::OnLoadSoftwareExpBySoftverId(WPARAM wParam, LPARAM lParam) {
    return Launch<CSelectSoftwareExpressionBySoftverIdCommand>(static_cast<int>(wParam),
                                                               static_cast<int>(lParam));
}

LRESULT CSoftwareMgr::OnLoadSoftverExpBySoftwareId(WPARAM wParam) {
    return Launch<CSelectSoftverExpressionBySoftwareIdCommand>(static_cast<int>(wParam));
}

LRESULT CSoftwareMgr::OnQuerySoftwareInfoBySoftverId(WPARAM wParam) {
    Launch<CSelectSoftwareInfoBySoftverIdCommand>(static_cast<int>(wParam));
    return 0;
}

LRESULT CSoftwareMgr::OnQuerySoftwareWithVersion(WPARAM wParam) {
    Launch<CSelectSoftwareWithVersionCommand>(static_cast<int>(wParam));
    return 0;
}

LRESULT CSoftwareMgr::OnLoadSoftverExpBySoftverId(WPARAM wParam) {
    return Launch<CSelectSoftverExpressionBySoftverIdCommand>(static_cast<int>(wParam), 1);
}

void CSoftwareMgr::OnInstalledListReady(const SoftwareRecordList& rows, int softwareId) {
    {
        std::lock_guard<zu::win32::multithread::critical_section> guard(listsLock_);
        if (softwareId > 0) {
            installedLists_.emplace(softwareId, rows);
        }
    }
    ++InstalledListCompletions();
}

void CSoftwareMgr::StoreVersionRules(const SoftwareRecordList& rows, int softverId) {
    std::lock_guard<zu::win32::multithread::critical_section> guard(listsLock_);
    versionRows_.emplace(softverId, rows);
}

bool CSoftwareMgr::FindLocalSoftware(int softverId, SoftwareRecordList& rows) {
    std::lock_guard<zu::win32::multithread::critical_section> guard(listsLock_);
    const auto found = versionRows_.find(softverId);
    if (found == versionRows_.end()) {
        return false;
    }
    rows.insert(rows.end(), found->second.begin(), found->second.end());
    return true;
}

void CSoftwareMgr::PostMessageToMemberWindow(int softverId) {
    PostMessageW(window_.Handle(), kSoftMgrLoadSoftverExpBySoftverId,
                 static_cast<WPARAM>(softverId), 0);
}

void CSoftwareMgr::InsertVersionToSoftware(int softverId, int softwareId) {
    versionToSoftware_[softverId] = softwareId;
}

void CSoftwareMgr::InsertCategoryCount(int categoryId, int count) {
    categoryCounts_[categoryId] = count;
}

std::atomic<int>& CSoftwareMgr::InstalledListCompletions() {
    static std::atomic<int> completions{0};
    return completions;
}
