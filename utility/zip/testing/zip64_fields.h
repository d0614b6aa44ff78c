// Test support: a zip archive rewritten into the 64-bit form a zip64 writer may use for any
// size or offset, for the tests of every reader of archives.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zu::zip::testing {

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

}  // namespace zu::zip::testing
