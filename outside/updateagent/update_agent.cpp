// The update-agent stand-in: UpdateSession and UpdateCollection as an in-process COM server.
// A search reads the available updates from the machine folder's data file and logs itself.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/class_factory.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/unique_handle.h"
#include "platform/update_agent.h"
#include "platform/utf.h"
#include "platform/win32.h"

// Serves the agent's objects to COM callers. DllGetClassObject hands out factories for Session and
// UpdateList. A Session creates a Searcher and two kinds of Runner, and every Counted object
// adjusts g_objects for DllCanUnloadNow. Search reads updates.txt and installed.txt under the
// machine folder, filters them with a small criteria grammar, and returns a SearchResult over an
// UpdateList of Update objects. A Runner needs put_Updates first: Begin plays the first update's
// scripted outcome on a Job thread that calls the caller's callbacks, and End waits for that
// thread. Searches, begin failures, aborts and job results go to log.txt, successful installs go
// to installed.txt, and both writes hold g_logLock.
#define UPDATEAGENT_API extern "C" __attribute__((visibility("default")))

namespace {

using platform::com_object;
using platform::com_ptr;

// Each Counted constructor and UpdateAgentModule::Lock raise this, and destructors and Unlock
// lower it, so zero means nothing from this module is alive. ModulePath also uses its address to
// find this module.
std::atomic<long> g_objects{0};
// Serializes appends to log.txt and installed.txt, so job threads and searches running at once
// never interleave parts of lines.
std::mutex g_logLock;

std::string DataFolder() {
    return platform::MachineFolder() + "/updateagent";
}

void AppendLog(const std::string& line) {
    std::lock_guard<std::mutex> hold(g_logLock);
    // The file is opened in append mode and closed again for each line. If it cannot be opened,
    // the write on the failed stream does nothing and the line is lost without an error.
    std::ofstream log(DataFolder() + "/log.txt", std::ios::app);
    log << line << '\n';
}

std::wstring Widen(const std::string& text) {
    std::wstring wide;
    for (std::size_t i = 0; i < text.size();) {
        // The file is UTF-8; decode it by hand so the stand-in needs no transcoder.
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte decides how many continuation bytes follow, and the mask keeps its payload
        // bits. Example: "é" is C3 A9, so extra is 1, cp starts as 0xC3 & 0x1F = 3, and then (3 <<
        // 6) | (0xA9 & 0x3F) gives 0xE9.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        ++i;
        // A sequence cut short by the end of the text stops early and keeps the bits it has so
        // far.
        for (; extra > 0 && i < text.size(); --extra, ++i) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
        }
        wide.push_back(static_cast<wchar_t>(cp));
    }
    return wide;
}

std::vector<std::wstring> SplitBars(const std::string& text) {
    std::vector<std::wstring> parts;
    std::size_t start = 0;
    for (;;) {
        // When no bar is left, find returns npos and npos - start still covers the rest, so substr
        // takes the tail. Example: "123|456" gives {"123", "456"}. An empty value still gives one
        // empty string, so "kb=" leaves kb with one empty entry.
        const std::size_t bar = text.find('|', start);
        parts.push_back(Widen(text.substr(start, bar - start)));
        if (bar == std::string::npos) {
            return parts;
        }
        start = bar + 1;
    }
}

// The caller owns the returned BSTR. The only failure apart from a null pointer is a failed
// allocation.
HRESULT CopyText(const std::wstring& text, BSTR* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    *value = SysAllocString(text.c_str());
    return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

template <class T>
HRESULT Hand(const com_ptr<T>& object, T** value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    *value = object.get();
    if (object) {
        object->AddRef();
    }
    return object ? S_OK : E_FAIL;
}

// Counts live objects so DllCanUnloadNow can answer.
template <class... Interfaces>
class Counted : public com_object<Interfaces...> {
  protected:
    Counted() { g_objects.fetch_add(1); }
    ~Counted() override { g_objects.fetch_sub(1); }
};

// A held class factory keeps the module loaded too.
struct UpdateAgentModule {
    static void Lock() { g_objects.fetch_add(1); }
    static void Unlock() { g_objects.fetch_sub(1); }
};

// Plain new throws on failure instead of returning null, so objects built here never pass a null
// to Hand.
template <class T, class... Args>
com_ptr<T> Make(Args&&... args) {
    return com_ptr<T>(new T(std::forward<Args>(args)...));
}

class StringCollection final : public Counted<IStringCollection> {
  public:
    explicit StringCollection(std::vector<std::wstring> items) : items_(std::move(items)) {}
    STDMETHODIMP get_Item(LONG index, BSTR* value) override {
        // The index is checked before the out pointer, so a bad index with a null pointer returns
        // E_INVALIDARG, while a good index with a null pointer gets E_POINTER from CopyText.
        if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
            return E_INVALIDARG;
        }
        return CopyText(items_[static_cast<std::size_t>(index)], value);
    }
    STDMETHODIMP get_Count(LONG* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<LONG>(items_.size());
        return S_OK;
    }

  private:
    std::vector<std::wstring> items_;
};

class DownloadContent final : public Counted<IUpdateDownloadContent> {
  public:
    explicit DownloadContent(std::wstring url) : url_(std::move(url)) {}
    STDMETHODIMP get_DownloadUrl(BSTR* value) override { return CopyText(url_, value); }

  private:
    std::wstring url_;
};

class DownloadContents final : public Counted<IUpdateDownloadContentCollection> {
  public:
    explicit DownloadContents(std::vector<std::wstring> urls) : urls_(std::move(urls)) {}
    STDMETHODIMP get_Item(LONG index, IUpdateDownloadContent** value) override {
        if (index < 0 || static_cast<std::size_t>(index) >= urls_.size()) {
            return E_INVALIDARG;
        }
        // Each call builds a new DownloadContent, so two calls for the same index return different
        // objects.
        return Hand(com_ptr<IUpdateDownloadContent>(
                        Make<DownloadContent>(urls_[static_cast<std::size_t>(index)]).get()),
                    value);
    }
    STDMETHODIMP get_Count(LONG* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        *count = static_cast<LONG>(urls_.size());
        return S_OK;
    }

  private:
    std::vector<std::wstring> urls_;
};

// The same class serves CLSID_UpdateCollection, Search results and bundled lists. lock_ guards
// items_ in every method that touches it.
class UpdateList final : public Counted<IUpdateCollection> {
  public:
    STDMETHODIMP get_Item(LONG index, IUpdate** value) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (index < 0 || static_cast<std::size_t>(index) >= items_.size()) {
            return E_INVALIDARG;
        }
        return Hand(items_[static_cast<std::size_t>(index)], value);
    }
    STDMETHODIMP get_Count(LONG* count) override {
        if (count == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> hold(lock_);
        *count = static_cast<LONG>(items_.size());
        return S_OK;
    }
    STDMETHODIMP Insert(LONG index, IUpdate* value) override {
        std::lock_guard<std::mutex> hold(lock_);
        if (value == nullptr) {
            return E_POINTER;
        }
        // An index equal to Count appends, which is how Search and get_BundledUpdates build their
        // lists in order. The null check comes before the range check.
        if (index < 0 || static_cast<std::size_t>(index) > items_.size()) {
            return E_INVALIDARG;
        }
        items_.insert(items_.begin() + index, com_ptr<IUpdate>(value));
        return S_OK;
    }

  private:
    std::mutex lock_;
    std::vector<com_ptr<IUpdate>> items_;
};

// One update as the data file describes it.
struct UpdateData {
    // The first entry names the update: log lines use it, installed.txt records it, and Search
    // matches installed.txt against it.
    std::vector<std::wstring> kb;
    std::wstring title, description, severity, releaseNotes;
    std::vector<std::wstring> moreInfo, bulletins, bundled, contents;
    // A DATE in days, as ParseDate returns it. It stays 0 when the file has no date key.
    double date = 0;
    std::uint64_t size = 0;
    bool installed = false;
    bool hidden = false;
    // What a download and an install of this update play.
    int downloadResult = orcSucceeded;
    int installResult = orcSucceeded;
    bool failBeginDownload = false;
    bool failBeginInstall = false;
    // The number of progress callbacks a job makes; Job::Run treats zero or a negative value as 1.
    int steps = 2;
    // Milliseconds a download job waits after each step; installDelayMs does the same for install
    // steps. RequestAbort cuts the wait short.
    int delayMs = 0;
    int installDelayMs = 0;
};

// Days from 30 December 1899 to the date "yyyy-mm-dd".
double ParseDate(const std::string& text) {
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    char dash = 0;
    std::istringstream in(text);
    in >> y >> dash >> m >> dash >> d;
    // January and February count as the last months of the previous year, so a leap day falls at
    // the end of a shifted year. Example, "1970-01-01": y becomes 1969, era 4, yoe 369, doy 306,
    // doe 135080, and 584388 + 135080 - 719468 + 25569 gives 25569.
    y -= m <= 2 ? 1 : 0;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return static_cast<double>(era * 146097 + static_cast<int>(doe) - 719468 + 25569);
}

// Holds one UpdateData by value. Each collection getter builds a new collection object from it on
// every call.
class Update final : public Counted<IUpdate> {
  public:
    explicit Update(UpdateData data) : data_(std::move(data)) {}
    // Runner reaches the data through this after a dynamic_cast, so only Update objects made by
    // this module can be downloaded or installed.
    const UpdateData& Data() const { return data_; }
    STDMETHODIMP get_Title(BSTR* value) override { return CopyText(data_.title, value); }
    STDMETHODIMP get_Description(BSTR* value) override {
        return CopyText(data_.description, value);
    }
    STDMETHODIMP get_KBArticleIDs(IStringCollection** value) override {
        return Strings(data_.kb, value);
    }
    STDMETHODIMP get_MoreInfoUrls(IStringCollection** value) override {
        return Strings(data_.moreInfo, value);
    }
    STDMETHODIMP get_SecurityBulletinIDs(IStringCollection** value) override {
        return Strings(data_.bulletins, value);
    }
    STDMETHODIMP get_MsrcSeverity(BSTR* value) override { return CopyText(data_.severity, value); }
    STDMETHODIMP get_ReleaseNotes(BSTR* value) override {
        return CopyText(data_.releaseNotes, value);
    }
    STDMETHODIMP get_LastDeploymentChangeTime(DATE* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = data_.date;
        return S_OK;
    }
    STDMETHODIMP get_MaxDownloadSize(DECIMAL* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = DECIMAL{};
        value->Lo64 = data_.size;
        return S_OK;
    }
    STDMETHODIMP get_BundledUpdates(IUpdateCollection** value) override {
        com_ptr<UpdateList> list = Make<UpdateList>();
        // Each bundled URL becomes an inner Update whose only data is one download content with
        // that URL; every other field keeps its default.
        for (const std::wstring& url : data_.bundled) {
            UpdateData inner;
            inner.contents.push_back(url);
            list->Insert(CountOf(list), Make<Update>(std::move(inner)).get());
        }
        return Hand(com_ptr<IUpdateCollection>(list.get()), value);
    }
    STDMETHODIMP get_DownloadContents(IUpdateDownloadContentCollection** value) override {
        return Hand(
            com_ptr<IUpdateDownloadContentCollection>(Make<DownloadContents>(data_.contents).get()),
            value);
    }

  private:
    // A failed count is ignored and leaves 0, which still appends while the list is empty.
    static LONG CountOf(const com_ptr<UpdateList>& list) {
        LONG count = 0;
        list->get_Count(&count);
        return count;
    }
    static HRESULT Strings(const std::vector<std::wstring>& items, IStringCollection** value) {
        return Hand(com_ptr<IStringCollection>(Make<StringCollection>(items).get()), value);
    }

    UpdateData data_;
};

class SearchResult final : public Counted<ISearchResult> {
  public:
    explicit SearchResult(com_ptr<IUpdateCollection> updates) : updates_(std::move(updates)) {}
    // Always reports success; a failed search shows up as the HRESULT of Search and produces no
    // result object.
    STDMETHODIMP get_ResultCode(OperationResultCode* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = orcSucceeded;
        return S_OK;
    }
    STDMETHODIMP get_Updates(IUpdateCollection** value) override { return Hand(updates_, value); }

  private:
    com_ptr<IUpdateCollection> updates_;
};

// The largest data file and list of installed updates read; a larger one, or one that is not
// a regular file, fails the search.
constexpr std::size_t kMaxDataFileBytes = std::size_t{4} << 20;

// Reads a data file into `text`: true with nothing when it is missing, false when it is there
// but cannot be read.
bool ReadDataFile(const char* name, std::string& text) {
    // A failed read is accepted only when errno is ENOENT, so a missing file reads as empty, and a
    // machine without the file searches to zero updates.
    if (platform::ReadMachineFile(DataFolder() + "/" + name, text, kMaxDataFileBytes)) {
        return true;
    }
    text.clear();
    return errno == ENOENT;
}

// Reads the data file: the updates in file order and whether the search is to fail (as it does
// when the file cannot be read).
std::vector<UpdateData> ReadUpdates(bool& fail) {
    std::vector<UpdateData> updates;
    std::string text;
    // On a failed read, text is empty and the loop below runs zero times, so fail stays true.
    fail = !ReadDataFile("updates.txt", text);
    std::istringstream in(std::move(text));
    std::string line;
    bool inUpdate = false;
    bool inSearch = false;
    while (std::getline(in, line)) {
        // Strips the carriage return from CRLF lines, so headers and values match exactly.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // A header must fill the whole line with no spaces. Key lines before the first header, or
        // in any other section, are skipped.
        if (line == "[update]") {
            updates.emplace_back();
            inUpdate = true;
            inSearch = false;
            continue;
        }
        if (line == "[search]") {
            inUpdate = false;
            inSearch = true;
            continue;
        }
        // The split is at the first '=', so a value may itself contain '='. A repeated key
        // overwrites the earlier one, and unknown keys are ignored.
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        // The last fail line in a [search] section decides. Because inUpdate is false there, the
        // check below then skips the line.
        if (inSearch && key == "fail") {
            fail = value == "1";
        }
        if (!inUpdate) {
            continue;
        }
        UpdateData& u = updates.back();
        if (key == "kb") {
            u.kb = SplitBars(value);
        } else if (key == "title") {
            u.title = Widen(value);
        } else if (key == "description") {
            u.description = Widen(value);
        } else if (key == "moreinfo") {
            u.moreInfo = SplitBars(value);
        } else if (key == "bulletin") {
            u.bulletins = SplitBars(value);
        } else if (key == "severity") {
            u.severity = Widen(value);
        } else if (key == "releasenotes") {
            u.releaseNotes = Widen(value);
        } else if (key == "date") {
            u.date = ParseDate(value);
        } else if (key == "size") {
            // strtoull and atoi give 0 for text that is not a number, so size=abc becomes 0 and
            // steps=abc becomes 0, which Job::Run treats as 1.
            u.size = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "bundled") {
            u.bundled = SplitBars(value);
        } else if (key == "installed") {
            u.installed = value == "1";
        } else if (key == "hidden") {
            u.hidden = value == "1";
        } else if (key == "download_result") {
            // The raw integer is cast to OperationResultCode only when the job finishes.
            u.downloadResult = std::atoi(value.c_str());
        } else if (key == "install_result") {
            u.installResult = std::atoi(value.c_str());
        } else if (key == "fail_begin_download") {
            u.failBeginDownload = value == "1";
        } else if (key == "fail_begin_install") {
            u.failBeginInstall = value == "1";
        } else if (key == "steps") {
            u.steps = std::atoi(value.c_str());
        } else if (key == "delay_ms") {
            u.delayMs = std::atoi(value.c_str());
        } else if (key == "install_delay_ms") {
            u.installDelayMs = std::atoi(value.c_str());
        }
    }
    return updates;
}

// The updates installed, in file order; false when the list cannot be read.
bool InstalledKbs(std::vector<std::wstring>& kbs) {
    std::string text;
    if (!ReadDataFile("installed.txt", text)) {
        return false;
    }
    std::istringstream in(std::move(text));
    std::string line;
    while (std::getline(in, line)) {
        kbs.push_back(Widen(line));
    }
    return true;
}

// Appends only the first KB id, one char per character, as a line. A later Search then treats
// every update with that first KB as installed. An update without a KB is never recorded.
void MarkInstalled(const UpdateData& update) {
    if (update.kb.empty()) {
        return;
    }
    std::lock_guard<std::mutex> hold(g_logLock);
    std::ofstream out(DataFolder() + "/installed.txt", std::ios::app);
    for (wchar_t c : update.kb.front()) {
        out << static_cast<char>(c);
    }
    out << '\n';
}

// Keeps the low byte of each character, so it round-trips with Widen only for ASCII text. It is
// used for log names.
std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) {
        narrow.push_back(static_cast<char>(c));
    }
    return narrow;
}

// One object serves as both the callback args and the progress they point to. get_Progress hands
// out this same object with a new reference.
class Progress final : public Counted<IUpdateProgress, IUpdateProgressArgs> {
  public:
    explicit Progress(LONG percent) : percent_(percent) {}
    STDMETHODIMP get_PercentComplete(LONG* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = percent_;
        return S_OK;
    }
    STDMETHODIMP get_Progress(IUpdateProgress** value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = this;
        AddRef();
        return S_OK;
    }

  private:
    LONG percent_;
};

class Result final : public Counted<IUpdateResult> {
  public:
    explicit Result(OperationResultCode code) : code_(code) {}
    STDMETHODIMP get_ResultCode(OperationResultCode* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = code_;
        return S_OK;
    }

  private:
    OperationResultCode code_;
};

// One download or install of the first update of a collection, played on a thread of its own
// that calls the progress callback per step and the completed callback at the end.
class Job final : public Counted<IUpdateJob> {
  public:
    Job(bool install, UpdateData update, com_ptr<IUnknown> progress, com_ptr<IUnknown> completed)
        : install_(install),
          update_(std::move(update)),
          progress_(std::move(progress)),
          completed_(std::move(completed)) {}
    ~Job() override { Join(); }

    // The AddRef comes before the thread starts, so the Job stays alive even if the caller
    // releases it at once. Run's final Release balances it.
    void Start() {
        AddRef();  // the thread's reference, given back when it has called the completion
        thread_ = std::thread([this] { Run(); });
    }
    // If the last reference is dropped on the job's own thread, the destructor calls Join from
    // that thread, and a completion callback calling End does the same. Joining there would
    // deadlock, so the thread is detached instead.
    void Join() {
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
            thread_.join();
        } else if (thread_.joinable()) {
            thread_.detach();
        }
    }
    OperationResultCode Code() {
        std::lock_guard<std::mutex> hold(lock_);
        return code_;
    }
    // The flag is set under lock_ and then notified, so a Run waiting between steps wakes at once
    // and stops after the current step. Calling this after the job has finished still logs an
    // abort but leaves the code as it was.
    STDMETHODIMP RequestAbort() override {
        {
            std::lock_guard<std::mutex> hold(lock_);
            aborted_ = true;
        }
        wake_.notify_all();
        AppendLog(std::string("abort ") + (install_ ? "install " : "download ") + Name());
        return S_OK;
    }
    STDMETHODIMP CleanUp() override { return S_OK; }
    STDMETHODIMP get_IsCompleted(VARIANT_BOOL* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        std::lock_guard<std::mutex> hold(lock_);
        *value = done_ ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    std::string Name() const {
        return update_.kb.empty() ? std::string() : "KB" + Narrow(update_.kb.front());
    }

  private:
    void Run() {
        // Zero or negative steps run a single step.
        const int steps = update_.steps > 0 ? update_.steps : 1;
        bool aborted = false;
        for (int step = 1; step <= steps && !aborted; ++step) {
            // Integer division: 3 steps give 33, 66 and 100, and the last step always gives 100.
            com_ptr<Progress> args(new Progress(step * 100 / steps));
            if (install_) {
                com_ptr<IInstallationProgressChangedCallback> callback;
                // The callback is queried on every step. A missing callback, or one without the
                // matching interface, is skipped without error.
                if (progress_ && SUCCEEDED(progress_.query(IID_IInstallationProgressChangedCallback,
                                                           callback))) {
                    callback->Invoke(this, args.get());
                }
            } else {
                com_ptr<IDownloadProgressChangedCallback> callback;
                if (progress_ &&
                    SUCCEEDED(progress_.query(IID_IDownloadProgressChangedCallback, callback))) {
                    callback->Invoke(this, args.get());
                }
            }
            // The wait follows every progress call, including the last, and the predicate ends it
            // early on abort. A delay of 0 returns at once.
            std::unique_lock<std::mutex> hold(lock_);
            wake_.wait_for(
                hold,
                std::chrono::milliseconds(install_ ? update_.installDelayMs : update_.delayMs),
                [&] { return aborted_; });
            aborted = aborted_;
        }
        // The scripted code comes from the data file, but an abort replaces it with orcAborted.
        OperationResultCode code = static_cast<OperationResultCode>(
            install_ ? update_.installResult : update_.downloadResult);
        if (aborted) {
            code = orcAborted;
        }
        // orcSucceededWithErrors also records the install; downloads never write installed.txt.
        if (install_ && (code == orcSucceeded || code == orcSucceededWithErrors)) {
            MarkInstalled(update_);
        }
        AppendLog(std::string(install_ ? "install " : "download ") + Name() + " result " +
                  std::to_string(code));
        {
            std::lock_guard<std::mutex> hold(lock_);
            code_ = code;
            done_ = true;
        }
        if (install_) {
            com_ptr<IInstallationCompletedCallback> callback;
            if (completed_ &&
                SUCCEEDED(completed_.query(IID_IInstallationCompletedCallback, callback))) {
                callback->Invoke(this, nullptr);
            }
        } else {
            com_ptr<IDownloadCompletedCallback> callback;
            if (completed_ &&
                SUCCEEDED(completed_.query(IID_IDownloadCompletedCallback, callback))) {
                callback->Invoke(this, nullptr);
            }
        }
        // Gives back the reference taken in Start. It may destroy the Job on this thread, which is
        // why Join detaches in that case.
        Release();
    }

    bool install_;
    UpdateData update_;
    com_ptr<IUnknown> progress_;
    com_ptr<IUnknown> completed_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool aborted_ = false;
    bool done_ = false;
    OperationResultCode code_ = orcInProgress;
    std::thread thread_;
};

// The downloader and the installer: they play the first update of their collection.
class Runner final : public Counted<IUpdateDownloader, IUpdateInstaller> {
  public:
    explicit Runner(bool install) : install_(install) {}
    STDMETHODIMP put_Updates(IUpdateCollection* value) override {
        // Replaces any earlier collection. A null value is stored as given, and Begin then fails
        // with E_INVALIDARG.
        updates_ = com_ptr<IUpdateCollection>(value);
        return S_OK;
    }
    STDMETHODIMP BeginDownload(IUnknown* onProgress, IUnknown* onCompleted, VARIANT,
                               IDownloadJob** job) override {
        return Begin(onProgress, onCompleted, job);
    }
    STDMETHODIMP EndDownload(IDownloadJob* job, IDownloadResult** result) override {
        return End(job, result);
    }
    STDMETHODIMP BeginInstall(IUnknown* onProgress, IUnknown* onCompleted, VARIANT,
                              IInstallationJob** job) override {
        return Begin(onProgress, onCompleted, job);
    }
    STDMETHODIMP EndInstall(IInstallationJob* job, IInstallationResult** result) override {
        return End(job, result);
    }

  private:
    HRESULT Begin(IUnknown* onProgress, IUnknown* onCompleted, IUpdateJob** job) {
        if (job == nullptr) {
            return E_POINTER;
        }
        *job = nullptr;
        com_ptr<IUpdate> first;
        // Only item 0 is used. An empty or missing collection, or a failed get_Item, gives
        // E_INVALIDARG.
        if (!updates_ || FAILED(updates_->get_Item(0, first.put())) || !first) {
            return E_INVALIDARG;
        }
        // An IUpdate not made by this module fails the cast and is refused.
        auto* update = dynamic_cast<Update*>(first.get());
        if (update == nullptr) {
            return E_INVALIDARG;
        }
        const UpdateData& data = update->Data();
        const std::string kind = install_ ? "install " : "download ";
        if (install_ ? data.failBeginInstall : data.failBeginDownload) {
            AppendLog("begin " + kind + "failed");
            return E_FAIL;
        }
        // The Job gets its own copy of the data, so it does not depend on the Update staying
        // alive.
        com_ptr<Job> made(new (std::nothrow) Job(install_, data, com_ptr<IUnknown>(onProgress),
                                                 com_ptr<IUnknown>(onCompleted)));
        if (!made) {
            return E_OUTOFMEMORY;
        }
        // The thread is started before *job is set, so it may already be running, or even
        // finished, when the caller receives the job.
        made->Start();
        *job = made.get();
        made->AddRef();
        return S_OK;
    }
    // Accepts any Job from this module, whatever Runner or kind began it. Join blocks until the
    // thread ends, so the stored code is final unless this runs on the job's own thread, where the
    // code was already set before the completed callback.
    HRESULT End(IUpdateJob* job, IUpdateResult** result) {
        auto* played = dynamic_cast<Job*>(job);
        if (played == nullptr || result == nullptr) {
            return E_INVALIDARG;
        }
        played->Join();
        *result = new (std::nothrow) Result(played->Code());
        if (*result == nullptr) {
            return E_OUTOFMEMORY;
        }
        (*result)->AddRef();
        return S_OK;
    }

    bool install_;
    com_ptr<IUpdateCollection> updates_;
};

// A search criterion: "<term> and <term> ...", each term "IsInstalled = 0|1" or
// "IsHidden = 0|1"; a property without a term matches either way. False for any other text.
struct Criteria {
    // -1 means no term was given. 0 or 1 is the wanted value, and a repeated term overwrites the
    // earlier one.
    int installed = -1;
    int hidden = -1;
};

// Tokens are split on whitespace and are case-sensitive, so "IsInstalled=0" without spaces fails,
// and so does empty text. Example: "IsInstalled = 0 and IsHidden = 0" sets installed to 0 and
// hidden to 0.
bool ParseCriteria(const std::string& text, Criteria& criteria) {
    std::istringstream in(text);
    std::string name, equals, value;
    for (bool first = true;; first = false) {
        if (!first) {
            std::string conjunction;
            if (!(in >> conjunction)) {
                return true;
            }
            if (conjunction != "and") {
                return false;
            }
        }
        if (!(in >> name >> equals >> value) || equals != "=" || (value != "0" && value != "1")) {
            return false;
        }
        int* slot = name == "IsInstalled" ? &criteria.installed
                    : name == "IsHidden"  ? &criteria.hidden
                                          : nullptr;
        if (slot == nullptr) {
            return false;
        }
        *slot = value == "1" ? 1 : 0;
    }
}

class Searcher final : public Counted<IUpdateSearcher> {
  public:
    // The online flag is accepted and ignored.
    STDMETHODIMP put_Online(VARIANT_BOOL) override { return S_OK; }
    STDMETHODIMP Search(BSTR criteria, ISearchResult** result) override {
        if (result == nullptr) {
            return E_POINTER;
        }
        *result = nullptr;
        bool fail = false;
        std::vector<UpdateData> updates = ReadUpdates(fail);
        std::string line = "search ";
        // Each character is cut to one byte. A null BSTR counts as empty, which ParseCriteria
        // rejects. substr(7) strips the "search " prefix again for parsing.
        for (const wchar_t* c = criteria; c != nullptr && *c != 0; ++c) {
            line.push_back(static_cast<char>(*c));
        }
        Criteria wanted;
        // A failed data-file read, a data-file fail=1 and a bad criterion are all logged the same
        // way and return E_FAIL with a null result.
        if (fail || !ParseCriteria(line.substr(7), wanted)) {
            AppendLog(line + " failed");
            return E_FAIL;
        }
        std::vector<std::wstring> installed;
        if (!InstalledKbs(installed)) {
            AppendLog(line + " failed");
            return E_FAIL;
        }
        com_ptr<UpdateList> list = Make<UpdateList>();
        LONG count = 0;
        for (UpdateData& update : updates) {
            bool isInstalled = update.installed;
            // An update counts as installed if its own flag is set or its first KB id appears in
            // installed.txt.
            for (const std::wstring& kb : installed) {
                isInstalled = isInstalled || (!update.kb.empty() && update.kb.front() == kb);
            }
            if ((wanted.installed >= 0 && isInstalled != (wanted.installed == 1)) ||
                (wanted.hidden >= 0 && update.hidden != (wanted.hidden == 1))) {
                continue;
            }
            // Each matching UpdateData is moved into its Update; the updates vector is not used
            // after the loop.
            list->Insert(count++, Make<Update>(std::move(update)).get());
        }
        AppendLog(line + " found " + std::to_string(count));
        return Hand(com_ptr<ISearchResult>(
                        Make<SearchResult>(com_ptr<IUpdateCollection>(list.get())).get()),
                    result);
    }
};

class Session final : public Counted<IUpdateSession> {
  public:
    // Each call builds a new object; searchers and runners share nothing except the data files and
    // the log.
    STDMETHODIMP CreateUpdateSearcher(IUpdateSearcher** value) override {
        return Hand(com_ptr<IUpdateSearcher>(Make<Searcher>().get()), value);
    }
    STDMETHODIMP CreateUpdateDownloader(IUpdateDownloader** value) override {
        // A failed nothrow allocation yields a null com_ptr, which Hand turns into E_FAIL.
        return Hand(com_ptr<IUpdateDownloader>(new (std::nothrow) Runner(false)), value);
    }
    STDMETHODIMP CreateUpdateInstaller(IUpdateInstaller** value) override {
        return Hand(com_ptr<IUpdateInstaller>(new (std::nothrow) Runner(true)), value);
    }
};

std::wstring ModulePath() {
    HMODULE self = nullptr;
    // g_objects lies inside this DLL, so a lookup by its address finds the DLL rather than the
    // host program. The flag avoids taking a load reference that would need freeing.
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&g_objects), &self);
    wchar_t path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(self, path, MAX_PATH);
    // A failed lookup, or a path that fills MAX_PATH and may be cut short, gives an empty string,
    // and DllRegisterServer then fails.
    return length > 0 && length < MAX_PATH ? std::wstring(path) : std::wstring();
}

std::wstring GuidText(REFGUID guid) {
    // 39 holds the 38-character braced GUID text plus its terminating null.
    wchar_t text[39] = {};
    StringFromGUID2(guid, text, 39);
    return text;
}

// A null name writes the key's default value. The byte count includes the terminating null, as
// REG_SZ expects.
HRESULT WriteDefault(const std::wstring& path, const wchar_t* name, const std::wstring& text) {
    platform::unique_hkey key;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, key.put(), nullptr);
    if (status == ERROR_SUCCESS) {
        status =
            RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<DWORD>(status));
}

}  // namespace

UPDATEAGENT_API HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    if (object == nullptr) {
        return E_POINTER;
    }
    *object = nullptr;
    // Only these two classes have factories; any other CLSID returns CLASS_E_CLASSNOTAVAILABLE
    // with *object left null.
    if (clsid == CLSID_UpdateSession) {
        return platform::create_com_object<platform::class_factory<Session, UpdateAgentModule>>(
            riid, object);
    }
    if (clsid == CLSID_UpdateCollection) {
        return platform::create_com_object<platform::class_factory<UpdateList, UpdateAgentModule>>(
            riid, object);
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

UPDATEAGENT_API HRESULT DllCanUnloadNow() {
    // S_FALSE while any counted object or factory lock is outstanding.
    return g_objects.load() == 0 ? S_OK : S_FALSE;
}

UPDATEAGENT_API HRESULT DllRegisterServer() {
    const std::wstring module = ModulePath();
    if (module.empty()) {
        return E_FAIL;
    }
    // For each class, writes the InprocServer32 path and a ThreadingModel of Both. It stops at the
    // first failure, which can leave the first class registered and the second not.
    for (REFCLSID clsid : {CLSID_UpdateSession, CLSID_UpdateCollection}) {
        const std::wstring key = L"CLSID\\" + GuidText(clsid) + L"\\InprocServer32";
        HRESULT hr = WriteDefault(key, nullptr, module);
        if (SUCCEEDED(hr)) {
            hr = WriteDefault(key, L"ThreadingModel", L"Both");
        }
        if (FAILED(hr)) {
            return hr;
        }
    }
    return S_OK;
}
