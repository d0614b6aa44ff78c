// Kelvane.exe with its console package on the sample catalogue: the database-build mode
// builds the catalogue, then a normal run lists every category and its programs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/utf.h"
#include "support/sample_catalogue.h"
#include "tests/support/kelvane_install.h"

namespace {

using kelvane_test::KelvaneInstall;
using kelvane_test::ReadFile;

// Rows of a sample export file, each cut into its tab-separated fields.
std::vector<std::vector<std::string>> SampleRows(const std::string& name) {
    const std::string text =
        ReadFile(std::string(VELMORA_SOURCE_DIR) + "/samples/catalogue/build/" + name);
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("$$$", start)) != std::string::npos; start = end + 3) {
        std::vector<std::string> fields;
        std::stringstream row(text.substr(start, end - start));
        for (std::string field; std::getline(row, field, '\t');) {
            fields.push_back(field);
        }
        rows.push_back(fields);
    }
    return rows;
}

TEST(KelvaneCatalogue, ConsolePackageListsEveryCategoryWithItsPrograms) {
    platform::testing::ScopedMachine machine;
    kelvane_test::SuppressCipherLeaks(machine);
    KelvaneInstall install(machine, kelvane_test::ConsolePackage());
    ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));
    ASSERT_EQ(install.Run(L""), 0);
    const std::string output = install.Output();

    // Categories: id, name, parent, order, action, program count (after the row number).
    const auto categories = SampleRows("insert_all_softall_category.txt");
    ASSERT_EQ(categories.size(), 6u);
    EXPECT_NE(output.find("Catalogue: 6 categories\n"), std::string::npos) << output;
    // The download manager's kernel object, through Tessary.dll: a 16-character peer id.
    const std::string peerLine = "Download manager peer id: ";
    const std::size_t peer = output.find(peerLine);
    ASSERT_NE(peer, std::string::npos) << output;
    EXPECT_EQ(output.find('\n', peer) - peer - peerLine.size(), 16u) << output.substr(peer, 60);
    // Each program's newest version (versions are listed oldest first), by category: its name,
    // which ends with the version, once.
    std::map<std::string, std::string> categoryOf;
    for (const auto& row : SampleRows("insert_all_software.txt")) {
        categoryOf[row.at(1)] = row.at(5);
    }
    std::map<std::string, std::string> newest;
    for (const auto& row : SampleRows("insert_all_software_version.txt")) {
        ASSERT_EQ(row.at(3).substr(row.at(3).size() - row.at(6).size()), row.at(6));
        newest[row.at(2)] = "    " + row.at(3) + "\n";
    }
    ASSERT_EQ(newest.size(), 33u);
    for (const auto& category : categories) {
        const std::string header = "  " + category.at(2) + " (" + category.at(6) + ")\n";
        const std::size_t at = output.find(header);
        ASSERT_NE(at, std::string::npos) << header << output;
        // The block ends at the next category header (two spaces, then no space).
        std::size_t next = at + header.size() - 1;
        while ((next = output.find("\n  ", next + 1)) != std::string::npos &&
               output.compare(next + 3, 1, " ") == 0) {
        }
        const std::string block =
            output.substr(at, next == std::string::npos ? next : next - at + 1);
        int programs = 0;
        for (const auto& [software, line] : newest) {
            if (categoryOf[software] == category.at(1)) {
                ++programs;
                EXPECT_NE(block.find(line), std::string::npos) << line << block;
            }
        }
        EXPECT_EQ(std::to_string(programs), category.at(6));
    }
}

TEST(KelvaneCatalogue, DamagedCatalogueIsToldAndReplacedByTheBuildMode) {
    platform::testing::ScopedMachine machine;
    kelvane_test::SuppressCipherLeaks(machine);
    KelvaneInstall install(machine, kelvane_test::ConsolePackage());
    ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));
    const std::string catalogue = machine.DriveC() +
                                  "/users/Public/Documents/Galdren Network/Kelvane/Profiles/Data/"
                                  "Software.dat";
    std::string junk(64 * 1024, '\0');
    std::mt19937 random(7);
    for (char& c : junk) {
        c = static_cast<char>(random());
    }
    std::ofstream(catalogue, std::ios::binary | std::ios::trunc) << junk;

    // The console package hears at once that the catalogue cannot be read, says so and ends.
    ASSERT_EQ(install.Run(L""), 0);
    EXPECT_NE(install.Output().find("Catalogue: not available: the catalogue file cannot be read "
                                    "(code 0x8007000B)"),
              std::string::npos)
        << install.Output();

    // The build mode replaces it, keeping the damaged file aside; then the catalogue is there.
    ASSERT_EQ(install.Run(L"-starttype:InitDB -filepath:C:\\catalogue.zip -dbversion:1"), 0);
    EXPECT_TRUE(ReadFile(catalogue + ".damaged") == junk);
    ASSERT_EQ(install.Run(L""), 0);
    EXPECT_NE(install.Output().find("Catalogue: 6 categories\n"), std::string::npos)
        << install.Output();
}

}  // namespace
