// Locating VS_VERSIONINFO blocks in PE and ELF files, and reading values out of them.
#include "platform/posix/internal/version_resource.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <string>

#include "platform/errors.h"

namespace platform::detail {
namespace {

constexpr std::size_t kMaxBlock = 0xFFFF;           // wLength is 16-bit
constexpr std::uint32_t kBufferMagic = 0x574D4C56;  // "VLMW"

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Integer reads from a source, little- or big-endian.
struct Reader {
    const ByteSource& source;
    bool bigEndian = false;

    bool Bytes(std::uint64_t offset, void* out, std::size_t size) const {
        return source.Read(offset, out, size);
    }
    bool U16(std::uint64_t offset, std::uint16_t& value) const {
        std::uint8_t b[2];
        if (!source.Read(offset, b, 2))
            return false;
        value = bigEndian ? static_cast<std::uint16_t>(b[0] << 8 | b[1]) : Le16(b);
        return true;
    }
    bool U32(std::uint64_t offset, std::uint32_t& value) const {
        std::uint8_t b[4];
        if (!source.Read(offset, b, 4))
            return false;
        value = bigEndian ? (static_cast<std::uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3])
                          : Le32(b);
        return true;
    }
    bool U64(std::uint64_t offset, std::uint64_t& value) const {
        std::uint32_t a, b;
        if (!U32(offset, a) || !U32(offset + 4, b))
            return false;
        value = bigEndian ? (static_cast<std::uint64_t>(a) << 32 | b)
                          : (static_cast<std::uint64_t>(b) << 32 | a);
        return true;
    }
};

// PE

struct Section {
    std::uint32_t virtualAddress;
    std::uint32_t virtualSize;
    std::uint32_t rawSize;
    std::uint32_t rawOffset;
};

// The loader's own limit on a PE file's sections; a file that declares more is refused.
constexpr std::uint16_t kMaxSections = 96;

// A PE file's headers and its section table, with the budget of resource directory reads the
// file's size sets: every directory header and entry a valid file holds takes 8 bytes or more of
// its own, so a parse never reads more of them than the file has room for, however its
// directories point at each other.
class PeImage {
  public:
    explicit PeImage(const ByteSource& source)
        : r_{source}, directoryReads_(source.Size() / 8 + 16) {}

    // Charges one directory header or entry read; false when the file's budget is spent.
    bool ChargeDirectoryRead() {
        if (directoryReads_ == 0) {
            return false;
        }
        --directoryReads_;
        return true;
    }
    bool BudgetSpent() const { return directoryReads_ == 0; }

    // Reads the headers; false when this is not a PE file.
    bool Open(std::uint32_t& resourceRva, std::uint32_t& resourceSize) {
        std::uint8_t mz[2];
        std::uint32_t peOffset = 0;
        if (!r_.Bytes(0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z' || !r_.U32(0x3C, peOffset)) {
            return false;
        }
        std::uint8_t signature[4];
        if (!r_.Bytes(peOffset, signature, 4) || std::memcmp(signature, "PE\0\0", 4) != 0) {
            return false;
        }
        const std::uint64_t coff = static_cast<std::uint64_t>(peOffset) + 4;
        std::uint16_t sectionCount = 0, optionalSize = 0, magic = 0;
        if (!r_.U16(coff + 2, sectionCount) || !r_.U16(coff + 16, optionalSize) ||
            sectionCount > kMaxSections) {
            return false;
        }
        const std::uint64_t optional = coff + 20;
        if (!r_.U16(optional, magic)) {
            return false;
        }
        std::uint64_t countAt = 0;
        if (magic == 0x10B) {
            countAt = 92;
        } else if (magic == 0x20B) {
            countAt = 108;
        } else {
            return false;
        }
        std::uint32_t directoryCount = 0;
        resourceRva = resourceSize = 0;
        // The resource directory is entry 2 of the data directories.
        if (optionalSize >= countAt + 4 + 3 * 8 && r_.U32(optional + countAt, directoryCount) &&
            directoryCount > 2) {
            r_.U32(optional + countAt + 4 + 2 * 8, resourceRva);
            r_.U32(optional + countAt + 4 + 2 * 8 + 4, resourceSize);
        }
        const std::uint64_t table = optional + optionalSize;
        sections_.clear();
        for (std::uint16_t i = 0; i < sectionCount; ++i) {
            Section s;
            const std::uint64_t at = table + static_cast<std::uint64_t>(i) * 40;
            if (!r_.U32(at + 8, s.virtualSize) || !r_.U32(at + 12, s.virtualAddress) ||
                !r_.U32(at + 16, s.rawSize) || !r_.U32(at + 20, s.rawOffset)) {
                return false;
            }
            sections_.push_back(s);
        }
        return true;
    }

    // Reads bytes at a relative virtual address that lies in one section's file data.
    bool ReadRva(std::uint64_t rva, void* out, std::size_t size) const {
        for (const auto& s : sections_) {
            const std::uint64_t start = s.virtualAddress;
            if (rva < start || rva - start >= s.rawSize)
                continue;
            const std::uint64_t inSection = rva - start;
            if (s.rawSize - inSection < size)
                return false;
            return r_.Bytes(s.rawOffset + inSection, out, size);
        }
        return false;
    }
    bool Rva32(std::uint64_t rva, std::uint32_t& value) const {
        std::uint8_t b[4];
        if (!ReadRva(rva, b, 4))
            return false;
        value = Le32(b);
        return true;
    }

  private:
    Reader r_;
    std::vector<Section> sections_;
    std::uint64_t directoryReads_;
};

struct DirectoryEntry {
    std::uint32_t name;
    std::uint32_t target;
};

constexpr std::uint32_t kSubdirectory = 0x80000000u;
constexpr std::uint32_t kNamed = 0x80000000u;

// Entries of a resource directory at `offset` from the resource root, each read charged to the
// file's budget, in the one order every reader takes them in, the order Windows keeps and
// enumerates them in: the entries named by text first, as the file stores them (its linker sorts
// them by name), then the numbered ones by number.
bool ReadDirectory(PeImage& pe, std::uint32_t root, std::uint32_t offset,
                   std::vector<DirectoryEntry>& entries) {
    entries.clear();
    std::uint8_t header[16];
    if (!pe.ChargeDirectoryRead() ||
        !pe.ReadRva(static_cast<std::uint64_t>(root) + offset, header, sizeof header)) {
        return false;
    }
    const std::uint32_t count = static_cast<std::uint32_t>(Le16(header + 12)) + Le16(header + 14);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint8_t entry[8];
        if (!pe.ChargeDirectoryRead() ||
            !pe.ReadRva(static_cast<std::uint64_t>(root) + offset + 16 + i * 8ull, entry, 8)) {
            return false;
        }
        entries.push_back({Le32(entry), Le32(entry + 4)});
    }
    const auto numbered =
        std::stable_partition(entries.begin(), entries.end(),
                              [](const DirectoryEntry& e) { return (e.name & kNamed) != 0; });
    std::stable_sort(numbered, entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
        return a.name < b.name;
    });
    return true;
}

constexpr std::uint32_t kRtVersion = 16;

bool PeVersionBlock(const ByteSource& source, std::vector<std::uint8_t>& block, DWORD& error) {
    PeImage pe(source);
    std::uint32_t root = 0, rootSize = 0;
    if (!pe.Open(root, rootSize)) {
        error = ERROR_BAD_EXE_FORMAT;
        return false;
    }
    std::vector<DirectoryEntry> types;
    if (root == 0 || rootSize == 0 || !ReadDirectory(pe, root, 0, types)) {
        error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return false;
    }
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    std::uint32_t namesOffset = 0;
    bool found = false;
    for (const auto& e : types) {
        if (!(e.name & kNamed) && e.name == kRtVersion && (e.target & kSubdirectory)) {
            namesOffset = e.target & ~kSubdirectory;
            found = true;
            break;
        }
    }
    std::vector<DirectoryEntry> names, languages;
    if (!found || !ReadDirectory(pe, root, namesOffset, names) || names.empty()) {
        return false;
    }
    // The block is resource 1 (VS_VERSION_INFO); take the first one when it is named otherwise.
    DirectoryEntry name = names.front();
    for (const auto& e : names) {
        if (e.name == 1) {
            name = e;
            break;
        }
    }
    if (!(name.target & kSubdirectory) ||
        !ReadDirectory(pe, root, name.target & ~kSubdirectory, languages) || languages.empty() ||
        (languages.front().target & kSubdirectory)) {
        return false;
    }
    std::uint32_t dataRva = 0, dataSize = 0;
    const std::uint64_t entry = static_cast<std::uint64_t>(root) + languages.front().target;
    if (!pe.Rva32(entry, dataRva) || !pe.Rva32(entry + 4, dataSize) || dataSize < 6) {
        return false;
    }
    block.resize(std::min<std::size_t>(dataSize, kMaxBlock));
    if (!pe.ReadRva(dataRva, block.data(), block.size())) {
        block.clear();
        return false;
    }
    return true;
}

}  // namespace

// Every resource of a numbered type, in the directory's order (named ones first): its id or name
// and the data of its first language, each at most `limit` bytes and all together at most `total`
// and the file's size (resources of a valid file do not share bytes, however many names point at
// the same ones).
bool PeResourcesOfType(const ByteSource& source, std::uint32_t type, std::size_t limit,
                       std::size_t total, std::vector<PeResource>& out) {
    out.clear();
    total = static_cast<std::size_t>(std::min<std::uint64_t>(total, source.Size()));
    PeImage pe(source);
    std::uint32_t root = 0, rootSize = 0;
    std::vector<DirectoryEntry> types, names, languages;
    if (!pe.Open(root, rootSize) || root == 0 || rootSize == 0 ||
        !ReadDirectory(pe, root, 0, types)) {
        return false;
    }
    const DirectoryEntry* typeEntry = nullptr;
    for (const auto& e : types) {
        if (!(e.name & kNamed) && e.name == type && (e.target & kSubdirectory)) {
            typeEntry = &e;
            break;
        }
    }
    if (typeEntry == nullptr ||
        !ReadDirectory(pe, root, typeEntry->target & ~kSubdirectory, names)) {
        return false;
    }
    std::size_t used = 0;
    for (const auto& name : names) {
        // A resource whose data cannot be read keeps its place, without data: readers count
        // resources by their place, as Windows does.
        PeResource& resource = out.emplace_back();
        resource.named = (name.name & kNamed) != 0;
        resource.id = resource.named ? 0 : name.name;
        if (!(name.target & kSubdirectory)) {
            continue;
        }
        if (!ReadDirectory(pe, root, name.target & ~kSubdirectory, languages)) {
            if (pe.BudgetSpent()) {
                out.pop_back();
                break;  // what was read is the answer
            }
            continue;
        }
        if (languages.empty() || (languages.front().target & kSubdirectory)) {
            continue;
        }
        std::uint32_t dataRva = 0, dataSize = 0;
        const std::uint64_t entry = static_cast<std::uint64_t>(root) + languages.front().target;
        if (!pe.ChargeDirectoryRead() || !pe.Rva32(entry, dataRva) ||
            !pe.Rva32(entry + 4, dataSize) || dataSize > limit || dataSize > total - used) {
            continue;
        }
        resource.data.resize(dataSize);
        if (dataSize > 0 && !pe.ReadRva(dataRva, resource.data.data(), dataSize)) {
            resource.data.clear();
            continue;
        }
        used += dataSize;
    }
    return true;
}

// ELF

// The contents of the named ELF section, at most `limit` bytes.
bool ElfSection(const ByteSource& source, const char* sectionName, std::size_t limit,
                std::vector<std::uint8_t>& block, DWORD& error) {
    std::uint8_t ident[16];
    if (!source.Read(0, ident, sizeof ident) ||
        std::memcmp(ident,
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        (ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2)) {
        error = ERROR_BAD_EXE_FORMAT;
        return false;
    }
    const bool is64 = ident[4] == 2;
    Reader r{source, ident[5] == 2};
    std::uint64_t tableOffset = 0;
    std::uint16_t entrySize = 0, count = 0, namesIndex = 0;
    bool ok = true;
    if (is64) {
        ok = r.U64(0x28, tableOffset) && r.U16(0x3A, entrySize) && r.U16(0x3C, count) &&
             r.U16(0x3E, namesIndex);
    } else {
        std::uint32_t offset32 = 0;
        ok = r.U32(0x20, offset32) && r.U16(0x2E, entrySize) && r.U16(0x30, count) &&
             r.U16(0x32, namesIndex);
        tableOffset = offset32;
    }
    if (!ok || entrySize < (is64 ? 64 : 40) || tableOffset == 0) {
        error = ERROR_BAD_EXE_FORMAT;
        return false;
    }
    struct Header {
        std::uint32_t name = 0, type = 0;
        std::uint64_t offset = 0, size = 0;
    };
    auto readHeader = [&](std::uint16_t index, Header& h) {
        const std::uint64_t at = tableOffset + static_cast<std::uint64_t>(index) * entrySize;
        if (!r.U32(at, h.name) || !r.U32(at + 4, h.type))
            return false;
        if (is64)
            return r.U64(at + 24, h.offset) && r.U64(at + 32, h.size);
        std::uint32_t offset = 0, size = 0;
        if (!r.U32(at + 16, offset) || !r.U32(at + 20, size))
            return false;
        h.offset = offset;
        h.size = size;
        return true;
    };
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    Header names;
    if (namesIndex >= count || !readHeader(namesIndex, names)) {
        return false;
    }
    constexpr std::uint32_t kNoBits = 8;
    const std::size_t wanted = std::strlen(sectionName) + 1;  // with its terminator
    for (std::uint16_t i = 0; i < count; ++i) {
        Header h;
        if (!readHeader(i, h) || h.type == kNoBits || h.size < 6)
            continue;
        std::string name(wanted, '\0');
        if (h.name >= names.size || names.size - h.name < wanted ||
            !source.Read(names.offset + h.name, name.data(), wanted) ||
            std::memcmp(name.data(), sectionName, wanted) != 0) {
            continue;
        }
        block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(h.size, limit)));
        if (!source.Read(h.offset, block.data(), block.size())) {
            block.clear();
            error = ERROR_BAD_EXE_FORMAT;
            return false;
        }
        return true;
    }
    return false;
}

namespace {

bool ElfVersionBlock(const ByteSource& source, std::vector<std::uint8_t>& block, DWORD& error) {
    return ElfSection(source, kVersionSection, kMaxBlock, block, error);
}

// VS_VERSIONINFO tree

struct Node {
    std::size_t offset = 0;
    std::size_t end = 0;
    std::uint16_t valueLength = 0;
    std::uint16_t type = 0;
    std::size_t keyOffset = 0;
    std::size_t keyUnits = 0;
    std::size_t valueOffset = 0;
    std::size_t valueBytes = 0;
    std::size_t childrenOffset = 0;
};

std::size_t Align4(std::size_t n) {
    return (n + 3) & ~static_cast<std::size_t>(3);
}

// Reads the node at `offset`, which must end by `limit`.
bool ReadNode(const std::uint8_t* base, std::size_t limit, std::size_t offset, Node& node) {
    if (offset > limit || limit - offset < 6)
        return false;
    const std::uint16_t length = Le16(base + offset);
    if (length < 6 || length > limit - offset)
        return false;
    node.offset = offset;
    node.end = offset + length;
    node.valueLength = Le16(base + offset + 2);
    node.type = Le16(base + offset + 4);
    node.keyOffset = offset + 6;
    std::size_t pos = node.keyOffset;
    while (true) {
        if (node.end - pos < 2)
            return false;  // key without a terminator
        if (Le16(base + pos) == 0)
            break;
        pos += 2;
    }
    node.keyUnits = (pos - node.keyOffset) / 2;
    // Values stay 4-byte aligned; one that would start past the node's end is empty.
    node.valueOffset = Align4(pos + 2);
    const std::size_t bytes = node.type == 1 ? node.valueLength * 2u : node.valueLength;
    node.valueBytes =
        node.valueOffset >= node.end ? 0 : std::min(bytes, node.end - node.valueOffset);
    node.childrenOffset = Align4(node.valueOffset + node.valueBytes);
    return true;
}

// Calls visit(child) for each child of a node, in order.
template <typename Visit>
void ForEachChild(const std::uint8_t* base, const Node& parent, Visit visit) {
    std::size_t pos = parent.childrenOffset;
    Node child;
    while (pos < parent.end && ReadNode(base, parent.end, pos, child)) {
        if (!visit(child))
            return;
        pos = Align4(child.end);
    }
}

bool KeyEquals(const std::uint8_t* base, const Node& node, const std::wstring& key) {
    if (node.keyUnits != key.size())
        return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const wchar_t c = static_cast<wchar_t>(Le16(base + node.keyOffset + 2 * i));
        if (std::towlower(static_cast<wint_t>(c)) != std::towlower(static_cast<wint_t>(key[i]))) {
            return false;
        }
    }
    return true;
}

// Decodes a text value into wide characters at `out`, stopping at its terminator. Returns the
// characters written (without the terminator, which is always written) and whether the stored
// value had one.
std::size_t DecodeText(const std::uint8_t* base, const Node& node, wchar_t* out, bool& terminated) {
    std::size_t written = 0;
    terminated = false;
    const std::size_t units = node.valueBytes / 2;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = Le16(base + node.valueOffset + 2 * i);
        if (c == 0) {
            terminated = true;
            break;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units) {
            const char32_t low = Le16(base + node.valueOffset + 2 * (i + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        out[written++] = static_cast<wchar_t>(c);
    }
    out[written] = L'\0';
    return written;
}

std::size_t ShadowOffset(std::size_t rawLength) {
    return (rawLength + 7) & ~static_cast<std::size_t>(7);
}

void FillTexts(const std::uint8_t* base, const Node& node, wchar_t* shadow, int depth) {
    if (depth > 16)
        return;
    if (node.type == 1 && node.valueBytes > 0) {
        bool terminated;
        DecodeText(base, node, shadow + node.valueOffset / 2, terminated);
    }
    ForEachChild(base, node, [&](const Node& child) {
        FillTexts(base, child, shadow, depth + 1);
        return true;
    });
}

}  // namespace

bool MemorySource::Read(std::uint64_t offset, void* out, std::size_t size) const {
    if (offset > size_ || size_ - offset < size)
        return false;
    std::memcpy(out, data_ + offset, size);
    return true;
}

bool ExtractVersionBlock(const ByteSource& file, std::vector<std::uint8_t>& block, DWORD& error) {
    block.clear();
    std::uint8_t magic[4];
    if (!file.Read(0, magic, 4)) {
        error = ERROR_BAD_EXE_FORMAT;
        return false;
    }
    if (std::memcmp(magic,
                    "\x7F"
                    "ELF",
                    4) == 0) {
        return ElfVersionBlock(file, block, error);
    }
    return PeVersionBlock(file, block, error);
}

std::size_t VersionBufferSize(const std::vector<std::uint8_t>& block) {
    if (block.size() < 6)
        return 0;
    const std::size_t raw = std::min<std::size_t>(Le16(block.data()), block.size());
    Node root;
    if (!ReadNode(block.data(), raw, 0, root))
        return 0;
    // Raw block, magic and length, then one wide character per UTF-16 unit, with room for the
    // terminator of a value at the very end and zeros after it.
    return ShadowOffset(raw) + 8 + (raw / 2 + 4) * sizeof(wchar_t);
}

void FillVersionBuffer(const std::vector<std::uint8_t>& block, void* buffer) {
    const std::size_t size = VersionBufferSize(block);
    if (size == 0)
        return;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::memset(out, 0, size);
    const std::size_t raw = std::min<std::size_t>(Le16(block.data()), block.size());
    std::memcpy(out, block.data(), raw);
    out[0] = static_cast<std::uint8_t>(raw);
    out[1] = static_cast<std::uint8_t>(raw >> 8);
    const std::uint32_t header[2] = {kBufferMagic, static_cast<std::uint32_t>(raw)};
    std::memcpy(out + ShadowOffset(raw), header, sizeof header);
    Node root;
    ReadNode(out, raw, 0, root);
    FillTexts(out, root, reinterpret_cast<wchar_t*>(out + ShadowOffset(raw) + 8), 0);
}

bool QueryVersionValue(const void* buffer, const wchar_t* subBlock, void** value, UINT* length) {
    if (buffer == nullptr || value == nullptr || length == nullptr)
        return false;
    const auto* base = static_cast<const std::uint8_t*>(buffer);
    const std::size_t raw = Le16(base);
    std::uint32_t header[2];
    std::memcpy(header, base + ShadowOffset(raw), sizeof header);
    if (header[0] != kBufferMagic || header[1] != raw)
        return false;
    Node node;
    if (!ReadNode(base, raw, 0, node))
        return false;

    const std::wstring path = subBlock != nullptr ? subBlock : L"";
    std::size_t pos = 0;
    bool isRoot = true;
    while (pos <= path.size()) {
        std::size_t next = path.find(L'\\', pos);
        if (next == std::wstring::npos)
            next = path.size();
        const std::wstring key = path.substr(pos, next - pos);
        pos = next + 1;
        if (key.empty())
            continue;
        bool found = false;
        ForEachChild(base, node, [&](const Node& child) {
            if (KeyEquals(base, child, key)) {
                node = child;
                found = true;
                return false;
            }
            return true;
        });
        if (!found)
            return false;
        isRoot = false;
    }
    if (isRoot && node.valueBytes == 0)
        return false;
    if (node.type == 1 && !isRoot) {
        auto* shadow =
            reinterpret_cast<wchar_t*>(const_cast<std::uint8_t*>(base) + ShadowOffset(raw) + 8);
        wchar_t* text = shadow + node.valueOffset / 2;
        bool terminated = false;
        for (std::size_t i = 0; i < node.valueBytes / 2 && !terminated; ++i) {
            terminated = Le16(base + node.valueOffset + 2 * i) == 0;
        }
        *value = text;
        *length = static_cast<UINT>(std::wcslen(text) + (terminated ? 1 : 0));
        return true;
    }
    *value = const_cast<std::uint8_t*>(base) + node.valueOffset;
    *length = static_cast<UINT>(node.valueBytes);
    return true;
}

}  // namespace platform::detail
