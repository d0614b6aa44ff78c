// A new name or URL of a task whose engine step (the start over's move of the partial file
// and its sidecar, the sidecar's new URL) has not run yet. The row write that stores the new
// name or URL stores, with it, the places the task's record may still lie at: the earlier
// (name, URL key) pairs whose step is not done. A start after a kill carries the record from
// there to the task's name and URL (FinishPendingMove); a destroy deletes it wherever it lies.
// The places are kept in the TaskBase column ResourceQueryCid, which a live task of this
// engine never fills with a content id, and a destroyed row of an unfinished task never with
// its stamp. User-interface thread, but for the engine steps (engine queue's worker).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "download/core/tasks/files_being_deleted.h"
#include "platform/scoped_lock.h"
#include "platform/win32.h"

namespace download {

// ResourceQueryCid: where the row keeps the pending places (task_db_command.h statement 10).
inline constexpr std::uint32_t kPendingMoveColumn = 10;

// Held while the engine queue moves, empties or deletes a download's files (a move is two
// renames), and while the user-interface thread looks at several of them to decide: what it sees
// is a step done or not begun, never half of one. Any thread; held for file operations only.
platform::critical_section_object& DownloadFilesLock();

// A setter that would leave more steps pending than the row keeps: refused until the engine
// has run those queued (a matter of moments).
inline constexpr HRESULT kChangeStillPending = static_cast<HRESULT>(0x800700AAu);  // ERROR_BUSY

// A place the task's record may still lie at: its name and the URL it was made from.
struct PendingPlace {
    std::wstring name;
    // The URL as the sidecar compares it, its user information masked (PendingUrlKey); empty
    // when it is longer than a sidecar keeps whole.
    std::wstring urlKey;
    // In memory only: the step that left the place.
    std::uint32_t step = 0;
    // The download starts over under the new name (a new name asked), or continues its bytes
    // there (a free name taken over a file that is not the task's); kept in the row with the
    // place.
    bool startsOver = true;
    bool operator==(const PendingPlace& other) const {
        return name == other.name && urlKey == other.urlKey;
    }
};

class PendingMove {
  public:
    // At most this many places; a name longer than MAX_PATH is never a task's.
    static constexpr std::size_t kMaxPlaces = 8;

    bool Empty() const { return places_.empty(); }
    bool Full() const { return places_.size() >= kMaxPlaces; }
    const std::vector<PendingPlace>& Places() const { return places_; }
    // The step whose engine command is about to be queued leaves `name` and `url`: the step's
    // number, which StepsDone takes. A place already listed is listed once, as the newest.
    std::uint32_t Add(const std::wstring& name, const std::wstring& url, bool startsOver = true);
    // The engine has run the steps up to `step` (the engine queue runs them in order): their
    // places go. True when any went.
    bool StepsDone(std::uint32_t step);
    // The newest step listed (0: none).
    std::uint32_t LastStep() const { return places_.empty() ? 0 : places_.back().step; }
    void Clear() { places_.clear(); }

    // The column's bytes: empty for none, else tagged and never 20 bytes (a content id), 28 or
    // 44 (a destroy's file stamp) long.
    std::vector<std::uint8_t> Encode() const;
    // What Encode wrote; anything else (an older file's content id, a stamp) is none pending.
    static PendingMove Decode(const std::vector<std::uint8_t>& bytes);

  private:
    std::vector<PendingPlace> places_;
    std::uint32_t nextStep_ = 1;
};

// The URL with its user information masked, as the engine's sidecar keeps and compares it;
// empty when longer than the sidecar keeps whole.
std::wstring PendingUrlKey(const std::wstring& url);

// Engine queue's worker: the task's record (partial file and sidecar, either one alone after
// a kill between the move's two renames) is carried to `folder`\`name`, made from `url`.
// Each of the two files not at the name yet comes from the newest place holding it (a kill
// between a move's two renames, then a later step, leaves them at two names); never over a
// file at the name, and a partial file only with the record. Then the partial file is emptied
// for the start over of a new name (unless every earlier place continues its bytes) and the
// sidecar given `url` for a new URL. `places` holds only the names no other task claims. True
// when nothing of the record is left at a place (false keeps the places for a later start or a
// destroy).
bool FinishPendingMove(const std::wstring& folder, const std::wstring& name,
                       const std::wstring& url, const std::wstring& referenceUrl,
                       const std::vector<PendingPlace>& places);

// Engine queue's worker, a destroy: the record left at the pending places (each file from the
// newest place holding it) goes to the task's name first (renames, which keep the files' times), so
// that the delete there finds it whole. With `ownPartials` (the partial files the download made), a
// place whose partial file is none of them is another's: nothing is taken from there.
void GatherPendingRecord(const std::wstring& folder, const std::wstring& name,
                         const std::vector<PendingPlace>& places,
                         const std::vector<FileStamp>* ownPartials = nullptr);

// The engine's files an unfinished download's destroy deletes: its partial file and record at
// `name` in `folder` and at every pending place; with `ownPartials`, a partial file that is none
// of them is another's and not listed.
std::vector<std::wstring> TempFilesToDelete(const std::wstring& folder, const std::wstring& name,
                                            const std::vector<PendingPlace>& places,
                                            const std::vector<FileStamp>* ownPartials);
// Adds to `made` the partial files (not folders) lying at `name` in `folder` and at every
// pending place that it does not hold yet, of a size from `atLeast` to `atMost`: a file of
// another size, or one the engine's record beside it does not name (RecordedPartial), is not
// the download's partial file, nor is one beside no record unless the record at another of those
// places names it.
// A file the record beside it, made from one of `urls` (none given: no record counts), names is
// the download's whatever its size.
void AddPartialFilesAt(const std::wstring& folder, const std::wstring& name,
                       const std::vector<PendingPlace>& places, std::uint64_t atLeast,
                       std::uint64_t atMost, std::vector<FileStamp>& made,
                       const std::vector<std::wstring>& urls = {});
// The URLs a record of the download may name: `url` (when known) and each place's; none (no
// record tells a file) when a place's is not known.
std::vector<std::wstring> RecordUrls(const std::wstring& url,
                                     const std::vector<PendingPlace>& places);
// What of the download's own files lies at the pending place `placeName` of the download
// `name` in `folder` (made from `url` or a place's URL): its record only when a record of those
// URLs lies there (a note or another URL's record is another's), its partial file unless that
// lies beside no such record while the download's record at another of its places names another
// file.
struct PlaceFiles {
    bool partial = false;
    bool record = false;
};
PlaceFiles TaskFilesAtPlace(const std::wstring& folder, const std::wstring& name,
                            const std::vector<PendingPlace>& places, const std::wstring& placeName,
                            const std::wstring& url);
// Adds to `lying` the partial file names at `name` in `folder` and at every pending place where
// anything lies now.
void AddPartialNamesLyingAt(const std::wstring& folder, const std::wstring& name,
                            const std::vector<PendingPlace>& places,
                            std::vector<std::wstring>& lying);

}  // namespace download
