// The registry file format of a machine folder (system.reg, user.reg): an in-memory tree of
// keys and values, its parser and its writer. Names are UTF-16 units, compared ignoring case;
// value data are the raw bytes as stored (text as UTF-16LE). No locking: callers serialise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace platform::detail {

// Orders names the way the registry does: by their upper-case form.
struct RegNameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
};
bool RegNameEqual(const std::u16string& a, const std::u16string& b);

struct RegValue {
    std::u16string name;  // as first written; empty for the default value
    DWORD type = 0;
    std::string data;  // raw bytes
};

struct RegKey {
    std::u16string name;
    std::uint64_t seconds = 0;      // key line stamp (seconds since 1970)
    bool hasTime = false;           // a "#time=" line is present
    std::uint64_t fileTime = 0;     // its value (100 ns units since 1601)
    std::vector<std::string> meta;  // other "#..." lines (#class, #link, ...), kept as read
    std::map<std::u16string, std::unique_ptr<RegKey>, RegNameLess> subkeys;
    std::map<std::u16string, RegValue, RegNameLess> values;

    RegKey* Find(const std::u16string& child) const;
    // The child, created (stamped with the current time) when absent.
    RegKey* Ensure(const std::u16string& child, bool* created = nullptr);
    void Touch();  // stamps the key with the current time
};

// The deepest key Windows makes: levels below a root key, the root's own path included.
constexpr std::size_t kMaxKeyDepth = 512;

struct RegHive {
    std::vector<std::string> preamble;  // lines between the first line and the first key
    RegKey root;
};

struct RegParseError {
    std::size_t line = 0;  // 1-based
    std::string reason;
};

// Parses a whole file. A key section whose line cannot be read is skipped to the next key line,
// any other bad line alone; the hive holds the rest, and the first fault is the answer.
bool ParseRegistryFile(std::string_view bytes, RegHive& hive, RegParseError& error);

// The file text for a hive. An empty preamble gets the default one for `relativeTo`
// ("REGISTRY\\Machine", ...).
std::string WriteRegistryFile(const RegHive& hive, std::string_view relativeTo = "");

// Escaped text as it stands between quotes in the file, and back.
std::string EscapeRegText(const std::u16string& units);
bool UnescapeRegText(std::string_view escaped, std::u16string& units);

// True when both trees hold the same keys, names (exact case), stamps, meta lines and values.
bool SameRegistryTree(const RegKey& a, const RegKey& b);

}  // namespace platform::detail
