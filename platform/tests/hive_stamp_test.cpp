#include "platform/hive_stamp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/registry.h"
#include "platform/testing/scoped_machine.h"

namespace {

using platform::HiveStamp;
using platform::testing::ScopedMachine;

void SetDword(HKEY root, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root, L"Software\\Stamp", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(HiveStamp, EveryWriteEndsTheStampOfItsRootOnly) {
    ScopedMachine machine;
    HiveStamp missing = HiveStamp::Take(HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(missing.IsCurrent());  // no file yet, and still none

    SetDword(HKEY_LOCAL_MACHINE, L"A", 1);
    EXPECT_FALSE(missing.IsCurrent());
    HiveStamp machineStamp = HiveStamp::Take(HKEY_LOCAL_MACHINE);
    SetDword(HKEY_CURRENT_USER, L"A", 1);
    HiveStamp userStamp = HiveStamp::Take(HKEY_CURRENT_USER);
    EXPECT_TRUE(machineStamp.IsCurrent());
    EXPECT_TRUE(userStamp.IsCurrent());

    // Writes of the same size in quick succession each end the stamp taken before them.
    for (DWORD value = 2; value < 6; ++value) {
        HiveStamp before = HiveStamp::Take(HKEY_LOCAL_MACHINE);
        SetDword(HKEY_LOCAL_MACHINE, L"A", value);
        EXPECT_FALSE(before.IsCurrent()) << value;
    }
    EXPECT_FALSE(machineStamp.IsCurrent());
    EXPECT_TRUE(userStamp.IsCurrent());

    // Another process writes by replacing the file.
    const std::string user = machine.Folder() + "/user.reg";
    std::filesystem::copy_file(user, user + ".new");
    std::ofstream(user + ".new", std::ios::app) << "\n";
    std::filesystem::rename(user + ".new", user);
    EXPECT_FALSE(userStamp.IsCurrent());

    // A moved stamp keeps its meaning; an empty one and one of another key are never current.
    HiveStamp moved = HiveStamp::Take(HKEY_CURRENT_USER);
    HiveStamp target = std::move(moved);
    EXPECT_TRUE(target.IsCurrent());
    EXPECT_FALSE(moved.IsCurrent());  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_FALSE(HiveStamp().IsCurrent());
    EXPECT_FALSE(HiveStamp::Take(HKEY_CLASSES_ROOT).IsCurrent());
}

TEST(HiveStamp, AnotherMachineFolderEndsTheStamp) {
    HiveStamp stamp;
    {
        ScopedMachine first;
        SetDword(HKEY_LOCAL_MACHINE, L"A", 1);
        stamp = HiveStamp::Take(HKEY_LOCAL_MACHINE);
        EXPECT_TRUE(stamp.IsCurrent());
    }
    ScopedMachine second;
    SetDword(HKEY_LOCAL_MACHINE, L"A", 1);
    EXPECT_FALSE(stamp.IsCurrent());
}

}  // namespace
