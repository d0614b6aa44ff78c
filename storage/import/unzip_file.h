// Unpacks every entry of a zip archive into one folder (minizip). Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

namespace storage {

// Default cap on the unpacked size of one entry: far above any real catalogue file.
inline constexpr std::uint64_t kDefaultMaxZipEntryBytes = 512ull << 20;
// Default cap on what a whole archive unpacks to.
inline constexpr std::uint64_t kDefaultMaxZipTotalBytes = 2048ull << 20;

// Writes each file entry of `zipPath` to `folder` + entry name, replacing existing files,
// streaming each entry to disk in pieces. Names are UTF-8 when the entry's UTF-8 flag is set or a
// Unicode path field that matches its stored name gives it, else in the archive's code page (936);
// a name that is no text in its encoding, or one landing on the file of an entry before it
// (another case, dropped trailing dots or blanks), is an entry fault. An empty archive unpacks to
// nothing and answers true. The folders entries name (a folder entry, or the
// folders on the way to a file entry) are made inside `folder`. Fails (false, `error` says why)
// when the archive is no regular file or cannot be opened or read to its end, when an entry's name
// would leave the folder or its way passes a link, when an entry is larger than `maxEntryBytes`,
// fails its CRC or cannot be written, or when the entries unpack to more than the total cap (the
// default one unless given). Files written before a failure stay in the folder.
bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder, std::uint64_t maxEntryBytes,
               std::wstring& error);
// The same with the default cap.
bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder);

// What a fault of one entry (a name leaving the folder, over the cap, damaged) does.
enum class ZipEntryFaults {
    FailArchive,  // the extraction fails at once
    SkipEntry,    // the entry is skipped, whatever it would replace stays; the others go on
};
// Each entry is written beside its target and moved in place only once its size and CRC check
// out. With SkipEntry the other entries are still written, but the answer is false when any
// entry was skipped; `error` names the last entry skipped.
bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder, std::uint64_t maxEntryBytes,
               ZipEntryFaults faults, std::wstring& error);
// The same with a cap on the whole archive's unpacked size; over it the extraction fails
// whatever `faults` says.
bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder, std::uint64_t maxEntryBytes,
               std::uint64_t maxTotalBytes, ZipEntryFaults faults, std::wstring& error);

// Every bound of one extraction.
struct ZipLimits {
    std::uint64_t maxEntryBytes = kDefaultMaxZipEntryBytes;
    std::uint64_t maxTotalBytes = kDefaultMaxZipTotalBytes;
    // Entries of any kind (folders too), declared or read: over it the extraction fails
    // before anything is written when the archive declares more, at the first entry beyond
    // otherwise.
    std::uint64_t maxEntries = std::numeric_limits<std::uint64_t>::max();
    // Read before each entry: once set, the extraction fails ("stopped").
    const std::atomic<bool>* stop = nullptr;
};
// The same with every bound given.
bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder, const ZipLimits& limits,
               ZipEntryFaults faults, std::wstring& error);

// True when a zip entry name stays inside the folder it is unpacked to, also after the file
// system drops trailing dots and blanks from each part: no absolute or drive names, no part
// made only of dots and blanks ("..", "...", ".. "). The wide form checks a name decoded from its
// encoding.
bool IsSafeZipEntryName(const char* name);
bool IsSafeZipEntryName(const wchar_t* name);

}  // namespace storage
