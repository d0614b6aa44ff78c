// Fuzz target: the .lnk reader on arbitrary bytes. A link that reads must also write and read
// back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/posix/internal/shell_link_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::detail;
    ShellLinkData link;
    if (!ParseShellLink(data, size, link)) {
        return 0;
    }
    const std::wstring target = LinkInfoTarget(link);
    const auto bytes = SerializeShellLink(link);
    ShellLinkData again;
    if (!ParseShellLink(bytes.data(), bytes.size(), again) || again.arguments != link.arguments ||
        again.name != link.name || LinkInfoTarget(again) != target) {
        // Strings longer than the format's 16-bit counts are cut when written.
        if (link.arguments.size() < 0x8000 && link.name.size() < 0x8000)
            std::abort();
    }
    return 0;
}
