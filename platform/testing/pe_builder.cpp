/*
 * Builds small PE images in memory. ResourceSection lays out a three-level resource directory with
 * one data entry pointing at the version block. BuildPe wraps any resource bytes in DOS, COFF and
 * optional headers, then optional empty section headers and one .rsrc section mapped at
 * kResourceRva. BuildPeImage turns PeVersionInfo into a block through version_block,
 * BuildPeWithResources passes caller-made directories, and BuildPeWithVersion writes an image to
 * disk. Image::Put grows a zero-filled buffer, so fields can be written in any order.
 */
#include "platform/testing/pe_builder.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/tools/version_block.h"

namespace platform::testing {
namespace {

// Raw data offsets in the file are multiples of 0x200, and section virtual addresses are multiples
// of 0x1000.
constexpr std::uint32_t kFileAlignment = 0x200;
constexpr std::uint32_t kSectionAlignment = 0x1000;
constexpr std::uint32_t kResourceRva = kPeResourceRva;

// Rounds up to a multiple of a: AlignUp(0x201, 0x200) is 0x400, and AlignUp(0, 0x200) is 0.
std::uint32_t AlignUp(std::uint32_t n, std::uint32_t a) {
    return (n + a - 1) / a * a;
}

struct Image {
    std::vector<std::uint8_t> bytes;
    // Writes the low size bytes of value, least significant first, so Put(at, 0x1234, 2) stores 34
    // then 12.
    void Put(std::size_t at, std::uint64_t value, int size) {
        if (bytes.size() < at + size)
            bytes.resize(at + size, 0);
        for (int i = 0; i < size; ++i)
            bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    void Put(std::size_t at, const std::vector<std::uint8_t>& data) {
        if (bytes.size() < at + data.size())
            bytes.resize(at + data.size(), 0);
        std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
};

// The resource section: type, name and language directories, one data entry, the block.
std::vector<std::uint8_t> ResourceSection(const PeVersionInfo& info,
                                          const std::vector<std::uint8_t>& block) {
    // Each directory is a 16-byte header with its id-entry count at 0x0E, followed by 8-byte
    // entries from 0x10. An offset with the top bit set names a subdirectory within the section.
    // The three levels sit at 0x00, 0x18 and 0x30, the 16-byte data entry at 0x48, and the block
    // at 0x58.
    Image r;
    const std::uint32_t type = info.withVersion ? 16 : 3;  // RT_VERSION, or RT_ICON
    r.Put(0x0E, 1, 2);                                     // one id entry
    r.Put(0x10, type, 4);
    r.Put(0x14, 0x80000000u | 0x18, 4);
    r.Put(0x18 + 0x0E, 1, 2);
    r.Put(0x18 + 0x10, 1, 4);  // resource 1
    r.Put(0x18 + 0x14, 0x80000000u | 0x30, 4);
    r.Put(0x30 + 0x0E, 1, 2);
    r.Put(0x30 + 0x10, info.language, 4);
    r.Put(0x30 + 0x14, 0x48, 4);  // data entry
    // The data entry holds an RVA, so it reaches the block at section offset 0x58 only when the
    // section is mapped at kResourceRva.
    r.Put(0x48, kResourceRva + 0x58, 4);
    r.Put(0x4C, block.size(), 4);
    r.Put(0x58, block);
    return r.bytes;
}

// A PE file with its resource section last, after `emptySections` sections of no file data.
std::vector<std::uint8_t> BuildPe(const std::vector<std::uint8_t>& resources, bool pe32Plus,
                                  std::uint32_t fileType, std::uint16_t emptySections);

}  // namespace

std::vector<std::uint8_t> BuildPeImage(const PeVersionInfo& info) {
    namespace vb = velmora::version_block;
    vb::Fields fields;
    if (!vb::ParseVersion(info.fileVersion, fields.fileVersion) ||
        !vb::ParseVersion(info.productVersion, fields.productVersion)) {
        throw std::invalid_argument("version texts must be a.b.c.d");
    }
    fields.fileType = info.fileType;
    fields.language = info.language;
    fields.codePage = info.codePage;
    fields.strings = info.strings;
    const auto block = vb::Build(fields);
    // An empty result from vb::Build is treated as a block too large to describe.
    if (block.empty()) {
        throw std::invalid_argument("version resource too large");
    }
    return BuildPe(ResourceSection(info, block), info.pe32Plus, info.fileType, 0);
}

std::vector<std::uint8_t> BuildPeWithResources(const std::vector<std::uint8_t>& resources,
                                               std::uint16_t emptySections) {
    return BuildPe(resources, false, 1, emptySections);
}

namespace {

std::vector<std::uint8_t> BuildPe(const std::vector<std::uint8_t>& resources, bool pe32Plus,
                                  std::uint32_t fileType, std::uint16_t emptySections) {
    const auto resourceSize = static_cast<std::uint32_t>(resources.size());
    struct {
        bool pe32Plus;
        std::uint32_t fileType;
    } info{pe32Plus, fileType};

    Image pe;
    pe.Put(0, 'M', 1);
    pe.Put(1, 'Z', 1);
    pe.Put(0x3C, 0x40, 4);
    pe.Put(0x40, 0x00004550, 4);  // "PE\0\0"
    const std::size_t coff = 0x44;
    // The optional header is 224 bytes for PE32 and 240 for PE32+. Its 16 data directories of 8
    // bytes each start 96 or 112 bytes in and fill the rest.
    const std::uint32_t optionalSize = info.pe32Plus ? 240 : 224;
    pe.Put(coff, info.pe32Plus ? 0x8664 : 0x14C, 2);
    pe.Put(coff + 2, 1 + emptySections, 2);
    pe.Put(coff + 16, optionalSize, 2);
    // The 0x2000 characteristic bit marks a library and is set only for fileType 2.
    pe.Put(coff + 18, info.fileType == 2 ? 0x2022 : 0x0022, 2);
    const std::size_t opt = coff + 20;
    pe.Put(opt, info.pe32Plus ? 0x20B : 0x10B, 2);
    pe.Put(opt + 8, AlignUp(resourceSize, kFileAlignment), 4);  // initialised data
    if (info.pe32Plus) {
        // PE32+ keeps an 8-byte image base at offset 24. PE32 has a 4-byte base of data there, so
        // its image base sits at 28.
        pe.Put(opt + 24, 0x140000000ull, 8);
    } else {
        pe.Put(opt + 28, 0x400000, 4);
    }
    pe.Put(opt + 32, kSectionAlignment, 4);
    pe.Put(opt + 36, kFileAlignment, 4);
    pe.Put(opt + 40, 6, 2);  // operating system 6.0
    pe.Put(opt + 48, 6, 2);  // subsystem 6.0
    // Size of image is the resource RVA plus the resource size rounded to the section alignment;
    // for example, 0x300 resource bytes give 0x1000 + 0x1000 = 0x2000.
    pe.Put(opt + 56, kResourceRva + AlignUp(resourceSize, kSectionAlignment), 4);
    pe.Put(opt + 60, kFileAlignment, 4);  // size of headers
    pe.Put(opt + 68, 2, 2);               // GUI subsystem
    const std::size_t directories = opt + (info.pe32Plus ? 112 : 96);
    pe.Put(directories - 4, 16, 4);
    // Data directory entry 2 is the resource table and points at the start of the .rsrc section.
    pe.Put(directories + 2 * 8, kResourceRva, 4);
    pe.Put(directories + 2 * 8 + 4, resourceSize, 4);
    std::size_t section = opt + optionalSize;
    // The optional header's end plus 40 bytes per section header, rounded to the file alignment.
    // PE32 with no empty sections gives 312 + 40 = 352, so 0x200; five empty sections give 552, so
    // 0x400. This value overwrites the size of headers written above and is also where the
    // resource bytes start in the file.
    const std::uint32_t headers =
        AlignUp(static_cast<std::uint32_t>(section + 40 * (1 + emptySections)), kFileAlignment);
    pe.Put(opt + 60, headers, 4);
    // Empty sections get a virtual size and address but no raw size or pointer, so they take no
    // file bytes.
    for (std::uint16_t i = 0; i < emptySections; ++i, section += 40) {
        pe.Put(section, {'.', 'e', 'm', 'p', 't', 'y', 0, 0});
        pe.Put(section + 8, kSectionAlignment, 4);
        pe.Put(section + 12, 0x10000000u + i * kSectionAlignment, 4);
    }
    pe.Put(section, {'.', 'r', 's', 'r', 'c', 0, 0, 0});
    pe.Put(section + 8, resourceSize, 4);
    pe.Put(section + 12, kResourceRva, 4);
    pe.Put(section + 16, AlignUp(resourceSize, kFileAlignment), 4);
    pe.Put(section + 20, headers, 4);
    pe.Put(section + 36, 0x40000040u, 4);  // initialised data, readable
    pe.Put(headers, resources);
    // Pads the file to the raw size recorded in the section header.
    pe.bytes.resize(headers + AlignUp(resourceSize, kFileAlignment), 0);
    return pe.bytes;
}

}  // namespace

// Errors from create_directories are ignored. A folder that could not be made shows up as the
// failed write below.
void BuildPeWithVersion(const std::string& hostPath, const PeVersionInfo& info) {
    const auto bytes = BuildPeImage(info);
    std::error_code ec;
    const auto parent = std::filesystem::path(hostPath).parent_path();
    if (!parent.empty())
        std::filesystem::create_directories(parent, ec);
    std::ofstream out(hostPath, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + hostPath);
    }
}

}  // namespace platform::testing
