// The finished files a task's delete is on its way to remove, known by the file itself (its
// volume and index), however a path to it is written (a prefix, a link, a trailing dot, another
// drive's name for the folder): an import of one of them is kept out, as the file it names
// would be gone. Any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"

namespace download {

class FilesBeingDeleted {
  public:
    // Announces the file at `path` (nothing when there is none) as being deleted until the
    // returned hold is let go: hand it to the delete, whose end lets it go.
    static std::shared_ptr<void> Announce(const std::shared_ptr<FilesBeingDeleted>& self,
                                          const std::wstring& path);
    // Whether the file at `path` is being deleted.
    bool Holds(const std::wstring& path) const;

  private:
    struct FileId {
        unsigned long volume = 0;
        unsigned long high = 0;
        unsigned long low = 0;
        bool operator==(const FileId&) const = default;
    };
    static bool IdOf(const std::wstring& path, FileId& id);

    mutable platform::critical_section_object lock_;
    std::vector<FileId> ids_ GUARDED_BY(lock_);
};

}  // namespace download
