// Test support: writes a small zip archive at a Windows path.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/machine.h"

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

// Which fields of each directory record are set to 0xFFFFFFFF and carried in a zip64 field.
struct Zip64Marks {
    bool unpacked = true;
    bool packed = false;
    bool offset = false;
};

// The same archive with its central directory in the 64-bit form a writer may use for any
// size or offset: the fields `marks` names set to 0xFFFFFFFF in each record (and the sizes in
// its local header) and carried in a zip64 extension field; entries named in `methods` get that
// method number.
inline std::string WithZip64Fields(const std::string& zip, Zip64Marks marks,
                                   const std::vector<std::pair<std::string, int>>& methods = {}) {
    auto get = [&](std::size_t at, int bytes) {
        std::uint64_t value = 0;
        for (int i = bytes - 1; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(zip[at + i]);
        }
        return value;
    };
    auto put = [](std::string& out, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    auto set = [](std::string& out, std::size_t at, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    const std::size_t start = static_cast<std::size_t>(get(end + 16, 4));
    std::string out = zip.substr(0, start);
    std::size_t at = start;
    while (at < end) {
        const std::size_t nameLength = get(at + 28, 2);
        const std::size_t extraLength = get(at + 30, 2);
        const std::size_t commentLength = get(at + 32, 2);
        std::string record = zip.substr(at, 46 + nameLength + extraLength);
        const std::string name = zip.substr(at + 46, nameLength);
        for (const auto& [entry, method] : methods) {
            if (entry == name) {
                set(record, 10, static_cast<std::uint64_t>(method), 2);
            }
        }
        // The local header marks the same sizes, as zip64 writers do.
        const std::size_t local = static_cast<std::size_t>(get(at + 42, 4));
        std::string field;
        if (marks.unpacked) {
            put(field, get(at + 24, 4), 8);
            set(record, 24, 0xFFFFFFFFu, 4);
            set(out, local + 22, 0xFFFFFFFFu, 4);
        }
        if (marks.packed) {
            put(field, get(at + 20, 4), 8);
            set(record, 20, 0xFFFFFFFFu, 4);
            set(out, local + 18, 0xFFFFFFFFu, 4);
        }
        if (marks.offset) {
            put(field, local, 8);
            set(record, 42, 0xFFFFFFFFu, 4);
        }
        put(record, 0x0001, 2);
        put(record, field.size(), 2);
        record += field;
        set(record, 30, extraLength + 4 + field.size(), 2);
        record += zip.substr(at + 46 + nameLength + extraLength, commentLength);
        out += record;
        at += 46 + nameLength + extraLength + commentLength;
    }
    std::string tail = zip.substr(end);
    set(tail, 12, out.size() - start, 4);  // the directory's new size
    return out + tail;
}

// Unpacked sizes (and, with `packedToo`, packed sizes) carried in zip64 fields.
inline std::string WithZip64Directory(
    const std::string& zip, bool packedToo,
    const std::vector<std::pair<std::string, int>>& methods = {}) {
    return WithZip64Fields(zip, Zip64Marks{true, packedToo, false}, methods);
}

}  // namespace storage::testing
