// Builds VS_VERSIONINFO blocks (fixed file info, one string table, the translation) from plain
// values. Shared by the build's version-resource generator and the PE test builder; needs
// nothing but the C++ library.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace velmora::version_block {

// Inputs to Build. Each version is four 16-bit parts, packed two per 32-bit field. language and
// codePage name the single string table and also fill the translation entry.
struct Fields {
    std::uint16_t fileVersion[4] = {0, 0, 0, 0};
    std::uint16_t productVersion[4] = {0, 0, 0, 0};
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOs = 0x00040004;  // VOS_NT_WINDOWS32
    std::uint32_t fileType = 1;         // VFT_APP
    std::uint16_t language = 0x0409;
    std::uint16_t codePage = 1200;
    // Name and value pairs of the string table, UTF-8, in order.
    std::vector<std::pair<std::string, std::string>> strings;
};

// UTF-8 to UTF-16; invalid bytes become U+FFFD.
inline std::u16string Utf16(const std::string& text) {
    std::u16string out;
    // Decodes one sequence per pass. The lead byte fixes how many continuation bytes follow, and
    // their bits are shifted in six at a time; for example C3 A9 gives 0x03, then 0x03 << 6 | 0x29
    // = 0xE9.
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0xFFFD;
        std::size_t extra = 0;
        if (c < 0x80) {
            code = c;
        } else if ((c & 0xE0) == 0xC0) {
            code = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            code = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            code = c & 0x07;
            extra = 3;
        }
        // A lone continuation byte, or a lead byte of F8 and above, sets no extra count and so is
        // invalid.
        bool valid = c < 0x80 || extra > 0;
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                valid = false;
            } else {
                code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
        }
        // Invalid, out-of-range or surrogate code points become U+FFFD and consume only the lead
        // byte, so decoding resumes at the next byte.
        if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            code = 0xFFFD;
            extra = 0;
        }
        i += extra + 1;
        // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

namespace detail {

// Writes little-endian, so Put32 emits the low half first.
inline void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}
inline void Pad4(std::vector<std::uint8_t>& out) {
    while (out.size() % 4 != 0)
        out.push_back(0);
}

// One node: length, value length, type, key, padding, value, then each child padded to 4.
inline std::vector<std::uint8_t> Node(const std::string& key,
                                      const std::vector<std::uint8_t>& value,
                                      std::uint16_t valueLength, std::uint16_t type,
                                      const std::vector<std::vector<std::uint8_t>>& children) {
    std::vector<std::uint8_t> out;
    // Placeholder length, patched with the final size once the children are appended.
    Put16(out, 0);
    Put16(out, valueLength);
    Put16(out, type);
    for (char16_t u : Utf16(key))
        Put16(out, u);
    // The key is UTF-16 with a terminator, then padded so the value starts on a 4-byte boundary
    // from the node's start.
    Put16(out, 0);
    Pad4(out);
    out.insert(out.end(), value.begin(), value.end());
    for (const auto& child : children) {
        Pad4(out);
        out.insert(out.end(), child.begin(), child.end());
    }
    // Only the low 16 bits of the size are stored, so a node larger than 0xFFFF would be
    // misrecorded; Build checks for that.
    out[0] = static_cast<std::uint8_t>(out.size());
    out[1] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

inline std::vector<std::uint8_t> TextNode(const std::string& key, const std::string& text) {
    std::vector<std::uint8_t> value;
    const std::u16string units = Utf16(text);
    for (char16_t u : units)
        Put16(value, u);
    Put16(value, 0);
    // valueLength counts UTF-16 units including the terminator, so "1.0" gives 4; type 1 marks
    // text.
    return Node(key, value, static_cast<std::uint16_t>(units.size() + 1), 1, {});
}

}  // namespace detail

// The block's bytes; empty when it would not fit the 16-bit length of the format.
inline std::vector<std::uint8_t> Build(const Fields& f) {
    using detail::Put32;
    std::vector<std::uint8_t> fixed;
    // Thirteen 32-bit fields, 52 bytes; that size becomes the root's valueLength.
    Put32(fixed, 0xFEEF04BD);
    Put32(fixed, 0x00010000);
    // For example, fileVersion {1, 2, 3, 4} packs to 0x00010002 and 0x00030004.
    Put32(fixed, static_cast<std::uint32_t>(f.fileVersion[0]) << 16 | f.fileVersion[1]);
    Put32(fixed, static_cast<std::uint32_t>(f.fileVersion[2]) << 16 | f.fileVersion[3]);
    Put32(fixed, static_cast<std::uint32_t>(f.productVersion[0]) << 16 | f.productVersion[1]);
    Put32(fixed, static_cast<std::uint32_t>(f.productVersion[2]) << 16 | f.productVersion[3]);
    Put32(fixed, 0x3F);
    Put32(fixed, f.fileFlags);
    Put32(fixed, f.fileOs);
    Put32(fixed, f.fileType);
    Put32(fixed, 0);
    Put32(fixed, 0);
    Put32(fixed, 0);

    std::vector<std::vector<std::uint8_t>> strings;
    for (const auto& [name, value] : f.strings) {
        strings.push_back(detail::TextNode(name, value));
    }
    char table[9];
    // Eight lowercase hex digits; for example, language 0x0409 and codePage 1200 give "040904b0".
    std::snprintf(table, sizeof table, "%04x%04x", f.language, f.codePage);
    const auto stringTable = detail::Node(table, {}, 0, 1, strings);
    const auto stringInfo = detail::Node("StringFileInfo", {}, 0, 1, {stringTable});

    std::vector<std::uint8_t> translation;
    detail::Put16(translation, f.language);
    detail::Put16(translation, f.codePage);
    // Binary node (type 0) whose 4-byte value repeats the language and code page used in the table
    // key.
    const auto var = detail::Node("Translation", translation, 4, 0, {});
    const auto varInfo = detail::Node("VarFileInfo", {}, 0, 1, {var});

    auto block = detail::Node("VS_VERSION_INFO", fixed, static_cast<std::uint16_t>(fixed.size()), 0,
                              {stringInfo, varInfo});
    // The root contains every other node, so its size bounds all nested sizes.
    if (block.size() > 0xFFFF || stringTable.size() > 0xFFFF) {
        return {};
    }
    return block;
}

// Parses "a.b.c.d" (each 0..65535); false on anything else.
inline bool ParseVersion(const std::string& text, std::uint16_t out[4]) {
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t value = 0;
        std::size_t digits = 0;
        // Reading stops at six digits so value cannot overflow; a seventh digit then fails the dot
        // check.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 6) {
            value = value * 10 + static_cast<std::uint32_t>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        // Rejects empty parts and parts over 65535, such as "1..2.3" or "65536.0.0.0"; out may be
        // partly written when this fails.
        if (digits == 0 || value > 0xFFFF)
            return false;
        out[i] = static_cast<std::uint16_t>(value);
        if (i < 3) {
            if (pos >= text.size() || text[pos] != '.')
                return false;
            ++pos;
        }
    }
    return pos == text.size();
}

}  // namespace velmora::version_block
