#include "platform/posix/internal/profile_file.h"

#include <cwctype>

#include "platform/posix/internal/utf8.h"
#include "platform/utf.h"

namespace platform::detail {
namespace {

wchar_t Fold(wchar_t c) {
    if (c >= L'a' && c <= L'z') {
        return static_cast<wchar_t>(c - 32);
    }
    return c < 0x80 ? c : static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
}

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
};

Line Classify(const std::wstring& text) {
    const std::wstring_view t = Trim(text);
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
    return {LineKind::Entry, Trim(t.substr(0, eq)), Trim(t.substr(eq + 1))};
}

// Calls `visit(index, line)` for every entry line inside sections named `section`.
template <typename Visit>
void ForEachEntry(const ProfileText& text, std::wstring_view section, Visit visit) {
    bool inside = false;
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
        const Line line = Classify(text.lines[i]);
        if (line.kind == LineKind::Section) {
            inside = SameName(line.name, section);
        } else if (inside && line.kind == LineKind::Entry) {
            if (!visit(i, line)) {
                return;
            }
        }
    }
}

// Index of the first header of `section`, or npos.
std::size_t FindSection(const ProfileText& text, std::wstring_view section) {
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
        const Line line = Classify(text.lines[i]);
        if (line.kind == LineKind::Section && SameName(line.name, section)) {
            return i;
        }
    }
    return std::wstring::npos;
}

// One past the last line of the section whose header is at `header`.
std::size_t SectionEnd(const ProfileText& text, std::size_t header) {
    std::size_t end = header + 1;
    while (end < text.lines.size() && Classify(text.lines[end]).kind != LineKind::Section) {
        ++end;
    }
    return end;
}

// UTF-8 with every byte of an invalid sequence kept as U+DC80 + (byte - 0x80).
std::wstring DecodeUtf8Escaped(std::string_view bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        char32_t c = 0;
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

std::wstring EntryLine(std::wstring_view key, std::wstring_view value) {
    std::wstring line(key);
    line += L'=';
    line += value;
    return line;
}

}  // namespace

ProfileText DecodeProfile(std::string_view bytes) {
    ProfileText text;
    text.encoding = ProfileEncoding::Utf8;
    std::wstring wide;
    auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
    if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
        const bool little = bytes[0] == '\xFF';
        text.encoding = little ? ProfileEncoding::Utf16Le : ProfileEncoding::Utf16Be;
        std::u16string units;
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const auto a = static_cast<unsigned char>(bytes[i]);
            const auto b = static_cast<unsigned char>(bytes[i + 1]);
            units.push_back(static_cast<char16_t>(little ? (a | (b << 8)) : ((a << 8) | b)));
        }
        if (bytes.size() % 2 != 0) {
            text.tail = bytes.substr(bytes.size() - 1);
        }
        wide = Utf16ToWide(units);
    } else if (starts("\xEF\xBB\xBF")) {
        text.encoding = ProfileEncoding::Utf8Bom;
        wide = DecodeUtf8Escaped(bytes.substr(3));
    } else {
        wide = DecodeUtf8Escaped(bytes);
    }
    const std::size_t firstBreak = wide.find(L'\n');
    const bool crlf =
        firstBreak == std::wstring::npos || (firstBreak > 0 && wide[firstBreak - 1] == L'\r');
    text.newline = crlf ? L"\r\n" : L"\n";
    text.finalNewline = wide.empty() || wide.back() == L'\n';
    std::size_t start = 0;
    while (start < wide.size()) {
        std::size_t end = wide.find(L'\n', start);
        if (end == std::wstring::npos) {
            end = wide.size();
        }
        std::wstring line = wide.substr(start, end - start);
        if (crlf && end < wide.size() && !line.empty() && line.back() == L'\r') {
            line.pop_back();
        }
        text.lines.push_back(std::move(line));
        start = end + 1;
    }
    return text;
}

std::string EncodeProfile(const ProfileText& text) {
    std::wstring wide;
    for (std::size_t i = 0; i < text.lines.size(); ++i) {
        wide += text.lines[i];
        if (i + 1 < text.lines.size() || text.finalNewline) {
            wide += text.newline;
        }
    }
    std::string out;
    switch (text.encoding) {
        case ProfileEncoding::Utf8:
            return EncodeUtf8Escaped(wide);
        case ProfileEncoding::Utf8Bom:
            return "\xEF\xBB\xBF" + EncodeUtf8Escaped(wide);
        case ProfileEncoding::Utf16Le:
        case ProfileEncoding::Utf16Be: {
            const bool little = text.encoding == ProfileEncoding::Utf16Le;
            out = little ? "\xFF\xFE" : "\xFE\xFF";
            for (char16_t u : WideToUtf16(wide)) {
                const char low = static_cast<char>(u & 0xFF);
                const char high = static_cast<char>(u >> 8);
                out.push_back(little ? low : high);
                out.push_back(little ? high : low);
            }
            return out + text.tail;
        }
    }
    return out;
}

std::vector<std::wstring> ProfileSections(const ProfileText& text) {
    std::vector<std::wstring> names;
    for (const auto& raw : text.lines) {
        const Line line = Classify(raw);
        if (line.kind != LineKind::Section) {
            continue;
        }
        bool seen = false;
        for (const auto& name : names) {
            seen = seen || SameName(name, line.name);
        }
        if (!seen) {
            names.emplace_back(line.name);
        }
    }
    return names;
}

std::vector<std::wstring> ProfileKeys(const ProfileText& text, std::wstring_view section) {
    std::vector<std::wstring> keys;
    ForEachEntry(text, section, [&](std::size_t, const Line& line) {
        keys.emplace_back(line.name);
        return true;
    });
    return keys;
}

bool ProfileValue(const ProfileText& text, std::wstring_view section, std::wstring_view key,
                  std::wstring& value) {
    bool found = false;
    ForEachEntry(text, section, [&](std::size_t, const Line& line) {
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

std::vector<std::wstring> ProfileSectionEntries(const ProfileText& text,
                                                std::wstring_view section) {
    std::vector<std::wstring> entries;
    ForEachEntry(text, section, [&](std::size_t index, const Line& line) {
        const bool hasValue = Trim(text.lines[index]).find(L'=') != std::wstring_view::npos;
        entries.push_back(hasValue ? EntryLine(line.name, line.value) : std::wstring(line.name));
        return true;
    });
    return entries;
}

bool SetProfileValue(ProfileText& text, std::wstring_view section, std::wstring_view key,
                     std::wstring_view value) {
    std::size_t found = std::wstring::npos;
    std::wstring keptName;
    ForEachEntry(text, section, [&](std::size_t index, const Line& line) {
        if (!SameName(line.name, key)) {
            return true;
        }
        found = index;
        keptName.assign(line.name);
        return false;
    });
    if (found != std::wstring::npos) {
        std::wstring line = EntryLine(keptName, value);
        if (text.lines[found] == line) {
            return false;
        }
        text.lines[found] = std::move(line);
        return true;
    }
    const std::size_t header = FindSection(text, section);
    if (header == std::wstring::npos) {
        text.lines.push_back(L"[" + std::wstring(section) + L"]");
        text.lines.push_back(EntryLine(key, value));
        return true;
    }
    // After the section's last entry: blank lines and comments that end a section usually
    // belong to what follows.
    std::size_t at = SectionEnd(text, header);
    while (at > header + 1 && Classify(text.lines[at - 1]).kind != LineKind::Entry) {
        --at;
    }
    text.lines.insert(text.lines.begin() + static_cast<std::ptrdiff_t>(at), EntryLine(key, value));
    return true;
}

bool DeleteProfileKey(ProfileText& text, std::wstring_view section, std::wstring_view key) {
    std::vector<std::size_t> doomed;
    ForEachEntry(text, section, [&](std::size_t index, const Line& line) {
        if (SameName(line.name, key)) {
            doomed.push_back(index);
        }
        return true;
    });
    for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) {
        text.lines.erase(text.lines.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    return !doomed.empty();
}

bool DeleteProfileSection(ProfileText& text, std::wstring_view section) {
    bool changed = false;
    for (std::size_t header = FindSection(text, section); header != std::wstring::npos;
         header = FindSection(text, section)) {
        text.lines.erase(
            text.lines.begin() + static_cast<std::ptrdiff_t>(header),
            text.lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(text, header)));
        changed = true;
    }
    return changed;
}

bool ReplaceProfileSection(ProfileText& text, std::wstring_view section,
                           const std::vector<std::wstring>& entries) {
    std::size_t header = FindSection(text, section);
    if (header == std::wstring::npos) {
        text.lines.push_back(L"[" + std::wstring(section) + L"]");
        text.lines.insert(text.lines.end(), entries.begin(), entries.end());
        return true;
    }
    // The first section of the name takes the entries; later ones go.
    std::size_t end = SectionEnd(text, header);
    std::vector<std::wstring> kept(text.lines.begin() + static_cast<std::ptrdiff_t>(end),
                                   text.lines.end());
    text.lines.resize(header + 1);
    text.lines.insert(text.lines.end(), entries.begin(), entries.end());
    ProfileText rest;
    rest.lines = std::move(kept);
    DeleteProfileSection(rest, section);
    text.lines.insert(text.lines.end(), rest.lines.begin(), rest.lines.end());
    return true;
}

}  // namespace platform::detail
