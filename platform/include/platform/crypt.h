// Data protection for the current user: CryptProtectData / CryptUnprotectData. Protected
// bytes are sealed with authenticated AES under a per-user key kept in the user's profile
// of the machine folder (made on first use, readable by that user only), so data protected
// under another machine folder, or changed in any byte, does not unprotect.
#pragma once

#include "platform/types.h"

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4

extern "C" {

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} DATA_BLOB, *PDATA_BLOB;

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    HWND hwndApp;
    LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

// Seals pDataIn (with the optional description and entropy) into pDataOut, whose pbData the
// caller frees with LocalFree. FALSE with the last error on failure.
BOOL WINAPI CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                             PVOID pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct,
                             DWORD dwFlags, DATA_BLOB* pDataOut);

// Opens data sealed by CryptProtectData with the same entropy. The description, when asked
// for, is a LocalAlloc'd text. FALSE (ERROR_INVALID_DATA) for data that does not open:
// nothing is written to pDataOut then.
BOOL WINAPI CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr,
                               DATA_BLOB* pOptionalEntropy, PVOID pvReserved,
                               CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                               DATA_BLOB* pDataOut);
}
