// Kelvane.exe -starttype:InitDB as real processes: crafted and damaged zips, a large entry,
// kills part-way through a build, and two builds at once. The old catalogue must stay whole.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/utf.h"
#include "storage/catalogue_database.h"
#include "storage/sqlite_text.h"
#include "tests/support/kelvane_install.h"

namespace {

namespace fs = std::filesystem;
using kelvane_test::KelvaneInstall;
using kelvane_test::Package;
using kelvane_test::Process;

// Software rows in the build layout: row number, the 16 columns, logo, priority, flag.
std::string SoftwareRow(int id, const std::string& name) {
    return "1\t" + std::to_string(id) + "\t" + name +
           "\t1033\t0\t1\tpanel\t0\treg\tHKLM\\Software\\" + name +
           "\tDisplayVersion\t\t\t\t\tA program of the test catalogue\thelp\thttp://logo/" +
           std::to_string(id) + ".png\t50\t1$$$\n";
}
std::string VersionRow(int id, int program) {
    const std::string n = std::to_string(id);
    return "1\t" + n + "\t" + std::to_string(program) + "\tname\tnotes\t1\t1." + n +
           "\t0\t1\t255\tcid" + n + "\t1048576\t7\thttp://files/" + n +
           "/setup.exe\t2026-10-01\tsetup.exe\tsetup.exe /S\t1$$$\n";
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Writes a zip (deflated entries, or stored ones) and returns its bytes.
std::string WriteZip(const std::string& path, const Entries& entries, bool store = false) {
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    EXPECT_NE(zip, nullptr);
    for (const auto& [name, data] : entries) {
        zip_fileinfo info{};
        EXPECT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      store ? 0 : Z_DEFLATED, store ? 0 : 1),
                  ZIP_OK);
        EXPECT_EQ(zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())),
                  ZIP_OK);
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return in ? bytes.str() : "<missing>";
}

// Every file and folder under a host folder.
std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.insert(entry.path().string());
    }
    return paths;
}

class CatalogueBuildProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        profiles_ = machine_.DriveC() + "/users/Public/Documents/Galdren Network/Kelvane/Profiles";
        catalogue_ = profiles_ + "/Data/Software.dat";
        fs::create_directories(machine_.DriveC() + "/incoming");
    }

    // Runs a build of C:\incoming\<zip> with the data version; returns the exit code.
    long Build(const std::string& zip, int version) {
        return install_.Run(Arguments(zip, version));
    }
    Process Start(const std::string& zip, int version) {
        return install_.Start(Arguments(zip, version));
    }
    static std::wstring Arguments(const std::string& zip, int version) {
        return L"-starttype:InitDB -filepath:C:\\incoming\\" + platform::Utf8ToWide(zip) +
               L" -dbversion:" + std::to_wstring(version);
    }
    std::string Incoming(const std::string& name) const {
        return machine_.DriveC() + "/incoming/" + name;
    }

    // First column of the first row of `sql` on the keyed catalogue; "<error>" when the file
    // cannot be read.
    std::string Scalar(const std::string& sql) {
        sqlite3* db = nullptr;
        if (storage::OpenDatabaseFile(platform::FromHostPath(catalogue_).c_str(), &db) !=
            SQLITE_OK) {
            sqlite3_close(db);
            return "<error>";
        }
        const std::string key = platform::WideToUtf8(storage::kCatalogueKeyDefault);
        sqlite3_key(db, key.data(), static_cast<int>(key.size()));
        std::string value = "<error>";
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
            value = text != nullptr ? text : "<null>";
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return value;
    }

    platform::testing::ScopedMachine machine_;
    KelvaneInstall install_{machine_, Package("out('loaded') ZUQuit(0)")};
    std::string profiles_;
    std::string catalogue_;
};

TEST_F(CatalogueBuildProcess, CraftedZipsChangeNothing) {
    WriteZip(Incoming("good.zip"), {{"insert_software.txt", SoftwareRow(1, "One")}});
    ASSERT_EQ(Build("good.zip", 1), 0);
    const std::string old = FileBytes(catalogue_);
    std::ofstream(machine_.DriveC() + "/victim.txt") << "kept";

    std::string up;
    for (int i = 0; i < 30; ++i) {
        up += ".../";
    }
    const std::string good =
        WriteZip(Incoming("stored.zip"), {{"insert_software.txt", SoftwareRow(2, "Two")}}, true);
    std::string badCrc = good;
    badCrc[badCrc.find("Two")] = 't';
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases;
    for (const std::string& name :
         {std::string(".../victim.txt"), std::string("..../victim.txt"),
          std::string(".. /victim.txt"), up + "victim.txt", "incoming/" + up + "victim.txt",
          std::string("/victim.txt"), std::string("C:/victim.txt"), std::string("C:victim.txt")}) {
        cases.push_back({"crafted name", WriteZip(Incoming("crafted.zip"),
                                                  {{"insert_software.txt", SoftwareRow(3, "x")},
                                                   {name, "overwritten"}})});
    }
    cases.push_back({"last 10 bytes missing", good.substr(0, good.size() - 10)});
    cases.push_back({"bad CRC", badCrc});
    cases.push_back({"empty zip", std::string("PK\x05\x06", 4) + std::string(18, '\0')});

    const std::set<std::string> before = Tree(machine_.DriveC());
    for (const Case& c : cases) {
        std::ofstream(Incoming("crafted.zip"), std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(Build("crafted.zip", 2), 1) << c.what;
        EXPECT_TRUE(FileBytes(catalogue_) == old) << c.what;
        EXPECT_EQ(FileBytes(machine_.DriveC() + "/victim.txt"), "kept") << c.what;
        // Nothing was written anywhere, and no work folder stayed.
        EXPECT_EQ(Tree(machine_.DriveC()), before) << c.what;
    }
    EXPECT_EQ(Scalar("select dbdata_version from db_version"), "1");
}

TEST_F(CatalogueBuildProcess, LargeEntryIsStreamedWithinBoundedMemory) {
    // 1 GiB of zeros in a zip of about 1 MB, with a cap that lets it be unpacked.
    {
        zipFile zip = zipOpen(Incoming("zeros.zip").c_str(), APPEND_STATUS_CREATE);
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip(zip, "insert_software.txt", &info, nullptr, 0, nullptr, 0,
                                      nullptr, Z_DEFLATED, 1),
                  ZIP_OK);
        const std::string zeros(1 << 20, '\0');
        for (int i = 0; i < 1024; ++i) {
            ASSERT_EQ(zipWriteInFileInZip(zip, zeros.data(), static_cast<unsigned>(zeros.size())),
                      ZIP_OK);
        }
        zipCloseFileInZip(zip);
        zipClose(zip, nullptr);
    }
    fs::create_directories(profiles_);
    std::ofstream(profiles_ + "/config.ini") << "[Catalogue]\r\nMaxEntryMB=2048\r\n";
    // It holds no record: the build fails, with its memory far below the entry's size.
    EXPECT_EQ(Build("zeros.zip", 1), 1);
    rusage usage{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &usage), 0);
    constexpr long kPeakKiB = 400 * 1024;
    EXPECT_LT(usage.ru_maxrss, kPeakKiB);
    EXPECT_FALSE(fs::exists(catalogue_));

    // With the default cap the entry is refused before it is unpacked.
    fs::remove(profiles_ + "/config.ini");
    EXPECT_EQ(Build("zeros.zip", 1), 1);
    EXPECT_EQ(Tree(machine_.DriveC() + "/incoming"),
              (std::set<std::string>{Incoming("zeros.zip")}));
}

class CatalogueBuildKill : public CatalogueBuildProcess {
  protected:
    // A generated catalogue of `programs` programs with two versions each.
    void WriteCatalogue(const std::string& zip, int programs, const std::string& tag) {
        std::string software;
        std::string versions;
        for (int id = 1; id <= programs; ++id) {
            software += SoftwareRow(id, tag + std::to_string(id));
            versions += VersionRow(id * 10 + 1, id) + VersionRow(id * 10 + 2, id);
        }
        WriteZip(Incoming(zip),
                 {{"insert_software.txt", software}, {"insert_software_version.txt", versions}});
    }
    // Waits until the condition holds or the process ended; true when it holds.
    static bool WaitFor(Process& process, const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (process.Wait(0) != -1 || std::chrono::steady_clock::now() > end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll
        }
        return true;
    }
};

TEST_F(CatalogueBuildKill, KillAtAnyMomentLeavesTheOldCatalogueWhole) {
    constexpr int kPrograms = 8000;  // a catalogue file of about 7 MB
    WriteCatalogue("first.zip", 100, "First ");
    ASSERT_EQ(Build("first.zip", 1), 0);
    const std::string old = FileBytes(catalogue_);
    WriteCatalogue("second.zip", kPrograms, "Second ");

    const std::string newFile = catalogue_ + "_new";
    const struct {
        const char* moment;
        std::function<bool()> reached;
    } moments[] = {
        {"at once", [] { return true; }},
        {"while unpacking", [&] { return fs::exists(newFile) && Tree(Incoming("")).size() > 3; }},
        {"while importing",
         [&] {
             std::error_code ec;
             return fs::file_size(newFile, ec) > (1u << 20) && !ec;
         }},
        {"late in the import",
         [&] {
             std::error_code ec;
             return fs::file_size(newFile, ec) > (4u << 20) && !ec;
         }},
    };
    int killed = 0;
    for (const auto& m : moments) {
        Process build = Start("second.zip", 2);
        if (WaitFor(build, m.reached)) {
            ++killed;
        }
        build.Kill();
        build.Wait();
        // The old catalogue is the same file, opens and passes its check.
        EXPECT_TRUE(FileBytes(catalogue_) == old) << m.moment;
        EXPECT_EQ(Scalar("pragma integrity_check"), "ok") << m.moment;
        EXPECT_EQ(Scalar("select dbdata_version from db_version"), "1") << m.moment;
        EXPECT_EQ(Scalar("select count(*) from software"), "100") << m.moment;
    }
    EXPECT_EQ(killed, 4);

    // The next build succeeds over whatever the killed ones left (a whole build of the large
    // catalogue: a deadline for a loaded machine, not a measure).
    ASSERT_EQ(Start("second.zip", 2).Wait(300000), 0);
    EXPECT_EQ(Scalar("pragma integrity_check"), "ok");
    EXPECT_EQ(Scalar("select count(*) from software"), std::to_string(kPrograms));
    EXPECT_EQ(Scalar("select count(*) from software_versions"), std::to_string(2 * kPrograms));
    EXPECT_EQ(Scalar("select dbdata_version from db_version"), "2");
    EXPECT_FALSE(fs::exists(newFile));
}

// Two builds at once, in one runtime folder or in two (the lock lies beside the catalogue, not
// in the runtime folder): one builds, the other waits for it and then finds the catalogue
// current; neither fails or deletes the other's new file.
TEST_F(CatalogueBuildKill, TwoBuildsTogetherLeaveOneGoodCatalogue) {
    WriteCatalogue("a.zip", 3000, "A ");
    WriteCatalogue("b.zip", 2000, "B ");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string shared = runtime != nullptr ? runtime : "";
    const int version = 5;
    for (const bool ownRuntime : {false, true}) {
        SCOPED_TRACE(ownRuntime ? "two runtime folders" : "one runtime folder");
        fs::remove(catalogue_);
        Process a = Start("a.zip", version);
        if (ownRuntime) {
            const std::string other = machine_.Folder() + "/runtime-b";
            fs::create_directories(other);
            fs::permissions(other, fs::perms::owner_all, fs::perm_options::replace);
            setenv("XDG_RUNTIME_DIR", other.c_str(), 1);
        }
        Process b = Start("b.zip", version);
        if (runtime != nullptr) {
            setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);
        }
        EXPECT_EQ(a.Wait(120000), 0);
        EXPECT_EQ(b.Wait(120000), 0);
        EXPECT_EQ(Scalar("pragma integrity_check"), "ok");
        EXPECT_EQ(Scalar("select dbdata_version from db_version"), std::to_string(version));
        const std::string count = Scalar("select count(*) from software");
        EXPECT_TRUE(count == "3000" || count == "2000") << count;
        const std::string first =
            Scalar("select software_name from software where software_id = 1");
        EXPECT_EQ(first.substr(0, 2), count == "3000" ? "A " : "B ");
    }
}

}  // namespace
