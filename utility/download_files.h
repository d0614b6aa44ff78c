// The files at a download's names, as the download manager and the download engine both know
// them: the name a download's file may take, the engine's companion files beside it (the
// partial file "<name>.part", its sidecar "<name>.part.info" and the new texts a write makes
// beside either, "<file>.new" and "<file>.new<n>"), and the text a file is known by whatever
// name it has. One rule for both sides: a name one accepts is a name the other finishes under.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace zu::download_files {

// The companion files of a target file.
inline constexpr std::wstring_view kPartialSuffix = L".part";
inline constexpr std::wstring_view kSidecarSuffix = L".part.info";
inline constexpr std::wstring_view kNewTextSuffix = L".new";
// New texts beside one file are numbered below this ("<file>.new" is number 0).
inline constexpr int kNewTextNumbers = 100;
// The longest name a companion adds to its target's: ".part.info.new99".
inline constexpr std::size_t kLongestCompanion = kSidecarSuffix.size() + kNewTextSuffix.size() + 2;
// The longest name an entry of a folder may have: 255 bytes on the host, 255 UTF-16 units on
// the target system.
inline constexpr std::size_t kEntryNameMax = 255;

std::wstring PartialPath(std::wstring_view target);
std::wstring SidecarPath(std::wstring_view target);
// "<path>.new" for number 0, else "<path>.new<n>".
std::wstring NewTextPath(std::wstring_view path, int number);
// The partial file and the sidecar of a target; none for an empty target.
std::vector<std::wstring> TempFilesOf(std::wstring_view target);

// What a download's file name is worth.
enum class NameCheck {
    kGood,
    // Empty, ending in a dot or a blank (which the target system drops from a file's name: "."
    // and ".." among them), or holding what the target system refuses in a name: a control
    // character, '\\', '/', ':', '*', '?', '"', '<', '>' or '|'.
    kNotAName,
    // The name (or a companion beside it) is longer than a folder entry may be.
    kTooLong,
};
NameCheck CheckName(std::wstring_view name);
// The same of a name in UTF-8 (as the engine is given it).
NameCheck CheckName(std::string_view name);
inline bool IsDownloadName(std::wstring_view name) {
    return CheckName(name) == NameCheck::kGood;
}
inline bool IsDownloadName(std::string_view name) {
    return CheckName(name) == NameCheck::kGood;
}

// A name made from a text that names no file yet (a URL's last path segment, percent-decoded,
// in UTF-8): what the target system refuses in a name dropped ("." pairs kept), trailing dots
// and blanks and leading blanks dropped, and a name too long shortened keeping its extension.
// Empty when nothing is left.
std::string NameFrom(std::string_view text);
// "stem (n).ext" of `name`, its stem shortened where the name would be too long; empty when
// no such name is one.
std::wstring NumberedName(std::wstring_view name, int number);
std::string NumberedName(std::string_view name, int number);

// Whether anything takes a name in its folder, for both sides' free-name rule: a file, a
// folder, a link (also one to nothing), or an entry that cannot be looked at.
bool EntryAt(const std::wstring& path);
// Both sides' free names: the first of `name`'s numbered names ("stem (n).ext", n from 1 to
// kFreeNameNumbers) that is a name and that `isFree` takes; empty when none is.
inline constexpr int kFreeNameNumbers = 9999;
std::wstring FirstFreeName(std::wstring_view name,
                           const std::function<bool(const std::wstring&)>& isFree);
std::string FirstFreeName(std::string_view name,
                          const std::function<bool(const std::string&)>& isFree);

// A file's identity as the engine's sidecar keeps it, "volume-high-low-madehigh-madelow" (the
// time it was made split in its halves), whatever its name; at most kIdentityTextMax
// characters. That of an open file is empty when it cannot be read.
inline constexpr std::size_t kIdentityTextMax = 64;
std::string IdentityText(std::uint32_t volume, std::uint32_t high, std::uint32_t low,
                         std::uint32_t madeHigh, std::uint32_t madeLow);
std::string IdentityOfOpenFile(HANDLE file);
// The same of the file at `path`, opened never through a link; empty when nothing that can be
// read lies there.
std::string IdentityAt(const std::wstring& path);

// Which files at a download's names are its own, as its record (the engine's sidecar) tells:
// the record names the file the engine wrote by its identity (IdentityText), or names none
// (empty: a record written before its partial file was made, or by an older engine).
enum class Recorded {
    kIt,      // the record names that very file
    kNotIt,   // it names another: the file was put at the name since, and is another's
    kUntold,  // it names none
};
// What a record naming `named` tells of a file of identity `found` (empty: unreadable).
Recorded RecordTells(std::string_view named, std::string_view found);
// Whether a record naming `named` vouches for a file of its own download: it names none, or
// the file it names lies at one of `places` (its partial file's name, the whole file's name it
// gives, a name a move may have carried that file to; empty ones are skipped). A record naming
// a file found at none of them is another download's.
bool RecordVouches(std::string_view named, std::initializer_list<std::wstring_view> places);
// The whole file's path a record beside `target` gives by its name (in the target's folder);
// empty when it gives none.
std::wstring WholePathBeside(std::wstring_view target, std::string_view name);

}  // namespace zu::download_files
