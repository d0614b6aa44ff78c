#include "engine.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <optional>
#include <vector>

#include "ferrowin_rules.h"
#include "log.h"
#include "platform/machine.h"
#include "platform/win32.h"

namespace strathmere {

// A task as the entry points see it. Every field is guarded by the engine's lock.
struct Task {
    Id id = kNoTask;
    std::string url, referer, description, folder, name, cookie;
    bool continued = false;
    std::map<std::uint32_t, ProxyRecord> proxies;
    std::map<std::string, std::int64_t> settings;
    std::int32_t state = kStateCreated;
    std::int32_t failure = 0;
    bool origin_used = false, ranges = false, file_created = false;
    std::uint64_t file_size = 0, received = 0, downloaded = 0;
    // The name whose partial file the task downloads into; `owns_partial` once that partial
    // file is the task's own (it continues it or made it).
    std::string partial_name;
    bool owns_partial = false;
    // Deleted through `delete_task`; its transfer may still be ending on the engine thread.
    bool deleted = false;
    // Counts the starts, stops and the deletion: a transfer begun under another count is no
    // longer the task's, and touches none of its files.
    std::uint64_t run = 0;
};

namespace {

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// An owned file handle of the platform layer.
class File {
  public:
    File() = default;
    ~File() { Close(); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    bool Open(const std::wstring& path, DWORD disposition) {
        Close();
        // A partial file deleted while it is open goes once the engine lets go of it.
        handle_ = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        return valid();
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    bool Close() {
        if (!valid())
            return true;
        const bool ok = CloseHandle(handle_) != FALSE;
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The highest number a free name "stem (n).ext" is looked for with.
constexpr int kMaxNameNumber = 9999;

// The largest write libcurl hands over at once.
constexpr std::size_t kWriteSize = 512 * 1024;

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

std::string Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

std::wstring JoinPath(const std::string& folder, const std::string& name) {
    std::wstring path = ferrowin::Widen(folder);
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/')
        path += L'\\';
    return path + ferrowin::Widen(name);
}

bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A joined path as names are compared: case and separators do not tell two names apart.
std::wstring NameKey(const std::string& folder, const std::string& name) {
    std::wstring key = JoinPath(folder, name);
    for (wchar_t& c : key)
        c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
    return key;
}

std::optional<std::uint64_t> FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::int32_t MapFailure(CURLcode result, long response) {
    switch (result) {
        case CURLE_HTTP_RETURNED_ERROR:
            return response >= 400 && response <= 599 ? static_cast<std::int32_t>(response)
                                                      : kFailTransfer;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kFailResolve;
        case CURLE_COULDNT_CONNECT:
            return kFailConnect;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return kFailTls;
        case CURLE_OPERATION_TIMEDOUT:
            return kFailTimeout;
        case CURLE_REMOTE_FILE_NOT_FOUND:
            return kFailNotFound;
        case CURLE_LOGIN_DENIED:
        case CURLE_REMOTE_ACCESS_DENIED:
            return kFailLogin;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kFailRedirect;
        case CURLE_WRITE_ERROR:
            return kFailLocalFile;
        case CURLE_PROXY:
            return kFailProxy;
        default:
            return kFailTransfer;
    }
}

// The items of a header's comma list (every line of the header joined by commas), trimmed and
// in lower case; empty items are dropped.
std::vector<std::string> ListItems(std::string_view list) {
    std::vector<std::string> items;
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        std::string item = Trim(list.substr(0, comma));
        for (char& c : item)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!item.empty())
            items.push_back(std::move(item));
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return items;
}

// How a body is coded, from its Content-Encoding list: plain ("identity" adds nothing), one
// coding the decoder reads, or anything else (another coding, or codings stacked), which is
// never taken as the file.
enum class Coding { kPlain, kGzip, kDeflate, kOther };

Coding CodingOf(std::string_view list) {
    std::vector<std::string> codings = ListItems(list);
    std::erase(codings, "identity");
    if (codings.empty())
        return Coding::kPlain;
    if (codings.size() > 1)
        return Coding::kOther;
    if (codings[0] == "gzip" || codings[0] == "x-gzip")
        return Coding::kGzip;
    return codings[0] == "deflate" ? Coding::kDeflate : Coding::kOther;
}

// The body comes as it was sent or in chunks; any other transfer coding is not read here.
bool PlainTransfer(std::string_view list) {
    const std::vector<std::string> codings = ListItems(list);
    return std::all_of(codings.begin(), codings.end(),
                       [](const std::string& coding) { return coding == "chunked"; });
}

// The decoder of a coded body (gzip or deflate), fed the body as it comes off the wire. A body
// is whole only when its stream ended: one cut short anywhere, even with the length its
// header told, never passes for the file.
class BodyDecoder {
  public:
    using Kind = Coding;  // kGzip or kDeflate
    explicit BodyDecoder(Kind kind) : kind_(kind) { Init(kind == Kind::kGzip ? 15 + 16 : 15); }
    ~BodyDecoder() {
        if (initialised_)
            inflateEnd(&stream_);
    }
    BodyDecoder(const BodyDecoder&) = delete;
    BodyDecoder& operator=(const BodyDecoder&) = delete;

    // Decodes `size` bytes, handing every decoded piece to `sink` (false from it stops); false
    // when the bytes are no stream of the coding or the sink failed.
    template <typename Sink>
    bool Feed(const char* data, std::size_t size, Sink&& sink) {
        if (!initialised_)
            return false;
        stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
        stream_.avail_in = static_cast<uInt>(size);
        unsigned char out[64 * 1024];
        while (stream_.avail_in > 0) {
            if (ended_) {
                // Another gzip member follows; anything after a deflate stream is damage.
                if (kind_ != Kind::kGzip || inflateReset(&stream_) != Z_OK)
                    return false;
                ended_ = false;
            }
            stream_.next_out = out;
            stream_.avail_out = sizeof out;
            const int result = inflate(&stream_, Z_NO_FLUSH);
            const std::size_t produced = sizeof out - stream_.avail_out;
            if (result == Z_DATA_ERROR && kind_ == Kind::kDeflate && !raw_ && fed_ == 0 &&
                !any_output_) {
                // "deflate" sent without its zlib wrapping: read it raw from the start.
                inflateEnd(&stream_);
                raw_ = true;
                Init(-15);
                if (!initialised_)
                    return false;
                stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
                stream_.avail_in = static_cast<uInt>(size);
                continue;
            }
            if (result != Z_OK && result != Z_STREAM_END &&
                !(result == Z_BUF_ERROR && produced == 0)) {
                return false;
            }
            if (produced > 0) {
                any_output_ = true;
                if (!sink(reinterpret_cast<const char*>(out), produced))
                    return false;
            }
            if (result == Z_STREAM_END)
                ended_ = true;
            else if (produced == 0 && stream_.avail_in > 0 && result == Z_BUF_ERROR)
                return false;
        }
        fed_ += size;
        return true;
    }
    // The stream reached its end (and nothing followed that began another).
    bool Ended() const { return ended_; }

  private:
    void Init(int window_bits) {
        stream_ = z_stream{};
        initialised_ = inflateInit2(&stream_, window_bits) == Z_OK;
    }
    Kind kind_;
    z_stream stream_{};
    bool initialised_ = false;
    bool ended_ = false;
    bool raw_ = false;
    bool any_output_ = false;
    std::size_t fed_ = 0;  // bytes of earlier calls
};

}  // namespace

// One running transfer. Engine thread only.
struct Transfer {
    Engine* engine = nullptr;
    std::shared_ptr<Task> task;
    std::unique_ptr<CURL, CurlEasyDeleter> easy;
    std::unique_ptr<curl_slist, CurlListDeleter> headers;
    std::string url, referer, folder;
    std::wstring target;    // folder and the name at start; the partial file lies beside it
    std::uint64_t run = 0;  // the task's run count at the start
    File file;
    std::uint64_t offset = 0;     // bytes of the partial file asked to continue from
    ferrowin::Sidecar made_from;  // what the partial file was made from, when it is known
    std::uint64_t expected = 0;   // the whole file's size, when it is known
    std::uint64_t range_end = 0;  // a 206's end (its last byte + 1): the bytes held reach it
    std::uint64_t held = 0;       // bytes the partial file holds
    std::uint64_t written = 0;    // bytes this request added
    bool decided = false;         // the response is known and the file opened
    bool paused = false;
    std::size_t pending = 0;  // bytes of the write held back by the rate limit
    bool restart = false;     // continuing failed in a way that starting over fixes
    bool restarted = false;
    bool local_error = false;
    bool refused = false;  // the answer cannot be taken as the file (status, coding, body)
    std::unique_ptr<BodyDecoder> decoder;  // set when the body is coded
    // Headers of the latest response.
    std::string etag, last_modified;
    std::string encoding, transfer_coding;  // every line of the header, joined by commas
    std::int64_t range_start = -1, range_last = -1;
    std::uint64_t range_total = 0;
    bool accept_ranges = false;
    char error[CURL_ERROR_SIZE] = {};
};

Engine& Engine::Instance() {
    static Engine engine;
    return engine;
}

// Unloaded without `uninit`: the thread still ends before the engine goes. The log's own
// objects may already be gone, so nothing is logged.
Engine::~Engine() {
    Shutdown();
}

R Engine::Init(const StartParams* params) {
    std::string ca_file;
    if (params != nullptr) {
        if (params->size < sizeof(StartParams))
            return kBadArgument;
        const std::size_t length = strnlen(params->ca_file, sizeof params->ca_file);
        if (length == sizeof params->ca_file)
            return kBadArgument;
        if (length > 0) {
            const std::wstring windows = ferrowin::Widen(std::string_view(params->ca_file, length));
            if (!platform::ToHostPath(windows.c_str(), ca_file))
                return kBadArgument;
        }
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (initialised_)
        return kOk;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return kNotInitialised;
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
        curl_global_cleanup();
        return kNotInitialised;
    }
    multi_ = multi;
    ca_file_ = ca_file;
    stopping_ = false;
    initialised_ = true;
    thread_ = std::thread([this] { Run(); });
    Log("init" + std::string(ca_file.empty() ? "" : " ca_file=" + ca_file));
    return kOk;
}

R Engine::Uninit() {
    const R result = Shutdown();
    if (result == kOk)
        Log("uninit");
    return result;
}

R Engine::Shutdown() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!initialised_)
            return kNotInitialised;
        stopping_ = true;
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    }
    thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    curl_multi_cleanup(static_cast<CURLM*>(multi_));
    multi_ = nullptr;
    curl_global_cleanup();
    tasks_.clear();
    orders_.clear();
    initialised_ = false;
    return kOk;
}

std::shared_ptr<Task> Engine::Find(Id id) {
    const auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second;
}

void Engine::Post(Command command, std::shared_ptr<Task> task) {
    orders_.push_back({command, std::move(task)});
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool Engine::HasTask(Id id) {
    std::lock_guard<std::mutex> guard(lock_);
    return Find(id) != nullptr;
}

R Engine::Create(const NewTask& request, Id* id) {
    if (id == nullptr)
        return kBadArgument;
    if (!ferrowin::IsSupportedUrl(request.url))
        return kRefused;
    ferrowin::UrlParts parts;
    if (!ferrowin::ParseUrl(request.url, parts))
        return kRefused;
    std::string name = request.name;
    if (name.empty()) {
        name = ferrowin::DeriveFileName(request.url);
        if (name.empty())
            name = "download";
    } else if (!ferrowin::IsPlainFileName(name)) {
        return kRefused;
    }
    if (request.folder.empty())
        return kBadArgument;
    auto task = std::make_shared<Task>();
    task->url = request.url;
    task->referer = request.referer;
    task->description = request.description;
    task->folder = request.folder;
    task->name = name;
    task->continued = request.continued;
    // A continued task's partial file is its own when it was made from the task's URL (or
    // nothing lies there yet); another one stays as it lies.
    bool own = false, made = false;
    if (task->continued) {
        const std::wstring target = JoinPath(task->folder, name);
        ferrowin::Sidecar sidecar;
        const bool has_sidecar = ferrowin::ReadSidecar(target, sidecar);
        made = Exists(ferrowin::PartialPath(target));
        own = has_sidecar ? sidecar.url == ferrowin::RedactUrl(task->url) : !made;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialised_)
        return kNotInitialised;
    // A continued task keeps the name of its own partial file unless another task holds it;
    // any other takes a free name.
    if (task->continued && own && IsFreeName(*task, name, false)) {
        task->partial_name = name;
        task->owns_partial = true;
        task->file_created = made;
    } else {
        task->continued = false;
        task->name = FreeName(*task, name, true);
        if (task->name.empty())
            return kRefused;
    }
    if (next_id_ == kNoTask || next_id_ <= 0)
        next_id_ = 1;
    task->id = next_id_++;
    tasks_[task->id] = task;
    *id = task->id;
    return kOk;
}

R Engine::Start(Id id) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto task = Find(id);
    if (task == nullptr)
        return kUnknownTask;
    if (task->state != kStateCreated && task->state != kStateStopped &&
        task->state != kStateFailed) {
        return kWrongState;
    }
    // A task started again after a stop or failure continues its partial file.
    if (task->state != kStateCreated)
        task->continued = true;
    ++task->run;
    task->state = kStateConnecting;
    task->failure = 0;
    task->received = 0;
    Post(Command::kStart, task);
    return kOk;
}

R Engine::Stop(Id id) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto task = Find(id);
    if (task == nullptr)
        return kUnknownTask;
    if (task->state == kStateSucceeded || task->state == kStateFailed)
        return kWrongState;
    if (task->state == kStateConnecting || task->state == kStateReceiving) {
        Post(Command::kStop, task);
    }
    ++task->run;
    task->state = kStateStopped;
    return kOk;
}

R Engine::Delete(Id id) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto task = Find(id);
    if (task == nullptr)
        return kUnknownTask;
    tasks_.erase(id);
    task->deleted = true;
    ++task->run;
    Post(Command::kDelete, task);
    return kOk;
}

R Engine::Query(Id id, TaskInfo* info) {
    if (info == nullptr)
        return kBadArgument;
    std::lock_guard<std::mutex> guard(lock_);
    const auto task = Find(id);
    if (task == nullptr)
        return kUnknownTask;
    TaskInfo out{};
    out.state = task->state;
    out.origin_resource_used = task->origin_used ? 1 : 0;
    out.origin_supports_ranges = task->ranges ? 1 : 0;
    const bool running = task->state == kStateConnecting || task->state == kStateReceiving;
    out.using_resource_count = running ? 1 : 0;
    out.total_resource_count = 1;
    out.server_resource_count = 1;
    out.file_size = task->file_size;
    out.bytes_received = task->received;
    out.bytes_downloaded = task->downloaded;
    out.file_created = task->file_created ? 1 : 0;
    const std::size_t length = std::min(task->name.size(), sizeof out.file_name);
    std::memcpy(out.file_name, task->name.data(), length);
    out.file_name_length = static_cast<std::uint32_t>(length);
    out.cid_valid = 0;
    out.bytes_sent = 0;
    *info = out;
    return kOk;
}

R Engine::FailureDetail(Id id, std::int32_t* code) {
    if (code == nullptr)
        return kBadArgument;
    std::lock_guard<std::mutex> guard(lock_);
    const auto task = Find(id);
    if (task == nullptr)
        return kUnknownTask;
    *code = task->failure;
    return kOk;
}

R Engine::SetProxy(Id id, std::uint32_t slot, const ProxyRecord* proxy) {
    if (slot == 0)
        return kBadArgument;
    if (proxy != nullptr &&
        (proxy->type > 3 || proxy->server_length > sizeof proxy->server ||
         proxy->user_length > sizeof proxy->user ||
         proxy->password_length > sizeof proxy->password || proxy->port > 0xFFFF ||
         (proxy->type != 0 && (proxy->server_length == 0 || proxy->port == 0)))) {
        return kBadArgument;
    }
    std::lock_guard<std::mutex> guard(lock_);
    const auto task = Find(id);
    if (task == nullptr)
        return kUnknownTask;
    if (proxy == nullptr || proxy->type == 0) {
        task->proxies.erase(slot);
    } else {
        task->proxies[slot] = *proxy;
    }
    return kOk;
}

R Engine::SetCookie(Id id, const std::string& cookie) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto task = Find(id);
    if (task == nullptr)
        return kUnknownTask;
    task->cookie = cookie;
    return kOk;
}

R Engine::SetName(Id id, const std::string& name) {
    if (!ferrowin::IsPlainFileName(name))
        return kRefused;
    std::lock_guard<std::mutex> guard(lock_);
    const auto task = Find(id);
    if (task == nullptr)
        return kUnknownTask;
    if (task->state == kStateSucceeded)
        return kWrongState;
    if (name == task->name)
        return kOk;
    const std::string free = FreeName(*task, name, true);
    if (free.empty())
        return kRefused;
    task->name = free;
    return kOk;
}

R Engine::KeepTaskSetting(Id id, const char* key, std::int64_t value) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto task = Find(id);
    if (task == nullptr)
        return kUnknownTask;
    task->settings[key] = value;
    return kOk;
}

bool Engine::IsFreeName(const Task& self, const std::string& name, bool files) {
    const std::wstring key = NameKey(self.folder, name);
    for (const auto& [id, other] : tasks_) {
        // A finished task's file speaks for itself below.
        if (other.get() == &self || other->state == kStateSucceeded)
            continue;
        if (NameKey(other->folder, other->name) == key ||
            (!other->partial_name.empty() && NameKey(other->folder, other->partial_name) == key)) {
            return false;
        }
    }
    if (!files)
        return true;
    const std::wstring target = JoinPath(self.folder, name);
    if (Exists(target))
        return false;
    const bool own = self.owns_partial && NameKey(self.folder, self.partial_name) == key;
    return own || !ferrowin::TempFilesExist(target);
}

std::string Engine::FreeName(const Task& self, const std::string& name, bool files) {
    if (IsFreeName(self, name, files))
        return name;
    const std::size_t dot = name.rfind('.');
    const bool extension = dot != std::string::npos && dot > 0;
    const std::string stem = extension ? name.substr(0, dot) : name;
    const std::string tail = extension ? name.substr(dot) : std::string();
    for (int n = 1; n <= kMaxNameNumber; ++n) {
        std::string candidate = stem + " (" + std::to_string(n) + ")" + tail;
        if (IsFreeName(self, candidate, files))
            return candidate;
    }
    return {};
}

void Engine::SetSpeedLimit(std::uint64_t bytes_per_second) {
    limit_ = bytes_per_second;
    std::lock_guard<std::mutex> guard(lock_);
    if (initialised_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Engine thread

void Engine::Run() {
    CURLM* multi = static_cast<CURLM*>(multi_);
    for (;;) {
        std::deque<Order> orders;
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (stopping_)
                break;
            orders.swap(orders_);
        }
        for (Order& order : orders) {
            switch (order.command) {
                case Command::kStart: {
                    bool resume;
                    {
                        std::lock_guard<std::mutex> guard(lock_);
                        // Stopped or deleted again before the engine got to it.
                        if (order.task->state != kStateConnecting)
                            continue;
                        resume = order.task->continued;
                    }
                    Abort(order.task->id);
                    Begin(order.task, resume);
                    break;
                }
                case Command::kStop:
                case Command::kDelete: {
                    const auto it = transfers_.find(order.task->id);
                    if (it != transfers_.end() && it->second->task == order.task) {
                        Abort(order.task->id);
                    }
                    break;
                }
            }
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            if (transfer != nullptr)
                Finish(*transfer, message->data.result);
        }
        // Paused transfers go on once the shared rate allows their bytes.
        int timeout = 1000;
        Refill();
        double deficit = 0;
        for (auto& [id, transfer] : transfers_) {
            if (!transfer->paused)
                continue;
            if (bucket_limit_ == 0 || tokens_ >= static_cast<double>(transfer->pending)) {
                transfer->paused = false;
                curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
            } else {
                deficit = std::max(deficit, static_cast<double>(transfer->pending) - tokens_);
            }
        }
        if (deficit > 0 && bucket_limit_ > 0) {
            const double wait = deficit * 1000.0 / static_cast<double>(bucket_limit_);
            timeout = std::clamp(static_cast<int>(wait) + 1, 1, 1000);
        }
        curl_multi_poll(multi, nullptr, 0, timeout, nullptr);
    }
    // Cooperative end: every transfer is cut short and its partial file kept.
    std::vector<Id> ids;
    for (const auto& [id, transfer] : transfers_)
        ids.push_back(id);
    for (Id id : ids)
        Abort(id);
}

void Engine::Refill() {
    const std::uint64_t limit = limit_;
    const std::uint64_t now = NowMs();
    if (limit != bucket_limit_) {
        bucket_limit_ = limit;
        tokens_ = 0;
        refilled_at_ = now;
        return;
    }
    if (limit == 0)
        return;
    tokens_ += static_cast<double>(now - refilled_at_) * static_cast<double>(limit) / 1000.0;
    refilled_at_ = now;
    // No more than one full write may be saved up, so a burst stays within one write.
    tokens_ = std::min(tokens_, static_cast<double>(kWriteSize));
}

bool Engine::TakeTokens(std::size_t bytes) {
    Refill();
    if (bucket_limit_ == 0)
        return true;
    if (tokens_ < static_cast<double>(bytes))
        return false;
    tokens_ -= static_cast<double>(bytes);
    return true;
}

void Engine::Begin(const std::shared_ptr<Task>& task, bool resume) {
    auto transfer = std::make_unique<Transfer>();
    transfer->engine = this;
    transfer->task = task;
    std::string cookie;
    std::optional<ProxyRecord> proxy;
    std::string partial;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Stopped or deleted meanwhile (a transfer asked again after a stop): nothing begins.
        if (task->deleted || (task->state != kStateConnecting && task->state != kStateReceiving)) {
            return;
        }
        transfer->run = task->run;
        transfer->url = task->url;
        transfer->referer = task->referer;
        transfer->folder = task->folder;
        // A partial file belongs to one task: one that another task holds is not continued,
        // and a new download takes a free name.
        partial = task->owns_partial ? task->partial_name : task->name;
        if (resume && !IsFreeName(*task, partial, false))
            resume = false;
        if (!resume) {
            partial = FreeName(*task, task->name, true);
            if (!partial.empty())
                task->name = partial;
        }
        task->partial_name = partial;
        task->owns_partial = !partial.empty();
        transfer->target = JoinPath(task->folder, partial);
        cookie = task->cookie;
        if (!task->proxies.empty())
            proxy = task->proxies.begin()->second;
    }
    Transfer& t = *transfer;
    ferrowin::Sidecar sidecar;
    if (!partial.empty() && resume) {
        const std::optional<std::uint64_t> size = FileSize(ferrowin::PartialPath(t.target));
        const bool has_sidecar = ferrowin::ReadSidecar(t.target, sidecar);
        if (has_sidecar && sidecar.url == ferrowin::RedactUrl(t.url)) {
            t.offset = size.value_or(0);
        } else if (size || has_sidecar) {
            // Only a partial file made from the task's own URL is the task's: another one (of
            // another URL, or without what it was made from) stays as it is, and the task
            // downloads anew under a free name.
            sidecar = ferrowin::Sidecar{};
            std::lock_guard<std::mutex> guard(lock_);
            task->owns_partial = false;
            partial = FreeName(*task, task->name, true);
            if (!partial.empty())
                task->name = partial;
            task->partial_name = partial;
            task->owns_partial = !partial.empty();
            t.target = JoinPath(task->folder, partial);
        }
    }
    if (partial.empty()) {
        std::lock_guard<std::mutex> guard(lock_);
        task->state = kStateFailed;
        task->failure = kFailLocalFile;
        return;
    }
    const std::wstring folder = ferrowin::Widen(t.folder);
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr);
    }
    if (t.offset == 0) {
        ferrowin::DeleteTempFiles(t.target);
        sidecar = ferrowin::Sidecar{};
    }
    t.made_from = sidecar;
    t.easy.reset(curl_easy_init());
    if (!t.easy) {
        std::lock_guard<std::mutex> guard(lock_);
        task->state = kStateFailed;
        task->failure = kFailTransfer;
        return;
    }
    CURL* easy = t.easy.get();
    curl_easy_setopt(easy, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https,ftp");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A transfer stopped during its name lookup ends at once: the lookup's thread is left to
    // finish on its own instead of holding the engine thread (and so stop and uninit).
    curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 30L);
    // A server that sends nothing for a minute has stopped.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kWriteSize));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Engine::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Engine::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Strathmere/1.0");
    // The file is asked for as it is stored; a coded whole body is decoded here (Decide), so
    // that one whose stream does not end fails, and one in an unknown coding fails.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // An FTP file's time is kept with its partial file beside its size.
    curl_easy_setopt(easy, CURLOPT_FILETIME, 1L);
    if (!t.referer.empty())
        curl_easy_setopt(easy, CURLOPT_REFERER, t.referer.c_str());
    if (!cookie.empty())
        curl_easy_setopt(easy, CURLOPT_COOKIE, cookie.c_str());
    if (!ca_file_.empty())
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file_.c_str());
    // Only the task's own proxy is used, never one from the environment.
    if (proxy) {
        static const long kTypes[] = {0, CURLPROXY_HTTP, CURLPROXY_SOCKS4, CURLPROXY_SOCKS5};
        const std::string server(proxy->server, proxy->server_length);
        curl_easy_setopt(easy, CURLOPT_PROXY, server.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXYPORT, static_cast<long>(proxy->port));
        curl_easy_setopt(easy, CURLOPT_PROXYTYPE, kTypes[proxy->type]);
        curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
        if (proxy->user_length > 0) {
            const std::string user(proxy->user, proxy->user_length);
            const std::string password(proxy->password, proxy->password_length);
            curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, user.c_str());
            curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, password.c_str());
        }
    } else {
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
    }
    if (t.offset > 0) {
        const std::string range = std::to_string(t.offset) + "-";
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        const std::string validator = !sidecar.etag.empty() && sidecar.etag.rfind("W/", 0) != 0
                                          ? sidecar.etag
                                          : sidecar.last_modified;
        if (!validator.empty()) {
            t.headers.reset(curl_slist_append(nullptr, ("If-Range: " + validator).c_str()));
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers.get());
        }
    }
    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK) {
        std::lock_guard<std::mutex> guard(lock_);
        task->state = kStateFailed;
        task->failure = kFailTransfer;
        return;
    }
    Log("transfer " + std::to_string(task->id) + " begins at " + std::to_string(t.offset));
    transfers_[task->id] = std::move(transfer);
}

void Engine::End(Transfer& transfer) {
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), transfer.easy.get());
    transfer.file.Close();
}

void Engine::Abort(Id id) {
    const auto it = transfers_.find(id);
    if (it == transfers_.end())
        return;
    End(*it->second);
    transfers_.erase(it);
}

void Engine::Fail(Transfer& transfer, std::int32_t code) {
    std::lock_guard<std::mutex> guard(lock_);
    // A stop asked for meanwhile stays a stop.
    if (transfer.task->state != kStateStopped) {
        transfer.task->state = kStateFailed;
        transfer.task->failure = code;
    }
}

void Engine::Finish(Transfer& transfer, int code) {
    const CURLcode result = static_cast<CURLcode>(code);
    const std::shared_ptr<Task> task = transfer.task;
    const Id id = task->id;
    long response = 0;
    curl_easy_getinfo(transfer.easy.get(), CURLINFO_RESPONSE_CODE, &response);
    const bool bad_range = (result == CURLE_HTTP_RETURNED_ERROR && response == 416) ||
                           result == CURLE_BAD_DOWNLOAD_RESUME || result == CURLE_RANGE_ERROR ||
                           (transfer.offset > 0 && response == 206 && Encoded(transfer));
    // An answer without a body is judged here, as any other is at its first byte.
    const bool taken = result != CURLE_OK || transfer.decided || Decide(transfer);
    if ((transfer.restart || (transfer.offset > 0 && bad_range)) && !transfer.restarted) {
        // The partial file cannot be continued: start over once.
        BeginAgain(transfer, false);
        return;
    }
    if (!taken) {
        End(transfer);
        Fail(transfer, transfer.restart || transfer.refused ? kFailTransfer : kFailLocalFile);
        transfers_.erase(id);
        return;
    }
    End(transfer);
    if (result != CURLE_OK) {
        Log("transfer " + std::to_string(id) + " failed: " + transfer.error);
        Fail(transfer, transfer.local_error                   ? kFailLocalFile
                       : transfer.restart || transfer.refused ? kFailTransfer
                                                              : MapFailure(result, response));
        transfers_.erase(id);
        return;
    }
    // A coded body is whole only when its stream ended.
    if (transfer.decoder && !transfer.decoder->Ended()) {
        Log("transfer " + std::to_string(id) + " ends inside its coded stream");
        Fail(transfer, kFailTransfer);
        transfers_.erase(id);
        return;
    }
    // Finished only with the whole file, and a range only with its last byte: a range that
    // ended short, or one that ended before the file does, is asked for again while each
    // answer brings more; anything else is a broken transfer.
    const bool short_range = transfer.held < transfer.range_end;
    if (short_range || (transfer.expected > 0 && transfer.held != transfer.expected)) {
        const bool more = (short_range || transfer.held < transfer.expected) &&
                          transfer.written > 0 && response == 206;
        Log("transfer " + std::to_string(id) + " holds " + std::to_string(transfer.held) + " of " +
            std::to_string(transfer.expected) + " bytes");
        if (!more) {
            Fail(transfer, kFailTransfer);
            transfers_.erase(id);
            return;
        }
        BeginAgain(transfer, true);
        return;
    }
    if (!Complete(transfer)) {
        Fail(transfer, kFailLocalFile);
        transfers_.erase(id);
        return;
    }
    Log("transfer " + std::to_string(id) + " complete");
    transfers_.erase(id);
}

void Engine::BeginAgain(Transfer& transfer, bool resume) {
    const std::shared_ptr<Task> task = transfer.task;
    const bool restarted = !resume || transfer.restarted;
    End(transfer);
    bool current;
    {
        std::lock_guard<std::mutex> guard(lock_);
        current = Current(transfer);
    }
    if (!resume && current)
        ferrowin::DeleteTempFiles(transfer.target);
    transfers_.erase(task->id);
    Begin(task, resume);
    const auto again = transfers_.find(task->id);
    if (again != transfers_.end())
        again->second->restarted = restarted;
}

bool Engine::Complete(Transfer& transfer) {
    const std::shared_ptr<Task>& task = transfer.task;
    // The file is never put over one that is there: it takes a free name, and a name taken
    // meanwhile makes it look again.
    std::string name;
    {
        std::lock_guard<std::mutex> guard(lock_);
        name = FreeName(*task, task->name, true);
    }
    for (int attempt = 0; !name.empty(); ++attempt) {
        {
            // A task stopped or deleted meanwhile keeps its partial file where it is.
            std::lock_guard<std::mutex> guard(lock_);
            if (!Current(transfer))
                return false;
            if (MoveFileExW(ferrowin::PartialPath(transfer.target).c_str(),
                            JoinPath(transfer.folder, name).c_str(), 0)) {
                break;
            }
        }
        const DWORD error = GetLastError();
        if (attempt == 3 || (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS))
            return false;
        std::lock_guard<std::mutex> guard(lock_);
        name = FreeName(*task, task->name, true);
    }
    if (name.empty())
        return false;
    DeleteFileW(ferrowin::SidecarPath(transfer.target).c_str());
    std::lock_guard<std::mutex> guard(lock_);
    task->name = name;
    task->partial_name.clear();
    task->owns_partial = false;
    task->file_size = task->downloaded;
    task->state = kStateSucceeded;
    return true;
}

bool Engine::Current(const Transfer& transfer) {
    return !transfer.task->deleted && transfer.task->run == transfer.run;
}

bool Engine::Encoded(const Transfer& t) {
    return CodingOf(t.encoding) != Coding::kPlain;
}

bool Engine::SameFile(const Transfer& t) {
    const ferrowin::Sidecar& first = t.made_from;
    return (first.etag.empty() || t.etag == first.etag) &&
           (first.last_modified.empty() || t.last_modified == first.last_modified) &&
           (first.size == 0 || t.range_total == 0 || t.range_total == first.size);
}

bool Engine::Decide(Transfer& t) {
    long response = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &response);
    const char* scheme = nullptr;
    curl_easy_getinfo(t.easy.get(), CURLINFO_SCHEME, &scheme);
    const bool http = scheme != nullptr && StartsWithNoCase(scheme, "http");
    curl_off_t length = -1;
    curl_easy_getinfo(t.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::uint64_t base = 0;
    if (!http) {
        // FTP (a redirect's headers left behind say nothing of it): the file is told by its
        // size and, where the server tells it, its time; the rest follows the restart offset.
        t.etag.clear();
        t.encoding.clear();
        t.range_start = -1;
        curl_off_t time = -1;
        curl_easy_getinfo(t.easy.get(), CURLINFO_FILETIME_T, &time);
        t.last_modified = time >= 0 ? std::to_string(time) : std::string();
        t.range_total = length >= 0 ? t.offset + static_cast<std::uint64_t>(length) : 0;
        if (t.offset > 0) {
            if (!SameFile(t)) {
                t.restart = true;
                return false;
            }
            base = t.offset;
        }
    } else if (response != 200 && response != 206) {
        // Only a 200 or a 206 carries the file (redirects were followed before): any other
        // answer fails, and a resume starts over once.
        t.refused = true;
        t.restart = t.offset > 0;
        return false;
    } else if (!PlainTransfer(t.transfer_coding)) {
        t.refused = true;
        return false;
    } else if (response == 206) {
        // Only the rest of the same file, as it is stored, from the very byte asked for (the
        // first, when no range was asked), goes into the partial file.
        const bool from_offset = t.range_start >= 0 &&
                                 static_cast<std::uint64_t>(t.range_start) == t.offset &&
                                 t.range_last >= t.range_start;
        if (!from_offset || Encoded(t) || !SameFile(t)) {
            t.restart = true;
            return false;
        }
        // A total of "*" tells nothing of where the file ends: the size kept with the partial
        // file does (a range past it is of another file), and without one the end cannot be
        // proven.
        const std::uint64_t total = t.range_total > 0 ? t.range_total : t.made_from.size;
        if (total == 0) {
            t.refused = true;
            return false;
        }
        if (static_cast<std::uint64_t>(t.range_last) >= total) {
            t.restart = true;
            return false;
        }
        base = t.offset;
    }
    // A 200 carries the whole file: start over.
    t.decoder.reset();
    const Coding coding = CodingOf(t.encoding);
    if (coding == Coding::kOther) {
        t.refused = true;
        return false;
    }
    if (coding != Coding::kPlain)
        t.decoder = std::make_unique<BodyDecoder>(coding);
    // Files are made only while the transfer is the task's: once a stop or a deletion has
    // returned, what the caller deletes stays deleted.
    std::lock_guard<std::mutex> guard(lock_);
    if (!Current(t)) {
        t.refused = true;
        return false;
    }
    const std::wstring partial = ferrowin::PartialPath(t.target);
    if (base > 0) {
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(base);
        if (!t.file.Open(partial, OPEN_ALWAYS) ||
            !SetFilePointerEx(t.file.get(), at, nullptr, FILE_BEGIN) ||
            !SetEndOfFile(t.file.get())) {
            t.local_error = true;
            return false;
        }
    } else if (!t.file.Open(partial, CREATE_ALWAYS)) {
        t.local_error = true;
        return false;
    }
    // A coded body's length is not the file's: its stream's end proves it whole.
    std::uint64_t size = 0;
    if (!http) {
        size = t.range_total;
    } else if (response == 206) {
        size = t.range_total > 0 ? t.range_total : t.made_from.size;
        t.range_end = static_cast<std::uint64_t>(t.range_last) + 1;
    } else if (length >= 0 && !Encoded(t)) {
        size = base + static_cast<std::uint64_t>(length);
    }
    t.expected = size;
    t.held = base;
    ferrowin::Sidecar sidecar{t.url, t.referer, t.etag, t.last_modified, size};
    if (!ferrowin::WriteSidecar(t.target, sidecar)) {
        t.local_error = true;
        return false;
    }
    t.task->downloaded = base;
    t.task->file_created = true;
    t.task->origin_used = true;
    t.task->ranges = !http || response == 206 || t.accept_ranges;
    if (size > 0)
        t.task->file_size = size;
    t.decided = true;
    return true;
}

std::size_t Engine::OnWrite(char* data, std::size_t size, std::size_t count, void* context) {
    Transfer& t = *static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    if (!t.decided && !t.engine->Decide(t)) {
        return 0;  // ends the transfer; Finish reads why
    }
    if (bytes == 0)
        return 0;
    // Nothing past the range the answer told goes into the file.
    if (t.range_end > 0 && bytes > t.range_end - t.held) {
        t.refused = true;
        return 0;
    }
    if (!t.engine->TakeTokens(bytes)) {
        t.paused = true;
        t.pending = bytes;
        return CURL_WRITEFUNC_PAUSE;
    }
    {
        std::lock_guard<std::mutex> guard(t.engine->lock_);
        if (!t.engine->Current(t)) {
            t.refused = true;
            return 0;
        }
    }
    std::size_t stored = 0;
    const auto store = [&t, &stored](const char* piece, std::size_t count) {
        DWORD written = 0;
        if (!WriteFile(t.file.get(), piece, static_cast<DWORD>(count), &written, nullptr) ||
            written != count) {
            t.local_error = true;
            return false;
        }
        stored += count;
        return true;
    };
    if (t.decoder ? !t.decoder->Feed(data, bytes, store) : !store(data, bytes)) {
        if (!t.local_error)
            t.refused = true;
        return 0;
    }
    t.held += stored;
    t.written += stored;
    std::lock_guard<std::mutex> guard(t.engine->lock_);
    t.task->received += bytes;
    t.task->downloaded += stored;
    if (t.task->state == kStateConnecting)
        t.task->state = kStateReceiving;
    return bytes;
}

std::size_t Engine::OnHeader(char* data, std::size_t size, std::size_t count, void* context) {
    Transfer& t = *static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    const std::string_view line(data, bytes);
    if (StartsWithNoCase(line, "HTTP/")) {
        t.etag.clear();
        t.last_modified.clear();
        t.encoding.clear();
        t.transfer_coding.clear();
        t.range_start = -1;
        t.range_last = -1;
        t.range_total = 0;
        t.accept_ranges = false;
    } else if (StartsWithNoCase(line, "ETag:")) {
        t.etag = Trim(line.substr(5));
    } else if (StartsWithNoCase(line, "Last-Modified:")) {
        t.last_modified = Trim(line.substr(14));
    } else if (StartsWithNoCase(line, "Content-Encoding:")) {
        t.encoding += "," + Trim(line.substr(17));
    } else if (StartsWithNoCase(line, "Transfer-Encoding:")) {
        t.transfer_coding += "," + Trim(line.substr(18));
    } else if (StartsWithNoCase(line, "Accept-Ranges:")) {
        t.accept_ranges = Trim(line.substr(14)) == "bytes";
    } else if (StartsWithNoCase(line, "Content-Range:")) {
        // "bytes first-last/total"
        const std::string value = Trim(line.substr(14));
        unsigned long long first = 0, last = 0, total = 0;
        if (std::sscanf(value.c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3) {
            t.range_start = static_cast<std::int64_t>(first);
            t.range_last = static_cast<std::int64_t>(last);
            t.range_total = total;
        } else if (std::sscanf(value.c_str(), "bytes %llu-%llu/*", &first, &last) == 2) {
            t.range_start = static_cast<std::int64_t>(first);
            t.range_last = static_cast<std::int64_t>(last);
        }
    }
    return bytes;
}

}  // namespace strathmere
