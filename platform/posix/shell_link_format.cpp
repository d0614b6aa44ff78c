// Reading and writing .lnk files (shell link binary format).
#include "platform/posix/internal/shell_link_format.h"

#include <cstring>

#include "platform/utf.h"

namespace platform::detail {
namespace {

// The header must declare exactly this size, and SerializeShellLink writes a header of this
// length.
constexpr std::uint32_t kHeaderSize = 0x4C;
// ParseShellLink rejects a file whose 16 bytes after the header-size field differ from these, and
// SerializeShellLink writes them at the same place.
constexpr std::uint8_t kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                         0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// With this header flag set, a LinkInfo block that is present is still bounds-checked and skipped,
// but not parsed.
constexpr DWORD kForceNoLinkInfo = 0x00000100;
// LinkInfo flag bits, and the drive type SerializeShellLink writes into the volume id.
constexpr DWORD kVolumeIdAndLocalBasePath = 0x1;
constexpr DWORD kCommonNetworkRelativeLinkAndPathSuffix = 0x2;
constexpr DWORD kDriveFixed = 3;

// Bounded little-endian reads over one region of the file.
class Region {
  public:
    // A view that does not own its bytes. Each read checks bounds first and reports failure
    // through its return value, leaving the output untouched.
    Region(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t size() const { return size_; }

    bool U16(std::size_t offset, std::uint16_t& value) const {
        // Testing offset > size_ first keeps size_ - offset from wrapping around. With a size of
        // 10, an offset of 9 leaves 1 byte and fails, and an offset of 11 fails at the first test.
        if (offset > size_ || size_ - offset < 2)
            return false;
        value = static_cast<std::uint16_t>(data_[offset] | data_[offset + 1] << 8);
        return true;
    }
    bool U32(std::size_t offset, std::uint32_t& value) const {
        if (offset > size_ || size_ - offset < 4)
            return false;
        value = static_cast<std::uint32_t>(data_[offset]) |
                static_cast<std::uint32_t>(data_[offset + 1]) << 8 |
                static_cast<std::uint32_t>(data_[offset + 2]) << 16 |
                static_cast<std::uint32_t>(data_[offset + 3]) << 24;
        return true;
    }
    // The sub-view shares the bytes, and its offsets then count from its own start.
    bool Sub(std::size_t offset, std::size_t length, Region& out) const {
        if (offset > size_ || size_ - offset < length)
            return false;
        out = Region(data_ + offset, length);
        return true;
    }
    const std::uint8_t* at(std::size_t offset) const { return data_ + offset; }

    // A NUL-terminated string in the code page (UTF-8 here) that ends inside the region.
    bool AnsiZ(std::size_t offset, std::wstring& out) const {
        // The terminator must lie inside the region. It is found with memchr and is not counted in
        // the length handed to the decoder.
        if (offset >= size_)
            return false;
        const void* end = std::memchr(data_ + offset, 0, size_ - offset);
        if (end == nullptr)
            return false;
        const std::size_t length = static_cast<const std::uint8_t*>(end) - (data_ + offset);
        out = Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data_ + offset), length));
        return true;
    }
    // A NUL-terminated UTF-16 string that ends inside the region.
    bool UnicodeZ(std::size_t offset, std::wstring& out) const {
        // Scans 2-byte units stepping from offset, so alignment counts from offset. A lone odd
        // byte at the end is never examined, and an offset at or past the end gives false.
        for (std::size_t pos = offset; pos < size_ && size_ - pos >= 2; pos += 2) {
            if (data_[pos] == 0 && data_[pos + 1] == 0) {
                out = Utf16BytesToWide(data_ + offset, pos - offset);
                return true;
            }
        }
        return false;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// A half that lies outside the region stays zero, because the read failures are ignored.
FILETIME ReadTime(const Region& r, std::size_t offset) {
    FILETIME t = {0, 0};
    r.U32(offset, t.dwLowDateTime);
    r.U32(offset + 4, t.dwHighDateTime);
    return t;
}

// Offsets inside the network block count from the block's start, and the block must be at least
// 0x14 bytes and fit in info. A net name offset above 0x14 means the block also holds a Unicode
// name offset at 0x14, which is used instead. LinkInfoBytes writes 0x1C, so its own output takes
// the Unicode branch.
bool ParseNetworkLink(const Region& info, std::uint32_t offset, ShellLinkData& link) {
    std::uint32_t size = 0;
    Region block(nullptr, 0);
    if (!info.U32(offset, size) || size < 0x14 || !info.Sub(offset, size, block)) {
        return false;
    }
    std::uint32_t netNameOffset = 0;
    block.U32(8, netNameOffset);
    if (netNameOffset > 0x14) {
        std::uint32_t unicodeOffset = 0;
        if (!block.U32(0x14, unicodeOffset) || !block.UnicodeZ(unicodeOffset, link.netName)) {
            return false;
        }
        return true;
    }
    return block.AnsiZ(netNameOffset, link.netName);
}

// Offsets count from the start of LinkInfo. The header must be at least 0x1C bytes and fit in the
// region, and the Unicode offsets at 28 and 32 are read only when it is 0x24 or more.
bool ParseLinkInfo(const Region& info, ShellLinkData& link) {
    std::uint32_t headerSize = 0, flags = 0, localOffset = 0, networkOffset = 0, suffixOffset = 0;
    if (!info.U32(4, headerSize) || headerSize < 0x1C || headerSize > info.size()) {
        return false;
    }
    info.U32(8, flags);
    info.U32(16, localOffset);
    info.U32(20, networkOffset);
    info.U32(24, suffixOffset);
    std::uint32_t localUnicode = 0, suffixUnicode = 0;
    if (headerSize >= 0x24) {
        info.U32(28, localUnicode);
        info.U32(32, suffixUnicode);
    }
    if (flags & kVolumeIdAndLocalBasePath) {
        // A non-zero Unicode offset is preferred over the ANSI one.
        const bool ok = localUnicode != 0 ? info.UnicodeZ(localUnicode, link.localBasePath)
                                          : info.AnsiZ(localOffset, link.localBasePath);
        if (!ok)
            return false;
    }
    if ((flags & kCommonNetworkRelativeLinkAndPathSuffix) &&
        !ParseNetworkLink(info, networkOffset, link)) {
        return false;
    }
    // A zero offset means no suffix, and the Unicode form is again preferred.
    if (suffixUnicode != 0) {
        if (!info.UnicodeZ(suffixUnicode, link.commonPathSuffix))
            return false;
    } else if (suffixOffset != 0) {
        if (!info.AnsiZ(suffixOffset, link.commonPathSuffix))
            return false;
    }
    return true;
}

// Appends little-endian values to bytes. Placeholders written as zero are filled later by
// PatchU32, once the offsets they hold are known.
class Writer {
  public:
    void U16(std::uint32_t v) {
        bytes.push_back(static_cast<std::uint8_t>(v));
        bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void U32(std::uint32_t v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    void Raw(const void* data, std::size_t size) {
        const auto* p = static_cast<const std::uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
    void AnsiZ(const std::wstring& text) {
        const std::string utf8 = WideToUtf8(text);
        Raw(utf8.data(), utf8.size());
        bytes.push_back(0);
    }
    void UnicodeZ(const std::wstring& text) {
        const std::string utf16 = WideToUtf16Bytes(text);
        Raw(utf16.data(), utf16.size());
        U16(0);
    }
    // The four bytes at at must already exist, which is the case for any placeholder written
    // earlier.
    void PatchU32(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    std::size_t size() const { return bytes.size(); }
    std::vector<std::uint8_t> bytes;
};

// Lays out a 0x24-byte header of nine U32 fields. Then comes either the local or the network
// branch, followed by the ANSI suffix, the Unicode local path for the local branch only, and the
// Unicode suffix, with the total size patched last. A non-empty local path wins, so a link holding
// both keeps only the local one.
std::vector<std::uint8_t> LinkInfoBytes(const ShellLinkData& link) {
    const bool local = !link.localBasePath.empty();
    Writer w;
    w.U32(0);  // size, patched below
    w.U32(0x24);
    w.U32(local ? kVolumeIdAndLocalBasePath : kCommonNetworkRelativeLinkAndPathSuffix);
    const std::size_t volumeAt = w.size();
    w.U32(0);
    const std::size_t localAt = w.size();
    w.U32(0);
    const std::size_t networkAt = w.size();
    w.U32(0);
    const std::size_t suffixAt = w.size();
    w.U32(0);
    const std::size_t localUnicodeAt = w.size();
    w.U32(0);
    const std::size_t suffixUnicodeAt = w.size();
    w.U32(0);
    if (local) {
        w.PatchU32(volumeAt, static_cast<std::uint32_t>(w.size()));
        // These 17 bytes are a size, the drive type, a serial, a label offset of 0x10 pointing at
        // the final zero byte, and that byte. For the local branch this puts the ANSI path at 0x24
        // + 0x11 = 0x35.
        w.U32(0x11);  // volume id: size, fixed drive, no serial, empty label
        w.U32(kDriveFixed);
        w.U32(0);
        w.U32(0x10);
        w.bytes.push_back(0);
        w.PatchU32(localAt, static_cast<std::uint32_t>(w.size()));
        w.AnsiZ(link.localBasePath);
    } else {
        const std::size_t start = w.size();
        w.PatchU32(networkAt, static_cast<std::uint32_t>(start));
        w.U32(0);     // size, patched below
        w.U32(0);     // no device name, no provider type
        w.U32(0x1C);  // net name offset
        w.U32(0);     // device name offset
        w.U32(0);     // provider type
        const std::size_t netUnicodeAt = w.size();
        w.U32(0);
        w.U32(0);  // device name offset (Unicode)
        w.AnsiZ(link.netName);
        w.PatchU32(netUnicodeAt, static_cast<std::uint32_t>(w.size() - start));
        w.UnicodeZ(link.netName);
        w.PatchU32(start, static_cast<std::uint32_t>(w.size() - start));
    }
    // The suffix is always written, an empty one as a lone NUL. The reader then sees a non-zero
    // offset and gets back an empty string.
    w.PatchU32(suffixAt, static_cast<std::uint32_t>(w.size()));
    w.AnsiZ(link.commonPathSuffix);
    if (local) {
        w.PatchU32(localUnicodeAt, static_cast<std::uint32_t>(w.size()));
        w.UnicodeZ(link.localBasePath);
    }
    w.PatchU32(suffixUnicodeAt, static_cast<std::uint32_t>(w.size()));
    w.UnicodeZ(link.commonPathSuffix);
    w.PatchU32(0, static_cast<std::uint32_t>(w.size()));
    return w.bytes;
}

// Writes the UTF-16 unit count followed by the units, with no terminator. Text longer than 0xFFFF
// units is cut to fit the 16-bit count.
void WriteCountedString(Writer& w, const std::wstring& text) {
    std::string utf16 = WideToUtf16Bytes(text);
    if (utf16.size() > 0xFFFF * 2) {
        utf16.resize(0xFFFF * 2);
    }
    w.U16(static_cast<std::uint32_t>(utf16.size() / 2));
    w.Raw(utf16.data(), utf16.size());
}

}  // namespace

bool ParseShellLink(const std::uint8_t* data, std::size_t size, ShellLinkData& link) {
    // The result is reset first. A parse that fails partway therefore leaves defaults plus
    // whatever was read before the failure.
    link = ShellLinkData();
    if (data == nullptr) {
        return false;
    }
    const Region file(data, size);
    std::uint32_t headerSize = 0, flags = 0;
    // The size < kHeaderSize test covers the memcmp and every fixed header read below, so those
    // reads cannot fail. The hotkey, at 0x40, is the last of them.
    if (!file.U32(0, headerSize) || headerSize != kHeaderSize || size < kHeaderSize ||
        std::memcmp(data + 4, kLinkClsid, sizeof kLinkClsid) != 0) {
        return false;
    }
    file.U32(0x14, flags);
    file.U32(0x18, link.fileAttributes);
    link.creationTime = ReadTime(file, 0x1C);
    link.accessTime = ReadTime(file, 0x24);
    link.writeTime = ReadTime(file, 0x2C);
    file.U32(0x34, link.fileSize);
    std::uint32_t icon = 0, show = 0;
    file.U32(0x38, icon);
    file.U32(0x3C, show);
    link.iconIndex = static_cast<int>(icon);
    link.showCommand = show;
    file.U16(0x40, link.hotKey);

    std::size_t pos = kHeaderSize;
    if (flags & kHasLinkTargetIdList) {
        std::uint16_t listSize = 0;
        // The ID list is skipped, not parsed. Because the U16 read succeeded, size - pos is at
        // least 2, so the subtraction cannot wrap.
        if (!file.U16(pos, listSize) || size - pos - 2 < listSize) {
            return false;
        }
        pos += 2 + listSize;
    }
    if (flags & kHasLinkInfo) {
        std::uint32_t infoSize = 0;
        Region info(nullptr, 0);
        // Sub checks that the declared block fits in the file. pos moves past the block even when
        // kForceNoLinkInfo skips parsing it.
        if (!file.U32(pos, infoSize) || infoSize < 0x1C || !file.Sub(pos, infoSize, info)) {
            return false;
        }
        if (!(flags & kForceNoLinkInfo) && !ParseLinkInfo(info, link)) {
            return false;
        }
        pos += infoSize;
    }
    // The strings come in this fixed order, each present only when its flag is set. A count is in
    // characters: 2 bytes each when kIsUnicode is set, otherwise single bytes decoded as UTF-8.
    const bool unicode = (flags & kIsUnicode) != 0;
    const struct {
        DWORD flag;
        std::wstring* field;
    } strings[] = {{kHasName, &link.name},
                   {kHasRelativePath, &link.relativePath},
                   {kHasWorkingDir, &link.workingDir},
                   {kHasArguments, &link.arguments},
                   {kHasIconLocation, &link.iconLocation}};
    for (const auto& s : strings) {
        if (!(flags & s.flag)) {
            continue;
        }
        std::uint16_t count = 0;
        if (!file.U16(pos, count)) {
            return false;
        }
        pos += 2;
        const std::size_t bytes = static_cast<std::size_t>(count) * (unicode ? 2 : 1);
        // After a successful U16 read and pos += 2, pos is at most size, so this subtraction
        // cannot wrap.
        if (size - pos < bytes) {
            return false;
        }
        if (unicode) {
            *s.field = Utf16BytesToWide(data + pos, bytes);
        } else {
            *s.field =
                Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data + pos), bytes));
        }
        pos += bytes;
    }
    // Anything after the strings, such as extra data blocks, is not read.
    return true;
}

// Always writes Unicode strings and never an ID list. A string flag is set only for a non-empty
// string, so empty fields are left out and come back empty after parsing.
std::vector<std::uint8_t> SerializeShellLink(const ShellLinkData& link) {
    DWORD flags = kIsUnicode;
    const bool hasInfo = !link.localBasePath.empty() || !link.netName.empty();
    if (hasInfo)
        flags |= kHasLinkInfo;
    if (!link.name.empty())
        flags |= kHasName;
    if (!link.relativePath.empty())
        flags |= kHasRelativePath;
    if (!link.workingDir.empty())
        flags |= kHasWorkingDir;
    if (!link.arguments.empty())
        flags |= kHasArguments;
    if (!link.iconLocation.empty())
        flags |= kHasIconLocation;

    Writer w;
    w.U32(kHeaderSize);
    w.Raw(kLinkClsid, sizeof kLinkClsid);
    w.U32(flags);
    w.U32(link.fileAttributes);
    for (const FILETIME* t : {&link.creationTime, &link.accessTime, &link.writeTime}) {
        w.U32(t->dwLowDateTime);
        w.U32(t->dwHighDateTime);
    }
    w.U32(link.fileSize);
    w.U32(static_cast<std::uint32_t>(link.iconIndex));
    w.U32(link.showCommand);
    // The hotkey and the 2 + 4 + 4 zero bytes after it bring the header to exactly 0x4C bytes.
    w.U16(link.hotKey);
    w.U16(0);
    w.U32(0);
    w.U32(0);
    if (hasInfo) {
        const auto info = LinkInfoBytes(link);
        w.Raw(info.data(), info.size());
    }
    if (flags & kHasName)
        WriteCountedString(w, link.name);
    if (flags & kHasRelativePath)
        WriteCountedString(w, link.relativePath);
    if (flags & kHasWorkingDir)
        WriteCountedString(w, link.workingDir);
    if (flags & kHasArguments)
        WriteCountedString(w, link.arguments);
    if (flags & kHasIconLocation)
        WriteCountedString(w, link.iconLocation);
    w.U32(0);  // terminal extra data block
    return w.bytes;
}

std::wstring LinkInfoTarget(const ShellLinkData& link) {
    const std::wstring& base = !link.localBasePath.empty() ? link.localBasePath : link.netName;
    if (base.empty() || link.commonPathSuffix.empty()) {
        return base;
    }
    return base.back() == L'\\' ? base + link.commonPathSuffix
                                : base + L"\\" + link.commonPathSuffix;
}

void SetLinkInfoTarget(ShellLinkData& link, const std::wstring& path) {
    link.localBasePath.clear();
    link.netName.clear();
    link.commonPathSuffix.clear();
    const bool unc = path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' &&
                     path[2] != L'.';
    if (!unc) {
        link.localBasePath = path;
        return;
    }
    // "\\server\share" is the network name, the rest the suffix.
    std::size_t serverEnd = path.find(L'\\', 2);
    // \\srv\share\dir\f.txt splits into netName \\srv\share and suffix dir\f.txt. \\srv\share, or
    // \\srv with no second backslash, becomes netName whole with no suffix, so LinkInfoTarget
    // rebuilds the same path.
    std::size_t shareEnd =
        serverEnd == std::wstring::npos ? serverEnd : path.find(L'\\', serverEnd + 1);
    if (shareEnd == std::wstring::npos) {
        link.netName = path;
        return;
    }
    link.netName = path.substr(0, shareEnd);
    link.commonPathSuffix = path.substr(shareEnd + 1);
}

}  // namespace platform::detail
