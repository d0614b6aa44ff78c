#include "download/core/tasks/files_being_deleted.h"

#include <algorithm>
#include <new>
#include <utility>

#include "download/core/engine/engine_api.h"
#include "platform/files.h"

namespace download {

namespace {

// The file at `path` opened to be known by (a folder too), or INVALID_HANDLE_VALUE.
HANDLE OpenToKnow(const std::wstring& path) {
    if (path.empty()) {
        return INVALID_HANDLE_VALUE;
    }
    // A folder that took the name has an identity too: a delete made for it fails.
    return CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IdentityOfOpen(HANDLE file, FileIdentity& id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info) == FALSE) {
        return false;
    }
    id = FileIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

}  // namespace

bool IdentityOf(const std::wstring& path, FileIdentity& id) {
    const HANDLE file = OpenToKnow(path);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool read = IdentityOfOpen(file, id);
    CloseHandle(file);
    return read;
}

FileDeleteHold FilesBeingDeleted::Announce(const std::shared_ptr<FilesBeingDeleted>& self,
                                           const std::wstring& path) {
    // The file stays open while it is announced: its identity is not given to another file
    // (one made at its name once it is gone, say) before the announcement ends.
    const HANDLE file = self != nullptr ? OpenToKnow(path) : INVALID_HANDLE_VALUE;
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    auto* id = new (std::nothrow) FileIdentity;
    if (id == nullptr || !IdentityOfOpen(file, *id)) {
        delete id;
        CloseHandle(file);
        return nullptr;
    }
    {
        const platform::object_lock hold(self->lock_);
        self->ids_.push_back(*id);
    }
    // The stored destroys' holds live in `self`: they keep no strong reference back.
    const std::weak_ptr<FilesBeingDeleted> owner = self;
    return FileDeleteHold(id, [owner, file](const FileIdentity* held) {
        if (const std::shared_ptr<FilesBeingDeleted> files = owner.lock()) {
            const platform::object_lock hold(files->lock_);
            const auto found = std::find(files->ids_.begin(), files->ids_.end(), *held);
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
        if (ids_.empty()) {
            return false;
        }
    }
    FileIdentity id;
    if (!IdentityOf(path, id)) {
        return false;
    }
    const platform::object_lock hold(lock_);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

void FilesBeingDeleted::AnnounceStored(const std::shared_ptr<FilesBeingDeleted>& self,
                                       std::int64_t taskId, const std::wstring& path,
                                       std::uint64_t writtenNotAfter) {
    if (self == nullptr) {
        return;
    }
    // A file written after the deletes were sent is not the task's: the destroy leaves it.
    FileDeleteHold announced;
    if (!FileWrittenAfter(path.c_str(), writtenNotAfter)) {
        announced = Announce(self, path);
    }
    // Let go of outside the lock: the hold it replaces takes the lock to end.
    FileDeleteHold replaced;
    const platform::object_lock hold(self->lock_);
    replaced = std::exchange(self->stored_[taskId], std::move(announced));
}

void FilesBeingDeleted::HoldStored(std::int64_t taskId, FileDeleteHold hold) {
    FileDeleteHold replaced;
    const platform::object_lock locked(lock_);
    replaced = std::exchange(stored_[taskId], std::move(hold));
}

bool FilesBeingDeleted::StoredHold(std::int64_t taskId, FileDeleteHold& hold) const {
    const platform::object_lock locked(lock_);
    const auto found = stored_.find(taskId);
    if (found == stored_.end()) {
        return false;
    }
    hold = found->second;
    return true;
}

void FilesBeingDeleted::DropStored(std::int64_t taskId) {
    FileDeleteHold dropped;
    const platform::object_lock hold(lock_);
    if (const auto found = stored_.find(taskId); found != stored_.end()) {
        dropped = std::move(found->second);
        stored_.erase(found);
    }
}

void FilesBeingDeleted::ForgetStored() {
    std::map<std::int64_t, FileDeleteHold> forgotten;
    const platform::object_lock hold(lock_);
    forgotten.swap(stored_);
}

}  // namespace download
