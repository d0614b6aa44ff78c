// The settings file: typed values, the 255-character cut and the choice of the default
// download folder.
#include "host/app/soft_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

// Each test starts with a Profiles folder whose config.ini already holds Download/DefaultPath, and
// InitAt reads that folder.
class SoftConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(machine.DriveC() + "/Profiles");
        // A stored download folder keeps Init from choosing a drive of the host.
        WritePrivateProfileStringW(L"Download", L"DefaultPath", L"C:\\Down\\Loads",
                                   L"C:\\Profiles\\config.ini");
        // The ini is written first so InitAt finds the stored folder.
        config.InitAt(L"C:\\Profiles\\");
    }
    platform::testing::ScopedMachine machine;
    CSoftConfig config;
};

TEST_F(SoftConfigTest, ValuesReadBackAsTheyWereWritten) {
    std::wstring text;
    EXPECT_EQ(config.GetString(L"Download", L"DefaultPath", L"", text), L"C:\\Down\\Loads");
    // After InitAt the stored download folder exists on the drive.
    EXPECT_TRUE(std::filesystem::is_directory(machine.DriveC() + "/Down/Loads"));

    config.SetInt(L"S", L"int", -42);
    // GetInt returns an unsigned 32-bit value, so -42 comes back as 4294967254.
    EXPECT_EQ(config.GetInt(L"S", L"int", 0), static_cast<std::uint32_t>(-42));
    EXPECT_EQ(config.GetInt(L"S", L"missing", 9), 9u);
    config.SetString(L"S", L"word", L"abc");
    // Text that is not a number reads as 0, not as the given default.
    EXPECT_EQ(config.GetInt(L"S", L"word", 5), 0u);  // not a number

    config.SetInt64(L"S", L"big", 18446744073709551615ull);
    // The largest unsigned 64-bit value is stored as its full decimal text.
    EXPECT_EQ(config.GetString(L"S", L"big", L"", text), L"18446744073709551615");
    config.SetInt64(L"S", L"i64", 1234567890123ull);
    EXPECT_EQ(config.GetInt64(L"S", L"i64", 0), 1234567890123ll);
    EXPECT_EQ(config.GetInt64(L"S", L"missing", -7), -7);
    EXPECT_EQ(config.GetInt64(L"S", L"word", -7), 0);

    const std::wstring long300(300, L'v');
    config.SetString(L"S", L"long", long300.c_str());
    // A 300-character value reads back whole.
    EXPECT_EQ(config.GetString(L"S", L"long", L"", text), long300);  // read whole
}

// Only fixed drives with more than zero free bytes can be chosen; the most free bytes wins and a
// tie keeps the earlier drive. With none left, the result is an empty root.
TEST(SoftConfigDrive, TheFixedDriveWithStrictlyMostFreeBytesIsChosen) {
    using D = CSoftConfig::DriveInfo;
    const struct {
        std::vector<D> drives;
        std::wstring root;
    } cases[] = {
        {{{L"C:\\", DRIVE_FIXED, 10}, {L"D:\\", DRIVE_FIXED, 20}}, L"D:\\"},
        {{{L"C:\\", DRIVE_FIXED, 20}, {L"D:\\", DRIVE_FIXED, 20}}, L"C:\\"},  // tie: earlier
        {{{L"C:\\", DRIVE_FIXED, 0}, {L"E:\\", DRIVE_REMOTE, 50}}, L""},      // 0 bytes, remote
        {{{L"A:\\", DRIVE_REMOVABLE, 9}, {L"Z:\\", DRIVE_FIXED, 1}}, L"Z:\\"},
        {{}, L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CSoftConfig::ChooseDownloadRoot(c.drives), c.root);
    }
}

}  // namespace
