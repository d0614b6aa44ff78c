/*
 * Name rules for a download and the companion paths kept beside it. A name is checked or cleaned
 * against characters the file system refuses and against a trailing dot or blank. It must also
 * leave kLongestCompanion to spare within kEntryNameMax, counted both as UTF-8 bytes and as UTF-16
 * units. Names that are too long are shortened at a character boundary, keeping a short extension.
 * Numbered forms "stem (n).ext" serve to find a free name through a test the caller gives. A
 * file's identity is its volume serial, file index and creation time as text, which RecordTells
 * and RecordVouches compare with a recorded one.
 */
#include "utility/download_files.h"

#include <algorithm>
#include <cctype>

#include "platform/unique_handle.h"
#include "platform/utf.h"

namespace zu::download_files {

namespace {

// These are refused besides the controls below 0x20. Refused looks them up only for code points
// below 0x80, so every other non-ASCII character passes.
constexpr std::string_view kRefused = "\\/:*?\"<>|";

bool Refused(std::uint32_t c) {
    return c < 0x20 || (c < 0x80 && kRefused.find(static_cast<char>(c)) != std::string_view::npos);
}

// Ending in a dot or a blank (also only dots and blanks): the target system drops those from a
// file's name, so the file would lie under another name than the one given.
template <typename Char>
bool EndsInDotOrBlank(std::basic_string_view<Char> name) {
    return !name.empty() && (name.back() == '.' || name.back() == ' ');
}

// Both measures must leave kLongestCompanion to spare: the UTF-8 byte count and the UTF-16 unit
// count of the same name.
bool Fits(std::size_t bytes, std::size_t units) {
    return bytes + kLongestCompanion <= kEntryNameMax && units + kLongestCompanion <= kEntryNameMax;
}

bool FitsUtf8(std::string_view name) {
    return Fits(name.size(), platform::Utf16Length(platform::Utf8ToWide(name)));
}

// `text` cut to at most `bytes` bytes, never inside a character.
std::string_view CutUtf8(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) {
        return text;
    }
    // Backs up while the byte at the cut is a continuation byte, so the cut lands before a lead
    // byte. Example: "aé" is 61 C3 A9; a cut at 2 finds A9 and backs up to 1, giving "a".
    while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) {
        --bytes;
    }
    return text.substr(0, bytes);
}

// The longest start of `stem` (without trailing blanks) that, followed by `tail`, fits; empty
// when none does.
std::string FitStem(std::string_view stem, std::string_view tail) {
    // Tries ever shorter starts from the full stem, stripping trailing blanks from each, and
    // returns the first one that fits together with the tail.
    for (std::size_t bytes = stem.size(); bytes > 0;) {
        const std::string_view cut = CutUtf8(stem, bytes);
        std::string kept(cut);
        while (!kept.empty() && kept.back() == ' ') {
            kept.pop_back();
        }
        if (!kept.empty() && FitsUtf8(kept + std::string(tail))) {
            return kept;
        }
        // Steps back one byte from the last cut; CutUtf8 then moves further back to the start of a
        // character.
        bytes = cut.empty() ? 0 : cut.size() - 1;
    }
    return {};
}

// An extension worth keeping when a name is shortened: short, after a stem.
constexpr std::size_t kExtensionMax = 32;

std::size_t ExtensionDot(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 is no extension: ".profile" is all stem.
    return dot != std::string_view::npos && dot > 0 ? dot : std::string_view::npos;
}

}  // namespace

std::wstring PartialPath(std::wstring_view target) {
    return std::wstring(target).append(kPartialSuffix);
}

std::wstring SidecarPath(std::wstring_view target) {
    return std::wstring(target).append(kSidecarSuffix);
}

std::wstring NewTextPath(std::wstring_view path, int number) {
    std::wstring out = std::wstring(path).append(kNewTextSuffix);
    // Number 0 adds only the suffix; any other number is appended after it in decimal.
    if (number != 0) {
        out += std::to_wstring(number);
    }
    return out;
}

std::vector<std::wstring> TempFilesOf(std::wstring_view target) {
    // An empty target has no temporary files.
    if (target.empty()) {
        return {};
    }
    return {PartialPath(target), SidecarPath(target)};
}

NameCheck CheckName(std::wstring_view name) {
    // Only characters below 0x80 are looked up in the refused set; the length test then measures
    // the name both as UTF-8 bytes and as UTF-16 units.
    if (name.empty() || EndsInDotOrBlank(name) ||
        std::any_of(name.begin(), name.end(),
                    [](wchar_t c) { return Refused(static_cast<std::uint32_t>(c)); })) {
        return NameCheck::kNotAName;
    }
    return Fits(platform::WideToUtf8(name).size(), platform::Utf16Length(name))
               ? NameCheck::kGood
               : NameCheck::kTooLong;
}

NameCheck CheckName(std::string_view name) {
    if (name.empty() || EndsInDotOrBlank(name) || std::any_of(name.begin(), name.end(), [](char c) {
            return Refused(static_cast<unsigned char>(c));
        })) {
        return NameCheck::kNotAName;
    }
    return FitsUtf8(name) ? NameCheck::kGood : NameCheck::kTooLong;
}

std::string NameFrom(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Also drops DEL (0x7F) beyond the characters that Refused covers.
        if (!Refused(u) && u != 0x7F) {
            out += c;
        }
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
        out.pop_back();
    }
    // Removes leading blanks; when the text is all blanks, find_first_not_of gives npos, which min
    // turns into the whole length.
    out.erase(0, std::min(out.find_first_not_of(' '), out.size()));
    if (out.empty() || FitsUtf8(out)) {
        return out;
    }
    std::size_t dot = ExtensionDot(out);
    // A short inner extension goes with it (".tar.gz").
    if (dot != std::string::npos) {
        const std::size_t inner = ExtensionDot(std::string_view(out).substr(0, dot));
        // An inner part of 1 to 4 letters or digits joins the extension. In "data.tar.gz", ".tar"
        // qualifies, so ".tar.gz" is kept whole while only "data" is shortened.
        if (inner != std::string::npos && dot - inner - 1 >= 1 && dot - inner - 1 <= 4 &&
            std::all_of(out.begin() + static_cast<std::ptrdiff_t>(inner) + 1,
                        out.begin() + static_cast<std::ptrdiff_t>(dot),
                        [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; })) {
            dot = inner;
        }
    }
    // An extension longer than kExtensionMax bytes is not kept apart; the whole name is cut
    // instead.
    if (dot != std::string::npos && out.size() - dot <= kExtensionMax) {
        const std::string stem = FitStem(std::string_view(out).substr(0, dot), out.substr(dot));
        if (!stem.empty()) {
            return stem + out.substr(dot);
        }
    }
    return FitStem(out, {});
}

std::string NumberedName(std::string_view name, int number) {
    // Example: "report.pdf" with 2 gives "report (2).pdf", and "notes" gives "notes (2)". When
    // that is too long, only the stem is shortened.
    const std::size_t dot = ExtensionDot(name);
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string tail = " (" + std::to_string(number) + ")" +
                             std::string(dot == std::string_view::npos ? "" : name.substr(dot));
    std::string candidate = std::string(stem) + tail;
    if (FitsUtf8(candidate)) {
        return candidate;
    }
    const std::string fitted = FitStem(stem, tail);
    // Empty when no start of the stem fits beside the tail.
    return fitted.empty() ? std::string() : fitted + tail;
}

std::wstring NumberedName(std::wstring_view name, int number) {
    // The wide form goes through UTF-8, so both forms share the same length and shortening rules.
    const std::string numbered = NumberedName(platform::WideToUtf8(name), number);
    return platform::Utf8ToWide(numbered);
}

bool EntryAt(const std::wstring& path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return true;
    }
    // Any failure other than file or path not found counts as an entry being there.
    if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) {
        return true;
    }
    // A link to nothing has no attributes of its own here; a look-up of the name lists it.
    WIN32_FIND_DATAW found{};
    const platform::unique_find find(FindFirstFileW(path.c_str(), &found));
    // A handle from the name look-up means something with that name is listed, even though it has
    // no attributes.
    return static_cast<bool>(find);
}

template <typename Char>
std::basic_string<Char> FirstFree(
    std::basic_string_view<Char> name,
    const std::function<bool(const std::basic_string<Char>&)>& isFree) {
    // Numbers are tried from 1 up to kFreeNameNumbers. An empty candidate ends the search, since a
    // higher number only makes the tail longer.
    for (int n = 1; n <= kFreeNameNumbers; ++n) {
        std::basic_string<Char> candidate = NumberedName(name, n);
        if (candidate.empty()) {
            return {};
        }
        if (IsDownloadName(std::basic_string_view<Char>(candidate)) && isFree(candidate)) {
            return candidate;
        }
    }
    return {};
}

std::wstring FirstFreeName(std::wstring_view name,
                           const std::function<bool(const std::wstring&)>& isFree) {
    return FirstFree(name, isFree);
}

std::string FirstFreeName(std::string_view name,
                          const std::function<bool(const std::string&)>& isFree) {
    return FirstFree(name, isFree);
}

std::string IdentityText(std::uint32_t volume, std::uint32_t high, std::uint32_t low,
                         std::uint32_t madeHigh, std::uint32_t madeLow) {
    // The five values are joined as decimal fields separated by "-".
    return std::to_string(volume) + "-" + std::to_string(high) + "-" + std::to_string(low) + "-" +
           std::to_string(madeHigh) + "-" + std::to_string(madeLow);
}

std::string IdentityOfOpenFile(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    // A null or invalid handle, or a failed query, gives empty text.
    if (file == INVALID_HANDLE_VALUE || file == nullptr ||
        GetFileInformationByHandle(file, &info) == FALSE) {
        return {};
    }
    return IdentityText(info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
                        info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime);
}

std::string IdentityAt(const std::wstring& path) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target. Reading attributes
    // with every kind of sharing lets the open succeed while others hold the file.
    const platform::unique_handle file(CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return file ? IdentityOfOpenFile(file.get()) : std::string();
}

Recorded RecordTells(std::string_view named, std::string_view found) {
    // An empty record tells nothing; otherwise the identity found must match it exactly.
    if (named.empty()) {
        return Recorded::kUntold;
    }
    return found == named ? Recorded::kIt : Recorded::kNotIt;
}

bool RecordVouches(std::string_view named, std::initializer_list<std::wstring_view> places) {
    // An empty record vouches for any place. Otherwise some non-empty place must carry the
    // recorded identity; a path that fails to open gives empty text, which never matches.
    return named.empty() || std::any_of(places.begin(), places.end(), [named](auto place) {
               return !place.empty() && IdentityAt(std::wstring(place)) == named;
           });
}

std::wstring WholePathBeside(std::wstring_view target, std::string_view name) {
    if (name.empty()) {
        return {};
    }
    // Keeps the target's folder up to and including its last slash or backslash; a target without
    // one gives the bare name.
    const std::size_t slash = target.find_last_of(L"\\/");
    const std::wstring_view folder =
        slash == std::wstring_view::npos ? std::wstring_view() : target.substr(0, slash + 1);
    return std::wstring(folder) + platform::Utf8ToWide(name);
}

}  // namespace zu::download_files
