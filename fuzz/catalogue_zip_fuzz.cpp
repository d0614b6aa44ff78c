// Zip extraction of the database-build mode on arbitrary archives: it never writes outside
// its folder, never writes an entry above the cap, and fails or succeeds without a crash.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "storage/import/unzip_file.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kCap = 1 << 20;

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

struct Machine {
    Machine() {
        root = machine.DriveC() + "/fuzz";
        fs::create_directories(root + "/target/sub");
    }
    platform::testing::ScopedMachine machine;
    std::string root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Machine machine;
    const std::string& root = machine.root;
    std::ofstream(root + "/in.zip", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    std::wstring error;
    const bool ok =
        storage::UnzipFile(platform::FromHostPath(root + "/in.zip").c_str(),
                           platform::FromHostPath(root + "/target").c_str(), kCap, error);
    Check(ok == error.empty());
    // Only the archive and the target folder are in the root; nothing in the target is above
    // the cap. The target is emptied for the next input.
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        Check(name == "in.zip" || name == "target");
    }
    for (const auto& entry : fs::recursive_directory_iterator(root + "/target")) {
        Check(!entry.is_regular_file() || entry.file_size() <= kCap);
    }
    fs::remove_all(root + "/target");
    fs::create_directories(root + "/target/sub");
    return 0;
}
