// The PNG memory reader every picture reader opens: a chunk before the image data that runs past
// the bytes marks a damaged file before the library reserves what it declares.
#include "platform/png_chunks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A chunk declaring `length` bytes, holding `held` of them and, when `crc`, a checksum field
// (its value is not checked before the image data).
Bytes Chunk(const char* type, std::uint32_t length, std::uint32_t held, bool crc = true) {
    Bytes chunk = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                   static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    chunk.insert(chunk.end(), type, type + 4);
    chunk.resize(chunk.size() + held + (crc ? 4 : 0), 0);
    return chunk;
}

Bytes Png(const std::vector<Bytes>& chunks) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const Bytes& chunk : chunks) {
        png.insert(png.end(), chunk.begin(), chunk.end());
    }
    return png;
}

TEST(PngMemoryReaderTest, ChunksRunningPastTheBytesMarkADamagedFile) {
    using Status = platform::PngMemoryReader::Status;
    const Bytes header = Chunk("IHDR", 13, 13);
    struct Case {
        std::string name;
        Bytes bytes;
        Status status;
    };
    std::vector<Case> cases = {
        {"header and end", Png({header, Chunk("IEND", 0, 0)}), Status::kOpen},
        {"image data cut short", Png({header, Chunk("IDAT", 0x7FFFFFF0, 10)}), Status::kOpen},
        {"header declaring more", Png({Chunk("IHDR", 0x7FFFFFF0, 13)}), Status::kDamaged},
        {"no room for the checksum", Png({header, Chunk("tEXt", 6, 6, false)}), Status::kDamaged},
        {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}, Status::kDamaged},
        {"signature cut short", Bytes{0x89, 'P', 'N', 'G'}, Status::kDamaged},
    };
    for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT", "iCCP", "PLTE", "tRNS", "quUx"}) {
        cases.push_back({std::string(type) + " declaring 2 GB",
                         Png({header, Chunk(type, 0x7FFFFFF0, 16), Chunk("IEND", 0, 0)}),
                         Status::kDamaged});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const platform::PngMemoryReader reader(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(reader.status(), c.status);
        EXPECT_EQ(reader.png() != nullptr, c.status == Status::kOpen);
        EXPECT_EQ(reader.info() != nullptr, c.status == Status::kOpen);
        // The whole-picture reader refuses the same files (the open ones hold no picture).
        std::vector<std::uint32_t> pixels = {1};
        std::uint32_t width = 1, height = 1;
        EXPECT_FALSE(
            platform::DecodePngPixels(c.bytes.data(), c.bytes.size(), 256, pixels, width, height));
        EXPECT_TRUE(pixels.empty());
        EXPECT_EQ(width, 0u);
        EXPECT_EQ(height, 0u);
    }
    const platform::PngMemoryReader none(nullptr, 0);
    EXPECT_EQ(none.status(), Status::kDamaged);
}

}  // namespace
