// FormatMessageW over the system message table (English texts of the common error numbers).
#pragma once

#include <cstdarg>

#include "platform/types.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

extern "C" {
// Only FORMAT_MESSAGE_FROM_SYSTEM with FORMAT_MESSAGE_IGNORE_INSERTS (and optionally
// FORMAT_MESSAGE_ALLOCATE_BUFFER, freed with LocalFree) is supported. Returns the number of
// characters written without the terminator, or 0 with ERROR_MR_MID_NOT_FOUND (317) when the
// number has no message, ERROR_INSUFFICIENT_BUFFER when it does not fit.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);
}
