// The run-time binding of the outside download engine "Strathmere.dll" and URL library
// "Ferrowin.dll": both are loaded from the main program's folder and bound by name, all
// entry points or none, and stay loaded for the life of the process. Each table is bound
// once under its lock and published whole, so a reader on any thread sees every pointer or
// none. The wrappers below convert texts to ANSI bytes, call one entry point and check every
// length that the component writes back against the room it was given.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ferrowin.h"
#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/unique_handle.h"
#include "strathmere.h"

namespace download {

// A text as the components take it: ANSI bytes (UTF-8 here), terminated, with its byte count
// without the terminator; 128 bytes on the stack, the heap beyond.
class AnsiText {
  public:
    // A null text gives no bytes (IsNull); a text that cannot be converted gives none either
    // (Failed).
    explicit AnsiText(const wchar_t* text);
    explicit AnsiText(const std::wstring& text) : AnsiText(text.c_str(), text.size()) {}
    AnsiText(const wchar_t* text, std::size_t length);
    AnsiText(const AnsiText&) = delete;
    AnsiText& operator=(const AnsiText&) = delete;

    bool IsNull() const { return null_; }
    bool Failed() const { return data_ == nullptr && !null_; }
    // Null for a null or failed text.
    const char* Data() const { return data_; }
    std::uint32_t Length() const { return length_; }

  private:
    void Convert(const wchar_t* text, std::size_t length);

    char stack_[128];
    std::unique_ptr<char[]> heap_;
    const char* data_ = nullptr;
    std::uint32_t length_ = 0;
    bool null_ = false;
};

// Where both libraries are looked for: empty (the default) for the main program's folder,
// else this folder (test programs that do not stand in the program folder). Set it before
// the first load.
void SetEngineLibraryFolder(const std::wstring& folder);

// The download engine's 40 entry points in binding order.
class EngineApi {
  public:
    strathmere::InitFn init = nullptr;
    strathmere::UninitFn uninit = nullptr;
    strathmere::StartTaskFn start_task = nullptr;
    strathmere::StopTaskFn stop_task = nullptr;
    strathmere::CreateNewTaskFn create_new_task = nullptr;
    strathmere::CreateContinuedTaskFn create_continued_task = nullptr;
    strathmere::DeleteTaskFn delete_task = nullptr;
    strathmere::QueryTaskInfoFn query_task_info = nullptr;
    strathmere::SetProxyInfoFn set_proxy_info = nullptr;
    strathmere::GetPeerIdFn get_peer_id = nullptr;
    strathmere::SetHubProxyFn set_hub_proxy = nullptr;
    strathmere::SetGaldrenVersionFn set_galdren_version = nullptr;
    strathmere::SetProductFlagFn set_product_flag = nullptr;
    strathmere::SetPartnerIdFn set_partner_id = nullptr;
    strathmere::SetCurLanguageFn set_cur_language = nullptr;
    strathmere::VerifyProxyFn verify_proxy = nullptr;
    strathmere::SetSpeedLimitFn set_speed_limit = nullptr;
    strathmere::CancelSpeedLimitFn cancel_speed_limit = nullptr;
    strathmere::SetResUseStrategyFn set_res_use_strategy = nullptr;
    strathmere::SetThreadNumFn set_thread_num = nullptr;
    strathmere::SetRetryStrategyFn set_retry_strategy = nullptr;
    strathmere::GetFailureDetailFn get_failure_detail = nullptr;
    strathmere::NotifyHubDeletedFn notify_hub_deleted = nullptr;
    strathmere::NotifyHubMovedFn notify_hub_moved = nullptr;
    strathmere::SetTaskTypeFn set_task_type = nullptr;
    strathmere::UpdateDatafileFn update_datafile = nullptr;
    strathmere::QueryPartCidFn query_part_cid = nullptr;
    strathmere::GetTaskGcidFn get_task_gcid = nullptr;
    strathmere::RegisterClientFn register_client = nullptr;
    strathmere::SetResQueryCidFn set_res_query_cid = nullptr;
    strathmere::SetStatRefUrlFn set_stat_ref_url = nullptr;
    strathmere::SetReportStrategyFn set_report_strategy = nullptr;
    strathmere::SetUploadSpeedLimitFn set_upload_speed_limit = nullptr;
    strathmere::SetCookieFn set_cookie = nullptr;
    strathmere::SetCompleteFileNameFn set_complete_file_name = nullptr;
    strathmere::SetFileNameFn set_file_name = nullptr;
    strathmere::NotifyDelUncompTaskFn notify_del_uncomp_task = nullptr;
    strathmere::SetProductIdentifierFn set_product_identifier = nullptr;
    strathmere::SetAdditionInfoFn set_addition_info = nullptr;
    strathmere::SetListenPortFn set_listen_port = nullptr;
    // Bound when the library has it (null otherwise): a sidecar rewritten only from its URL.
    strathmere::UpdateDatafileOfFn update_datafile_of = nullptr;

    static EngineApi& Instance();
    // The bound table, or null while the engine is not bound.
    static const EngineApi* Bound();

    // 1 when bound (at once when it already is, touching no file), 0 when the library is
    // missing, cannot be loaded or lacks a name (then nothing is bound). Binds the URL
    // library too; its outcome does not change this one.
    int Load() EXCLUDES(lock_);
    HMODULE Module() const { return module_.load(std::memory_order_acquire); }

  private:
    EngineApi() = default;

    platform::critical_section_object lock_;
    platform::unique_module library_ GUARDED_BY(lock_);
    std::atomic<HMODULE> module_{nullptr};
};

// The URL library's 6 entry points.
class EngineHelperApi {
  public:
    ferrowin::ParseUrlFn parse_url = nullptr;
    ferrowin::IsSupportSchemaFn is_support_schema = nullptr;
    ferrowin::UrlInfoToStrFn url_info_to_str = nullptr;
    ferrowin::ParseFilenameFn parse_filename = nullptr;
    ferrowin::IsTempfileExistFn is_tempfile_exist = nullptr;
    ferrowin::DeleteTempfileFn delete_tempfile = nullptr;
    // Bound when the library has it (null otherwise): a download's own temporary files.
    ferrowin::DeleteTempfileOfFn delete_tempfile_of = nullptr;
    // Bound when the library has it (null otherwise): the same, told the files the download
    // made.
    ferrowin::DeleteOwnTempfileFn delete_own_tempfile = nullptr;
    // Bound when the library has it (null otherwise): the file a download's record names.
    ferrowin::TempfileIdentityFn tempfile_identity = nullptr;
    // Bound when the library has it (null otherwise): the same, for one URL's record.
    ferrowin::TempfileIdentityOfFn tempfile_identity_of = nullptr;

    static constexpr const char* kEntryPoints[6] = {
        "parse_url",      "is_support_schema", "url_info_to_str",
        "parse_filename", "is_tempfile_exist", "delete_tempfile",
    };

    static EngineHelperApi& Instance();
    // The bound table after binding it when needed, or null when it cannot be bound.
    static const EngineHelperApi* Bind();

    // As EngineApi::Load, for "Ferrowin.dll".
    int Load() EXCLUDES(lock_);
    HMODULE Module() const { return module_.load(std::memory_order_acquire); }

  private:
    EngineHelperApi() = default;

    platform::critical_section_object lock_;
    platform::unique_module library_ GUARDED_BY(lock_);
    std::atomic<HMODULE> module_{nullptr};
};

// Whether the engine library is bound.
bool IsEngineLoaded();
// Whether `init` has answered 0 in this process (nothing clears it).
bool IsEngineInitialised();

// Engine entry points. Each fails with -1 without calling the engine when it is not bound or
// a required text cannot be converted (the two file-name setters fail with 1); otherwise the
// engine's result. A null optional text goes as a null pointer with a count of 0.
std::int32_t EngineInit(const strathmere::StartParams* params);
std::int32_t EngineUninit();
std::int32_t EngineStartTask(std::int32_t id);
std::int32_t EngineStopTask(std::int32_t id);
std::int32_t EngineCreateNewTask(const wchar_t* url, const wchar_t* referenceUrl,
                                 const wchar_t* description, const wchar_t* folder,
                                 const wchar_t* fileName, std::int32_t* id);
std::int32_t EngineCreateContinuedTask(const wchar_t* url, const wchar_t* referenceUrl,
                                       const wchar_t* folder, const wchar_t* fileName,
                                       std::int32_t* id);
std::int32_t EngineDeleteTask(std::int32_t id);
// A file-name length beyond the record's 1024 bytes is cut to 1024.
std::int32_t EngineQueryTaskInfo(std::int32_t id, strathmere::TaskInfo* info);
// The file name a task information record carries (bounded by its field); empty for none.
std::wstring EngineFileName(const strathmere::TaskInfo& info);
std::int32_t EngineSetProxyInfo(std::int32_t id, std::uint32_t slot,
                                const strathmere::ProxyRecord* proxy);
// `size` in: the buffer's room; out: what the engine reports, cut to that room.
std::int32_t EngineGetPeerId(char* buffer, std::uint32_t* size);
std::int32_t EngineSetGaldrenVersion(const wchar_t* version);
std::int32_t EngineSetProductFlag(std::uint32_t flag);
std::int32_t EngineSetCurLanguage(const wchar_t* language);
std::int32_t EngineSetSpeedLimit(std::uint32_t kibPerSecond);
std::int32_t EngineCancelSpeedLimit();
std::int32_t EngineSetResUseStrategy(std::int32_t id, std::int32_t strategy);
std::int32_t EngineSetThreadNum(std::int32_t id, std::int32_t first, std::int32_t second);
std::int32_t EngineGetFailureDetail(std::int32_t id, std::int32_t* code);
std::int32_t EngineNotifyHubDeleted(const wchar_t* path, const unsigned char* cid,
                                    std::uint32_t sizeLow, std::uint32_t sizeHigh);
std::int32_t EngineNotifyHubMoved(const wchar_t* oldPath, const wchar_t* newPath,
                                  const unsigned char* cid, std::uint32_t value);
std::int32_t EngineSetTaskType(std::int32_t id, std::int32_t type);
std::int32_t EngineUpdateDatafile(const wchar_t* path, const wchar_t* url,
                                  const wchar_t* referenceUrl);
// The same for the sidecar made from `fromUrl` only (another file at its name stays, and a
// failure answers); without the library's call, as the one above.
std::int32_t EngineUpdateDatafile(const wchar_t* path, const wchar_t* fromUrl, const wchar_t* url,
                                  const wchar_t* referenceUrl);
std::int32_t EngineQueryPartCid(std::int32_t id, unsigned char* cid);
std::int32_t EngineGetTaskGcid(std::int32_t id, unsigned char* gcid);
std::int32_t EngineSetReportStrategy(std::int32_t id, std::int32_t strategy);
// Hands the engine `second`, then `first`.
std::int32_t EngineSetUploadSpeedLimit(std::uint32_t first, std::uint32_t second);
std::int32_t EngineSetCookie(std::int32_t id, const wchar_t* cookie);
std::int32_t EngineSetCompleteFileName(std::int32_t id, const wchar_t* name);
std::int32_t EngineSetFileName(std::int32_t id, const wchar_t* name);
std::int32_t EngineNotifyDelUncompTask(const wchar_t* url, const wchar_t* referenceUrl,
                                       std::uint32_t percent, const unsigned char* cid,
                                       std::uint32_t sizeLow, std::uint32_t sizeHigh,
                                       std::uint32_t seconds);
std::int32_t EngineSetProductIdentifier(std::int32_t kind, const wchar_t* hostVersion,
                                        const wchar_t* identifier);
std::int32_t EngineSetAdditionInfo(std::int32_t id, const void* record, const char* extra,
                                   std::uint32_t extraLength);
std::int32_t EngineSetListenPort(std::uint32_t first, std::uint32_t second);

// URL-library entry points; each binds the library when needed and fails with -1 without
// calling it when it cannot be bound or the text cannot be converted.
// Zero-fills the record and parses; a field longer than its room is a failed parse (-1, the
// record zero-filled again).
std::int32_t UrlParse(const wchar_t* url, ferrowin::UrlRecord& record);
// 0 with `supported` set, or -1.
std::int32_t UrlIsSupportSchema(const wchar_t* url, bool& supported);
// The URL of the record into `buffer` of `capacity` characters. 0 with the text (its length
// in `capacity`); -1 with the room needed in `capacity` when the text and its terminator do
// not fit; -1 when the library reports more bytes than its buffer; else the library's result.
std::int32_t UrlInfoToStr(const ferrowin::UrlRecord& record, wchar_t* buffer,
                          std::uint32_t& capacity);
// The file name of a URL or path into `buffer` of `capacity` characters: the library's
// non-zero result with the name (its length in `capacity`); -1 with nothing copied when no
// name came, it does not fit or the library reports more bytes than its buffer.
std::int32_t UrlParseFilename(const wchar_t* path, wchar_t* buffer, std::uint32_t& capacity);
// 0 with `exists` set, or -1.
std::int32_t UrlIsTempfileExist(const wchar_t* targetPath, bool& exists);
std::int32_t UrlDeleteTempfile(const wchar_t* targetPath);
// As UrlDeleteTempfile, but a temporary file of the target (the partial file or its sidecar)
// last written after `notAfter` (a FILETIME, 100 ns units) is not the one meant and stays; 0
// keeps none. 0 when none of the others is left.
std::int32_t UrlDeleteTempfile(const wchar_t* targetPath, std::uint64_t notAfter);
// As that, for the download of `url` only: the temporary files are deleted only beside a
// sidecar naming it and vouching for the file it names (another download's, or a partial file
// without one, stay as they lie). A library without the call deletes as UrlDeleteTempfile does.
// `keepPartial`: the partial file at the target is known not to be the download's and stays.
// `madeFiles`: the identities (FileIdentityText) of the files the download is known to have
// made (the partial files it wrote, deleted since by the caller or anyone): a sidecar naming one
// of them is the download's though the file lies nowhere now.
std::int32_t UrlDeleteOwnTempfile(const wchar_t* targetPath, const wchar_t* url,
                                  std::uint64_t notAfter = 0, bool keepPartial = false,
                                  const std::vector<std::string>& madeFiles = {});
// What the engine's record beside `targetPath` names as the file it wrote: kFileNamed with its
// identity (ferrowin's "volume-high-low-madehigh-madelow"), kNoFileNamed when the record names
// none or this cannot be told (a library without the call), kNoSidecar when no record stands
// there.
std::int32_t UrlTempfileIdentity(const wchar_t* targetPath, std::string& identity);
// The same for a record made from one of `urls` (any, when empty or without the library's call):
// a record of another URL answers kNoSidecar.
std::int32_t UrlTempfileIdentity(const wchar_t* targetPath, std::string& identity,
                                 const std::vector<std::wstring>& urls);
// A file's identity as the engine's record keeps it: its volume, its index and when it was
// made (a FILETIME).
std::string FileIdentityText(std::uint32_t volume, std::uint32_t high, std::uint32_t low,
                             std::uint64_t made);
// Whether the file at `path` is there and was last written after `notAfter` (a FILETIME);
// false for 0.
bool FileWrittenAfter(const wchar_t* path, std::uint64_t notAfter);
// A start over of the engine's download of `targetPath` that keeps what the engine knew of the
// file: its partial file emptied (when there is one), its record of the URL, validators and
// size kept beside it. 0 when done; a second call (after a process ended) does the same. A
// partial file that is not the one the record names (UrlTempfileIdentity), or beside no record
// made from one of `urls` (any, when empty), is another's: it stays as it is, and the call
// fails.
std::int32_t UrlEmptyTempfile(const wchar_t* targetPath,
                              const std::vector<std::wstring>& urls = {});
// The engine's two files of a download of `targetPath`: its partial file and the record beside
// it (none for an empty path).
std::vector<std::wstring> EngineTempFilesOf(const std::wstring& targetPath);
// The engine's partial file of `from` and its record put under `to`, never over anything that
// lies there. Resumable: each moves when it lies at `from` and not at `to`, so a second call
// after a process ended between the two renames finishes the move. 0 when the record (and the
// partial file, when there is one) lies at `to` and none of them at `from`; on a failure
// nothing this call moved is left at `to`.
std::int32_t UrlMoveTempfiles(const wchar_t* from, const wchar_t* to);
// The same, the partial file taken from `partialFrom` and the record from `recordFrom`: a
// download's two files split between two names by a move cut short and a later one. An empty
// `partialFrom` moves the record alone.
std::int32_t UrlMoveTempfiles(const wchar_t* partialFrom, const wchar_t* recordFrom,
                              const wchar_t* to);
// The same, the partial file moved by its open handle `partialFile` (opened with DELETE access
// at the partial file's name of `from`): a file put at that name since it was opened stays.
std::int32_t UrlMoveTempfiles(const wchar_t* from, const wchar_t* to, HANDLE partialFile);
// `urls`: the record moves only when it was made from one of them (any, when empty).
std::int32_t UrlMoveTempfiles(const wchar_t* partialFrom, const wchar_t* recordFrom,
                              const wchar_t* to, HANDLE partialFile,
                              const std::vector<std::wstring>& urls = {});

}  // namespace download
