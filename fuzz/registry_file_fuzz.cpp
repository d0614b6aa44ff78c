// Registry file parser on arbitrary bytes: whatever parses must write out and parse back to
// the same tree, and writing that tree again must give the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/posix/internal/registry_file.h"

using namespace platform::detail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    RegHive hive;
    RegParseError error;
    if (!ParseRegistryFile(bytes, hive, error)) {
        if (error.line == 0 || error.reason.empty()) {
            std::abort();  // a failure always says where and why
        }
        return 0;
    }
    const std::string text = WriteRegistryFile(hive, "REGISTRY\\\\Machine");
    RegHive again;
    if (!ParseRegistryFile(text, again, error) || !SameRegistryTree(hive.root, again.root)) {
        std::abort();
    }
    if (!hive.preamble.empty() && hive.preamble != again.preamble) {
        std::abort();
    }
    if (WriteRegistryFile(again, "REGISTRY\\\\Machine") != text) {
        std::abort();
    }
    return 0;
}
