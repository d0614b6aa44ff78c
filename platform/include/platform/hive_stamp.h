// A stamp of the file that holds a registry root, for callers that keep what they read from the
// registry and must know when to read it again. The stamp is the registry's own count of the
// changes it saw in the root's file: every write of this process, and every replacement of the
// file by another process, which the registry sees (and reloads) on its next read. So a stamp
// that is still current means a fresh read would give what was read when it was taken. Not a
// Windows function.
#pragma once

#include <cstdint>
#include <string>

#include "platform/types.h"

namespace platform {

class HiveStamp {
  public:
    HiveStamp() = default;  // an empty stamp, never current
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
    std::string path_;  // the file the registry had loaded
    std::uint64_t changes_ = 0;
};

}  // namespace platform
