// Files, folders, paths and disks. Windows paths ("C:\a\b") map to host folders through the
// machine folder's drive letters; lookups ignore case.
#pragma once

#include <cstdio>

#include "platform/errors.h"

#ifndef ERROR_NOT_SAME_DEVICE
// Defined only when platform/errors.h has not already defined it, so the value stays the same
// whichever header is included first.
#define ERROR_NOT_SAME_DEVICE 17L
#endif
#ifndef ERROR_NEGATIVE_SEEK
#define ERROR_NEGATIVE_SEEK 131L
#endif

// Generic rights take the top four bits of an access mask, above every specific and standard right
// defined below (FILE_ALL_ACCESS stops at 0x001F01FF), so they can be ORed with those rights
// without overlap.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#ifndef DELETE
#define DELETE 0x00010000
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000
#endif
// Each composite right is a union of bits: 0x00120089 holds SYNCHRONIZE (0x00100000),
// FILE_READ_ATTRIBUTES (0x0080) and FILE_READ_DATA (0x0001), and 0x00120116 holds SYNCHRONIZE,
// FILE_WRITE_ATTRIBUTES, FILE_APPEND_DATA and FILE_WRITE_DATA, plus bits not named in this header.
#define FILE_GENERIC_READ 0x00120089
#define FILE_GENERIC_WRITE 0x00120116
#define FILE_ALL_ACCESS 0x001F01FF
// Share modes are single bits that combine with OR; zero shares nothing.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
// Creation dispositions are plain values from 1 to 5, not bits, so exactly one is passed and they
// are never ORed.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

// Attribute values are single bits and combine with OR; their highest value, 0x0400, stays below
// every FILE_FLAG_ value, so both kinds can share dwFlagsAndAttributes.
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_DEVICE 0x00000040  // a FIFO, a device, a socket or a link to nothing
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
// All three are the all-ones DWORD. Because that value also has FILE_ATTRIBUTE_DIRECTORY set,
// compare a result with INVALID_FILE_ATTRIBUTES before testing any attribute bit, or a missing
// path reads as a folder; a file whose size has 0xFFFFFFFF as its low DWORD also returns
// INVALID_FILE_SIZE.
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
// Flags take the high bits of dwFlagsAndAttributes (0x00200000 and up), so they never collide with
// attribute bits.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u
// A link at the name is not followed. This layer cannot open a link itself: the open fails
// with ERROR_ACCESS_DENIED, so nothing is ever done through the link to what it names.
#define FILE_FLAG_OPEN_REPARSE_POINT 0x00200000u

// Origins for SetFilePointer and SetFilePointerEx: the distance counts from the start, the current
// position or the end.
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// Bits for MoveFileExW's dwFlags, ORed together.
#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

// Values GetDriveTypeW returns, one per call.
#define DRIVE_UNKNOWN 0
#define DRIVE_NO_ROOT_DIR 1
#define DRIVE_REMOVABLE 2
#define DRIVE_FIXED 3
#define DRIVE_REMOTE 4
#define DRIVE_CDROM 5
#define DRIVE_RAMDISK 6

// Declared but never defined, so code can only hold or pass a pointer to it.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// The size is split across two DWORDs: high 1 and low 16 give 1 * 2^32 + 16 = 4294967312 bytes.
// cFileName holds at most MAX_PATH wide characters, including the terminating null.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;
using PWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// Filled by GetFileAttributesExW at GetFileExInfoStandard, the only level below
// GetFileExMaxInfoLevel; its size splits the same way as in WIN32_FIND_DATAW.
struct WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
};
enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel };

// Size and file index are each split into high and low DWORDs and are rejoined as high * 2^32 +
// low.
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};
using LPBY_HANDLE_FILE_INFORMATION = BY_HANDLE_FILE_INFORMATION*;

// GetFileInformationByHandleEx: only FileBasicInfo is answered. Times are FILETIME values;
// ChangeTime is when the file's data or metadata last changed, which no caller can set.
// SetFileInformationByHandle takes FileRenameInfo and FileDispositionInfo: both act on the file
// the handle holds open, wherever its name is now; another file put at its name meanwhile is
// never renamed nor deleted. A delete takes the name away at once (not at the last close).
enum FILE_INFO_BY_HANDLE_CLASS { FileBasicInfo = 0, FileRenameInfo = 3, FileDispositionInfo = 4 };
// FileName is a variable-length tail: the buffer must hold offsetof(FILE_RENAME_INFO, FileName)
// plus FileNameLength bytes, so a 10-character name needs 20 bytes past that offset, and that
// total is the dwBufferSize to pass.
struct FILE_RENAME_INFO {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;  // must be null: FileName is a full path
    DWORD FileNameLength;  // in bytes, without a terminating null
    WCHAR FileName[1];
};
struct FILE_DISPOSITION_INFO {
    BOOLEAN DeleteFile;
};
// FileAttributes takes the FILE_ATTRIBUTE_ bits above.
struct FILE_BASIC_INFO {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    DWORD FileAttributes;
};

// _wstat fills the host's struct stat (st_size, st_mode, st_mtime, ... as MSVC names them).
#include <sys/stat.h>
// Maps the MSVC names onto the host's stat, so code that declares struct _stat64 and tests st_mode
// against _S_IFDIR compiles unchanged.
#define _stat64 stat
#define _S_IFDIR S_IFDIR
#define _S_IFREG S_IFREG

extern "C" {
// Closes handles from CreateFileW and CreateFileA; a search handle from FindFirstFileW goes to
// FindClose instead.
BOOL WINAPI CloseHandle(HANDLE hObject);

// dwFlagsAndAttributes ORs FILE_FLAG_ and FILE_ATTRIBUTE_ values; dwCreationDisposition is one of
// CREATE_NEW through TRUNCATE_EXISTING.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// The 64-bit distance is split between lDistanceToMove and *lpDistanceToMoveHigh. A real position
// whose low part is 0xFFFFFFFF also returns INVALID_SET_FILE_POINTER; SetFilePointerEx takes and
// returns the whole value at once.
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod);
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                             PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);
BOOL WINAPI SetEndOfFile(HANDLE hFile);
// Returns the low DWORD of the size and stores the high DWORD through lpFileSizeHigh.
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
// Offsets and lengths are each given as low and high halves of a 64-bit value.
BOOL WINAPI LockFile(HANDLE hFile, DWORD dwFileOffsetLow, DWORD dwFileOffsetHigh,
                     DWORD nNumberOfBytesToLockLow, DWORD nNumberOfBytesToLockHigh);
BOOL WINAPI UnlockFile(HANDLE hFile, DWORD dwFileOffsetLow, DWORD dwFileOffsetHigh,
                       DWORD nNumberOfBytesToUnlockLow, DWORD nNumberOfBytesToUnlockHigh);
BOOL WINAPI GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                        LPFILETIME lpLastWriteTime);
BOOL WINAPI SetFileTime(HANDLE hFile, const FILETIME* lpCreationTime,
                        const FILETIME* lpLastAccessTime, const FILETIME* lpLastWriteTime);

// Each name goes through the drive-letter mapping before the host is touched.
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
BOOL WINAPI MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
BOOL WINAPI MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
BOOL WINAPI CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
BOOL WINAPI CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
BOOL WINAPI RemoveDirectoryW(LPCWSTR lpPathName);
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
BOOL WINAPI GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                                 LPVOID lpFileInformation);
BOOL WINAPI SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes);

// Returns a search handle that walks the folder with FindNextFileW and must end with FindClose.
HANDLE WINAPI FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
BOOL WINAPI FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
BOOL WINAPI FindClose(HANDLE hFindFile);

// These fill a caller buffer whose length is counted in wide characters; when it is too small,
// they return the length needed instead.
DWORD WINAPI GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
UINT WINAPI GetTempFileNameW(LPCWSTR lpPathName, LPCWSTR lpPrefixString, UINT uUnique,
                             LPWSTR lpTempFileName);
DWORD WINAPI GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer,
                              LPWSTR* lpFilePart);
DWORD WINAPI GetLongPathNameW(LPCWSTR lpszShortPath, LPWSTR lpszLongPath, DWORD cchBuffer);
DWORD WINAPI GetShortPathNameW(LPCWSTR lpszLongPath, LPWSTR lpszShortPath, DWORD cchBuffer);
DWORD WINAPI GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
BOOL WINAPI SetCurrentDirectoryW(LPCWSTR lpPathName);
BOOL WINAPI GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName,
                                PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                                PULARGE_INTEGER lpTotalNumberOfBytes,
                                PULARGE_INTEGER lpTotalNumberOfFreeBytes);
DWORD WINAPI GetLogicalDriveStringsW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD WINAPI GetLogicalDrives();
UINT WINAPI GetDriveTypeW(LPCWSTR lpRootPathName);

// C runtime wide-character calls; _wstat64 fills the host's struct stat.
FILE* __cdecl _wfopen(const wchar_t* filename, const wchar_t* mode);
int __cdecl _waccess(const wchar_t* path, int mode);
int __cdecl _wstat64(const wchar_t* path, struct stat* buffer);
int __cdecl _wremove(const wchar_t* path);
int __cdecl _wmkdir(const wchar_t* path);

// Shell path functions (shlwapi, shlobj).
LPWSTR WINAPI PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile);
BOOL WINAPI PathAppendW(LPWSTR pszPath, LPCWSTR pszMore);
BOOL WINAPI PathRemoveFileSpecW(LPWSTR pszPath);
LPWSTR WINAPI PathAddBackslashW(LPWSTR pszPath);
LPWSTR WINAPI PathRemoveBackslashW(LPWSTR pszPath);
BOOL WINAPI PathFileExistsW(LPCWSTR pszPath);
BOOL WINAPI PathIsDirectoryW(LPCWSTR pszPath);
LPWSTR WINAPI PathFindFileNameW(LPCWSTR pszPath);
LPWSTR WINAPI PathFindExtensionW(LPCWSTR pszPath);
BOOL WINAPI PathIsSameRootW(LPCWSTR pszPath1, LPCWSTR pszPath2);
BOOL WINAPI PathIsRelativeW(LPCWSTR pszPath);
BOOL WINAPI PathStripToRootW(LPWSTR pszPath);
void WINAPI PathRemoveExtensionW(LPWSTR pszPath);
BOOL WINAPI PathRenameExtensionW(LPWSTR pszPath, LPCWSTR pszExt);
void WINAPI PathUnquoteSpacesW(LPWSTR lpsz);
BOOL WINAPI PathQuoteSpacesW(LPWSTR lpsz);
// Creates every missing folder along the path and returns an error code rather than a BOOL.
int WINAPI SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES* psa);
int WINAPI SHCreateDirectory(HWND hwnd, LPCWSTR pszPath);
BOOL WINAPI GetFileInformationByHandle(HANDLE hFile,
                                       LPBY_HANDLE_FILE_INFORMATION lpFileInformation);
// dwBufferSize is the byte size of the structure at lpFileInformation; for FileRenameInfo it
// includes the whole name tail.
BOOL WINAPI GetFileInformationByHandleEx(HANDLE hFile,
                                         FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                         LPVOID lpFileInformation, DWORD dwBufferSize);
BOOL WINAPI SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                       LPVOID lpFileInformation, DWORD dwBufferSize);
}

// Sends _wstat calls to _wstat64, which takes the host's struct stat.
#define _wstat _wstat64
