// The engine steps of a task's engine commands (engine queue's worker). Commands bound to a
// task's engine task carry its handle; the handle table turns it into the engine's id at run
// time, so a command whose engine task is gone does nothing and fails.
#include <algorithm>
#include <cstring>
#include <vector>

#include "download/core/engine/engine_api.h"
#include "download/core/engine/engine_task_handle_table.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/pending_move.h"
#include "download/core/tasks/task_commands.h"
#include "utility/filesystem.h"

namespace download {

namespace {

// The engine id of `handle`; false when it is absent or not bound yet.
bool EngineIdOf(std::int32_t handle, std::int32_t& id) {
    if (handle <= 0) {
        return false;
    }
    return EngineTaskHandleTable::Instance().Lookup(static_cast<std::uint32_t>(handle), id) &&
           id != EngineTaskHandleTable::kUnbound;
}

bool StartsWithRtsp(const std::wstring& url) {
    if (url.size() < 4) {
        return false;
    }
    static constexpr wchar_t kScheme[] = L"rtsp";
    for (std::size_t i = 0; i < 4; ++i) {
        wchar_t c = url[i];
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
        if (c != kScheme[i]) {
            return false;
        }
    }
    return true;
}

// Deletes the whole file the engine task `id` finished under `name` at `path` (`size` bytes), as
// the engine tells it now: the file is opened first, the engine then tells its download complete
// only while its own whole file lies at the name, and the file goes by that handle when it is
// still the one at the name, of that size. Another put in its place, whatever its size, stays.
// The identity of the file deleted (empty: none).
std::string DeleteFinishedFile(std::int32_t id, const std::wstring& path, const std::wstring& name,
                               std::uint64_t size) {
    const platform::unique_handle file(OpenToTake(path));
    strathmere::TaskInfo now{};
    FileStamp opened;
    FileStamp there;
    if (!file || EngineQueryTaskInfo(id, &now) != 0 || now.state != strathmere::kStateSucceeded ||
        EngineFileName(now) != name || now.file_size != size || !StampOfOpen(file.get(), opened) ||
        opened.size != size || !StampOf(path, there) || !(there.id == opened.id)) {
        return {};
    }
    return DeleteOwnOpenFile(file.get());
}

}  // namespace

void TaskEngineCommand::StartOver() {
    // text: folder, text2: the task's name when its file there is its own (else empty),
    // text3: URL, text4: reference URL, text5: the name it starts over under (empty: the same),
    // value2: 1 when the task recorded that its engine made the file.
    auto& table = EngineTaskHandleTable::Instance();
    std::wstring name = text2;
    bool made = value2 != 0;
    std::int32_t id = EngineTaskHandleTable::kUnbound;
    // The task's engine task finished its file before the start over reached it (it runs after
    // the task's rows are stored): that file is the task's own, fetched anew like any other.
    bool finished = false;
    std::string gone;
    // The partial files the download made (when the ask took them): a record naming one is its
    // own wherever that file went.
    const std::vector<FileStamp>* asked = askedPartials ? &askedPartials->own : nullptr;
    if (EngineIdOf(engineTaskId, id)) {
        strathmere::TaskInfo last{};
        if (EngineQueryTaskInfo(id, &last) == 0 && last.file_created != 0) {
            name = EngineFileName(last);
            made = true;
            finished = last.state == strathmere::kStateSucceeded;
            // The engine's whole file is the task's own, fetched anew like any other.
            if (finished && IsPlainFileName(name)) {
                gone = DeleteFinishedFile(id, JoinPath(text, name), name, last.file_size);
            }
        }
        EngineDeleteTask(id);
    }
    if (engineTaskId > 0) {
        table.Remove(static_cast<std::uint32_t>(engineTaskId));
    }
    succeeded = true;
    const std::wstring target = JoinPath(text, name);
    if (target.empty()) {
        return;
    }
    const platform::object_lock filesHeld(DownloadFilesLock());
    if (finished) {
        // The engine's partial file became the whole file (gone above): one at its name now is
        // another's, and only a record of the download's URL is the download's.
        UrlDeleteOwnTempfile(target.c_str(), text3.c_str(), 0, true, MadeIdentities(asked, gone));
        return;
    }
    // A partial file put at the name since the start over was asked is another's: it is
    // neither continued, moved nor emptied, and the download's record goes alone (the new
    // download begins without it).
    if (askedPartials && IsOthersPartialSince(target, *askedPartials)) {
        UrlDeleteOwnTempfile(target.c_str(), text3.c_str(), 0, true, MadeIdentities(asked));
        return;
    }
    // The files are the task's own download when the engine takes them as the continuation of
    // the task's URL (unfinished, under that very name); anything else at the name is not
    // touched, but for a partial file the task's engine task made, which goes as before.
    // The partial file the engine takes is the one lying there before it is asked: it is known
    // again by the handle that empties and moves it.
    const std::wstring partialPath = EngineTempFilesOf(target).front();
    FileStamp looked;
    const bool partialLay = StampOf(partialPath, looked);
    bool own = false;
    std::int32_t probe = kNoEngineTask;
    if (EngineCreateContinuedTask(text3.c_str(), text4.c_str(), text.c_str(), name.c_str(),
                                  &probe) == 0 &&
        probe != kNoEngineTask) {
        strathmere::TaskInfo info{};
        own = EngineQueryTaskInfo(probe, &info) == 0 && info.state != strathmere::kStateSucceeded &&
              EngineFileName(info) == name;
        EngineDeleteTask(probe);
    }
    // The next engine task is made under the next name, or the task's own.
    const std::wstring next = text5.empty() ? text2 : text5;
    if (!own || next.empty()) {
        if (made) {
            DiscardTempFilesAsked(target, text3, askedPartials ? &*askedPartials : nullptr);
        }
        return;
    }
    // What the engine knew of the file (its validators and size) stays beside an emptied
    // partial file, under the name the task starts over with: the new download begins at its
    // first byte and every answer is held to what was known, as after the engine's own start
    // over.
    // Emptied and moved through one handle, known by it to be the file looked at: a file put
    // at its name since is another's and stays, and the record goes alone.
    platform::unique_handle partial;
    if (partialLay) {
        partial.reset(OpenToTake(partialPath, true));
        if (FileStamp there; !partial || !StampOfOpen(partial.get(), there) ||
                             !IsSameMadeFile(looked, there) ||
                             RecordedPartial(target, there) == RecordedFile::kNotIt) {
            UrlDeleteOwnTempfile(target.c_str(), text3.c_str(), 0, true, MadeIdentities(asked));
            return;
        }
    }
    const auto deleteOwnFiles = [&] {
        UrlDeleteOwnTempfile(
            target.c_str(), text3.c_str(), 0, true,
            MadeIdentities(asked, partial ? DeleteOwnOpenFile(partial.get()) : std::string()));
    };
    std::wstring kept = target;
    if (next != name) {
        kept = JoinPath(text, next);
        if (kept.empty() || UrlMoveTempfiles(target.c_str(), kept.c_str(), partial.get()) != 0) {
            // The new name is taken by a file that is not the download's (put there since the
            // name was asked: a whole file, or a partial file or record alone): the record
            // stays where it lies, its place still listed, and the task's start carries it to
            // the free name it takes. A pair of the engine's files there is the download's
            // own, made there meanwhile: the record here is the older one and goes.
            const auto lies = [](const std::wstring& path) {
                return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
            };
            const std::vector<std::wstring> there = EngineTempFilesOf(kept);
            if (!kept.empty() && there.size() == 2 &&
                (lies(kept) || lies(there[0]) != lies(there[1]))) {
                succeeded = false;
                return;
            }
            deleteOwnFiles();
            return;
        }
    }
    if (partial && (SetFilePointer(partial.get(), 0, nullptr, FILE_BEGIN) != 0 ||
                    SetEndOfFile(partial.get()) == FALSE)) {
        UrlDeleteOwnTempfile(kept.c_str(), text3.c_str(), 0, true,
                             MadeIdentities(asked, DeleteOwnOpenFile(partial.get())));
    }
}

void TaskEngineCommand::ChangeUrl() {
    // text: folder, text2: the task's name, text3: URL, text4: reference URL, text5: the URL
    // the engine was given so far, value: 1 when the task recorded that its engine made the
    // file at its name.
    std::wstring name = text2;
    bool own = value != 0;
    std::int32_t id = EngineTaskHandleTable::kUnbound;
    if (EngineIdOf(engineTaskId, id)) {
        // The engine task downloads under the name it gave its file, whatever name the task
        // has seen so far.
        strathmere::TaskInfo info{};
        if (EngineQueryTaskInfo(id, &info) == 0) {
            if (info.file_name_length != 0) {
                name = EngineFileName(info);
            }
            own = true;
        }
    }
    if (!own) {
        // A record at the name that no engine task holds and the task did not record making
        // (what a start over kept, a partial file of an earlier run) is the task's own only
        // when the engine takes it as the continuation of the task's URL.
        std::int32_t probe = kNoEngineTask;
        if (EngineCreateContinuedTask(text5.c_str(), text4.c_str(), text.c_str(), name.c_str(),
                                      &probe) == 0 &&
            probe != kNoEngineTask) {
            strathmere::TaskInfo info{};
            own = EngineQueryTaskInfo(probe, &info) == 0 &&
                  info.state != strathmere::kStateSucceeded && EngineFileName(info) == name;
            EngineDeleteTask(probe);
        }
    }
    const std::wstring target = JoinPath(text, name);
    succeeded =
        own && !target.empty() &&
        EngineUpdateDatafile(target.c_str(), text5.c_str(), text3.c_str(), text4.c_str()) == 0;
}

void TaskEngineCommand::Run() {
    succeeded = false;
    EngineApi::Instance().Load();
    if (!IsEngineLoaded()) {
        if (op_ == TaskEngineOp::kCreateNewTask || op_ == TaskEngineOp::kCreateContinuedTask) {
            EngineTaskHandleTable::Instance().Remove(static_cast<std::uint32_t>(engineTaskId));
        }
        return;
    }
    auto& table = EngineTaskHandleTable::Instance();
    const auto handle = static_cast<std::uint32_t>(engineTaskId);
    std::int32_t id = EngineTaskHandleTable::kUnbound;
    switch (op_) {
        case TaskEngineOp::kCreateNewTask:
        case TaskEngineOp::kCreateContinuedTask: {
            // text: URL, text2: reference URL, text3: description, text4: folder, text5: name.
            if (!IsPlainFileName(text5)) {
                table.Remove(handle);
                return;
            }
            std::int32_t created = kNoEngineTask;
            const std::wstring target = JoinPath(text4, text5);
            // askedPartials: what lay at the task's names when it asked; a partial file put at
            // the name since is another's: never continued nor deleted (the engine gives the
            // task a free name).
            bool othersPartial =
                askedPartials && !target.empty() && IsOthersPartialSince(target, *askedPartials);
            bool made = false;
            if (op_ == TaskEngineOp::kCreateContinuedTask) {
                std::int32_t continued = strathmere::kNoTask;
                if (!othersPartial) {
                    continued = EngineCreateContinuedTask(text.c_str(), text2.c_str(),
                                                          text4.c_str(), text5.c_str(), &created);
                }
                made = continued == 0 && created != kNoEngineTask;
                // An engine not started yet refuses every task: the partial file is not told
                // to be no continuation, and stays for a start once it runs.
                if (!made && continued == strathmere::kNotInitialised) {
                    table.Remove(handle);
                    return;
                }
                // The engine takes the partial file lying at the name when it makes the task:
                // one put there after the look above is another's, and the task is made anew.
                if (made && askedPartials && IsOthersPartialSince(target, *askedPartials)) {
                    EngineDeleteTask(created);
                    made = false;
                    othersPartial = true;
                }
                if (!made) {
                    created = kNoEngineTask;
                    if (!target.empty()) {
                        UrlDeleteOwnTempfile(
                            target.c_str(), text.c_str(), 0, othersPartial,
                            MadeIdentities(askedPartials ? &askedPartials->own : nullptr));
                    }
                    ferrowin::UrlRecord record{};
                    if (UrlParse(text.c_str(), record) == 0) {
                        made = EngineCreateNewTask(text.c_str(), text2.c_str(), nullptr,
                                                   text4.c_str(), text5.c_str(), &created) == 0 &&
                               created != kNoEngineTask;
                    }
                }
            } else {
                if (value != 0 && !target.empty()) {
                    UrlDeleteOwnTempfile(
                        target.c_str(), text.c_str(), 0, othersPartial,
                        MadeIdentities(askedPartials ? &askedPartials->own : nullptr));
                }
                made = EngineCreateNewTask(text.c_str(), text2.c_str(), text3.c_str(),
                                           text4.c_str(), text5.c_str(), &created) == 0 &&
                       created != kNoEngineTask;
            }
            if (made && table.Bind(handle, created)) {
                succeeded = true;
            } else {
                if (made) {
                    EngineDeleteTask(created);
                }
                table.Remove(handle);
            }
            return;
        }
        case TaskEngineOp::kDeleteFile: {
            // value: status, text: folder, text2: name, text3: URL, text4: reference URL,
            // size: file size, size2: downloaded size, value2: download seconds; a file
            // written after writtenNotAfter is not the task's and stays.
            const std::wstring target = JoinPath(text, text2);
            if (target.empty()) {
                return;
            }
            const ContentIdBytes& bytes = cid;
            if (value == TS_Succeeded) {
                if (EngineNotifyHubDeleted(target.c_str(), bytes.data(),
                                           static_cast<std::uint32_t>(size),
                                           static_cast<std::uint32_t>(size >> 32)) == 0) {
                    // A file already gone is as good as deleted; one that is not the file the
                    // delete was made for, as it was then (put at the name since, or written
                    // since), is not the task's.
                    // Known by the handle that deletes it: a file put at the name after the
                    // look stays. A folder there is no file to delete: the delete fails, unless
                    // only the held file was meant and the folder is not what was held.
                    const auto isIt = [this](const FileStamp& there) {
                        return !onlyHeldFile || (hold != nullptr && IsStampedFile(*hold, there));
                    };
                    const DWORD attributes = GetFileAttributesW(target.c_str());
                    if (FileStamp there; attributes != INVALID_FILE_ATTRIBUTES &&
                                         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                        succeeded = StampOf(target, there) && !isIt(there);
                    } else {
                        succeeded = DeleteFileWhenIt(target, [&isIt, this](const FileStamp& there) {
                                        return isIt(there) && WrittenInTime(there);
                                    }) != TakenFile::kFailed;
                    }
                }
                return;
            }
            const std::uint32_t percent =
                size == 0 ? 0 : static_cast<std::uint32_t>(size2 * 100 / size);
            if (EngineNotifyDelUncompTask(text3.c_str(), text4.c_str(), percent, bytes.data(),
                                          static_cast<std::uint32_t>(size),
                                          static_cast<std::uint32_t>(size >> 32), value2) == 0) {
                // A new name or URL whose step had not run: the record is brought to the name
                // from where it may lie, and may still name an earlier URL.
                const std::vector<FileStamp>* own = ownPartials ? &*ownPartials : nullptr;
                const platform::object_lock filesHeld(DownloadFilesLock());
                GatherPendingRecord(text, text2, pendingPlaces, own);
                // Only the download's own files: another download's, or the user's, stay. A
                // partial file the download did not make is not its own, whatever record lies
                // beside it; the one it made is known by the handle that deletes it (a file put
                // at its name after any look stays), and its record goes once it is gone.
                // The same at every earlier place: a record that could not be brought to the
                // name (another's file lies at its new name) stays there with its partial file.
                std::vector<std::wstring> places{target};
                for (const PendingPlace& place : pendingPlaces) {
                    const std::wstring there = JoinPath(text, place.name);
                    if (!there.empty() &&
                        std::none_of(places.begin(), places.end(), [&there](const auto& at) {
                            return _wcsicmp(at.c_str(), there.c_str()) == 0;
                        })) {
                        places.push_back(there);
                    }
                }
                const bool keepPartial = own != nullptr;
                bool partialStays = false;
                succeeded = true;
                // The whole file the download's engine finished at its name before its task was
                // told (the process ended first): its record of the download's URLs names it
                // there. It goes as it was then, and the record with it.
                std::string finished;
                if (const std::vector<std::wstring> urls = RecordUrls(text3, pendingPlaces);
                    !urls.empty() &&
                    UrlTempfileIdentity(target.c_str(), finished, urls) == ferrowin::kFileNamed) {
                    const TakenFile whole =
                        DeleteFileWhenIt(target, [&finished, this](const FileStamp& there) {
                            return RecordedIdentity(there) == finished && WrittenInTime(there);
                        });
                    if (whole == TakenFile::kFailed) {
                        succeeded = false;
                        return;
                    }
                    if (whole != TakenFile::kDone) {
                        finished.clear();
                    }
                } else {
                    finished.clear();
                }
                for (const std::wstring& at : places) {
                    std::string gone;
                    if (own != nullptr) {
                        const TakenFile partial = DeleteFileWhenIt(
                            EngineTempFilesOf(at).front(),
                            [own, this, &gone](const FileStamp& there) {
                                gone = RecordedIdentity(there);
                                return IsOneOfMadeFiles(*own, there) && WrittenInTime(there);
                            });
                        if (partial == TakenFile::kFailed) {
                            partialStays = true;
                            succeeded = false;
                            continue;
                        }
                        if (partial != TakenFile::kDone) {
                            gone.clear();
                        }
                    }
                    std::vector<std::string> made = MadeIdentities(own, gone);
                    if (!finished.empty()) {
                        made.push_back(finished);
                    }
                    if (UrlDeleteOwnTempfile(at.c_str(), text3.c_str(), writtenNotAfter,
                                             keepPartial, made) != 0) {
                        succeeded = false;
                    }
                    for (const PendingPlace& place : pendingPlaces) {
                        if (!place.urlKey.empty() &&
                            UrlDeleteOwnTempfile(at.c_str(), place.urlKey.c_str(), writtenNotAfter,
                                                 keepPartial, made) != 0) {
                            succeeded = false;
                        }
                    }
                }
                if (partialStays) {
                    return;
                }
                // A whole file the download's engine finished unseen, as it was then.
                if (own != nullptr && DeleteFileWhenIt(target, [own](const FileStamp& whole) {
                                          return std::any_of(own->begin(), own->end(),
                                                             [&whole](const FileStamp& made) {
                                                                 return IsStampedFile(made, whole);
                                                             });
                                      }) == TakenFile::kFailed) {
                    succeeded = false;
                }
            }
            return;
        }
        case TaskEngineOp::kReleaseTask:
            if (value == kReleaseToStartOver) {
                StartOver();
                return;
            }
            // A release waiting for a status write lets the engine task go only once that
            // write reached the file: until then the engine keeps what tells the file complete.
            if (onlyWhenStored && !onlyWhenStored->load()) {
                return;
            }
            break;
        case TaskEngineOp::kChangeUrl:
            ChangeUrl();
            return;
        case TaskEngineOp::kFinishPendingMove:
            // text: folder, text2: name, text3: URL, text4: reference URL.
            succeeded = FinishPendingMove(text, text2, text3, text4, pendingPlaces);
            return;
        default:
            break;
    }
    if (!EngineIdOf(engineTaskId, id)) {
        return;
    }
    switch (op_) {
        case TaskEngineOp::kStartTask:
            succeeded = EngineStartTask(id) == 0;
            break;
        case TaskEngineOp::kStopTask:
            rawResult = EngineStopTask(id);
            succeeded = rawResult == 0;
            break;
        case TaskEngineOp::kReleaseTask: {
            // value: 1 to discard the partial file the engine made (text: the save folder),
            // under the name the engine gives it; deleted once the engine task is gone, after
            // which the engine touches it no more. kReleaseDiscardingAll: also the whole file
            // when the engine task finished it.
            std::wstring partial;
            strathmere::TaskInfo last{};
            if (value != 0 && EngineQueryTaskInfo(id, &last) == 0 && last.file_created != 0) {
                partial = JoinPath(text, EngineFileName(last));
            }
            // The file the engine finished there, as it tells it now.
            if (value == kReleaseDiscardingAll && last.state == kEngineFinished &&
                !partial.empty()) {
                DeleteFinishedFile(id, partial, EngineFileName(last), last.file_size);
            }
            succeeded = EngineDeleteTask(id) == 0;
            table.Remove(handle);
            if (succeeded && !partial.empty()) {
                const platform::object_lock filesHeld(DownloadFilesLock());
                DiscardTempFilesAsked(partial, text3, askedPartials ? &*askedPartials : nullptr,
                                      last.state == kEngineFinished);
            }
            break;
        }
        case TaskEngineOp::kCookie:
            succeeded = EngineSetCookie(id, text.c_str()) == 0;
            break;
        case TaskEngineOp::kFileName:
            succeeded = EngineSetFileName(id, text.c_str()) == 0;
            break;
        case TaskEngineOp::kCompleteFileName:
            succeeded = EngineSetCompleteFileName(id, text.c_str()) == 0;
            break;
        case TaskEngineOp::kResourceUsageStrategy:
            succeeded = EngineSetResUseStrategy(id, static_cast<std::int32_t>(value)) == 0;
            break;
        case TaskEngineOp::kResourceReportStrategy:
            succeeded = EngineSetReportStrategy(id, static_cast<std::int32_t>(value)) == 0;
            break;
        case TaskEngineOp::kOriginThreadCount:
            succeeded = EngineSetThreadNum(id, static_cast<std::int32_t>(value),
                                           static_cast<std::int32_t>(value2)) == 0;
            break;
        case TaskEngineOp::kPriority:
            succeeded = EngineSetTaskType(id, static_cast<std::int32_t>(value)) == 0;
            break;
        case TaskEngineOp::kProxy: {
            strathmere::ProxyRecord record{};
            if (bytes.size() != sizeof(record)) {
                break;
            }
            std::memcpy(&record, bytes.data(), sizeof(record));
            succeeded = EngineSetProxyInfo(id, value, record.type == 0 ? nullptr : &record) == 0;
            break;
        }
        case TaskEngineOp::kRequestHeader:
            succeeded = true;
            break;
        case TaskEngineOp::kRequestBuffer: {
            // bytes: the task's data block, handed on NUL-terminated beside the 628-byte
            // record of a handed-over socket (zero without one).
            std::vector<std::uint8_t> protocol(strathmere::kAdditionInfoSize, 0);
            if (record.size() == protocol.size()) {
                protocol = record;
            }
            std::vector<char> block(bytes.begin(), bytes.end());
            block.push_back('\0');
            succeeded = EngineSetAdditionInfo(id, protocol.data(), block.data(),
                                              static_cast<std::uint32_t>(bytes.size())) == 0;
            break;
        }
        case TaskEngineOp::kPoll: {
            if (EngineQueryTaskInfo(id, &info) != 0) {
                break;
            }
            if (StartsWithRtsp(text)) {
                info.using_resource_count = 1;
            }
            const bool finished = info.state > 2;
            if (finished) {
                info.using_resource_count = 0;
                info.additional_resource_count = 0;
                info.total_resource_count = 0;
                info.server_resource_count = 0;
            }
            if (info.state == 12) {
                EngineGetFailureDetail(id, &failureCode);
            }
            gcidReceived = EngineGetTaskGcid(id, gcid.data()) == 0;
            if (info.cid_valid != 0 && EngineQueryPartCid(id, cid.data()) != 0) {
                info.cid_valid = 0;
            }
            // A finished download's engine task stays until the task has stored its status
            // (CP2spTask::ReleaseEngineTaskOnceStored lets it go then).
            if (finished && info.state != strathmere::kStateSucceeded) {
                EngineDeleteTask(id);
                table.Remove(handle);
            }
            queryTick = GetTickCount();
            if (queryTick == 0) {
                queryTick = 1;
            }
            succeeded = true;
            break;
        }
        default:
            break;
    }
}

}  // namespace download
