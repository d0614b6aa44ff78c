// Contract of the download engine Strathmere.dll: its records and the types of its 40 entry
// points, in binding order. Every entry point returns a signed 32-bit result, 0 for success.
// Texts are ANSI bytes (UTF-8 here) passed as a pointer and a byte count without the
// terminator. Records are packed and little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

namespace strathmere {

// Engine task states reported in TaskInfo::state.
enum TaskState : std::int32_t {
    kStateCreated = 0,
    kStateConnecting = 1,
    kStateReceiving = 2,
    kStateStopped = 10,
    kStateSucceeded = 11,
    kStateFailed = 12,
};

// Results of the entry points other than 0.
enum Result : std::int32_t {
    kOk = 0,
    kUnknownTask = 1,     // no task with that id
    kBadArgument = 2,     // null pointer, bad length or value
    kNotInitialised = 3,  // `init` has not succeeded
    kRefused = 4,         // URL scheme or file name refused
    kWrongState = 5,      // the task cannot do that now
    kUnsupported = 6,     // nothing to give (cid, gcid)
};

// Failure codes of `get_failure_detail` besides an HTTP status (400 to 599).
enum FailureCode : std::int32_t {
    kFailResolve = 1001,    // host or proxy name not found
    kFailConnect = 1002,    // no connection to the server or proxy
    kFailTls = 1003,        // TLS handshake failed or the certificate is not trusted
    kFailTimeout = 1004,    // the server stopped answering
    kFailNotFound = 1005,   // the server has no such file (FTP)
    kFailLogin = 1006,      // login or access refused
    kFailRedirect = 1007,   // a redirect to a refused scheme, or too many redirects
    kFailLocalFile = 1008,  // the file could not be written or completed
    kFailTransfer = 1009,   // the transfer broke off or the server answered wrongly
    kFailProxy = 1010,      // the proxy refused the request
    kFailRefused = 1011,    // no task could be made: its URL or file name is refused
};

#pragma pack(push, 1)
// Progress of one task, 1096 bytes, filled by `query_task_info`.
struct TaskInfo {
    std::int32_t state;
    std::uint32_t origin_resource_used;
    std::uint32_t origin_supports_ranges;
    std::uint32_t using_resource_count;
    std::uint32_t additional_resource_count;
    std::uint32_t total_resource_count;
    std::uint32_t server_resource_count;
    std::uint64_t file_size;
    std::uint64_t bytes_received;    // by this engine task, from 0
    std::uint64_t bytes_downloaded;  // valid bytes of the file, a resumed part included
    std::uint32_t file_created;
    std::uint32_t file_name_length;
    char file_name[1024];
    std::uint32_t cid_valid;
    std::uint64_t bytes_sent;
};

// Proxy of one slot, 788 bytes: type 0 none, 1 HTTP, 2 SOCKS4, 3 SOCKS5.
struct ProxyRecord {
    std::uint32_t type;
    std::uint32_t server_length;
    char server[256];
    std::uint32_t port;  // 16-bit value
    std::uint32_t user_length;
    char user[256];
    std::uint32_t password_length;
    char password[256];
};

// Start parameters that `init` may be given (all optional).
struct StartParams {
    std::uint32_t size;  // sizeof(StartParams)
    // Host-independent (Windows) path of a PEM file of certificate authorities trusted in
    // addition to the system's; empty for none. NUL-terminated.
    char ca_file[260];
};
#pragma pack(pop)

static_assert(sizeof(TaskInfo) == 1096);
static_assert(offsetof(TaskInfo, origin_resource_used) == 4);
static_assert(offsetof(TaskInfo, server_resource_count) == 24);
static_assert(offsetof(TaskInfo, file_size) == 28);
static_assert(offsetof(TaskInfo, bytes_received) == 36);
static_assert(offsetof(TaskInfo, bytes_downloaded) == 44);
static_assert(offsetof(TaskInfo, file_created) == 52);
static_assert(offsetof(TaskInfo, file_name_length) == 56);
static_assert(offsetof(TaskInfo, file_name) == 60);
static_assert(offsetof(TaskInfo, cid_valid) == 1084);
static_assert(offsetof(TaskInfo, bytes_sent) == 1088);

static_assert(sizeof(ProxyRecord) == 788);
static_assert(offsetof(ProxyRecord, server_length) == 4);
static_assert(offsetof(ProxyRecord, server) == 8);
static_assert(offsetof(ProxyRecord, port) == 264);
static_assert(offsetof(ProxyRecord, user_length) == 268);
static_assert(offsetof(ProxyRecord, user) == 272);
static_assert(offsetof(ProxyRecord, password_length) == 528);
static_assert(offsetof(ProxyRecord, password) == 532);

// Size of the record `set_addition_info` takes, and of content ids.
constexpr std::uint32_t kAdditionInfoSize = 628;
constexpr std::uint32_t kContentIdSize = 20;
// Engine task id that means "no task".
constexpr std::int32_t kNoTask = -12;

using Text = const char*;
using Len = std::uint32_t;
using Id = std::int32_t;
using R = std::int32_t;

// Entry points in binding order.
using InitFn = R (*)(const StartParams* params);  // 1
using UninitFn = R (*)();                         // 2
using StartTaskFn = R (*)(Id id);                 // 3
using StopTaskFn = R (*)(Id id);                  // 4
using CreateNewTaskFn = R (*)(Text url, Len, Text ref_url, Len, Text description, Len, Text folder,
                              Len, Text name, Len, Id* id);  // 5
using CreateContinuedTaskFn = R (*)(Text url, Len, Text ref_url, Len, Text description, Len,
                                    Text folder, Len, Text name, Len, Id* id);      // 6
using DeleteTaskFn = R (*)(Id id);                                                  // 7
using QueryTaskInfoFn = R (*)(Id id, TaskInfo* info);                               // 8
using SetProxyInfoFn = R (*)(Id id, std::uint32_t slot, const ProxyRecord* proxy);  // 9
using GetPeerIdFn = R (*)(char* buffer, std::uint32_t* size);                       // 10
using SetHubProxyFn = R (*)();                                                      // 11
using SetGaldrenVersionFn = R (*)(Text version, Len);                               // 12
using SetProductFlagFn = R (*)(std::uint32_t flag);                                 // 13
using SetPartnerIdFn = R (*)();                                                     // 14
using SetCurLanguageFn = R (*)(Text language, Len);                                 // 15
using VerifyProxyFn = R (*)();                                                      // 16
using SetSpeedLimitFn = R (*)(std::uint32_t kib_per_second);                        // 17
using CancelSpeedLimitFn = R (*)();                                                 // 18
using SetResUseStrategyFn = R (*)(Id id, std::int32_t strategy);                    // 19
using SetThreadNumFn = R (*)(Id id, std::int32_t first, std::int32_t second);       // 20
using SetRetryStrategyFn = R (*)();                                                 // 21
using GetFailureDetailFn = R (*)(Id id, std::int32_t* code);                        // 22
using NotifyHubDeletedFn = R (*)(Text path, Len, const unsigned char* cid, std::uint32_t size_low,
                                 std::uint32_t size_high);  // 23
using NotifyHubMovedFn = R (*)(Text old_path, Len, Text new_path, Len, const unsigned char* cid,
                               std::uint32_t value,
                               std::uint32_t zero);                                // 24
using SetTaskTypeFn = R (*)(Id id, std::int32_t type);                             // 25
using UpdateDatafileFn = R (*)(Text path, Len, Text url, Len, Text ref_url, Len);  // 26
using QueryPartCidFn = R (*)(Id id, unsigned char* cid);                           // 27
using GetTaskGcidFn = R (*)(Id id, unsigned char* gcid, std::uint32_t size);       // 28
using RegisterClientFn = R (*)();                                                  // 29
using SetResQueryCidFn = R (*)();                                                  // 30
using SetStatRefUrlFn = R (*)();                                                   // 31
using SetReportStrategyFn = R (*)(Id id, std::int32_t strategy);                   // 32
using SetUploadSpeedLimitFn = R (*)(std::uint32_t second, std::uint32_t first);    // 33
using SetCookieFn = R (*)(Id id, Text cookie, Len);                                // 34
using SetCompleteFileNameFn = R (*)(Id id, Text name, Len);                        // 35
using SetFileNameFn = R (*)(Id id, Text name, Len);                                // 36
using NotifyDelUncompTaskFn = R (*)(Text url, Len, Text ref_url, Len, std::uint32_t percent,
                                    const unsigned char* cid, std::uint32_t cid_size,
                                    std::uint32_t size_low, std::uint32_t size_high,
                                    std::uint32_t seconds);  // 37
using SetProductIdentifierFn = R (*)(std::int32_t kind, Text host_version, Len, Text identifier,
                                     Len);  // 38
using SetAdditionInfoFn = R (*)(Id id, const void* record, const char* extra,
                                std::uint32_t extra_length);               // 39
using SetListenPortFn = R (*)(std::uint32_t first, std::uint32_t second);  // 40
// Beyond the 40, looked up on its own (a library without it binds all the same):
// update_datafile that rewrites the sidecar only when it was made from `from_url` (or from the
// URL the engine's task downloading there had); anything else at its name stays, and the call
// answers kWrongState.
using UpdateDatafileOfFn = R (*)(Text path, Len, Text from_url, Len, Text url, Len, Text ref_url,
                                 Len);

// The 40 names in binding order.
inline constexpr const char* kEntryPoints[40] = {
    "init",
    "uninit",
    "start_task",
    "stop_task",
    "create_new_task",
    "create_continued_task",
    "delete_task",
    "query_task_info",
    "set_proxy_info",
    "get_peer_id",
    "set_hub_proxy",
    "set_galdren_version",
    "set_product_flag",
    "set_partner_id",
    "set_cur_language",
    "verify_proxy",
    "set_speed_limit",
    "cancel_speed_limit",
    "set_res_use_strategy",
    "set_thread_num",
    "set_retry_strategy",
    "get_failure_detail",
    "notify_hub_deleted",
    "notify_hub_moved",
    "set_task_type",
    "update_datafile",
    "query_part_cid",
    "get_task_gcid",
    "register_client",
    "set_res_query_cid",
    "set_stat_ref_url",
    "set_report_strategy",
    "set_upload_speed_limit",
    "set_cookie",
    "set_complete_file_name",
    "set_file_name",
    "notify_del_uncomp_task",
    "set_product_identifier",
    "set_addition_info",
    "set_listen_port",
};

}  // namespace strathmere
