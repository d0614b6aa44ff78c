// Download-engine double: every entry point records its call; tasks get ids from 100 on. A
// task stopped by stop_task reports the stopped state (10) until start_task starts it again;
// otherwise query_task_info reports the scripted state.
// Built twice: with all 40 names and without set_listen_port (DOUBLE_WITHOUT_LISTEN_PORT).
#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "double_log.h"
#include "strathmere.h"

using namespace strathmere;
using doubles::Show;

namespace {

// Allocated once and never deleted, so the log outlives static destruction; double_log hands out
// this same object.
doubles::Log& TheLog() {
    static doubles::Log* const log = new doubles::Log();
    return *log;
}

std::string N(std::int64_t value) {
    return std::to_string(value);
}

// Add takes the lock by itself; the lock is taken again only to read the scripted result, which
// the test program may change between calls.
R Answer(std::string call) {
    TheLog().Add(std::move(call));
    const std::lock_guard<std::mutex> hold(TheLog().lock);
    return TheLog().result;
}

bool Oversize() {
    const std::lock_guard<std::mutex> hold(TheLog().lock);
    return TheLog().oversize;
}

// First created task gets 100, the next 101; it advances only when the create call answers 0 and
// an id pointer is given.
Id g_nextId = 100;
// Ids stopped and not started since (guarded by the log's lock).
std::set<Id> g_stopped;

// Shares the log's lock with query_task_info, which reads the set.
void MarkStopped(Id id, bool stopped) {
    const std::lock_guard<std::mutex> hold(TheLog().lock);
    if (stopped) {
        g_stopped.insert(id);
    } else {
        g_stopped.erase(id);
    }
}

}  // namespace

// C linkage and default visibility keep the exported names unmangled and visible, so the library
// can be found by name.
#define EXPORT extern "C" __attribute__((visibility("default")))

// The test program looks this up by name and reads or scripts the log through the pointer it
// returns.
EXPORT doubles::Log* double_log() {
    return &TheLog();
}

EXPORT R init(const StartParams* params) {
    return Answer(std::string("init(") + (params != nullptr ? "params" : "null") + ")");
}
EXPORT R uninit() {
    return Answer("uninit()");
}
// Clears the stopped mark before recording, so a later query reports the scripted state again.
EXPORT R start_task(Id id) {
    MarkStopped(id, false);
    return Answer("start_task(" + N(id) + ")");
}
EXPORT R stop_task(Id id) {
    MarkStopped(id, true);
    return Answer("stop_task(" + N(id) + ")");
}
// Logs the five texts as counted bytes; with result 0 and two calls, the ids written are 100, then
// 101.
EXPORT R create_new_task(Text url, Len ul, Text ref, Len rl, Text desc, Len dl, Text folder, Len fl,
                         Text name, Len nl, Id* id) {
    const R r = Answer("create_new_task(" + Show(url, ul) + "," + Show(ref, rl) + "," +
                       Show(desc, dl) + "," + Show(folder, fl) + "," + Show(name, nl) + ")");
    if (r == 0 && id != nullptr) {
        *id = g_nextId++;
    }
    return r;
}
EXPORT R create_continued_task(Text url, Len ul, Text ref, Len rl, Text desc, Len dl, Text folder,
                               Len fl, Text name, Len nl, Id* id) {
    const R r = Answer("create_continued_task(" + Show(url, ul) + "," + Show(ref, rl) + "," +
                       Show(desc, dl) + "," + Show(folder, fl) + "," + Show(name, nl) + ")");
    if (r == 0 && id != nullptr) {
        *id = g_nextId++;
    }
    return r;
}
EXPORT R delete_task(Id id) {
    return Answer("delete_task(" + N(id) + ")");
}
// The call is logged and its result returned even when `info` is null.
EXPORT R query_task_info(Id id, TaskInfo* info) {
    const R r = Answer("query_task_info(" + N(id) + ")");
    if (info != nullptr) {
        const std::lock_guard<std::mutex> hold(TheLog().lock);
        // A stopped id reports 10 whatever state the log is scripted with.
        info->state = g_stopped.count(id) != 0 ? 10 : TheLog().state;
        info->file_size = TheLog().fileSize;
        info->bytes_received = TheLog().received;
        info->bytes_downloaded = TheLog().received;
        info->file_created = TheLog().fileCreated;
        // Fills the whole name buffer, then overwrites its start with the scripted name, truncated
        // to the buffer; for "abc" the buffer reads "abcnnn..." and the length is 3.
        std::memset(info->file_name, 'n', sizeof(info->file_name));
        const std::string& name = TheLog().fileName;
        const std::size_t length = std::min(name.size(), sizeof(info->file_name));
        std::memcpy(info->file_name, name.data(), length);
        // Under oversize the reported length is 5000 whatever the buffer holds.
        info->file_name_length = TheLog().oversize ? 5000 : static_cast<std::uint32_t>(length);
    }
    return r;
}
EXPORT R set_proxy_info(Id id, std::uint32_t slot, const ProxyRecord* proxy) {
    return Answer("set_proxy_info(" + N(id) + "," + N(slot) + "," +
                  (proxy != nullptr ? N(proxy->type) : std::string("null")) + ")");
}
// Logs the room offered; the 16 bytes are written only if at least 16 fit, and the size reported
// back is then 16, or 100 under oversize.
EXPORT R get_peer_id(char* buffer, std::uint32_t* size) {
    const R r = Answer("get_peer_id(" + N(size != nullptr ? *size : 0) + ")");
    if (buffer != nullptr && size != nullptr && *size >= 16) {
        std::memcpy(buffer, "0123456789ABCDEF", 16);
        *size = Oversize() ? 100 : 16;
    }
    return r;
}
EXPORT R set_hub_proxy() {
    return Answer("set_hub_proxy()");
}
EXPORT R set_galdren_version(Text version, Len length) {
    return Answer("set_galdren_version(" + Show(version, length) + ")");
}
EXPORT R set_product_flag(std::uint32_t flag) {
    return Answer("set_product_flag(" + N(flag) + ")");
}
EXPORT R set_partner_id() {
    return Answer("set_partner_id()");
}
EXPORT R set_cur_language(Text language, Len length) {
    return Answer("set_cur_language(" + Show(language, length) + ")");
}
EXPORT R verify_proxy() {
    return Answer("verify_proxy()");
}
EXPORT R set_speed_limit(std::uint32_t kib) {
    return Answer("set_speed_limit(" + N(kib) + ")");
}
EXPORT R cancel_speed_limit() {
    return Answer("cancel_speed_limit()");
}
EXPORT R set_res_use_strategy(Id id, std::int32_t strategy) {
    return Answer("set_res_use_strategy(" + N(id) + "," + N(strategy) + ")");
}
EXPORT R set_thread_num(Id id, std::int32_t first, std::int32_t second) {
    return Answer("set_thread_num(" + N(id) + "," + N(first) + "," + N(second) + ")");
}
EXPORT R set_retry_strategy() {
    return Answer("set_retry_strategy()");
}
// The failure code is written before the call is logged and answered.
EXPORT R get_failure_detail(Id id, std::int32_t* code) {
    if (code != nullptr) {
        *code = kFailConnect;
    }
    return Answer("get_failure_detail(" + N(id) + ")");
}
EXPORT R notify_hub_deleted(Text path, Len length, const unsigned char* cid, std::uint32_t low,
                            std::uint32_t high) {
    // Logs only the first byte of the content id, or -1 when it is null.
    return Answer("notify_hub_deleted(" + Show(path, length) + "," +
                  N(cid != nullptr ? cid[0] : -1) + "," + N(low) + "," + N(high) + ")");
}
EXPORT R notify_hub_moved(Text from, Len fl, Text to, Len tl, const unsigned char* cid,
                          std::uint32_t value, std::uint32_t zero) {
    return Answer("notify_hub_moved(" + Show(from, fl) + "," + Show(to, tl) + "," +
                  N(cid != nullptr ? cid[0] : -1) + "," + N(value) + "," + N(zero) + ")");
}
EXPORT R set_task_type(Id id, std::int32_t type) {
    return Answer("set_task_type(" + N(id) + "," + N(type) + ")");
}
EXPORT R update_datafile(Text path, Len pl, Text url, Len ul, Text ref, Len rl) {
    return Answer("update_datafile(" + Show(path, pl) + "," + Show(url, ul) + "," + Show(ref, rl) +
                  ")");
}
EXPORT R query_part_cid(Id id, unsigned char* cid) {
    if (cid != nullptr) {
        // Fills the whole content id with one repeated byte.
        std::memset(cid, 0xC1, kContentIdSize);
    }
    return Answer("query_part_cid(" + N(id) + ")");
}
EXPORT R get_task_gcid(Id id, unsigned char* gcid, std::uint32_t size) {
    // Writes nothing when the buffer is smaller than a content id, but still logs the size given.
    if (gcid != nullptr && size >= kContentIdSize) {
        std::memset(gcid, 0x6C, kContentIdSize);
    }
    return Answer("get_task_gcid(" + N(id) + "," + N(size) + ")");
}
EXPORT R register_client() {
    return Answer("register_client()");
}
EXPORT R set_res_query_cid() {
    return Answer("set_res_query_cid()");
}
EXPORT R set_stat_ref_url() {
    return Answer("set_stat_ref_url()");
}
EXPORT R set_report_strategy(Id id, std::int32_t strategy) {
    return Answer("set_report_strategy(" + N(id) + "," + N(strategy) + ")");
}
EXPORT R set_upload_speed_limit(std::uint32_t first, std::uint32_t second) {
    return Answer("set_upload_speed_limit(" + N(first) + "," + N(second) + ")");
}
EXPORT R set_cookie(Id id, Text cookie, Len length) {
    return Answer("set_cookie(" + N(id) + "," + Show(cookie, length) + ")");
}
EXPORT R set_complete_file_name(Id id, Text name, Len length) {
    return Answer("set_complete_file_name(" + N(id) + "," + Show(name, length) + ")");
}
EXPORT R set_file_name(Id id, Text name, Len length) {
    return Answer("set_file_name(" + N(id) + "," + Show(name, length) + ")");
}
EXPORT R notify_del_uncomp_task(Text url, Len ul, Text ref, Len rl, std::uint32_t percent,
                                const unsigned char* cid, std::uint32_t cidSize, std::uint32_t low,
                                std::uint32_t high, std::uint32_t seconds) {
    return Answer("notify_del_uncomp_task(" + Show(url, ul) + "," + Show(ref, rl) + "," +
                  N(percent) + "," + N(cid != nullptr ? cid[0] : -1) + "," + N(cidSize) + "," +
                  N(low) + "," + N(high) + "," + N(seconds) + ")");
}
EXPORT R set_product_identifier(std::int32_t kind, Text host, Len hl, Text ident, Len il) {
    return Answer("set_product_identifier(" + N(kind) + "," + Show(host, hl) + "," +
                  Show(ident, il) + ")");
}
EXPORT R set_addition_info(Id id, const void* record, const char* extra, std::uint32_t length) {
    // Logs whether the byte just past the counted text is a terminator, reporting "terminated" or
    // "open".
    const bool terminated = extra != nullptr && extra[length] == '\0';
    return Answer("set_addition_info(" + N(id) + "," + (record != nullptr ? "record" : "null") +
                  "," + Show(extra, length) + (terminated ? ",terminated" : ",open") + ")");
}
#ifndef DOUBLE_WITHOUT_LISTEN_PORT
// Left out of the build with DOUBLE_WITHOUT_LISTEN_PORT, so that variant lacks this name.
EXPORT R set_listen_port(std::uint32_t first, std::uint32_t second) {
    return Answer("set_listen_port(" + N(first) + "," + N(second) + ")");
}
#endif
