// Where icons come from: .ico files (BMP and PNG images), the icon groups of PE files and the
// icon section of the project's ELF files. Used by the icon API and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/posix/internal/gdi_objects.h"
#include "platform/posix/internal/version_resource.h"

namespace platform::detail {

// Name of the ELF section holding a program's icons: records of a 32-bit id, a 32-bit size and
// that many bytes of an .ico file, each record padded to 4 bytes (little-endian).
inline constexpr char kIconSection[] = ".velmora_ico";

// Largest side of an icon image the layer decodes.
inline constexpr int kMaxIconSide = 1024;

// Bytes read from an icon's file, shared by every entry that names them.
using IconBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// One image of an icon: a BMP image as stored in icons (header, palette, colour and mask bits)
// or a PNG file, as `size` bytes at `offset` in bytes shared with the other entries of its file
// (entries that name the same image never copy it).
struct IconEntry {
    int width = 0;  // as the directory says; 0 when it does not
    int height = 0;
    int bitCount = 0;
    IconBytes bytes;
    std::size_t offset = 0;
    std::size_t size = 0;

    const std::uint8_t* Data() const { return bytes ? bytes->data() + offset : nullptr; }
};

struct IconGroup {
    bool named = false;    // named by text (a module's group), not by number
    std::uint32_t id = 0;  // its number; 0 when named
    std::vector<IconEntry> entries;
};

// The images of an .ico file; false when the bytes are not one. The first form copies the bytes
// once; the second reads the .ico file held at `offset` in `bytes` and shares them.
bool ParseIconFile(const std::uint8_t* data, std::size_t size, std::vector<IconEntry>& entries);
bool ParseIconFile(const IconBytes& bytes, std::size_t offset, std::size_t size,
                   std::vector<IconEntry>& entries);

// Decodes one image; false for a damaged or unsupported one.
bool DecodeIconImage(const std::uint8_t* data, std::size_t size, gdi::Image& image);

// Largest side of a bitmap the layer makes at the size asked for one.
inline constexpr int kMaxBitmapSide = 4096;
// A bitmap file the layer decodes holds at most this many pixels (all held at once), each side
// at most the largest bitmap the layer makes: a wide or tall picture of few pixels is read.
inline constexpr std::int64_t kMaxBitmapFilePixels = std::int64_t{4096} * 4096;
inline constexpr int kMaxBitmapFileSide = 1 << 14;

// Bytes of one row of a DIB (padded to 4 bytes).
std::size_t DibStride(int width, int bits);
// Decodes uncompressed DIB rows of 1, 4, 8, 16 (5-5-5), 24 or 32 bits into top-down pixels
// 0xAARRGGBB (alpha only from 32 bits). `bits` holds DibStride(width, bitCount) * height bytes,
// bottom row first unless topDown; `palette` holds `colours` RGBQUAD entries (an index past them
// is black).
void DecodeRows(const std::uint8_t* bits, int width, int height, int bitCount, bool topDown,
                const std::uint8_t* palette, std::size_t colours, std::uint32_t* pixels);
// A .bmp file (file header, info header of 40 bytes or more, palette, uncompressed bits); false
// for a damaged or unsupported one. 32-bit files keep their alpha bytes (hasAlpha).
bool DecodeBmpFile(const std::uint8_t* data, std::size_t size, gdi::Image& image);
// The icon groups of a PE or ELF module: a module's in the order Windows counts them (named
// groups first, then the numbered ones by number; a group without images keeps its place), an
// ELF section's in file order; false when no group has an image. The entries made across all groups
// are at most the module's size over the size of a directory entry (14 bytes), whatever its groups
// declare: an image named by many entries or groups is read once.
bool ReadIconGroups(const ByteSource& file, std::vector<IconGroup>& groups);

// The entry closest to the size (0 x 0: the first), or null for none.
const IconEntry* ChooseIconEntry(const std::vector<IconEntry>& entries, int cx, int cy);

// The image resized to cx x cy (nearest pixel).
gdi::Image ScaleImage(const gdi::Image& image, int cx, int cy);

}  // namespace platform::detail
