#include "download/core/tasks/files_being_deleted.h"

#include <algorithm>

#include "platform/files.h"

namespace download {

bool FilesBeingDeleted::IdOf(const std::wstring& path, FileId& id) {
    if (path.empty()) {
        return false;
    }
    const HANDLE file =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool read = GetFileInformationByHandle(file, &info) != FALSE;
    CloseHandle(file);
    if (!read) {
        return false;
    }
    id = FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return true;
}

std::shared_ptr<void> FilesBeingDeleted::Announce(const std::shared_ptr<FilesBeingDeleted>& self,
                                                  const std::wstring& path) {
    FileId id;
    if (self == nullptr || !IdOf(path, id)) {
        return nullptr;
    }
    {
        const platform::object_lock hold(self->lock_);
        self->ids_.push_back(id);
    }
    return std::shared_ptr<void>(nullptr, [self, id](void*) {
        const platform::object_lock hold(self->lock_);
        const auto found = std::find(self->ids_.begin(), self->ids_.end(), id);
        if (found != self->ids_.end()) {
            self->ids_.erase(found);
        }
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
    FileId id;
    if (!IdOf(path, id)) {
        return false;
    }
    const platform::object_lock hold(lock_);
    return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

}  // namespace download
