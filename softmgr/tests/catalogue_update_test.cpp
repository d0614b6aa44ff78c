// Catalogue updates through the Lua object: UpdateDB of downloaded files and the event that
// tells Lua each file's outcome and how many of its rows were written.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/sample_catalogue.h"

namespace {

using softmgr::testing::SampleCatalogueTest;

class CatalogueUpdateTest : public SampleCatalogueTest {
  protected:
    void SetUp() override {
        SampleCatalogueTest::SetUp();
        ASSERT_TRUE(
            Run("cookie = mgr:AttachDBUpdateCallBack('DBUpdateEndCallback', "
                "answer('end'))"));
        lua_getglobal(L_, "cookie");
        EXPECT_GT(lua_tointeger(L_, -1), 0);
        lua_pop(L_, 1);
    }
    // UpdateDB of a file of the sample's import folder (or any Windows path).
    void Update(const std::string& path, int value) {
        const std::string text = "mgr:UpdateDB([[" + path + "]], " + std::to_string(value) + ")";
        ASSERT_TRUE(Run(text.c_str()));
    }
    static std::string SamplePath(const std::string& name) {
        return platform::WideToUtf8(
            platform::FromHostPath(std::string(VELMORA_SAMPLES_DIR) + "/catalogue/import/" + name));
    }
};

TEST_F(CatalogueUpdateTest, EachFileRaisesOneEventAndIsWritten) {
    std::vector<std::string> expected;
    for (const std::string name : storage::testing::kCompleteCatalogueFiles) {
        Update(SamplePath(name), 5);
        const std::string text = softmgr::testing::ReadSampleFile("import/" + name);
        std::size_t rows = 0;
        for (std::size_t at = 0; (at = text.find("$$$", at)) != std::string::npos; at += 3) {
            ++rows;
        }
        expected.push_back("end: 0 5 " + name + " " + std::to_string(rows));
    }
    ASSERT_TRUE(WaitSeen(static_cast<int>(expected.size())));
    std::vector<std::string> seen = Seen();
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);

    // The incremental file changes 101 and withdraws 604.
    Update(SamplePath("insert_software.txt"), 6);
    ASSERT_TRUE(WaitSeen(9));
    EXPECT_EQ(Seen().back(), "end: 0 6 insert_software.txt 2");
    ASSERT_TRUE(Run(R"(
mgr:LoadSoftwareByCategoryId(1, 1, 0, function(m, cookie, count, list)
  for _, o in ipairs(list) do
    if o:GetSoftwareSoftwareId() == 101 then seen[#seen + 1] = o:GetSoftwareSummary() end
  end
end, 0)
mgr:QuerySoftwareIDsBySoftwareName('Cairnwick Encrypt', answer('withdrawn'), 0)
)"));
    ASSERT_TRUE(WaitSeen(11));
    const std::vector<std::string> after = Seen();
    EXPECT_EQ(after[9], "Light web browser with tabs and reader view");
    EXPECT_EQ(after[10], "withdrawn: mgr 0 0");
    EXPECT_TRUE(Errors().empty());
}

TEST_F(CatalogueUpdateTest, FailuresRaiseTheEventWithTheFailureCode) {
    // Unreadable: the file is not there.
    Update("C:\\nowhere\\insert_software.txt", 7);
    ASSERT_TRUE(WaitSeen(1));
    EXPECT_EQ(Seen()[0], "end: " + std::to_string(HRESULT_FROM_WIN32(ERROR_READ_FAULT)) +
                             " 7 insert_software.txt 0");

    // A write that fails in the catalogue: the update is rolled back and still told.
    ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('open'), 1)"));
    ASSERT_TRUE(WaitSeen(2));
    ASSERT_TRUE(Sql("drop table mustinstall_category;"));
    Update(SamplePath("insert_all_mustinstall_category.txt"), 8);
    ASSERT_TRUE(WaitSeen(3));
    const std::string last = Seen()[2];
    EXPECT_NE(last.rfind("end: 0 ", 0), 0u) << last;
    EXPECT_NE(last.find(" 8 insert_all_mustinstall_category.txt"), std::string::npos) << last;

    // A file of no known name starts nothing and is told once, after the call; the
    // path-storing methods take any text.
    Update(SamplePath("unknown.txt"), 9);
    EXPECT_EQ(SeenCount(), 3);
    ASSERT_TRUE(Run("mgr:UpdateSoftwareCagtegory('') mgr:UpdateMustInstallCategory('x\\\\y.txt')"));
    ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('last'), 2)"));
    ASSERT_TRUE(WaitSeen(5));
    EXPECT_EQ(Seen()[3], "end: " + std::to_string(kUnknownImportFile) + " 9 unknown.txt 0");
    EXPECT_EQ(Seen().size(), 5u);
}

TEST_F(CatalogueUpdateTest, FileOfWhichNoRecordCanBeReadIsNoUpdate) {
    // Too few fields, and text that is no UTF-8: no record can be read, so it is no update.
    const std::string incoming = machine_.DriveC() + "/incoming/insert_software.txt";
    std::ofstream(incoming, std::ios::binary) << "1\t9\tshort$$$\xff\xfe\t\xc3$$$";
    Update(platform::WideToUtf8(platform::FromHostPath(incoming)), 3);
    ASSERT_TRUE(WaitSeen(1));
    EXPECT_EQ(Seen()[0], "end: " + std::to_string(storage::kImportNotAnUpdateFile) +
                             " 3 insert_software.txt 0");
}

}  // namespace
