// A stamp of the file that holds a registry root, for callers that keep what they read from the
// registry and must know when to read it again. Every registry write, by this process or
// another, replaces the root's file, so a stamp that is still current means no write came since
// it was taken. The stamp keeps the file it saw open, so no later file can take over that
// file's identity while the stamp lives. Not a Windows function.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace platform {

class HiveStamp {
  public:
    HiveStamp() = default;  // an empty stamp, never current
    ~HiveStamp();
    HiveStamp(HiveStamp&& other) noexcept;
    HiveStamp& operator=(HiveStamp&& other) noexcept;
    HiveStamp(const HiveStamp&) = delete;
    HiveStamp& operator=(const HiveStamp&) = delete;

    // The stamp of HKEY_LOCAL_MACHINE's or HKEY_CURRENT_USER's file as it is now (a missing file
    // is stamped as missing); an empty stamp for any other key.
    static HiveStamp Take(HKEY root);

    // True while the root's file of the current machine folder is the one stamped, unchanged.
    bool IsCurrent() const;

  private:
    HKEY root_ = nullptr;
    std::string path_;
    int fd_ = -1;  // the stamped file, held open; -1 when it was missing
    bool exists_ = false;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::int64_t size_ = 0;
    std::int64_t mtimeNs_ = 0;
};

}  // namespace platform
