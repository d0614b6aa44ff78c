// RegisterWindowMessageW: one table of message names per machine, shared by every process
// through a file in the runtime folder that is read and extended under a file lock.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/errors.h"
#include "platform/machine.h"
#include "platform/posix/internal/atomic_file.h"
#include "platform/posix/internal/windowing.h"
#include "platform/utf.h"
#include "platform/window.h"

namespace {

constexpr UINT kFirstRegistered = 0xC000;
constexpr UINT kLastRegistered = 0xFFFF;

// The longest name registered (the system's limit on an atom name), which with the number of
// messages bounds the table file: a larger table is refused unread.
constexpr std::size_t kMaxNameLength = 255;
constexpr std::size_t kMaxTableBytes =
    (kLastRegistered - kFirstRegistered + 1) * (sizeof "FFFF \n" + kMaxNameLength * 3);

// Names are stored as UTF-8 text, one "<number> <name>" per line; a name never holds a line
// break (such names are refused). False, with the last error set, when the table is there but
// cannot be read (not a regular file, or larger than any table this layer writes).
bool Lookup(const std::string& tablePath, const std::wstring& name, UINT* count, UINT* number) {
    *count = 0;
    *number = 0;
    std::string table;
    if (!platform::ReadMachineFile(tablePath, table, kMaxTableBytes)) {
        if (errno == ENOENT) {
            return true;
        }
        SetLastError(errno == EFBIG ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED);
        return false;
    }
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string::npos) {
            end = table.size();
        }
        const std::string_view line(table.data() + start, end - start);
        start = end + 1;
        const std::size_t space = line.find(' ');
        if (space == std::string_view::npos) {
            continue;
        }
        ++*count;
        if (platform::detail::EqualNoCase(platform::Utf8ToWide(std::string(line.substr(space + 1))),
                                          name)) {
            *number = static_cast<UINT>(std::strtoul(std::string(line).c_str(), nullptr, 16));
            return true;
        }
    }
    return true;
}

}  // namespace

extern "C" UINT WINAPI RegisterWindowMessageW(LPCWSTR lpString) {
    if (lpString == nullptr || lpString[0] == L'\0' || std::wcslen(lpString) > kMaxNameLength ||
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
    UINT number = 0;
    if (!Lookup(tablePath, name, &count, &number)) {
        return 0;
    }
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
