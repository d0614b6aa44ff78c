#include "softmgr/software_mgr.h"

#include <cstdlib>
#include <new>
#include <utility>

#include "platform/process.h"
#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "product/stat_client.h"
#include "softmgr/catalogue_command_objects.h"
#include "softmgr/module_lock.h"
#include "softmgr/software_mgr_launch.h"
#include "storage/import/transaction_import_writer.h"

namespace {

const LuaEventDescriptor kInstalledEventTable[] = {
    {0, L"SoftwareInstalledLoad"}, {1, L"SoftwareInstalledLoadComplete"}, {-1, nullptr}};
const LuaEventDescriptor kUpdateEventTable[] = {{0, L"QuerySoftwareUpdateComplete"}, {-1, nullptr}};
const LuaEventDescriptor kDbUpdateEventTable[] = {{0, L"DBUpdateEndCallback"}, {-1, nullptr}};
const LuaEventDescriptor kCategoryEventTable[] = {{0, L"LoadCategoryEndCallback"}, {-1, nullptr}};

// How long the stop waits for the import workers before it stops them.
constexpr DWORD kImportStopWaitMs = 1000;
// The search runs before the other waiting queries.
constexpr int kSearchPriority = -10;

// The whole text, a zero unit inside included (a BSTR carries its length).
std::wstring TextOf(BSTR text) {
    return text != nullptr ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

// The file name after the last backslash (the whole path without one).
std::wstring NameOfPath(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

struct Folders {
    platform::critical_section_object lock;
    std::wstring dataDir GUARDED_BY(lock);
    std::wstring profilesDir GUARDED_BY(lock);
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
    platform::object_lock guard(folders.lock);
    folders.dataDir = std::move(dataDir);
    folders.profilesDir = std::move(profilesDir);
}

CSoftwareMgr::Holder* CSoftwareMgr::Instance() {
    static Holder holder;
    // The manager ends as one of the process's exit steps, while its workers' libraries (the
    // store's cipher among them) are still whole; at exit only when exit() is called directly.
    [[maybe_unused]] static const bool registered = [] {
        platform::AddExitStep(&CSoftwareMgr::Exit);
        return std::atexit(&CSoftwareMgr::Exit) == 0;
    }();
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
    {
        Folders& folders = TheFolders();
        platform::object_lock guard(folders.lock);
        dataDir_ = folders.dataDir;
        profilesDir_ = folders.profilesDir;
    }
    // Without its folder the catalogue would land in the working folder.
    if (dataDir_.empty()) {
        return false;
    }
    importer_ = std::make_unique<storage::CCatalogueImporter>(window_.Handle(), dataDir_);
    // Made before the catalogue opens, since an open that met a lock is tried again later.
    stopEvent_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    detectStop_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!stopEvent_ || !detectStop_) {
        return false;
    }
    if (!OpenCatalogueFile()) {
        return false;
    }
    // The statistics are committed only when the client started and had queued requests.
    CStatClient* statistics = CStatClient::GetInstance();
    const std::size_t queued = statistics->QueuedCount();
    if (statistics->Init() && statistics->ReplayQueued() && queued > 0) {
        statistics->Commit(1);
    }
    return true;
}

bool CSoftwareMgr::OpenCatalogueFile(bool waitForLock) {
    catalogueOpen_ =
        storage::OpenCatalogue(dataDir_, profilesDir_, database_, &configuration_, waitForLock);
    // What stood at the path when it was judged: anything else put there later (a build, a
    // copy, a restore from a backup) is opened by the next query or update.
    judged_ = storage::StampCatalogueFile(catalogueOpen_.path);
    if (!catalogueOpen_.opened) {
        catalogueState_ =
            FAILED(catalogueOpen_.failure) ? catalogueOpen_.failure : kCatalogueUnreadable;
        OutputDebugStringW((L"The catalogue " + catalogueOpen_.path +
                            L" cannot be read; rebuild it with the database-build start mode.")
                               .c_str());
        return false;
    }
    // A catalogue never built answers every query at once with kCatalogueNotBuilt until an
    // update has written into it.
    catalogueState_ = catalogueOpen_.notBuilt ? storage::kCatalogueNotBuilt : S_OK;
    return true;
}

HRESULT CSoftwareMgr::UsableCatalogue() {
    if (dataDir_.empty()) {
        return catalogueState_;
    }
    if (const HRESULT lastOpen = database_.OpenFailure(); FAILED(lastOpen)) {
        // Nothing runs on the unopened database meanwhile: a command is refused at once with
        // why, unless the file is due another look (a lock held elsewhere or a copy under way
        // may be over, another file or none stands at the path, or it was written, since it
        // was judged, or a judgement of damage is due again). The command then goes on to its
        // batch, which opens the file on the worker (CCatalogueDatabase::ReopenIfReplaced; the
        // whole file is read there, never on this thread) and answers with what it met.
        const bool due = database_.OpenRetryDue(storage::StampCatalogueFile(catalogueOpen_.path));
        catalogueState_ = due ? S_OK : lastOpen;
        return catalogueState_;
    }
    if (!database_.EmptiedBySchemaCheck()) {
        catalogueState_ = S_OK;
        return catalogueState_;
    }
    // Holding no catalogue (never built, or tables of another shape made anew without their
    // rows): refused at once until an update writes rows, unless something changed at the path
    // since it was last looked at; the command then goes on, and its batch opens what stands
    // there now (CCatalogueDatabase::ReopenIfReplaced) or answers that it is not built.
    const storage::CatalogueFileStamp now = storage::StampCatalogueFile(catalogueOpen_.path);
    if (!(now == judged_)) {
        judged_ = now;
        catalogueState_ = S_OK;
    } else {
        catalogueState_ = storage::kCatalogueNotBuilt;
    }
    return catalogueState_;
}

void CSoftwareMgr::Shutdown() {
    if (stopEvent_) {
        SetEvent(stopEvent_.get());
    }
    StopDetection();
    if (importer_) {
        // The workers get their second; then each ends its file at its next record, dropping
        // it whole. They are never ended by force, since they write into the importer (its
        // destructor waits for them).
        if (!importer_->WaitForWorkers(kImportStopWaitMs)) {
            importer_->Stop();
        }
        importer_.reset();
    }
    // An update still writing is dropped whole: a file written a slice per message is rolled
    // back, and a transaction whose writes are queued is rolled back within moments rather than
    // written out before the queue stops.
    for (auto& writer : importWriters_) {
        writer.reset();
    }
    database_.AbandonTransactions();
    hub_.SignalStop();
    hub_.Stop();
    database_.Close();
    window_.DestroyIfCreated();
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
            result = OnLoadSoftverExpBySoftwareId(wParam, lParam);
            return TRUE;
        case kSoftMgrQuerySoftwareInfoBySoftverId:
            result = OnQuerySoftwareInfoBySoftverId(wParam, lParam);
            return TRUE;
        case kSoftMgrQuerySoftwareInfo:
            result = OnQuerySoftwareInfo(lParam);
            return TRUE;
        case kSoftMgrQuerySoftwareWithVersion:
            result = OnQuerySoftwareWithVersion(wParam, lParam);
            return TRUE;
        case kSoftMgrLoadSoftverExpBySoftverId:
            result = OnLoadSoftverExpBySoftverId(wParam);
            return TRUE;
        case WM_TIMER:
            result = OnTimer();
            return TRUE;
        case kSoftMgrUpdateSoftware:
            result = OnUpdateSoftware();
            return TRUE;
        case kSoftMgrUpdateSoftwareFrequent:
            result = OnUpdateSoftwareFrequent();
            return TRUE;
        case kSoftMgrUpdateSoftwareExpression:
            result = OnUpdateSoftwareExpression();
            return TRUE;
        case kSoftMgrUpdateSoftverExpression:
            result = OnUpdateSoftverExpression();
            return TRUE;
        case kSoftMgrUpdateSoftwareVersion:
            result = OnUpdateSoftwareVersion();
            return TRUE;
        case kSoftMgrUpdateSoftallCategory:
            result = OnUpdateSoftallCategory();
            return TRUE;
        case kSoftMgrUpdateMustInstallCategory:
            result = OnUpdateMustInstallCategory();
            return TRUE;
        case kSoftMgrUpdateMustInstallSoftware:
            result = OnUpdateMustInstallSoftware();
            return TRUE;
        case kSoftMgrImportFinished:
            result = OnImportFinished(wParam, lParam);
            return TRUE;
        case kSoftMgrImportRefused:
            result = OnImportRefused();
            return TRUE;
        default:
            break;
    }
    return hub_.ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
}

STDMETHODIMP CSoftwareMgr::LoadAllSoftwareCategory(IUnknown* sink, DWORD cookie) {
    return LaunchQuery<CSelectSoftallCategoryCommand>(sink, cookie, std::nullopt);
}

STDMETHODIMP CSoftwareMgr::LoadMustInstallCategory(IUnknown* sink, DWORD cookie) {
    return LaunchQuery<CSelectMustInstallCategoryCommand>(sink, cookie, std::nullopt);
}

STDMETHODIMP CSoftwareMgr::LoadMustInstallSoftwareByCategoryID(LONG parentId, LONG page,
                                                               IUnknown* sink, DWORD cookie) {
    return LaunchQuery<CSelectMustInstallSoftwareCommand>(
        sink, cookie, std::nullopt, static_cast<int>(parentId), static_cast<int>(page));
}

STDMETHODIMP CSoftwareMgr::LoadSoftwareByCategoryId(LONG categoryId, LONG page, LONG order,
                                                    IUnknown* sink, DWORD cookie) {
    return LaunchQuery<CSelectCategorySoftwareCommand>(
        sink, cookie, std::nullopt, static_cast<int>(categoryId), static_cast<int>(page),
        static_cast<int>(order));
}

STDMETHODIMP CSoftwareMgr::SearchSoftware(BSTR keyword, LONG page, IUnknown* sink, DWORD cookie) {
    if (const HRESULT state = UsableCatalogue(); FAILED(state)) {
        return state;
    }
    std::unique_ptr<CSelectSoftwareVersionJoinCommand> command;
    const HRESULT hr = CSelectSoftwareVersionJoinCommand::CreateAndPrepare(command, TextOf(keyword),
                                                                           static_cast<int>(page));
    if (hr != S_OK) {
        return hr;
    }
    if (sink != nullptr) {
        command->SetCallback(sink, static_cast<ISoftwareMgr*>(this), cookie);
    }
    command->SetPriority(kSearchPriority);
    std::unique_ptr<storage::Command> owned = std::move(command);
    return SubmitQuery(owned);
}

HRESULT CSoftwareMgr::SubmitQuery(std::unique_ptr<storage::Command>& command) {
    const HRESULT hr = hub_.Submit(command);
    // No queue took it (it is freed with `command`): refused, so its caller is told now.
    return hr == S_FALSE ? E_UNEXPECTED : hr;
}

STDMETHODIMP CSoftwareMgr::LoadDBVersion(IUnknown* sink, DWORD cookie) {
    return LaunchQuery<CSelectDbVersionCommand>(sink, cookie, std::nullopt);
}

STDMETHODIMP CSoftwareMgr::UpdateDBVersion(LONG dbVersion, LONG dataVersion) {
    if (FAILED(UsableCatalogue()) && catalogueState_ != storage::kCatalogueNotBuilt) {
        return S_OK;  // nothing can be written
    }
    std::unique_ptr<CInsertDbVersionCommand> command(CInsertDbVersionCommand::CreateInstance());
    if (command == nullptr || command->AddInsertDbVersion(dbVersion, dataVersion) != S_OK) {
        return S_OK;
    }
    std::unique_ptr<storage::Command> owned = std::move(command);
    (void)hub_.Submit(owned);  // a command no queue takes is freed with `owned`
    return S_OK;
}

STDMETHODIMP CSoftwareMgr::LoadCategorySoftwareNum(IUnknown* sink, DWORD cookie) {
    // Counts of an earlier catalogue must not outlive an update.
    categoryCounts_.clear();
    return LaunchQuery<CSelectCategorySoftwareNumCommand>(sink, cookie, std::nullopt);
}

STDMETHODIMP CSoftwareMgr::QuerySoftwareUpdate(LONG softverId, IUnknown* sink, DWORD cookie) {
    return LaunchQuery<CSelectSoftverByPreverIdCommand>(sink, cookie, std::nullopt,
                                                        static_cast<int>(softverId));
}

STDMETHODIMP CSoftwareMgr::QuerySoftwareInfoBySoftVerId(LONG softverId, IUnknown* sink,
                                                        DWORD cookie) {
    return LaunchQuery<CSelectSoftwareUpdateDetailCommand>(sink, cookie, std::nullopt,
                                                           static_cast<int>(softverId));
}

STDMETHODIMP CSoftwareMgr::QuerySoftwareInfoBySoftwareId(LONG softwareId, LONG priority,
                                                         IUnknown* sink, DWORD cookie) {
    return LaunchQuery<CSelectSoftwareVersionsBySoftwareIdCommand>(
        sink, cookie, static_cast<int>(priority), static_cast<int>(softwareId));
}

STDMETHODIMP CSoftwareMgr::QuerySoftverIdByPreSoftverID(LONG softverId, IUnknown* sink,
                                                        DWORD cookie) {
    return LaunchQuery<CSelectSoftverPreviousVersionCommand>(sink, cookie, std::nullopt,
                                                             static_cast<int>(softverId));
}

STDMETHODIMP CSoftwareMgr::QuerySoftwareMark(LONG softwareId, LONG priority, IUnknown* sink,
                                             DWORD cookie) {
    return LaunchQuery<CSelectSoftwareMarkCommand>(sink, cookie, static_cast<int>(priority),
                                                   static_cast<int>(softwareId));
}

STDMETHODIMP CSoftwareMgr::QuerySoftwareTopVersion(LONG softwareId, IUnknown* sink, DWORD cookie) {
    return LaunchQuery<CSelectSoftwareVersionListCommand>(sink, cookie, std::nullopt,
                                                          static_cast<int>(softwareId));
}

STDMETHODIMP CSoftwareMgr::QuerySearchSuggest(BSTR text, IUnknown* sink, DWORD cookie) {
    return LaunchQuery<CSelectSearchSuggestCommand>(sink, cookie, std::nullopt, TextOf(text));
}

STDMETHODIMP CSoftwareMgr::QuerySoftwareIDsBySoftwareName(BSTR text, IUnknown* sink, DWORD cookie) {
    return LaunchQuery<CSelectSoftwareIdsByNameCommand>(sink, cookie, std::nullopt, TextOf(text));
}

// Catalogue updates

STDMETHODIMP CSoftwareMgr::UpdateSoftewareFrequent(BSTR path) {
    frequencyFile_ = TextOf(path);
    return S_OK;
}
STDMETHODIMP CSoftwareMgr::UpdateSoftwareExpression(BSTR path) {
    softwareExpressionFile_ = TextOf(path);
    return S_OK;
}
STDMETHODIMP CSoftwareMgr::UpdateSoftwareVersion(BSTR path) {
    softwareVersionFile_ = TextOf(path);
    return S_OK;
}
STDMETHODIMP CSoftwareMgr::UpdateSoftwareVerExpression(BSTR path) {
    versionExpressionFile_ = TextOf(path);
    return S_OK;
}
STDMETHODIMP CSoftwareMgr::UpdateSoftwareCagtegory(BSTR path) {
    softallCategoryFile_ = TextOf(path);
    return S_OK;
}
STDMETHODIMP CSoftwareMgr::UpdateMustInstallCategory(BSTR path) {
    mustInstallCategoryFile_ = TextOf(path);
    return S_OK;
}
STDMETHODIMP CSoftwareMgr::UpdateMustInstallCategorySoftware(BSTR path) {
    mustInstallSoftwareFile_ = TextOf(path);
    return S_OK;
}

STDMETHODIMP CSoftwareMgr::UpdateDB(BSTR path, LONG value) {
    updateValue_ = value;
    const std::wstring fullPath = TextOf(path);
    const std::wstring name = NameOfPath(fullPath);
    static const struct {
        const wchar_t* incremental;
        const wchar_t* complete;
        HRESULT (CSoftwareMgr::*start)(const std::wstring&);
    } kFiles[] = {
        {L"insert_software.txt", L"insert_all_software.txt", &CSoftwareMgr::ImportSoftwareFile},
        {L"insert_softall_category.txt", L"insert_all_softall_category.txt",
         &CSoftwareMgr::ImportSoftallCategoryFile},
        {L"insert_software_expression.txt", L"insert_all_software_expression.txt",
         &CSoftwareMgr::ImportSoftwareExpressionFile},
        {L"insert_software_version.txt", L"insert_all_software_version.txt",
         &CSoftwareMgr::ImportSoftwareVersionFile},
        {L"insert_software_version_expression.txt", L"insert_all_software_version_expression.txt",
         &CSoftwareMgr::ImportSoftverExpressionFile},
        {L"update_frequecny_software.txt", nullptr, &CSoftwareMgr::ImportSoftwareFrequentFile},
        {L"insert_mustinstall_category.txt", L"insert_all_mustinstall_category.txt",
         &CSoftwareMgr::ImportMustInstallCategoryFile},
        {L"insert_mustinstall.txt", L"insert_all_mustinstall.txt",
         &CSoftwareMgr::ImportMustInstallSoftwareFile},
    };
    HRESULT hr = kUnknownImportFile;
    for (const auto& file : kFiles) {
        if (name == file.incremental || (file.complete != nullptr && name == file.complete)) {
            hr = (this->*file.start)(fullPath);
            break;
        }
    }
    if (FAILED(hr)) {
        // Nothing will report this file: its end event is raised once, after this call.
        refusedImports_.emplace_back(name, hr);
        PostMessageW(window_.Handle(), kSoftMgrImportRefused, 0, 0);
    }
    return hr;
}

HRESULT CSoftwareMgr::StartImport(std::wstring& member, const std::wstring& path) {
    member = path;
    if (!importer_) {
        return E_UNEXPECTED;
    }
    // A catalogue never built takes its first update; one that cannot be opened tells why.
    if (FAILED(UsableCatalogue()) && catalogueState_ != storage::kCatalogueNotBuilt) {
        return catalogueState_;
    }
    return importer_->UpdateDB(path.c_str(), static_cast<DWORD>(updateValue_));
}

HRESULT CSoftwareMgr::ImportSoftwareFile(const std::wstring& path) {
    return StartImport(softwareFile_, path);
}
HRESULT CSoftwareMgr::ImportSoftallCategoryFile(const std::wstring& path) {
    return StartImport(softallCategoryFile_, path);
}
HRESULT CSoftwareMgr::ImportMustInstallCategoryFile(const std::wstring& path) {
    return StartImport(mustInstallCategoryFile_, path);
}
HRESULT CSoftwareMgr::ImportMustInstallSoftwareFile(const std::wstring& path) {
    return StartImport(mustInstallSoftwareFile_, path);
}
HRESULT CSoftwareMgr::ImportSoftwareFrequentFile(const std::wstring& path) {
    return StartImport(frequencyFile_, path);
}
HRESULT CSoftwareMgr::ImportSoftwareExpressionFile(const std::wstring& path) {
    return StartImport(softwareExpressionFile_, path);
}
HRESULT CSoftwareMgr::ImportSoftwareVersionFile(const std::wstring& path) {
    return StartImport(softwareVersionFile_, path);
}
HRESULT CSoftwareMgr::ImportSoftverExpressionFile(const std::wstring& path) {
    return StartImport(versionExpressionFile_, path);
}

const std::wstring& CSoftwareMgr::ImportPath(UINT message) const {
    switch (message) {
        case kSoftMgrUpdateSoftware:
            return softwareFile_;
        case kSoftMgrUpdateSoftwareFrequent:
            return frequencyFile_;
        case kSoftMgrUpdateSoftwareExpression:
            return softwareExpressionFile_;
        case kSoftMgrUpdateSoftverExpression:
            return versionExpressionFile_;
        case kSoftMgrUpdateSoftwareVersion:
            return softwareVersionFile_;
        case kSoftMgrUpdateSoftallCategory:
            return softallCategoryFile_;
        case kSoftMgrUpdateMustInstallCategory:
            return mustInstallCategoryFile_;
        default:
            return mustInstallSoftwareFile_;
    }
}

LRESULT CSoftwareMgr::OnImportList(UINT message) {
    if (!importer_) {
        return 0;
    }
    const UINT kind = message - storage::kImportFirstMessage;
    if (kind >= importWriters_.size()) {
        return 0;
    }
    std::unique_ptr<storage::ICatalogueImportWriter>& writer = importWriters_[kind];
    if (!writer) {
        writer = std::make_unique<storage::CTransactionImportWriter>(
            &hub_, &database_,
            [this](HRESULT hr, DWORD value, const std::wstring& fileName, std::size_t rows) {
                NotifySoftwareInfo(hr, static_cast<LONG>(value), fileName,
                                   SUCCEEDED(hr) ? rows : 0);
            });
    }
    const HRESULT hr = importer_->ApplyImportList(message, *writer);
    if (FAILED(hr)) {
        // Rolled back, nothing committed: told here, since no commit will tell it.
        NotifySoftwareInfo(hr, updateValue_, NameOfPath(ImportPath(message)), 0);
    }
    return 0;
}

LRESULT CSoftwareMgr::OnImportFinished(WPARAM wParam, LPARAM lParam) {
    DWORD value = 0;
    std::wstring fileName;
    const HRESULT hr =
        storage::CCatalogueImporter::DecodeImportFinished(wParam, lParam, value, fileName);
    NotifySoftwareInfo(hr, static_cast<LONG>(value), fileName, 0);
    return 0;
}

LRESULT CSoftwareMgr::OnImportRefused() {
    if (refusedImports_.empty()) {
        return 0;
    }
    const auto [fileName, hr] = std::move(refusedImports_.front());
    refusedImports_.pop_front();
    NotifySoftwareInfo(hr, updateValue_, fileName, 0);
    return 0;
}

void CSoftwareMgr::NotifySoftwareInfo(HRESULT first, LONG value, const std::wstring& fileName,
                                      std::size_t rows) {
    dbUpdateEvents_.Fire(0, static_cast<int>(first), static_cast<int>(value), fileName,
                         static_cast<long long>(rows));
}

LRESULT CSoftwareMgr::OnLoadSoftwareExpBySoftverId(WPARAM wParam, LPARAM lParam) {
    return Launch<CSelectSoftwareExpressionBySoftverIdCommand>(static_cast<int>(wParam),
                                                               static_cast<int>(lParam));
}

LRESULT CSoftwareMgr::OnLoadSoftverExpBySoftwareId(WPARAM wParam, LPARAM lParam) {
    int tag = PassOfMessage(lParam);
    if (tag < 0) {
        return 0;
    }
    // The scan's own request, or one from elsewhere: both count for the running pass.
    tag = pass_.load();
    const HRESULT hr =
        Launch<CSelectSoftverExpressionBySoftwareIdCommand>(static_cast<int>(wParam));
    if (hr == S_OK || hr == E_PENDING) {
        listTags_.push_back(tag);
    } else {
        // Nothing will arrive for it: counted now, so that the pass can still end, with the
        // reason.
        NoteQueryFailure(tag, hr);
        CountDelivered(tag);
    }
    return hr;
}

LRESULT CSoftwareMgr::OnQuerySoftwareInfoBySoftverId(WPARAM wParam, LPARAM lParam) {
    // The rule check after an install asks with 0: its answer is no part of a pass.
    const int tag = PassOfMessage(lParam);
    if (tag < 0) {
        return 0;
    }
    const HRESULT hr = Launch<CSelectSoftwareInfoBySoftverIdCommand>(static_cast<int>(wParam));
    if (hr == S_OK || hr == E_PENDING) {
        infoTags_.push_back(tag);
    } else {
        NoteQueryFailure(tag, hr);
        CountHandled(tag);
    }
    return 0;
}

LRESULT CSoftwareMgr::OnQuerySoftwareWithVersion(WPARAM wParam, LPARAM lParam) {
    int tag = PassOfMessage(lParam);
    if (tag < 0) {
        return 0;
    }
    tag = pass_.load();
    const HRESULT hr = Launch<CSelectSoftwareWithVersionCommand>(static_cast<int>(wParam));
    if (hr == S_OK || hr == E_PENDING) {
        versionTags_.push_back(tag);
    } else {
        NoteQueryFailure(tag, hr);
        CountHandled(tag);
    }
    return 0;
}

LRESULT CSoftwareMgr::OnLoadSoftverExpBySoftverId(WPARAM wParam) {
    return Launch<CSelectSoftverExpressionBySoftverIdCommand>(static_cast<int>(wParam), 1);
}

void CSoftwareMgr::OnInstalledListReady(const SoftwareRecordList& rows, int softwareId) {
    const int tag = PopTag(listTags_);
    if (tag != pass_.load()) {
        // A load of an earlier pass: its software is no longer asked for.
        return;
    }
    platform::object_lock guard(listsLock_);
    if (softwareId > 0) {
        installedLists_.emplace(softwareId, rows);
    }
    // Counted under the lock with the insert, so that the version detection never sees the
    // count complete while the list is not yet in the map.
    ++InstalledListCompletions();
}

void CSoftwareMgr::StoreVersionRules(const SoftwareRecordList& rows, int softverId) {
    platform::object_lock guard(listsLock_);
    versionRows_.emplace(softverId, rows);
}

bool CSoftwareMgr::FindLocalSoftware(int softverId, SoftwareRecordList& rows) {
    platform::object_lock guard(listsLock_);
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
    platform::object_lock guard(listsLock_);
    versionToSoftware_[softverId] = softwareId;
    catalogueVersions_[softverId] = softwareId;
}

void CSoftwareMgr::OnVersionToSoftwareRead(HRESULT) {
    std::vector<std::function<void()>> waiters;
    {
        platform::object_lock guard(listsLock_);
        versionMapRead_ = MapRead::kRead;
        waiters.swap(versionMapWaiters_);
    }
    for (const auto& read : waiters) {
        read();
    }
}

std::optional<int> CSoftwareMgr::ProgramOfVersion(int softverId) {
    platform::object_lock guard(listsLock_);
    if (versionMapRead_ != MapRead::kRead) {
        return std::nullopt;
    }
    const auto found = catalogueVersions_.find(softverId);
    return found != catalogueVersions_.end() ? found->second : 0;
}

bool CSoftwareMgr::AwaitVersionPrograms(std::function<void()> read) {
    {
        platform::object_lock guard(listsLock_);
        if (versionMapRead_ == MapRead::kRead) {
            return false;
        }
        versionMapWaiters_.push_back(std::move(read));
        if (versionMapRead_ == MapRead::kReading) {
            return true;
        }
        versionMapRead_ = MapRead::kReading;
    }
    // A duplicate that was dropped (E_PENDING) leaves the one queued before to answer.
    const HRESULT hr = Launch<CSelectSoftverIdToSoftwareIdCommand>();
    if (hr == S_OK || hr == E_PENDING) {
        return true;
    }
    platform::object_lock guard(listsLock_);
    versionMapRead_ = MapRead::kNotRead;
    versionMapWaiters_.clear();
    return false;
}

std::map<int, int> CSoftwareMgr::VersionToSoftware() {
    platform::object_lock guard(listsLock_);
    return versionToSoftware_;
}

void CSoftwareMgr::InsertCategoryCount(int categoryId, int count) {
    categoryCounts_[categoryId] = count;
}

std::atomic<int>& CSoftwareMgr::InstalledListCompletions() {
    static std::atomic<int> completions{0};
    return completions;
}
