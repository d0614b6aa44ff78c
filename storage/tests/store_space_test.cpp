#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/testing/child_test.h"
#include "platform/testing/scoped_machine.h"
#include "storage/database.h"
#include "storage/store_inspection.h"

namespace {

constexpr std::size_t kPage = 4096;

// Fills the file system of `folder` with `filler`, then gives `pages` pages of it back.
bool LeavePages(const std::string& folder, std::size_t pages) {
    const std::string filler = folder + "/filler";
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(kPage, 'x');
        while (out.write(block.data(), block.size()) && out.flush()) {
        }
    }
    std::error_code error;
    const auto size = std::filesystem::file_size(filler, error);
    return !error && size >= pages * kPage &&
           truncate(filler.c_str(), static_cast<off_t>(size / kPage - pages) * kPage) == 0;
}

// The room question is held to the write it is asked for: what the file system has free for
// the user must cover twice the write's pages and eight pages more. Each case runs on a memory
// file system of its own (a child process mounts it), so the figures are exact.
TEST(StoreSpace, TheFreeRoomMustCoverTwiceTheWriteAndEightPages) {
    if (geteuid() != 0) {
        std::printf("skipped: the suite cannot mount a file system of its own\n");
        return;
    }
    const struct Case {
        const char* road;
        const char* options;   // the memory file system's ("size=0": no limit, no figure)
        long freePages;        // left free after filling it; -1: nothing written there
        std::size_t bytes;     // the write's values
        bool full;             // kStorageDiskFull expected
        bool journal = false;  // the store's journal is there before the disk fills
    } cases[] = {
        {"an empty disk, a small write", "size=1m", -1, 100, false},
        {"an empty disk, a write larger than the disk", "size=1m", -1, 1u << 20, true},
        {"a full disk, an empty write", "size=256k", 0, 0, true},
        {"eight pages left, an empty write", "size=256k", 8, 0, false},
        {"seven pages left, an empty write", "size=256k", 7, 0, true},
        {"ten pages left, a write of one page", "size=256k", 10, kPage, false},
        {"ten pages left, a write of a page and a byte", "size=256k", 10, kPage + 1, true},
        {"a disk that tells no size, a large write", "size=0", -1, 1u << 30, false},
        // Every file entry used (the folder and the filler), bytes to spare.
        {"no file entry left, no journal", "size=1m,nr_inodes=2", 100, 0, true},
        {"no file entry left, the journal there", "size=1m,nr_inodes=3", 100, 0, false, true},
    };
    platform::testing::ScopedMachine machine;
    const std::string folder = machine.DriveC() + "/space";
    const std::wstring store = L"C:\\space\\Store.dat";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        std::filesystem::create_directories(folder);
        enum { kAsExpected = 0, kOtherwise = 1, kNotSetUp = 2, kNoMount = 77 };
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (unshare(CLONE_NEWNS) != 0 ||
                mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", folder.c_str(), "tmpfs", 0, c.options) != 0) {
                _exit(kNoMount);
            }
            if (c.journal && !std::ofstream(folder + "/Store.dat-journal")) {
                _exit(kNotSetUp);
            }
            if (c.freePages >= 0 && !LeavePages(folder, static_cast<std::size_t>(c.freePages))) {
                _exit(kNotSetUp);
            }
            const HRESULT answer = storage::CheckStoreSpace(store, c.bytes);
            const bool asExpected = answer == (c.full ? storage::kStorageDiskFull : S_OK);
            // Nothing was written beside the store.
            _exit(asExpected && !std::filesystem::exists(folder + "/Store.dat-space") ? kAsExpected
                                                                                      : kOtherwise);
        }
        // A deadline, not a measure: a child that never ends is killed and fails the case.
        const int code = platform::testing::WaitForChild(child, std::chrono::seconds(60));
        ASSERT_NE(code, -1) << "the child did not end within 60 s, or a signal ended it";
        if (code == kNoMount) {
            std::printf("skipped: no right to mount here\n");
            return;
        }
        EXPECT_EQ(code, kAsExpected);
    }
    // A folder that is not there cannot be asked: the write is let through to tell its own
    // failure.
    EXPECT_EQ(storage::CheckStoreSpace(L"C:\\nowhere\\Store.dat", 0), S_OK);
}

}  // namespace
