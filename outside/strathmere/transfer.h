// What the engine's two sides share: a task as the entry points see it, the transfer the
// engine thread runs for it, an owned file handle, and the small path and text helpers both
// sides use.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "body_decoder.h"
#include "engine.h"
#include "ferrowin_rules.h"
#include "platform/win32.h"

namespace strathmere {

// A task as the entry points see it. Every field is guarded by the engine's lock.
// A file itself, whatever its name: its volume, its index there and when it was made (an index
// freed and given to a new file comes with a new time).
struct FileKey {
    DWORD volume = 0, high = 0, low = 0;
    FILETIME made{};
    bool operator==(const FileKey& other) const {
        return volume == other.volume && high == other.high && low == other.low &&
               made.dwLowDateTime == other.made.dwLowDateTime &&
               made.dwHighDateTime == other.made.dwHighDateTime;
    }
};
// A key as the text a sidecar keeps ("volume-high-low-madehigh-madelow").
std::string KeyText(const FileKey& key);
// The key of an open file, or of the file at `path` (none when nothing can be opened there).
std::optional<FileKey> KeyOfFile(HANDLE file);
std::optional<FileKey> KeyOfFileAt(const std::wstring& path);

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
    // The partial file the task last wrote: one put at its name since is another's, never
    // continued nor emptied.
    std::optional<FileKey> partial_key;
    // A continued task that found no partial file when it was created: at its first start it
    // continues the one lying there then (when its sidecar names the task's URL).
    bool finds_partial_at_start = false;
    // A completed task keeps the sidecar that tells its whole file complete (beside the
    // partial file's name: this target) until `delete_task`, which the manager calls once it
    // has stored the completion; a run cut short before then finds the file complete again.
    std::wstring kept_sidecar;
    // The whole file's key (KeyText) once the task is complete; empty when it is not known (a
    // sidecar of an older version told the completion).
    std::string whole_file;
    // Deleted through `delete_task`; its transfer may still be ending on the engine thread.
    bool deleted = false;
    // Counts the starts, stops and the deletion: a transfer begun under another count is no
    // longer the task's, and touches none of its files.
    std::uint64_t run = 0;
};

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
        // Never through a link at the name (nor making what a dangling one names).
        handle_ =
            CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                        nullptr, disposition, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        return valid();
    }
    // Opens a file to rename or delete it by its handle (SetFileInformationByHandle), reading
    // and writing nothing; never through a link.
    bool OpenToMove(const std::wstring& path) {
        Close();
        handle_ = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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

// The one check before the engine acts on a partial file by its name (opens, cuts, empties,
// deletes or renames it): the file there is the task's only when its key is the task's
// `partial_key`, the file it wrote or was continued from. Another's file put at the name, at
// any moment, stays as it is; a task that has written none owns no file there.
// Whether the partial file of `target` may be acted on with `key`: nothing lies at its name,
// or the plain file of that key does.
bool IsOwnPartial(const std::wstring& target, const std::optional<FileKey>& key);
// Opens the partial file of `target` for writing, changing nothing in it, when it is the file
// of `key`. Another's file there (or a link) is closed again untouched.
bool OpenOwnPartial(File& file, const std::wstring& target, const std::optional<FileKey>& key);
// Makes a new partial file of `target` under a name of its own beside the partial file's
// ("<partial>.new", ".new<n>" past an entry standing there), open for writing; its key goes to
// `key`. It takes the partial file's name (ferrowin::RenameOpenFile) once a sidecar names it.
bool MakeNewPartial(File& file, const std::wstring& target, std::optional<FileKey>& key);
// Deletes an open file by its handle.
bool DeleteOpenFile(HANDLE file);
// Opens the partial file of `target` to rename or delete it by its handle, when it is the file
// of `key`; another's is closed again untouched.
bool OpenOwnPartialToMove(File& file, const std::wstring& target,
                          const std::optional<FileKey>& key);
// Deletes the partial file of `target` when it is the file of `key`, and the sidecar of `url`
// (a file at its name that is no sidecar of it stays); true when the partial file was the
// task's and is gone.
bool DeleteOwnPartial(const std::wstring& target, const std::optional<FileKey>& key,
                      std::string_view url);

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
    bool ended = false;           // libcurl has ended the transfer (Finish)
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
    // More coding lines than any answer needs (libcurl passes trailer lines on without bound):
    // the lists stop growing and the answer's codings are unreadable.
    bool codings_unreadable = false;
    std::string content_type;  // the last Content-Type told
    std::int64_t range_start = -1, range_last = -1;
    std::uint64_t range_total = 0;
    // A Content-Range naming a byte past any file's size (above the largest signed 64-bit
    // number): no file can be continued from or held to it.
    bool range_past_any_file = false;
    // A Content-Length that is no plain decimal size a file can have.
    bool length_unreadable = false;
    std::string length_told;  // the Content-Length's value as told (trimmed)
    bool accept_ranges = false;
    char error[CURL_ERROR_SIZE] = {};
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix);
std::string Trim(std::string_view text);
std::wstring JoinPath(const std::string& folder, const std::string& name);
bool Exists(const std::wstring& path);
// A path as names are compared: case and separators do not tell two paths apart.
std::wstring PathKey(std::wstring path);
// A joined path as names are compared: case and separators do not tell two names apart.
std::wstring NameKey(const std::string& folder, const std::string& name);
// The size of the file at `path`; none when it is missing or a folder.
std::optional<std::uint64_t> FileSize(const std::wstring& path);
// The task's failure code of a transfer that ended with `result` after `response`.
std::int32_t MapFailure(CURLcode result, long response);

}  // namespace strathmere
