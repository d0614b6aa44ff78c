#include "bug_fix_scanner.h"

#include <cstdio>
#include <new>

#include "lua/lua_push.h"
#include "softmgr/lua_data_classes.h"
#include "utility/base64.h"
#include "utility/text.h"

// The records of one scan, pushed as a table of "Velmora.BugFixData.class" objects.
struct BugFixRecordArray {
    const std::vector<platform::com_ptr<IBugFixRecord>>& records;
};
void LuaPushValue(lua_State* L, const BugFixRecordArray& array) {
    lua_createtable(L, static_cast<int>(array.records.size()), 0);
    int index = 1;
    for (const platform::com_ptr<IBugFixRecord>& record : array.records) {
        platform::com_ptr<IBugFixRecord> reference = record;
        CLuaBugFixData::Push(L, reference.detach());
        lua_rawseti(L, -2, index++);
    }
}

namespace {

constexpr LuaEventDescriptor kEvents[] = {
    {0, L"BugFixComplete"}, {1, L"BugFixInstallComplete"}, {-1, nullptr}};
constexpr wchar_t kHelperMutex[] = L"{100A6EE3-715F-4a82-850D-194AD88DCF18}";
constexpr wchar_t kHelperClass[] = L"kelvane_installsoftware_wnd_application_class_name";
constexpr wchar_t kHelperTitle[] = L"kelvane_installsoftware_wnd_application_title_name";
constexpr UINT kInstallerEnd = WM_USER + 101;
// The formatting buffers of the hand-over texts, terminator included.
constexpr std::size_t kTextBuffer = 1024;
constexpr std::size_t kCommandBuffer = 2048;

// A BSTR owned for one scope.
class Bstr {
  public:
    Bstr() = default;
    explicit Bstr(const wchar_t* text) : text_(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR* put() { return &text_; }
    BSTR get() const { return text_; }
    std::wstring str() const { return text_ != nullptr ? std::wstring(text_) : std::wstring(); }

  private:
    BSTR text_ = nullptr;
};

// The first entry of a string collection; empty when there is none.
template <class Getter>
std::wstring FirstString(Getter get) {
    platform::com_ptr<IStringCollection> strings;
    LONG count = 0;
    if (FAILED(get(strings.put())) || !strings || FAILED(strings->get_Count(&count)) ||
        count < 1) {
        return {};
    }
    Bstr first;
    return SUCCEEDED(strings->get_Item(0, first.put())) ? first.str() : std::wstring();
}

template <class Getter>
std::wstring Text(Getter get) {
    Bstr text;
    return SUCCEEDED(get(text.put())) ? text.str() : std::wstring();
}

// The "KB" name of an update; empty without a first KB number.
std::wstring KbName(IUpdate* update) {
    const std::wstring kb = FirstString([&](IStringCollection** v) { return update->get_KBArticleIDs(v); });
    return kb.empty() ? std::wstring() : L"KB" + kb;
}

// The download URL of the last download content of the update's bundled updates.
std::wstring LastDownloadUrl(IUpdate* update) {
    std::wstring url;
    platform::com_ptr<IUpdateCollection> bundled;
    LONG count = 0;
    if (FAILED(update->get_BundledUpdates(bundled.put())) || !bundled ||
        FAILED(bundled->get_Count(&count))) {
        return url;
    }
    for (LONG i = 0; i < count; ++i) {
        platform::com_ptr<IUpdate> inner;
        platform::com_ptr<IUpdateDownloadContentCollection> contents;
        LONG contentCount = 0;
        if (FAILED(bundled->get_Item(i, inner.put())) || !inner ||
            FAILED(inner->get_DownloadContents(contents.put())) || !contents ||
            FAILED(contents->get_Count(&contentCount))) {
            continue;
        }
        for (LONG j = 0; j < contentCount; ++j) {
            platform::com_ptr<IUpdateDownloadContent> content;
            if (SUCCEEDED(contents->get_Item(j, content.put())) && content) {
                Bstr text;
                if (SUCCEEDED(content->get_DownloadUrl(text.put()))) {
                    url = text.str();
                }
            }
        }
    }
    return url;
}

std::wstring PublishDate(IUpdate* update) {
    DATE date = 0;
    SYSTEMTIME time{};
    int year = -1;
    int month = -1;
    int day = -1;
    if (FAILED(update->get_LastDeploymentChangeTime(&date))) {
        return {};
    }
    if (VariantTimeToSystemTime(date, &time)) {
        year = time.wYear;
        month = time.wMonth;
        day = time.wDay;
    }
    wchar_t text[16] = {};
    std::swprintf(text, 16, L"%d%02d%02d", year, month, day);
    return text;
}

bool WindowsVistaOrLater() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    return !GetVersionExW(&info) || info.dwMajorVersion >= 6;
}

std::wstring HelperPath() {
    wchar_t module[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring helper(module);
    const std::size_t slash = helper.find_last_of(L'\\');
    helper.resize(slash == std::wstring::npos ? 0 : slash);
    return helper + L"\\KelvaneInstall.exe";
}

// The helper's window when its mutex exists and the window is found; else null.
HWND RunningHelperWindow(bool& running) {
    platform::unique_handle mutex(OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kHelperMutex));
    running = static_cast<bool>(mutex);
    if (!running) {
        return nullptr;
    }
    const HWND window = FindWindowW(kHelperClass, kHelperTitle);
    return window != nullptr && IsWindow(window) ? window : nullptr;
}

// Formats into a buffer of `capacity` characters; false when the text would not fit whole.
template <class... Args>
bool Format(std::size_t capacity, std::wstring& out, const wchar_t* format, Args... args) {
    std::vector<wchar_t> buffer(capacity + 1);
    const int written = std::swprintf(buffer.data(), buffer.size(), format, args...);
    if (written < 0 || static_cast<std::size_t>(written) >= capacity) {
        return false;
    }
    out.assign(buffer.data(), static_cast<std::size_t>(written));
    return true;
}

}  // namespace

platform::com_ptr<IBugFixRecord> MakeBugFixRecord(const BugFixEntry& entry) {
    platform::com_ptr<IBugFixRecord> record;
    if (FAILED(BugFixRecord::CreateInstance(record.put())) || !record) {
        return {};
    }
    record->PutName(entry.name.c_str());
    record->PutTitle(entry.title.c_str());
    record->PutDesc(entry.description.c_str());
    record->PutInfoUrl(entry.infoUrl.c_str());
    record->PutPublishDate(entry.publishDate.c_str());
    record->PutDownloadUrl(entry.downloadUrl.c_str());
    record->PutSecLevel(entry.securityLevel.c_str());
    record->PutSecurityBulletin(entry.securityBulletin.c_str());
    record->PutReleaseNote(entry.releaseNote.c_str());
    record->PutSize(entry.size, 0);
    return record;
}

CBugFixScanner::CBugFixScanner() : window_(this), events_(kEvents) {
    window_.Create();
}

CBugFixScanner::~CBugFixScanner() {
    JoinScan();
    window_.DestroyIfCreated();
}

CBugFixScanner* CBugFixScanner::GetInstance() {
    static CBugFixScanner scanner;
    return &scanner;
}

void CBugFixScanner::JoinScan() {
    if (scanThread_) {
        WaitForSingleObject(scanThread_.get(), INFINITE);
        scanThread_.reset();
    }
}

BOOL CBugFixScanner::StartScan() {
    if (scanState_ == kScanning) {
        return TRUE;
    }
    {
        platform::object_lock hold(collectionLock_);
        collection_.reset();
    }
    // The previous scan thread has posted its result already; take back its handle.
    JoinScan();
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, &ScanWorker, this, 0, nullptr);
    if (thread != 0) {
        scanThread_.reset(reinterpret_cast<HANDLE>(thread));
        scanState_ = kScanning;
    }
    return TRUE;
}

unsigned __stdcall CBugFixScanner::ScanWorker(void* self) {
    auto* scanner = static_cast<CBugFixScanner*>(self);
    CoInitialize(nullptr);
    BugFixList found;
    const bool ok = scanner->Search(found);
    if (ok) {
        platform::object_lock hold(scanner->listLock_);
        scanner->found_.swap(found);
    }
    CoUninitialize();
    PostMessageW(scanner->GetWindow(), WM_BUGFIX_SCAN_DONE, ok ? 0 : 1, 0);
    return 0;
}

bool CBugFixScanner::Search(BugFixList& found) {
    platform::com_ptr<IUpdateSession> session;
    platform::com_ptr<IUpdateSearcher> searcher;
    if (FAILED(CoCreateInstance(CLSID_UpdateSession, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IUpdateSession, session.put_void())) ||
        !session || FAILED(session->CreateUpdateSearcher(searcher.put())) || !searcher) {
        return false;
    }
    searcher->put_Online(VARIANT_TRUE);
    Bstr criteria(L"IsInstalled = 0 and IsHidden = 0");
    platform::com_ptr<ISearchResult> result;
    platform::com_ptr<IUpdateCollection> updates;
    LONG count = 0;
    if (criteria.get() == nullptr || FAILED(searcher->Search(criteria.get(), result.put())) ||
        !result || FAILED(result->get_Updates(updates.put())) || !updates ||
        FAILED(updates->get_Count(&count))) {
        return false;
    }
    {
        platform::object_lock hold(collectionLock_);
        collection_ = updates;
    }
    for (LONG i = 0; i < count; ++i) {
        platform::com_ptr<IUpdate> update;
        if (FAILED(updates->get_Item(i, update.put())) || !update) {
            continue;
        }
        BugFixEntry entry;
        entry.name = KbName(update.get());
        if (entry.name.empty()) {
            continue;
        }
        DECIMAL size{};
        if (SUCCEEDED(update->get_MaxDownloadSize(&size))) {
            entry.size = size.Lo32;
        }
        IUpdate* u = update.get();
        entry.title = Text([u](BSTR* v) { return u->get_Title(v); });
        entry.securityLevel = Text([u](BSTR* v) { return u->get_MsrcSeverity(v); });
        entry.downloadUrl = LastDownloadUrl(u);
        entry.securityBulletin =
            FirstString([u](IStringCollection** v) { return u->get_SecurityBulletinIDs(v); });
        entry.publishDate = PublishDate(u);
        entry.description = Text([u](BSTR* v) { return u->get_Description(v); });
        entry.releaseNote = Text([u](BSTR* v) { return u->get_ReleaseNotes(v); });
        entry.infoUrl = FirstString([u](IStringCollection** v) { return u->get_MoreInfoUrls(v); });
        found.push_back(std::move(entry));
    }
    return true;
}

std::uint32_t CBugFixScanner::AttachCallBack(lua_State* L, int eventIndex, int functionIndex) {
    // The table reads the function just above the event.
    if (functionIndex != eventIndex + 1) {
        return 0;
    }
    return events_.AttachFromLua(L, eventIndex);
}

BugFixList CBugFixScanner::CopyUpdateCollection() {
    platform::object_lock hold(listLock_);
    return found_;
}

void CBugFixScanner::OnScanDone(WPARAM wParam) {
    if (wParam != 0) {
        events_.Fire(0, 1, 0);
        scanState_ = kFailed;
        return;
    }
    const BugFixList found = CopyUpdateCollection();
    if (found.empty()) {
        events_.Fire(0, 0, 0);
        scanState_ = kFinished;
        return;
    }
    std::vector<platform::com_ptr<IBugFixRecord>> records;
    records.reserve(found.size());
    for (const BugFixEntry& entry : found) {
        records.push_back(MakeBugFixRecord(entry));
        if (!records.back()) {
            return;
        }
    }
    events_.Fire(0, 0, static_cast<int>(records.size()), BugFixRecordArray{records});
    scanState_ = kFinished;
}

BOOL CBugFixScanner::InstallBugFix(const std::wstring& name, const std::wstring& title) {
    if (!WindowsVistaOrLater()) {
        // The in-process install is not available: report it failed at once.
        events_.Fire(1, 6, name, title, 0);
        return 0;
    }
    bool running = false;
    const HWND helper = RunningHelperWindow(running);
    const HWND self = GetWindow();
    if (running) {
        std::wstring text;
        if (helper == nullptr ||
            !Format(kTextBuffer, text, L"%ld;%ls;%ls",
                    static_cast<long>(reinterpret_cast<INT_PTR>(self)), name.c_str(),
                    title.c_str())) {
            return 0;
        }
        std::string bytes;
        zu::text::utf16_to_ansi(text.data(), text.size(), bytes);
        COPYDATASTRUCT data{};
        data.dwData = bytes.size();
        data.cbData = static_cast<DWORD>(bytes.size());
        data.lpData = bytes.data();
        SendMessageW(helper, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
        return 1;
    }
    std::wstring nameTitle;
    std::wstring parameters;
    if (!Format(kTextBuffer, nameTitle, L"%ls;%ls", name.c_str(), title.c_str())) {
        return 0;
    }
    std::string bytes;
    zu::text::utf16_to_ansi(nameTitle.data(), nameTitle.size(), bytes);
    const std::wstring encoded = zu::crypto::base64::encode_to_wstring(bytes.data(), bytes.size());
    if (encoded.empty() || encoded.size() >= kTextBuffer ||
        !Format(kCommandBuffer, parameters, L"-operatetype:installbugfix -hwnd:%ld -nametitle:%ls",
                static_cast<long>(reinterpret_cast<INT_PTR>(self)), encoded.c_str())) {
        return 0;
    }
    const auto started = reinterpret_cast<INT_PTR>(ShellExecuteW(
        nullptr, L"open", HelperPath().c_str(), parameters.c_str(), nullptr, SW_HIDE));
    return started > 32 ? 1 : 0;
}

void CBugFixScanner::EndInstall() {
    if (!WindowsVistaOrLater()) {
        return;
    }
    bool running = false;
    const HWND helper = RunningHelperWindow(running);
    if (helper != nullptr) {
        PostMessageW(helper, kInstallerEnd, 0, 0);
    }
}

void CBugFixScanner::OnCopyData(WPARAM wParam, const COPYDATASTRUCT* data) {
    if (data == nullptr || data->cbData == 0 || data->lpData == nullptr) {
        return;
    }
    std::wstring text;
    zu::text::ansi_to_utf16(static_cast<const char*>(data->lpData), data->cbData, text);
    const std::size_t first = text.find(L';');
    if (first == std::wstring::npos) {
        return;
    }
    const std::size_t second = text.find(L';', first + 1);
    if (second == std::wstring::npos) {
        return;
    }
    const std::wstring number = text.substr(0, first);
    const std::wstring name = text.substr(first + 1, second - first - 1);
    const std::wstring title = text.substr(second + 1);
    if (name.empty() || title.empty()) {
        return;
    }
    const long value = number.empty() ? 0 : std::wcstol(number.c_str(), nullptr, 10);
    events_.Fire(1, static_cast<int>(wParam), name, title, static_cast<int>(value));
}

BOOL CBugFixScanner::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam,
                                          LRESULT& result, DWORD) {
    switch (message) {
        case WM_BUGFIX_SCAN_DONE:
            OnScanDone(wParam);
            break;
        case WM_BUGFIX_INSTALL_STATE:
            // Only the in-process install posts states; without it an unknown job is ignored.
            break;
        case WM_COPYDATA:
            OnCopyData(wParam, reinterpret_cast<const COPYDATASTRUCT*>(lParam));
            break;
        default:
            return FALSE;
    }
    result = 0;
    return TRUE;
}
