// The URL library's six entry points over the shared rules.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowin.h"
#include "ferrowin_rules.h"

// Exported functions get C linkage and default visibility, so callers find them by these plain
// names.
#define FERROWIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// A null pointer gives an empty view whatever `length` says, so no byte is read through it.
std::string_view View(const char* text, std::uint32_t length) {
    return text == nullptr ? std::string_view() : std::string_view(text, length);
}

// Copies a field into a counted record slot; false when it does not fit its room.
template <std::size_t N>
bool Put(const std::string& value, std::uint32_t& length, char (&room)[N]) {
    // No terminator is stored, so a value exactly N bytes long still fits: with N = 8, "abcdefgh"
    // is copied and its length set to 8.
    if (value.size() > N)
        return false;
    std::memcpy(room, value.data(), value.size());
    length = static_cast<std::uint32_t>(value.size());
    return true;
}

// Reads a counted record slot; false when its length runs past its room.
template <std::size_t N>
bool Get(std::uint32_t length, const char (&room)[N], std::string& value) {
    // A length past the slot's room would read beyond the array, so the whole record is refused
    // instead.
    if (length > N)
        return false;
    value.assign(room, length);
    return true;
}

}  // namespace

// Returns 0 on success and -1 on null arguments, a URL ParseUrl rejects, or any field too long for
// its slot.
FERROWIN_EXPORT std::int32_t parse_url(const char* url, std::uint32_t length,
                                       ferrowin::UrlRecord* record) {
    ferrowin::UrlParts parts;
    if (url == nullptr || record == nullptr || !ferrowin::ParseUrl(View(url, length), parts)) {
        return -1;
    }
    // The record is filled in a zeroed local copy and copied to the caller only after every field
    // fits, so a failure leaves `*record` untouched.
    ferrowin::UrlRecord filled{};
    if (!Put(parts.schema, filled.schema_length, filled.schema) ||
        !Put(parts.user, filled.user_length, filled.user) ||
        !Put(parts.password, filled.password_length, filled.password) ||
        !Put(parts.host, filled.host_length, filled.host) ||
        !Put(parts.path, filled.path_length, filled.path)) {
        return -1;
    }
    // ParseUrl gives either the port written in the URL or the schema's default (0 for an unknown
    // schema).
    filled.port = parts.port;
    *record = filled;
    return 0;
}

FERROWIN_EXPORT std::int32_t is_support_schema(const char* url, std::uint32_t length) {
    return ferrowin::IsSupportedUrl(View(url, length)) ? 1 : 0;
}

FERROWIN_EXPORT std::int32_t url_info_to_str(char* buffer, std::uint32_t* size,
                                             const ferrowin::UrlRecord* record) {
    if (size == nullptr || record == nullptr)
        return -1;
    ferrowin::UrlParts parts;
    if (!Get(record->schema_length, record->schema, parts.schema) ||
        !Get(record->user_length, record->user, parts.user) ||
        !Get(record->password_length, record->password, parts.password) ||
        !Get(record->host_length, record->host, parts.host) ||
        !Get(record->path_length, record->path, parts.path) || parts.schema.empty() ||
        parts.host.empty() || record->port > 0xFFFF) {
        return -1;
    }
    parts.port = static_cast<std::uint16_t>(record->port);
    const std::string text = ferrowin::BuildUrl(parts);
    if (buffer == nullptr || text.size() + 1 > *size) {
        *size = static_cast<std::uint32_t>(text.size() + 1);
        return 1;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<std::uint32_t>(text.size());
    return 0;
}

// Success returns 1 and every other outcome returns 0. A too-small or null buffer is told apart
// from a failure only by `*size` being set to the name's length plus one.
FERROWIN_EXPORT std::int32_t parse_filename(char* buffer, std::uint32_t* size, const char* path,
                                            std::uint32_t length) {
    if (size == nullptr || path == nullptr)
        return 0;
    const std::string name = ferrowin::DeriveFileName(View(path, length));
    if (name.empty())
        return 0;
    if (buffer == nullptr || name.size() + 1 > *size) {
        *size = static_cast<std::uint32_t>(name.size() + 1);
        return 0;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<std::uint32_t>(name.size());
    return 1;
}

// A null, empty or unconvertible path widens to an empty string and gives 0.
FERROWIN_EXPORT std::int32_t is_tempfile_exist(const char* path, std::uint32_t length) {
    const std::wstring target = ferrowin::Widen(View(path, length));
    return !target.empty() && ferrowin::TempFilesExist(target) ? 1 : 0;
}

// Returns -1 for bad input, 0 when DeleteOwnTempFiles succeeds and 1 when it fails. `made_files`
// is a comma-separated list of file identities the download made.
FERROWIN_EXPORT std::int32_t delete_own_tempfile(const char* path, std::uint32_t length,
                                                 const char* url, std::uint32_t url_length,
                                                 std::uint32_t not_after_low,
                                                 std::uint32_t not_after_high, std::uint32_t flags,
                                                 const char* made_files,
                                                 std::uint32_t made_length) {
    const std::wstring target = ferrowin::Widen(View(path, length));
    if (target.empty() || url == nullptr || (made_files == nullptr && made_length != 0) ||
        made_length > ferrowin::kMadeFilesTextMax)
        return -1;
    std::vector<std::string> made;
    const std::string_view list = View(made_files, made_length);
    // Empty pieces are skipped: for "a,,b," the list becomes {"a","b"}, since the cut at 2 holds
    // nothing and the scan ends at 5.
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at)
            made.emplace_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    // The two halves rebuild a 64-bit FILETIME, where 0 means no time bound.
    const std::uint64_t not_after =
        (static_cast<std::uint64_t>(not_after_high) << 32) | not_after_low;
    return ferrowin::DeleteOwnTempFiles(target, View(url, url_length), not_after,
                                        (flags & ferrowin::kKeepPartialFile) != 0, made)
               ? 0
               : 1;
}

FERROWIN_EXPORT std::int32_t delete_tempfile_of(const char* path, std::uint32_t length,
                                                const char* url, std::uint32_t url_length,
                                                std::uint32_t not_after_low,
                                                std::uint32_t not_after_high, std::uint32_t flags) {
    return delete_own_tempfile(path, length, url, url_length, not_after_low, not_after_high, flags,
                               nullptr, 0);
}

namespace {

// Returns -1 for bad arguments, kNoSidecar when no sidecar is read or it names another URL, and
// kNoFileNamed when it names no file. Otherwise the named file's identity is copied with its
// terminator.
std::int32_t TempfileIdentity(const char* path, std::uint32_t length,
                              std::optional<std::string_view> url, char* buffer,
                              std::uint32_t* size) {
    const std::wstring target = ferrowin::Widen(View(path, length));
    if (target.empty() || buffer == nullptr || size == nullptr)
        return -1;
    ferrowin::Sidecar sidecar;
    if (!ferrowin::ReadSidecar(target, sidecar) || (url && !ferrowin::SidecarNames(sidecar, *url)))
        return ferrowin::kNoSidecar;
    if (sidecar.file.empty())
        return ferrowin::kNoFileNamed;
    // The buffer must exceed the text's length: "12-34" needs `*size` of at least 6. Unlike the
    // calls above, no required size is reported back.
    if (sidecar.file.size() >= *size)
        return -1;
    std::memcpy(buffer, sidecar.file.c_str(), sidecar.file.size() + 1);
    *size = static_cast<std::uint32_t>(sidecar.file.size());
    return ferrowin::kFileNamed;
}

}  // namespace

FERROWIN_EXPORT std::int32_t tempfile_identity(const char* path, std::uint32_t length, char* buffer,
                                               std::uint32_t* size) {
    return TempfileIdentity(path, length, std::nullopt, buffer, size);
}

FERROWIN_EXPORT std::int32_t tempfile_identity_of(const char* path, std::uint32_t length,
                                                  const char* url, std::uint32_t url_length,
                                                  char* buffer, std::uint32_t* size) {
    // A null URL is refused here, so only tempfile_identity reaches the check without a URL.
    if (url == nullptr)
        return -1;
    return TempfileIdentity(path, length, View(url, url_length), buffer, size);
}

// Returns 0 when the partial file and the sidecar are gone, or only another's file stands at the
// sidecar's name, and 1 otherwise.
FERROWIN_EXPORT std::int32_t delete_tempfile(const char* path, std::uint32_t length) {
    const std::wstring target = ferrowin::Widen(View(path, length));
    if (target.empty())
        return -1;
    return ferrowin::DeleteTempFiles(target) ? 0 : 1;
}
