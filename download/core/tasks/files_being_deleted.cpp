/*
 * Recognizes files by identity (volume serial number and file index) plus times and size, writes
 * and reads those stamps as bytes, and deletes a file only through a handle whose stamp has just
 * been checked. Partial-file logic looks at the download's first temp name. It checks the stamps
 * the download made, the record written beside the file, and the files that lay there when the
 * delete was asked for, to decide whether that file is the download's own. FilesBeingDeleted keeps
 * announced files open, keeps their identities under `lock_` so Holds can answer by path, and
 * keeps holds per task id. Holds being replaced are always released after the lock is let go.
 */
#include "download/core/tasks/files_being_deleted.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "download/core/engine/engine_api.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/unique_handle.h"
#include "utility/download_files.h"
#include "utility/filesystem.h"

namespace download {

namespace {

// The file at `path` opened to be known by (a folder too), or INVALID_HANDLE_VALUE.
HANDLE OpenToKnow(const std::wstring& path) {
    // An empty path is answered as a failed open, so no call is made with an empty name.
    if (path.empty()) {
        return INVALID_HANDLE_VALUE;
    }
    // A folder that took the name has an identity too: a delete made for it fails.
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Joins the two halves of a FILETIME into one count of 100-nanosecond ticks.
std::uint64_t Ticks(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

// Needs two queries: the change time comes only from FileBasicInfo. If either query fails, the
// result is false and `stamp` may be partly filled.
bool StampOfOpen(HANDLE file, FileStamp& stamp) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == FALSE) {
        return false;
    }
    stamp.id = FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    stamp.written = Ticks(info.ftLastWriteTime);
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.created = Ticks(info.ftCreationTime);
    stamp.attributes = info.dwFileAttributes;
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) == FALSE) {
        return false;
    }
    stamp.changed = static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
    return true;
}

// A kept creation or change time of 0, as in a stamp read from the older layout, matches any
// value; identity, write time and size must always match.
bool IsStampedFile(const FileStamp& kept, const FileStamp& found) {
    return kept.id == found.id && kept.written == found.written && kept.size == found.size &&
           (kept.created == 0 || kept.created == found.created) &&
           (kept.changed == 0 || kept.changed == found.changed);
}

// The handle is closed before returning, so the stamp describes the file only as it was at that
// moment.
bool StampOf(const std::wstring& path, FileStamp& stamp) {
    const HANDLE file = OpenToKnow(path);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool read = StampOfOpen(file, stamp);
    CloseHandle(file);
    return read;
}

namespace {

// An older version's stamp has no time of making nor of change.
constexpr std::size_t kOlderStampBytes = 4 + 4 + 4 + 8 + 8;
// 28 bytes for identity, write time and size, plus 16 for the creation and change times, makes 44
// bytes.
constexpr std::size_t kStampBytes = kOlderStampBytes + 8 + 8;

// Writes little-endian, low byte first: 0x0102 over 2 bytes gives 02 01.
void PutBytes(std::vector<std::uint8_t>& out, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// Advances `at` past the bytes it read, so successive calls read fields in the order PutBytes
// wrote them.
std::uint64_t TakeBytes(const std::uint8_t*& at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        value |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    }
    at += count;
    return value;
}

}  // namespace

std::vector<std::uint8_t> StampBytes(const FileStamp& stamp) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kStampBytes);
    PutBytes(bytes, stamp.id.volume, 4);
    PutBytes(bytes, stamp.id.high, 4);
    PutBytes(bytes, stamp.id.low, 4);
    PutBytes(bytes, stamp.written, 8);
    PutBytes(bytes, stamp.size, 8);
    PutBytes(bytes, stamp.created, 8);
    PutBytes(bytes, stamp.changed, 8);
    return bytes;
}

bool StampFromBytes(const void* bytes, std::size_t length, FileStamp& stamp) {
    // Only the two exact layout sizes, 44 or 28, are accepted; any other length leaves `stamp`
    // untouched.
    if (bytes == nullptr || (length != kStampBytes && length != kOlderStampBytes)) {
        return false;
    }
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    stamp.id.volume = static_cast<unsigned long>(TakeBytes(at, 4));
    stamp.id.high = static_cast<unsigned long>(TakeBytes(at, 4));
    stamp.id.low = static_cast<unsigned long>(TakeBytes(at, 4));
    stamp.written = TakeBytes(at, 8);
    stamp.size = TakeBytes(at, 8);
    // A 28-byte stamp gets creation and change times of 0, which the comparisons treat as unknown.
    stamp.created = length == kStampBytes ? TakeBytes(at, 8) : 0;
    stamp.changed = length == kStampBytes ? TakeBytes(at, 8) : 0;
    return true;
}

// Ignores write time, size and change time, so a file written since the stamp was taken still
// counts as the same made file.
bool IsSameMadeFile(const FileStamp& kept, const FileStamp& found) {
    return kept.id == found.id && (kept.created == 0 || kept.created == found.created);
}

bool IsOneOfMadeFiles(const std::vector<FileStamp>& made, const FileStamp& found) {
    return std::any_of(made.begin(), made.end(),
                       [&found](const FileStamp& kept) { return IsSameMadeFile(kept, found); });
}

bool IsOthersPartial(const std::wstring& target, const std::vector<FileStamp>& ownPartials) {
    const std::vector<std::wstring> files = EngineTempFilesOf(target);
    // False when the target has no temp name or nothing lies at the first one: there is no partial
    // to be anyone's.
    if (files.empty() || GetFileAttributesW(files.front().c_str()) == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    FileStamp there;
    // The file counts as another's if its stamp cannot be read, if it is none of `ownPartials`, or
    // if the record beside it names a different file. A missing or unreadable record does not make
    // it another's.
    return !StampOf(files.front(), there) || !IsOneOfMadeFiles(ownPartials, there) ||
           RecordedPartial(target, there) == RecordedFile::kNotIt;
}

RecordedFile RecordedPartial(const std::wstring& target, const FileStamp& found) {
    std::string named;
    // kNoRecord means there is no record beside the file; any other outcome besides a named file
    // is kUntold, meaning the record cannot say.
    switch (UrlTempfileIdentity(target.c_str(), named)) {
        case ferrowin::kFileNamed:
            break;
        case ferrowin::kNoSidecar:
            return RecordedFile::kNoRecord;
        default:
            return RecordedFile::kUntold;
    }
    return zu::download_files::RecordTells(named, RecordedIdentity(found)) ==
                   zu::download_files::Recorded::kIt
               ? RecordedFile::kIt
               : RecordedFile::kNotIt;
}

std::string RecordedIdentity(const FileStamp& stamp) {
    // The text form a record holds; it includes the creation time, which older stamps lack.
    return FileIdentityText(stamp.id.volume, stamp.id.high, stamp.id.low, stamp.created);
}

std::vector<std::string> MadeIdentities(const std::vector<FileStamp>* made,
                                        const std::string& also) {
    std::vector<std::string> identities;
    if (made != nullptr) {
        for (const FileStamp& stamp : *made) {
            // A stamp of an older row does not know when its file was made: no record names it.
            if (stamp.created != 0) {
                identities.push_back(RecordedIdentity(stamp));
            }
        }
    }
    // `also` is the identity of a file deleted just now; it is added when one is given.
    if (!also.empty()) {
        identities.push_back(also);
    }
    return identities;
}

std::string DeleteOwnOpenFile(HANDLE file) {
    FileStamp stamp;
    const bool known = StampOfOpen(file, stamp);
    // The delete always runs first; the identity is returned only when the delete worked and the
    // stamp had been read before it.
    return zu::filesystem::file_utility::delete_open_file(file) && known ? RecordedIdentity(stamp)
                                                                         : std::string();
}

bool IsOthersPartialSince(const std::wstring& target, const PartialsAtAsk& ask) {
    const std::vector<std::wstring> files = EngineTempFilesOf(target);
    if (files.empty() || GetFileAttributesW(files.front().c_str()) == INVALID_FILE_ATTRIBUTES) {
        return false;
    }
    FileStamp there;
    if (!StampOf(files.front(), there)) {
        return true;
    }
    // A record that names the file, or names a different one, decides on its own; the made stamps
    // are checked only when no record answers.
    const RecordedFile recorded = RecordedPartial(target, there);
    if (recorded == RecordedFile::kIt || recorded == RecordedFile::kNotIt) {
        return recorded == RecordedFile::kNotIt;
    }
    if (IsOneOfMadeFiles(ask.own, there)) {
        return false;
    }
    // An own stamp has not matched here. With no record, the file is another's; when the record
    // cannot say, it is another's only if a file already lay at that name when the delete was
    // asked for.
    return recorded == RecordedFile::kNoRecord ||
           std::any_of(ask.lying.begin(), ask.lying.end(), [&files](const std::wstring& lay) {
               return _wcsicmp(lay.c_str(), files.front().c_str()) == 0;
           });
}

HANDLE OpenToTake(const std::wstring& path, bool write) {
    if (path.empty()) {
        return INVALID_HANDLE_VALUE;
    }
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not what it points to. Without backup
    // semantics a folder does not open, so the branch below handles it.
    return CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | (write ? GENERIC_WRITE : 0),
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

TakenFile DeleteFileWhenIt(const std::wstring& path,
                           const std::function<bool(const FileStamp&)>& isIt) {
    const platform::unique_handle file(OpenToTake(path));
    if (!file) {
        // A folder or a link at the name is no file of a download: it stays (and what a link
        // names), and is no failure.
        const DWORD attributes = GetFileAttributesW(path.c_str());
        // Nothing lies at the name, so there is nothing to delete.
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            return TakenFile::kNothing;
        }
        // A folder or link stays and counts as not the file. Any other file that would not open
        // counts as a failure.
        return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0
                   ? TakenFile::kNotIt
                   : TakenFile::kFailed;
    }
    FileStamp there;
    // The stamp is read through the same handle the delete then uses, so a file that replaced the
    // checked one is never the one deleted.
    if (!StampOfOpen(file.get(), there) || !isIt(there)) {
        return TakenFile::kNotIt;
    }
    return zu::filesystem::file_utility::delete_open_file(file.get()) ? TakenFile::kDone
                                                                      : TakenFile::kFailed;
}

bool IsFileOfSize(const std::wstring& path, std::uint64_t size) {
    WIN32_FILE_ATTRIBUTE_DATA there{};
    // A folder never matches, even when the size compared happens to be equal.
    return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &there) != FALSE &&
           (there.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
           ((static_cast<std::uint64_t>(there.nFileSizeHigh) << 32) | there.nFileSizeLow) == size;
}

std::int32_t DiscardTempFilesAsked(const std::wstring& target, const std::wstring& url,
                                   const PartialsAtAsk* ask, bool finished) {
    // A finished download, or a partial found to be another's, skips the own-partial delete below
    // and is passed on as another's.
    bool othersPartial = finished || (ask != nullptr && IsOthersPartialSince(target, *ask));
    // The download's own partial file goes by the handle its identity is read through: one
    // put at the name after the look above stays (then another's, where a file lay at the ask).
    bool partialGone = false;
    std::string gone;
    if (!othersPartial && ask != nullptr && !ask->own.empty()) {
        const std::wstring partial = EngineTempFilesOf(target).front();
        const TakenFile taken =
            DeleteFileWhenIt(partial, [ask, &target, &gone](const FileStamp& there) {
                gone = RecordedIdentity(there);
                return IsOneOfMadeFiles(ask->own, there) &&
                       RecordedPartial(target, there) != RecordedFile::kNotIt;
            });
        if (taken == TakenFile::kFailed) {
            // A failed delete of the own partial stops everything and returns 1.
            return 1;
        }
        const auto layAtAsk = [&partial](const std::wstring& lay) {
            return _wcsicmp(lay.c_str(), partial.c_str()) == 0;
        };
        partialGone = taken == TakenFile::kDone;
        if (!partialGone) {
            gone.clear();
        }
        // A file that was not ours still counts as another's only if a file lay at that name when
        // the delete was asked for.
        othersPartial = taken == TakenFile::kNotIt &&
                        std::any_of(ask->lying.begin(), ask->lying.end(), layAtAsk);
    }
    // Only beside a record of the download's URL: a file put at the record's name is not it.
    if (!url.empty()) {
        // The URL-aware delete receives the own made identities plus the one just deleted, so it
        // can tell a record of ours from one put there later.
        return UrlDeleteOwnTempfile(target.c_str(), url.c_str(), 0, othersPartial || partialGone,
                                    MadeIdentities(ask != nullptr ? &ask->own : nullptr, gone));
    }
    // Without a URL, returns 1 when the partial is another's; otherwise the temp files go by name.
    return othersPartial ? 1 : UrlDeleteTempfile(target.c_str());
}

namespace {

// Tag, then one count byte, then each stamp in the 44-byte layout.
constexpr std::uint8_t kMadeFilesTag[] = {'M', 'F', 'S', 1};

}  // namespace

std::vector<std::uint8_t> MadeFilesBytes(const std::vector<FileStamp>& made) {
    std::vector<std::uint8_t> bytes(std::begin(kMadeFilesTag), std::end(kMadeFilesTag));
    // Stamps beyond kMaxMadeFiles are dropped, so only the first ones are stored. For example, 2
    // stamps take 5 + 2 × 44 = 93 bytes.
    const std::size_t count = std::min(made.size(), kMaxMadeFiles);
    bytes.push_back(static_cast<std::uint8_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<std::uint8_t> one = StampBytes(made[i]);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

bool MadeFilesFromBytes(const void* bytes, std::size_t length, std::vector<FileStamp>& made) {
    const auto* at = static_cast<const std::uint8_t*>(bytes);
    constexpr std::size_t kHead = sizeof kMadeFilesTag + 1;
    if (at == nullptr || length < kHead ||
        !std::equal(std::begin(kMadeFilesTag), std::end(kMadeFilesTag), at)) {
        return false;
    }
    const std::size_t count = at[sizeof kMadeFilesTag];
    // The length must equal the header plus whole 44-byte stamps; 28-byte stamps are not accepted
    // in this list. On any failure `made` is left unchanged.
    if (count > kMaxMadeFiles || length != kHead + count * kStampBytes) {
        return false;
    }
    std::vector<FileStamp> read(count);
    for (std::size_t i = 0; i < count; ++i) {
        StampFromBytes(at + kHead + i * kStampBytes, kStampBytes, read[i]);
    }
    made = std::move(read);
    return true;
}

bool IdentityOf(const std::wstring& path, FileIdentity& id) {
    FileStamp stamp;
    if (!StampOf(path, stamp)) {
        return false;
    }
    id = stamp.id;
    return true;
}

FileDeleteHold FilesBeingDeleted::Announce(const std::shared_ptr<FilesBeingDeleted>& self,
                                           const std::wstring& path) {
    // The file stays open while it is announced: its identity is not given to another file
    // (one made at its name once it is gone, say) before the announcement ends.
    const HANDLE file = self != nullptr ? OpenToKnow(path) : INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    // If allocation or the stamp read fails, the handle is closed and no identity is added.
    auto* stamp = new (std::nothrow) FileStamp;
    if (stamp == nullptr || !StampOfOpen(file, *stamp)) {
        delete stamp;
        CloseHandle(file);
        return nullptr;
    }
    {
        const platform::object_lock hold(self->lock_);
        // `ids_` is a vector, so the same file can be announced twice; each hold's end removes
        // only one entry.
        self->ids_.push_back(stamp->id);
    }
    // The stored destroys' holds live in `self`: they keep no strong reference back.
    const std::weak_ptr<FilesBeingDeleted> owner = self;
    // The end function runs when the hold is let go. It removes the identity if the owner still
    // exists, and it always closes the handle and frees the stamp.
    return FileDeleteHold(stamp, [owner, file](const FileStamp* held) {
        if (const std::shared_ptr<FilesBeingDeleted> files = owner.lock()) {
            const platform::object_lock hold(files->lock_);
            const auto found = std::find(files->ids_.begin(), files->ids_.end(), held->id);
            if (found != files->ids_.end()) {
                files->ids_.erase(found);
            }
        }
        CloseHandle(file);
        delete held;
    });
}

bool FilesBeingDeleted::Holds(const std::wstring& path) const {
    {
        // Nothing announced (the usual case): no file is opened to ask.
        const platform::object_lock hold(lock_);
        // The first lock is let go before the path is opened, so the file system call runs outside
        // the lock.
        if (ids_.empty()) {
            return false;
        }
    }
    FileIdentity id;
    if (!IdentityOf(path, id)) {
        return false;
    }
    // `ids_` may have changed since the first check; the second lock answers from its current
    // contents.
    const platform::object_lock hold(lock_);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void FilesBeingDeleted::AnnounceStored(const std::shared_ptr<FilesBeingDeleted>& self,
                                       std::int64_t taskId, const std::wstring& path,
                                       std::uint64_t writtenNotAfter, const FileStamp* kept) {
    if (self == nullptr) {
        return;
    }
    // The file the mark was made for, as long as it is untouched; without a kept stamp, a file
    // written after the deletes were sent is not the task's. The destroy leaves any other.
    FileDeleteHold announced;
    FileStamp found;
    // `matched` means a stamp was kept and the file at `path` still carries it.
    const bool matched = kept != nullptr && StampOf(path, found) && IsStampedFile(*kept, found);
    // With a kept stamp, the file is announced only on a match. Without one, it is announced
    // unless it was written after `writtenNotAfter`.
    if (kept != nullptr ? matched : !FileWrittenAfter(path.c_str(), writtenNotAfter)) {
        announced = Announce(self, path);
        // Announced, the file is known by its identity: one that took its place meanwhile is
        // not it.
        if (matched && (announced == nullptr || !IsStampedFile(*kept, *announced))) {
            announced.reset();
        }
    }
    // Let go of outside the lock: the hold it replaces takes the lock to end.
    FileDeleteHold replaced;
    const platform::object_lock hold(self->lock_);
    // The task's entry is set even when nothing was announced; a null hold then takes the place of
    // the one that was there before.
    replaced = std::exchange(self->stored_[taskId], std::move(announced));
    if (matched) {
        self->matched_.insert(taskId);
    } else {
        self->matched_.erase(taskId);
    }
}

void FilesBeingDeleted::AnnounceStoredTemps(const std::shared_ptr<FilesBeingDeleted>& self,
                                            std::int64_t taskId,
                                            const std::vector<std::wstring>& paths) {
    if (self == nullptr) {
        return;
    }
    std::vector<FileDeleteHold> announced;
    for (const std::wstring& path : paths) {
        if (FileDeleteHold held = Announce(self, path)) {
            announced.push_back(std::move(held));
        }
    }
    // Let go of outside the lock: the holds they replace take the lock to end.
    const platform::object_lock hold(self->lock_);
    // Swapping moves the old holds into `announced`, which is declared before the lock and so is
    // destroyed after the lock is let go.
    announced.swap(self->storedTemps_[taskId]);
}

void FilesBeingDeleted::HoldStored(std::int64_t taskId, FileDeleteHold hold) {
    FileDeleteHold replaced;
    const platform::object_lock locked(lock_);
    replaced = std::exchange(stored_[taskId], std::move(hold));
    // A hold given from outside was not checked against a kept stamp, so the task is no longer
    // marked as matched.
    matched_.erase(taskId);
}

// Returns true for any stored entry, even a null hold; `matched` is true only for a non-null hold
// whose task is in `matched_`.
bool FilesBeingDeleted::StoredHold(std::int64_t taskId, FileDeleteHold& hold, bool* matched) const {
    const platform::object_lock locked(lock_);
    const auto found = stored_.find(taskId);
    if (found == stored_.end()) {
        return false;
    }
    hold = found->second;
    if (matched != nullptr) {
        *matched = hold != nullptr && matched_.count(taskId) != 0;
    }
    return true;
}

void FilesBeingDeleted::DropStored(std::int64_t taskId) {
    // Let go of outside the lock (declared before it): their ends take the lock.
    FileDeleteHold dropped;
    std::vector<FileDeleteHold> droppedTemps;
    const platform::object_lock hold(lock_);
    if (const auto found = stored_.find(taskId); found != stored_.end()) {
        dropped = std::move(found->second);
        stored_.erase(found);
    }
    if (const auto found = storedTemps_.find(taskId); found != storedTemps_.end()) {
        droppedTemps = std::move(found->second);
        storedTemps_.erase(found);
    }
    // A task with no entries is dropped from `matched_` anyway, with no effect.
    matched_.erase(taskId);
}

void FilesBeingDeleted::ForgetStored() {
    std::map<std::int64_t, FileDeleteHold> forgotten;
    std::map<std::int64_t, std::vector<FileDeleteHold>> forgottenTemps;
    const platform::object_lock hold(lock_);
    // Swapping empties both maps under the lock; their holds end when the locals are destroyed
    // after the lock is let go.
    forgotten.swap(stored_);
    forgottenTemps.swap(storedTemps_);
    matched_.clear();
}

}  // namespace download
