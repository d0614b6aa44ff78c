// The machine folder: where the registry, the drive letters and the known folders of the
// emulated Windows machine live (VELMORA_MACHINE, default ~/.local/share/velmora/machine).
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Host path of the machine folder, created with its layout on first use. It is the folder's
// real path (symbolic links, "//" and a trailing "/" of the setting resolved), so every
// spelling of one folder names the same runtime folder, locks and named objects.
std::string MachineFolder();

// Host path of the per-user runtime folder for this machine folder, where named objects,
// the shared message table and the process message sockets live. Created on first use.
std::string RuntimeFolder();

// Reads a file of the machine or runtime folder (a host path) whole. False, with errno set, when
// it is missing (ENOENT), is not a regular file (EISDIR, EACCES: a FIFO or a device is never
// waited on) or holds more than `limit` bytes (EFBIG: refused before any of it is read).
bool ReadMachineFile(const std::string& hostPath, std::string& bytes, std::size_t limit);

// Name of the emulated Windows user (the host user name).
std::wstring MachineUserName();

// Host path for a Windows path ("C:\a\b", "\\?\C:\a", relative paths against the current
// directory). Each component is matched ignoring case when the exact host path does not exist.
// Returns false (last error ERROR_BAD_NETPATH for UNC paths, ERROR_PATH_NOT_FOUND for an
// unknown drive or an invalid name) when the path cannot be mapped.
bool ToHostPath(const wchar_t* windowsPath, std::string& hostPath);

// Windows path for a host path, through the drive whose folder matches the longest prefix.
std::wstring FromHostPath(const std::string& hostPath);

// Forgets cached drive mappings (after the machine folder changed).
void ResetMachineCaches();

}  // namespace platform
