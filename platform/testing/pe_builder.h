// Test support: small, valid PE files with a version resource, for tests of anything that reads
// file versions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

struct PeVersionInfo {
    std::string fileVersion = "1.0.0.0";     // "a.b.c.d"
    std::string productVersion = "1.0.0.0";  // "a.b.c.d"
    // String table entries ("CompanyName", "ProductName", "FileVersion", ...), UTF-8, in order.
    std::vector<std::pair<std::string, std::string>> strings;
    std::uint16_t language = 0x0409;
    std::uint16_t codePage = 1200;  // the string table is "040904b0" by default
    std::uint32_t fileType = 1;     // VFT_APP; 2 for a library
    bool pe32Plus = false;          // PE32+ (64-bit) headers instead of PE32
    bool withVersion = true;        // false: a resource section without a version resource
};

// The bytes of a PE file with one resource section holding the version resource. Throws
// std::invalid_argument for a malformed version text.
std::vector<std::uint8_t> BuildPeImage(const PeVersionInfo& info);

// Where BuildPeWithResources maps its resource section: data entries name RVAs from here.
inline constexpr std::uint32_t kPeResourceRva = 0x1000;

// The bytes of a PE32 file whose resource section holds `resources` (directories at offsets from
// the section's start), after `emptySections` sections that hold no file data.
std::vector<std::uint8_t> BuildPeWithResources(const std::vector<std::uint8_t>& resources,
                                               std::uint16_t emptySections = 0);

// Writes BuildPeImage(info) to a host path (creating missing folders); throws on failure.
void BuildPeWithVersion(const std::string& hostPath, const PeVersionInfo& info);

}  // namespace platform::testing
