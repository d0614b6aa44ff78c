// Reading icon images: .ico files, BMP and PNG images, and the icon groups of modules.
#include "platform/posix/internal/icon_sources.h"

#include "platform/png_chunks.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace platform::detail {
namespace {

// 16u << 20 is 16 MiB, the cap passed when reading an icon section or icon resources.
constexpr std::size_t kMaxIconFile = 16u << 20;
// The Windows resource type numbers for RT_ICON (3) and RT_GROUP_ICON (14).
constexpr std::uint32_t kRtIcon = 3;
constexpr std::uint32_t kRtGroupIcon = 14;

// Little-endian reads; callers make sure 2 or 4 bytes are there.
std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool IsPng(const std::uint8_t* data, std::size_t size) {
    // Compares against the eight-byte PNG file signature.
    return size >= 8 && std::memcmp(data, "\x89PNG\r\n\x1A\n", 8) == 0;
}

// Pixels come back with alpha in the top byte; the mask is set to 1 exactly where alpha is zero,
// so PNG icons need no separate mask.
bool DecodePng(const std::uint8_t* data, std::size_t size, gdi::Image& image) {
    std::uint32_t width = 0, height = 0;
    if (!DecodePngPixels(data, size, kMaxIconSide, image.pixels, width, height)) {
        return false;
    }
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.hasAlpha = true;
    image.mask.assign(image.pixels.size(), 0);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        image.mask[i] = (image.pixels[i] >> 24) == 0 ? 1 : 0;
    }
    return true;
}

}  // namespace

// Rows are padded to whole 32-bit words: width 10 at 24 bits is 240 bits, (240 + 31) / 32 = 8
// words, so 32 bytes.
std::size_t DibStride(int width, int bits) {
    return ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
}

// Writes width * height pixels as 0xRRGGBB, top row first; bottom-up sources (topDown false) are
// flipped by reading row height - 1 - y. The caller must have checked that stride * height bytes
// exist and that bitCount is 1, 4, 8, 16, 24 or 32.
void DecodeRows(const std::uint8_t* bits, int width, int height, int bitCount, bool topDown,
                const std::uint8_t* palette, std::size_t colours, std::uint32_t* pixels) {
    const std::size_t stride = DibStride(width, bitCount);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = bits + stride * (topDown ? y : height - 1 - y);
        std::uint32_t* out = pixels + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            std::uint32_t pixel = 0;
            switch (bitCount) {
                case 32:
                    // 32-bit pixels keep their fourth byte, which lands in the top byte as alpha.
                    pixel = Le32(row + 4 * x);
                    break;
                case 24:
                    pixel = row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16;
                    break;
                case 16: {
                    // Five bits per colour; each is widened by repeating its top bits, so 31
                    // becomes 248 | 7 = 255 and 16 becomes 128 | 4 = 132.
                    const unsigned value = Le16(row + 2 * x);
                    const unsigned r = value >> 10 & 0x1F, g = value >> 5 & 0x1F, b = value & 0x1F;
                    pixel = (r << 3 | r >> 2) << 16 | (g << 3 | g >> 2) << 8 | (b << 3 | b >> 2);
                    break;
                }
                // Depths of 1, 4 and 8 pack pixels most significant bits first. For 4 bits at x =
                // 3: perByte is 2, shift is 0, so the low nibble of row[1] is the index. An index
                // past the palette leaves the pixel black.
                default: {
                    const int perByte = 8 / bitCount;
                    const int shift = (perByte - 1 - x % perByte) * bitCount;
                    const std::size_t index = row[x / perByte] >> shift & ((1 << bitCount) - 1);
                    if (index < colours) {
                        const std::uint8_t* entry = palette + 4 * index;
                        // Palette entries are four bytes in blue, green, red order, so entry[0]
                        // becomes the low byte.
                        pixel = entry[0] | entry[1] << 8 | entry[2] << 16;
                    }
                    break;
                }
            }
            out[x] = pixel;
        }
    }
}

namespace {

// A BMP image as icons store it: 40-byte header with the height doubled, palette, colour bits
// and the 1-bit mask, rows bottom first and padded to 4 bytes.
bool DecodeDib(const std::uint8_t* data, std::size_t size, gdi::Image& image) {
    // Height must be at least 1 after halving, which is why doubled < 2 is refused.
    if (size < 40) {
        return false;
    }
    const std::uint32_t headerSize = Le32(data);
    const auto width = static_cast<std::int32_t>(Le32(data + 4));
    const auto doubled = static_cast<std::int32_t>(Le32(data + 8));
    const int bits = Le16(data + 14);
    const std::uint32_t compression = Le32(data + 16);
    const std::uint32_t used = Le32(data + 32);
    if (headerSize < 40 || headerSize > size || width <= 0 || width > kMaxIconSide ||
        doubled <= 0 || doubled / 2 > kMaxIconSide || doubled < 2 || compression != 0 ||
        (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
        return false;
    }
    const int height = doubled / 2;
    std::size_t colours = 0;
    if (bits <= 8) {
        // A used count of zero, or one at or above the depth's maximum, means the full palette: 4
        // bits with used 0 gives 16 colours, 64 bytes.
        colours = used != 0 && used < (1u << bits) ? used : (1u << bits);
    }
    const std::size_t paletteAt = headerSize;
    const std::size_t colourAt = paletteAt + colours * 4;
    const std::size_t colourStride = ((static_cast<std::size_t>(width) * bits + 31) / 32) * 4;
    // The mask is 1 bit per pixel, padded like colour rows: width 48 needs 48 bits, so 8 bytes.
    const std::size_t maskStride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
    const std::size_t maskAt = colourAt + colourStride * height;
    // colourAt is checked against size first so the subtraction cannot wrap.
    if (colourAt > size || size - colourAt < colourStride * height) {
        return false;
    }
    // Only 32-bit images may lack the mask; theirs stays all zero and alpha alone shapes them.
    const bool hasMask = size - colourAt - colourStride * height >= maskStride * height;
    if (!hasMask && bits != 32) {
        return false;
    }
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<std::size_t>(width) * height, 0);
    image.mask.assign(image.pixels.size(), 0);
    DecodeRows(data + colourAt, width, height, bits, false, data + paletteAt, colours,
               image.pixels.data());
    bool anyAlpha = false;
    for (int y = 0; y < height; ++y) {
        // Mask rows are stored bottom first like the colour rows, so row y is read from the
        // opposite end.
        const std::uint8_t* maskRow = data + maskAt + maskStride * (height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const std::size_t at = static_cast<std::size_t>(y) * width + x;
            anyAlpha = anyAlpha || (image.pixels[at] >> 24) != 0;
            // A set mask bit gives the mask the meaning DecodePng gives it: 1 where the pixel is
            // see-through.
            image.mask[at] = hasMask ? (maskRow[x / 8] >> (7 - x % 8) & 1) : 0;
        }
    }
    // A 32-bit image whose alpha bytes are all zero is treated as having no alpha, and its top
    // bytes are cleared so they are not read as fully transparent.
    image.hasAlpha = bits == 32 && anyAlpha;
    if (!image.hasAlpha) {
        for (auto& pixel : image.pixels) {
            pixel &= 0x00FFFFFF;
        }
    }
    return true;
}

// The .ico records of an ELF icon section.
bool ElfIconGroups(std::vector<std::uint8_t>&& bytes, std::vector<IconGroup>& groups) {
    const auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    const std::vector<std::uint8_t>& section = *shared;
    std::size_t at = 0;
    // The unsigned subtraction relies on at never passing the section's end, which the check below
    // keeps.
    while (section.size() - at >= 8) {
        const std::uint32_t id = Le32(section.data() + at);
        const std::uint32_t size = Le32(section.data() + at + 4);
        at += 8;
        if (size > section.size() - at) {
            return !groups.empty();
        }
        IconGroup group;
        group.id = id;
        if (ParseIconFile(shared, at, size, group.entries)) {
            groups.push_back(std::move(group));
        }
        // Rounds the record size up to 4: a size of 13 advances 16 bytes.
        at += (static_cast<std::size_t>(size) + 3) & ~static_cast<std::size_t>(3);
        // Padding can step past the end; breaking here keeps section.size() - at from wrapping in
        // the loop test.
        if (at > section.size()) {
            break;
        }
    }
    return !groups.empty();
}

// RT_GROUP_ICON directories naming RT_ICON images. Each image is read once and shared by the
// entries that name it; the entries made across all groups are charged to the file's budget.
bool PeIconGroups(const ByteSource& file, std::vector<IconGroup>& groups) {
    constexpr std::size_t kGroupEntryBytes = 14;
    std::vector<PeResource> directories, resources;
    if (!PeResourcesOfType(file, kRtGroupIcon, 0x10000, kMaxIconFile, directories) ||
        !PeResourcesOfType(file, kRtIcon, kMaxIconFile, kMaxIconFile, resources)) {
        return false;
    }
    // Images are keyed by their RT_ICON number; for duplicate numbers, emplace keeps the first.
    std::unordered_map<std::uint32_t, IconBytes> images;
    for (PeResource& image : resources) {
        if (image.named || image.data.empty()) {
            continue;  // groups name their images by number only; one without data is none
        }
        images.emplace(image.id,
                       std::make_shared<const std::vector<std::uint8_t>>(std::move(image.data)));
    }
    // Each directory entry takes 14 bytes of the file, so the entries made across all groups are
    // capped at its size / 14: a 1400-byte file allows 100 entries however often they repeat an
    // image.
    std::uint64_t entriesLeft = file.Size() / kGroupEntryBytes;
    bool any = false;
    for (const PeResource& directory : directories) {
        // Every group keeps its place, one without images too: an icon by index counts groups
        // as Windows does.
        IconGroup& group = groups.emplace_back();
        group.named = directory.named;
        group.id = directory.id;
        const std::vector<std::uint8_t>& d = directory.data;
        // A group directory starts with a reserved word, type 1 and an entry count; any other type
        // leaves the group empty.
        if (d.size() < 6 || Le16(d.data() + 2) != 1) {
            continue;
        }
        const std::size_t count = Le16(d.data() + 4);
        // Stops at the stated count or at the end of the directory data, whichever comes first.
        for (std::size_t i = 0; i < count && 6 + kGroupEntryBytes * (i + 1) <= d.size(); ++i) {
            const std::uint8_t* e = d.data() + 6 + kGroupEntryBytes * i;
            // The last two bytes of each 14-byte entry hold the RT_ICON number of its image.
            const auto image = images.find(Le16(e + 12));
            if (image == images.end()) {
                continue;
            }
            // Once the budget is spent, groups keep being added but get no further entries.
            if (entriesLeft == 0) {
                break;
            }
            --entriesLeft;
            IconEntry entry;
            // A stored side of 0 stands for 256.
            entry.width = e[0] == 0 ? 256 : e[0];
            entry.height = e[1] == 0 ? 256 : e[1];
            entry.bitCount = Le16(e + 6);
            entry.bytes = image->second;
            entry.size = image->second->size();
            group.entries.push_back(std::move(entry));
        }
        any = any || !group.entries.empty();
    }
    return any;
}

}  // namespace

// Copies the caller's bytes into a shared buffer so the entries can outlive data.
bool ParseIconFile(const std::uint8_t* data, std::size_t size, std::vector<IconEntry>& entries) {
    entries.clear();
    if (data == nullptr) {
        return false;
    }
    return ParseIconFile(std::make_shared<const std::vector<std::uint8_t>>(data, data + size), 0,
                         size, entries);
}

bool ParseIconFile(const IconBytes& bytes, std::size_t at, std::size_t size,
                   std::vector<IconEntry>& entries) {
    entries.clear();
    // Written as two comparisons so at + size cannot overflow.
    if (!bytes || at > bytes->size() || size > bytes->size() - at) {
        return false;
    }
    const std::uint8_t* data = bytes->data() + at;
    // An .ico header is a zero word, type 1 and an entry count, followed by 16 bytes per entry.
    if (size < 6 || Le16(data) != 0 || Le16(data + 2) != 1) {
        return false;
    }
    const std::size_t count = Le16(data + 4);
    // count is at most 65535, so 6 + 16 * count cannot overflow.
    if (count == 0 || size < 6 + 16 * count) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* e = data + 6 + 16 * i;
        const std::uint32_t imageSize = Le32(e + 8);
        const std::uint32_t offset = Le32(e + 12);
        // An entry whose image lies outside the file, or is empty, is dropped, not failed; the
        // file fails only if none remain.
        if (offset > size || imageSize > size - offset || imageSize == 0) {
            continue;
        }
        IconEntry entry;
        entry.width = e[0] == 0 ? 256 : e[0];
        entry.height = e[1] == 0 ? 256 : e[1];
        // When the bit count word is zero, byte 2 of the entry is used instead.
        entry.bitCount = Le16(e + 6) != 0 ? Le16(e + 6) : e[2];
        entry.bytes = bytes;
        // Offsets in the .ico are from its own start; adding at makes them offsets into the shared
        // buffer.
        entry.offset = at + offset;
        entry.size = imageSize;
        entries.push_back(std::move(entry));
    }
    return !entries.empty();
}

bool DecodeIconImage(const std::uint8_t* data, std::size_t size, gdi::Image& image) {
    // Resetting first leaves image empty when decoding fails.
    image = gdi::Image();
    if (data == nullptr) {
        return false;
    }
    return IsPng(data, size) ? DecodePng(data, size, image) : DecodeDib(data, size, image);
}

namespace {

// One colour of a pixel by its bit mask, as 8 bits (a mask of fewer bits is stretched, one of
// more is cut to its top 8).
std::uint32_t MaskedChannel(std::uint32_t pixel, std::uint32_t mask) {
    // __builtin_ctz is undefined for zero, so a missing mask returns 0 before it is called.
    if (mask == 0) {
        return 0;
    }
    const int shift = __builtin_ctz(mask);
    const int bits = __builtin_popcount(mask);
    const std::uint32_t value = (pixel & mask) >> shift;
    if (bits >= 8) {
        return value >> (bits - 8) & 0xFF;
    }
    const std::uint32_t top = (1u << bits) - 1;
    // Fewer than 8 bits are scaled with rounding: a 5-bit value of 16 gives (16 * 255 + 15) / 31 =
    // 132, and 31 gives 255.
    return (value * 255 + top / 2) / top;
}

// Rows of 16 or 32 bits whose colours (and alpha) stand where the masks say.
void DecodeMaskedRows(const std::uint8_t* bits, int width, int height, int bitCount, bool topDown,
                      const std::uint32_t masks[4], std::uint32_t* pixels) {
    const std::size_t stride = DibStride(width, bitCount);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = bits + stride * (topDown ? y : height - 1 - y);
        std::uint32_t* out = pixels + static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            const std::uint32_t value = bitCount == 32 ? Le32(row + 4 * x) : Le16(row + 2 * x);
            out[x] = MaskedChannel(value, masks[3]) << 24 | MaskedChannel(value, masks[0]) << 16 |
                     MaskedChannel(value, masks[1]) << 8 | MaskedChannel(value, masks[2]);
        }
    }
}

}  // namespace

bool DecodeBmpFile(const std::uint8_t* data, std::size_t size, gdi::Image& image) {
    constexpr std::size_t kFileHeader = 14;
    constexpr std::uint32_t kBitFields = 3;
    // A BMP file is a 14-byte file header starting with BM, then the 40-byte or larger info
    // header; size is at least 54 beyond this point, so size - kFileHeader cannot wrap.
    if (size < kFileHeader + 40 || data[0] != 'B' || data[1] != 'M') {
        return false;
    }
    // Offset from the file's start to the pixel rows.
    const std::uint32_t bitsAt = Le32(data + 10);
    const std::uint8_t* info = data + kFileHeader;
    const std::uint32_t headerSize = Le32(info);
    const auto width = static_cast<std::int32_t>(Le32(info + 4));
    const auto signedHeight = static_cast<std::int32_t>(Le32(info + 8));
    const int bits = Le16(info + 14);
    const std::uint32_t compression = Le32(info + 16);
    const std::uint32_t used = Le32(info + 32);
    // Width times height is taken in 64 bits so the pixel limit test cannot overflow. Compression
    // must be none, or bit fields at 16 or 32 bits.
    if (headerSize < 40 || headerSize > size - kFileHeader || width <= 0 ||
        width > kMaxBitmapFileSide || signedHeight == 0 || signedHeight < -kMaxBitmapFileSide ||
        signedHeight > kMaxBitmapFileSide ||
        std::int64_t{width} * (signedHeight < 0 ? -signedHeight : signedHeight) >
            kMaxBitmapFilePixels ||
        (compression != 0 && !(compression == kBitFields && (bits == 16 || bits == 32))) ||
        (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)) {
        return false;
    }
    // A negative stored height marks rows stored top first.
    const int height = signedHeight < 0 ? -signedHeight : signedHeight;
    std::size_t paletteAt = kFileHeader + headerSize;
    // Bit fields: red, green and blue masks in a header of 52 bytes or more (alpha from 56),
    // else in three values behind the 40-byte header.
    std::uint32_t masks[4] = {0, 0, 0, 0};
    if (compression == kBitFields) {
        const std::uint8_t* at = info + 40;
        // With a 40-byte header the three masks follow it, so the palette start moves 12 bytes on.
        if (headerSize < 52) {
            if (size - paletteAt < 12) {
                return false;
            }
            at = data + paletteAt;
            paletteAt += 12;
        }
        for (int i = 0; i < (headerSize >= 56 ? 4 : 3); ++i) {
            masks[i] = Le32(at + 4 * i);
        }
    }
    std::size_t colours = 0;
    if (bits <= 8) {
        colours = used != 0 && used < (1u << bits) ? used : (1u << bits);
        // Files may carry fewer entries than the depth allows: use those that are there.
        const std::size_t room = bitsAt > paletteAt ? (bitsAt - paletteAt) / 4 : 0;
        colours = std::min(colours, room);
    }
    const std::size_t need = DibStride(width, bits) * height;
    // Besides fitting the rows, the rows must not start before the palette or masks end.
    if (bitsAt < paletteAt || bitsAt > size || size - bitsAt < need) {
        return false;
    }
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<std::size_t>(width) * height, 0);
    // BMP files carry no transparency mask; it stays all zero.
    image.mask.assign(image.pixels.size(), 0);
    if (compression == kBitFields) {
        DecodeMaskedRows(data + bitsAt, width, height, bits, signedHeight < 0, masks,
                         image.pixels.data());
        // Masked images have alpha only when an alpha mask was read, which needs a header of 56
        // bytes or more.
        image.hasAlpha = masks[3] != 0;
        return true;
    }
    DecodeRows(data + bitsAt, width, height, bits, signedHeight < 0, data + paletteAt, colours,
               image.pixels.data());
    // Unmasked 32-bit pixels keep their fourth byte as alpha.
    image.hasAlpha = bits == 32;
    return true;
}

// The first four bytes choose the format: the ELF magic reads the icon section, anything else is
// read as a PE file.
bool ReadIconGroups(const ByteSource& file, std::vector<IconGroup>& groups) {
    groups.clear();
    std::uint8_t magic[4];
    if (!file.Read(0, magic, 4)) {
        return false;
    }
    if (std::memcmp(magic,
                    "\x7F"
                    "ELF",
                    4) == 0) {
        std::vector<std::uint8_t> section;
        // error is filled by ElfSection but not passed on; the result is only true or false.
        DWORD error = 0;
        return ElfSection(file, kIconSection, kMaxIconFile, section, error) &&
               ElfIconGroups(std::move(section), groups);
    }
    return PeIconGroups(file, groups);
}

const IconEntry* ChooseIconEntry(const std::vector<IconEntry>& entries, int cx, int cy) {
    if (entries.empty()) {
        return nullptr;
    }
    // With no size requested, the first entry is taken.
    if (cx <= 0 && cy <= 0) {
        return &entries.front();
    }
    const IconEntry* best = nullptr;
    long bestScore = 0;
    for (const IconEntry& entry : entries) {
        // Closest size first; at equal distance the larger image, then the deeper one.
        const long distance = std::labs(entry.width - cx) + std::labs(entry.height - cy);
        // Distance outweighs everything, then 1000 favours a width at least as large, then bit
        // depth. For 32 by 32: 32x32 at 32 bits scores -1032 and beats 32x32 at 8 bits (-8); 48x48
        // at 32 bits (3199000 - 32) beats 16x16 at 32 bits (3199968). Ties keep the earlier entry.
        const long score = distance * 100000 - (entry.width >= cx ? 1000 : 0) - entry.bitCount;
        if (best == nullptr || score < bestScore) {
            best = &entry;
            bestScore = score;
        }
    }
    return best;
}

// Nearest-neighbour scaling: each output pixel copies the source pixel at x * width / cx, so 32 to
// 16 maps x = 5 to source 10. The same size returns a copy unchanged.
gdi::Image ScaleImage(const gdi::Image& image, int cx, int cy) {
    if (cx == image.width && cy == image.height) {
        return image;
    }
    gdi::Image out;
    out.width = cx;
    out.height = cy;
    out.hasAlpha = image.hasAlpha;
    out.pixels.resize(static_cast<std::size_t>(cx) * cy);
    out.mask.resize(out.pixels.size());
    for (int y = 0; y < cy; ++y) {
        // The product is taken in long long so y * height cannot overflow int.
        const int sy = static_cast<int>(static_cast<long long>(y) * image.height / cy);
        for (int x = 0; x < cx; ++x) {
            const int sx = static_cast<int>(static_cast<long long>(x) * image.width / cx);
            const std::size_t from = static_cast<std::size_t>(sy) * image.width + sx;
            out.pixels[static_cast<std::size_t>(y) * cx + x] = image.pixels[from];
            out.mask[static_cast<std::size_t>(y) * cx + x] = image.mask[from];
        }
    }
    return out;
}

}  // namespace platform::detail
