// Fuzz target: the icon readers on arbitrary bytes, read as an .ico file, as one image (BMP or
// PNG), as a bitmap file and as a module (PE icon groups or the ELF icon section); every image
// found is decoded and resized.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/posix/internal/icon_sources.h"

namespace {

void DecodeAll(const std::vector<platform::detail::IconEntry>& entries) {
    using namespace platform::detail;
    for (const IconEntry& entry : entries) {
        platform::gdi::Image image;
        if (DecodeIconImage(entry.Data(), entry.size, image)) {
            ScaleImage(image, 16, 16);
        }
    }
    ChooseIconEntry(entries, 32, 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace platform::detail;
    std::vector<IconEntry> entries;
    if (ParseIconFile(data, size, entries)) {
        DecodeAll(entries);
    }
    platform::gdi::Image image;
    DecodeIconImage(data, size, image);
    DecodeBmpFile(data, size, image);
    MemorySource source(data, size);
    std::vector<IconGroup> groups;
    if (ReadIconGroups(source, groups)) {
        for (const IconGroup& group : groups) {
            DecodeAll(group.entries);
        }
    }
    return 0;
}
