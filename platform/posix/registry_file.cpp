/*
 * Reads and writes a text registry hive. ParseRegistryFile clears the hive and runs Parser, which
 * splits the bytes into lines, first dropping a UTF-8 mark or converting UTF-16 to UTF-8. It then
 * checks the header line and walks the rest, making keys from bracketed key lines and attaching
 * values, time stamps and meta lines to the current key. WriteRegistryFile writes the header and
 * preamble, then walks the keys depth-first through WriteKey and WriteValue; Escape is written so
 * that Unescape reads the same names and text back. A fault never stops a parse: only the first
 * one is kept in RegParseError with a 1-based line number, and Run succeeds only when none was
 * recorded.
 */
#include "platform/posix/internal/registry_file.h"

#include <ctime>
#include <cwctype>

#include "platform/posix/internal/utf8.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

// Must be the first line that is neither blank nor a comment, and WriteRegistryFile writes it
// first.
constexpr std::string_view kHeader = "WINE REGISTRY Version 2";
constexpr std::uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
// Hex data is broken onto a new line after the first comma that passes this column.
constexpr std::size_t kWrapColumn = 76;

// Upper-cases one UTF-16 unit for case-insensitive comparison. ASCII letters lose 32 (0x61 'a'
// becomes 0x41 'A'). Surrogate halves stay as they are, since towupper cannot see a whole
// character in them. Other units go through towupper, which follows the current C locale, and a
// result above 0xFFFF keeps the original unit.
char16_t Fold(char16_t u) {
    if (u < 0x80) {
        return (u >= u'a' && u <= u'z') ? static_cast<char16_t>(u - 32) : u;
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
        return u;
    }
    auto upper = std::towupper(static_cast<wint_t>(u));
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : u;
}

// Gives 0 to 15 for an ASCII hex digit in either case and -1 for anything else; callers stop
// scanning at the negative result.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The range test comes first because casting a wide unit to char truncates it: 0x0131 would become
// 0x31, which reads as the digit '1'.
bool IsAsciiHex(char16_t u) {
    return u < 0x80 && HexDigit(static_cast<char>(u)) >= 0;
}

// Reads the wall clock once and derives both values from it. For example, tv_sec 1 and tv_nsec 500
// give seconds 1 and fileTime 10000000 + 5 + kEpochDifference; anything below 100 ns is dropped.
void NowStamp(std::uint64_t& seconds, std::uint64_t& fileTime) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    seconds = static_cast<std::uint64_t>(ts.tv_sec);
    fileTime =
        seconds * 10000000ull + static_cast<std::uint64_t>(ts.tv_nsec) / 100 + kEpochDifference;
}

// Reads one UTF-8 sequence starting at text[pos]; appends its UTF-16 units.
bool DecodeUtf8(std::string_view text, std::size_t& pos, std::u16string& out) {
    // A zero length from ReadUtf8Sequence counts as failure and leaves pos where it was; on
    // success pos moves past the whole sequence.
    char32_t c = 0;
    const std::size_t length = ReadUtf8Sequence(text, pos, c);
    if (length == 0) {
        return false;
    }
    pos += length;
    const auto character = static_cast<wchar_t>(c);
    AppendUtf16(std::wstring_view(&character, 1), out);
    return true;
}

// Decodes escaped text from text[pos]. With `quoted`, stops after the closing quote (which must
// come); otherwise runs to the end of the text.
bool Unescape(std::string_view text, std::size_t& pos, bool quoted, std::u16string& out,
              std::string& reason) {
    while (pos < text.size()) {
        const char c = text[pos];
        if (quoted && c == '"') {
            ++pos;
            return true;
        }
        // A non-ASCII byte starts a multibyte character, which is decoded whole so it yields its
        // UTF-16 units rather than one unit per byte.
        if (static_cast<unsigned char>(c) >= 0x80) {
            if (!DecodeUtf8(text, pos, out)) {
                reason = "invalid UTF-8";
                return false;
            }
            continue;
        }
        if (c != '\\') {
            out.push_back(static_cast<char16_t>(c));
            ++pos;
            continue;
        }
        // The pre-increment steps past the backslash before the check, because a backslash needs a
        // character after it.
        if (++pos >= text.size()) {
            reason = "escape at end of line";
            return false;
        }
        const char e = text[pos++];
        switch (e) {
            case 'n':
                out.push_back(u'\n');
                break;
            case 'r':
                out.push_back(u'\r');
                break;
            case 't':
                out.push_back(u'\t');
                break;
            case '0':
                out.push_back(u'\0');
                break;
            case 'a':
                out.push_back(u'\a');
                break;
            case 'b':
                out.push_back(u'\b');
                break;
            case 'e':
                out.push_back(u'\x1b');
                break;
            case 'f':
                out.push_back(u'\f');
                break;
            case 'v':
                out.push_back(u'\v');
                break;
            // Reads one to four hex digits greedily: "\x41" gives 0x41, while in "\x00412" the
            // fifth digit '2' stays a literal character. This is why Escape pads to four digits
            // when a hex digit follows.
            case 'x': {
                unsigned value = 0;
                int digits = 0;
                while (digits < 4 && pos < text.size() && HexDigit(text[pos]) >= 0) {
                    value = value * 16 + static_cast<unsigned>(HexDigit(text[pos++]));
                    ++digits;
                }
                if (digits == 0) {
                    reason = "\\x without hex digits";
                    return false;
                }
                out.push_back(static_cast<char16_t>(value));
                break;
            }
            // Any other escaped character stands for itself, so "\\" gives a backslash, "\"" a
            // quote and "\]" a bracket. An escaped non-ASCII byte is stepped back over and decoded
            // as UTF-8.
            default:
                if (static_cast<unsigned char>(e) >= 0x80) {
                    --pos;
                    if (!DecodeUtf8(text, pos, out)) {
                        reason = "invalid UTF-8";
                        return false;
                    }
                } else {
                    out.push_back(static_cast<char16_t>(e));
                }
                break;
        }
    }
    // In unquoted mode the end of the text is a normal end; in quoted mode reaching it means the
    // closing quote never came.
    if (quoted) {
        reason = "missing closing quote";
        return false;
    }
    return true;
}

// Accepts 1 to maxDigits hex digits and nothing else. The limit keeps the value within 4 *
// maxDigits bits, so 8 digits fit 32 bits and 16 digits fit 64 bits without overflow.
bool ParseHexNumber(std::string_view text, std::size_t maxDigits, std::uint64_t& value) {
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    value = 0;
    for (char c : text) {
        const int d = HexDigit(c);
        if (d < 0) {
            return false;
        }
        value = value * 16 + static_cast<std::uint64_t>(d);
    }
    return true;
}

// With at most 19 digits every accepted number is below 10^19, which fits uint64_t, so the loop
// cannot overflow.
bool ParseDecimal(std::string_view text, std::uint64_t& value) {
    if (text.empty() || text.size() > 19) {
        return false;
    }
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// The text without the blanks (spaces and tabs) that lead it.
std::string_view TrimLeading(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

// Removes only spaces and tabs, like TrimLeading; line splitting has already removed any CR.
std::string_view TrimTrailing(std::string_view text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Whether the rest of a line holds nothing but blanks and, after them, a comment (";" to the
// end of the line, as a hand edit may leave behind a value).
bool EndsLine(std::string_view rest) {
    rest = TrimLeading(rest);
    return rest.empty() || rest[0] == ';';
}

// The position of the first character at or after `pos` that is no blank.
std::size_t SkipBlanks(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
        ++pos;
    }
    return pos;
}

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// UTF-16 text after its byte-order mark (FF FE little-endian, FE FF big-endian) as UTF-8; false
// when the bytes are no UTF-16 (an odd count, a surrogate out of its pair).
bool Utf16ToUtf8(std::string_view bytes, bool littleEndian, std::string& out) {
    if (bytes.size() % 2 != 0) {
        return false;
    }
    out.clear();
    out.reserve(bytes.size());
    // Builds one unit from two bytes in the given order: bytes 41 00 give 0x0041 little-endian and
    // 0x4100 big-endian.
    auto unitAt = [&](std::size_t i) {
        const auto first = static_cast<unsigned char>(bytes[i]);
        const auto second = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char32_t>(littleEndian ? first | (second << 8) : (first << 8) | second);
    };
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        char32_t c = unitAt(i);
        // A low surrogate with no high surrogate before it is rejected.
        if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            // At the end of the bytes the missing partner reads as 0, which fails the range check
            // below.
            const char32_t low = i + 2 < bytes.size() ? unitAt(i + 2) : 0;
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            // For example, D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
            // extra i += 2 consumes the low unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        AppendUtf8(c, out);
    }
    return true;
}

// "(N):" after "hex" or "str": the type number in hex.
bool ParseTypeSuffix(std::string_view line, std::size_t& pos, DWORD& type) {
    // pos must point at '(' on entry and on success ends just past the colon. For "hex(7):01" with
    // pos 3, close is 5, type becomes 7 and pos becomes 7. At most eight hex digits are allowed,
    // so the number fits a DWORD.
    if (pos >= line.size() || line[pos] != '(') {
        return false;
    }
    const std::size_t close = line.find(')', pos);
    std::uint64_t value = 0;
    if (close == std::string_view::npos ||
        !ParseHexNumber(line.substr(pos + 1, close - pos - 1), 8, value) ||
        close + 1 >= line.size() || line[close + 1] != ':') {
        return false;
    }
    type = static_cast<DWORD>(value);
    pos = close + 2;
    return true;
}

// Writes each unit low byte first, and with terminate adds a zero unit, so u"A" gives 41 00 00 00.
// WriteValue needs that final zero unit to write the data back as text.
std::string Utf16Bytes(const std::u16string& units, bool terminate) {
    std::string out;
    out.reserve(units.size() * 2 + 2);
    for (char16_t u : units) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    if (terminate) {
        out.append(2, '\0');
    }
    return out;
}

// Parses the whole file in one pass over its lines. It holds references to the caller's hive and
// error, so both must outlive it; ParseRegistryFile builds one and calls Run once.
class Parser {
  public:
    Parser(std::string_view bytes, RegHive& hive, RegParseError& error)
        : hive_(hive), error_(error) {
        // Editors may put a byte-order mark before the first line: UTF-8's is dropped, UTF-16
        // text (either order) is read as the same text in UTF-8.
        if (bytes.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
            bytes.remove_prefix(kUtf8Mark.size());
        } else if (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF") {
            // bytes[0] being FF selects little-endian. The constructor cannot fail, so a bad
            // conversion is kept in notUtf16_ and reported by Run. From here on the lines view
            // decoded_.
            notUtf16_ = !Utf16ToUtf8(bytes.substr(2), bytes[0] == '\xFF', decoded_);
            bytes = decoded_;
        }
        // A line ends at LF, CR LF or CR alone (CRs before an LF end one line).
        std::size_t start = 0;
        // Using start <= size records a last empty line when the text ends in a line break, and
        // the pop below removes it. For example, "a\r\nb\n" gives "a", "b", "" and then "a", "b".
        while (start <= bytes.size()) {
            std::size_t end = bytes.find_first_of("\r\n", start);
            if (end == std::string_view::npos) {
                end = bytes.size();
            }
            lines_.push_back(bytes.substr(start, end - start));
            std::size_t next = end;
            // If the CRs are not followed by LF, end stays at the first CR. Each lone CR then ends
            // its own line, so "a\r\rb" yields an empty line between "a" and "b".
            while (next < bytes.size() && bytes[next] == '\r') {
                ++next;
            }
            if (next < bytes.size() && bytes[next] == '\n') {
                end = next;
            }
            start = end + 1;
        }
        if (!lines_.empty() && lines_.back().empty()) {
            lines_.pop_back();
        }
    }

    // Reads every part it can: a key section whose line cannot be read is skipped up to the next
    // key line, a bad line inside a section is skipped alone. The first fault is the answer.
    // Blanks that lead a line (a hand edit's indent) are no part of it.
    bool Run() {
        if (notUtf16_) {
            return Fail(0, "not a registry file (no UTF-16 text after its mark)");
        }
        // Blank lines and comments may come before the header; the comments are kept.
        std::size_t header = 0;
        for (; header < lines_.size(); ++header) {
            const std::string_view line = TrimLeading(lines_[header]);
            if (!line.empty() && line[0] != ';') {
                break;
            }
            if (!line.empty()) {
                hive_.preamble.emplace_back(line);
            }
        }
        // A file holding only blanks and comments, or nothing at all, parses as an empty hive with
        // no error.
        if (header == lines_.size()) {
            return true;
        }
        // The header may be followed by blanks and a ";" comment.
        const std::string_view first = TrimLeading(lines_[header]);
        // Extra text right after the header, such as a trailing digit, fails EndsLine.
        if (first.substr(0, kHeader.size()) != kHeader || !EndsLine(first.substr(kHeader.size()))) {
            return Fail(header, "not a registry file (bad first line)");
        }
        // Set when a key line fails, so the rest of that section up to the next '[' line is
        // ignored instead of joining the previous key; current_ is cleared for the same reason.
        bool skipping = false;
        for (index_ = header + 1; index_ < lines_.size(); ++index_) {
            const std::string_view line = TrimLeading(lines_[index_]);
            if (line.empty()) {
                continue;
            }
            if (line[0] == '[') {
                // A good key line clears skipping and makes its key current.
                skipping = !ParseKeyLine(line);
                if (skipping) {
                    current_ = nullptr;
                }
            } else if (skipping) {
                continue;
            } else if (line[0] == ';') {
                // A comment inside a key section is dropped; only comments outside every key reach
                // the preamble.
                if (current_ == nullptr) {
                    hive_.preamble.emplace_back(line);
                }
            } else if (line[0] == '#') {
                if (current_ == nullptr) {
                    hive_.preamble.emplace_back(line);
                } else if (line.rfind("#time=", 0) == 0) {
                    std::uint64_t fileTime = 0;
                    const std::string_view stamp = line.substr(6);
                    if (!ParseHexNumber(TrimTrailing(stamp.substr(0, stamp.find(';'))), 16,
                                        fileTime)) {
                        // The fault is recorded and the key keeps whatever time it had before.
                        Fail(index_, "bad #time line");
                        continue;
                    }
                    current_->fileTime = fileTime;
                    current_->hasTime = true;
                } else {
                    // Any other '#' line inside a key is kept as written and is written back after
                    // the key's time line.
                    current_->meta.emplace_back(line);
                }
            } else if (line[0] == '@' || line[0] == '"') {
                if (current_ == nullptr) {
                    Fail(index_, "value outside a key");
                } else {
                    ParseValueLine(line);
                }
            } else {
                Fail(index_, "unexpected text");
            }
        }
        // Fail stores index + 1, so error_.line stays 0 only if no line failed. This includes
        // faults in sections that were then skipped, given ParseRegistryFile resets the error
        // first.
        return error_.line == 0;
    }

  private:
    // Keeps the first fault.
    bool Fail(std::size_t index, std::string reason) {
        if (error_.line == 0) {
            error_.line = index + 1;
            error_.reason = std::move(reason);
        }
        return false;
    }

    // What may follow a key line's closing "]": blanks, a decimal time stamp, and a ";" comment,
    // each optional.
    static bool ReadKeyLineTail(std::string_view rest, std::uint64_t& seconds) {
        // Drops everything from the first ';' and then the blanks on both sides. For example, " 42
        // ;c" gives seconds 42, and an empty tail gives 0.
        rest = TrimTrailing(TrimLeading(rest.substr(0, rest.find(';'))));
        seconds = 0;
        return rest.empty() || ParseDecimal(rest, seconds);
    }

    // The key name ends at the first "]" that only a stamp and a comment follow (the writer
    // escapes a "]" in a name, so a hand-written comment holding one cannot take its place).
    bool ParseKeyLine(std::string_view line) {
        std::size_t close = line.find(']');
        if (close == std::string_view::npos) {
            return Fail(index_, "key line without ']'");
        }
        std::uint64_t seconds = 0;
        // Tries each ']' in turn. For "[a]b] 5" the first ']' is followed by "b] 5", which is no
        // number, so the second one is taken and the name text is "a]b".
        while (close != std::string_view::npos &&
               !ReadKeyLineTail(line.substr(close + 1), seconds)) {
            close = line.find(']', close + 1);
        }
        if (close == std::string_view::npos) {
            return Fail(index_, "bad key time stamp");
        }
        std::u16string path;
        std::string reason;
        std::size_t pos = 0;
        // Key separators are written as an escaped backslash, so unescaping turns them into single
        // backslashes, and the split below works on those.
        if (!Unescape(line.substr(1, close - 1), pos, false, path, reason)) {
            return Fail(index_, "key name: " + reason);
        }
        // Every part is checked before any key is made, so a bad path adds nothing.
        std::vector<std::u16string> parts;
        std::size_t start = 0;
        // An empty path (the line "[]") gives no parts and selects the root. Otherwise a leading,
        // trailing or doubled separator gives an empty part and fails.
        while (!path.empty() && start <= path.size()) {
            std::size_t end = path.find(u'\\', start);
            if (end == std::u16string::npos) {
                end = path.size();
            }
            if (end == start) {
                return Fail(index_, "empty key name");
            }
            parts.push_back(path.substr(start, end - start));
            start = end + 1;
        }
        if (parts.size() > kMaxKeyDepth) {
            return Fail(index_, "key path deeper than " + std::to_string(kMaxKeyDepth) + " levels");
        }
        RegKey* key = &hive_.root;
        for (auto& part : parts) {
            // Existing keys are reused through Find, so a key listed twice becomes one key and the
            // later line's stamp wins.
            RegKey* child = key->Find(part);
            if (child == nullptr) {
                auto made = std::make_unique<RegKey>();
                made->name = std::move(part);
                child = made.get();
                key->subkeys.emplace(made->name, std::move(made));
            }
            key = child;
        }
        // Only the last key on the path gets the line's seconds; keys made on the way are left as
        // constructed.
        key->seconds = seconds;
        current_ = key;
        return true;
    }

    bool ParseValueLine(std::string_view line) {
        RegValue value;
        std::size_t pos = 0;
        std::string reason;
        // '@' names the default value and has no name text.
        if (line[0] == '@') {
            pos = 1;
        } else {
            pos = 1;
            // Unescape starts after the opening quote and leaves pos just past the closing one.
            if (!Unescape(line, pos, true, value.name, reason)) {
                return Fail(index_, "value name: " + reason);
            }
        }
        pos = SkipBlanks(line, pos);
        if (pos >= line.size() || line[pos] != '=') {
            return Fail(index_, "value without '='");
        }
        pos = SkipBlanks(line, pos + 1);
        const std::string_view data = line.substr(pos);
        // A bare quote means REG_SZ, and "str(N):" has the same quoted form with an explicit type.
        // For the latter, pos jumps over "str" to its '('.
        if (data.rfind('"', 0) == 0 || data.rfind("str(", 0) == 0) {
            value.type = REG_SZ;
            if (data[0] == 's') {
                pos += 3;
                if (!ParseTypeSuffix(line, pos, value.type)) {
                    return Fail(index_, "bad str(N) type");
                }
                pos = SkipBlanks(line, pos);
            }
            if (pos >= line.size() || line[pos] != '"') {
                return Fail(index_, "missing quoted text");
            }
            ++pos;
            std::u16string text;
            if (!Unescape(line, pos, true, text, reason)) {
                return Fail(index_, "value text: " + reason);
            }
            // Only blanks or a ';' comment may follow the closing quote.
            if (!EndsLine(line.substr(pos))) {
                return Fail(index_, "text after closing quote");
            }
            // Stored with a terminating zero unit, which WriteValue checks for before writing the
            // data back as text.
            value.data = Utf16Bytes(text, true);
        } else if (data.rfind("dword:", 0) == 0) {
            // Takes up to eight hex digits, then only blanks or a comment. For example, "dword:
            // 0000002a ;n" gives 42, stored low byte first as 2a 00 00 00.
            std::string_view digits = TrimLeading(data.substr(6));
            std::size_t count = 0;
            while (count < digits.size() && HexDigit(digits[count]) >= 0) {
                ++count;
            }
            std::uint64_t number = 0;
            if (!EndsLine(digits.substr(count)) ||
                !ParseHexNumber(digits.substr(0, count), 8, number)) {
                return Fail(index_, "bad dword");
            }
            value.type = REG_DWORD;
            for (int i = 0; i < 4; ++i) {
                value.data.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
            }
        } else if (data.rfind("hex", 0) == 0) {
            // "hex:" means REG_BINARY and "hex(N):" takes type N. The bytes may continue over the
            // following lines, which ParseHexBytes consumes by moving index_.
            pos += 3;
            value.type = REG_BINARY;
            if (pos < line.size() && line[pos] == ':') {
                ++pos;
            } else if (!ParseTypeSuffix(line, pos, value.type)) {
                return Fail(index_, "bad hex(N) type");
            }
            if (!ParseHexBytes(line.substr(pos), value.data)) {
                // ParseHexBytes has already recorded the fault.
                return false;
            }
        } else {
            return Fail(index_, "unknown value kind");
        }
        // If a value with this name is already in the key, its type and data are replaced and its
        // stored name is kept.
        auto found = current_->values.find(value.name);
        if (found != current_->values.end()) {
            found->second.type = value.type;
            found->second.data = std::move(value.data);
        } else {
            std::u16string key = value.name;
            current_->values.emplace(std::move(key), std::move(value));
        }
        return true;
    }

    // Comma-separated bytes; a trailing backslash continues the list on the next line, and a
    // comment ends it.
    bool ParseHexBytes(std::string_view text, std::string& out) {
        // Each item is one or two hex digits, so "1,ab" gives 01 ab; a single digit is the whole
        // byte.
        std::size_t pos = 0;
        for (;;) {
            while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
                ++pos;
            }
            if (pos >= text.size() || text[pos] == ';') {
                return true;
            }
            // A backslash continues the list only when nothing but blanks or a comment follows it.
            // The next line as stored then supplies more bytes, and the moved index_ makes Run
            // resume after it.
            if (text[pos] == '\\' && EndsLine(text.substr(pos + 1))) {
                if (++index_ >= lines_.size()) {
                    // The fault is reported on the line that holds the backslash.
                    return Fail(index_ - 1, "continued hex data at end of file");
                }
                text = lines_[index_];
                pos = 0;
                continue;
            }
            int high = HexDigit(text[pos]);
            if (high < 0) {
                return Fail(index_, "bad hex data");
            }
            ++pos;
            if (pos < text.size() && HexDigit(text[pos]) >= 0) {
                high = high * 16 + HexDigit(text[pos]);
                ++pos;
            }
            out.push_back(static_cast<char>(high));
            while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
                ++pos;
            }
            // After a byte comes a comma, or a backslash or ';' that the next round handles. A
            // comma right before the end of the text is accepted.
            if (pos < text.size()) {
                if (text[pos] == ',') {
                    ++pos;
                } else if (text[pos] != '\\' && text[pos] != ';') {
                    return Fail(index_, "bad hex data");
                }
            }
        }
    }

    RegHive& hive_;
    RegParseError& error_;
    // The text of a UTF-16 file, in UTF-8; the lines point into it then.
    std::string decoded_;
    bool notUtf16_ = false;
    // The views point into the caller's bytes or into decoded_, so the caller's bytes must stay
    // alive until Run returns.
    std::vector<std::string_view> lines_;
    // The line being read. ParseHexBytes moves it over continuation lines, and Fail turns it into
    // the reported line number.
    std::size_t index_ = 0;
    // The key that value and '#' lines attach to. It is null before the first key line and after a
    // key line fails.
    RegKey* current_ = nullptr;
};

// With `keyName`, a "]" is escaped too: the reader takes a key name's end at a "]".
std::string Escape(const std::u16string& units, bool keyName = false) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        switch (u) {
            case u'\\':
                out += "\\\\";
                continue;
            case u'"':
                out += "\\\"";
                continue;
            case u'\n':
                out += "\\n";
                continue;
            case u'\r':
                out += "\\r";
                continue;
            case u'\t':
                out += "\\t";
                continue;
            case u'\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        // Printable ASCII is written as it is. Everything else, including non-ASCII units, becomes
        // \x with the fewest hex digits, so U+00E9 is written as \xe9.
        if (u >= 0x20 && u < 0x7F && !(keyName && u == u']')) {
            out.push_back(static_cast<char>(u));
            continue;
        }
        // Four digits when a hex digit follows, so the reader stops at the right place.
        const bool pad = i + 1 < units.size() && IsAsciiHex(units[i + 1]);
        out += "\\x";
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int d = (u >> shift) & 0xF;
            if (d != 0 || started || pad || shift == 0) {
                out.push_back(kHex[d]);
                started = true;
            }
        }
    }
    return out;
}

// Data of these types is written as quoted text when it has the right shape; everything else is
// written as a dword or as hex.
bool IsStringType(DWORD type) {
    return type == 1 || type == 2 || type == 7;
}

void WriteValue(const RegValue& value, std::string& out) {
    const std::size_t lineStart = out.size();
    out += value.name.empty() ? std::string("@") : "\"" + Escape(value.name) + "\"";
    out += '=';
    const std::string& data = value.data;
    char buffer[32];
    // Text form needs an even byte count ending in a zero unit. The loop stops before that unit,
    // so the terminator is not written and the reader adds it back. String-typed data without that
    // shape falls through to hex and keeps its exact bytes.
    if (IsStringType(value.type) && data.size() >= 2 && data.size() % 2 == 0 &&
        data[data.size() - 1] == '\0' && data[data.size() - 2] == '\0') {
        std::u16string units;
        for (std::size_t i = 0; i + 2 < data.size(); i += 2) {
            units.push_back(static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                                  (static_cast<unsigned char>(data[i + 1]) << 8)));
        }
        // Type 1 gets the bare quoted form; other string types get a "str(N):" prefix with the
        // type in hex.
        if (value.type != 1) {
            std::snprintf(buffer, sizeof buffer, "str(%x):", value.type);
            out += buffer;
        }
        out += "\"" + Escape(units) + "\"\n";
        return;
    }
    // Only type 4 data of exactly four bytes becomes a dword, built low byte first: 2a 00 00 00
    // prints dword:0000002a.
    if (value.type == 4 && data.size() == 4) {
        std::uint32_t number = 0;
        for (int i = 3; i >= 0; --i) {
            number = (number << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
        }
        std::snprintf(buffer, sizeof buffer, "dword:%08x\n", number);
        out += buffer;
        return;
    }
    if (value.type == 3) {
        out += "hex:";
    } else {
        std::snprintf(buffer, sizeof buffer, "hex(%x):", value.type);
        out += buffer;
    }
    // The column is counted from the start of this value's line, so the name and prefix count
    // toward the wrap.
    std::size_t column = out.size() - lineStart;
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(data[i]));
        out += buffer;
        column += 2;
        if (i + 1 < data.size()) {
            out += ',';
            ++column;
            // Once the line passes the wrap column after a comma, a backslash, a newline and a
            // two-space indent continue it, and the column restarts at 2. ParseHexBytes reads that
            // backslash as a continuation. Empty data writes just the prefix, which also reads
            // back.
            if (column > kWrapColumn) {
                out += "\\\n  ";
                column = 2;
            }
        }
    }
    out += '\n';
}

void WriteKey(const RegKey& key, const std::string& path, bool isRoot, std::string& out) {
    // The root's own section is written only when it holds something. Every other key always gets
    // a "[path] seconds" line, even with no values, so empty keys survive a round trip.
    if (!isRoot || !key.values.empty() || !key.meta.empty() || key.hasTime || key.seconds != 0) {
        out += "[" + path + "] " + std::to_string(key.seconds) + "\n";
        if (key.hasTime) {
            char buffer[32];
            std::snprintf(buffer, sizeof buffer, "#time=%llx\n",
                          static_cast<unsigned long long>(key.fileTime));
            out += buffer;
        }
        for (const auto& line : key.meta) {
            out += line + "\n";
        }
        for (const auto& [name, value] : key.values) {
            WriteValue(value, out);
        }
        // A blank line separates each section from the next.
        out += "\n";
    }
    // Children are written in the order the subkeys container gives. A child of the root uses its
    // escaped name alone; deeper children are joined with an escaped backslash, which the reader
    // unescapes into the separator.
    for (const auto& [name, child] : key.subkeys) {
        const std::string escaped = Escape(child->name, true);
        WriteKey(*child, isRoot ? escaped : path + "\\\\" + escaped, false, out);
    }
}

}  // namespace

// Compares unit by unit after Fold. When one name matches the start of the other, ignoring case,
// the shorter is less: "ab" < "ABC", while "ab" and "AB" are each not less than the other.
bool RegNameLess::operator()(const std::u16string& a, const std::u16string& b) const {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t fa = Fold(a[i]);
        const char16_t fb = Fold(b[i]);
        if (fa != fb) {
            return fa < fb;
        }
    }
    return a.size() < b.size();
}

// True when the names have the same length and the same folded units.
bool RegNameEqual(const std::u16string& a, const std::u16string& b) {
    return !RegNameLess{}(a, b) && !RegNameLess{}(b, a);
}

RegKey* RegKey::Find(const std::u16string& child) const {
    auto it = subkeys.find(child);
    return it == subkeys.end() ? nullptr : it->second.get();
}

// Returns the existing child, or makes one stamped with the current time through Touch. When
// created is non-null it reports which case happened. Keys made by the parser are not stamped this
// way and keep the file's stamp.
RegKey* RegKey::Ensure(const std::u16string& child, bool* created) {
    if (RegKey* found = Find(child)) {
        if (created != nullptr) {
            *created = false;
        }
        return found;
    }
    auto made = std::make_unique<RegKey>();
    made->name = child;
    made->Touch();
    RegKey* raw = made.get();
    subkeys.emplace(child, std::move(made));
    if (created != nullptr) {
        *created = true;
    }
    return raw;
}

void RegKey::Touch() {
    NowStamp(seconds, fileTime);
    hasTime = true;
}

// Resets hive and error first. A failed parse therefore leaves everything that could be read, plus
// the first fault's line and reason.
bool ParseRegistryFile(std::string_view bytes, RegHive& hive, RegParseError& error) {
    hive.preamble.clear();
    hive.root = RegKey();
    error = RegParseError();
    return Parser(bytes, hive, error).Run();
}

std::string WriteRegistryFile(const RegHive& hive, std::string_view relativeTo) {
    std::string out(kHeader);
    out += "\n";
    // With no preamble kept from a parse, a default comment naming relativeTo and an "#arch" line
    // are written. Otherwise each kept line is written back, followed by a blank line.
    if (hive.preamble.empty()) {
        out += ";; All keys relative to " + std::string(relativeTo) + "\n\n#arch=win64\n\n";
    } else {
        for (const auto& line : hive.preamble) {
            out += line + "\n\n";
        }
    }
    // The root is passed an empty path, so its children's paths start with their own names.
    WriteKey(hive.root, std::string(), true, out);
    return out;
}

std::string EscapeRegText(const std::u16string& units) {
    return Escape(units);
}

// Works in unquoted mode, so the whole text is decoded and a quote is an ordinary character. units
// is cleared first and the reason is dropped, so the caller learns only success or failure.
bool UnescapeRegText(std::string_view escaped, std::u16string& units) {
    std::size_t pos = 0;
    std::string reason;
    units.clear();
    return Unescape(escaped, pos, false, units, reason);
}

// Compares names exactly, including case, along with stamps and meta lines; fileTime counts only
// when hasTime is set. Values and subkeys are then matched pairwise by position after the sizes
// agree, so equal trees must yield them in the same order.
bool SameRegistryTree(const RegKey& a, const RegKey& b) {
    if (a.name != b.name || a.seconds != b.seconds || a.hasTime != b.hasTime ||
        (a.hasTime && a.fileTime != b.fileTime) || a.meta != b.meta ||
        a.values.size() != b.values.size() || a.subkeys.size() != b.subkeys.size()) {
        return false;
    }
    for (auto ia = a.values.begin(), ib = b.values.begin(); ia != a.values.end(); ++ia, ++ib) {
        if (ia->second.name != ib->second.name || ia->second.type != ib->second.type ||
            ia->second.data != ib->second.data) {
            return false;
        }
    }
    for (auto ia = a.subkeys.begin(), ib = b.subkeys.begin(); ia != a.subkeys.end(); ++ia, ++ib) {
        if (!SameRegistryTree(*ia->second, *ib->second)) {
            return false;
        }
    }
    return true;
}

}  // namespace platform::detail
