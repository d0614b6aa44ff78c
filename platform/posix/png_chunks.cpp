#include "platform/png_chunks.h"

#include <cstring>

namespace platform {

bool PngChunksFit(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kSignature = 8;
    constexpr std::size_t kHeader = 8;  // length and type
    constexpr std::size_t kCrc = 4;
    if (data == nullptr || size < kSignature ||
        std::memcmp(data, "\x89PNG\r\n\x1a\n", kSignature) != 0) {
        return false;
    }
    std::size_t at = kSignature;
    while (size - at >= kHeader) {
        const std::uint32_t length = static_cast<std::uint32_t>(data[at]) << 24 |
                                     static_cast<std::uint32_t>(data[at + 1]) << 16 |
                                     static_cast<std::uint32_t>(data[at + 2]) << 8 | data[at + 3];
        const std::uint8_t* type = data + at + 4;
        if (std::memcmp(type, "IEND", 4) == 0) {
            return true;
        }
        const std::size_t left = size - at - kHeader;
        if (length > left || left - length < kCrc) {
            return std::memcmp(type, "IDAT", 4) == 0;
        }
        at += kHeader + length + kCrc;
    }
    return true;
}

}  // namespace platform
