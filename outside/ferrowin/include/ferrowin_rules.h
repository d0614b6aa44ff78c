// Rules the URL library and the download engine share (both link this one source): URL
// parsing, scheme test, file-name derivation and the engine's temporary files of a target.
// Plain functions, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ferrowin.h"
#include "platform/types.h"

namespace ferrowin {

// Parts of a URL as they stand in its text (nothing decoded).
struct UrlParts {
    std::string schema;  // lower-case
    std::string user;
    std::string password;
    std::string host;        // an IPv6 literal keeps its brackets
    std::uint16_t port = 0;  // the URL's, else the scheme's default, else 0
    bool port_given = false;
    std::string path;  // from the first '/', '?' or '#' after the host, to the end
};

// Splits "schema://[user[:password]@]host[:port][path]". False for text without "://", an
// empty or malformed schema or host, or a port that is not a number from 1 to 65535.
bool ParseUrl(std::string_view url, UrlParts& parts);
// The default port of http, https and ftp; 0 for any other scheme.
std::uint16_t DefaultPort(std::string_view schema);
// True for http, https and ftp URLs (scheme compared ignoring case).
bool IsSupportedUrl(std::string_view url);
// Rebuilds the text of a URL; the port is written only when it is not the scheme's default.
std::string BuildUrl(const UrlParts& parts);
// The URL with its password (up to the last '@' of the authority) replaced by "***", for
// logs and files on disk. The authority is found as a URL reader finds it
// (zu::win32::net::user_info_span), as for every writer that masks or seals a URL.
std::string RedactUrl(std::string_view url);
// The text with the whole user information (user name and password, up to the last '@' of
// the authority) of every URL in it, with a scheme or scheme-relative, replaced by "***", for
// log lines and sidecars.
std::string MaskUserInfo(std::string_view text);

// The last path segment of a URL or path, without query and fragment, percent-decoded and
// made safe (SafeFileName); empty when there is none.
std::string DeriveFileName(std::string_view url_or_path);
// A name of a download's file made from the text (zu::download_files::NameFrom): what the
// target system refuses in a name dropped, a name too long shortened keeping its extension.
std::string SafeFileName(std::string_view name);
// True when a given file name is one a download finishes under
// (zu::download_files::IsDownloadName).
bool IsPlainFileName(std::string_view name);

// ANSI (UTF-8) bytes to wide text and back.
std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The engine's temporary files of a target file: the partial file beside it and a sidecar
// holding the URL and the server's validators.
std::wstring PartialPath(const std::wstring& target);
std::wstring SidecarPath(const std::wstring& target);

struct Sidecar {
    std::string url;  // as kept (SidecarUrl)
    std::string referer;
    std::string etag;
    std::string last_modified;
    std::uint64_t size = 0;  // the whole file's size as the server told it; 0 when unknown
    // The name the whole file takes in the same folder, kept before it takes it; empty until
    // then, and read back only as a plain file name.
    std::string name;
    // What the engine knows the file it wrote by (IdentityText): the partial file's, and once
    // the name is given, the whole file's (the same file, renamed). Empty when not known.
    std::string file;
    // The partial file holds a body decoded from the coding it was sent in: its bytes are not
    // those the server's ranges count, so it is never continued by one.
    bool decoded = false;
};
// A file's identity as a sidecar keeps it, "volume-high-low-madehigh-madelow" (the time it was
// made split in its halves), whatever its name; and that of an open file (empty when it cannot
// be read). At most kIdentityTextMax characters.
std::string IdentityText(std::uint32_t volume, std::uint32_t high, std::uint32_t low,
                         std::uint32_t made_high, std::uint32_t made_low);
std::string IdentityOfOpenFile(HANDLE file);
// Renames an open file to `to` by its handle, never over an entry there.
bool RenameOpenFile(HANDLE file, const std::wstring& to);
// The largest sidecar read back, and the largest value kept whole in one: a longer value is
// kept as a digest of it ("#<length>:<hash>", after "W/" when it is a weak entity tag), which
// the same value always matches and no server's validator is.
inline constexpr std::size_t kSidecarMax = 64 * 1024;
inline constexpr std::size_t kSidecarValueMax = 8 * 1024;
std::string SidecarValue(std::string_view value);
// A URL as a sidecar keeps it: without its user information (SidecarValue of MaskUserInfo).
std::string SidecarUrl(std::string_view url);
// Whether the sidecar was made from `url` (also one written before user names were masked).
bool SidecarNames(const Sidecar& sidecar, std::string_view url);
// Whether the sidecar of `target` vouches for a file of its own there: it names none (as older
// sidecars do), or the file it names lies at the partial file's name or, once the whole file
// took its name, at that name. One naming a file found at neither is another download's.
bool SidecarVouches(const Sidecar& sidecar, const std::wstring& target);
// Whether the sidecar read from `target` tells the whole file `name` of `url` complete, so it
// goes once that completion is taken in: it was made from the URL, it names that file (one
// naming none: the file at the target itself) and no partial file lies beside it
// (`partial_is_others`: the one beside it is known to be another's).
bool SidecarTellsComplete(const Sidecar& sidecar, const std::wstring& target, std::string_view url,
                          std::string_view name, bool partial_is_others = false);
// Reads or (atomically) writes the sidecar of a target; the URL and referer are written as
// SidecarUrl keeps them and every other value as SidecarValue does. Reading fails when it is
// missing or is not what a write makes, every line of it in its order (another's file at the
// name); writing replaces only a sidecar made from `replaces` (the URL written when not
// given) that names `names_file` (the file its writer knows it wrote) or none, or, when that is
// not given, that vouches for its file (SidecarVouches); never such a file nor another URL's or
// another download's sidecar, and fails while one lies there. Writing goes
// through a new text beside the sidecar ("<sidecar>.new", or
// ".new<n>" past an entry that stands there) renamed over it; it first removes the new text
// an earlier write cut short left, which is never read as the sidecar.
bool ReadSidecar(const std::wstring& target, Sidecar& sidecar);
// What lies at the sidecar's name of `target`, judged from one open of it: nothing, a sidecar
// (read into `sidecar`) or anything else (a note, a folder, a link: another's). The name a write
// leaves empty for a moment while it replaces the sidecar is looked at again, never taken for
// another's entry.
enum class SidecarAt { kNothing, kSidecar, kOthers };
SidecarAt LookAtSidecar(const std::wstring& target, Sidecar& sidecar);
bool WriteSidecar(const std::wstring& target, const Sidecar& sidecar,
                  std::optional<std::string_view> replaces = std::nullopt,
                  std::optional<std::string_view> names_file = std::nullopt);
// Deletes the sidecar of a target (only one made from `url`, when given, and naming
// `names_file` or no file, when that is given) and any new text of it a write cut short left;
// true when no such sidecar is left (a file at its name that is no sidecar, or another URL's or
// another download's, stays).
bool DeleteSidecar(const std::wstring& target, std::optional<std::string_view> url,
                   std::optional<std::string_view> names_file = std::nullopt);
// True when anything stands at `path`: a file, a folder, or a link (also one to nothing).
bool EntryAt(const std::wstring& path);
// True when the partial file or the sidecar of the target exists.
bool TempFilesExist(const std::wstring& target);
// True when nothing lies at the target's partial file name, or a plain file does: a link, a
// folder or a device there is another's, never opened as the partial file.
bool PartialIsPlainOrAbsent(const std::wstring& target);
// Deletes both (the partial file only when it is the file the sidecar names, when it names
// one, and never through a link; the sidecar as DeleteSidecar does); true when neither is left
// (a file at the sidecar's name that is no sidecar stays, and is none).
bool DeleteTempFiles(const std::wstring& target);
// Deletes those of `url`'s download as they were at `not_after` (a FILETIME; 0: as they are):
// both when the sidecar names the URL, was not written since and vouches for the file it names
// (as SidecarVouches, or that file is one of `made_files`), the partial file unless it was or is
// not the file the sidecar names (when it names one), and the new text of the sidecar a write cut
// short left (also when no sidecar is left: a first write cut short). True when none of that
// download's is left; the files of another download (a sidecar naming a file found nowhere), or a
// partial file without a sidecar, are not its own and stay. `keep_partial`: the partial file at the
// name is known not to be the download's and stays whatever the sidecar says (and a sidecar naming
// it is that file's). `made_files`: the identities of the files the download is known to have
// made (a sidecar naming one is the download's, though that file lies nowhere now).
bool DeleteOwnTempFiles(const std::wstring& target, std::string_view url, std::uint64_t not_after,
                        bool keep_partial = false, const std::vector<std::string>& made_files = {});

}  // namespace ferrowin
