// The finished files a task's delete is on its way to remove, known by the file itself (its
// volume and index), however a path to it is written (a prefix, a link, a trailing dot, another
// drive's name for the folder): an import of one of them is kept out, as the file it names
// would be gone. The delete carries the identity it announced and removes only that file, not
// one put at the name since. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"
#include "platform/types.h"

namespace download {

// A file's identity: its volume and its index there.
struct FileIdentity {
    unsigned long volume = 0;
    unsigned long high = 0;
    unsigned long low = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at `path`; false when there is none (or it cannot be opened).
bool IdentityOf(const std::wstring& path, FileIdentity& id);

// What a destroy keeps of the finished file it was made for: its identity, when it was last
// written, when it was made (a file made anew under a freed index has a new time) and when its
// data or metadata last changed (which no caller can set back) (FILETIMEs), and its size. A
// file at the name later is that file only while all of them match.
struct FileStamp {
    FileIdentity id;
    std::uint64_t written = 0;
    std::uint64_t size = 0;
    std::uint64_t created = 0;     // 0: not kept (a stamp of an older version)
    std::uint64_t changed = 0;     // 0: not kept (a stamp of an older version)
    std::uint32_t attributes = 0;  // as read, not kept nor compared
};
// Whether `found` is the file `kept` was taken of, untouched since.
bool IsStampedFile(const FileStamp& kept, const FileStamp& found);
// The stamp of an open file.
bool StampOfOpen(HANDLE file, FileStamp& stamp);
// The stamp of the file at `path`; false when there is none (or it cannot be opened).
bool StampOf(const std::wstring& path, FileStamp& stamp);
// A stamp as the bytes a row keeps, and back (false for bytes that are no stamp).
std::vector<std::uint8_t> StampBytes(const FileStamp& stamp);
bool StampFromBytes(const void* bytes, std::size_t length, FileStamp& stamp);

// Whether `found` is the very file `kept` was taken of, however it was written or renamed since
// (its identity, and when it was made when that is known): a file a download keeps writing in
// place stays that file; one put at its name since is another.
bool IsSameMadeFile(const FileStamp& kept, const FileStamp& found);
// Whether `found` is one of the files `made` holds (IsSameMadeFile).
bool IsOneOfMadeFiles(const std::vector<FileStamp>& made, const FileStamp& found);
// What the engine's record beside `target` tells of `found`, a file at its partial file name:
// kIt, the record names that very file (the one the engine wrote, or the whole file it
// completed there); kNotIt, it names another (`found` was put at the name since); kNoRecord,
// none stands there (an engine makes its record before its partial file); kUntold, the record
// names no file (one written before its partial file was made, or by an older engine).
enum class RecordedFile { kIt, kNotIt, kNoRecord, kUntold };
RecordedFile RecordedPartial(const std::wstring& target, const FileStamp& found);
// The identity of the file `stamp` was taken of, as the engine's record names a file.
std::string RecordedIdentity(const FileStamp& stamp);
// Deletes the open file (a download's own partial or whole file, known by this handle); the
// identity of what it deleted (RecordedIdentity), empty when nothing was deleted.
std::string DeleteOwnOpenFile(HANDLE file);
// The identities (RecordedIdentity) of the files of `made` (none: null), and `also` when not
// empty: the files a download is known to have made, which its record may name though they lie
// nowhere now.
std::vector<std::string> MadeIdentities(const std::vector<FileStamp>* made,
                                        const std::string& also = {});
// Whether something lies at the download engine's partial file name of `target` that is none of
// `ownPartials`, or that the engine's record does not name (another's file, put there since, or
// a folder).
bool IsOthersPartial(const std::wstring& target, const std::vector<FileStamp>& ownPartials);
// The partial files lying at a download's names when a delete or a start over of it was asked:
// `own`, those taken as the download's; `lying`, the partial file names where anything lay.
struct PartialsAtAsk {
    std::vector<FileStamp> own;
    std::vector<std::wstring> lying;
};
// Whether the partial file at the download engine's name of `target` is another's since the
// ask: one the engine's record does not name (RecordedPartial), or none of `ask.own` at a name
// where something lay then (a file put there since, or one that was not the download's then).
// One the record names is the engine's; one at a name where nothing lay is the engine's, made
// since, only beside a record that names no file.
bool IsOthersPartialSince(const std::wstring& target, const PartialsAtAsk& ask);
// A file opened to be known and then renamed or deleted by that very handle: what is done is
// done to the file the look found, never to one put at its name after it (FileWhenIt).
// INVALID_HANDLE_VALUE when nothing lies at `path` that can be opened so; `write`: to change
// its content too.
HANDLE OpenToTake(const std::wstring& path, bool write = false);
// What a delete of a file known by its stamp did.
enum class TakenFile { kNothing, kNotIt, kDone, kFailed };
// Deletes the file at `path` when `isIt` holds for the stamp read through the handle that
// deletes it.
TakenFile DeleteFileWhenIt(const std::wstring& path,
                           const std::function<bool(const FileStamp&)>& isIt);
// Whether a plain file of `size` bytes lies at `path` (the whole file an engine told it
// finished there; one of another size is not it).
bool IsFileOfSize(const std::wstring& path, std::uint64_t size);
// Deletes the download engine's partial file of `target` and its record by the engine's name,
// as a discard asked when `ask` was taken may (none taken: as it lies): a partial file that is
// another's since then stays, and the files go only beside a record of `url` (a file put at the
// record's name is not one). `finished`: the engine made its partial file the whole file, and a
// partial file at the name now is none of the download's. 0 when done.
std::int32_t DiscardTempFilesAsked(const std::wstring& target, const std::wstring& url,
                                   const PartialsAtAsk* ask, bool finished = false);
// A few files' stamps as the bytes a row keeps (at most kMaxMadeFiles), and back: false for
// bytes that are no such list (a row written without one).
inline constexpr std::size_t kMaxMadeFiles = 16;
std::vector<std::uint8_t> MadeFilesBytes(const std::vector<FileStamp>& made);
bool MadeFilesFromBytes(const void* bytes, std::size_t length, std::vector<FileStamp>& made);

// An announcement: the stamp of the file announced as it was then, held as being deleted while
// the pointer lives. Null: no file was there. A delete made for it removes the file at the
// name only while it still has this stamp.
using FileDeleteHold = std::shared_ptr<const FileStamp>;

class FilesBeingDeleted {
  public:
    // Announces the file at `path` (null when there is none) as being deleted until the
    // returned hold is let go: hand it to the delete, whose end lets it go.
    static FileDeleteHold Announce(const std::shared_ptr<FilesBeingDeleted>& self,
                                   const std::wstring& path);
    // Whether the file at `path` is being deleted.
    bool Holds(const std::wstring& path) const;

    // A session's start, before any import: the stored destroy of task `taskId` will delete
    // the file at `path` found now: with the stamp its mark kept (`kept`), only a file that
    // still matches it, whatever its time says; without one (an older mark), none written
    // after `writtenNotAfter` (a FILETIME; 0 takes it whatever its time). Announced until
    // DropStored or the next ForgetStored.
    static void AnnounceStored(const std::shared_ptr<FilesBeingDeleted>& self, std::int64_t taskId,
                               const std::wstring& path, std::uint64_t writtenNotAfter,
                               const FileStamp* kept = nullptr);
    // A session's start, before any import: the stored destroy of unfinished task `taskId`
    // will delete its partial file and record at `paths`: those there now are announced until
    // DropStored or the next ForgetStored.
    static void AnnounceStoredTemps(const std::shared_ptr<FilesBeingDeleted>& self,
                                    std::int64_t taskId, const std::vector<std::wstring>& paths);
    // A live destroy of task `taskId` (its row marked, or being marked) was made for the file
    // held by `hold`: a load of the marked row in this session finishes it on that file.
    void HoldStored(std::int64_t taskId, FileDeleteHold hold);
    // Whether the start or a live destroy left task `taskId`'s destroy known, and with it the
    // file announced then (null: none was there).
    // `matched`: the file was found matching the stamp its mark kept (its time holds nothing).
    bool StoredHold(std::int64_t taskId, FileDeleteHold& hold, bool* matched = nullptr) const;
    // That stored destroy is finished or dropped.
    void DropStored(std::int64_t taskId);
    // A new session's start: the last one's stored destroys are no longer known.
    void ForgetStored();

  private:
    mutable platform::critical_section_object lock_;
    std::vector<FileIdentity> ids_ GUARDED_BY(lock_);
    std::map<std::int64_t, FileDeleteHold> stored_ GUARDED_BY(lock_);
    std::map<std::int64_t, std::vector<FileDeleteHold>> storedTemps_ GUARDED_BY(lock_);
    std::set<std::int64_t> matched_ GUARDED_BY(lock_);
};

}  // namespace download
