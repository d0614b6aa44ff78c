// The engine's 40 entry points. Each returns at once: transfers run on the engine thread.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "engine.h"
#include "ferrowin_rules.h"
#include "log.h"
#include "platform/machine.h"
#include "platform/win32.h"
#include "strathmere.h"

// extern "C" keeps each name unmangled and default visibility exports it even when the build hides
// symbols, so a host that binds by the plain names listed in kEntryPoints finds these functions.
#define STRATHMERE_EXPORT extern "C" __attribute__((visibility("default")))

using namespace strathmere;

namespace {

// Shorthand for the engine that the task entry points forward to; the setting-only entry points
// below never touch it.
Engine& E() {
    return Engine::Instance();
}

// A null pointer gives an empty string whatever the length, so callers may pass null for an absent
// text. Otherwise exactly `length` bytes are copied: no terminator is needed and embedded NULs are
// kept. For example, ("abc", 2) gives "ab".
std::string Str(const char* text, std::uint32_t length) {
    return text == nullptr ? std::string() : std::string(text, length);
}

// Settings that the engine keeps and does not act on.
struct Settings {
    // Guards every field below. Each setter holds it for its whole write and log, so a pair such
    // as upload_first and upload_second is always seen set together.
    std::mutex lock;
    std::string version, language, host_version, identifier;
    std::int32_t identifier_kind = 0;
    std::uint32_t product_flag = 0, upload_first = 0, upload_second = 0;
    std::uint32_t listen_first = 0, listen_second = 0;
};
// A function-local static, built on the first call with thread-safe initialisation and kept until
// the process exits. Nothing in this file reads the stored values back.
Settings& Kept() {
    static Settings settings;
    return settings;
}

// Passes one per-task value to the engine. `key` serves both as the engine's key and as the log
// label. The engine's result is returned unchanged. The int32 values the callers pass widen
// losslessly to int64.
R Keep(Id id, const char* key, std::int64_t value) {
    const R result = E().KeepTaskSetting(id, key, value);
    Log(std::string(key) + " id=" + std::to_string(id) + " value=" + std::to_string(value) +
        " -> " + std::to_string(result));
    return result;
}

// 64-bit FNV-1a: each byte is XORed in before the multiply by the FNV prime, and unsigned overflow
// wraps modulo 2^64. The caller supplies the starting basis, and an empty text returns that basis
// unchanged.
std::uint64_t Fnv1a(const std::string& text, std::uint64_t hash) {
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// Shared body of both create entry points; `continued` is the only difference and also picks the
// log label. URL and referer pass through RedactUrl before logging, while folder and name are
// logged as given. *id is put in the log only when the result is kOk.
R CreateTask(bool continued, const char* url, std::uint32_t url_length, const char* ref,
             std::uint32_t ref_length, const char* description, std::uint32_t description_length,
             const char* folder, std::uint32_t folder_length, const char* name,
             std::uint32_t name_length, Id* id) {
    Engine::NewTask request;
    request.url = Str(url, url_length);
    request.referer = Str(ref, ref_length);
    request.description = Str(description, description_length);
    request.folder = Str(folder, folder_length);
    request.name = Str(name, name_length);
    request.continued = continued;
    const R result = E().Create(request, id);
    Log(std::string(continued ? "create_continued_task" : "create_new_task") + " url=" +
        ferrowin::RedactUrl(request.url) + " ref=" + ferrowin::RedactUrl(request.referer) +
        " folder=" + request.folder + " name=" + request.name + " -> " + std::to_string(result) +
        (result == kOk ? " id=" + std::to_string(*id) : std::string()));
    return result;
}

}  // namespace

STRATHMERE_EXPORT R init(const StartParams* params) {
    const R result = E().Init(params);
    Log("init -> " + std::to_string(result));
    return result;
}

STRATHMERE_EXPORT R uninit() {
    return E().Uninit();
}

STRATHMERE_EXPORT R start_task(Id id) {
    const R result = E().Start(id);
    Log("start_task id=" + std::to_string(id) + " -> " + std::to_string(result));
    return result;
}

STRATHMERE_EXPORT R stop_task(Id id) {
    const R result = E().Stop(id);
    Log("stop_task id=" + std::to_string(id) + " -> " + std::to_string(result));
    return result;
}

// Identical to create_continued_task except that the task is created with continued set to false.
STRATHMERE_EXPORT R create_new_task(const char* url, std::uint32_t url_length, const char* ref,
                                    std::uint32_t ref_length, const char* description,
                                    std::uint32_t description_length, const char* folder,
                                    std::uint32_t folder_length, const char* name,
                                    std::uint32_t name_length, Id* id) {
    return CreateTask(false, url, url_length, ref, ref_length, description, description_length,
                      folder, folder_length, name, name_length, id);
}

STRATHMERE_EXPORT R create_continued_task(const char* url, std::uint32_t url_length,
                                          const char* ref, std::uint32_t ref_length,
                                          const char* description, std::uint32_t description_length,
                                          const char* folder, std::uint32_t folder_length,
                                          const char* name, std::uint32_t name_length, Id* id) {
    return CreateTask(true, url, url_length, ref, ref_length, description, description_length,
                      folder, folder_length, name, name_length, id);
}

STRATHMERE_EXPORT R delete_task(Id id) {
    const R result = E().Delete(id);
    Log("delete_task id=" + std::to_string(id) + " -> " + std::to_string(result));
    return result;
}

STRATHMERE_EXPORT R query_task_info(Id id, TaskInfo* info) {
    return E().Query(id, info);
}

// The engine gets the record first and as given; everything after that builds only the log text. A
// type of 0, or a length beyond its 256-byte array, leaves the text as "none", so the server array
// is never read past its end. The password is never looked at.
STRATHMERE_EXPORT R set_proxy_info(Id id, std::uint32_t slot, const ProxyRecord* proxy) {
    const R result = E().SetProxy(id, slot, proxy);
    std::string what = "none";
    if (proxy != nullptr && proxy->type != 0 && proxy->server_length <= sizeof proxy->server &&
        proxy->user_length <= sizeof proxy->user) {
        // The proxy's host and port only: a login given in the server's text, or as the user
        // name (often a token), is never logged.
        const std::string server(proxy->server, proxy->server_length);
        // rfind takes the last '@', so a server text of "a@b@host" logs only "host", and a text
        // without '@' is logged whole.
        const std::size_t at = server.rfind('@');
        what = "type " + std::to_string(proxy->type) + " " +
               (at == std::string::npos ? server : server.substr(at + 1)) + ":" +
               std::to_string(proxy->port) + " user=" + (proxy->user_length > 0 ? "***" : "");
    }
    Log("set_proxy_info id=" + std::to_string(id) + " slot=" + std::to_string(slot) + " " + what +
        " -> " + std::to_string(result));
    return result;
}

// The same id for this machine as the peer-id library gives.
STRATHMERE_EXPORT R get_peer_id(char* buffer, std::uint32_t* size) {
    // The buffer must hold 16 bytes. No terminator is written, and *size becomes 16 on success. A
    // *size of 15 returns kBadArgument before the buffer is touched.
    if (buffer == nullptr || size == nullptr || *size < 16)
        return kBadArgument;
    wchar_t computer[256] = {};
    DWORD length = 256;
    GetComputerNameW(computer, &length);
    std::string seed = platform::MachineFolder();
    // The seed is the machine folder followed by the computer name. Each UTF-16 unit is masked to
    // 7 bits, so a non-ASCII character folds to a single ASCII byte.
    for (DWORD i = 0; i < length; ++i) {
        seed += static_cast<char>(computer[i] & 0x7F);
    }
    // Starts from the standard 64-bit FNV offset basis.
    const std::uint64_t hash = Fnv1a(seed, 0xCBF29CE484222325ull);
    static const char kHex[] = "0123456789ABCDEF";
    // Writes 16 upper-case hex digits, most significant nibble first: i = 0 shifts by 60 to take
    // the top nibble, and i = 15 shifts by 0 to take the lowest.
    for (int i = 0; i < 16; ++i) {
        buffer[i] = kHex[(hash >> (60 - 4 * i)) & 0xF];
    }
    *size = 16;
    return kOk;
}

// This entry point and the six like it below take no arguments and report kOk without acting.
STRATHMERE_EXPORT R set_hub_proxy() {
    return kOk;
}
STRATHMERE_EXPORT R set_partner_id() {
    return kOk;
}
STRATHMERE_EXPORT R verify_proxy() {
    return kOk;
}
STRATHMERE_EXPORT R set_retry_strategy() {
    return kOk;
}
STRATHMERE_EXPORT R register_client() {
    return kOk;
}
STRATHMERE_EXPORT R set_res_query_cid() {
    return kOk;
}
STRATHMERE_EXPORT R set_stat_ref_url() {
    return kOk;
}

// This and the other Settings setters only store the value under the lock and log it; the engine
// is never told.
STRATHMERE_EXPORT R set_galdren_version(const char* version, std::uint32_t length) {
    Settings& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.version = Str(version, length);
    Log("set_galdren_version " + kept.version);
    return kOk;
}

STRATHMERE_EXPORT R set_product_flag(std::uint32_t flag) {
    Settings& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.product_flag = flag;
    Log("set_product_flag " + std::to_string(flag));
    return kOk;
}

STRATHMERE_EXPORT R set_cur_language(const char* language, std::uint32_t length) {
    Settings& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.language = Str(language, length);
    Log("set_cur_language " + kept.language);
    return kOk;
}

// The KiB/s value is widened to 64 bits before scaling, so even 4294967295 KiB/s does not
// overflow. For example, 512 becomes 524288 bytes per second. A limit of 0 makes the same engine
// call as cancel_speed_limit.
STRATHMERE_EXPORT R set_speed_limit(std::uint32_t kib_per_second) {
    E().SetSpeedLimit(static_cast<std::uint64_t>(kib_per_second) * 1024);
    Log("set_speed_limit " + std::to_string(kib_per_second) + " KiB/s");
    return kOk;
}

STRATHMERE_EXPORT R cancel_speed_limit() {
    E().SetSpeedLimit(0);
    Log("cancel_speed_limit");
    return kOk;
}

STRATHMERE_EXPORT R set_res_use_strategy(Id id, std::int32_t strategy) {
    return Keep(id, "set_res_use_strategy", strategy);
}

// The second value is kept only if the first succeeded. On a failure the first result is returned
// and the second value never reaches the engine.
STRATHMERE_EXPORT R set_thread_num(Id id, std::int32_t first, std::int32_t second) {
    const R result = Keep(id, "set_thread_num first", first);
    return result == kOk ? Keep(id, "set_thread_num second", second) : result;
}

// Forwarded unlogged. The code is either an HTTP status or one of the FailureCode values.
STRATHMERE_EXPORT R get_failure_detail(Id id, std::int32_t* code) {
    return E().FailureDetail(id, code);
}

// The cid and size arguments are ignored. Only the path is logged, and the result is kOk whether
// or not the path is known.
STRATHMERE_EXPORT R notify_hub_deleted(const char* path, std::uint32_t length, const unsigned char*,
                                       std::uint32_t, std::uint32_t) {
    Log("notify_hub_deleted " + Str(path, length));
    return kOk;
}

STRATHMERE_EXPORT R notify_hub_moved(const char* old_path, std::uint32_t old_length,
                                     const char* new_path, std::uint32_t new_length,
                                     const unsigned char*, std::uint32_t, std::uint32_t) {
    Log("notify_hub_moved " + Str(old_path, old_length) + " -> " + Str(new_path, new_length));
    return kOk;
}

STRATHMERE_EXPORT R set_task_type(Id id, std::int32_t type) {
    return Keep(id, "set_task_type", type);
}

// The task's URL changed: the engine task downloading at the path, and the sidecar of its
// partial file, follow, so its next request and a later continue use it.
STRATHMERE_EXPORT R update_datafile(const char* path, std::uint32_t path_length, const char* url,
                                    std::uint32_t url_length, const char* ref,
                                    std::uint32_t ref_length) {
    // An empty target, from a null or zero-length path, is refused with kBadArgument without
    // calling the engine. std::nullopt passes no origin condition to ChangeUrl. The call is logged
    // in both cases.
    const std::wstring target = ferrowin::Widen(Str(path, path_length));
    const R changed = target.empty() ? kBadArgument
                                     : E().ChangeUrl(target, std::nullopt, Str(url, url_length),
                                                     Str(ref, ref_length));
    Log("update_datafile " + Str(path, path_length) +
        " url=" + ferrowin::RedactUrl(Str(url, url_length)) + " -> " + std::to_string(changed));
    return changed;
}

// As update_datafile, for the sidecar made from `from`.
STRATHMERE_EXPORT R update_datafile_of(const char* path, std::uint32_t path_length,
                                       const char* from, std::uint32_t from_length, const char* url,
                                       std::uint32_t url_length, const char* ref,
                                       std::uint32_t ref_length) {
    const std::wstring target = ferrowin::Widen(Str(path, path_length));
    // A null `from` is refused, but a non-null `from` with length 0 reaches the engine as an empty
    // string.
    const R changed = target.empty() || from == nullptr
                          ? kBadArgument
                          : E().ChangeUrl(target, Str(from, from_length), Str(url, url_length),
                                          Str(ref, ref_length));
    Log("update_datafile_of " + Str(path, path_length) +
        " url=" + ferrowin::RedactUrl(Str(url, url_length)) + " -> " + std::to_string(changed));
    return changed;
}

// Never writes the out buffer. A known task gets kUnsupported and an unknown id gets kUnknownTask;
// get_task_gcid below behaves the same way.
STRATHMERE_EXPORT R query_part_cid(Id id, unsigned char*) {
    return E().HasTask(id) ? kUnsupported : kUnknownTask;
}

STRATHMERE_EXPORT R get_task_gcid(Id id, unsigned char*, std::uint32_t) {
    return E().HasTask(id) ? kUnsupported : kUnknownTask;
}

STRATHMERE_EXPORT R set_report_strategy(Id id, std::int32_t strategy) {
    return Keep(id, "set_report_strategy", strategy);
}

// The arguments arrive as (second, first), as the contract's type declares, and both are stored
// under one lock.
STRATHMERE_EXPORT R set_upload_speed_limit(std::uint32_t second, std::uint32_t first) {
    Settings& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.upload_second = second;
    kept.upload_first = first;
    Log("set_upload_speed_limit " + std::to_string(second) + " " + std::to_string(first));
    return kOk;
}

STRATHMERE_EXPORT R set_cookie(Id id, const char* cookie, std::uint32_t length) {
    const std::string text = Str(cookie, length);
    const R result = E().SetCookie(id, text);
    // Only the cookies' names reach the log.
    std::string names;
    // Splits on ';' and strips only leading blanks. The part before '=' is logged; a piece without
    // '=' (an empty piece, or one of blanks only, which erase clears) logs as "***". For example,
    // "a=1; b=2;; flag" gives "a,b,***,***". A trailing ';' adds nothing, because the loop ends
    // when start reaches the size.
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        std::string pair = text.substr(start, end - start);
        pair.erase(0, pair.find_first_not_of(' '));
        // A pair without a name (no '=') is a value alone: not logged.
        const std::size_t equals = pair.find('=');
        names += (names.empty() ? "" : ",") +
                 (equals == std::string::npos ? std::string("***") : pair.substr(0, equals));
        start = end + 1;
    }
    Log("set_cookie id=" + std::to_string(id) + " names=" + names + " -> " +
        std::to_string(result));
    return result;
}

// Makes the same engine call as set_file_name; only the log label differs.
STRATHMERE_EXPORT R set_complete_file_name(Id id, const char* name, std::uint32_t length) {
    const R result = E().SetName(id, Str(name, length));
    Log("set_complete_file_name id=" + std::to_string(id) + " " + Str(name, length) + " -> " +
        std::to_string(result));
    return result;
}

STRATHMERE_EXPORT R set_file_name(Id id, const char* name, std::uint32_t length) {
    const R result = E().SetName(id, Str(name, length));
    Log("set_file_name id=" + std::to_string(id) + " " + Str(name, length) + " -> " +
        std::to_string(result));
    return result;
}

// Only the redacted URL and the percentage are logged; every other argument is ignored and the
// result is always kOk.
STRATHMERE_EXPORT R notify_del_uncomp_task(const char* url, std::uint32_t url_length, const char*,
                                           std::uint32_t, std::uint32_t percent,
                                           const unsigned char*, std::uint32_t, std::uint32_t,
                                           std::uint32_t, std::uint32_t) {
    Log("notify_del_uncomp_task " + ferrowin::RedactUrl(Str(url, url_length)) + " " +
        std::to_string(percent) + "%");
    return kOk;
}

STRATHMERE_EXPORT R set_product_identifier(std::int32_t kind, const char* host_version,
                                           std::uint32_t host_length, const char* identifier,
                                           std::uint32_t identifier_length) {
    Settings& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.identifier_kind = kind;
    kept.host_version = Str(host_version, host_length);
    kept.identifier = Str(identifier, identifier_length);
    Log("set_product_identifier " + std::to_string(kind) + " " + kept.host_version + " " +
        kept.identifier);
    return kOk;
}

// The record and extra bytes are never read; only the extra length is logged. The result is kOk
// for a known task and kUnknownTask otherwise.
STRATHMERE_EXPORT R set_addition_info(Id id, const void*, const char*, std::uint32_t length) {
    const bool known = E().HasTask(id);
    Log("set_addition_info id=" + std::to_string(id) + " " + std::to_string(length) + " bytes");
    return known ? kOk : kUnknownTask;
}

STRATHMERE_EXPORT R set_listen_port(std::uint32_t first, std::uint32_t second) {
    Settings& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.listen_first = first;
    kept.listen_second = second;
    Log("set_listen_port " + std::to_string(first) + " " + std::to_string(second));
    return kOk;
}
