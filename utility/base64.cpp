/*
 * Encodes bytes to base64 text and decodes it back into caller buffers; when a buffer is too
 * small, each call reports the size it needs. decode first checks the whole input (alphabet, CR LF
 * and LF line breaks, padding only at the end) and counts characters to size the output. It then
 * converts clean four-character groups in a fast loop and hands the rest to a general loop that
 * skips line breaks and handles padding. The string and wide-string helpers go through sized_call,
 * which retries once with the size the first call reported.
 */
#include "utility/base64.h"

#include <array>
#include <cstdint>

namespace zu::crypto::base64 {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both marks are 64 or more, so any table value below 64 is the six bits of a data character.
constexpr unsigned char kInvalid = 0xFF;
constexpr unsigned char kPad = 64;

// Only 7-bit character codes can index this table, so callers must reject bytes of 128 and above
// before a lookup.
constexpr std::array<unsigned char, 128> MakeDecodeTable() {
    std::array<unsigned char, 128> table{};
    for (auto& v : table) {
        v = kInvalid;
    }
    for (unsigned char i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    table['='] = kPad;
    return table;
}
constexpr auto kDecode = MakeDecodeTable();

// The output changes only on success; on failure it keeps its old contents.
template <typename Core>
bool sized_call(Core core, std::size_t initial, std::string& out) {
    std::string buffer(initial, '\0');
    std::size_t size = buffer.size();
    int result = core(buffer.data(), size);
    // Only one retry. encode_string starts at twice the input size, which is below the need for 1,
    // 2 or 4 input bytes (5, 5 and 9 with the terminator). decode_string starts at the text size,
    // which is never below the need.
    if (result == kBufferTooSmall && size > buffer.size()) {
        buffer.assign(size, '\0');
        result = core(buffer.data(), size);
    }
    if (result != 0) {
        return false;
    }
    // Drops the spare room; for encode this also drops the terminator, because out_size comes back
    // as the text length.
    buffer.resize(size);
    out.swap(buffer);
    return true;
}
}  // namespace

int encode(char* out, std::size_t& out_size, const unsigned char* in, std::size_t in_len) {
    if (in == nullptr || in_len == 0) {
        return kBufferTooSmall;
    }
    // Four characters for each started group of three bytes, plus the terminator: 5 bytes need
    // 4*2+1 = 9.
    const std::size_t need = 4 * ((in_len + 2) / 3) + 1;
    if (out == nullptr || out_size < need) {
        out_size = need;
        return kBufferTooSmall;
    }
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 3 <= in_len; i += 3) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    // Example: the single byte 0x4D gives 'T' and 'Q', then two '=' signs.
    const std::size_t rest = in_len - i;
    if (rest > 0) {
        std::uint32_t v = in[i] << 16;
        if (rest == 2) {
            v |= in[i + 1] << 8;
        }
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    out[o] = '\0';
    out_size = o;
    return 0;
}

int decode(unsigned char* out, std::size_t& out_size, const char* in, std::size_t in_len) {
    if (in == nullptr || in_len == 0) {
        return kBadInput;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    std::size_t count = 0;
    int pads = 0;
    for (std::size_t i = 0; i < in_len; ++i) {
        // Bytes of 128 and above become kInvalid here, which keeps every later kDecode lookup in
        // range.
        const unsigned char v = s[i] < 128 ? kDecode[s[i]] : kInvalid;
        if (v < kPad) {  // a data character, the common case
            if (pads > 0) {
                return kBadInput;
            }
            ++count;
            continue;
        }
        // A CR is accepted only in a CR LF pair; a lone CR is not in the table and fails below.
        if (s[i] == '\r' && i + 1 < in_len && s[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (s[i] == '\n') {
            continue;
        }
        // Pads add to count, but only two are allowed, and a data character after any pad fails
        // above, so '=' can appear only at the end.
        if (v == kInvalid || ++pads > 2) {
            return kBadInput;
        }
        ++count;
    }
    // Input made only of line breaks decodes to zero bytes and succeeds.
    if (count == 0) {
        out_size = 0;
        return 0;
    }
    // Pads are counted, so this can exceed the bytes written: 'TQ==' needs (4*6+7)/8 = 3 but
    // writes 1; out_size is set to the real count at the end.
    const std::size_t need = (count * 6 + 7) / 8;
    if (out == nullptr || out_size < need) {
        out_size = need;
        return kBufferTooSmall;
    }
    std::size_t o = 0;
    std::size_t i = 0;
    // Whole groups of four data characters (no line break, no pad) decode directly; the first
    // group that is not one hands over to the general loop below at a group boundary.
    while (i + 4 <= in_len) {
        const unsigned char a = kDecode[s[i]];
        const unsigned char b = kDecode[s[i + 1]];
        const unsigned char c = kDecode[s[i + 2]];
        const unsigned char d = kDecode[s[i + 3]];
        // Table values below 64 fit in six bits, so the OR is 64 or more exactly when one of the
        // four is a pad or a line break.
        if ((a | b | c | d) >= kPad) {
            break;
        }
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        out[o++] = static_cast<unsigned char>(v >> 16);
        out[o++] = static_cast<unsigned char>(v >> 8);
        out[o++] = static_cast<unsigned char>(v);
        i += 4;
    }
    std::uint32_t accumulator = 0;
    int in_group = 0;
    int bytes = 3;
    for (; i < in_len; ++i) {
        if (s[i] == '\r' || s[i] == '\n') {
            continue;
        }
        const unsigned char v = kDecode[s[i]];
        // Each pad removes one output byte from its group: 'TQ==' leaves bytes at 1 and writes
        // only the top byte, 0x4D.
        if (v == kPad) {
            --bytes;
        }
        accumulator = (accumulator << 6) | (v == kPad ? 0 : v);
        if (++in_group == 4) {
            if (bytes >= 1) {
                out[o++] = static_cast<unsigned char>(accumulator >> 16);
            }
            if (bytes >= 2) {
                out[o++] = static_cast<unsigned char>(accumulator >> 8);
            }
            if (bytes >= 3) {
                out[o++] = static_cast<unsigned char>(accumulator);
            }
            accumulator = 0;
            in_group = 0;
            bytes = 3;
        }
    }
    out_size = o;
    return 0;
}

// Calls encode with the arguments in a different order; decode_buffer does the same for decode.
bool encode_buffer(const unsigned char* in, std::size_t in_len, char* out, std::size_t& out_size) {
    return encode(out, out_size, in, in_len) == 0;
}

bool decode_buffer(const char* in, std::size_t in_len, unsigned char* out, std::size_t& out_size) {
    return decode(out, out_size, in, in_len) == 0;
}

bool is_base64_char(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') ||
           c == L'+' || c == L'/';
}

// Empty input fails here, just as encode rejects it.
bool encode_string(const std::string& bytes, std::string& text) {
    if (bytes.empty()) {
        return false;
    }
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    return sized_call(
        [&](char* out, std::size_t& size) { return encode(out, size, in, bytes.size()); },
        bytes.size() * 2, text);
}

bool decode_string(const std::string& text, std::string& bytes) {
    if (text.empty()) {
        return false;
    }
    return sized_call(
        [&](char* out, std::size_t& size) {
            return decode(reinterpret_cast<unsigned char*>(out), size, text.data(), text.size());
        },
        text.size(), bytes);
}

bool encode_to_wide(const void* bytes, std::size_t len, std::wstring& text) {
    if (bytes == nullptr || len == 0) {
        return false;
    }
    std::string narrow;
    if (!encode_string(std::string(static_cast<const char*>(bytes), len), narrow)) {
        return false;
    }
    // The text is ASCII, so widening each char by its value gives the same characters.
    text.assign(narrow.begin(), narrow.end());
    return true;
}

std::wstring encode_to_wstring(const void* bytes, std::size_t len) {
    std::wstring text;
    return encode_to_wide(bytes, len, text) ? text : std::wstring();
}

}  // namespace zu::crypto::base64
