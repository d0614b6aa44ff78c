// Test support: writes a small zip archive at a Windows path.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "utility/zip/testing/zip64_fields.h"

namespace storage::testing {

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// Entries are deflated, or stored as they are when `store` is set.
inline bool WriteZip(const std::wstring& windowsPath, const ZipEntries& entries,
                     bool store = false) {
    std::string host;
    if (!platform::ToHostPath(windowsPath.c_str(), host)) {
        return false;
    }
    zipFile zip = zipOpen(host.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        return false;
    }
    bool ok = true;
    for (const auto& [name, data] : entries) {
        zip_fileinfo info{};
        ok = ok && zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                       store ? 0 : Z_DEFLATED,
                                       store ? 0 : Z_DEFAULT_COMPRESSION) == ZIP_OK;
        ok = ok &&
             zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
        ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
    }
    return zipClose(zip, nullptr) == ZIP_OK && ok;
}

// The zip64 form of an archive, shared with the other archive readers' tests.
using zu::zip::testing::WithZip64Fields;
using zu::zip::testing::Zip64Marks;

// Unpacked sizes (and, with `packedToo`, packed sizes) carried in zip64 fields.
inline std::string WithZip64Directory(
    const std::string& zip, bool packedToo,
    const std::vector<std::pair<std::string, int>>& methods = {}) {
    return WithZip64Fields(zip, Zip64Marks{true, packedToo, false}, methods);
}

}  // namespace storage::testing
