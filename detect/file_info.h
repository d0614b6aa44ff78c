// File attributes read by the detection expressions: size, fixed version, version-resource
// strings and the content id. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zu::filesystem::file_utility {
inline namespace vestibar_copy {
// Size in bytes from the attributes, a directory search or the opened file; all bits set for a
// null or empty path (last error 20100001), a folder, or when no way gives a size.
std::uint64_t get_filesize(const wchar_t* path);
}  // namespace vestibar_copy
}  // namespace zu::filesystem::file_utility

namespace zu::win32::version_utility {
inline namespace vestibar_copy {
// The fixed file version as four numbers with the separator between them; empty when the file
// has no version resource.
std::wstring get_file_version(const wchar_t* path, wchar_t separator);
}  // namespace vestibar_copy
}  // namespace zu::win32::version_utility

namespace vestibar {

// Size of the samples of the content id, and the size from which a file is sampled.
constexpr std::int64_t kIdSample = 0x5000;
constexpr std::int64_t kIdWholeLimit = 0xF000;

// The version-resource string "company" (CompanyName), "productname" (ProductName) or
// "productversion" (ProductVersion) of the first translation; value is left as it was when
// the file, the translation or the string is missing, or for another attribute name.
void GetFileVersionInfoString(const std::wstring& file, const std::wstring& attribute,
                              std::wstring& value);

// SHA-1 content id of a file: the whole file below 61440 bytes, else three samples of 20480
// bytes (start, size/3, end). 0 on success with length 20; -1 bad arguments, -2 cannot open,
// -3 empty file or short read, -5 seek failure.
int ReadFileForId(const std::wstring& file, unsigned char* digest, int& length);

}  // namespace vestibar
