/*
 * Tests KeepDamagedFile on a scoped machine's C drive. A damaged store file and its -journal, -wal
 * and -shm companions are moved or copied aside under a .damaged name, and the tests read the
 * bytes back to check where each file ended up. Read and Write are plain binary helpers over host
 * paths.
 */
#include "storage/damaged_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file; a file that cannot be opened gives an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const std::string& path, const std::string& bytes) {
    // Replaces the file's contents, creating the file if needed.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Moved or copied, a damaged file takes the first free name of the one rule, never over an
// earlier copy or its journals, and its journals go beside it.
TEST(DamagedFile, OneNamingRuleAndTheJournalsGoAlong) {
    struct Case {
        const char* road;
        storage::KeepAside how;
        std::vector<std::string> taken;  // names beside the file before it is kept
        const char* keptAs;
    };
    // Suffixes count up from -2 after the bare .damaged. A name counts as taken if it or any of
    // its journals exists, as the last case shows with only .damaged-wal present.
    const Case cases[] = {
        {"moved", storage::KeepAside::kMove, {}, ".damaged"},
        {"copied", storage::KeepAside::kCopy, {}, ".damaged"},
        {"moved, first taken", storage::KeepAside::kMove, {".damaged"}, ".damaged-2"},
        {"copied, two taken", storage::KeepAside::kCopy, {".damaged", ".damaged-2"}, ".damaged-3"},
        {"a journal left of an earlier copy",
         storage::KeepAside::kMove,
         {".damaged-wal"},
         ".damaged-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.road);
        platform::testing::ScopedMachine machine;
        const std::string file = machine.DriveC() + "/Store.dat";
        Write(file, "damaged");
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            Write(file + suffix, suffix);
        }
        for (const std::string& name : c.taken) {
            Write(file + name, "earlier");
        }
        std::wstring kept;
        ASSERT_TRUE(storage::KeepDamagedFile(platform::FromHostPath(file), c.how, kept));
        EXPECT_EQ(kept, platform::FromHostPath(file + c.keptAs));
        EXPECT_EQ(Read(file + c.keptAs), "damaged");
        // Only a move removes the original file.
        EXPECT_EQ(std::filesystem::exists(file), c.how == storage::KeepAside::kCopy);
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
            // The journals always leave with it, even when the file itself is only copied.
            EXPECT_FALSE(std::filesystem::exists(file + suffix)) << suffix;
            EXPECT_EQ(Read(file + c.keptAs + suffix), suffix);
        }
        for (const std::string& name : c.taken) {
            // Earlier copies are never overwritten.
            EXPECT_EQ(Read(file + name), "earlier");
        }
    }
}

TEST(DamagedFile, AFolderIsMovedAndAMissingFileIsNotKept) {
    platform::testing::ScopedMachine machine;
    const std::string folder = machine.DriveC() + "/Store.dat";
    std::filesystem::create_directories(folder + "/inside");
    std::wstring kept;
    ASSERT_TRUE(
        storage::KeepDamagedFile(platform::FromHostPath(folder), storage::KeepAside::kMove, kept));
    // A folder is moved whole, under the same naming rule.
    EXPECT_TRUE(std::filesystem::is_directory(folder + ".damaged/inside"));
    // Once the folder is moved nothing is left at the path, so a second call fails and leaves kept
    // empty.
    EXPECT_FALSE(
        storage::KeepDamagedFile(platform::FromHostPath(folder), storage::KeepAside::kMove, kept));
    EXPECT_TRUE(kept.empty());
}

}  // namespace
