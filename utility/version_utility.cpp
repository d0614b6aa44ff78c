/*
 * Reads the fixed version numbers from a file's version resource through the Win32 version API,
 * formats them, and compares two four-part version texts by number. get_file_version builds on
 * get_file_version_numbers; compare_version parses both texts with scan_version and compares them
 * part by part.
 */
#include "utility/version_utility.h"

#include <cstdio>
#include <cwchar>
#include <vector>

#include "platform/win32.h"
#include "utility/error.h"

namespace zu::win32::version_utility {
namespace {
// True only when all seven fields are read: four numbers and the three single characters between
// them, whatever those characters are.
bool scan_version(const wchar_t* text, unsigned short (&parts)[4]) {
    wchar_t separators[3];
    return std::swscanf(text, L"%hu%lc%hu%lc%hu%lc%hu", &parts[0], &separators[0], &parts[1],
                        &separators[1], &parts[2], &separators[2], &parts[3]) == 7;
}
}  // namespace

bool get_file_version_numbers(const wchar_t* path, std::uint16_t& major, std::uint16_t& minor,
                              std::uint16_t& build, std::uint16_t& revision) {
    if (path == nullptr || *path == L'\0') {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return false;
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    if (size == 0) {
        return false;
    }
    std::vector<unsigned char> data(size + 1);
    if (!GetFileVersionInfoW(path, 0, size, data.data())) {
        return false;
    }
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The root block "\\" yields the VS_FIXEDFILEINFO; a shorter answer is refused, so its fields
    // are never read past the end.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<LPVOID*>(&info), &length) ||
        info == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
        return false;
    }
    // Each DWORD holds two parts, high word first: a dwFileVersionMS of 0x00020005 gives major 2
    // and minor 5.
    major = HIWORD(info->dwFileVersionMS);
    minor = LOWORD(info->dwFileVersionMS);
    build = HIWORD(info->dwFileVersionLS);
    revision = LOWORD(info->dwFileVersionLS);
    return true;
}

std::wstring get_file_version(const wchar_t* path, wchar_t separator) {
    std::uint16_t parts[4];
    if (!get_file_version_numbers(path, parts[0], parts[1], parts[2], parts[3])) {
        return {};
    }
    // 64 units fit the longest result: four five-digit numbers, three separators and the
    // terminator make 24.
    wchar_t text[64];
    std::swprintf(text, 64, L"%hu%lc%hu%lc%hu%lc%hu", parts[0], static_cast<wint_t>(separator),
                  parts[1], static_cast<wint_t>(separator), parts[2],
                  static_cast<wint_t>(separator), parts[3]);
    return text;
}

bool compare_version(const wchar_t* a, const wchar_t* b, int& result) {
    if (a == nullptr || b == nullptr || *a == L'\0' || *b == L'\0') {
        zu::error::set_last_error(zu::error::wrong_input_parameter);
        return false;
    }
    unsigned short left[4];
    unsigned short right[4];
    if (!scan_version(a, left) || !scan_version(b, right)) {
        return false;
    }
    result = 0;
    for (int i = 0; i < 4 && result == 0; ++i) {
        if (left[i] != right[i]) {
            result = left[i] > right[i] ? 1 : -1;
        }
    }
    return true;
}

}  // namespace zu::win32::version_utility
