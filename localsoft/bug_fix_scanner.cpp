/*
 * Searches for updates that are neither installed nor hidden, installs chosen ones, and reports
 * both to Lua through the two events in kEvents. A scan runs on its own thread and stores its
 * entries under listLock_, then posts WM_BUGFIX_SCAN_DONE; the window thread turns the entries
 * into records for event 0. Installs take one of two paths, chosen by the major version. Below 6,
 * a queue feeds one install thread that downloads, installs and posts states by job id. From 6 on,
 * each patch goes to a separate helper program, and a 100 ms timer follows that helper until a
 * final report arrives or it ends.
 */
#include "bug_fix_scanner.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include "localsoft/installer_helper.h"
#include "luabridge/lua_push.h"
#include "platform/com_object.h"
#include "softmgr/lua_data_classes.h"
#include "utility/base64.h"
#include "utility/text.h"

// The records of one scan, pushed as a table of "Velmora.BugFixData.class" objects.
struct BugFixRecordArray {
    // Only refers to the caller's vector, so it must not outlive the push it is built for.
    const std::vector<platform::com_ptr<IBugFixRecord>>& records;
};
// Builds a Lua array with indices starting at 1. Each element gets its own reference: the copy
// adds one, and detach hands it to the Lua object while the vector keeps the original.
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

// Event 0 carries scan results and event 1 carries install states. The {-1, nullptr} entry ends
// the list.
constexpr LuaEventDescriptor kEvents[] = {
    {0, L"BugFixComplete"}, {1, L"BugFixInstallComplete"}, {-1, nullptr}};
// Tells the helper's window to end its run. EndInstall sends it at once, or WatchHelper sends it
// later if the window has not shown yet.
constexpr UINT kInstallerEnd = WM_USER + 101;
// The formatting buffers of the hand-over texts, terminator included.
constexpr std::size_t kTextBuffer = 1024;
// Twice the text buffer, because the command line carries the base64 of a text that must already
// be under kTextBuffer.
constexpr std::size_t kCommandBuffer = 2048;
// While patches are handed over: how often the helper is looked at.
constexpr UINT_PTR kHelperWatchTimer = 1;
// Ticks of the watch, handled by WatchHelper on the window thread.
constexpr UINT kHelperWatchMs = 100;
// Final reports the scanner gives itself: a patch whose helper ended failed; one asked for
// after an end that had not reached the helper yet is cancelled.
constexpr int kInstallFailed = 6;
// Together with 3, 5 and 8, these are the states OnCopyData and OnInstallState treat as final.
constexpr int kInstallCancelled = 7;

// A BSTR owned for one scope.
class Bstr {
  public:
    Bstr() = default;
    // SysAllocString can give null; Search checks get() before using the criteria.
    explicit Bstr(const wchar_t* text) : text_(SysAllocString(text)) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // Every caller uses this on a fresh Bstr, so no earlier text is overwritten.
    BSTR* put() { return &text_; }
    BSTR get() const { return text_; }
    // A null BSTR reads as an empty string.
    std::wstring str() const { return text_ != nullptr ? std::wstring(text_) : std::wstring(); }

  private:
    BSTR text_ = nullptr;
};

// The first entry of a string collection; empty when there is none.
template <class Getter>
std::wstring FirstString(Getter get) {
    // Any failed step, or a zero count, gives an empty string. Only entry 0 is read: IDs {"1234",
    // "5678"} give "1234".
    platform::com_ptr<IStringCollection> strings;
    LONG count = 0;
    if (FAILED(get(strings.put())) || !strings || FAILED(strings->get_Count(&count)) || count < 1) {
        return {};
    }
    Bstr first;
    return SUCCEEDED(strings->get_Item(0, first.put())) ? first.str() : std::wstring();
}

// A failed getter gives an empty string, the same as an empty text.
template <class Getter>
std::wstring Text(Getter get) {
    Bstr text;
    return SUCCEEDED(get(text.put())) ? text.str() : std::wstring();
}

// The "KB" name of an update; empty without a first KB number.
std::wstring KbName(IUpdate* update) {
    // First ID "1234" gives "KB1234". Search skips updates whose name is empty, and RunJob matches
    // jobs by this name together with the title.
    const std::wstring kb =
        FirstString([&](IStringCollection** v) { return update->get_KBArticleIDs(v); });
    return kb.empty() ? std::wstring() : L"KB" + kb;
}

// The download URL of the last download content of the update's bundled updates.
std::wstring LastDownloadUrl(IUpdate* update) {
    // Each content found overwrites url, so the last URL across all bundled updates and their
    // contents wins. The result is empty if the bundle cannot be read.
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

// Formats the last deployment change as year, month and day with no separators: 9 March 2021 gives
// "20210309".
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

// If GetVersionExW fails, the system counts as 6 or later, so the helper path is taken.
bool WindowsVistaOrLater() {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    return !GetVersionExW(&info) || info.dwMajorVersion >= 6;
}

// The helper's window when its mutex exists and the window is found; else null.
HWND RunningHelperWindow(bool& running) {
    // running can be true while the window is null, when the helper is starting or ending;
    // HandOver and EndInstall treat those cases differently.
    running = installer_helper::Running();
    return running ? installer_helper::Window() : nullptr;
}

// Formats into a buffer of `capacity` characters; false when the text would not fit whole.
template <class... Args>
bool Format(std::size_t capacity, std::wstring& out, const wchar_t* format, Args... args) {
    // swprintf returns a negative value when the text does not fit buffer.size(). Requiring
    // written < capacity keeps at most capacity - 1 characters: with 1024, 1023 characters pass
    // and 1024 fail.
    std::vector<wchar_t> buffer(capacity + 1);
    const int written = std::swprintf(buffer.data(), buffer.size(), format, args...);
    if (written < 0 || static_cast<std::size_t>(written) >= capacity) {
        return false;
    }
    out.assign(buffer.data(), static_cast<std::size_t>(written));
    return true;
}

}  // namespace

// Returns an empty pointer if the instance cannot be created. The size goes in as the low part
// with a high part of 0.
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

// workEvent_ and cancelEvent_ reset themselves once a waiter wakes. stopEvent_ stays set, so every
// later wait on it sees the stop. The window exists from here on, so the worker threads always
// have a target to post to.
CBugFixScanner::CBugFixScanner()
    : window_(this),
      events_(kEvents),
      workEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      cancelEvent_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    window_.Create();
}

CBugFixScanner::~CBugFixScanner() {
    // The scan thread uses this object's members, so it must end before anything is torn down.
    JoinScan();
    // The window goes first, so progress sent from the agent's threads fails instead of waiting
    // for this thread.
    window_.DestroyIfCreated();
    // Ends the install thread after the window is gone, so its blocked progress sends return and
    // it can reach its waits.
    StopInstallThread();
}

// Setting the stop event ends the wait for work. Setting the cancel event aborts a download or
// install in progress, whose waits do not include the stop event.
void CBugFixScanner::StopInstallThread() {
    if (installThread_) {
        SetEvent(stopEvent_.get());
        SetEvent(cancelEvent_.get());
        WaitForSingleObject(installThread_.get(), INFINITE);
        installThread_.reset();
    }
}

// A function-local static, built on the first call and destroyed at program exit.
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

// Returns TRUE in every case. While a scan runs, no second one starts. The old collection is
// dropped first, under its lock, so install jobs find nothing until the new search stores its own.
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

// Uses its own COM apartment. found_ is replaced only on success, so a failed scan leaves the
// previous entries. The posted wParam is 0 for success and 1 for failure.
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

// Returns false if the session, searcher or result cannot be obtained, or the criteria string
// cannot be allocated. Updates that cannot be read, or that have no KB name, are skipped without
// failing the search.
bool CBugFixScanner::Search(BugFixList& found) {
    platform::com_ptr<IUpdateSession> session;
    platform::com_ptr<IUpdateSearcher> searcher;
    if (FAILED(CoCreateInstance(CLSID_UpdateSession, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IUpdateSession, session.put_void())) ||
        !session || FAILED(session->CreateUpdateSearcher(searcher.put())) || !searcher) {
        return false;
    }
    // Searches the online service rather than only what is cached on the machine.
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
        // Stored before the entries are built, so RunJob can already match against these updates.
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
        // Only the low 32 bits of the size are kept.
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

// Returns 0, attaching nothing, unless the function sits directly above the event on the stack.
// Otherwise it returns whatever AttachFromLua returns.
std::uint32_t CBugFixScanner::AttachCallBack(lua_State* L, int eventIndex, int functionIndex) {
    // The table reads the function just above the event.
    if (functionIndex != eventIndex + 1) {
        return 0;
    }
    return events_.AttachFromLua(L, eventIndex);
}

// Returns a copy taken under the lock, so the window thread works on a snapshot while a new scan
// may swap found_.
BugFixList CBugFixScanner::CopyUpdateCollection() {
    platform::object_lock hold(listLock_);
    return found_;
}

// Event 0 arguments: (1, 0) when the scan failed, (0, 0) when nothing was found, and (0, count,
// table of records) otherwise.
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
    // The table is pushed as the last argument and refers to records, which lives until the call
    // returns.
    events_.Fire(0, 0, static_cast<int>(records.size()), BugFixRecordArray{records});
    scanState_ = kFinished;
}

// Returns 1 when the patch is queued, held back or handed over. Returns 0 when it cannot be handed
// over; its failure is then reported by the watch, not here.
BOOL CBugFixScanner::InstallBugFix(const std::wstring& name, const std::wstring& title) {
    if (!WindowsVistaOrLater()) {
        // The id is the lParam of the states the install thread posts, and OnInstallState looks
        // the job up by it.
        BugFixInstallJob job{nextJobId_++, name, title};
        jobs_[job.id] = job;
        {
            platform::object_lock hold(queueLock_);
            queue_.push_back(std::move(job));
        }
        // Wakes the install thread, which drains the whole queue each time it wakes.
        SetEvent(workEvent_.get());
        if (!installThread_) {
            const std::uintptr_t thread =
                _beginthreadex(nullptr, 0, &InstallWorker, this, 0, nullptr);
            installThread_.reset(reinterpret_cast<HANDLE>(thread));
        }
        return 1;
    }
    // An end that waits for the helper's window goes first: a patch asked for meanwhile is
    // handed over once the end reached the helper.
    if (endPending_) {
        // Formatted only to refuse, as HandOver would, a text that could never be sent. For
        // example, a name and title together over about 1000 characters fail here.
        std::wstring text;
        if (!Format(kTextBuffer, text, L"%ld;%ls;%ls",
                    static_cast<long>(reinterpret_cast<INT_PTR>(GetWindow())), name.c_str(),
                    title.c_str())) {
            Lost(name, title);
            return 0;
        }
        // WatchHelper hands these over once the end reached the helper. The next EndInstall
        // cancels them instead.
        afterEnd_.emplace_back(name, title);
        return 1;
    }
    if (HandOver(name, title) == 0) {
        Lost(name, title);
        return 0;
    }
    return 1;
}

// Records the patch as lost with no helper. The next watch tick removes it and fires
// kInstallFailed, so the failure reaches Lua from the timer, not inside the caller's call.
void CBugFixScanner::Lost(const std::wstring& name, const std::wstring& title) {
    handed_.push_back({name, title, 0, nullptr, true});
    if (!watching_) {
        watching_ = SetTimer(GetWindow(), kHelperWatchTimer, kHelperWatchMs, nullptr) != 0;
    }
}

// Returns 1 once a helper owns the patch. The helper window, when there is one, gets
// "window;name;title" in ANSI and must answer 1. Otherwise a hidden copy of the helper is started
// with "name;title" in base64 and this window's handle.
BOOL CBugFixScanner::HandOver(const std::wstring& name, const std::wstring& title) {
    bool running = false;
    const HWND helper = RunningHelperWindow(running);
    const HWND self = GetWindow();
    // A helper whose window is gone is ending: a new copy is started, as below.
    if (running && helper != nullptr) {
        std::wstring text;
        if (!Format(kTextBuffer, text, L"%ld;%ls;%ls",
                    static_cast<long>(reinterpret_cast<INT_PTR>(self)), name.c_str(),
                    title.c_str())) {
            return 0;
        }
        std::string bytes;
        zu::text::utf16_to_ansi(text.data(), text.size(), bytes);
        COPYDATASTRUCT data{};
        // Both fields hold the byte count; no terminator is sent, so the receiver reads exactly
        // cbData bytes.
        data.dwData = bytes.size();
        data.cbData = static_cast<DWORD>(bytes.size());
        data.lpData = bytes.data();
        // A helper that is ending takes no patch: a new copy is started with it, which waits
        // for the ending one to go.
        DWORD helperId = 0;
        // Taken before sending, so the patch is followed by this process even if the window goes
        // away afterwards.
        GetWindowThreadProcessId(helper, &helperId);
        if (SendMessageW(helper, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)) == 1) {
            Handed(name, title, helperId);
            return 1;
        }
    }
    std::wstring nameTitle;
    std::wstring parameters;
    // Each stage must fit: "name;title" under kTextBuffer, its base64 under kTextBuffer, and the
    // whole command under kCommandBuffer. 900 ANSI bytes give 1200 base64 characters and fail the
    // second check.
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
    const std::wstring path = installer_helper::Path();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"open";
    info.lpFile = path.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    // Returning 0 makes InstallBugFix record the patch as lost.
    if (!ShellExecuteExW(&info)) {
        return 0;
    }
    // The copy started with the patch runs it, or forwards it to the helper that runs and
    // ends (0: forwarded).
    std::shared_ptr<platform::unique_handle> copy;
    // One handle is shared by started_, which tells the watch a helper is still starting, and by
    // the patch that follows this copy. It closes when both let go.
    if (info.hProcess != nullptr) {
        copy = std::make_shared<platform::unique_handle>(info.hProcess);
        started_.push_back(copy);
    }
    Handed(name, title, 0, copy);
    return 1;
}

// helper is 0 while the patch follows a started copy. The watch binds it to a process later.
void CBugFixScanner::Handed(const std::wstring& name, const std::wstring& title, DWORD helper,
                            std::shared_ptr<platform::unique_handle> copy) {
    handed_.push_back({name, title, helper, std::move(copy)});
    BindHelper(helper);
    if (!watching_) {
        watching_ = SetTimer(GetWindow(), kHelperWatchTimer, kHelperWatchMs, nullptr) != 0;
    }
}

// Keeps one handle per helper process while any patch refers to it. A failed open stores a null
// handle, which the watch treats as ended.
void CBugFixScanner::BindHelper(DWORD helper) {
    if (helper != 0 && helpers_.find(helper) == helpers_.end()) {
        // A helper that cannot be opened is taken as gone: its patches are answered.
        helpers_[helper].reset(OpenProcess(SYNCHRONIZE, FALSE, helper));
    }
}

// Runs on each timer tick. The order of steps matters: drop copies that ended, deliver a pending
// end, bind patches, take out patches whose helper ended, drop unused handles, hand over held
// patches, keep or stop the timer, then report failures.
void CBugFixScanner::WatchHelper() {
    const HWND window = installer_helper::Window();
    DWORD windowOwner = 0;
    if (window != nullptr) {
        GetWindowThreadProcessId(window, &windowOwner);
    }
    // Any result other than a timeout, including a failed wait, counts as the copy having ended.
    std::erase_if(started_, [](const std::shared_ptr<platform::unique_handle>& process) {
        return WaitForSingleObject(process->get(), 0) != WAIT_TIMEOUT;
    });
    // Nothing starts or runs: no helper is left to take a patch or an end.
    const bool noHelper = window == nullptr && started_.empty() && !installer_helper::Running();
    // An end sent while the helper was starting reaches it once its window shows.
    if (endPending_ && window != nullptr) {
        endPending_ = false;
        SendMessageW(window, kInstallerEnd, 0, 0);
    } else if (endPending_ && noHelper) {
        endPending_ = false;  // the helper ended: its patches are answered below
    }
    // A patch handed to a started copy belongs to that copy once it shows the helper's window,
    // or to the helper whose window shows once the copy forwarded it and ended (0). A copy that
    // ended otherwise (not forwarded, killed) took it with it.
    for (HandedPatch& patch : handed_) {
        // Bound patches are checked below by their helper's handle. Lost ones are taken out below.
        if (patch.helper != 0 || patch.lost) {
            continue;
        }
        if (!patch.copy) {
            // Happens only when the start gave no process handle. If no helper window is shown
            // yet, the patch stays unbound.
            patch.helper = windowOwner;  // no copy to follow: the helper that shows
        } else if (WaitForSingleObject(patch.copy->get(), 0) == WAIT_TIMEOUT) {
            // A copy that is still running owns the patch only once it is the process showing the
            // helper's window.
            if (windowOwner != 0 && GetProcessId(patch.copy->get()) == windowOwner) {
                patch.helper = windowOwner;
                patch.copy.reset();
                BindHelper(windowOwner);
            }
            continue;
        } else {
            // Starts at 1, so an unreadable exit code counts as not forwarded. Exit 0 with no
            // window shown also leaves the helper at 0 and marks the patch lost.
            DWORD code = 1;
            GetExitCodeProcess(patch.copy->get(), &code);
            patch.helper = code == 0 ? windowOwner : 0;
            patch.lost = patch.helper == 0;
        }
        patch.copy.reset();
        BindHelper(patch.helper);
    }
    std::vector<HandedPatch> gone;
    // Every patch taken out here is reported as failed at the end; OnCopyData removes those whose
    // final report did arrive.
    std::erase_if(handed_, [&](const HandedPatch& patch) {
        const auto helper = helpers_.find(patch.helper);
        // Unbound: its copy took it with it, or (no copy to follow) no helper is left.
        const bool ended = patch.helper == 0
                               ? patch.lost || (!patch.copy && noHelper)
                               : helper == helpers_.end() || !helper->second ||
                                     WaitForSingleObject(helper->second.get(), 0) != WAIT_TIMEOUT;
        if (ended) {
            gone.push_back(patch);
        }
        return ended;
    });
    // A helper handle is closed once no remaining patch refers to it.
    std::erase_if(helpers_, [&](const auto& helper) {
        return std::none_of(handed_.begin(), handed_.end(),
                            [&](const HandedPatch& patch) { return patch.helper == helper.first; });
    });
    // Patches asked for while an end waited go now, in their order.
    std::deque<std::pair<std::wstring, std::wstring>> next;
    // While an end still waits, held patches stay for a later tick. HandOver never adds to
    // afterEnd_, so the swap drains it once.
    if (!endPending_) {
        next.swap(afterEnd_);
    }
    for (const auto& [name, title] : next) {
        if (HandOver(name, title) == 0) {
            gone.push_back({name, title, 0});
        }
    }
    // The timer stops only when nothing is left to follow. Otherwise it is started again if it is
    // not running, for example after an earlier SetTimer failed.
    if (handed_.empty() && !endPending_ && afterEnd_.empty() && watching_) {
        KillTimer(GetWindow(), kHelperWatchTimer);
        watching_ = false;
    } else if (!watching_) {
        watching_ = SetTimer(GetWindow(), kHelperWatchTimer, kHelperWatchMs, nullptr) != 0;
    }
    // A patch whose helper ended without its final report failed: told last, as a Lua
    // function may hand over another patch or end the run.
    for (const HandedPatch& patch : gone) {
        events_.Fire(1, kInstallFailed, patch.name, patch.title, 0);
    }
}

// On the install-thread path, only the job in progress is aborted. A cancel set while no job runs
// is cleared when the next job starts.
void CBugFixScanner::EndInstall() {
    if (!WindowsVistaOrLater()) {
        SetEvent(cancelEvent_.get());
        return;
    }
    // Patches asked for after an end that still waits were never handed over: this end
    // cancels them, as the helper cancels a queued patch.
    std::deque<std::pair<std::wstring, std::wstring>> cancelled;
    cancelled.swap(afterEnd_);
    bool running = false;
    const HWND helper = RunningHelperWindow(running);
    // Sent, as a hand-over is: the end reaches the helper before any patch handed over later,
    // which would otherwise overtake it and be ended with the run it does not belong to. A
    // helper that is starting gets it once its window shows.
    if (helper != nullptr) {
        // Sent synchronously, so the helper has the end before any later hand-over.
        SendMessageW(helper, kInstallerEnd, 0, 0);
    } else if (running || !started_.empty()) {
        endPending_ = true;
        if (!watching_) {
            watching_ = SetTimer(GetWindow(), kHelperWatchTimer, kHelperWatchMs, nullptr) != 0;
        }
    }
    for (const auto& [name, title] : cancelled) {
        events_.Fire(1, kInstallCancelled, name, title, 0);
    }
}

// Parses "number;name;title", splitting on the first two ';', so a title may contain ';' but a
// name may not. For example, "42;KB1234;Fix; part 2" gives 42, "KB1234" and "Fix; part 2".
// Progress from SendProgress comes through here as well, with the percent as the number.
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
    // Text that is not a number gives 0.
    const long value = number.empty() ? 0 : std::wcstol(number.c_str(), nullptr, 10);
    // A final report ends what the watch follows of the patch.
    if (wParam == 3 || wParam == 5 || wParam == 6 || wParam == 7 || wParam == 8) {
        // Removes only the first matching entry, so a patch handed over twice keeps one entry for
        // the watch.
        const auto patch = std::find_if(handed_.begin(), handed_.end(), [&](const auto& p) {
            return !p.lost && p.name == name &&
                   p.title == title;  // a lost one is told by the watch
        });
        if (patch != handed_.end()) {
            handed_.erase(patch);
        }
    }
    events_.Fire(1, static_cast<int>(wParam), name, title, static_cast<int>(value));
}

// Returns FALSE for other messages and other timer ids, so they get default handling. Handled ones
// return TRUE with a result of 0.
BOOL CBugFixScanner::ProcessWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam,
                                          LRESULT& result, DWORD) {
    switch (message) {
        case WM_BUGFIX_SCAN_DONE:
            OnScanDone(wParam);
            break;
        case WM_BUGFIX_INSTALL_STATE:
            OnInstallState(wParam, lParam);
            break;
        case WM_COPYDATA:
            OnCopyData(wParam, reinterpret_cast<const COPYDATASTRUCT*>(lParam));
            break;
        case WM_TIMER:
            if (wParam != kHelperWatchTimer) {
                return FALSE;
            }
            WatchHelper();
            break;
        default:
            return FALSE;
    }
    result = 0;
    return TRUE;
}

namespace {

// Sends the progress of one job to the scanner's window as "percent;name;title".
void SendProgress(HWND owner, int state, IUpdateProgressArgs* args, const std::wstring& name,
                  const std::wstring& title) {
    platform::com_ptr<IUpdateProgress> progress;
    LONG percent = 0;
    if (args == nullptr || FAILED(args->get_Progress(progress.put())) || !progress ||
        FAILED(progress->get_PercentComplete(&percent)) || !IsWindow(owner)) {
        return;
    }
    std::wstring text;
    if (!Format(kTextBuffer, text, L"%d;%ls;%ls", static_cast<int>(percent), name.c_str(),
                title.c_str())) {
        return;
    }
    std::string bytes;
    zu::text::utf16_to_ansi(text.data(), text.size(), bytes);
    COPYDATASTRUCT data{bytes.size(), static_cast<DWORD>(bytes.size()), bytes.data()};
    SendMessageW(owner, WM_COPYDATA, static_cast<WPARAM>(state), reinterpret_cast<LPARAM>(&data));
}

// The four callback objects of one job.
template <class Interface, class Args, int State>
class ProgressCallback final : public platform::com_object<Interface> {
  public:
    // Keeps its own copies of the name and title for the lifetime of the job.
    ProgressCallback(HWND owner, std::wstring name, std::wstring title)
        : owner_(owner), name_(std::move(name)), title_(std::move(title)) {}
    STDMETHODIMP Invoke(IUpdateJob*, Args* args) override {
        SendProgress(owner_, State, args, name_, title_);
        return S_OK;
    }

  private:
    HWND owner_;
    std::wstring name_;
    std::wstring title_;
};
using DownloadProgressCallback =
    ProgressCallback<IDownloadProgressChangedCallback, IDownloadProgressChangedCallbackArgs, 1>;
using InstallationProgressCallback = ProgressCallback<IInstallationProgressChangedCallback,
                                                      IInstallationProgressChangedCallbackArgs, 4>;

// The auto-reset event is set when the update agent reports the job completed. RunJob waits on it
// together with the cancel event.
template <class Interface>
class CompletedCallback final : public platform::com_object<Interface> {
  public:
    CompletedCallback() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    STDMETHODIMP Invoke(IUpdateJob*, IUnknown*) override {
        SetEvent(event_.get());
        return S_OK;
    }
    HANDLE Event() const { return event_.get(); }

  private:
    platform::unique_handle event_;
};
using DownloadCompletedCallback = CompletedCallback<IDownloadCompletedCallback>;
using InstallationCompletedCallback = CompletedCallback<IInstallationCompletedCallback>;

// Success with errors counts as success. A null result or an unreadable code counts as failure.
bool Succeeded(IUpdateResult* result) {
    OperationResultCode code = orcFailed;
    return result != nullptr && SUCCEEDED(result->get_ResultCode(&code)) &&
           (code == orcSucceeded || code == orcSucceededWithErrors);
}

}  // namespace

unsigned __stdcall CBugFixScanner::InstallWorker(void* self) {
    static_cast<CBugFixScanner*>(self)->RunInstallThread();
    return 0;
}

// If the session, installer or downloader cannot be created, the thread ends without taking any
// job. Otherwise it sleeps until work arrives and leaves on stop, or on any other wait result.
void CBugFixScanner::RunInstallThread() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        platform::com_ptr<IUpdateSession> session;
        platform::com_ptr<IUpdateInstaller> installer;
        platform::com_ptr<IUpdateDownloader> downloader;
        if (SUCCEEDED(CoCreateInstance(CLSID_UpdateSession, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IUpdateSession, session.put_void())) &&
            session && SUCCEEDED(session->CreateUpdateInstaller(installer.put())) && installer &&
            SUCCEEDED(session->CreateUpdateDownloader(downloader.put())) && downloader) {
            const HANDLE waits[] = {stopEvent_.get(), workEvent_.get()};
            while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                // Reset before draining, so work queued during the drain sets the event again and
                // gives another pass.
                ResetEvent(workEvent_.get());
                for (;;) {
                    BugFixInstallJob job;
                    {
                        platform::object_lock hold(queueLock_);
                        if (queue_.empty()) {
                            break;
                        }
                        job = std::move(queue_.front());
                        queue_.pop_front();
                    }
                    // An end asked for while nothing ran is not this install's; the stop
                    // check follows, so a stop that sets the event again still aborts the job.
                    ResetEvent(cancelEvent_.get());
                    if (WaitForSingleObject(stopEvent_.get(), 0) == WAIT_OBJECT_0) {
                        break;
                    }
                    RunJob(downloader.get(), installer.get(), job);
                }
            }
        }
    }
    CoUninitialize();
}

// Posted, not sent; the window thread finds the job by the id in lParam.
void CBugFixScanner::PostState(const BugFixInstallJob& job, int state) {
    PostMessageW(GetWindow(), WM_BUGFIX_INSTALL_STATE, static_cast<WPARAM>(state),
                 static_cast<LPARAM>(job.id));
}

// States posted: 6 when no matching update is found or the install fails, 1 when the download
// starts, 3 when it fails, 7 when it is cancelled, 4 when the install starts, 8 when it is
// cancelled, and 5 on success.
void CBugFixScanner::RunJob(IUpdateDownloader* downloader, IUpdateInstaller* installer,
                            const BugFixInstallJob& job) {
    platform::com_ptr<IUpdateCollection> updates;
    platform::com_ptr<IUpdate> match;
    if (SUCCEEDED(CoCreateInstance(CLSID_UpdateCollection, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IUpdateCollection, updates.put_void())) &&
        updates) {
        // Held through the whole walk, so StartScan cannot drop the collection while it is being
        // read.
        platform::object_lock hold(collectionLock_);
        LONG count = 0;
        if (collection_ && SUCCEEDED(collection_->get_Count(&count))) {
            for (LONG i = 0; i < count && !match; ++i) {
                platform::com_ptr<IUpdate> update;
                if (FAILED(collection_->get_Item(i, update.put())) || !update) {
                    continue;
                }
                IUpdate* u = update.get();
                if (KbName(u) == job.name &&
                    Text([u](BSTR* v) { return u->get_Title(v); }) == job.title) {
                    match = update;
                }
            }
        }
    }
    // Matching needs both the KB name and the title to be equal, checked against the most recent
    // scan only.
    if (!match || FAILED(updates->Insert(0, match.get()))) {
        PostState(job, 6);
        return;
    }
    downloader->put_Updates(updates.get());
    PostState(job, 1);
    const HWND owner = GetWindow();
    platform::com_ptr<DownloadProgressCallback> downloadProgress(
        new (std::nothrow) DownloadProgressCallback(owner, job.name, job.title));
    platform::com_ptr<DownloadCompletedCallback> downloaded(new (std::nothrow)
                                                                DownloadCompletedCallback());
    platform::com_ptr<IDownloadJob> download;
    VARIANT state{};
    if (!downloadProgress || !downloaded ||
        FAILED(downloader->BeginDownload(
            static_cast<IDownloadProgressChangedCallback*>(downloadProgress.get()),
            static_cast<IDownloadCompletedCallback*>(downloaded.get()), state, download.put())) ||
        !download) {
        PostState(job, 3);
        return;
    }
    const HANDLE downloadWaits[] = {downloaded->Event(), cancelEvent_.get()};
    const DWORD downloadEnd = WaitForMultipleObjects(2, downloadWaits, FALSE, INFINITE);
    platform::com_ptr<IDownloadResult> downloadResult;
    // A cancelled download is aborted, cleaned up and ended before state 7 is posted.
    if (downloadEnd == WAIT_OBJECT_0 + 1) {
        download->RequestAbort();
        download->CleanUp();
        downloader->EndDownload(download.get(), downloadResult.put());
        PostState(job, 7);
        return;
    }
    if (downloadEnd != WAIT_OBJECT_0) {
        return;
    }
    // A failing EndDownload does not stop the job; only a readable unsuccessful result gives state
    // 3.
    if (SUCCEEDED(downloader->EndDownload(download.get(), downloadResult.put())) &&
        !Succeeded(downloadResult.get())) {
        PostState(job, 3);
        return;
    }
    installer->put_Updates(updates.get());
    PostState(job, 4);
    platform::com_ptr<InstallationProgressCallback> installProgress(
        new (std::nothrow) InstallationProgressCallback(owner, job.name, job.title));
    platform::com_ptr<InstallationCompletedCallback> installed(new (std::nothrow)
                                                                   InstallationCompletedCallback());
    platform::com_ptr<IInstallationJob> install;
    if (!installProgress || !installed ||
        FAILED(installer->BeginInstall(
            static_cast<IInstallationProgressChangedCallback*>(installProgress.get()),
            static_cast<IInstallationCompletedCallback*>(installed.get()), state, install.put())) ||
        !install) {
        PostState(job, 6);
        return;
    }
    const HANDLE installWaits[] = {installed->Event(), cancelEvent_.get()};
    const DWORD installEnd = WaitForMultipleObjects(2, installWaits, FALSE, INFINITE);
    platform::com_ptr<IInstallationResult> installResult;
    if (installEnd == WAIT_OBJECT_0 + 1) {
        install->RequestAbort();
        install->CleanUp();
        installer->EndInstall(install.get(), installResult.put());
        PostState(job, 8);
        return;
    }
    if (installEnd != WAIT_OBJECT_0) {
        return;
    }
    const bool ok = SUCCEEDED(installer->EndInstall(install.get(), installResult.put())) &&
                    Succeeded(installResult.get());
    PostState(job, ok ? 5 : 6);
}

// A job stays in jobs_ until a final state (3, 5, 6, 7 or 8) arrives. Earlier states leave it
// there. The event's last argument is always 0 here.
void CBugFixScanner::OnInstallState(WPARAM state, LPARAM jobId) {
    const auto found = jobs_.find(static_cast<std::uint32_t>(jobId));
    if (found == jobs_.end()) {
        return;
    }
    // The job is copied: a Lua function may queue another install meanwhile.
    const BugFixInstallJob job = found->second;
    const int value = static_cast<int>(state);
    if (value == 3 || value == 5 || value == 6 || value == 7 || value == 8) {
        jobs_.erase(found);
    }
    events_.Fire(1, value, job.name, job.title, 0);
}
