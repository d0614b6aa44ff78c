// Shared URL, file-name and temporary-file rules of the URL library and the download engine.
#include "ferrowin_rules.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cwctype>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"
#include "utility/download_files.h"
#include "utility/url.h"

namespace ferrowin {

static_assert(kIdentityTextMax == zu::download_files::kIdentityTextMax);

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

bool ValidSchema(std::string_view schema) {
    if (schema.empty() || !std::isalpha(static_cast<unsigned char>(schema[0]))) {
        return false;
    }
    return std::all_of(schema.begin(), schema.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string PercentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// An owned file handle of the platform layer.
class File {
  public:
    explicit File(HANDLE handle) : handle_(handle) {}
    ~File() {
        if (valid())
            CloseHandle(handle_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    bool Close() {
        const bool ok = valid() && CloseHandle(handle_) != FALSE;
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE handle_;
};

bool Exists(const std::wstring& path) {
    return EntryAt(path);
}

std::string CleanValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            out += c;
    }
    return out;
}

// A decimal size, any a write makes; 0 (unknown) for anything else, an overflow included.
std::uint64_t ParseSize(std::string_view text) {
    if (text.empty() || text.size() > 20)
        return 0;
    std::uint64_t size = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (c < '0' || c > '9' || size > (~std::uint64_t{0} - digit) / 10)
            return 0;
        size = size * 10 + digit;
    }
    return size;
}

std::string RecordText(const Sidecar& sidecar, bool write);

// Reads a sidecar from an open file (false for any file that is no sidecar).
bool ReadSidecarFrom(HANDLE file, Sidecar& sidecar) {
    sidecar = Sidecar{};
    if (file == INVALID_HANDLE_VALUE)
        return false;
    std::string text;
    char buffer[4096];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr))
            return false;
        if (got == 0)
            break;
        text.append(buffer, got);
        if (text.size() > kSidecarMax)
            return false;  // not a sidecar of ours
    }
    // Only what WriteSidecar writes is a sidecar: every line it writes, each once and in its
    // order (the URL, referer, validators and size, then a name and a file when known).
    // Anything else at the name (another's file, a note that starts like one) is none, never
    // read as one.
    if (!text.starts_with("url=") || !text.ends_with('\n'))
        return false;
    static constexpr std::string_view kKeys[] = {"url",  "referer", "etag", "last-modified",
                                                 "size", "name",    "file", "decoded"};
    constexpr std::size_t kRequired = 5;  // up to and with "size"
    std::size_t next = 0;                 // the first key the next line may hold
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line(text.data() + start, end - start);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos)
            return false;
        const std::string_view key = line.substr(0, equals);
        const std::string value(line.substr(equals + 1));
        const std::size_t at =
            static_cast<std::size_t>(std::find(std::begin(kKeys), std::end(kKeys), key) - kKeys);
        // Each key once, in order; none of those every write holds left out.
        if (at == std::size(kKeys) || at < next || (next < kRequired && at != next))
            return false;
        next = at + 1;
        if (key == "url")
            sidecar.url = value;
        else if (key == "referer")
            sidecar.referer = value;
        else if (key == "etag")
            sidecar.etag = value;
        else if (key == "last-modified")
            sidecar.last_modified = value;
        else if (key == "size") {
            if (value.empty() || value.size() > 20 ||
                value.find_first_not_of("0123456789") != std::string::npos)
                return false;
            sidecar.size = ParseSize(value);
        } else if (key == "name") {
            // Read back only as a plain file name.
            if (value.find_first_of("/\\") == std::string::npos && value != "." && value != "..")
                sidecar.name = value;
        } else if (key == "decoded") {
            if (value != "1")
                return false;
            sidecar.decoded = true;
        } else if (value.size() > kIdentityTextMax ||
                   value.find_first_not_of("0123456789-") != std::string::npos) {
            return false;
        } else {
            sidecar.file = value;
        }
        start = end + 1;
    }
    // And just as a write makes it: every value in the form a write gives it (no control
    // character, a long value as its digest, a size without a leading zero).
    return next >= kRequired && text == RecordText(sidecar, false);
}

// The text a write makes of a sidecar.
std::string SidecarText(const Sidecar& sidecar) {
    return RecordText(sidecar, true);
}

// The whole file's path a sidecar gives (a completion's); empty when it gives none.
std::wstring WholePath(const Sidecar& sidecar, const std::wstring& target) {
    return zu::download_files::WholePathBeside(target, sidecar.name);
}

// The text of a sidecar's values: as a write makes it (`write`: the URLs as SidecarUrl keeps
// them), or as read back (the URLs as they stand).
std::string RecordText(const Sidecar& sidecar, bool write) {
    const auto url = [write](const std::string& value) {
        return write ? SidecarUrl(value) : SidecarValue(value);
    };
    return "url=" + url(sidecar.url) + "\nreferer=" + url(sidecar.referer) +
           "\netag=" + SidecarValue(sidecar.etag) +
           "\nlast-modified=" + SidecarValue(sidecar.last_modified) +
           "\nsize=" + std::to_string(sidecar.size) + "\n" +
           (sidecar.name.empty() ? std::string() : "name=" + sidecar.name + "\n") +
           (sidecar.file.empty() ? std::string() : "file=" + sidecar.file + "\n") +
           (sidecar.decoded ? "decoded=1\n" : "");
}

// The URLs a write's own texts may name (none: any URL's).
using OfUrls = std::initializer_list<std::string_view>;

// Which sidecars a caller takes as its download's (null: any).
using OwnSidecar = std::function<bool(const Sidecar&)>;

// Whether an open file holds just the text a write makes of a sidecar (not merely one that
// reads as a sidecar) made from one of `urls` and, when `own` is given, one it holds: only such
// a text under a new text's name is a write's.
bool HoldsWrittenText(HANDLE file, OfUrls urls, const OwnSidecar& own = nullptr) {
    Sidecar read;
    if (!ReadSidecarFrom(file, read) || SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0)
        return false;
    if (own && !own(read))
        return false;
    if (urls.size() != 0 && std::none_of(urls.begin(), urls.end(), [&read](std::string_view url) {
            return SidecarNames(read, url);
        }))
        return false;
    const std::string expected = SidecarText(read);
    std::string text(expected.size() + 1, '\0');
    DWORD got = 0;
    return ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &got, nullptr) &&
           got == expected.size() && text.compare(0, got, expected) == 0;
}

// Every write and removal of a sidecar through this library (each library linking these rules
// holds its own) takes its turn: the new text one write left behind is removed by the next
// only while no other write is using one.
std::mutex& SidecarLock() {
    static std::mutex lock;
    return lock;
}

bool DeleteOpenFile(const File& file) {
    FILE_DISPOSITION_INFO gone{1};
    return SetFileInformationByHandle(file.get(), FileDispositionInfo, &gone, sizeof gone) != 0;
}

// Removes what writes of the sidecar at `path` cut short left behind: the entries named as
// WriteSidecar names its new text ("<path>.new", "<path>.new<n>") that were not written after
// `not_after` (a FILETIME; 0: whenever) and hold a whole text a write made from one of `urls`
// (any, when none is given) that `own` holds (when given). One that cannot go (a folder,
// another's file) stays, and a write passes it by. Under SidecarLock.
void DeleteSidecarTemps(const std::wstring& path, OfUrls urls, std::uint64_t not_after = 0,
                        const OwnSidecar& own = nullptr) {
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring folder =
        slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
    const std::wstring stem = zu::download_files::NewTextPath(path.substr(folder.size()), 0);
    WIN32_FIND_DATAW found{};
    const platform::unique_find find(
        FindFirstFileW((zu::download_files::NewTextPath(path, 0) + L"*").c_str(), &found));
    if (!find)
        return;
    const auto fold = [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); };
    do {
        // The pattern matches more than the names written here (and the target's own name may
        // hold a wildcard): only "<stem>" followed by digits is one of them.
        const std::wstring name = found.cFileName;
        if (name.size() < stem.size() ||
            !std::equal(stem.begin(), stem.end(), name.begin(),
                        [&fold](wchar_t a, wchar_t b) { return fold(a) == fold(b); }) ||
            !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                         [](wchar_t c) { return c >= L'0' && c <= L'9'; })) {
            continue;
        }
        const std::uint64_t written =
            (static_cast<std::uint64_t>(found.ftLastWriteTime.dwHighDateTime) << 32) |
            found.ftLastWriteTime.dwLowDateTime;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            (not_after == 0 || written <= not_after)) {
            // Only a whole text a write made (a record): another's file that took such a name
            // stays, and so does a text a write cut short. Known by the handle that deletes it
            // (never a link).
            const File file(CreateFileW((folder + name).c_str(), GENERIC_READ | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
            if (file.valid() && HoldsWrittenText(file.get(), urls, own)) {
                DeleteOpenFile(file);
            }
        }
    } while (FindNextFileW(find.get(), &found));
}

// Removes the sidecar of `target` and what writes of it cut short left behind. Under
// SidecarLock; true when no sidecar is left.
// Whether a file stands at the sidecar's name of `target` that is no sidecar (another's, put
// there): it is never read as one, written over or deleted.
bool OthersAtSidecarName(const std::wstring& target) {
    Sidecar read;
    return LookAtSidecar(target, read) == SidecarAt::kOthers;
}

// What lies at the sidecar's name of `target`, opened to be deleted by its handle: a file
// known to be a sidecar (of `url`, when given) by what that very handle reads is the only one
// ever deleted or replaced (another's put at the name after a look stays, and so does the
// sidecar of another URL). `vouched`: only one that names `names_file` (or no file), or, when
// that is not given, that vouches for the file it names (to be replaced: a delete may follow
// its partial file's).
enum class AtSidecarName { kNothing, kSidecar, kOthers };
AtSidecarName OpenSidecarToTake(const std::wstring& target, File& file,
                                std::optional<std::string_view> url, bool vouched = false,
                                std::optional<std::string_view> names_file = std::nullopt) {
    // Never through a link at the name (another's entry, whatever it names).
    file = File(CreateFileW(SidecarPath(target).c_str(), GENERIC_READ | DELETE,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) &&
                       !Exists(SidecarPath(target))
                   ? AtSidecarName::kNothing
                   : AtSidecarName::kOthers;
    }
    Sidecar read;
    return ReadSidecarFrom(file.get(), read) && (!url || SidecarNames(read, *url)) &&
                   (!vouched || (names_file ? read.file.empty() || read.file == *names_file
                                            : SidecarVouches(read, target)))
               ? AtSidecarName::kSidecar
               : AtSidecarName::kOthers;
}

bool DeleteSidecarLocked(const std::wstring& target, std::optional<std::string_view> url,
                         std::uint64_t not_after = 0,
                         std::optional<std::string_view> names_file = std::nullopt) {
    const std::wstring path = SidecarPath(target);
    // A new text is the download's as the sidecar is: of its URL, naming the file it is known
    // by (or none), or, that not given, vouching for the file it names.
    if (url && names_file) {
        DeleteSidecarTemps(path, {*url}, not_after, [&names_file](const Sidecar& read) {
            return read.file.empty() || read.file == *names_file;
        });
    } else if (url) {
        DeleteSidecarTemps(path, {*url}, not_after,
                           [&target](const Sidecar& read) { return SidecarVouches(read, target); });
    } else {
        DeleteSidecarTemps(path, {}, not_after);
    }
    // A file at the sidecar's name that is no sidecar (another's, put there) is not one: it
    // stays, and no sidecar is left.
    File file(INVALID_HANDLE_VALUE);
    switch (OpenSidecarToTake(target, file, url, names_file.has_value(), names_file)) {
        case AtSidecarName::kNothing:
        case AtSidecarName::kOthers:
            return true;
        case AtSidecarName::kSidecar:
            break;
    }
    return DeleteOpenFile(file);
}

}  // namespace

std::uint16_t DefaultPort(std::string_view schema) {
    const std::string lower = Lower(schema);
    if (lower == "http")
        return 80;
    if (lower == "https")
        return 443;
    if (lower == "ftp")
        return 21;
    return 0;
}

bool ParseUrl(std::string_view url, UrlParts& parts) {
    parts = UrlParts{};
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || !ValidSchema(url.substr(0, colon))) {
        return false;
    }
    parts.schema = Lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    if (authority_end != std::string_view::npos) {
        parts.path = std::string(rest.substr(authority_end));
    }
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t split = userinfo.find(':');
        parts.user = std::string(userinfo.substr(0, split));
        if (split != std::string_view::npos) {
            parts.password = std::string(userinfo.substr(split + 1));
        }
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return false;
            port = after.substr(1);
            parts.port_given = true;
        }
    } else {
        const std::size_t split = authority.rfind(':');
        if (split != std::string_view::npos) {
            host = authority.substr(0, split);
            port = authority.substr(split + 1);
            parts.port_given = true;
        }
    }
    if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) {
        return false;
    }
    parts.host = std::string(host);
    if (parts.port_given) {
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        const unsigned long value = std::stoul(std::string(port));
        if (value == 0 || value > 65535)
            return false;
        parts.port = static_cast<std::uint16_t>(value);
    } else {
        parts.port = DefaultPort(parts.schema);
    }
    return true;
}

bool IsSupportedUrl(std::string_view url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos)
        return false;
    const std::string schema = Lower(url.substr(0, colon));
    return schema == "http" || schema == "https" || schema == "ftp";
}

std::string BuildUrl(const UrlParts& parts) {
    std::string url = parts.schema + "://";
    if (!parts.user.empty() || !parts.password.empty()) {
        url += parts.user;
        if (!parts.password.empty())
            url += ":" + parts.password;
        url += "@";
    }
    url += parts.host;
    if (parts.port != 0 && parts.port != DefaultPort(parts.schema)) {
        url += ":" + std::to_string(parts.port);
    }
    url += parts.path;
    return url;
}

std::string RedactUrl(std::string_view url) {
    // The user information ends at the last '@' of the authority, as ParseUrl reads it, so a
    // password holding a raw '@' is masked whole.
    std::size_t start = 0;
    std::size_t at = 0;
    const bool has_user_info = zu::win32::net::user_info_span(url, start, at);
    UrlParts parts;
    if (!ParseUrl(url, parts)) {
        // Not a URL we can split: keep nothing that could be a secret before an '@' of its
        // authority, or of its first part when it has none.
        if (!has_user_info) {
            at = url.substr(0, url.find_first_of("/?#")).rfind('@');
            if (at == std::string_view::npos)
                return std::string(url);
        }
        return "***" + std::string(url.substr(at));
    }
    if (parts.password.empty() || !has_user_info)
        return std::string(url);
    const std::size_t split = url.find(':', start);
    return std::string(url.substr(0, split + 1)) + "***" + std::string(url.substr(at));
}

std::string MaskUserInfo(std::string_view text) {
    // Where a URL or its authority may start: every run of '/' and '\\' after a scheme's ':',
    // a scheme-relative URL's run of two or more, or one that starts the text; and every
    // http, https, ftp, ws or wss scheme, whose authority may follow its ':' with no slash.
    // Tab, CR and LF are passed by wherever they stand, as a URL reader passes them by.
    const auto ignored = [](char c) { return c == '\t' || c == '\n' || c == '\r'; };
    std::vector<std::size_t> marks;
    for (std::size_t mark = text.find_first_of("/\\"); mark != std::string_view::npos;) {
        const std::size_t run_end = std::min(text.find_first_not_of("/\\", mark), text.size());
        std::size_t before = mark;
        while (before > 0 && ignored(text[before - 1]))
            --before;
        if (mark == 0 || (before > 0 && text[before - 1] == ':') || run_end - mark >= 2)
            marks.push_back(mark);
        mark = text.find_first_of("/\\", run_end);
    }
    for (std::size_t colon = text.find(':'); colon != std::string_view::npos;
         colon = text.find(':', colon + 1)) {
        std::size_t scheme = colon;
        while (scheme > 0 && (std::isalpha(static_cast<unsigned char>(text[scheme - 1])) ||
                              ignored(text[scheme - 1])))
            --scheme;
        while (scheme < colon && ignored(text[scheme]))
            ++scheme;
        if (zu::win32::net::special_scheme_end(text.substr(scheme)) == colon - scheme)
            marks.push_back(scheme);
    }
    std::sort(marks.begin(), marks.end());
    std::string out;
    std::size_t done = 0;
    for (const std::size_t mark : marks) {
        // The authority ends where the path, query or fragment starts (as ParseUrl reads it);
        // a blank or a line break does not end it, so a user name holding one is masked whole.
        std::size_t start = 0;
        std::size_t at = 0;
        if (mark >= done &&
            zu::win32::net::user_info_span<char>(text.substr(mark), "/?#", start, at)) {
            out.append(text.substr(done, mark + start - done));
            out += "***";
            done = mark + at;
        }
    }
    out.append(text.substr(done));
    return out;
}

std::string SafeFileName(std::string_view name) {
    return zu::download_files::NameFrom(name);
}

std::string DeriveFileName(std::string_view url_or_path) {
    std::string_view path = url_or_path;
    const std::size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
        path = path.substr(scheme + 3);
        const std::size_t start = path.find_first_of("/?#");
        path = start == std::string_view::npos ? std::string_view() : path.substr(start);
    }
    path = path.substr(0, path.find_first_of("?#"));
    const std::size_t slash = path.find_last_of("/\\");
    if (slash != std::string_view::npos)
        path = path.substr(slash + 1);
    return SafeFileName(PercentDecode(path));
}

bool IsPlainFileName(std::string_view name) {
    return zu::download_files::IsDownloadName(name);
}

std::wstring Widen(std::string_view text) {
    if (text.empty())
        return {};
    const int count =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (count <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), count);
    return out;
}

std::string Narrow(std::wstring_view text) {
    if (text.empty())
        return {};
    const int count = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0, nullptr, nullptr);
    if (count <= 0)
        return {};
    std::string out(static_cast<std::size_t>(count), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), count,
                        nullptr, nullptr);
    return out;
}

std::wstring PartialPath(const std::wstring& target) {
    return zu::download_files::PartialPath(target);
}
std::wstring SidecarPath(const std::wstring& target) {
    return zu::download_files::SidecarPath(target);
}

std::string SidecarValue(std::string_view value) {
    std::string clean = CleanValue(value);
    // A weak entity tag keeps its mark in front of the digest of the rest, so that it still
    // names the same file as the strong tag of the same text.
    const std::size_t mark = std::string_view(clean).substr(0, 2) == "W/" ? 2 : 0;
    const std::string_view rest = std::string_view(clean).substr(mark);
    if (rest.size() <= kSidecarValueMax)
        return clean;
    // FNV-1a over the whole value: the same value always keeps the same form.
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : rest) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char digest[32];
    std::snprintf(digest, sizeof digest, "#%zu:%016llx", rest.size(),
                  static_cast<unsigned long long>(hash));
    return clean.substr(0, mark) + digest;
}

std::string SidecarUrl(std::string_view url) {
    // Masked as written: without the control characters a reader would pass by. Text in which
    // no URL reader finds a URL is masked as a log masks it (RedactUrl): nothing before an '@'
    // of its first part is kept.
    const std::string clean = CleanValue(url);
    std::string masked = MaskUserInfo(clean);
    std::size_t start = 0;
    std::size_t at = 0;
    UrlParts parts;
    if (masked == clean && !zu::win32::net::user_info_span(std::string_view(clean), start, at) &&
        !ParseUrl(clean, parts))
        masked = RedactUrl(clean);
    return SidecarValue(masked);
}

bool SidecarNames(const Sidecar& sidecar, std::string_view url) {
    // Sidecars written before the user name was masked keep the URL without its password.
    return sidecar.url == SidecarUrl(url) || sidecar.url == RedactUrl(url);
}

// Whether the sidecar of `target` vouches for a file of its own there: it names none (as
// older sidecars do), or the file it names lies at the partial file's name or, once the whole
// file took its name, at that name. One naming a file found at neither is another download's.
bool SidecarVouches(const Sidecar& sidecar, const std::wstring& target) {
    return zu::download_files::RecordVouches(sidecar.file,
                                             {PartialPath(target), WholePath(sidecar, target)});
}

bool SidecarTellsComplete(const Sidecar& sidecar, const std::wstring& target, std::string_view url,
                          std::string_view name, bool partial_is_others) {
    if (name.empty() || !SidecarNames(sidecar, url))
        return false;
    if (sidecar.name.empty()) {
        const std::size_t slash = target.find_last_of(L"\\/");
        if (Narrow(slash == std::wstring::npos ? target : target.substr(slash + 1)) != name)
            return false;
    } else if (sidecar.name != name) {
        return false;
    }
    return partial_is_others ||
           GetFileAttributesW(PartialPath(target).c_str()) == INVALID_FILE_ATTRIBUTES;
}

bool ReadSidecar(const std::wstring& target, Sidecar& sidecar) {
    File file(CreateFileW(SidecarPath(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return ReadSidecarFrom(file.get(), sidecar);
}

SidecarAt LookAtSidecar(const std::wstring& target, Sidecar& sidecar) {
    sidecar = Sidecar{};
    const std::wstring path = SidecarPath(target);
    // A write takes the old sidecar away before its new text takes the name: an entry found at
    // the name just after an open found nothing is opened again.
    for (int look = 0; look < 3; ++look) {
        File file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file.valid())
            return ReadSidecarFrom(file.get(), sidecar) ? SidecarAt::kSidecar : SidecarAt::kOthers;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            return SidecarAt::kOthers;
        if (!EntryAt(path))
            return SidecarAt::kNothing;
    }
    return SidecarAt::kOthers;
}

bool WriteSidecar(const std::wstring& target, const Sidecar& sidecar,
                  std::optional<std::string_view> replaces,
                  std::optional<std::string_view> names_file) {
    // Every value is kept within its bound, and a name holding a line break is never written,
    // so what is written is always read back.
    if (sidecar.name.find_first_of("\r\n") != std::string::npos ||
        sidecar.file.size() > kIdentityTextMax ||
        sidecar.file.find_first_not_of("0123456789-") != std::string::npos)
        return false;
    const std::string text = SidecarText(sidecar);
    if (text.size() > kSidecarMax)
        return false;
    const std::wstring path = SidecarPath(target);
    // The text goes to a name of its own, made new (never through an entry planted there:
    // one that stands is passed by), then replaces the sidecar in one step. What an earlier
    // write cut short left there goes first, so no new text outlives the next write, and a
    // half-written one is never taken for the sidecar.
    const std::lock_guard<std::mutex> guard(SidecarLock());
    // Its own new texts name the file it writes of, or the one it knows, or none.
    DeleteSidecarTemps(
        path, {sidecar.url, replaces ? *replaces : std::string_view(sidecar.url)}, 0,
        [&](const Sidecar& read) {
            return read.file.empty() || read.file == sidecar.file ||
                   (names_file ? read.file == *names_file : SidecarVouches(read, target));
        });
    std::wstring temporary;
    HANDLE made = INVALID_HANDLE_VALUE;
    for (int n = 0; n < zu::download_files::kNewTextNumbers && made == INVALID_HANDLE_VALUE; ++n) {
        temporary = zu::download_files::NewTextPath(path, n);
        made = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        const DWORD error = GetLastError();
        if (made == INVALID_HANDLE_VALUE && error != ERROR_FILE_EXISTS &&
            error != ERROR_ALREADY_EXISTS)
            return false;
    }
    File file(made);
    if (!file.valid())
        return false;
    // The new text is written, moved and on failure deleted through the handle that made it:
    // a file put at its name meanwhile is never the one moved or deleted.
    DWORD written = 0;
    if (!WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written != text.size() || !FlushFileBuffers(file.get())) {
        DeleteOpenFile(file);
        return false;
    }
    // Only the sidecar read through the handle that deletes it is replaced, and the new text
    // takes the name only while nothing lies there: a file put at the name at any moment
    // stays, and the write fails.
    File old(INVALID_HANDLE_VALUE);
    const AtSidecarName there = OpenSidecarToTake(
        target, old, replaces ? *replaces : std::string_view(sidecar.url), true, names_file);
    if (there == AtSidecarName::kOthers ||
        (there == AtSidecarName::kSidecar && !DeleteOpenFile(old)) ||
        !RenameOpenFile(file.get(), path)) {
        DeleteOpenFile(file);
        return false;
    }
    return true;
}

bool EntryAt(const std::wstring& path) {
    return zu::download_files::EntryAt(path);
}

std::string IdentityText(std::uint32_t volume, std::uint32_t high, std::uint32_t low,
                         std::uint32_t made_high, std::uint32_t made_low) {
    return zu::download_files::IdentityText(volume, high, low, made_high, made_low);
}

bool RenameOpenFile(HANDLE file, const std::wstring& to) {
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(WCHAR));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = 0;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(WCHAR));
    std::copy(to.begin(), to.end(), info->FileName);
    return SetFileInformationByHandle(file, FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size())) != 0;
}

std::string IdentityOfOpenFile(HANDLE file) {
    return zu::download_files::IdentityOfOpenFile(file);
}

bool TempFilesExist(const std::wstring& target) {
    return Exists(PartialPath(target)) || Exists(SidecarPath(target));
}

bool PartialIsPlainOrAbsent(const std::wstring& target) {
    const std::wstring partial = PartialPath(target);
    const DWORD attributes = GetFileAttributesW(partial.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND)
            return false;
        // A link to nothing is an entry at the name all the same (another's).
        return !EntryAt(partial);
    }
    return (attributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool DeleteSidecar(const std::wstring& target, std::optional<std::string_view> url,
                   std::optional<std::string_view> names_file) {
    const std::lock_guard<std::mutex> guard(SidecarLock());
    return DeleteSidecarLocked(target, url, 0, names_file);
}

bool DeleteTempFiles(const std::wstring& target) {
    const std::wstring partial = PartialPath(target);
    // Only the file the sidecar names (when it names one), known by the handle that deletes
    // it: another put at the name (or a link) stays.
    if (Exists(partial)) {
        Sidecar sidecar;
        const bool named = ReadSidecar(target, sidecar) && !sidecar.file.empty();
        const File file(CreateFileW(partial.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (file.valid() && (!named || zu::download_files::RecordTells(
                                           sidecar.file, IdentityOfOpenFile(file.get())) ==
                                           zu::download_files::Recorded::kIt))
            DeleteOpenFile(file);
    }
    DeleteSidecar(target, std::nullopt);
    return !Exists(partial) && (!Exists(SidecarPath(target)) || OthersAtSidecarName(target));
}

bool DeleteOwnTempFiles(const std::wstring& target, std::string_view url, std::uint64_t not_after,
                        bool keep_partial, const std::vector<std::string>& made_files) {
    const auto after = [not_after](const FILETIME& time) {
        const std::uint64_t written =
            (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
        return not_after != 0 && written > not_after;
    };
    const auto written_since = [&after](const std::wstring& path) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0 &&
               after(data.ftLastWriteTime);
    };
    Sidecar sidecar;
    const std::wstring partial = PartialPath(target);
    const std::wstring record = SidecarPath(target);
    // A sidecar is the download's only while it vouches for the file it names: that file lies
    // at the partial file's name (unless the caller knows the file there to be another's), or
    // at the whole file's name it gives, or it is one the download made (gone or not). One
    // naming a file found nowhere is another download's, and stays.
    const auto own = [&](const Sidecar& read) {
        return std::find(made_files.begin(), made_files.end(), read.file) != made_files.end() ||
               zu::download_files::RecordVouches(
                   read.file, {keep_partial ? std::wstring() : partial, WholePath(read, target)});
    };
    const std::lock_guard<std::mutex> guard(SidecarLock());
    if (!ReadSidecar(target, sidecar)) {
        // No sidecar: what a first write of it cut short left behind is the download's still.
        DeleteSidecarTemps(record, {url}, not_after, own);
        return true;
    }
    if (!SidecarNames(sidecar, url) || written_since(record) || !own(sidecar))
        return true;
    // The partial file first: one that cannot go keeps its sidecar, which tells a later try
    // that it is the download's.
    // Its time is read through the handle that deletes it: a file put at the name after the
    // look is never the one that goes (nor, through a link put there, what the link names).
    if (!keep_partial && Exists(partial)) {
        File file(CreateFileW(partial.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        FILETIME written{};
        if (!file.valid()) {
            if (Exists(partial))
                return false;
        } else if (zu::download_files::RecordTells(sidecar.file, IdentityOfOpenFile(file.get())) ==
                   zu::download_files::Recorded::kNotIt) {
            // Not the file the sidecar names: another's, put at the name. It stays.
        } else if (GetFileTime(file.get(), nullptr, nullptr, &written) == 0 ||
                   (!after(written) && !DeleteOpenFile(file))) {
            return false;
        }
    }
    // Only a sidecar naming the file judged above (or none): one put at the name since stays.
    return DeleteSidecarLocked(target, url, not_after, std::string_view(sidecar.file));
}

}  // namespace ferrowin
