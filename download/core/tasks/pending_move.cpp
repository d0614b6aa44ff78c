#include "download/core/tasks/pending_move.h"

#include <algorithm>

#include "download/core/engine/engine_api.h"
#include "download/core/tasks/files_being_deleted.h"
#include "download/core/tasks/p2sp_task.h"
#include "platform/unique_handle.h"
#include "utility/filesystem.h"
#include "utility/url.h"

namespace download {

namespace {

// "PMV" and a version byte, then a count byte and per place its name and URL key, each a
// 16-bit length in UTF-16 units and the units (little-endian). One zero byte pads a record
// that would be 20, 28 or 44 bytes long (a content id, a destroy's file stamp of an older
// version or of this one).
constexpr std::uint8_t kTag[4] = {'P', 'M', 'V', 1};
// The same, each place followed by one byte: 1 when the download continues its bytes there (a
// free name taken over another's file), 0 when it starts over. Written only when a place
// continues, so a row without one reads as before.
constexpr std::uint8_t kTagWithKinds[4] = {'P', 'M', 'V', 2};
constexpr std::size_t kContentIdLength = 20;
constexpr std::size_t kOlderStampLength = 28;
constexpr std::size_t kStampLength = 44;

bool IsOtherLength(std::size_t length) {
    return length == kContentIdLength || length == kOlderStampLength || length == kStampLength;
}
// As much of a URL as a sidecar keeps whole (its value bound).
constexpr std::size_t kMaxUrlKey = 8 * 1024;

void PutText(std::vector<std::uint8_t>& out, const std::wstring& text) {
    const auto length = static_cast<std::uint16_t>(text.size());
    out.push_back(static_cast<std::uint8_t>(length & 0xFF));
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    for (const wchar_t c : text) {
        const auto unit = static_cast<std::uint16_t>(c);
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
}

bool GetText(const std::vector<std::uint8_t>& bytes, std::size_t& at, std::size_t limit,
             std::wstring& text) {
    if (bytes.size() - at < 2) {
        return false;
    }
    const std::size_t length = bytes[at] | (static_cast<std::size_t>(bytes[at + 1]) << 8);
    at += 2;
    if (length > limit || (bytes.size() - at) / 2 < length) {
        return false;
    }
    text.clear();
    for (std::size_t i = 0; i < length; ++i, at += 2) {
        text.push_back(static_cast<wchar_t>(bytes[at] | (bytes[at + 1] << 8)));
    }
    return true;
}

bool RecordAt(const std::wstring& target) {
    bool exists = false;
    return !target.empty() && UrlIsTempfileExist(target.c_str(), exists) == 0 && exists;
}

bool Lies(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Whether the earlier place `there` is one to look at: another name than the task's, and,
// with `ownPartials`, no partial file there that is another's.
bool IsEarlierPlace(const std::wstring& there, const std::wstring& placeName,
                    const std::wstring& name, const std::vector<FileStamp>* ownPartials) {
    return !there.empty() && _wcsicmp(placeName.c_str(), name.c_str()) != 0 &&
           (ownPartials == nullptr || !IsOthersPartial(there, *ownPartials));
}

// What of the task's record lies at the earlier place `there`: its record (one made from one of
// `urls`: a note or another URL's record there is another's), and its partial file, unless that
// is known to be another's: beside no record of the task while the task's record at another of
// its places (`targets`) names another file. Nothing known either way, the file is counted.
struct TaskFiles {
    bool partial = false;
    bool record = false;
};
TaskFiles TaskFilesAt(const std::wstring& there, const std::vector<std::wstring>& targets,
                      const std::vector<std::wstring>& urls) {
    const std::vector<std::wstring> files = EngineTempFilesOf(there);
    std::string named;
    TaskFiles at;
    at.record =
        Lies(files[1]) && UrlTempfileIdentity(there.c_str(), named, urls) != ferrowin::kNoSidecar;
    at.partial = Lies(files[0]);
    FileStamp found;
    if (!at.partial || at.record || !StampOf(files[0], found)) {
        return at;
    }
    const std::string identity = RecordedIdentity(found);
    bool namesIt = false;
    bool namesAnother = false;
    for (const std::wstring& other : targets) {
        if (_wcsicmp(other.c_str(), there.c_str()) != 0 &&
            UrlTempfileIdentity(other.c_str(), named, urls) == ferrowin::kFileNamed) {
            (named == identity ? namesIt : namesAnother) = true;
        }
    }
    at.partial = namesIt || !namesAnother;
    return at;
}

std::vector<std::wstring> TargetsOf(const std::wstring& folder, const std::wstring& name,
                                    const std::vector<PendingPlace>& places) {
    std::vector<std::wstring> targets{JoinPath(folder, name)};
    for (const PendingPlace& place : places) {
        targets.push_back(JoinPath(folder, place.name));
    }
    std::erase_if(targets, [](const std::wstring& target) { return target.empty(); });
    return targets;
}

// The record's two files are carried to `target` each from the newest earlier place holding
// it: a move cut short between its two renames, then a later step, leave them at two names.
// 0 when nothing lay at an earlier place or the move is done.
std::int32_t CarryRecordFiles(const std::wstring& folder, const std::wstring& name,
                              const std::wstring& target, const std::vector<PendingPlace>& places,
                              const std::vector<std::wstring>& urls,
                              const std::vector<FileStamp>* ownPartials,
                              platform::unique_handle* movedPartial = nullptr) {
    std::wstring partialFrom;
    std::wstring recordFrom;
    const std::vector<std::wstring> targets = TargetsOf(folder, name, places);
    for (auto place = places.rbegin(); place != places.rend(); ++place) {
        const std::wstring there = JoinPath(folder, place->name);
        if (!IsEarlierPlace(there, place->name, name, ownPartials)) {
            continue;
        }
        const TaskFiles at = TaskFilesAt(there, targets, urls);
        if (partialFrom.empty() && at.partial) {
            partialFrom = there;
        }
        if (recordFrom.empty() && at.record) {
            recordFrom = there;
        }
    }
    if (partialFrom.empty() && recordFrom.empty()) {
        return 0;
    }
    // The partial file is carried by the handle it is known by, and kept open for what follows
    // (its empty): a file put at its name or its new name after the look is never the one
    // moved or changed. One the record does not name (put there) is another's, and stays.
    platform::unique_handle partial;
    if (!partialFrom.empty()) {
        partial.reset(OpenToTake(EngineTempFilesOf(partialFrom).front(), movedPartial != nullptr));
        FileStamp there;
        if (!partial || !StampOfOpen(partial.get(), there) ||
            RecordedPartial(recordFrom.empty() ? partialFrom : recordFrom, there) ==
                RecordedFile::kNotIt) {
            partial.reset();
            if (recordFrom.empty()) {
                return 0;
            }
        }
    }
    const std::int32_t moved =
        UrlMoveTempfiles(partial ? partialFrom.c_str() : L"",
                         recordFrom.empty() ? partialFrom.c_str() : recordFrom.c_str(),
                         target.c_str(), partial ? partial.get() : INVALID_HANDLE_VALUE, urls);
    if (moved == 0 && movedPartial != nullptr) {
        *movedPartial = std::move(partial);
    }
    return moved;
}

// Whether any file of the record still lies at an earlier place.
bool LeftAtEarlierPlaces(const std::wstring& folder, const std::wstring& name,
                         const std::vector<PendingPlace>& places,
                         const std::vector<std::wstring>& urls) {
    const std::vector<std::wstring> targets = TargetsOf(folder, name, places);
    return std::any_of(places.begin(), places.end(), [&](const PendingPlace& place) {
        const std::wstring there = JoinPath(folder, place.name);
        if (!IsEarlierPlace(there, place.name, name, nullptr)) {
            return false;
        }
        const TaskFiles at = TaskFilesAt(there, targets, urls);
        return at.partial || at.record;
    });
}

}  // namespace

std::vector<std::wstring> RecordUrls(const std::wstring& url,
                                     const std::vector<PendingPlace>& places) {
    std::vector<std::wstring> urls;
    for (const PendingPlace& place : places) {
        if (place.urlKey.empty()) {
            return {};
        }
        urls.push_back(place.urlKey);
    }
    if (!url.empty()) {
        urls.push_back(url);
    }
    return urls;
}

PlaceFiles TaskFilesAtPlace(const std::wstring& folder, const std::wstring& name,
                            const std::vector<PendingPlace>& places, const std::wstring& placeName,
                            const std::wstring& url) {
    const std::wstring there = JoinPath(folder, placeName);
    if (there.empty()) {
        return {};
    }
    const TaskFiles at =
        TaskFilesAt(there, TargetsOf(folder, name, places), RecordUrls(url, places));
    return {at.partial, at.record};
}

std::uint32_t PendingMove::Add(const std::wstring& name, const std::wstring& url, bool startsOver) {
    PendingPlace place{name, PendingUrlKey(url), nextStep_++, startsOver};
    places_.erase(std::remove(places_.begin(), places_.end(), place), places_.end());
    places_.push_back(std::move(place));
    return places_.back().step;
}

bool PendingMove::StepsDone(std::uint32_t step) {
    const std::size_t before = places_.size();
    places_.erase(std::remove_if(places_.begin(), places_.end(),
                                 [step](const PendingPlace& place) { return place.step <= step; }),
                  places_.end());
    return places_.size() != before;
}

std::vector<std::uint8_t> PendingMove::Encode() const {
    std::vector<std::uint8_t> out;
    if (places_.empty()) {
        return out;
    }
    const bool kinds = std::any_of(places_.begin(), places_.end(),
                                   [](const PendingPlace& place) { return !place.startsOver; });
    if (kinds) {
        out.assign(std::begin(kTagWithKinds), std::end(kTagWithKinds));
    } else {
        out.assign(std::begin(kTag), std::end(kTag));
    }
    out.push_back(static_cast<std::uint8_t>(places_.size()));
    for (const PendingPlace& place : places_) {
        PutText(out, place.name);
        PutText(out, place.urlKey);
        if (kinds) {
            out.push_back(place.startsOver ? 0 : 1);
        }
    }
    if (IsOtherLength(out.size())) {
        out.push_back(0);
    }
    return out;
}

PendingMove PendingMove::Decode(const std::vector<std::uint8_t>& bytes) {
    PendingMove move;
    if (bytes.size() < sizeof(kTag) + 1 || IsOtherLength(bytes.size())) {
        return move;
    }
    const bool kinds =
        std::equal(std::begin(kTagWithKinds), std::end(kTagWithKinds), bytes.begin());
    if (!kinds && !std::equal(std::begin(kTag), std::end(kTag), bytes.begin())) {
        return move;
    }
    const std::size_t count = bytes[sizeof(kTag)];
    std::size_t at = sizeof(kTag) + 1;
    std::vector<PendingPlace> places;
    for (std::size_t i = 0; i < count && i < kMaxPlaces; ++i) {
        PendingPlace place;
        if (!GetText(bytes, at, MAX_PATH, place.name) ||
            !GetText(bytes, at, kMaxUrlKey, place.urlKey)) {
            return move;
        }
        if (kinds) {
            if (at >= bytes.size() || bytes[at] > 1) {
                return move;
            }
            place.startsOver = bytes[at++] == 0;
        }
        place.step = move.nextStep_++;
        places.push_back(std::move(place));
    }
    const std::size_t left = bytes.size() - at;
    if (count > kMaxPlaces || left > 1 || (left == 1 && bytes[at] != 0)) {
        return PendingMove{};
    }
    move.places_ = std::move(places);
    return move;
}

std::wstring PendingUrlKey(const std::wstring& url) {
    // As the sidecar keeps it: without control characters, the user information masked.
    std::wstring clean;
    for (const wchar_t c : url) {
        if (c >= 0x20 && c != 0x7F) {
            clean.push_back(c);
        }
    }
    std::size_t start = 0;
    std::size_t at = 0;
    if (zu::win32::net::user_info_span(std::wstring_view(clean), start, at)) {
        clean = clean.substr(0, start) + L"***" + clean.substr(at);
    }
    return clean.size() <= kMaxUrlKey ? clean : std::wstring();
}

platform::critical_section_object& DownloadFilesLock() {
    static platform::critical_section_object lock;
    return lock;
}

bool FinishPendingMove(const std::wstring& folder, const std::wstring& name,
                       const std::wstring& url, const std::wstring& referenceUrl,
                       const std::vector<PendingPlace>& places) {
    const platform::object_lock filesHeld(DownloadFilesLock());
    const std::wstring target = JoinPath(folder, name);
    if (target.empty()) {
        return false;
    }
    const bool renamed = std::any_of(places.begin(), places.end(), [&](const PendingPlace& p) {
        return p.startsOver && _wcsicmp(p.name.c_str(), name.c_str()) != 0;
    });
    // Resumable: what a move cut short left at the name stays, the rest follows. The name
    // holding files that are not the record's (another task's or a user's, put there before
    // this task was loaded), neither they nor the record are touched, the places kept: the
    // task's start takes a free name first and has the record carried there.
    // Only a record of the task's URLs is carried or changed: another's at a name stays.
    const std::vector<std::wstring> urls = RecordUrls(url, places);
    platform::unique_handle carried;
    if (CarryRecordFiles(folder, name, target, places, urls, nullptr,
                         renamed ? &carried : nullptr) != 0) {
        return !LeftAtEarlierPlaces(folder, name, places, urls);
    }
    const bool left = LeftAtEarlierPlaces(folder, name, places, urls);
    if (!RecordAt(target)) {
        return !left;
    }
    // The record goes (with the partial file, unless that is known to be gone or not to be
    // the task's), whichever of the task's URLs it names still: one of another URL stays.
    // `gone`: the identity of the partial file deleted here, which the record names still.
    const auto dropRecord = [&](bool keepPartial, const std::string& gone) {
        const std::vector<std::string> made = MadeIdentities(nullptr, gone);
        UrlDeleteOwnTempfile(target.c_str(), url.c_str(), 0, keepPartial, made);
        for (const PendingPlace& place : places) {
            if (!place.urlKey.empty()) {
                UrlDeleteOwnTempfile(target.c_str(), place.urlKey.c_str(), 0, keepPartial, made);
            }
        }
    };
    // The start over of a new name begins at the first byte, held to what was known: the
    // partial file carried here is emptied through the handle that moved it.
    if (renamed && carried) {
        if (SetFilePointer(carried.get(), 0, nullptr, FILE_BEGIN) != 0 ||
            SetEndOfFile(carried.get()) == FALSE) {
            dropRecord(true, DeleteOwnOpenFile(carried.get()));
            return !left;
        }
    } else if (renamed && UrlEmptyTempfile(target.c_str(), urls) != 0) {
        dropRecord(false, {});
        return !left;
    }
    // The record takes the task's URL, rewritten only from one of the URLs it may name still
    // (rewriting one that names the task's already changes nothing).
    if (url.empty()) {
        return !left;
    }
    for (const PendingPlace& place : places) {
        if (!place.urlKey.empty() && place.urlKey != PendingUrlKey(url) &&
            EngineUpdateDatafile(target.c_str(), place.urlKey.c_str(), url.c_str(),
                                 referenceUrl.c_str()) == 0) {
            break;
        }
    }
    return !left;
}

void GatherPendingRecord(const std::wstring& folder, const std::wstring& name,
                         const std::vector<PendingPlace>& places,
                         const std::vector<FileStamp>* ownPartials) {
    const std::wstring target = JoinPath(folder, name);
    if (target.empty()) {
        return;
    }
    const std::vector<std::wstring> urls = RecordUrls(L"", places);
    CarryRecordFiles(folder, name, target, places, urls, ownPartials);
    for (auto place = places.rbegin(); place != places.rend(); ++place) {
        const std::wstring there = JoinPath(folder, place->name);
        if (IsEarlierPlace(there, place->name, name, ownPartials) && RecordAt(there)) {
            UrlMoveTempfiles(there.c_str(), there.c_str(), target.c_str(), INVALID_HANDLE_VALUE,
                             urls);
        }
    }
}

std::vector<std::wstring> TempFilesToDelete(const std::wstring& folder, const std::wstring& name,
                                            const std::vector<PendingPlace>& places,
                                            const std::vector<FileStamp>* ownPartials) {
    std::vector<std::wstring> files;
    for (const std::wstring& target : TargetsOf(folder, name, places)) {
        const bool othersPartial = ownPartials != nullptr && IsOthersPartial(target, *ownPartials);
        const std::vector<std::wstring> temps = EngineTempFilesOf(target);
        // The partial file first, then its record.
        files.insert(files.end(), temps.begin() + (othersPartial && !temps.empty() ? 1 : 0),
                     temps.end());
    }
    return files;
}

void AddPartialFilesAt(const std::wstring& folder, const std::wstring& name,
                       const std::vector<PendingPlace>& places, std::uint64_t atLeast,
                       std::uint64_t atMost, std::vector<FileStamp>& made,
                       const std::vector<std::wstring>& urls) {
    const std::vector<std::wstring> targets = TargetsOf(folder, name, places);
    // A partial file beside no record is the download's only while its record at another of
    // its places names it (a move cut short between its two renames: the partial file goes
    // first); anyone's file may lie at a name the download has not written yet.
    const auto namedElsewhere = [&targets](const std::wstring& at, const FileStamp& found) {
        return std::any_of(targets.begin(), targets.end(), [&](const std::wstring& other) {
            return other != at && RecordedPartial(other, found) == RecordedFile::kIt;
        });
    };
    // The very file a record of the download's URLs beside it names is the one its engine
    // wrote, whatever its size (an engine ended by a kill wrote past what the task stored).
    const auto namedBeside = [&urls](const std::wstring& at, const FileStamp& found) {
        std::string named;
        return !urls.empty() &&
               UrlTempfileIdentity(at.c_str(), named, urls) == ferrowin::kFileNamed &&
               named == RecordedIdentity(found);
    };
    for (const std::wstring& target : targets) {
        const std::vector<std::wstring> temps = EngineTempFilesOf(target);
        FileStamp found;
        if (temps.empty() || !StampOf(temps.front(), found) ||
            (found.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || IsOneOfMadeFiles(made, found) ||
            ((found.size < atLeast || found.size > atMost) && !namedBeside(target, found))) {
            continue;
        }
        const RecordedFile recorded = RecordedPartial(target, found);
        if (recorded == RecordedFile::kIt || recorded == RecordedFile::kUntold ||
            (recorded == RecordedFile::kNoRecord && namedElsewhere(target, found))) {
            made.push_back(found);
        }
    }
}

void AddPartialNamesLyingAt(const std::wstring& folder, const std::wstring& name,
                            const std::vector<PendingPlace>& places,
                            std::vector<std::wstring>& lying) {
    for (const std::wstring& target : TargetsOf(folder, name, places)) {
        const std::vector<std::wstring> temps = EngineTempFilesOf(target);
        if (!temps.empty() &&
            GetFileAttributesW(temps.front().c_str()) != INVALID_FILE_ATTRIBUTES) {
            lying.push_back(temps.front());
        }
    }
}

}  // namespace download
