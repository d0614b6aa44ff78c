// The program's end closes the download manager for good: a handler of that close that calls
// Initialize is refused, nothing is opened after it, and no session is left open behind it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/real_manager_fixture.h"

namespace download {
namespace {

class FinalCloseTest : public testing::RealManagerFixture {
  protected:
    FinalCloseTest() : RealManagerFixture({"/data/one", "/data/two"}) {}
};

TEST_F(FinalCloseTest, NoSessionOpensDuringOrAfterTheProgramsClose) {
    ASSERT_TRUE(Run(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        answers = {}
        for _, event in ipairs({'Uninitializing', 'Uninitialized'}) do
            k:AttachEvent(event, function()
                answers[#answers + 1] = event .. ' ' .. k:Initialize([[C:\data\two]])
            end)
        end
        opened = k:Initialize([[C:\data\one]]))"));
    ASSERT_TRUE(ZU_DKLH_CloseTessary());
    ASSERT_TRUE(Run(R"(
        got = table.concat(answers, ', ') .. ' / ' .. k:GetStoragePath() .. ' / ' ..
            k:Initialize([[C:\data\one]]))"));
    EXPECT_EQ(GlobalText("got"),
              "Uninitializing -2147467259, Uninitialized -2147467259 / -2147467259 / -2147467259");
    EXPECT_FALSE(std::filesystem::exists(machine_.DriveC() + "/data/two/TaskDb.dat"));
}

}  // namespace
}  // namespace download
