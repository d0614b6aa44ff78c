/*
 * Builds the machine's peer id by loading an outside library, calling its exported get_peer_id and
 * stamping an edition character into the sixteenth place; any failure leaves the fixed unknown id.
 * A scoped loader frees the library on each return path. Also makes a three-character base-36
 * suffix from the C random generator, and checks for a running executable name by walking a
 * toolhelp snapshot.
 */
#include "utility/peerid.h"

#include <cstdlib>
#include <ctime>

#include "platform/win32.h"
#include "utility/filesystem.h"

namespace {
constexpr char kUnknownPeerId[] = "FFFFFFFFFFFFFFFF";
constexpr wchar_t kLibraryName[] = L"Quillon.dll";
using GetPeerIdFn = int (*)(char* buffer, unsigned int* length);

// The character that marks the edition: from the bit length n of the value, '1' + n up to 5,
// '2' + n for 6 and 7, '9' + n from 8.
char edition_digit(std::uint32_t edition) {
    // Counts significant bits: 0 gives 0 bits and '1', 5 gives 3 bits and '4', 64 gives 7 bits and
    // '9', 200 gives 8 bits and 'A'.
    int bits = 0;
    while (edition != 0) {
        ++bits;
        edition >>= 1;
    }
    if (bits <= 5) {
        return static_cast<char>('1' + bits);
    }
    if (bits <= 7) {
        return static_cast<char>('2' + bits);
    }
    return static_cast<char>('9' + bits);
}

std::wstring library_path(const wchar_t* location) {
    if (location == nullptr || *location == L'\0') {
        return zu::filesystem::path_utility::get_current_module_dir() + kLibraryName;
    }
    std::wstring path(location);
    const DWORD attributes = GetFileAttributesW(location);
    // A folder gets the default library name appended, with a separator added only when missing; a
    // path that does not exist is taken as the library file itself.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (path.back() != L'\\' && path.back() != L'/') {
            path += L'\\';
        }
        path += kLibraryName;
    }
    return path;
}

// Frees the library on every path out.
struct Library {
    HMODULE module;
    explicit Library(const std::wstring& path) : module(LoadLibraryW(path.c_str())) {}
    ~Library() {
        if (module != nullptr) {
            FreeLibrary(module);
        }
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};
}  // namespace

void acquire_peerid(std::string& peer_id, std::uint32_t edition, const wchar_t* library) {
    peer_id = kUnknownPeerId;
    Library lib(library_path(library));
    if (lib.module == nullptr) {
        return;
    }
    auto get_peer_id = reinterpret_cast<GetPeerIdFn>(GetProcAddress(lib.module, "get_peer_id"));
    if (get_peer_id == nullptr) {
        return;
    }
    // 33 bytes leave room for a terminator after 32 characters; a reported length of 0 or above 32
    // is refused.
    char buffer[33] = {};
    unsigned int length = 32;
    if (get_peer_id(buffer, &length) != 0 || length == 0 || length > 32) {
        return;
    }
    std::string id(buffer, length);
    if (id.size() >= 16) {
        // Shorter ids are returned as the library gave them, without the edition character.
        id[15] = edition_digit(edition);
    }
    peer_id = id;
}

std::string acquire_peerid(std::uint32_t edition, const std::wstring& library) {
    std::string id;
    acquire_peerid(id, edition, library.c_str());
    return id;
}

namespace zu::product::velmora::peerid {
std::string make_random_suffix() {
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    // Each draw is reduced below 46655, so value stays within 0..46654 and fits three base-36
    // digits (36^3 is 46656).
    int value = (std::rand() % 46655 + std::rand() % 46655) % 46655;
    std::string suffix;
    for (int i = 0; i < 3; ++i) {
        suffix += kDigits[value % 36];
        value /= 36;
    }
    return suffix;
}
}  // namespace zu::product::velmora::peerid

namespace zu::win32 {
bool is_process_running(const wchar_t* exe_name) {
    if (exe_name == nullptr) {
        return false;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found;
         more = Process32NextW(snapshot, &entry)) {
        found = _wcsicmp(entry.szExeFile, exe_name) == 0;
    }
    CloseHandle(snapshot);
    return found;
}
}  // namespace zu::win32
