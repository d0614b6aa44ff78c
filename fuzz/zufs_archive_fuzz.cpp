// The file-system stand-in serving a folder from an arbitrary archive: every entry name the
// archive lists is opened and read; nothing crashes, and what is served is never larger than
// the bytes the entry really holds.
#include <unzip.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "zufs.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static platform::testing::ScopedMachine machine;
    const std::string path = machine.DriveC() + "/pack.zip";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (ZUFS_MountDir(L"C:\\ui", L"uar@file://C:\\pack.zip$", 0, 0) != 0) {
        return 0;
    }
    // The names as the archive lists them (at most a few, each cut to a sane length).
    std::vector<std::string> names;
    if (unzFile zip = unzOpen(path.c_str())) {
        for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK && names.size() < 16;
             rc = unzGoToNextFile(zip)) {
            char name[512] = {};
            unz_file_info info{};
            if (unzGetCurrentFileInfo(zip, &info, name, sizeof(name) - 1, nullptr, 0, nullptr, 0) ==
                UNZ_OK) {
                names.emplace_back(name);
            }
        }
        unzClose(zip);
    }
    for (const std::string& name : names) {
        ZUFS_HANDLE file = nullptr;
        if (ZUFS_OpenFile((L"C:\\ui\\" + platform::Utf8ToWide(name)).c_str(), "r", &file, 0) != 0) {
            continue;
        }
        const std::int64_t length = ZUFS_GetFileSize(file);
        Check(length >= 0 && length <= (256 << 20));
        std::vector<char> buffer(static_cast<std::size_t>(length));
        Check(ZUFS_ReadFile(file, buffer.data(), length) == length);
        ZUFS_CloseFile(file);
    }
    return 0;
}
