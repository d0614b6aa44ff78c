// Kelvane.exe applying a catalogue update: an update applies whole or not at all, from Lua and
// in the build mode, and its report says which and why. Full-disk cases go through the storage
// layer's fault seam (VELMORA_STORAGE_FAULT).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/win32.h"
#include "support/catalogue_damage.h"
#include "support/sample_catalogue.h"
#include "tests/support/kelvane_install.h"

namespace {

using kelvane_test::CatalogueConnection;
using kelvane_test::CataloguePath;
using kelvane_test::KelvaneInstall;
using kelvane_test::ScopedEnv;

// `count` new programs (ids from 5001) in the incremental export form.
std::string ManyPrograms(int count) {
    std::string rows;
    for (int i = 0; i < count; ++i) {
        const std::string id = std::to_string(5001 + i);
        rows += std::to_string(i + 1) + "\t" + id + "\tProgram " + id +
                "\t1033\t0\t1\tMaker\t0\treguninst\tHKLM\\SOFTWARE\\Program " + id +
                "\tDisplayVersion\t\t\t\t\tA program of many\tHelp\t\t"
                "http://catalogue.example.invalid/icons/" +
                id + ".png\t\t1\t1$$$";
    }
    return rows;
}

std::string RandomBytes(std::size_t size) {
    std::string bytes(size, '\0');
    std::mt19937 random(11);
    for (char& c : bytes) {
        c = static_cast<char>(random());
    }
    return bytes;
}

struct UpdateCase {
    const char* name;
    std::string content;
    std::string fault;
    std::string event;  // the update's end event: code, value, file name, rows
    long long added;    // programs the catalogue gained
    int buildExit;      // of the build mode from a zip of the file; -1: not tried there
};

// An update applies whole or not at all, and its end event says which and why: the same file
// as an update from Lua and as the file of a build.
TEST(CatalogueDamageProcess, UpdateAppliesWholeOrNotAtAll) {
    const char kUpdatePackage[] = R"(
local softmgr = ZUGetObject("Velmora.ZuSoftwareMgr")
softmgr:AttachDBUpdateCallBack("DBUpdateEndCallback", function(first, value, name, rows)
  out(string.format("end: 0x%08X %d %s %d", first % 4294967296, value, name, rows))
  ZUQuit(0)
end)
softmgr:UpdateDB("C:\\insert_software.txt", 7)
)";
    const std::string many = ManyPrograms(1500);
    const std::size_t middle = many.find("$$$", many.size() / 2);
    std::string garbage = many;
    garbage.insert(middle + 3, "\nno fields at all$$$");
    const std::vector<UpdateCase> cases = {
        {"written whole", many, "", "end: 0x00000000 7 insert_software.txt 1500", 1500, 0},
        {"blanks after the last record", many + "\r\n\r\n \t", "",
         "end: 0x00000000 7 insert_software.txt 1500", 1500, 0},
        {"empty", "", "", "end: 0x00000000 7 insert_software.txt 0", 0, 0},
        {"cut inside its first record", many.substr(0, 40), "",
         "end: 0x8007000B 7 insert_software.txt 0", 0, 1},
        {"cut in the middle", many.substr(0, middle - 30), "",
         "end: 0x80070026 7 insert_software.txt 0", 0, 1},
        {"cut inside the last end mark", many.substr(0, many.size() - 1), "",
         "end: 0x80070026 7 insert_software.txt 0", 0, 1},
        {"a garbage record in the middle", garbage, "", "end: 0x8007000D 7 insert_software.txt 0",
         0, 1},
        {"random bytes", RandomBytes(64 * 1024), "", "end: 0x8007000B 7 insert_software.txt 0", 0,
         1},
        {"disk full in the middle", many, "full:Software.dat:200000",
         "end: 0x80070070 7 insert_software.txt 0", 0, -1},
        {"write error in the middle", many, "ioerr:Software.dat:200000",
         "end: 0x8007001D 7 insert_software.txt 0", 0, -1},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        platform::testing::ScopedMachine machine;
        kelvane_test::SuppressCipherLeaks(machine);
        KelvaneInstall console(machine, kelvane_test::ConsolePackage());
        ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(console));
        // One normal run first: the program's own schema check has written what it writes.
        ASSERT_EQ(console.Run(L""), 0);
        const std::string catalogue = CataloguePath(machine);
        long long before = 0;
        {
            CatalogueConnection db(catalogue);
            before = db.Number("SELECT count(*) FROM software");
        }
        ASSERT_GT(before, 0);
        std::ofstream(machine.DriveC() + "/insert_software.txt", std::ios::binary) << c.content;
        KelvaneInstall install(machine, kelvane_test::Package(kUpdatePackage));
        {
            ScopedEnv fault("VELMORA_STORAGE_FAULT", c.fault);
            ASSERT_EQ(install.Run(L""), 0) << install.Output();
        }
        EXPECT_NE(install.Output().find(c.event + "\n"), std::string::npos) << install.Output();
        {
            CatalogueConnection db(catalogue);
            EXPECT_EQ(db.Number("SELECT count(*) FROM software"), before + c.added);
        }
        if (c.buildExit < 0) {
            continue;
        }
        // The build mode, from a zip of the same file: a failed build keeps the catalogue and
        // its data version as they were.
        SCOPED_TRACE("build mode");
        CatalogueConnection(catalogue).Exec("DELETE FROM software WHERE software_id > 5000");
        ASSERT_TRUE(
            storage::testing::WriteZip(L"C:\\update.zip", {{"insert_software.txt", c.content}}));
        EXPECT_EQ(install.Run(L"-starttype:InitDB -filepath:C:\\update.zip -dbversion:2"),
                  c.buildExit);
        CatalogueConnection db(catalogue);
        EXPECT_EQ(db.Number("SELECT dbdata_version FROM db_version"), c.buildExit == 0 ? 2 : 1);
        EXPECT_EQ(db.Number("SELECT count(*) FROM software"), before + c.added);
    }
}

}  // namespace
