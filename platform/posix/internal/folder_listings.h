// The listings the case-insensitive path look-ups keep of folders, told of the entries this
// process makes, renames and deletes so that a folder being filled is not listed again for each
// new name. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace platform::detail {

// A change of the entries at a few host paths, made between the construction and the end of this
// object. Where a kept listing of a path's folder was the folder's listing just before the change,
// the listing keeps what each name holds afterwards (read again, whether the change succeeded or
// not); any other listing of those folders is dropped.
class FolderChange {
  public:
    FolderChange(std::initializer_list<std::string> hostPaths);
    ~FolderChange();
    FolderChange(const FolderChange&) = delete;
    FolderChange& operator=(const FolderChange&) = delete;

  private:
    struct Stamp {
        bool known = false;
        dev_t device = 0;
        ino_t inode = 0;
        std::int64_t mtimeNs = 0;
        std::int64_t ctimeNs = 0;
    };
    struct Name {
        std::string folder;
        std::string leaf;
        Stamp before;
    };
    std::vector<Name> names_;
};

}  // namespace platform::detail
