// Kelvane.exe while its catalogue file appears, changes or is replaced under it: built by the
// build mode, copied in place (and queried while the copy is half done), renamed over, restored
// from a backup, at every state the running program can meet it in (no file, a damaged one, one
// that is no catalogue, a good one); an update while the build mode replaces the file; a close
// in the middle of a large update. The running program takes its requests through the
// hand-over of a second start ("-do:query", "-do:update", "-do:quit").
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32.h"
#include "support/catalogue_damage.h"
#include "support/sample_catalogue.h"
#include "tests/support/kelvane_install.h"

namespace {

namespace fs = std::filesystem;
using kelvane_test::CatalogueConnection;
using kelvane_test::CataloguePath;
using kelvane_test::KelvaneInstall;
using kelvane_test::Process;

// Answers each hand-over: a query of the catalogue's data version ("query <n>: v<version>" or
// its failure code), an update of a file ("end <n>: <code> <rows>"), or the end of the program.
const char kListener[] = R"(
local softmgr = ZUGetObject("Velmora.ZuSoftwareMgr")
local function hex(code) return string.format("0x%08X", code % 4294967296) end
softmgr:AttachDBUpdateCallBack("DBUpdateEndCallback", function(first, value, name, rows)
  out(string.format("end %d: %s %d", value, hex(first), rows))
end)
app:AttachNotfiyEvent(function()
  local what = app:GetCmdLineValue('do')
  local n = app:GetCmdLineValue('n')
  if what == 'query' then
    local refused = softmgr:LoadDBVersion(function(_, _, first, data)
      out('query ' .. n .. ': ' .. (data and ('v' .. data) or hex(first)))
    end, 0)
    if refused then out('query ' .. n .. ': ' .. hex(refused)) end
  elseif what == 'update' then
    softmgr:UpdateDB(app:GetCmdLineValue('file'), tonumber(n))
  elseif what == 'quit' then
    ZUQuit(0)
  end
  return 0
end)
out('up')
)";

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes,
                std::ios::openmode mode = std::ios::trunc) {
    std::ofstream(path, std::ios::binary | mode) << bytes;
}

// A file written long ago: nothing is copying it now.
void Age(const std::string& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// The damaged copies kept beside the catalogue.
int DamagedCopies(const std::string& catalogue) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(catalogue).parent_path())) {
        const std::string name = entry.path().filename().string();
        count += name.rfind("Software.dat.damaged", 0) == 0 &&
                 name.find("-journal") == std::string::npos;
    }
    return count;
}

class CatalogueInPlace : public ::testing::Test {
  protected:
    void SetUp() override {
        kelvane_test::SuppressCipherLeaks(machine_);
        catalogue_ = CataloguePath(machine_);
        ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install_));
        // The statements wait a second for a lock held elsewhere, and so long for a file still
        // being written.
        WritePrivateProfileStringW(L"Catalogue", L"BusyWaitMs", L"1000", kelvane_test::kSettings);
    }

    // A good catalogue of data version `version`, as a file beside the machine.
    std::string Stock(int version) {
        const std::string stock = machine_.Folder() + "/stock" + std::to_string(version) + ".dat";
        fs::copy_file(catalogue_, stock, fs::copy_options::overwrite_existing);
        CatalogueConnection db(stock);
        const std::string sql = "UPDATE db_version SET dbdata_version = " + std::to_string(version);
        EXPECT_EQ(db.Exec(sql.c_str()), SQLITE_OK);
        return stock;
    }

    Process StartListener() {
        // A new output for each run of the program: its "up" is its own.
        fs::remove(machine_.Folder() + "/output.txt");
        Process process = install_.Start(L"");
        EXPECT_TRUE(install_.WaitForOutput("up\n"));
        return process;
    }

    // Hands a request to the running program.
    void Hand(const std::wstring& arguments) { EXPECT_EQ(install_.Run(arguments), 0); }

    // The answer of the line that starts with `mark`, once it is whole.
    std::string Answer(const std::string& mark) {
        std::string line;
        EXPECT_TRUE(install_.WaitForOutput("\n" + mark, std::chrono::seconds(60))) << mark;
        const auto whole = [&] {
            const std::string output = install_.Output();
            const std::size_t at = output.find("\n" + mark);
            const std::size_t end = output.find('\n', at + 1);
            if (at == std::string::npos || end == std::string::npos) {
                return false;
            }
            line = output.substr(at + 1 + mark.size(), end - at - 1 - mark.size());
            return true;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!whole() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // poll
        }
        return line;
    }

    // Asks the running program for the data version: "v<n>" or a failure code.
    std::string Query() {
        const std::string n = std::to_string(++asked_);
        Hand(L"-do:query -n:" + platform::Utf8ToWide(n));
        return Answer("query " + n + ": ");
    }

    // Copies `from` over the catalogue (into the file there, or into a new one after deleting
    // it) as a slow copy does, a little at a time, and queries while the copy is under way: half a
    // file answers (whatever it can say) and stays where it is.
    void CopyWhileQuerying(const std::string& from, bool anew) {
        const std::string bytes = Bytes(from);
        if (anew) {
            fs::remove(catalogue_);
        }
        const std::size_t half = bytes.size() / 2;
        WriteBytes(catalogue_, bytes.substr(0, half));
        std::atomic<bool> answered{false};
        std::thread copier([&] {
            constexpr std::size_t kPiece = 1024;
            std::size_t at = half;
            for (; !answered.load() && at + kPiece < bytes.size(); at += kPiece) {
                WriteBytes(catalogue_, bytes.substr(at, kPiece), std::ios::app);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a slow copy
            }
            WriteBytes(catalogue_, bytes.substr(at), std::ios::app);
        });
        const std::string answer = Query();
        answered = true;
        copier.join();
        EXPECT_FALSE(answer.empty());
        EXPECT_EQ(Bytes(catalogue_), bytes) << answer;
    }

    void Quit(Process& process) {
        Hand(L"-do:quit");
        EXPECT_EQ(process.Wait(), 0);
    }

    platform::testing::ScopedMachine machine_;
    KelvaneInstall install_{machine_, kelvane_test::Package(kListener)};
    std::string catalogue_;
    int asked_ = 0;
};

// A catalogue that appears or is put in place while the program runs is taken up by the next
// query, whatever the program met at its start; a file still being copied is not judged damaged,
// and nothing the user put there is moved aside.
TEST_F(CatalogueInPlace, FilePutInPlaceIsTakenUpByTheNextQuery) {
    const std::string good = Stock(1);
    const std::string put = Stock(7);
    const std::string damaged = machine_.Folder() + "/damaged.dat";
    fs::copy_file(good, damaged);
    kelvane_test::ZeroPages(damaged, 20, 4);
    struct Start {
        const char* name;
        std::function<void()> make;  // what stands at the catalogue's name at the start
        const char* answer;          // what a query answers then
    };
    const std::vector<Start> starts = {
        {"no catalogue file", [&] { fs::remove(catalogue_); }, "0x80070490"},
        {"a damaged catalogue (left in place)",
         [&] { fs::copy_file(damaged, catalogue_, fs::copy_options::overwrite_existing); },
         "0x80070570"},
        {"a file that is no catalogue",
         [&] { WriteBytes(catalogue_, std::string(64 * 1024, 'x')); }, "0x8007000B"},
        {"a good catalogue",
         [&] { fs::copy_file(good, catalogue_, fs::copy_options::overwrite_existing); }, "v1"},
    };
    struct Way {
        const char* name;
        // Puts the catalogue in place; queries in the middle where it can.
        std::function<void()> put;
        const char* answer;  // what the next query answers
    };
    const std::vector<Way> ways = {
        {"built by the build mode",
         [&] {
             EXPECT_EQ(install_.Run(L"-starttype:InitDB -filepath:C:\\catalogue.zip -dbversion:9"),
                       0);
         },
         "v9"},
        {"deleted and copied anew, queried half-way", [&] { CopyWhileQuerying(put, true); }, "v7"},
        // Copied into the file there, the copy stalling half-way: half a file that stays as it is
        // past the settle time reads as damaged; it is told so and left where it is, and the copy
        // finishes into it.
        {"copied in place, stalled half-way",
         [&] {
             const std::string bytes = Bytes(put);
             WriteBytes(catalogue_, bytes.substr(0, bytes.size() / 2));
             Age(catalogue_);
             EXPECT_FALSE(Query().empty());
             WriteBytes(catalogue_, bytes.substr(bytes.size() / 2), std::ios::app);
             EXPECT_EQ(Bytes(catalogue_), bytes);
         },
         "v7"},
        {"renamed over",
         [&] {
             const std::string beside = catalogue_ + ".incoming";
             fs::copy_file(put, beside, fs::copy_options::overwrite_existing);
             fs::rename(beside, catalogue_);
         },
         "v7"},
        {"restored from a backup",
         [&] {
             fs::copy_file(put, catalogue_ + "_bak", fs::copy_options::overwrite_existing);
             const std::wstring name =
                 L"C:\\users\\Public\\Documents\\Galdren Network\\Kelvane\\Profiles\\Data\\"
                 L"Software.dat";
             EXPECT_TRUE(CopyFileW((name + L"_bak").c_str(), name.c_str(), FALSE));
         },
         "v7"},
    };
    for (const Start& start : starts) {
        for (const Way& way : ways) {
            SCOPED_TRACE(std::string(start.name) + ", " + way.name);
            for (const auto& entry : fs::directory_iterator(fs::path(catalogue_).parent_path())) {
                if (entry.path().filename().string().rfind("Software.dat", 0) == 0) {
                    fs::remove_all(entry.path());
                }
            }
            start.make();
            if (fs::exists(catalogue_)) {
                Age(catalogue_);
            }
            Process listener = StartListener();
            EXPECT_EQ(Query(), start.answer);
            const int keptAtStart = DamagedCopies(catalogue_);
            way.put();
            EXPECT_EQ(Query(), way.answer);
            EXPECT_EQ(Query(), way.answer);
            // Only what stood there at the start may be kept aside (the build mode keeps a file
            // that is no catalogue, or a damaged one); what the user put there stays.
            const bool buildKeepsIt =
                std::string(way.name) == "built by the build mode" &&
                (std::string(start.name) == "a file that is no catalogue" ||
                 std::string(start.name) == "a damaged catalogue (left in place)");
            EXPECT_EQ(DamagedCopies(catalogue_), keptAtStart + (buildKeepsIt ? 1 : 0));
            Quit(listener);
        }
    }
}

// Must-install entries (a file that is read without pauses) from id `first`.
std::string MustInstallRows(int first, int count) {
    std::string rows;
    rows.reserve(static_cast<std::size_t>(count) * 32);
    for (int id = first; id < first + count; ++id) {
        rows += "1\t" + std::to_string(id) + "\t1\t" + std::to_string(id) + "\t" +
                std::to_string(id) + "\t1$$$";
    }
    return rows;
}

// The build mode run while an update writes: an update told success holds its rows in the file
// that stands at the catalogue's name afterwards; one that could not reach it is told a
// failure. The build starts at several moments of the update (before its writes, during them).
TEST_F(CatalogueInPlace, UpdateToldSuccessHoldsItsRowsAfterABuild) {
    constexpr int kRows = 200000;
    WriteBytes(machine_.DriveC() + "/insert_mustinstall.txt", MustInstallRows(1000001, kRows));
    const int delaysMs[] = {0, 150, 400, 800, 1500};
    int version = 1;
    for (const int delay : delaysMs) {
        SCOPED_TRACE("build " + std::to_string(delay) + " ms after the update");
        Process listener = StartListener();
        const std::string n = std::to_string(++version);
        Hand(L"-do:update -n:" + platform::Utf8ToWide(n) + L" -file:C:\\insert_mustinstall.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));  // the moment of the build
        const std::wstring build =
            L"-starttype:InitDB -filepath:C:\\catalogue.zip -dbversion:" + std::to_wstring(version);
        EXPECT_EQ(install_.Run(build), 0);
        const std::string end = Answer("end " + n + ": ");
        std::printf("build %d ms after the update: %s\n", delay, end.c_str());
        Quit(listener);
        CatalogueConnection db(catalogue_);
        EXPECT_EQ(db.Number("SELECT dbdata_version FROM db_version"), version);
        const long long kept = db.Number(
            "SELECT count(*) FROM mustinstall_category_software WHERE softcateg_id > 1000000");
        if (end == "0x00000000 " + std::to_string(kRows)) {
            EXPECT_EQ(kept, kRows);
        } else {
            EXPECT_EQ(end.rfind("0x8", 0), 0u) << end;
        }
        db.Exec("DELETE FROM mustinstall_category_software WHERE softcateg_id > 1000000");
    }
}

// A close in the middle of a large update waits a second for the import, then ends it: the
// program ends at once, and the update is written whole or not at all. The update is read (a
// file of pauses), or read at once and being written (a file without pauses).
TEST_F(CatalogueInPlace, CloseDuringALargeUpdateEndsIt) {
    std::string rows;
    for (int id = 100001; id < 120001; ++id) {
        const std::string text = std::to_string(id);
        rows += "1\t" + text + "\tProgram " + text +
                "\t1033\t0\t1\tMaker\t0\treguninst\tHKLM\\SOFTWARE\\P\tDisplayVersion\t\t\t\t\t"
                "A program\tHelp\t\thttp://logo/" +
                text + ".png\t\t1\t1$$$";
    }
    WriteBytes(machine_.DriveC() + "/insert_software.txt", rows);
    constexpr int kEntries = 200000;
    WriteBytes(machine_.DriveC() + "/insert_mustinstall.txt", MustInstallRows(1000001, kEntries));
    struct Update {
        const char* file;
        const char* rows;             // its rows in the file
        std::vector<long long> kept;  // what the file may hold afterwards
    };
    const std::vector<Update> updates = {
        // Its rows take ten seconds to read (a pause every 200): the close does not wait.
        {"insert_software.txt", "SELECT count(*) FROM software WHERE software_id > 100000", {0}},
        {"insert_mustinstall.txt",
         "SELECT count(*) FROM mustinstall_category_software WHERE softcateg_id > 1000000",
         {0, kEntries}},
    };
    for (const Update& update : updates) {
        SCOPED_TRACE(update.file);
        Process listener = StartListener();
        Hand(L"-do:update -n:5 -file:C:\\" + platform::Utf8ToWide(update.file));
        const auto asked = std::chrono::steady_clock::now();
        Hand(L"-do:quit");
        EXPECT_EQ(listener.Wait(6000), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(6));
        CatalogueConnection db(catalogue_);
        const long long kept = db.Number(update.rows);
        EXPECT_NE(std::find(update.kept.begin(), update.kept.end(), kept), update.kept.end())
            << kept;
    }
}

}  // namespace
