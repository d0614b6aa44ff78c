// Global memory blocks and the ANSI forms of the process, snapshot and string calls. The ANSI
// code page is UTF-8, so ANSI text converts to the wide calls without loss.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>

#include "platform/ansi.h"
#include "platform/text.h"
#include "platform/utf.h"

namespace {

// size records what was asked for, so 0 stays 0 even though one byte is allocated; locks counts
// only for moveable blocks.
struct GlobalBlock {
    void* data = nullptr;
    SIZE_T size = 0;
    bool moveable = false;
    unsigned locks = 0;
};

// Guards the block map; every function that reads or changes the map holds this mutex.
std::mutex& GlobalLockTable() {
    static std::mutex lock;
    return lock;
}

// Blocks by handle: a fixed block's handle is its address, a moveable one's a separate token.
std::map<HGLOBAL, GlobalBlock>& GlobalBlocks() {
    static std::map<HGLOBAL, GlobalBlock> blocks;
    return blocks;
}

}  // namespace

extern "C" HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    const SIZE_T bytes = dwBytes ? dwBytes : 1;
    void* data = (uFlags & GMEM_ZEROINIT) != 0 ? std::calloc(1, bytes) : std::malloc(bytes);
    if (data == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    GlobalBlock block{data, dwBytes, (uFlags & GMEM_MOVEABLE) != 0, 0};
    HGLOBAL handle = data;
    if (block.moveable) {
        // A token of its own, so that the handle is never mistaken for the data's address.
        handle = std::malloc(1);
        if (handle == nullptr) {
            std::free(data);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    std::lock_guard hold(GlobalLockTable());
    GlobalBlocks()[handle] = block;
    return handle;
}

extern "C" LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
    std::lock_guard hold(GlobalLockTable());
    auto it = GlobalBlocks().find(hMem);
    if (it == GlobalBlocks().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Fixed blocks keep no lock count: locking one just returns its address, and unlocking it
    // fails with ERROR_NOT_LOCKED.
    if (it->second.moveable) {
        ++it->second.locks;
    }
    return it->second.data;
}

extern "C" BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
    std::lock_guard hold(GlobalLockTable());
    auto it = GlobalBlocks().find(hMem);
    if (it == GlobalBlocks().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!it->second.moveable || it->second.locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    --it->second.locks;
    // The last unlock returns FALSE with the error cleared, which tells "now unlocked" apart from
    // failure: two locks and then two unlocks give TRUE and then FALSE with NO_ERROR, and a third
    // unlock gives ERROR_NOT_LOCKED.
    if (it->second.locks == 0) {
        SetLastError(NO_ERROR);
        return FALSE;
    }
    return TRUE;
}

extern "C" HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    if (hMem == nullptr) {
        return nullptr;
    }
    GlobalBlock block;
    {
        std::lock_guard hold(GlobalLockTable());
        auto it = GlobalBlocks().find(hMem);
        if (it == GlobalBlocks().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
        // The record is copied and erased under the lock, and its memory is freed afterwards, so
        // no other call can find a handle whose memory is gone.
        block = it->second;
        GlobalBlocks().erase(it);
    }
    std::free(block.data);
    // A moveable block's handle is its own one-byte allocation and is freed as well.
    if (block.moveable) {
        std::free(hMem);
    }
    return nullptr;
}

extern "C" SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
    std::lock_guard hold(GlobalLockTable());
    auto it = GlobalBlocks().find(hMem);
    if (it == GlobalBlocks().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return it->second.size;
}

extern "C" void WINAPI GetStartupInfoA(LPSTARTUPINFOA lpStartupInfo) {
    if (lpStartupInfo == nullptr) {
        return;
    }
    *lpStartupInfo = STARTUPINFOA{};
    lpStartupInfo->cb = sizeof(STARTUPINFOA);
}

namespace {

BOOL NarrowEntry(HANDLE hSnapshot, LPPROCESSENTRY32 lppe, bool first) {
    // One routine serves both First and Next; the caller's record must declare at least the narrow
    // structure's size.
    if (lppe == nullptr || lppe->dwSize < sizeof(PROCESSENTRY32)) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    PROCESSENTRY32W wide{};
    wide.dwSize = sizeof(wide);
    if (!(first ? Process32FirstW(hSnapshot, &wide) : Process32NextW(hSnapshot, &wide))) {
        return FALSE;
    }
    lppe->cntUsage = wide.cntUsage;
    lppe->th32ProcessID = wide.th32ProcessID;
    lppe->th32DefaultHeapID = wide.th32DefaultHeapID;
    lppe->th32ModuleID = wide.th32ModuleID;
    lppe->cntThreads = wide.cntThreads;
    lppe->th32ParentProcessID = wide.th32ParentProcessID;
    lppe->pcPriClassBase = wide.pcPriClassBase;
    lppe->dwFlags = wide.dwFlags;
    const std::string name = platform::WideToUtf8(wide.szExeFile);
    // A UTF-8 name longer than the field is cut to MAX_PATH - 1 bytes plus a null.
    lstrcpynA(lppe->szExeFile, name.c_str(), MAX_PATH);
    return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI Process32First(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) {
    return NarrowEntry(hSnapshot, lppe, true);
}

extern "C" BOOL WINAPI Process32Next(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) {
    return NarrowEntry(hSnapshot, lppe, false);
}

extern "C" LPSTR WINAPI lstrcpynA(LPSTR dst, LPCSTR src, int maxLength) {
    if (dst == nullptr || src == nullptr) {
        return nullptr;
    }
    if (maxLength <= 0) {
        return dst;
    }
    int i = 0;
    // Copies at most maxLength - 1 characters and always ends with a null: "hello" with 3 gives
    // "he".
    for (; i < maxLength - 1 && src[i] != '\0'; ++i) {
        dst[i] = src[i];
    }
    dst[i] = '\0';
    return dst;
}

extern "C" int __cdecl wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    // The caller's buffer is taken to hold 1024 bytes; longer output is cut, and the count of
    // bytes stored is returned, so a 1500-character result gives 1023.
    constexpr int kLimit = 1024;
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer, kLimit, format, args);
    va_end(args);
    if (written < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return written < kLimit ? written : kLimit - 1;
}

extern "C" int WINAPI lstrcmpA(LPCSTR a, LPCSTR b) {
    // A null string compares as empty; unsigned byte order keeps UTF-8 text in code point order.
    const int result = std::strcmp(a ? a : "", b ? b : "");
    return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

extern "C" DWORD WINAPI CharLowerBuffA(LPSTR s, DWORD length) {
    if (s == nullptr) {
        return 0;
    }
    // Decode each character of the code page, lower it and write it back when its encoded
    // length stays the same (the few letters whose lower case is longer stay as they are).
    DWORD i = 0;
    while (i < length) {
        const auto lead = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length: one below 0x80, two for 110xxxxx, three for
        // 1110xxxx and four for 11110xxx; a continuation or invalid byte counts as one and is left
        // as it is.
        DWORD size = lead < 0x80         ? 1
                     : (lead >> 5) == 6  ? 2
                     : (lead >> 4) == 14 ? 3
                     : (lead >> 3) == 30 ? 4
                                         : 1;
        // A sequence cut off by the end of the range is also passed over one unchanged byte at a
        // time.
        if (i + size > length) {
            size = 1;
        }
        if (size == 1) {
            if (lead < 0x80) {
                s[i] = static_cast<char>(std::towlower(lead));
            }
            ++i;
            continue;
        }
        const std::wstring wide = platform::Utf8ToWide(std::string_view(s + i, size));
        // Only a sequence that decodes to one wide unit is lowered: "É" (C3 89) becomes "é" (C3
        // A9), both two bytes.
        if (wide.size() == 1) {
            const std::wstring lower(1, static_cast<wchar_t>(std::towlower(wide[0])));
            const std::string encoded = platform::WideToUtf8(lower);
            if (encoded.size() == size) {
                std::memcpy(s + i, encoded.data(), size);
            }
        }
        i += size;
    }
    return length;
}

extern "C" LPSTR WINAPI CharLowerA(LPSTR s) {
    const auto value = reinterpret_cast<ULONG_PTR>(s);
    // A value whose upper bits are zero is a character in its low byte, not a pointer, and the
    // lowered character comes back in the same form ('A' gives 'a'; bytes of 0x80 and up come back
    // unchanged); a real string is lowered in place up to its null.
    if ((value >> 16) == 0) {
        const auto c = static_cast<unsigned char>(value & 0xFF);
        return reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(c < 0x80 ? std::towlower(c) : c));
    }
    CharLowerBuffA(s, static_cast<DWORD>(std::strlen(s)));
    return s;
}
