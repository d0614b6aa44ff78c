// Virtual file system of the user-interface engine: whole-file reads of disk files, and
// folders whose contents are served from a zip archive. Thread-safe.
#pragma once

#include <cstdint>

#include "platform/types.h"

#define ZUFS_API extern "C" __attribute__((visibility("default")))

typedef struct ZUFS_FILE_* ZUFS_HANDLE;

// Once at start-up. Returns 0.
ZUFS_API long ZUFS_Init();
// Serves the folder (a Windows path) from an archive given as "uar@file://<archive>$<inner>"
// (inner folder of the archive, empty for its root). Returns 0, or non-zero when the address
// is malformed or the archive cannot be opened. A later mount of the same folder replaces it.
ZUFS_API long ZUFS_MountDir(const wchar_t* folder, const wchar_t* address, long reserved1,
                            long reserved2);
// Opens a file for reading (mode "r" or "rb"). Paths under a mounted folder come from its
// archive, others from the disk. Returns 0 and the handle, or non-zero with a null handle.
ZUFS_API long ZUFS_OpenFile(const wchar_t* path, const char* mode, ZUFS_HANDLE* handle,
                            long reserved);
// Size of the open file in bytes; -1 for a null handle.
ZUFS_API std::int64_t ZUFS_GetFileSize(ZUFS_HANDLE handle);
// Reads up to size bytes from the current position; returns the number read (-1 on bad input).
ZUFS_API std::int64_t ZUFS_ReadFile(ZUFS_HANDLE handle, void* buffer, std::int64_t size);
ZUFS_API long ZUFS_CloseFile(ZUFS_HANDLE handle);
