/*
 * Installs system patches one at a time on a single worker thread through the update agent, and
 * tells each patch's window every state by WM_COPYDATA. HandleCommandLine and HandleHandOver parse
 * a patch and pass it to Queue, which stamps it with the current run and starts Work when no
 * worker is busy. Work takes patches in order and runs Install: search, download, then install.
 * EndRun bumps g_run, drops the queue and aborts the job kept in g_job, and Install checks its
 * patch's run after each wait. All shared state is read and written under g_lock.
 */
#include "bug_fix_install.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/unique_handle.h"
#include "platform/update_agent.h"
#include "utility/base64.h"
#include "utility/text.h"

namespace bugfix {
namespace {

struct Patch {
    // The window that receives every Report for this patch.
    HWND window = nullptr;
    // Compared exactly with "KB" plus the update's first article ID, as FirstKb builds it.
    std::wstring name;
    std::wstring title;
    // Set by Queue from g_run; once EndRun bumps g_run, the two differ and the patch counts as
    // ended.
    unsigned run = 0;  // the run it was handed to
};

std::mutex g_lock;
std::deque<Patch> g_queue;
// True from the moment Queue starts a worker until Work finds the queue empty, both under g_lock.
bool g_busy = false;
// The run that patches handed over now join; an end closes it, and the next patch opens a new one.
unsigned g_run = 0;
// An end came and no patch since.
bool g_ended = false;
std::thread g_worker;
// Set by Hold only while Install waits on a download or install, so EndRun aborts just that job.
platform::com_ptr<IUpdateJob> g_job;  // the running download or install, under g_lock

void Report(const Patch& patch, int state, long number) {
    // The message reads "number;name;title", e.g. "42;KB123;Some title" for 42 percent; failures
    // and ends send number 0.
    const std::wstring text = std::to_wstring(number) + L";" + patch.name + L";" + patch.title;
    std::string bytes;
    zu::text::utf16_to_ansi(text.c_str(), text.size(), bytes);
    // dwData carries the text's length; SendMessageW blocks until the window has handled the copy,
    // so `bytes` outlives its use.
    COPYDATASTRUCT data{bytes.size(), static_cast<DWORD>(bytes.size()), bytes.data()};
    SendMessageW(patch.window, WM_COPYDATA, static_cast<WPARAM>(state),
                 reinterpret_cast<LPARAM>(&data));
}

template <class Interface, class Args>
class ProgressCallback final : public platform::com_object<Interface> {
  public:
    // The callback keeps its own copy of the patch, so it can run on the agent's thread while
    // Install keeps working.
    ProgressCallback(Patch patch, int state) : patch_(std::move(patch)), state_(state) {}
    STDMETHODIMP Invoke(IUpdateJob*, Args* args) override {
        platform::com_ptr<IUpdateProgress> progress;
        LONG percent = 0;
        // Progress that cannot be read is skipped, and S_OK is still returned so the job goes on.
        if (args != nullptr && SUCCEEDED(args->get_Progress(progress.put())) && progress &&
            SUCCEEDED(progress->get_PercentComplete(&percent))) {
            Report(patch_, state_, percent);
        }
        return S_OK;
    }

  private:
    Patch patch_;
    int state_;
};

template <class Interface>
class CompletedCallback final : public platform::com_object<Interface> {
  public:
    // Called once the job ends; done_ marks it, so a Wait that starts afterwards still returns at
    // once.
    STDMETHODIMP Invoke(IUpdateJob*, IUnknown*) override {
        std::lock_guard<std::mutex> hold(lock_);
        done_ = true;
        wake_.notify_all();
        return S_OK;
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(lock_);
        wake_.wait(hold, [&] { return done_; });
    }

  private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool done_ = false;
};

bool Ok(IUpdateResult* result) {
    // Starts as a failure, so a result whose code cannot be read is not Ok.
    OperationResultCode code = orcFailed;
    return result != nullptr && SUCCEEDED(result->get_ResultCode(&code)) &&
           (code == orcSucceeded || code == orcSucceededWithErrors);
}

// Whether the run of `patch` was ended.
bool Ended(const Patch& patch) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Example: a patch queued while g_run is 0, after one EndRun (g_run 1), reads as ended.
    return patch.run != g_run;
}

// Keeps the running job where EndRun can abort it; false when its run was ended already.
bool Hold(const Patch& patch, IUpdateJob* job) {
    std::lock_guard<std::mutex> hold(g_lock);
    // Setting a null job clears the slot, so a later EndRun does not abort a job that already
    // finished.
    g_job = platform::com_ptr<IUpdateJob>(job);
    const bool ended = patch.run != g_run;
    // EndRun may have run just before the job existed, so the abort it missed is made here.
    if (ended && job != nullptr) {
        job->RequestAbort();
    }
    return !ended;
}

std::wstring FirstKb(IUpdate* update) {
    platform::com_ptr<IStringCollection> kbs;
    LONG count = 0;
    BSTR first = nullptr;
    std::wstring name;
    if (SUCCEEDED(update->get_KBArticleIDs(kbs.put())) && kbs &&
        SUCCEEDED(kbs->get_Count(&count)) && count > 0 && SUCCEEDED(kbs->get_Item(0, &first)) &&
        first != nullptr && first[0] != 0) {
        // Yields an empty name when the update has no article ID, which matches no patch that has
        // a name.
        name = L"KB" + std::wstring(first);
    }
    SysFreeString(first);
    return name;
}

// The first update of the search by `criteria` whose "KB" name and title are the patch's; none
// when the search fails or nothing matches.
platform::com_ptr<IUpdate> Find(IUpdateSession* session, const wchar_t* criteria,
                                const Patch& patch) {
    platform::com_ptr<IUpdateSearcher> searcher;
    platform::com_ptr<ISearchResult> result;
    platform::com_ptr<IUpdateCollection> found;
    BSTR text = SysAllocString(criteria);
    LONG count = 0;
    const bool searched =
        text != nullptr && SUCCEEDED(session->CreateUpdateSearcher(searcher.put())) && searcher &&
        SUCCEEDED(searcher->Search(text, result.put())) && result &&
        SUCCEEDED(result->get_Updates(found.put())) && found && SUCCEEDED(found->get_Count(&count));
    SysFreeString(text);
    platform::com_ptr<IUpdate> match;
    // The `!match` condition stops the scan at the first update whose KB name and title both
    // match.
    for (LONG i = 0; searched && i < count && !match; ++i) {
        platform::com_ptr<IUpdate> update;
        BSTR title = nullptr;
        if (SUCCEEDED(found->get_Item(i, update.put())) && update &&
            FirstKb(update.get()) == patch.name && SUCCEEDED(update->get_Title(&title)) &&
            title != nullptr && patch.title == title) {
            match = update;
        }
        SysFreeString(title);
    }
    return match;
}

void Install(const Patch& patch) {
    platform::com_ptr<IUpdateSession> session;
    platform::com_ptr<IUpdateCollection> updates;
    if (FAILED(CoCreateInstance(CLSID_UpdateSession, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IUpdateSession, session.put_void())) ||
        !session ||
        FAILED(CoCreateInstance(CLSID_UpdateCollection, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IUpdateCollection, updates.put_void())) ||
        !updates) {
        // State 6 is also sent when the agent's objects cannot be created.
        Report(patch, 6, 0);
        return;
    }
    const platform::com_ptr<IUpdate> match =
        Find(session.get(), L"IsInstalled = 0 and IsHidden = 0", patch);
    if (!match) {
        // A patch the machine already holds (asked for twice, or installed meanwhile) is done.
        const bool installed = static_cast<bool>(Find(session.get(), L"IsInstalled = 1", patch));
        Report(patch, installed ? 5 : 6, 0);
        return;
    }
    if (FAILED(updates->Insert(0, match.get()))) {
        Report(patch, 6, 0);
        return;
    }
    platform::com_ptr<IUpdateDownloader> downloader;
    platform::com_ptr<IUpdateInstaller> installer;
    if (FAILED(session->CreateUpdateDownloader(downloader.put())) || !downloader ||
        FAILED(session->CreateUpdateInstaller(installer.put())) || !installer) {
        Report(patch, 3, 0);
        return;
    }
    // An empty VARIANT is passed as the job's state object to both BeginDownload and BeginInstall.
    VARIANT state{};
    downloader->put_Updates(updates.get());
    Report(patch, 1, 0);
    platform::com_ptr<ProgressCallback<IDownloadProgressChangedCallback, IUpdateProgressArgs>>
        downloadProgress(
            new ProgressCallback<IDownloadProgressChangedCallback, IUpdateProgressArgs>(patch, 1));
    platform::com_ptr<CompletedCallback<IDownloadCompletedCallback>> downloaded(
        new CompletedCallback<IDownloadCompletedCallback>());
    platform::com_ptr<IDownloadJob> download;
    if (FAILED(downloader->BeginDownload(
            static_cast<IDownloadProgressChangedCallback*>(downloadProgress.get()),
            static_cast<IDownloadCompletedCallback*>(downloaded.get()), state, download.put())) ||
        !download) {
        Report(patch, 3, 0);
        return;
    }
    // The job is kept before the wait, so an EndRun during the download aborts it.
    const bool downloadHeld = Hold(patch, download.get());
    downloaded->Wait();
    Hold(patch, nullptr);
    platform::com_ptr<IDownloadResult> downloadResult;
    // EndDownload is called even for an ended run, so the job is finished before Install returns.
    const HRESULT downloadEnd = downloader->EndDownload(download.get(), downloadResult.put());
    // An end seen at Hold or during the wait answers 7.
    if (!downloadHeld || Ended(patch)) {
        Report(patch, 7, 0);
        return;
    }
    if (SUCCEEDED(downloadEnd) && !Ok(downloadResult.get())) {
        Report(patch, 3, 0);
        return;
    }
    installer->put_Updates(updates.get());
    Report(patch, 4, 0);
    platform::com_ptr<ProgressCallback<IInstallationProgressChangedCallback, IUpdateProgressArgs>>
        installProgress(
            new ProgressCallback<IInstallationProgressChangedCallback, IUpdateProgressArgs>(patch,
                                                                                            4));
    platform::com_ptr<CompletedCallback<IInstallationCompletedCallback>> installed(
        new CompletedCallback<IInstallationCompletedCallback>());
    platform::com_ptr<IInstallationJob> install;
    if (FAILED(installer->BeginInstall(
            static_cast<IInstallationProgressChangedCallback*>(installProgress.get()),
            static_cast<IInstallationCompletedCallback*>(installed.get()), state, install.put())) ||
        !install) {
        Report(patch, 6, 0);
        return;
    }
    const bool installHeld = Hold(patch, install.get());
    installed->Wait();
    Hold(patch, nullptr);
    platform::com_ptr<IInstallationResult> installResult;
    const HRESULT installEnd = installer->EndInstall(install.get(), installResult.put());
    // An end during the install answers 8 instead of a result.
    if (!installHeld || Ended(patch)) {
        Report(patch, 8, 0);
        return;
    }
    // State 5 only when EndInstall succeeds and the result code is a success, with errors or
    // without.
    Report(patch, SUCCEEDED(installEnd) && Ok(installResult.get()) ? 5 : 6, 0);
}

void Work() {
    // The multithreaded apartment lets the agent call the callbacks from its own threads while
    // this thread waits.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        Patch patch;
        {
            std::lock_guard<std::mutex> hold(g_lock);
            if (g_queue.empty()) {
                // Clearing g_busy and leaving the loop under the same lock means that each patch
                // queued is taken, either by this loop or by a worker that Queue starts.
                g_busy = false;
                break;
            }
            patch = std::move(g_queue.front());
            g_queue.pop_front();
        }
        Install(patch);
    }
    CoUninitialize();
}

// A patch handed over after an end opens a new run.
void Queue(Patch patch) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_ended = false;
    patch.run = g_run;
    g_queue.push_back(std::move(patch));
    if (!g_busy) {
        if (g_worker.joinable()) {
            // Joining here holds g_lock, yet the ending worker takes g_lock no more after clearing
            // g_busy, so the join cannot wait on this thread.
            g_worker.join();  // ended: it cleared g_busy as its last step under this lock
        }
        g_busy = true;
        g_worker = std::thread(&Work);
    }
}

HWND WindowFrom(const std::wstring& text) {
    // Decimal text to a window handle; text without digits gives a null handle.
    return reinterpret_cast<HWND>(static_cast<INT_PTR>(std::wcstol(text.c_str(), nullptr, 10)));
}

// Splits "<a>;<b>;<c>" at its first two semicolons; false without them or with an empty part.
bool SplitThree(const std::wstring& text, std::wstring& a, std::wstring& b, std::wstring& c) {
    const std::size_t first = text.find(L';');
    // Without a first semicolon, `second` stays npos and the split fails.
    const std::size_t second = first == std::wstring::npos ? first : text.find(L';', first + 1);
    if (second == std::wstring::npos) {
        return false;
    }
    a = text.substr(0, first);
    // Example: "1234;KB5;Title;x" gives a "1234", b "KB5" and c "Title;x"; an empty a is accepted
    // and gives a null window.
    b = text.substr(first + 1, second - first - 1);
    c = text.substr(second + 1);
    return !b.empty() && !c.empty();
}

}  // namespace

bool HandleCommandLine(const std::wstring& line) {
    const std::wstring op = L"-operatetype:installbugfix -hwnd:";
    const std::size_t start = line.find(op);
    if (start == std::wstring::npos) {
        return false;
    }
    const std::size_t hwndAt = start + op.size();
    // The window text is whatever lies between the switch and " -nametitle:".
    const std::size_t nameAt = line.find(L" -nametitle:", hwndAt);
    if (nameAt == std::wstring::npos) {
        return false;
    }
    std::wstring encoded = line.substr(nameAt + wcslen(L" -nametitle:"));
    // The Base64 text ends at the first blank or quote, or else at the line's end.
    const std::size_t end = encoded.find_first_of(L" \"");
    if (end != std::wstring::npos) {
        encoded.resize(end);
    }
    // Each wide character is narrowed one to one, which keeps Base64's ASCII as it is.
    std::string narrow(encoded.begin(), encoded.end());
    std::string bytes;
    if (!zu::crypto::base64::decode_string(narrow, bytes)) {
        return false;
    }
    std::wstring text;
    zu::text::ansi_to_utf16(bytes.data(), bytes.size(), text);
    // Only the first semicolon splits the text, so the title keeps any later ones; empty parts are
    // not refused here.
    const std::size_t semicolon = text.find(L';');
    if (semicolon == std::wstring::npos) {
        return false;
    }
    Queue({WindowFrom(line.substr(hwndAt, nameAt - hwndAt)), text.substr(0, semicolon),
           text.substr(semicolon + 1)});
    return true;
}

bool HandleHandOver(const std::wstring& text) {
    std::wstring window;
    Patch patch;
    if (!SplitThree(text, window, patch.name, patch.title)) {
        return false;
    }
    patch.window = WindowFrom(window);
    Queue(std::move(patch));
    return true;
}

void EndRun() {
    std::deque<Patch> dropped;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Every patch stamped before this point now reads as ended in Ended and Hold.
        ++g_run;
        g_ended = true;
        // The queue is taken out under the lock and answered after it, since Report's SendMessageW
        // waits on the patch's window.
        dropped.swap(g_queue);
        if (g_job) {
            g_job->RequestAbort();
        }
    }
    // A patch of the ended run that never started is cancelled before its download.
    for (const Patch& patch : dropped) {
        Report(patch, 7, 0);
    }
}

bool RunEnded() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_ended;
}

bool Idle() {
    std::lock_guard<std::mutex> hold(g_lock);
    return !g_busy;
}

void Join() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        // The thread is taken out under the lock and joined after it, since a running Install
        // still takes g_lock in Hold and Ended.
        worker = std::move(g_worker);
    }
    if (worker.joinable()) {
        worker.join();
    }
}

}  // namespace bugfix
