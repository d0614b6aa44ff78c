#include "engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cwctype>
#include <optional>
#include <utility>
#include <vector>

#include "ferrowin_rules.h"
#include "instant.h"
#include "log.h"
#include "platform/machine.h"
#include "platform/win32.h"
#include "transfer.h"
#include "utility/download_files.h"

namespace strathmere {

namespace {

// A caller's text sent as a header's value (the referer, the cookie): a line break would end
// the header and start one of the caller's making, so no control character but a tab goes out.
std::string HeaderValue(const std::string& text) {
    std::string value;
    value.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7F) || byte == '\t') {
            value += c;
        }
    }
    return value;
}

// The largest write libcurl hands over at once.
constexpr std::size_t kWriteSize = 512 * 1024;

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

}  // namespace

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
    return ferrowin::EntryAt(path);
}

std::wstring PathKey(std::wstring path) {
    for (wchar_t& c : path)
        c = c == L'/' ? L'\\' : static_cast<wchar_t>(std::towlower(c));
    return path;
}

std::wstring NameKey(const std::string& folder, const std::string& name) {
    return PathKey(JoinPath(folder, name));
}

std::optional<std::uint64_t> FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

namespace {

// Whether a partial file lies beside a sidecar that is not the file the sidecar names (the
// partial file the engine wrote, or the whole file it completed): another's, put there since.
bool IsOthersBesideSidecar(const ferrowin::Sidecar& sidecar, const std::wstring& target) {
    if (sidecar.file.empty() ||
        GetFileAttributesW(ferrowin::PartialPath(target).c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    const std::optional<FileKey> there = KeyOfFileAt(ferrowin::PartialPath(target));
    return zu::download_files::RecordTells(sidecar.file, there ? KeyText(*there) : "") ==
           zu::download_files::Recorded::kNotIt;
}

// The name of the whole file that the sidecar of `url` beside the partial name `partial` tells
// complete, or nothing: the sidecar names the URL and the file (the partial name, for one that
// gives none) and no partial file is left (ferrowin::SidecarTellsComplete), and the file holds
// the size the sidecar keeps. A sidecar that gives the name was written once the transfer had
// ended whole, so its size is the whole file's also when no answer told one.
std::optional<std::string> CompletedName(const ferrowin::Sidecar& sidecar,
                                         const std::string& folder, const std::string& partial,
                                         const std::string& url) {
    const std::string done = sidecar.name.empty() ? partial : sidecar.name;
    const std::wstring target = JoinPath(folder, partial);
    // A file under another name is the download only when the sidecar names that very file:
    // one naming none (an older sidecar) tells no file but the one at the partial name's own.
    if (sidecar.file.empty() && done != partial)
        return std::nullopt;
    if ((sidecar.size == 0 && sidecar.name.empty()) ||
        !ferrowin::SidecarTellsComplete(sidecar, target, url, done,
                                        IsOthersBesideSidecar(sidecar, target)) ||
        FileSize(JoinPath(folder, done)) != sidecar.size) {
        return std::nullopt;
    }
    // The file itself, when the sidecar knows it: another of the same size put in its place
    // is not the download.
    if (!sidecar.file.empty()) {
        const std::optional<FileKey> there = KeyOfFileAt(JoinPath(folder, done));
        if (zu::download_files::RecordTells(sidecar.file, there ? KeyText(*there) : "") !=
            zu::download_files::Recorded::kIt)
            return std::nullopt;
    }
    return done;
}

// Whether the partial file of `size` bytes beside the task's own `sidecar` (it names `url`)
// is the whole file: it holds the size the sidecar keeps, a size a server told (a sidecar
// without one knows no end), or the one a completion recorded with the file's name, which
// is the bytes held when the transfer had ended whole.
bool HoldsWhole(const ferrowin::Sidecar& sidecar, std::optional<std::uint64_t> size,
                const std::string& url) {
    return size && *size == sidecar.size && (sidecar.size > 0 || !sidecar.name.empty()) &&
           ferrowin::SidecarNames(sidecar, url);
}

// The task found its download complete: the sidecar (of `target`) stays until the task is
// deleted, as after a completion.
void FoundComplete(Task& task, const std::wstring& target, const std::string& name,
                   std::uint64_t size, const std::string& file) {
    task.kept_sidecar = target;
    task.whole_file = file;
    task.name = name;
    task.partial_name.clear();
    task.owns_partial = false;
    task.file_created = true;
    task.file_size = size;
    task.downloaded = size;
    task.state = kStateSucceeded;
}

}  // namespace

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
    bool own = false, made = false, whole = false;
    std::optional<std::string> done;
    ferrowin::Sidecar sidecar;
    std::optional<FileKey> key;
    if (task->continued) {
        const std::wstring target = JoinPath(task->folder, name);
        const ferrowin::SidecarAt at = ferrowin::LookAtSidecar(target, sidecar);
        const bool has_sidecar = at == ferrowin::SidecarAt::kSidecar;
        made = Exists(ferrowin::PartialPath(target));
        // The partial file continued is the one lying there now: one put there before the
        // transfer opens it is another's.
        key = KeyOfFileAt(ferrowin::PartialPath(target));
        // A sidecar naming a file found neither at the partial name nor at its whole name is
        // another download's, whatever URL it names; without one, the name is the task's only
        // while nothing lies at either file's name (a note, a folder or a link at the sidecar's
        // name is another's).
        own = (has_sidecar ? ferrowin::SidecarNames(sidecar, task->url) &&
                                 ferrowin::SidecarVouches(sidecar, target)
                           : !made && at == ferrowin::SidecarAt::kNothing) &&
              ferrowin::PartialIsPlainOrAbsent(target);
        // Beside a sidecar that names its file, only that file is the download's: another
        // partial file there (put at the name since) is never continued nor taken whole.
        const bool others = has_sidecar && IsOthersBesideSidecar(sidecar, target);
        if (others)
            key.reset();
        if (own && has_sidecar) {
            done = CompletedName(sidecar, task->folder, name, task->url);
            whole = !done && !others &&
                    HoldsWhole(sidecar, FileSize(ferrowin::PartialPath(target)), task->url);
        }
        if (others && !done)
            own = false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (!initialised_)
        return kNotInitialised;
    // A continued task keeps the name of its own partial file unless another task holds it;
    // any other takes a free name.
    if (task->continued && own && IsFreeName(*task, name, false)) {
        task->partial_name = name;
        task->owns_partial = true;
        task->partial_key = key;
        task->finds_partial_at_start = !key;
        task->file_created = made;
        // Its download already complete, it is complete at once: the caller learns it without
        // a start, and nothing is asked again.
        if (done)
            FoundComplete(*task, JoinPath(task->folder, name), *done, sidecar.size, sidecar.file);
        // Its partial file already whole (a run ended before it took its name), it takes it
        // now, as the transfer would have; should that fail, a start tries again.
        if (whole)
            TakeWholeName(*task, JoinPath(task->folder, name), sidecar);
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
    // Found complete when it was created: there is nothing to start.
    if (task->state == kStateSucceeded && task->run == 0)
        return kOk;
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
    // The caller has taken the completion in: the sidecar kept to tell it goes, when it still
    // tells this task's file (also once another file took the whole file's place).
    if (!task->kept_sidecar.empty()) {
        ferrowin::Sidecar sidecar;
        if (ferrowin::ReadSidecar(task->kept_sidecar, sidecar) &&
            ferrowin::SidecarTellsComplete(sidecar, task->kept_sidecar, task->url, task->name,
                                           IsOthersBesideSidecar(sidecar, task->kept_sidecar))) {
            ferrowin::DeleteSidecar(task->kept_sidecar, task->url, task->whole_file);
        }
    }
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
    // A complete download is told complete only while its whole file lies at its name (or is
    // gone): another file put in its place, whatever its size, is not the download, which
    // failed.
    if (task->state == kStateSucceeded && !task->whole_file.empty()) {
        const std::wstring whole = JoinPath(task->folder, task->name);
        const std::optional<FileKey> there = KeyOfFileAt(whole);
        if ((there && zu::download_files::RecordTells(task->whole_file, KeyText(*there)) ==
                          zu::download_files::Recorded::kNotIt) ||
            (!there && GetFileAttributesW(whole.c_str()) != INVALID_FILE_ATTRIBUTES)) {
            task->state = kStateFailed;
            task->failure = kFailLocalFile;
        }
    }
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

R Engine::ChangeUrl(const std::wstring& target, const std::optional<std::string>& from,
                    const std::string& url, const std::string& referer) {
    const std::wstring key = PathKey(target);
    // Under the lock: a transfer writes its sidecar with the task's URL under it too, so the
    // sidecar never goes back to the URL it had.
    std::lock_guard<std::mutex> guard(lock_);
    // The URLs the download's own sidecar may name: the new one (a change told again), the one
    // the caller knew, and the one each task downloading there had until now.
    std::vector<std::string> known{url};
    if (from)
        known.push_back(*from);
    // The files those tasks wrote: a sidecar naming one of them is theirs wherever it lies.
    std::vector<std::string> files;
    for (const auto& [id, task] : tasks_) {
        const bool downloading =
            task->state != kStateSucceeded && (NameKey(task->folder, task->name) == key ||
                                               (task->owns_partial && !task->partial_name.empty() &&
                                                NameKey(task->folder, task->partial_name) == key));
        const bool completed = task->state == kStateSucceeded && !task->kept_sidecar.empty() &&
                               PathKey(task->kept_sidecar) == key;
        if (downloading || completed) {
            known.push_back(task->url);
            if (task->partial_key)
                files.push_back(KeyText(*task->partial_key));
            if (!task->whole_file.empty())
                files.push_back(task->whole_file);
            task->url = url;
            task->referer = referer;
        }
    }
    // Nothing there: nothing to change. A note or another download's sidecar put at the
    // name is never rewritten into this one's.
    if (!ferrowin::EntryAt(ferrowin::SidecarPath(target)))
        return kOk;
    ferrowin::Sidecar sidecar;
    if (!ferrowin::ReadSidecar(target, sidecar))
        return kWrongState;
    const auto own = std::find_if(known.begin(), known.end(), [&sidecar](const std::string& was) {
        return ferrowin::SidecarNames(sidecar, was);
    });
    if (own == known.end() || (std::find(files.begin(), files.end(), sidecar.file) == files.end() &&
                               !ferrowin::SidecarVouches(sidecar, target)))
        return kWrongState;
    const std::string was = *own;
    sidecar.url = url;
    sidecar.referer = referer;
    return ferrowin::WriteSidecar(target, sidecar, was, sidecar.file) ? kOk : kWrongState;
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
    return zu::download_files::FirstFreeName(
        name, [&](const std::string& candidate) { return IsFreeName(self, candidate, files); });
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

void Engine::Begin(const std::shared_ptr<Task>& task, bool resume, const ferrowin::Sidecar* known) {
    auto transfer = std::make_unique<Transfer>();
    transfer->engine = this;
    transfer->task = task;
    std::string cookie;
    std::optional<ProxyRecord> proxy;
    std::string partial;
    ferrowin::Sidecar sidecar;
    std::optional<std::uint64_t> size;
    ferrowin::SidecarAt at = ferrowin::SidecarAt::kNothing;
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
        // Never one beside a completion's sidecar that is not the file it completed.
        if (std::exchange(task->finds_partial_at_start, false) && resume && task->owns_partial) {
            const std::wstring at = JoinPath(task->folder, partial);
            ferrowin::Sidecar beside;
            if (!ferrowin::ReadSidecar(at, beside) || !IsOthersBesideSidecar(beside, at))
                task->partial_key = KeyOfFileAt(ferrowin::PartialPath(at));
        }
        // Only the partial file the task wrote or was continued from is continued or started
        // over: one put at its name since is another's, and the task downloads anew under a
        // free name.
        if (task->owns_partial &&
            !IsOwnPartial(JoinPath(task->folder, partial), task->partial_key)) {
            resume = false;
            task->owns_partial = false;
        }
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
        // Read with the task's URL, under the lock a new URL takes both under: the sidecar
        // never names a URL the task has left, nor the task one its sidecar does not know yet.
        if (!partial.empty() && resume) {
            size = FileSize(ferrowin::PartialPath(transfer->target));
            at = ferrowin::LookAtSidecar(transfer->target, sidecar);
        }
    }
    const bool has_sidecar = at == ferrowin::SidecarAt::kSidecar;
    Transfer& t = *transfer;
    if (!partial.empty() && resume) {
        // A link planted at the partial file's name is another's: the task takes a free name.
        if (has_sidecar && ferrowin::SidecarNames(sidecar, t.url) &&
            ferrowin::SidecarVouches(sidecar, t.target) &&
            ferrowin::PartialIsPlainOrAbsent(t.target)) {
            // A partial file longer than the whole size kept is no start of the file: it is
            // started over (keeping what is known), not continued past the file's end. Nor is
            // one holding a decoded body continued: a range counts the bytes as sent.
            t.offset = size.value_or(0);
            if ((sidecar.size > 0 && t.offset > sidecar.size) || sidecar.decoded)
                t.offset = 0;
            // Nothing left to continue beside the whole file the sidecar tells complete: the
            // download completed and only the sidecar's removal (or the status) was not done.
            if (const std::optional<std::string> done =
                    CompletedName(sidecar, t.folder, partial, t.url)) {
                std::lock_guard<std::mutex> guard(lock_);
                FoundComplete(*task, t.target, *done, sidecar.size, sidecar.file);
                Log("transfer " + std::to_string(task->id) + " found complete");
                return;
            }
            // The partial file already holds the whole file: nothing is asked, it takes its
            // name as a transfer that ends whole does.
            if (HoldsWhole(sidecar, size, t.url)) {
                std::lock_guard<std::mutex> guard(lock_);
                if (!Current(t))
                    return;
                if (!TakeWholeName(*task, t.target, sidecar)) {
                    task->state = kStateFailed;
                    task->failure = kFailLocalFile;
                    return;
                }
                Log("transfer " + std::to_string(task->id) + " found whole");
                return;
            }
        } else if (size || at != ferrowin::SidecarAt::kNothing ||
                   !ferrowin::PartialIsPlainOrAbsent(t.target)) {
            // Only a partial file made from the task's own URL is the task's: another one (of
            // another URL, or without what it was made from) stays as it is, and the task
            // downloads anew under a free name, as it does beside anything at the sidecar's
            // name that is not its own sidecar.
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
    // What the task already knows of its file (its size under its validators) holds for
    // every answer, also when nothing of the partial file is left to continue.
    if (!resume && known != nullptr)
        sidecar = *known;
    if (t.offset == 0 && !KeepKnown(t, sidecar)) {
        std::lock_guard<std::mutex> guard(lock_);
        task->state = kStateFailed;
        task->failure = kFailLocalFile;
        return;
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
    // that one whose stream does not end fails, and one in an unknown coding fails, unless its
    // name or type says it is coded: then it is the file as stored, kept as sent.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // An FTP file's time is kept with its partial file beside its size.
    curl_easy_setopt(easy, CURLOPT_FILETIME, 1L);
    const std::string referer = HeaderValue(t.referer);
    if (!referer.empty())
        curl_easy_setopt(easy, CURLOPT_REFERER, referer.c_str());
    const std::string cookies = HeaderValue(cookie);
    if (!cookies.empty())
        curl_easy_setopt(easy, CURLOPT_COOKIE, cookies.c_str());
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
        // A value kept only as a digest (too long to keep) cannot be sent; an FTP file's time
        // (kept as its seconds) goes as an HTTP date, any other time as the server told it.
        std::string validator;
        if (!sidecar.etag.empty() && sidecar.etag.rfind("W/", 0) != 0) {
            validator = sidecar.etag;
        } else if (!sidecar.last_modified.empty()) {
            const std::optional<std::int64_t> time = ReadInstant(sidecar.last_modified);
            const std::string& kept = sidecar.last_modified;
            const bool ftp_seconds =
                kept.size() <= 12 && std::all_of(kept.begin(), kept.end(), [](char c) {
                    return std::isdigit(c & 0xff) != 0;
                });
            validator = ftp_seconds && time ? HttpDate(*time) : kept;
        }
        if (!validator.empty() && validator[0] != '#') {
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

}  // namespace strathmere
