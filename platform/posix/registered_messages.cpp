// RegisterWindowMessageW: one table of message names per machine, shared by every process
// through a file in the runtime folder that is read and extended under a file lock.
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/posix/internal/atomic_file.h"
#include "platform/posix/internal/windowing.h"
#include "platform/utf.h"
#include "platform/window.h"

namespace {

constexpr UINT kFirstRegistered = 0xC000;
constexpr UINT kLastRegistered = 0xFFFF;

// Names are stored as UTF-8 text, one "<number> <name>" per line; a name never holds a line
// break (such names are refused).
UINT Lookup(const std::string& tablePath, const std::wstring& name, UINT* count) {
    std::ifstream in(tablePath);
    std::string line;
    *count = 0;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) {
            continue;
        }
        ++*count;
        if (platform::detail::EqualNoCase(platform::Utf8ToWide(line.substr(space + 1)), name)) {
            return static_cast<UINT>(std::strtoul(line.c_str(), nullptr, 16));
        }
    }
    return 0;
}

}  // namespace

extern "C" UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString) {
    if (lpString == nullptr || lpString[0] == L'\0' ||
        std::wstring(lpString).find_first_of(L"\r\n") != std::wstring::npos) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::wstring name(lpString);
    const std::string folder = platform::RuntimeFolder();
    static std::mutex cacheLock;
    static std::map<std::pair<std::string, std::wstring>, UINT> cache;
    std::wstring folded;
    for (wchar_t c : name) {
        folded += static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    std::lock_guard<std::mutex> guard(cacheLock);
    if (auto it = cache.find({folder, folded}); it != cache.end()) {
        return it->second;
    }
    platform::detail::FileLock lock(folder + "/messages.lock");
    if (!lock.Held()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return 0;
    }
    const std::string tablePath = folder + "/messages";
    UINT count = 0;
    UINT number = Lookup(tablePath, name, &count);
    if (number == 0) {
        if (kFirstRegistered + count > kLastRegistered) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        number = kFirstRegistered + count;
        std::ofstream out(tablePath, std::ios::app);
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%04X ", number);
        out << prefix << platform::WideToUtf8(name) << '\n';
        out.flush();
        if (!out) {
            SetLastError(ERROR_WRITE_FAULT);
            return 0;
        }
    }
    cache[{folder, folded}] = number;
    return number;
}
