/*
 * Loads two native libraries on demand, the download engine and a URL and temporary-file library,
 * and binds their entry points into function-pointer tables held by singletons that live for the
 * whole process. Each Engine wrapper takes the table through EngineApi::Bound, converts its UTF-16
 * arguments to the ANSI code page through AnsiText, and clamps any length the library writes back.
 * A wrapper called before Load therefore answers -1. The Url wrappers bind the second library
 * lazily through EngineHelperApi::Bind. The last group deletes, empties and moves the engine's
 * partial and record files beside a target, but only where the identity stored in the record
 * vouches that the files belong to the download.
 */
#include "download/core/engine/engine_api.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/scoped_lock.h"
#include "platform/win32.h"
#include "utility/download_files.h"
#include "utility/filesystem.h"
#include "utility/text.h"

namespace download {
namespace {

// This is the answer of every wrapper when the library is not bound or when a required text fails
// to convert.
constexpr std::int32_t kFailed = -1;
// What the two file-name setters answer when they cannot call the engine.
constexpr std::int32_t kFileNameFailed = 1;
// This is the byte capacity of TaskInfo's file-name field. It clamps the length the engine reports
// and bounds the conversion in EngineFileName.
constexpr std::uint32_t kTaskInfoNameRoom = sizeof(strathmere::TaskInfo::file_name);

// Set only when EngineInit gets 0 from the engine, and read with acquire ordering by
// IsEngineInitialised.
std::atomic<bool> g_engineInitialised{false};

// A function-local static, so the lock exists on first use whatever order static initialisation
// takes.
platform::critical_section_object& FolderLock() {
    static platform::critical_section_object lock;
    return lock;
}

// Allocated and never deleted, so the string stays valid even for calls made while static
// destructors run.
std::wstring& LibraryFolder() {
    static std::wstring* const folder = new std::wstring();
    return *folder;
}

// The library's full path: in the set folder, else beside the main program; empty when the
// program's path is unknown.
std::wstring LibraryPath(const wchar_t* fileName) {
    // The folder is copied under the lock, so the lock is not held across GetModuleFileNameW and
    // the string work that follows.
    std::wstring folder;
    {
        const platform::object_lock hold(FolderLock());
        folder = LibraryFolder();
    }
    if (folder.empty()) {
        wchar_t program[MAX_PATH] = {};
        const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
        // A length of MAX_PATH means the path was truncated. An empty answer then makes
        // BindLibrary fail before any load.
        if (length == 0 || length >= MAX_PATH) {
            return {};
        }
        folder.assign(program, length);
        // Only the folder is kept. For example C:\App\main.exe becomes C:\App.
        const std::size_t cut = folder.find_last_of(L'\\');
        if (cut == std::wstring::npos) {
            return {};
        }
        folder.resize(cut);
    }
    while (!folder.empty() && folder.back() == L'\\') {
        folder.pop_back();
    }
    return folder + L"\\" + fileName;
}

// Loads the library and finds every name, in order; a missing name unloads it again.
template <std::size_t N>
bool BindLibrary(const wchar_t* fileName, const char* const (&names)[N],
                 platform::unique_module& library, FARPROC (&found)[N]) {
    // The library is loaded only from this full path, and only when a file exists there.
    const std::wstring path = LibraryPath(fileName);
    if (path.empty() || !PathFileExistsW(path.c_str())) {
        return false;
    }
    // The handle is moved into library only after every name is found, so a failed bind leaves
    // library as it was and the local handle goes out of scope.
    platform::unique_module loaded(LoadLibraryW(path.c_str()));
    if (!loaded) {
        return false;
    }
    for (std::size_t i = 0; i < N; ++i) {
        found[i] = GetProcAddress(loaded.get(), names[i]);
        if (found[i] == nullptr) {
            return false;
        }
    }
    library = std::move(loaded);
    return true;
}

// Stores the found pointers into the table's slots, in order. The casts are between
// function-pointer types only.
struct Taker {
    // Points at the array BindLibrary filled, and next counts the slots already taken.
    const FARPROC* found;
    std::size_t next = 0;
    template <class Fn>
    void operator()(Fn& slot) {
        // Each call consumes the next found pointer, so the calls must follow the order of the
        // names array.
        slot = reinterpret_cast<Fn>(found[next++]);
    }
};

// Converts the text and checks the length the library wrote back, for the URL wrappers.
std::wstring FromAnsi(const char* bytes, std::uint32_t length) {
    std::wstring text;
    zu::text::ansi_to_utf16(bytes, length, text);
    return text;
}

}  // namespace

// A null input only sets null_ and returns without converting, which the wrappers use for optional
// arguments.
AnsiText::AnsiText(const wchar_t* text) {
    if (text == nullptr) {
        null_ = true;
        return;
    }
    Convert(text, std::wcslen(text));
}

AnsiText::AnsiText(const wchar_t* text, std::size_t length) {
    if (text == nullptr) {
        null_ = true;
        return;
    }
    Convert(text, length);
}

// Empty text gives an empty, terminated string in the stack buffer, with length_ left as it was.
void AnsiText::Convert(const wchar_t* text, std::size_t length) {
    if (length == 0) {
        stack_[0] = '\0';
        data_ = stack_;
        return;
    }
    // Lengths above a quarter of INT_MAX are refused before the cast to int. data_ is left unset
    // so the caller sees a failed conversion.
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4)) {
        return;
    }
    const int wide = static_cast<int>(length);
    // This first call only measures the number of bytes the code page needs.
    const int needed = WideCharToMultiByte(CP_ACP, 0, text, wide, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return;
    }
    char* buffer = stack_;
    // One extra byte is kept for the terminator. The heap is used only when needed + 1 exceeds the
    // stack buffer.
    if (static_cast<std::size_t>(needed) + 1 > sizeof(stack_)) {
        heap_ = std::make_unique<char[]>(static_cast<std::size_t>(needed) + 1);
        buffer = heap_.get();
    }
    const int written =
        WideCharToMultiByte(CP_ACP, 0, text, wide, buffer, needed, nullptr, nullptr);
    // A second call that writes nothing, or more than it measured, drops the heap buffer and
    // leaves data_ unset.
    if (written <= 0 || written > needed) {
        heap_.reset();
        return;
    }
    // The terminator goes at index written, which lies within the needed + 1 bytes reserved.
    buffer[written] = '\0';
    data_ = buffer;
    length_ = static_cast<std::uint32_t>(written);
}

// The folder is read only by a Load that has not yet bound, so a change after binding has no
// effect.
void SetEngineLibraryFolder(const std::wstring& folder) {
    const platform::object_lock hold(FolderLock());
    LibraryFolder() = folder;
}

// Allocated and never deleted, so the table and the module it holds stay valid until the process
// ends.
EngineApi& EngineApi::Instance() {
    // Never destroyed: the engine stays loaded for the life of the process.
    static EngineApi* const api = new EngineApi();
    return *api;
}

// The table is handed out only after Load has published the module. Until then every Engine
// wrapper gets null.
const EngineApi* EngineApi::Bound() {
    const EngineApi& api = Instance();
    return api.Module() != nullptr ? &api : nullptr;
}

// A check without the lock, then the lock, then a second check, so concurrent callers bind at most
// once. It answers 1 when bound and 0 on failure. A failed load publishes nothing, so a later call
// tries again.
int EngineApi::Load() {
    if (Module() != nullptr) {
        return 1;
    }
    const platform::object_lock hold(lock_);
    // Another thread may have bound it while this one waited for the lock.
    // cppcheck-suppress identicalConditionAfterEarlyExit
    if (Module() != nullptr) {
        return 1;
    }
    // Forty slots; BindLibrary's template needs the names array to have the same count, so a
    // mismatch does not compile.
    FARPROC found[40] = {};
    if (!BindLibrary(L"Strathmere.dll", strathmere::kEntryPoints, library_, found)) {
        return 0;
    }
    // These take calls must follow the order of the names in the entry-point array. A reorder
    // would store a pointer under the wrong function type without any compile error.
    Taker take{found};
    take(init);
    take(uninit);
    take(start_task);
    take(stop_task);
    take(create_new_task);
    take(create_continued_task);
    take(delete_task);
    take(query_task_info);
    take(set_proxy_info);
    take(get_peer_id);
    take(set_hub_proxy);
    take(set_galdren_version);
    take(set_product_flag);
    take(set_partner_id);
    take(set_cur_language);
    take(verify_proxy);
    take(set_speed_limit);
    take(cancel_speed_limit);
    take(set_res_use_strategy);
    take(set_thread_num);
    take(set_retry_strategy);
    take(get_failure_detail);
    take(notify_hub_deleted);
    take(notify_hub_moved);
    take(set_task_type);
    take(update_datafile);
    take(query_part_cid);
    take(get_task_gcid);
    take(register_client);
    take(set_res_query_cid);
    take(set_stat_ref_url);
    take(set_report_strategy);
    take(set_upload_speed_limit);
    take(set_cookie);
    take(set_complete_file_name);
    take(set_file_name);
    take(notify_del_uncomp_task);
    take(set_product_identifier);
    take(set_addition_info);
    take(set_listen_port);
    // An optional entry point, left null when the library lacks it. The four-argument
    // EngineUpdateDatafile then falls back to update_datafile.
    update_datafile_of = reinterpret_cast<strathmere::UpdateDatafileOfFn>(
        GetProcAddress(library_.get(), "update_datafile_of"));
    // Published after every pointer is in place.
    module_.store(library_.get(), std::memory_order_release);
    // The result is ignored, so the engine counts as loaded even without the URL library. The Url
    // wrappers try to bind it again on each call.
    EngineHelperApi::Instance().Load();
    return 1;
}

EngineHelperApi& EngineHelperApi::Instance() {
    // Never destroyed: the URL library stays loaded for the life of the process.
    static EngineHelperApi* const api = new EngineHelperApi();
    return *api;
}

// Unlike EngineApi::Bound, this loads on demand.
const EngineHelperApi* EngineHelperApi::Bind() {
    EngineHelperApi& api = Instance();
    return api.Load() != 0 ? &api : nullptr;
}

int EngineHelperApi::Load() {
    if (Module() != nullptr) {
        return 1;
    }
    const platform::object_lock hold(lock_);
    // Another thread may have bound it while this one waited for the lock.
    // cppcheck-suppress identicalConditionAfterEarlyExit
    if (Module() != nullptr) {
        return 1;
    }
    // Six slots match the six take calls below. The four optional entry points after them may stay
    // null.
    FARPROC found[6] = {};
    if (!BindLibrary(L"Ferrowin.dll", kEntryPoints, library_, found)) {
        return 0;
    }
    Taker take{found};
    take(parse_url);
    take(is_support_schema);
    take(url_info_to_str);
    take(parse_filename);
    take(is_tempfile_exist);
    take(delete_tempfile);
    delete_tempfile_of = reinterpret_cast<ferrowin::DeleteTempfileOfFn>(
        GetProcAddress(library_.get(), "delete_tempfile_of"));
    delete_own_tempfile = reinterpret_cast<ferrowin::DeleteOwnTempfileFn>(
        GetProcAddress(library_.get(), "delete_own_tempfile"));
    tempfile_identity = reinterpret_cast<ferrowin::TempfileIdentityFn>(
        GetProcAddress(library_.get(), "tempfile_identity"));
    tempfile_identity_of = reinterpret_cast<ferrowin::TempfileIdentityOfFn>(
        GetProcAddress(library_.get(), "tempfile_identity_of"));
    module_.store(library_.get(), std::memory_order_release);
    return 1;
}

bool IsEngineLoaded() {
    return EngineApi::Instance().Module() != nullptr;
}

bool IsEngineInitialised() {
    return g_engineInitialised.load(std::memory_order_acquire);
}

// Bound() hands out the table only once Load has stored every slot and then published the
// module, which the analyzer cannot follow; it takes the slots for null.
// NOLINTBEGIN(clang-analyzer-core.CallAndMessage)
std::int32_t EngineInit(const strathmere::StartParams* params) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    // Zero is success, and only success marks the engine initialised.
    const std::int32_t result = api->init(params);
    if (result == 0) {
        g_engineInitialised.store(true, std::memory_order_release);
    }
    return result;
}

std::int32_t EngineUninit() {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->uninit() : kFailed;
}

std::int32_t EngineStartTask(std::int32_t id) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->start_task(id) : kFailed;
}

std::int32_t EngineStopTask(std::int32_t id) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->stop_task(id) : kFailed;
}

std::int32_t EngineCreateNewTask(const wchar_t* url, const wchar_t* referenceUrl,
                                 const wchar_t* description, const wchar_t* folder,
                                 const wchar_t* fileName, std::int32_t* id) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    // The URL and the folder are required, so a null one answers kFailed. The reference,
    // description and file name may be null, but a failed conversion of any of them is refused.
    const AnsiText u(url), r(referenceUrl), d(description), f(folder), n(fileName);
    if (u.Data() == nullptr || f.Data() == nullptr || r.Failed() || d.Failed() || n.Failed()) {
        return kFailed;
    }
    return api->create_new_task(u.Data(), u.Length(), r.Data(), r.Length(), d.Data(), d.Length(),
                                f.Data(), f.Length(), n.Data(), n.Length(), id);
}

std::int32_t EngineCreateContinuedTask(const wchar_t* url, const wchar_t* referenceUrl,
                                       const wchar_t* folder, const wchar_t* fileName,
                                       std::int32_t* id) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    const AnsiText u(url), r(referenceUrl), f(folder), n(fileName);
    if (u.Data() == nullptr || f.Data() == nullptr || r.Failed() || n.Failed()) {
        return kFailed;
    }
    // The continued task gets no description: a null pointer with length 0.
    return api->create_continued_task(u.Data(), u.Length(), r.Data(), r.Length(), nullptr, 0,
                                      f.Data(), f.Length(), n.Data(), n.Length(), id);
}

std::int32_t EngineDeleteTask(std::int32_t id) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->delete_task(id) : kFailed;
}

std::int32_t EngineQueryTaskInfo(std::int32_t id, strathmere::TaskInfo* info) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    const std::int32_t result = api->query_task_info(id, info);
    // A reported length larger than the field is cut to the field's size, so callers never read
    // past file_name.
    if (info != nullptr && info->file_name_length > kTaskInfoNameRoom) {
        info->file_name_length = kTaskInfoNameRoom;
    }
    return result;
}

std::int32_t EngineSetProxyInfo(std::int32_t id, std::uint32_t slot,
                                const strathmere::ProxyRecord* proxy) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->set_proxy_info(id, slot, proxy) : kFailed;
}

std::int32_t EngineGetPeerId(char* buffer, std::uint32_t* size) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr || size == nullptr) {
        return kFailed;
    }
    // The caller's buffer size is kept. If the engine reports more than that size, the size is cut
    // back to it, while the engine's result code is passed on.
    const std::uint32_t room = *size;
    const std::int32_t result = api->get_peer_id(buffer, size);
    if (*size > room) {
        *size = room;
    }
    return result;
}

std::int32_t EngineSetGaldrenVersion(const wchar_t* version) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    const AnsiText text(version);
    return text.Data() != nullptr ? api->set_galdren_version(text.Data(), text.Length()) : kFailed;
}

std::int32_t EngineSetProductFlag(std::uint32_t flag) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->set_product_flag(flag) : kFailed;
}

std::int32_t EngineSetCurLanguage(const wchar_t* language) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    const AnsiText text(language);
    return text.Data() != nullptr ? api->set_cur_language(text.Data(), text.Length()) : kFailed;
}

std::int32_t EngineSetSpeedLimit(std::uint32_t kibPerSecond) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->set_speed_limit(kibPerSecond) : kFailed;
}

std::int32_t EngineCancelSpeedLimit() {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->cancel_speed_limit() : kFailed;
}

std::int32_t EngineSetResUseStrategy(std::int32_t id, std::int32_t strategy) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->set_res_use_strategy(id, strategy) : kFailed;
}

std::int32_t EngineSetThreadNum(std::int32_t id, std::int32_t first, std::int32_t second) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->set_thread_num(id, first, second) : kFailed;
}

std::int32_t EngineGetFailureDetail(std::int32_t id, std::int32_t* code) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->get_failure_detail(id, code) : kFailed;
}

std::int32_t EngineNotifyHubDeleted(const wchar_t* path, const unsigned char* cid,
                                    std::uint32_t sizeLow, std::uint32_t sizeHigh) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    const AnsiText text(path);
    return text.Data() != nullptr
               ? api->notify_hub_deleted(text.Data(), text.Length(), cid, sizeLow, sizeHigh)
               : kFailed;
}

std::int32_t EngineNotifyHubMoved(const wchar_t* oldPath, const wchar_t* newPath,
                                  const unsigned char* cid, std::uint32_t value) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    const AnsiText from(oldPath), to(newPath);
    if (from.Data() == nullptr || to.Data() == nullptr) {
        return kFailed;
    }
    return api->notify_hub_moved(from.Data(), from.Length(), to.Data(), to.Length(), cid, value, 0);
}

std::int32_t EngineSetTaskType(std::int32_t id, std::int32_t type) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->set_task_type(id, type) : kFailed;
}

std::int32_t EngineUpdateDatafile(const wchar_t* path, const wchar_t* url,
                                  const wchar_t* referenceUrl) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    const AnsiText p(path), u(url), r(referenceUrl);
    if (p.Data() == nullptr || u.Data() == nullptr || r.Failed()) {
        return kFailed;
    }
    return api->update_datafile(p.Data(), p.Length(), u.Data(), u.Length(), r.Data(), r.Length());
}

std::int32_t EngineUpdateDatafile(const wchar_t* path, const wchar_t* fromUrl, const wchar_t* url,
                                  const wchar_t* referenceUrl) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    if (api->update_datafile_of == nullptr || fromUrl == nullptr) {
        return EngineUpdateDatafile(path, url, referenceUrl);
    }
    const AnsiText p(path), f(fromUrl), u(url), r(referenceUrl);
    if (p.Data() == nullptr || f.Data() == nullptr || u.Data() == nullptr || r.Failed()) {
        return kFailed;
    }
    return api->update_datafile_of(p.Data(), p.Length(), f.Data(), f.Length(), u.Data(), u.Length(),
                                   r.Data(), r.Length());
}

std::int32_t EngineQueryPartCid(std::int32_t id, unsigned char* cid) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->query_part_cid(id, cid) : kFailed;
}

std::int32_t EngineGetTaskGcid(std::int32_t id, unsigned char* gcid) {
    const EngineApi* api = EngineApi::Bound();
    // The engine is told the buffer holds kContentIdSize bytes, so gcid must have at least that
    // room.
    return api != nullptr ? api->get_task_gcid(id, gcid, strathmere::kContentIdSize) : kFailed;
}

std::int32_t EngineSetReportStrategy(std::int32_t id, std::int32_t strategy) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->set_report_strategy(id, strategy) : kFailed;
}

std::int32_t EngineSetUploadSpeedLimit(std::uint32_t first, std::uint32_t second) {
    const EngineApi* api = EngineApi::Bound();
    // The engine takes the two limits in the reverse order of this wrapper's parameters.
    return api != nullptr ? api->set_upload_speed_limit(second, first) : kFailed;
}

std::int32_t EngineSetCookie(std::int32_t id, const wchar_t* cookie) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    const AnsiText text(cookie);
    return text.Data() != nullptr ? api->set_cookie(id, text.Data(), text.Length()) : kFailed;
}

// The two file-name setters answer 1 rather than -1 when they cannot reach the engine or convert
// the name.
std::int32_t EngineSetCompleteFileName(std::int32_t id, const wchar_t* name) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFileNameFailed;
    }
    const AnsiText text(name);
    return text.Data() != nullptr ? api->set_complete_file_name(id, text.Data(), text.Length())
                                  : kFileNameFailed;
}

std::int32_t EngineSetFileName(std::int32_t id, const wchar_t* name) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFileNameFailed;
    }
    const AnsiText text(name);
    return text.Data() != nullptr ? api->set_file_name(id, text.Data(), text.Length())
                                  : kFileNameFailed;
}

std::int32_t EngineNotifyDelUncompTask(const wchar_t* url, const wchar_t* referenceUrl,
                                       std::uint32_t percent, const unsigned char* cid,
                                       std::uint32_t sizeLow, std::uint32_t sizeHigh,
                                       std::uint32_t seconds) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    const AnsiText u(url), r(referenceUrl);
    if (u.Data() == nullptr || r.Failed()) {
        return kFailed;
    }
    return api->notify_del_uncomp_task(u.Data(), u.Length(), r.Data(), r.Length(), percent, cid,
                                       strathmere::kContentIdSize, sizeLow, sizeHigh, seconds);
}

std::int32_t EngineSetProductIdentifier(std::int32_t kind, const wchar_t* hostVersion,
                                        const wchar_t* identifier) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    const AnsiText host(hostVersion), ident(identifier);
    if (host.Data() == nullptr || ident.Data() == nullptr) {
        return kFailed;
    }
    return api->set_product_identifier(kind, host.Data(), host.Length(), ident.Data(),
                                       ident.Length());
}

std::int32_t EngineSetAdditionInfo(std::int32_t id, const void* record, const char* extra,
                                   std::uint32_t extraLength) {
    const EngineApi* api = EngineApi::Bound();
    if (api == nullptr) {
        return kFailed;
    }
    // The engine gets a terminated copy of the extra bytes.
    std::vector<char> copy(extraLength + std::size_t{1}, '\0');
    if (extra != nullptr && extraLength > 0) {
        std::memcpy(copy.data(), extra, extraLength);
    }
    return api->set_addition_info(id, record, copy.data(), extraLength);
}

std::int32_t EngineSetListenPort(std::uint32_t first, std::uint32_t second) {
    const EngineApi* api = EngineApi::Bound();
    return api != nullptr ? api->set_listen_port(first, second) : kFailed;
}

// NOLINTEND(clang-analyzer-core.CallAndMessage)

std::int32_t UrlParse(const wchar_t* url, ferrowin::UrlRecord& record) {
    // The record is zeroed first, so every failure leaves the caller an empty record.
    std::memset(&record, 0, sizeof(record));
    const EngineHelperApi* api = EngineHelperApi::Bind();
    const AnsiText text(url);
    if (api == nullptr || text.Data() == nullptr) {
        return kFailed;
    }
    const std::int32_t result = api->parse_url(text.Data(), text.Length(), &record);
    if (result != 0) {
        return result;
    }
    // Each length the library reports must fit its field. Any overlong part zeroes the whole
    // record and answers kFailed.
    const bool fits = record.schema_length <= sizeof(record.schema) &&
                      record.user_length <= sizeof(record.user) &&
                      record.password_length <= sizeof(record.password) &&
                      record.host_length <= sizeof(record.host) &&
                      record.path_length <= sizeof(record.path);
    if (!fits) {
        std::memset(&record, 0, sizeof(record));
        return kFailed;
    }
    return 0;
}

// supported is written only on success.
std::int32_t UrlIsSupportSchema(const wchar_t* url, bool& supported) {
    const EngineHelperApi* api = EngineHelperApi::Bind();
    const AnsiText text(url);
    if (api == nullptr || text.Data() == nullptr) {
        return kFailed;
    }
    supported = api->is_support_schema(text.Data(), text.Length()) != 0;
    return 0;
}

std::int32_t UrlInfoToStr(const ferrowin::UrlRecord& record, wchar_t* buffer,
                          std::uint32_t& capacity) {
    const EngineHelperApi* api = EngineHelperApi::Bind();
    if (api == nullptr || buffer == nullptr ||
        capacity > std::numeric_limits<std::uint32_t>::max() / 3) {
        return kFailed;
    }
    // capacity counts wide characters, and three bytes are allowed for each. Capacities above a
    // third of the 32-bit range were refused above to avoid overflow. For capacity 100 the buffer
    // has 300 bytes plus a terminator.
    const std::uint32_t room = capacity * 3;
    std::vector<char> bytes(room + std::size_t{1}, '\0');
    std::uint32_t size = room;
    const std::int32_t result = api->url_info_to_str(bytes.data(), &size, &record);
    if (result != 0) {
        return result;
    }
    if (size > room) {
        return kFailed;
    }
    const std::wstring text = FromAnsi(bytes.data(), size);
    // When the text and its terminator do not fit, capacity is set to the count needed and kFailed
    // is returned. On success capacity is the length without the terminator. For example, abc with
    // capacity 3 gives 4 and a failure, while capacity 10 copies 4 characters and sets 3.
    if (text.size() + 1 > capacity) {
        capacity = static_cast<std::uint32_t>(text.size() + 1);
        return kFailed;
    }
    std::wmemcpy(buffer, text.c_str(), text.size() + 1);
    capacity = static_cast<std::uint32_t>(text.size());
    return 0;
}

std::int32_t UrlParseFilename(const wchar_t* path, wchar_t* buffer, std::uint32_t& capacity) {
    const EngineHelperApi* api = EngineHelperApi::Bind();
    const AnsiText text(path);
    if (api == nullptr || text.Data() == nullptr || buffer == nullptr ||
        capacity > std::numeric_limits<std::uint32_t>::max() / 2) {
        return kFailed;
    }
    // Two bytes are allowed per wide character here. Capacities above half the 32-bit range are
    // refused above.
    const std::uint32_t room = capacity * 2;
    std::vector<char> bytes(room + std::size_t{1}, '\0');
    std::uint32_t size = room;
    const std::int32_t result =
        api->parse_filename(bytes.data(), &size, text.Data(), text.Length());
    // For this call a nonzero result means success and is passed back at the end, while 0 fails.
    if (result == 0 || size > room) {
        return kFailed;
    }
    const std::wstring name = FromAnsi(bytes.data(), size);
    if (name.size() + 1 > capacity) {
        return kFailed;
    }
    std::wmemcpy(buffer, name.c_str(), name.size() + 1);
    capacity = static_cast<std::uint32_t>(name.size());
    return result;
}

std::wstring EngineFileName(const strathmere::TaskInfo& info) {
    // The length is clamped to the field again before conversion. Zero bytes, or a failed
    // measurement, give an empty name.
    const int length =
        static_cast<int>(std::min<std::size_t>(info.file_name_length, sizeof info.file_name));
    const int room = MultiByteToWideChar(CP_ACP, 0, info.file_name, length, nullptr, 0);
    if (length == 0 || room <= 0) {
        return {};
    }
    std::wstring name(static_cast<std::size_t>(room), L'\0');
    MultiByteToWideChar(CP_ACP, 0, info.file_name, length, name.data(), room);
    return name;
}

std::int32_t UrlIsTempfileExist(const wchar_t* targetPath, bool& exists) {
    const EngineHelperApi* api = EngineHelperApi::Bind();
    const AnsiText text(targetPath);
    if (api == nullptr || text.Data() == nullptr) {
        return kFailed;
    }
    exists = api->is_tempfile_exist(text.Data(), text.Length()) != 0;
    return 0;
}

std::int32_t UrlDeleteTempfile(const wchar_t* targetPath) {
    const EngineHelperApi* api = EngineHelperApi::Bind();
    const AnsiText text(targetPath);
    if (api == nullptr || text.Data() == nullptr) {
        return kFailed;
    }
    return api->delete_tempfile(text.Data(), text.Length());
}

// notAfter is a FILETIME value, compared with each file's last write time. A file written after it
// is taken to be newer than the download's and is kept. When neither file is newer, the library's
// own delete runs.
std::int32_t UrlDeleteTempfile(const wchar_t* targetPath, std::uint64_t notAfter) {
    if (notAfter == 0 || targetPath == nullptr) {
        return UrlDeleteTempfile(targetPath);
    }
    // The URL library's names of the engine's temporary files of a target.
    const std::wstring partial = zu::download_files::PartialPath(targetPath);
    const std::wstring sidecar = zu::download_files::SidecarPath(targetPath);
    const bool keepPartial = FileWrittenAfter(partial.c_str(), notAfter);
    const bool keepSidecar = FileWrittenAfter(sidecar.c_str(), notAfter);
    if (!keepPartial && !keepSidecar) {
        return UrlDeleteTempfile(targetPath);
    }
    if (EngineHelperApi::Bind() == nullptr) {
        return kFailed;
    }
    // One of them is not the one meant: the other goes alone, as the library deletes it.
    std::int32_t left = 0;
    // Each file not written after notAfter is deleted directly if it exists. left becomes 1 when
    // any of those deletes fails.
    for (const auto& [path, keep] : {std::pair{&partial, keepPartial}, {&sidecar, keepSidecar}}) {
        if (!keep && GetFileAttributesW(path->c_str()) != INVALID_FILE_ATTRIBUTES &&
            DeleteFileW(path->c_str()) == FALSE) {
            left = 1;
        }
    }
    return left;
}

std::int32_t UrlDeleteOwnTempfile(const wchar_t* targetPath, const wchar_t* url,
                                  std::uint64_t notAfter, bool keepPartial,
                                  const std::vector<std::string>& madeFiles) {
    const EngineHelperApi* api = EngineHelperApi::Bind();
    if (api == nullptr || api->delete_tempfile_of == nullptr || url == nullptr) {
        // Without the call the library deletes both files together: a partial file that is not
        // the download's keeps them both.
        return keepPartial ? kFailed : UrlDeleteTempfile(targetPath, notAfter);
    }
    const AnsiText target(targetPath);
    const AnsiText download(url);
    if (target.Data() == nullptr || download.Data() == nullptr) {
        return kFailed;
    }
    // The 64-bit time is split into halves. For example 0x0000000100000002 gives low 2 and high 1.
    const auto low = static_cast<std::uint32_t>(notAfter);
    const auto high = static_cast<std::uint32_t>(notAfter >> 32);
    const std::uint32_t flags = keepPartial ? ferrowin::kKeepPartialFile : 0;
    if (api->delete_own_tempfile != nullptr) {
        std::string made;
        for (const std::string& file : madeFiles) {
            // Names are joined with commas. Empty names are skipped, as is any name that would
            // push the text past kMadeFilesTextMax; the + 1 counts a comma even for the first
            // name. For example a and b give a,b.
            if (!file.empty() && made.size() + 1 + file.size() <= ferrowin::kMadeFilesTextMax) {
                made += (made.empty() ? "" : ",") + file;
            }
        }
        return api->delete_own_tempfile(target.Data(), target.Length(), download.Data(),
                                        download.Length(), low, high, flags, made.c_str(),
                                        static_cast<std::uint32_t>(made.size()));
    }
    // Without delete_own_tempfile the list of made files is not passed on.
    return api->delete_tempfile_of(target.Data(), target.Length(), download.Data(),
                                   download.Length(), low, high, flags);
}

// Only kFileNamed with text, or kNoSidecar, is passed through. Every other answer, including text
// that fills the whole buffer, becomes kNoFileNamed.
std::int32_t UrlTempfileIdentity(const wchar_t* targetPath, std::string& identity) {
    identity.clear();
    const EngineHelperApi* api = EngineHelperApi::Bind();
    const AnsiText target(targetPath);
    if (api == nullptr || api->tempfile_identity == nullptr || target.Data() == nullptr) {
        return ferrowin::kNoFileNamed;
    }
    char text[ferrowin::kIdentityTextMax + 1] = {};
    std::uint32_t size = sizeof text;
    const std::int32_t told = api->tempfile_identity(target.Data(), target.Length(), text, &size);
    // A size equal to the whole buffer counts as truncated and is not accepted.
    if (told == ferrowin::kFileNamed && size < sizeof text) {
        identity.assign(text, size);
        return told;
    }
    return told == ferrowin::kNoSidecar ? told : ferrowin::kNoFileNamed;
}

// URLs are tried in order, and the first kFileNamed wins. Any answer other than kNoSidecar stops
// the loop with kNoFileNamed. If every URL answers kNoSidecar, that is the result.
std::int32_t UrlTempfileIdentity(const wchar_t* targetPath, std::string& identity,
                                 const std::vector<std::wstring>& urls) {
    const EngineHelperApi* api = EngineHelperApi::Bind();
    if (urls.empty() || api == nullptr || api->tempfile_identity_of == nullptr) {
        return UrlTempfileIdentity(targetPath, identity);
    }
    identity.clear();
    const AnsiText target(targetPath);
    if (target.Data() == nullptr) {
        return ferrowin::kNoFileNamed;
    }
    for (const std::wstring& url : urls) {
        const AnsiText of(url.c_str());
        if (of.Data() == nullptr) {
            return ferrowin::kNoFileNamed;
        }
        char text[ferrowin::kIdentityTextMax + 1] = {};
        std::uint32_t size = sizeof text;
        const std::int32_t told = api->tempfile_identity_of(target.Data(), target.Length(),
                                                            of.Data(), of.Length(), text, &size);
        if (told == ferrowin::kFileNamed && size < sizeof text) {
            identity.assign(text, size);
            return told;
        }
        if (told != ferrowin::kNoSidecar) {
            return ferrowin::kNoFileNamed;
        }
    }
    return ferrowin::kNoSidecar;
}

// made is split into its high and low 32-bit halves, in that order.
std::string FileIdentityText(std::uint32_t volume, std::uint32_t high, std::uint32_t low,
                             std::uint64_t made) {
    return zu::download_files::IdentityText(volume, high, low,
                                            static_cast<std::uint32_t>(made >> 32),
                                            static_cast<std::uint32_t>(made & 0xFFFFFFFFu));
}

// A zero time, a null path or unreadable attributes all give false. The comparison is strict, so a
// file written exactly at notAfter is not after.
bool FileWrittenAfter(const wchar_t* path, std::uint64_t notAfter) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (notAfter == 0 || path == nullptr ||
        GetFileAttributesExW(path, GetFileExInfoStandard, &data) == FALSE) {
        return false;
    }
    const std::uint64_t written =
        (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
        data.ftLastWriteTime.dwLowDateTime;
    return written > notAfter;
}

namespace {

// The engine's two files of a download: the partial file and the record beside it.
std::wstring PartialFileOf(const wchar_t* targetPath) {
    return zu::download_files::PartialPath(targetPath);
}
std::wstring RecordFileOf(const wchar_t* targetPath) {
    return zu::download_files::SidecarPath(targetPath);
}

}  // namespace

std::vector<std::wstring> EngineTempFilesOf(const std::wstring& targetPath) {
    return zu::download_files::TempFilesOf(targetPath);
}

// Returns 0 when no partial file exists and kFailed for a directory. The file is emptied only when
// a record exists and does not name another file.
std::int32_t UrlEmptyTempfile(const wchar_t* targetPath, const std::vector<std::wstring>& urls) {
    if (targetPath == nullptr || *targetPath == L'\0') {
        return kFailed;
    }
    const std::wstring partial = PartialFileOf(targetPath);
    const DWORD attributes = GetFileAttributesW(partial.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return 0;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return kFailed;
    }
    // Never through a link put at the name: what it names is no download's. Emptied through
    // the handle it is known by: only the file the record names (beside no record of the
    // download's URLs, a file is not known to be the download's; an older record naming none
    // vouches for the file beside it).
    const platform::unique_handle file(
        CreateFileW(partial.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const std::string identity =
        file ? zu::download_files::IdentityOfOpenFile(file.get()) : std::string();
    if (identity.empty()) {
        return kFailed;
    }
    std::string named;
    if (UrlTempfileIdentity(targetPath, named, urls) == ferrowin::kNoSidecar ||
        zu::download_files::RecordTells(named, identity) == zu::download_files::Recorded::kNotIt) {
        return kFailed;
    }
    // A new handle's file pointer is at offset 0, so SetEndOfFile cuts the file to zero length.
    return SetEndOfFile(file.get()) != FALSE ? 0 : kFailed;
}

// With one source path, the partial and the record are both derived from that same base.
std::int32_t UrlMoveTempfiles(const wchar_t* from, const wchar_t* to) {
    return UrlMoveTempfiles(from, from, to);
}

std::int32_t UrlMoveTempfiles(const wchar_t* partialFrom, const wchar_t* recordFrom,
                              const wchar_t* to) {
    return UrlMoveTempfiles(partialFrom, recordFrom, to, INVALID_HANDLE_VALUE);
}

std::int32_t UrlMoveTempfiles(const wchar_t* from, const wchar_t* to, HANDLE partialFile) {
    return UrlMoveTempfiles(from, from, to, partialFile);
}

// The steps run in order: refuse a taken target name, decide whether the partial file moves, open
// the record and check that its identity vouches for it, confirm the name still holds the same
// record, check the destinations, then move the partial file and then the record. A failed record
// move tries to put the partial file back.
std::int32_t UrlMoveTempfiles(const wchar_t* partialFrom, const wchar_t* recordFrom,
                              const wchar_t* to, HANDLE partialFile,
                              const std::vector<std::wstring>& urls) {
    if (partialFrom == nullptr || recordFrom == nullptr || to == nullptr || *recordFrom == L'\0' ||
        *to == L'\0') {
        return kFailed;
    }
    // No partial file given: the record moves alone.
    const bool recordOnly = *partialFrom == L'\0';
    const std::wstring partial = recordOnly ? std::wstring() : PartialFileOf(partialFrom);
    const std::wstring record = RecordFileOf(recordFrom);
    const std::wstring partialTo = PartialFileOf(to);
    const std::wstring recordTo = RecordFileOf(to);
    // Nothing is put beside a file at the new name (the engine would not take it as its own).
    if (GetFileAttributesW(to) != INVALID_FILE_ATTRIBUTES) {
        return kFailed;
    }
    const auto lies = [](const std::wstring& path) {
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    };
    // Each file moves when it lies at the old name and not at the new, so a move cut short
    // between its two renames is finished by the next one. One lying at both names is two
    // downloads' (never merged), and without a record on either side there is none to move.
    const bool byHandle = partialFile != INVALID_HANDLE_VALUE && partialFile != nullptr;
    // A given handle moves the partial file even if nothing lies at its name.
    const bool movePartial = !recordOnly && (byHandle || lies(partial));
    // The record moves by the handle it is known through, and only a record: another's file
    // at its name (put there, or a link) is never moved.
    const platform::unique_handle recordFile(
        CreateFileW(record.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    const auto identity = [](HANDLE file, BY_HANDLE_FILE_INFORMATION& info) {
        return file != INVALID_HANDLE_VALUE && GetFileInformationByHandle(file, &info) != FALSE;
    };
    // A record naming a file is the download's only while that file is at hand (the partial
    // file carried, one at the old or the new partial file name, or the whole file at the old
    // name): one naming a file found nowhere is another download's, and stays where it lies.
    std::string named;
    // A record that cannot be opened is treated as absent, so it never vouches.
    const std::int32_t told =
        recordFile ? UrlTempfileIdentity(recordFrom, named, urls) : ferrowin::kNoSidecar;
    // kNoFileNamed vouches on its own. kFileNamed vouches only when the named identity matches the
    // carried handle or one of the listed candidate files.
    const bool vouches =
        told == ferrowin::kNoFileNamed ||
        (told == ferrowin::kFileNamed &&
         ((byHandle && zu::download_files::RecordTells(
                           named, zu::download_files::IdentityOfOpenFile(partialFile)) ==
                           zu::download_files::Recorded::kIt) ||
          zu::download_files::RecordVouches(
              named, {PartialFileOf(recordFrom), partialTo, partial, recordFrom})));
    bool moveRecord = false;
    if (vouches) {
        // What was read as the record is the file this handle holds.
        const platform::unique_handle now(
            CreateFileW(record.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        BY_HANDLE_FILE_INFORMATION held{};
        BY_HANDLE_FILE_INFORMATION there{};
        moveRecord = identity(recordFile.get(), held) && identity(now.get(), there) &&
                     held.dwVolumeSerialNumber == there.dwVolumeSerialNumber &&
                     held.nFileIndexHigh == there.nFileIndexHigh &&
                     held.nFileIndexLow == there.nFileIndexLow;
    }
    // This fails when a moving file's destination is taken, or when the record stays and no record
    // waits at the new name, which leaves nothing to finish.
    if ((movePartial && lies(partialTo)) || (moveRecord && lies(recordTo)) ||
        (!moveRecord && !lies(recordTo))) {
        return kFailed;
    }
    // A partial file given open moves by its handle: one put at its name since stays there.
    const auto movePartialTo = [&](const std::wstring& name) {
        if (!byHandle) {
            // Moving to partialTo renames partial to partialTo, and the undo renames partialTo
            // back to partial.
            return MoveFileExW(name == partialTo ? partial.c_str() : partialTo.c_str(),
                               name.c_str(), 0) != FALSE;
        }
        return zu::filesystem::file_utility::rename_open_file(partialFile, name);
    };
    if (movePartial && !movePartialTo(partialTo)) {
        return kFailed;
    }
    if (moveRecord && !zu::filesystem::file_utility::rename_open_file(recordFile.get(), recordTo)) {
        if (movePartial) {
            // The undo keeps the partial file beside its record at the old name.
            movePartialTo(partial);
        }
        return kFailed;
    }
    return 0;
}

}  // namespace download
