/*
 * Checks that acquire_peerid gives a 16-character id: all 'F' when no library can be found, and
 * otherwise an id that is the same whether the library's folder or its file path is given. Only
 * the last character changes with the edition. Also checks that the random suffix is three base-36
 * characters, and that process lookup by name ignores case and rejects null.
 */
#include "utility/peerid.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "utility/filesystem.h"

namespace {
// The stand-in peer-id library lies beside the programs of the build.
std::wstring ProgramFolder() {
    // The macro holds the build's program folder as a host path, which is converted to a platform
    // path.
    std::string host = std::filesystem::path(std::string(VELMORA_PROGRAM_DIR)).string();
    return platform::FromHostPath(host);
}
}  // namespace

TEST(PeerId, WithoutTheLibraryIsAllF) {
    platform::testing::ScopedMachine machine;
    // Whether given a folder or a file path, a missing library gives the all-'F' id.
    EXPECT_EQ(acquire_peerid(0, L"C:\\nowhere"), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(acquire_peerid(0, L"C:\\nowhere\\Quillon.dll"), "FFFFFFFFFFFFFFFF");
    // The test program's own folder holds no library either.
    EXPECT_EQ(acquire_peerid(0, L""), "FFFFFFFFFFFFFFFF");
}

TEST(PeerId, FromTheLibraryWithTheEditionDigit) {
    platform::testing::ScopedMachine machine;
    const std::wstring folder = ProgramFolder();
    const std::string by_folder = acquire_peerid(0, folder);
    // A found library gives exactly 16 characters.
    ASSERT_EQ(by_folder.size(), 16u);
    EXPECT_NE(by_folder, "FFFFFFFFFFFFFFFF");
    // A path naming the library file gives the same id.
    EXPECT_EQ(acquire_peerid(0, folder + L"\\Quillon.dll"), by_folder);
    // Stable for the machine.
    EXPECT_EQ(acquire_peerid(0, folder), by_folder);

    // Each edition keeps the first 15 characters of the edition-0 id and changes only the 16th, so
    // 32 and 63 share a digit.
    struct Case {
        std::uint32_t edition;
        char digit;
    } cases[] = {{0, '1'},  {1, '2'},   {31, '6'},  {32, '8'},  {63, '8'},
                 {64, '9'}, {127, '9'}, {128, 'A'}, {255, 'A'}, {256, 'B'}};
    for (const auto& c : cases) {
        const std::string id = acquire_peerid(c.edition, folder);
        EXPECT_EQ(id.substr(0, 15), by_folder.substr(0, 15));
        EXPECT_EQ(id[15], c.digit) << c.edition;
    }
    std::string out;
    // The overload with an output string takes a C string folder and places the edition digit in
    // the same position.
    acquire_peerid(out, 1, folder.c_str());
    EXPECT_EQ(out[15], '2');
}

TEST(PeerId, RandomSuffixIsThreeBase36Digits) {
    const std::string suffix = zu::product::velmora::peerid::make_random_suffix();
    ASSERT_EQ(suffix.size(), 3u);
    for (char c : suffix) {
        // Only digits and upper-case letters are allowed.
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'));
    }
}

TEST(ProcessTest, FindsRunningProgramsByName) {
    const std::wstring self = zu::filesystem::path_utility::get_file_name(
        zu::filesystem::path_utility::get_current_exe_path().c_str());
    ASSERT_FALSE(self.empty());
    EXPECT_TRUE(zu::win32::is_process_running(self.c_str()));
    // An upper-cased copy of the program name must still match the running program.
    std::wstring upper = self;
    for (auto& c : upper) {
        c = static_cast<wchar_t>(std::towupper(c));
    }
    EXPECT_TRUE(zu::win32::is_process_running(upper.c_str()));
    EXPECT_FALSE(zu::win32::is_process_running(L"no-such-program-here.exe"));
    EXPECT_FALSE(zu::win32::is_process_running(nullptr));
}
