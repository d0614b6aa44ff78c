// System information: processor and memory, system folders, user and computer names, the
// Windows version.
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/utf.h"
#if __has_include("platform/registry.h")
#include "platform/registry.h"
#define VELMORA_HAS_REGISTRY 1
#endif

namespace {

// Defaults that CurrentVersion keeps for any field the registry does not supply; each field is
// replaced on its own, so a registry with only CurrentBuildNumber still yields major 6 and minor
// 1.
struct WindowsVersion {
    DWORD major = 6;
    DWORD minor = 1;
    DWORD build = 7601;
};

#ifdef VELMORA_HAS_REGISTRY
// Succeeds only when the value reads, is typed REG_DWORD and is exactly four bytes long; any other
// result leaves `value` as the caller had it, so its default survives.
bool QueryDword(HKEY key, const wchar_t* name, DWORD& value) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof data) {
        return false;
    }
    value = data;
    return true;
}

bool QueryString(HKEY key, const wchar_t* name, std::wstring& value) {
    wchar_t buffer[64] = {};
    DWORD type = 0;
    // One character less than the buffer is offered, so the zero-filled last slot still terminates
    // a stored string that carries no terminator of its own.
    DWORD size = sizeof buffer - sizeof(wchar_t);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        // A value of any type other than REG_SZ is refused and `value` keeps what it held.
        return false;
    }
    value = buffer;
    return true;
}
#endif

// The version the machine's registry declares under the key
// HKLM\Software\Microsoft\Windows NT\CurrentVersion; 6.1 when it declares none.
WindowsVersion CurrentVersion() {
    // Without the registry header the whole lookup is compiled out and the defaults are returned
    // unchanged.
    WindowsVersion version;
#ifdef VELMORA_HAS_REGISTRY
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_READ, &key) != ERROR_SUCCESS) {
        // The key was not opened, so there is nothing to close on this path.
        return version;
    }
    DWORD major = 0;
    DWORD minor = 0;
    std::wstring text;
    // The numeric pair wins over the dotted string; a major with no readable minor gives minor 0,
    // not the default 1, so major 10 alone yields 10.0.
    if (QueryDword(key, L"CurrentMajorVersionNumber", major)) {
        version.major = major;
        version.minor = QueryDword(key, L"CurrentMinorVersionNumber", minor) ? minor : 0;
    } else if (QueryString(key, L"CurrentVersion", text) && text.find(L'.') != std::wstring::npos) {
        // For "6.3", wcstoul stops at the dot and gives 6, and the second call starts just past
        // the dot and gives 3; the branch needs a dot to be present.
        version.major = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
        version.minor =
            static_cast<DWORD>(std::wcstoul(text.c_str() + text.find(L'.') + 1, nullptr, 10));
    }
    // The build is read whichever branch ran, reusing `text`; a non-numeric string parses to 0.
    if (QueryString(key, L"CurrentBuildNumber", text)) {
        version.build = static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
    }
    // Reached on every path where the open succeeded, since the only early return comes before it.
    RegCloseKey(key);
#endif
    return version;
}

// Copies a folder name as GetSystemDirectoryW does: the length on success, the size needed
// (terminator included) when the buffer is too small.
UINT CopyFolder(const wchar_t* text, LPWSTR buffer, UINT size) {
    // Character count without the terminator.
    const UINT length = static_cast<UINT>(std::wcslen(text));
    // The buffer must hold the terminator too: for the 10-character "C:\windows", size 10 returns
    // 11 and copies nothing, while size 11 copies all 11 characters and returns 10. A null buffer
    // always reports the size needed.
    if (buffer == nullptr || size <= length) {
        return length + 1;
    }
    std::wmemcpy(buffer, text, length + 1);
    return length;
}

// The result of a comparison as VerifyVersionInfoW's condition asks it.
bool Compare(ULONGLONG actual, ULONGLONG wanted, BYTE condition) {
    // Any condition not listed, including 0 for a type whose condition was never set, makes the
    // comparison fail.
    switch (condition) {
        case VER_EQUAL:
            return actual == wanted;
        case VER_GREATER:
            return actual > wanted;
        case VER_GREATER_EQUAL:
            return actual >= wanted;
        case VER_LESS:
            return actual < wanted;
        case VER_LESS_EQUAL:
            return actual <= wanted;
        default:
            return false;
    }
}

// Each type bit owns a 3-bit slot in the mask, and the bit's position picks the slot: bit 0x4
// gives index 2 and so mask bits 6 to 8. When several bits are set, the highest one picks the
// slot.
BYTE ConditionOf(DWORDLONG mask, DWORD typeBit) {
    int index = 0;
    while (typeBit > 1) {
        typeBit >>= 1;
        ++index;
    }
    return static_cast<BYTE>((mask >> (index * 3)) & 7);
}

}  // namespace

extern "C" void WINAPI GetSystemInfo(LPSYSTEM_INFO info) {
    // Zeroing first leaves every field not set below at 0.
    std::memset(info, 0, sizeof *info);
#if defined(__aarch64__)
    // The architecture is fixed by the compile target, not queried at run time.
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
    info->dwProcessorType = PROCESSOR_ARM;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwProcessorType = PROCESSOR_AMD_X8664;
#endif
    info->dwPageSize = static_cast<DWORD>(sysconf(_SC_PAGESIZE));
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
    // sysconf returns -1 on failure, so the count is raised to at least one processor.
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1) {
        count = 1;
    }
    info->dwNumberOfProcessors = static_cast<DWORD>(count);
    // One bit per online processor, so 4 processors give 0xF; at 64 or more, every bit is set
    // instead, because shifting by the full width would be undefined.
    info->dwActiveProcessorMask =
        count >= 64 ? ~static_cast<DWORD_PTR>(0) : ((static_cast<DWORD_PTR>(1) << count) - 1);
    // Fixed at 65536, independent of the page size read above.
    info->dwAllocationGranularity = 65536;
    info->wProcessorLevel = 6;
}

extern "C" void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO info) {
    // Reports exactly what GetSystemInfo reports.
    GetSystemInfo(info);
}

extern "C" BOOL WINAPI GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
    // Callers must set dwLength to the structure's size first; a null pointer or any other length
    // is refused before anything is written.
    if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    // sysinfo counts are in units of mem_unit; a unit of 0 is taken as 1 so the byte counts are
    // not all zero.
    const DWORDLONG unit = si.mem_unit ? si.mem_unit : 1;
    const DWORDLONG total = si.totalram * unit;
    DWORDLONG available = (si.freeram + si.bufferram) * unit;
    // The larger of free plus buffer memory and sysconf's available pages is kept.
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    if (pages > 0) {
        available =
            std::max<DWORDLONG>(available, static_cast<DWORDLONG>(pages) *
                                               static_cast<DWORDLONG>(sysconf(_SC_PAGESIZE)));
    }
    // Capped at total so that total - available below cannot wrap around.
    available = std::min(available, total);
    status->ullTotalPhys = total;
    status->ullAvailPhys = available;
    // The page-file totals add swap to physical memory.
    status->ullTotalPageFile = total + si.totalswap * unit;
    status->ullAvailPageFile = available + si.freeswap * unit;
    status->ullTotalVirtual = 0x7FFFFFFE0000ull;
    status->ullAvailVirtual = 0x7FFFFFFE0000ull;
    status->ullAvailExtendedVirtual = 0;
    // Percentage in use: with 8 GiB total and 2 GiB available, (8 - 2) * 100 / 8 = 75. A zero
    // total gives 0 instead of dividing by zero.
    status->dwMemoryLoad = total ? static_cast<DWORD>((total - available) * 100 / total) : 0;
    return TRUE;
}

extern "C" UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    // A fixed name; nothing is queried.
    return CopyFolder(L"C:\\windows\\system32", lpBuffer, uSize);
}

extern "C" UINT WINAPI GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize) {
    return CopyFolder(L"C:\\windows", lpBuffer, uSize);
}

extern "C" BOOL WINAPI GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
    // The size pointer is required because it carries the answer even when the call fails.
    if (pcbBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring name = platform::MachineUserName();
    // Counts include the terminator on both success and failure, so a 5-character name reports 6.
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    // A null buffer is how callers ask for the size.
    if (lpBuffer == nullptr || *pcbBuffer < needed) {
        *pcbBuffer = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::wmemcpy(lpBuffer, name.c_str(), needed);
    *pcbBuffer = needed;
    return TRUE;
}

extern "C" BOOL WINAPI GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
    if (nSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // gethostname gets one byte less than the zeroed buffer, so a truncated name still ends in
    // NUL.
    char host[256] = {};
    // A failed or empty host name falls back to "localhost".
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::strcpy(host, "localhost");
    }
    std::string shortName(host);
    // Only the part before the first dot is kept, so "box.example" becomes "box".
    if (const auto dot = shortName.find('.'); dot != std::string::npos) {
        shortName.resize(dot);
    }
    std::wstring name = platform::Utf8ToWide(shortName);
    // The length is cut after UTF-8 conversion, so the limit counts wide characters.
    if (name.size() > MAX_COMPUTERNAME_LENGTH) {
        name.resize(MAX_COMPUTERNAME_LENGTH);
    }
    // The name is uppercased character by character.
    for (auto& c : name) {
        c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
    }
    // Unlike GetUserNameW, success reports the length without the terminator, while failure
    // reports it with one: for "BOX", size 3 fails and sets 4, and size 4 copies 4 characters and
    // sets 3.
    if (lpBuffer == nullptr || *nSize <= name.size()) {
        *nSize = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::wmemcpy(lpBuffer, name.c_str(), name.size() + 1);
    *nSize = static_cast<DWORD>(name.size());
    return TRUE;
}

extern "C" BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
    // Both structure sizes are accepted; any other size fails before anything is written.
    if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                            info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The registry is read again on every call; nothing is cached.
    const WindowsVersion version = CurrentVersion();
    info->dwMajorVersion = version.major;
    info->dwMinorVersion = version.minor;
    info->dwBuildNumber = version.build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    info->szCSDVersion[0] = L'\0';
    // The extended fields are written only when the caller declared the larger structure, since
    // the plain one has no room for them.
    if (info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<LPOSVERSIONINFOEXW>(info);
        ex->wServicePackMajor = 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = VER_SUITE_SINGLEUSERTS;
        ex->wProductType = VER_NT_WORKSTATION;
        ex->wReserved = 0;
    }
    return TRUE;
}

extern "C" DWORD WINAPI GetVersion() {
    const WindowsVersion version = CurrentVersion();
    // Major fills the low byte, minor the next byte, and the build's low 15 bits the high word, so
    // 6.1.7601 packs to 0x1DB10106.
    return (version.major & 0xFF) | ((version.minor & 0xFF) << 8) |
           ((version.build & 0x7FFF) << 16);
}

extern "C" ULONGLONG WINAPI VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask,
                                                BYTE Condition) {
    // A zero condition leaves the mask unchanged.
    if (Condition == 0) {
        return ConditionMask;
    }
    // Only the low 8 type bits have slots. Each bit set has its slot cleared and then set, so a
    // later call overrides an earlier condition for the same type.
    for (int index = 0; index < 8; ++index) {
        if (TypeMask & (1u << index)) {
            ConditionMask &= ~(static_cast<ULONGLONG>(7) << (index * 3));
            ConditionMask |= static_cast<ULONGLONG>(Condition & 7) << (index * 3);
        }
    }
    return ConditionMask;
}

extern "C" BOOL WINAPI VerifyVersionInfoW(LPOSVERSIONINFOEXW wanted, DWORD dwTypeMask,
                                          DWORDLONG dwlConditionMask) {
    // Both a zero type mask and a zero condition mask are rejected.
    if (wanted == nullptr || dwTypeMask == 0 || dwlConditionMask == 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    // Using the extended size makes GetVersionExW fill the service-pack and product-type fields as
    // well.
    OSVERSIONINFOEXW actual{};
    actual.dwOSVersionInfoSize = sizeof actual;
    GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&actual));
    bool ok = true;
    // Major, minor and service pack compare as one version number, under the condition of the
    // most significant part asked for.
    const DWORD versionParts = dwTypeMask & (VER_MAJORVERSION | VER_MINORVERSION |
                                             VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR);
    if (versionParts) {
        struct Part {
            DWORD bit;
            ULONGLONG actual;
            ULONGLONG wanted;
        } parts[] = {
            {VER_MAJORVERSION, actual.dwMajorVersion, wanted->dwMajorVersion},
            {VER_MINORVERSION, actual.dwMinorVersion, wanted->dwMinorVersion},
            {VER_SERVICEPACKMAJOR, actual.wServicePackMajor, wanted->wServicePackMajor},
            {VER_SERVICEPACKMINOR, actual.wServicePackMinor, wanted->wServicePackMinor},
        };
        // The condition is taken from the first part asked for in the table's order, so major wins
        // over minor and minor over the service-pack parts.
        BYTE condition = 0;
        ULONGLONG a = 0;
        ULONGLONG w = 0;
        for (const auto& part : parts) {
            if (versionParts & part.bit) {
                if (condition == 0) {
                    condition = ConditionOf(dwlConditionMask, part.bit);
                }
                // Each part asked for adds 16 bits to the key. Asking for major and minor with 6.1
                // actual and 6.2 wanted gives 0x60001 against 0x60002, so VER_GREATER_EQUAL fails.
                a = (a << 16) | part.actual;
                w = (w << 16) | part.wanted;
            }
        }
        ok = Compare(a, w, condition);
    }
    // The remaining checks run only while everything so far has matched, and each uses its own
    // condition slot.
    if (ok && (dwTypeMask & VER_BUILDNUMBER)) {
        ok = Compare(actual.dwBuildNumber, wanted->dwBuildNumber,
                     ConditionOf(dwlConditionMask, VER_BUILDNUMBER));
    }
    if (ok && (dwTypeMask & VER_PLATFORMID)) {
        ok = Compare(actual.dwPlatformId, wanted->dwPlatformId,
                     ConditionOf(dwlConditionMask, VER_PLATFORMID));
    }
    if (ok && (dwTypeMask & VER_PRODUCT_TYPE)) {
        ok = Compare(actual.wProductType, wanted->wProductType,
                     ConditionOf(dwlConditionMask, VER_PRODUCT_TYPE));
    }
    // Any failed comparison reports ERROR_OLD_WIN_VERSION, whichever direction the condition
    // pointed.
    if (!ok) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}
