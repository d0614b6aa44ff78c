// Unpacks every entry of a zip archive into one folder (minizip). Any thread.
#pragma once

namespace storage {

// Writes each file entry of `zipPath` to `folder` + entry name, replacing existing files.
// False only when the archive cannot be opened or an entry's header cannot be read or opened.
// Entries that cannot be written (inside a subfolder that does not exist, folder entries) or
// whose data cannot be read are skipped; so are entries whose names would leave the folder
// (absolute names, drive names, ".." parts).
bool UnzipFile(const wchar_t* zipPath, const wchar_t* folder);

// True when a zip entry name stays inside the folder it is unpacked to.
bool IsSafeZipEntryName(const char* name);

}  // namespace storage
