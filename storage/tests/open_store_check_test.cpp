// An operation's hold of an open store's answers: inside it, the holding thread asks the store
// once whatever it writes, each write is still held to the room it needs, other threads ask as
// ever, and the outermost hold's end makes the next call ask again.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "storage/database.h"
#include "storage/store_inspection.h"

namespace storage {
namespace {

TEST(OpenStoreCheck, AHoldAsksTheStoreOnceForItsThreadAndTheNextCallAsksAgain) {
    platform::testing::ScopedMachine machine;
    const std::string host = machine.DriveC() + "/store.dat";
    std::ofstream(host, std::ios::binary) << std::string(4096, 'x');
    std::ofstream(host + "-journal", std::ios::binary) << "";
    const std::wstring path = platform::FromHostPath(host);
    OpenStoreCheck check;
    check.SetPath(path);
    ASSERT_EQ(check.Check(), S_OK);
    ASSERT_EQ(check.CheckSpace(0), S_OK);

    check.Hold(true);
    EXPECT_EQ(check.Check(), S_OK);
    EXPECT_EQ(check.CheckSpace(0), S_OK);
    // Made unwritable inside the operation: its later checks answer as its first did.
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    check.Hold(true);
    EXPECT_EQ(check.Check(), S_OK);
    check.Hold(false);
    EXPECT_EQ(check.Check(), S_OK);
    // Each write is held to the room it needs, from the room the first check found.
    const std::filesystem::space_info space = std::filesystem::space(machine.DriveC());
    if (space.capacity != 0) {
        EXPECT_EQ(check.CheckSpace(static_cast<std::size_t>(space.available)), kStorageDiskFull);
        EXPECT_EQ(check.CheckSpace(0), S_OK);
    }
    // Another thread asks the store itself.
    HRESULT other = S_OK;
    std::thread([&] { other = check.Check(); }).join();
    EXPECT_EQ(other, kStorageReadOnly);
    check.Hold(false);
    EXPECT_EQ(check.Check(), kStorageReadOnly);
}

}  // namespace
}  // namespace storage
