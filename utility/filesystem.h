// Paths, folders, disks and file sizes on Windows paths ("\\" and "/" both separate). Folders
// come back with a trailing separator. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

namespace zu::filesystem {

namespace path_utility {
std::wstring get_file_name(const wchar_t* path);
std::wstring get_file_main_name(const wchar_t* path);
std::wstring get_file_ext(const wchar_t* path);
// Up to and including the last separator; empty (last error 20100001) without one.
std::wstring get_path_dir(const wchar_t* path);
// Up to and including the first separator; empty (last error 20100001) without one.
std::wstring get_path_root(const wchar_t* path);
// The parent folder, after one trailing separator is dropped; empty (last error 20100001)
// without one.
std::wstring get_upper_dir(const wchar_t* path);
std::wstring get_current_exe_path();
std::wstring get_current_exe_dir();
std::wstring get_current_module_path();
std::wstring get_current_module_dir();
// "<all users' application data>\Velmora\", created when missing; empty when unknown.
std::wstring get_common_appdata_dir();
// "<user's application data>\Velmora\", created when missing; empty when unknown.
std::wstring get_appdata_dir();
// "<system temporary folder>Velmora\", created when missing.
std::wstring get_tmpdata_dir();
}  // namespace path_utility

namespace dir_utility {
bool is_dir(const wchar_t* path);
// True when every entry of the folder has a name beginning with ".".
bool is_empty_directory(const wchar_t* path);
std::wstring get_current_working_directory();
bool set_current_working_directory(const wchar_t* path);
bool delete_dir(const wchar_t* path);
// Removes the folder and everything in it (read-only files included).
bool delete_dir_tree(const wchar_t* path);
bool make_dir(const wchar_t* path);
// Creates the folder and its missing parents.
bool make_dir_tree(const wchar_t* path);
}  // namespace dir_utility

namespace disk_utility {
constexpr std::uint64_t kFailedSize = ~std::uint64_t{0};
std::uint64_t get_partition_capacity(const wchar_t* path);
std::uint64_t get_free_partition_space(const wchar_t* path);
// (total - free to the caller) / total; -1.0 on failure.
double get_partition_utilization_ratio(const wchar_t* path);
// The volume's file-system name with ASCII letters upper-cased; empty on failure.
std::wstring get_disk_format(const wchar_t* path);
}  // namespace disk_utility

namespace file_utility {
constexpr std::uint64_t kFailedSize = ~std::uint64_t{0};
// The largest settings, table, XML or INI file that is read whole into memory; larger ones are
// refused rather than read on the user-interface thread.
constexpr std::uint64_t kMaxWholeFileBytes = std::uint64_t{32} << 20;
// True when the first match of a search for the path is a file (not a folder, a FIFO, a device,
// a link to nothing or to itself).
bool is_file(const wchar_t* path);
// The file's size; all bits set for a folder, a missing file, anything else that is no file (a
// FIFO, a device, a link to nothing or to itself) or an empty path.
std::uint64_t get_filesize(const wchar_t* path);
// Creates a new file beside `target` under a fresh name (never one that stands, never through a
// link planted there) and opens it for writing; `temporary` gets its name. INVALID_HANDLE_VALUE
// with the last error set when no such file could be made.
HANDLE create_temporary_file(const std::wstring& target, std::wstring& temporary);
// Writes the bytes to a new temporary file beside the path and renames it over the path, so
// the old file stays whole until the new one is complete. Only a file is replaced: a folder, a
// FIFO, a device or a link to one is refused (ERROR_ACCESS_DENIED) and left as it is. False
// with the last error set; the temporary file is then gone.
bool replace_file(const wchar_t* path, const std::string& bytes);
// The whole file into `bytes`, when it is a file of at most kMaxWholeFileBytes. False with the
// last error set (ERROR_FILE_TOO_LARGE for a larger file, or one that grows past the cap while
// it is read; ERROR_ACCESS_DENIED for a folder, a FIFO or a device); `bytes` is then empty.
bool read_whole_file(const wchar_t* path, std::string& bytes);
// Renames the file `file` holds open (opened with DELETE access) to the full path `to`, from
// whatever name it has now, never over a file there: a file put at its old name since it was
// opened stays. False with the last error set.
bool rename_open_file(HANDLE file, const std::wstring& to);
// Deletes the file `file` holds open (opened with DELETE access) under the name it has now: a
// file put at its old name since it was opened stays. False with the last error set.
bool delete_open_file(HANDLE file);
}  // namespace file_utility

}  // namespace zu::filesystem
