/*
 * Reads and edits an INI-style profile held in memory as wide text. DecodeProfile turns file bytes
 * into a ProfileText that records the encoding, the line end to use and any odd trailing UTF-16
 * byte, and EncodeProfile writes the text back the same way. Every query and edit walks the text
 * with ForEachLine, which gives each line's span and its Classify result. Edits splice only the
 * lines they touch, so comments, blank lines and the other lines keep their exact characters.
 * Section and key names match without regard to case through Fold.
 */
#include "platform/posix/internal/profile_file.h"

#include <cwctype>
#include <unordered_set>

#include "platform/posix/internal/utf8.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

// ASCII letters fold by arithmetic, so 'q' (0x71) becomes 'Q' (0x51). Other ASCII characters stay
// as they are, and only characters past ASCII go through towupper, which follows the current C
// locale.
wchar_t Fold(wchar_t c) {
    if (c >= L'a' && c <= L'z') {
        return static_cast<wchar_t>(c - 32);
    }
    return c < 0x80 ? c : static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

// Folding works one character at a time, so names of different lengths never match. "Foo" and
// "FOO" match.
bool SameName(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) {
            return false;
        }
    }
    return true;
}

bool IsBlank(wchar_t c) {
    // CR counts as a blank so that Trim removes the CR of a CR LF line before the line is
    // classified.
    return c == L' ' || c == L'\t' || c == L'\r';
}

std::wstring_view Trim(std::wstring_view s) {
    while (!s.empty() && IsBlank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && IsBlank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

enum class LineKind { Blank, Comment, Section, Entry };

struct Line {
    LineKind kind;
    std::wstring_view name;   // section or key name
    std::wstring_view value;  // entry value (trimmed), empty without '='
    bool hasEquals = false;
};

// The first character of the trimmed line decides the kind. A header's name ends at the first ']',
// or at the end of the line when there is none, so "[abc" names "abc" and text after ']' is
// ignored. Anything else is an entry split at its first '=': "key = v = w" gives name "key" and
// value "v = w". A line without '=' becomes an entry whose name is the whole trimmed line and
// whose hasEquals is false.
Line Classify(std::wstring_view raw) {
    const std::wstring_view t = Trim(raw);
    if (t.empty()) {
        return {LineKind::Blank, {}, {}};
    }
    if (t[0] == L';') {
        return {LineKind::Comment, {}, {}};
    }
    if (t[0] == L'[') {
        std::wstring_view name = t.substr(1);
        const std::size_t close = name.find(L']');
        if (close != std::wstring_view::npos) {
            name = name.substr(0, close);
        }
        return {LineKind::Section, Trim(name), {}};
    }
    const std::size_t eq = t.find(L'=');
    if (eq == std::wstring_view::npos) {
        return {LineKind::Entry, t, {}};
    }
    return {LineKind::Entry, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1)), true};
}

// Where one line lies in the text: its characters are [start, end), the next line starts at
// `next` (one past its LF, or the end of the text for a last line without one).
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t next = 0;
};

// Calls `visit(span, line)` for every line in order until it answers false.
template <typename Visit>
void ForEachLine(std::wstring_view text, Visit visit) {
    // Only LF splits lines; a CR stays inside [start, end) and Classify trims it. "a\nb" gives
    // spans {0,1,2} and {2,3,3}. A final LF starts no empty extra line, and an empty text visits
    // nothing.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(L'\n', start);
        const std::size_t next = end == std::wstring_view::npos ? text.size() : end + 1;
        if (end == std::wstring_view::npos) {
            end = text.size();
        }
        if (!visit(Span{start, end, next}, Classify(text.substr(start, end - start)))) {
            return;
        }
        start = next;
    }
}

// Calls `visit(span, line)` for every entry line inside sections named `section` until it
// answers false.
template <typename Visit>
void ForEachEntry(const ProfileText& text, std::wstring_view section, Visit visit) {
    // Each header resets `inside`, so every section of the same name is visited in turn. Entries
    // before the first header belong to no section and are never visited.
    bool inside = false;
    ForEachLine(text.text, [&](const Span& span, const Line& line) {
        if (line.kind == LineKind::Section) {
            inside = SameName(line.name, section);
        } else if (inside && line.kind == LineKind::Entry) {
            return visit(span, line);
        }
        return true;
    });
}

// Rebuilds the text in one pass without the lines `drop(line)` names, where `drop` sees every
// line in order; answers whether a line went.
template <typename Drop>
bool DropLines(ProfileText& text, Drop drop) {
    std::wstring kept;
    bool dropped = false;
    ForEachLine(text.text, [&](const Span& span, const Line& line) {
        if (drop(line)) {
            dropped = true;
        } else {
            // A kept line is copied together with its own line end, so the rebuilt text keeps each
            // line's CR LF or LF.
            kept.append(text.text, span.start, span.next - span.start);
        }
        return true;
    });
    // When nothing was dropped, the text is left untouched.
    if (dropped) {
        text.text = std::move(kept);
    }
    return dropped;
}

// Adds lines at `at` (the start of a line, or the end of the text). At the end of a text whose
// last line has no line end, the lines go on a line of their own and the text still ends
// without one.
void InsertLines(ProfileText& text, std::size_t at, const std::vector<std::wstring>& lines) {
    std::wstring added;
    // For example, with text "a=1", at 3 and lines {"b=2"}, the newline goes before "b=2", which
    // gives "a=1\nb=2" with no line end after it.
    const bool unended = at == text.text.size() && !text.text.empty() && text.text.back() != L'\n';
    for (const auto& line : lines) {
        if (unended) {
            added += text.newline;
        }
        added += line;
        if (!unended) {
            added += text.newline;
        }
    }
    text.text.insert(at, added);
}

// Used as a case-blind key, so headers that differ only in case count as one name.
std::wstring FoldedName(std::wstring_view name) {
    std::wstring folded(name);
    for (wchar_t& c : folded) {
        c = Fold(c);
    }
    return folded;
}

void AppendItem(std::wstring& list, std::wstring_view item) {
    // Each item ends with a NUL, so a list is a run of NUL-ended strings, and an empty list is an
    // empty string.
    list += item;
    list += L'\0';
}

// UTF-8 with every byte of an invalid sequence kept as U+DC80 + (byte - 0x80).
std::wstring DecodeUtf8Escaped(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        char32_t c = 0;
        // Bytes below 0x80 never reach the escape branch, so an escaped byte b0 always lies in
        // 0x80..0xFF and maps into U+DC80..U+DCFF; for example, a stray 0xFF becomes U+DCFF.
        if (b0 < 0x80) {
            out.push_back(static_cast<wchar_t>(b0));
            ++i;
        } else if (const std::size_t length = ReadUtf8Sequence(bytes, i, c); length != 0) {
            out.push_back(static_cast<wchar_t>(c));
            i += length;
        } else {
            out.push_back(static_cast<wchar_t>(0xDC00 + b0));
            ++i;
        }
    }
    return out;
}

std::string EncodeUtf8Escaped(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        const auto c = static_cast<char32_t>(w);
        // This branch reverses the escape: U+DCFF goes back out as the single byte 0xFF, so
        // undecodable bytes survive a read and a write.
        if (c >= 0xDC80 && c <= 0xDCFF) {
            out.push_back(static_cast<char>(c - 0xDC00));
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) {
            AppendUtf8(0xFFFD, out);
        } else {
            AppendUtf8(c, out);
        }
    }
    return out;
}

// Writes no spaces around '='.
std::wstring EntryLine(std::wstring_view key, std::wstring_view value) {
    std::wstring line(key);
    line += L'=';
    line += value;
    return line;
}

// A value as its entry line holds it: one with a blank at either end, or that starts and ends
// with one quote character, goes in one pair of double quotes, which the reader's trim and
// quote strip take off again.
std::wstring StoredValue(std::wstring_view value) {
    // For example, " x" is stored as "\" x\"", and "'a'" as "\"'a'\"". On reading, ProfileValue
    // strips only the outer pair, which gives back " x" and "'a'".
    const bool blankEdge = !value.empty() && (IsBlank(value.front()) || IsBlank(value.back()));
    const bool quoted = value.size() >= 2 && (value.front() == L'"' || value.front() == L'\'') &&
                        value.back() == value.front();
    if (!blankEdge && !quoted) {
        return std::wstring(value);
    }
    std::wstring stored;
    stored.reserve(value.size() + 2);
    stored += L'"';
    stored += value;
    stored += L'"';
    return stored;
}

}  // namespace

ProfileText DecodeProfile(std::string_view bytes) {
    ProfileText text;
    text.encoding = ProfileEncoding::Utf8;
    // Compares as many bytes as the mark has; a text shorter than the mark never matches.
    auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
    if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
        // Both UTF-16 marks are two bytes long, so the first byte alone tells the byte order.
        const bool little = bytes[0] == '\xFF';
        text.encoding = little ? ProfileEncoding::Utf16Le : ProfileEncoding::Utf16Be;
        std::u16string units;
        units.reserve(bytes.size() / 2);
        // Code units start after the two-byte mark and are read in pairs in the marked order.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const auto a = static_cast<unsigned char>(bytes[i]);
            const auto b = static_cast<unsigned char>(bytes[i + 1]);
            units.push_back(static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b)));
        }
        // An odd last byte cannot form a unit. It is kept in `tail`, and EncodeProfile appends it
        // again.
        if (bytes.size() % 2 != 0) {
            text.tail = bytes.substr(bytes.size() - 1);
        }
        text.text = Utf16ToWide(units);
    } else if (starts("\xEF\xBB\xBF")) {
        text.encoding = ProfileEncoding::Utf8Bom;
        text.text = DecodeUtf8Escaped(bytes.substr(3));
    } else {
        text.text = DecodeUtf8Escaped(bytes);
    }
    // The first LF decides the line end for added lines: "a\r\nb" picks CR LF, while "a\nb" and a
    // text that starts with LF pick LF. A text with no LF at all gets CR LF.
    const std::size_t firstBreak = text.text.find(L'\n');
    const bool crlf =
        firstBreak == std::wstring::npos || (firstBreak > 0 && text.text[firstBreak - 1] == L'\r');
    text.newline = crlf ? L"\r\n" : L"\n";
    return text;
}

// Writes the same encoding and mark that DecodeProfile found; the UTF-16 forms put each unit in
// the marked byte order and end with the kept odd byte.
std::string EncodeProfile(const ProfileText& text) {
    switch (text.encoding) {
        case ProfileEncoding::Utf8:
            return EncodeUtf8Escaped(text.text);
        case ProfileEncoding::Utf8Bom:
            return "\xEF\xBB\xBF" + EncodeUtf8Escaped(text.text);
        case ProfileEncoding::Utf16Le:
        case ProfileEncoding::Utf16Be: {
            const bool little = text.encoding == ProfileEncoding::Utf16Le;
            std::string out = little ? "\xFF\xFE" : "\xFE\xFF";
            const std::u16string units = WideToUtf16(text.text);
            out.reserve(2 + units.size() * 2 + text.tail.size());
            for (char16_t u : units) {
                const char low = static_cast<char>(u & 0xFF);
                const char high = static_cast<char>(u >> 8);
                out.push_back(little ? low : high);
                out.push_back(little ? high : low);
            }
            return out + text.tail;
        }
    }
    return {};
}

// Headers come in file order. A name seen again in any case is skipped, and the first spelling is
// the one listed.
std::wstring ProfileSections(const ProfileText& text) {
    std::wstring names;
    std::unordered_set<std::wstring> seen;
    ForEachLine(text.text, [&](const Span&, const Line& line) {
        if (line.kind == LineKind::Section && seen.insert(FoldedName(line.name)).second) {
            AppendItem(names, line.name);
        }
        return true;
    });
    return names;
}

// Lists every entry name in every section of the name, in file order, duplicates and lines without
// '=' included.
std::wstring ProfileKeys(const ProfileText& text, std::wstring_view section) {
    std::wstring keys;
    ForEachEntry(text, section, [&](const Span&, const Line& line) {
        AppendItem(keys, line.name);
        return true;
    });
    return keys;
}

// The first matching entry in file order wins, even when a later section of the same name also
// holds the key. One pair of matching outer quotes is stripped. When nothing matches, the function
// answers false and leaves `value` unchanged.
bool ProfileValue(const ProfileText& text, std::wstring_view section, std::wstring_view key,
                  std::wstring& value) {
    bool found = false;
    ForEachEntry(text, section, [&](const Span&, const Line& line) {
        if (!SameName(line.name, key)) {
            return true;
        }
        std::wstring_view v = line.value;
        if (v.size() >= 2 && (v.front() == L'"' || v.front() == L'\'') && v.back() == v.front()) {
            v = v.substr(1, v.size() - 2);
        }
        value.assign(v);
        found = true;
        return false;
    });
    return found;
}

// Entries are rebuilt from their trimmed parts, so "a = b" comes out as "a=b". A line without '='
// comes out as its name alone.
std::wstring ProfileSectionEntries(const ProfileText& text, std::wstring_view section) {
    std::wstring entries;
    ForEachEntry(text, section, [&](const Span&, const Line& line) {
        AppendItem(entries,
                   line.hasEquals ? EntryLine(line.name, line.value) : std::wstring(line.name));
        return true;
    });
    return entries;
}

bool SetProfileValue(ProfileText& text, std::wstring_view section, std::wstring_view key,
                     std::wstring_view given) {
    // The value goes through StoredValue so that ProfileValue reads back exactly what was given.
    const std::wstring value = StoredValue(given);
    // The key's first line in a section of the name; else where a new entry goes: after the
    // last entry of the first section of the name (blank lines and comments that end a section
    // usually belong to what follows), or after its header.
    bool found = false;
    // The span of the matching line, used only when `found` is set.
    Span entry;
    // Keeps the key's spelling as written in the file, so a rewritten line does not change its
    // case.
    std::wstring keptName;
    bool inside = false;
    // True only while inside the first section of the name; later sections of the same name can
    // hold the key but never receive a new entry.
    bool inFirst = false;
    // npos means no section of the name was seen, so a new section has to be added.
    std::size_t insertAt = std::wstring::npos;
    ForEachLine(text.text, [&](const Span& span, const Line& line) {
        if (line.kind == LineKind::Section) {
            inside = SameName(line.name, section);
            inFirst = inside && insertAt == std::wstring::npos;
            if (inFirst) {
                // A section with no entries yet takes the new entry right after its header.
                insertAt = span.next;
            }
        } else if (inside && line.kind == LineKind::Entry) {
            if (SameName(line.name, key)) {
                found = true;
                entry = span;
                keptName.assign(line.name);
                return false;
            }
            if (inFirst) {
                // Moves the insert point after each entry of the first section, so blank lines and
                // comments that follow its last entry stay after the new line. For example, with
                // "[a]\nx=1\n\n[b]\n", setting y in a puts "y=2" straight after "x=1\n".
                insertAt = span.next;
            }
        }
        return true;
    });
    if (found) {
        // The line's own end stays, CR LF or LF.
        std::size_t end = entry.end;
        // When the line ends in CR LF, the CR is left out of the replaced range so it survives the
        // edit; `end < entry.next` holds only when an LF follows.
        if (end < entry.next && end > entry.start && text.text[end - 1] == L'\r') {
            --end;
        }
        const std::wstring line = EntryLine(keptName, value);
        // An identical line leaves the text alone and answers false, which tells the caller that
        // nothing changed.
        if (text.text.compare(entry.start, end - entry.start, line) == 0) {
            return false;
        }
        text.text.replace(entry.start, end - entry.start, line);
        return true;
    }
    if (insertAt == std::wstring::npos) {
        // The new header and entry go at the very end, through InsertLines, which also copes with
        // a last line that has no line end.
        InsertLines(text, text.text.size(),
                    {L"[" + std::wstring(section) + L"]", EntryLine(key, value)});
        return true;
    }
    InsertLines(text, insertAt, {EntryLine(key, value)});
    return true;
}

// Removes every entry of the key in every section of the name, together with its line end, and
// answers whether any went.
bool DeleteProfileKey(ProfileText& text, std::wstring_view section, std::wstring_view key) {
    bool inside = false;
    return DropLines(text, [&](const Line& line) {
        if (line.kind == LineKind::Section) {
            inside = SameName(line.name, section);
            return false;
        }
        return inside && line.kind == LineKind::Entry && SameName(line.name, key);
    });
}

// Drops each header of the name and every line up to the next header of another name, including
// trailing blank and comment lines.
bool DeleteProfileSection(ProfileText& text, std::wstring_view section) {
    bool inside = false;
    return DropLines(text, [&](const Line& line) {
        if (line.kind == LineKind::Section) {
            inside = SameName(line.name, section);
        }
        return inside;
    });
}

// Always answers true. Entries are written as given, each followed by the text's newline, with no
// quoting through StoredValue.
bool ReplaceProfileSection(ProfileText& text, std::wstring_view section,
                           const std::vector<std::wstring>& entries) {
    // The first section of the name takes the entries; later ones go.
    std::wstring out;
    bool placed = false;
    bool inside = false;
    ForEachLine(text.text, [&](const Span& span, const Line& line) {
        if (line.kind == LineKind::Section) {
            inside = SameName(line.name, section);
            if (inside && !placed) {
                placed = true;
                out.append(text.text, span.start, span.next - span.start);
                // The header is the last line and has no line end, so one is added before the
                // entries start.
                if (span.next == span.end) {
                    out += text.newline;
                }
                for (const auto& entry : entries) {
                    out += entry;
                    out += text.newline;
                }
                return true;
            }
        }
        // Lines of later sections of the name, their headers included, are skipped here because
        // `inside` stays true for them.
        if (!inside) {
            out.append(text.text, span.start, span.next - span.start);
        }
        return true;
    });
    if (!placed) {
        // With no section of the name, the header and the entries are added at the end of the text
        // as new lines.
        std::vector<std::wstring> lines{L"[" + std::wstring(section) + L"]"};
        lines.insert(lines.end(), entries.begin(), entries.end());
        InsertLines(text, text.text.size(), lines);
        return true;
    }
    text.text = std::move(out);
    return true;
}

}  // namespace platform::detail
