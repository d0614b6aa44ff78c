// Volume information of a drive.
#pragma once

#include "platform/types.h"

extern "C" {
// The file-system name is the host's ("ext4", "tmpfs", "btrfs", ...); the volume name is the
// drive letter's host folder name; the serial number is derived from the host device.
BOOL WINAPI GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer,
                                  DWORD nVolumeNameSize, LPDWORD lpVolumeSerialNumber,
                                  LPDWORD lpMaximumComponentLength, LPDWORD lpFileSystemFlags,
                                  LPWSTR lpFileSystemNameBuffer, DWORD nFileSystemNameSize);
}
