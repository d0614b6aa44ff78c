// Kelvane.exe applying a catalogue update: an update applies whole or not at all, from Lua and
// in the build mode, and its report says which and why. Full-disk cases go through the storage
// layer's fault seam (VELMORA_STORAGE_FAULT).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <functional>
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

// The two forms of a program file: the update's export form, with an ignored field after the
// help text and another after the logo, and the build mode's form without them.
enum class Form { kUpdate, kBuild };

// A record of program `id` with the action (flag) field `action`, in `form`.
std::string ProgramRecord(int id, Form form, const std::string& action = "1") {
    const std::string text = std::to_string(id);
    const char* ignored = form == Form::kUpdate ? "\t" : "";
    return "1\t" + text + "\tProgram " + text +
           "\t1033\t0\t1\tMaker\t0\treguninst\tHKLM\\SOFTWARE\\Program " + text +
           "\tDisplayVersion\t\t\t\t\tA program of many\tHelp\t" + ignored +
           "http://catalogue.example.invalid/icons/" + text + ".png\t" + ignored + "1\t" + action +
           "$$$";
}

// `count` new programs (ids from 5001) in `form`.
std::string ManyPrograms(int count, Form form) {
    std::string rows;
    for (int i = 0; i < count; ++i) {
        rows += ProgramRecord(5001 + i, form);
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
    // The file from the programs of one form (the same for both roads).
    std::function<std::string(const std::string& many, Form form)> make;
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
    const auto same = [](const std::string& many, Form) { return many; };
    // The end of a record about the middle of the file.
    const auto middle = [](const std::string& many) { return many.find("$$$", many.size() / 2); };
    const std::vector<UpdateCase> cases = {
        {"written whole", same, "", "end: 0x00000000 7 insert_software.txt 1500", 1500, 0},
        {"blanks after the last record",
         [](const std::string& many, Form) { return many + "\r\n\r\n \t"; }, "",
         "end: 0x00000000 7 insert_software.txt 1500", 1500, 0},
        {"empty", [](const std::string&, Form) { return std::string(); }, "",
         "end: 0x00000000 7 insert_software.txt 0", 0, 0},
        {"cut inside its first record",
         [](const std::string& many, Form) { return many.substr(0, 40); }, "",
         "end: 0x8007000B 7 insert_software.txt 0", 0, 1},
        {"cut in the middle",
         [=](const std::string& many, Form) { return many.substr(0, middle(many) - 30); }, "",
         "end: 0x80070026 7 insert_software.txt 0", 0, 1},
        {"cut inside the last end mark",
         [](const std::string& many, Form) { return many.substr(0, many.size() - 1); }, "",
         "end: 0x80070026 7 insert_software.txt 0", 0, 1},
        {"a garbage record in the middle",
         [=](std::string many, Form) {
             return many.insert(middle(many) + 3, "\nno fields at all$$$");
         },
         "", "end: 0x8007000D 7 insert_software.txt 0", 0, 1},
        // An existing program's action (flag) field holding a word: not a number, not a delete.
        {"an action field holding text",
         [](const std::string& many, Form form) { return many + ProgramRecord(101, form, "yes"); },
         "", "end: 0x8007000D 7 insert_software.txt 0", 0, 1},
        {"a number field holding text",
         [=](std::string many, Form) {
             const std::size_t id = many.find('\t', middle(many)) + 1;
             return many.replace(id, 4, "abcd");
         },
         "", "end: 0x8007000D 7 insert_software.txt 0", 0, 1},
        {"random bytes", [](const std::string&, Form) { return RandomBytes(64 * 1024); }, "",
         "end: 0x8007000B 7 insert_software.txt 0", 0, 1},
        {"disk full in the middle", same, "full:Software.dat:200000",
         "end: 0x80070070 7 insert_software.txt 0", 0, -1},
        {"write error in the middle", same, "ioerr:Software.dat:200000",
         "end: 0x8007001D 7 insert_software.txt 0", 0, -1},
    };
    const std::string many = ManyPrograms(1500, Form::kUpdate);
    const std::string manyToBuild = ManyPrograms(1500, Form::kBuild);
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
        std::ofstream(machine.DriveC() + "/insert_software.txt", std::ios::binary)
            << c.make(many, Form::kUpdate);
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
        ASSERT_TRUE(storage::testing::WriteZip(
            L"C:\\update.zip", {{"insert_software.txt", c.make(manyToBuild, Form::kBuild)}}));
        EXPECT_EQ(install.Run(L"-starttype:InitDB -filepath:C:\\update.zip -dbversion:2"),
                  c.buildExit);
        CatalogueConnection db(catalogue);
        EXPECT_EQ(db.Number("SELECT dbdata_version FROM db_version"), c.buildExit == 0 ? 2 : 1);
        EXPECT_EQ(db.Number("SELECT count(*) FROM software"), before + c.added);
    }
}

}  // namespace
