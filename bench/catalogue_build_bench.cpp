// The database-build start mode (unpack, import in pieces, write the new file, rename) on a
// generated catalogue of N programs with one version each, against raw SQLite inserts of the
// same rows with prepared statements into a keyed file, in the same run. Reports the peak
// resident memory each one added (peak_MiB) and prints the build/raw time ratio; run with
// N = 50,000 and 200,000 to see whether the build's peak grows with the zip.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "storage/catalogue_database.h"
#include "storage/import/catalogue_builder.h"
#include "storage/import/tests/zip_writer.h"
#include "storage/sqlite_text.h"

namespace {

// Builds one software line of tab-separated fields ending in "1$$$\n". For id 5 it starts
// "1\t5\tProgram 5\t1033\t0\t5\tPanel", where the second 5 is id % 12.
std::string SoftwareRow(int id) {
    const std::string n = std::to_string(id);
    return "1\t" + n + "\tProgram " + n + "\t1033\t0\t" + std::to_string(id % 12) +
           "\tPanel\t0\treg\tHKLM\\Software\\Program" + n +
           "\tDisplayVersion\t\t\t\t\tA program for the benchmark\tHelp\thttp://icons.example."
           "invalid/" +
           n + ".png\t" + std::to_string(id % 100) + "\t1$$$\n";
}
// The version id and the program id are both id, so each program gets exactly one version. The
// download-count field is id % 1000.
std::string VersionRow(int id) {
    const std::string n = std::to_string(id);
    return "1\t" + n + "\t" + n + "\tProgram " + n + " 1.0\tRelease notes\t1\t1.0." + n +
           "\t0\t1\t255\tcid" + n + "\t1048576\t" + std::to_string(id % 1000) +
           "\thttp://files.example.invalid/" + n +
           "/setup.exe\t2026-10-01\tsetup.exe\tsetup.exe "
           "/S\t1$$$\n";
}

// Peak resident memory (VmHWM) in KiB, and its reset to the current size.
long PeakKiB() {
    // The first line starting with "VmHWM:" is found, substr(6) drops that label, and stol skips
    // the spaces and stops at " kB". The result is 0 when no such line exists.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}
// The current resident size (VmRSS) in KiB serves as each iteration's baseline, read with the same
// parsing as PeakKiB.
long ResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}
// Returns freed memory to the system first, so what a run reuses counts as added.
void ResetPeak() {
    // malloc_trim(0) hands free heap pages back to the system, so the resident size and the
    // baseline drop first.
    malloc_trim(0);
    // Writing "5" to clear_refs resets the kernel's VmHWM to the current resident size, so the
    // peak read after the run covers only that run.
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Creates the catalogue data folder under drive C (SHCreateDirectoryExW also creates missing
// parents) and a host folder for the generated zips.
struct Machine {
    Machine() {
        data = platform::FromHostPath(machine.DriveC() + "/ProgramData/Velmora/Data");
        SHCreateDirectoryExW(nullptr, data.c_str(), nullptr);
        folder = machine.DriveC() + "/incoming";
        std::filesystem::create_directories(folder);
    }
    // The zip of N programs, made once per N.
    std::wstring Zip(int programs) {
        // The file name carries the program count, so each N's zip is generated once and later
        // iterations and runs reuse it.
        const std::string path = folder + "/catalogue" + std::to_string(programs) + ".zip";
        if (!std::filesystem::exists(path)) {
            std::string software;
            std::string versions;
            for (int id = 1; id <= programs; ++id) {
                software += SoftwareRow(id);
                versions += VersionRow(id);
            }
            // The zip holds two entries, insert_software.txt and insert_software_version.txt,
            // built from N rows each.
            storage::testing::WriteZip(
                platform::FromHostPath(path),
                {{"insert_software.txt", software}, {"insert_software_version.txt", versions}});
        }
        return platform::FromHostPath(path);
    }
    // Deletes Software.dat and Software.dat_bak so every iteration starts with no catalogue.
    // std::filesystem::remove returns false rather than failing when a file is absent.
    void RemoveCatalogue() {
        std::string host;
        platform::ToHostPath((data + L"\\Software.dat").c_str(), host);
        std::filesystem::remove(host);
        std::filesystem::remove(host + "_bak");
    }

    platform::testing::ScopedMachine machine;
    std::wstring data;
    std::string folder;
    // The default catalogue key as UTF-8, used both by the build and by sqlite3_key in the raw
    // side, so both produce the same kind of keyed file.
    const std::string key = platform::WideToUtf8(storage::kCatalogueKeyDefault);
};

// The function-local static creates one machine on first use, shared by every benchmark and
// argument.
Machine& TheMachine() {
    static Machine machine;
    return machine;
}

// Each iteration deletes the old file, resets the peak and reads the baseline untimed, then times
// one build. added keeps the largest peak minus baseline over the iterations. For example, a
// baseline of 80,000 KiB and a peak of 150,000 KiB give 70,000 KiB, about 68.4 MiB.
void BM_BuildCatalogue(benchmark::State& state) {
    Machine& m = TheMachine();
    const int programs = static_cast<int>(state.range(0));
    const std::wstring zip = m.Zip(programs);
    long added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        m.RemoveCatalogue();
        ResetPeak();
        const long before = ResidentKiB();
        state.ResumeTiming();
        std::wstring message;
        // A nonzero result marks the benchmark as failed and leaves the loop, so no peak is
        // recorded for that iteration.
        if (storage::RunCatalogueBuild(m.data, m.key, zip, 1, message) != 0) {
            state.SkipWithError("build failed");
            break;
        }
        // The peak is read while timing runs, so the cost of parsing /proc is inside the measured
        // time.
        added = std::max(added, PeakKiB() - before);
    }
    state.counters["peak_MiB"] = static_cast<double>(added) / 1024.0;
    // Each program adds one software row and one version row, hence programs * 2 items per
    // iteration.
    state.SetItemsProcessed(state.iterations() * programs * 2);
}

// Writes the same programs with two prepared INSERT OR REPLACE statements into a file opened and
// keyed like the build's, with the same untimed reset and peak measurement per iteration.
void BM_RawSqlite(benchmark::State& state) {
    Machine& m = TheMachine();
    const int programs = static_cast<int>(state.range(0));
    long added = 0;
    for (auto _ : state) {
        state.PauseTiming();
        m.RemoveCatalogue();
        ResetPeak();
        const long before = ResidentKiB();
        state.ResumeTiming();
        sqlite3* db = nullptr;
        storage::OpenDatabaseFile((m.data + L"\\Software.dat").c_str(), &db);
        sqlite3_key(db, m.key.data(), static_cast<int>(m.key.size()));
        sqlite3_exec(db,
                     "create table software(software_id INT primary key unique, software_name "
                     "NVARCHAR, software_language INT, software_flag INT, software_category_id "
                     "INT, software_panel NVARCHAR, software_updateto INT, "
                     "software_getversion_type NVARCHAR, software_getversion_path NVARCHAR, "
                     "software_getversion_key NVARCHAR, software_getversion_extract NVARCHAR, "
                     "software_getversion_format NVARCHAR, software_getversion_verb NVARCHAR, "
                     "software_base_edition NVARCHAR, software_summary TEXT, "
                     "software_helpstring NVARCHAR, software_score DOUBLE, software_praise INT, "
                     "software_medium INT, software_criticize INT, software_logourl NVARCHAR, "
                     "software_priority INT);"
                     "create table software_versions(softver_id INT primary key unique, "
                     "softver_software_id INT, softver_name NVARCHAR, softver_introduce "
                     "NVARCHAR, softver_revision NVARCHAR, softver_version NVARCHAR, "
                     "softver_preverid INT, softver_porperty INT, softver_systems INT, "
                     "softver_filecid NVARCHAR, softver_filesize BIGINT, softver_downloadtimes "
                     "INT, softver_downloadurl NVARCHAR, softver_updatetime NVARCHAR, "
                     "softver_normalinstallcmd NVARCHAR, softver_slientinstallcmd NVARCHAR)",
                     nullptr, nullptr, nullptr);
        // SQLITE_TRANSIENT makes SQLite copy the text, which the temporary strings passed in here
        // require, since they are destroyed when the call returns.
        auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
            sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        };
        sqlite3_stmt* software = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO software VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                           "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)",
                           -1, &software, nullptr);
        sqlite3_stmt* version = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO software_versions VALUES(?1, ?2, ?3, ?4, ?5, "
                           "?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
                           -1, &version, nullptr);
        // One transaction per table. The "commit; begin" between the loops commits all software
        // rows before the version rows are written.
        sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
        for (int id = 1; id <= programs; ++id) {
            const std::string n = std::to_string(id);
            sqlite3_bind_int(software, 1, id);
            text(software, 2, "Program " + n);
            sqlite3_bind_int(software, 3, 1033);
            sqlite3_bind_int(software, 4, 0);
            sqlite3_bind_int(software, 5, id % 12);
            text(software, 6, "Panel");
            sqlite3_bind_int(software, 7, 0);
            text(software, 8, "reg");
            text(software, 9, "HKLM\\Software\\Program" + n);
            text(software, 10, "DisplayVersion");
            // Parameters 11 to 14 are bound as empty text, matching the four empty fields after
            // DisplayVersion in SoftwareRow.
            for (int i = 11; i <= 14; ++i) {
                text(software, i, "");
            }
            text(software, 15, "A program for the benchmark");
            text(software, 16, "Help");
            sqlite3_bind_double(software, 17, 0.0);
            for (int i = 18; i <= 20; ++i) {
                sqlite3_bind_int(software, i, 0);
            }
            text(software, 21, "http://icons.example.invalid/" + n + ".png");
            sqlite3_bind_int(software, 22, id % 100);
            // sqlite3_reset readies the statement for the next row. Every parameter is bound again
            // on each pass anyway.
            sqlite3_step(software);
            sqlite3_reset(software);
        }
        sqlite3_exec(db, "commit; begin", nullptr, nullptr, nullptr);
        for (int id = 1; id <= programs; ++id) {
            const std::string n = std::to_string(id);
            sqlite3_bind_int(version, 1, id);
            sqlite3_bind_int(version, 2, id);
            text(version, 3, "Program " + n + " 1.0");
            text(version, 4, "Release notes");
            text(version, 5, "1");
            text(version, 6, "1.0." + n);
            sqlite3_bind_int(version, 7, 0);
            sqlite3_bind_int(version, 8, 1);
            sqlite3_bind_int(version, 9, 255);
            text(version, 10, "cid" + n);
            sqlite3_bind_int64(version, 11, 1048576);
            sqlite3_bind_int(version, 12, id % 1000);
            text(version, 13, "http://files.example.invalid/" + n + "/setup.exe");
            text(version, 14, "2026-10-01");
            text(version, 15, "setup.exe");
            text(version, 16, "setup.exe /S");
            // A failed version insert marks the benchmark as failed, but the loop goes on
            // inserting the remaining rows.
            if (sqlite3_step(version) != SQLITE_DONE) {
                state.SkipWithError("raw insert failed");
            }
            sqlite3_reset(version);
        }
        sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        sqlite3_finalize(software);
        sqlite3_finalize(version);
        sqlite3_close(db);
        // The peak is read after close, so it includes the final commit and the release of the
        // connection.
        added = std::max(added, PeakKiB() - before);
    }
    state.counters["peak_MiB"] = static_cast<double>(added) / 1024.0;
    state.SetItemsProcessed(state.iterations() * programs * 2);
}

// UseRealTime adds "/real_time" to the run names and Iterations(2) adds "/iterations:2".
// RatioReporter's lookup keys depend on both parts.
BENCHMARK(BM_RawSqlite)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK(BM_BuildCatalogue)
    ->Arg(50000)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// Records each run's time by its full name while the console output proceeds, then prints the
// build/raw time ratio for each program count once all runs are done.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // GetAdjustedRealTime is in the benchmark's unit (milliseconds here). Both sides use
            // that unit, so the ratio is unaffected.
            seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* n : {"50000", "200000"}) {
            // operator[] yields 0 for a name that never ran, for example when a filter excluded
            // it, and the raw > 0 and build > 0 test then skips that line.
            const double raw =
                seconds_[std::string("BM_RawSqlite/") + n + "/iterations:2/real_time"];
            const double build =
                seconds_[std::string("BM_BuildCatalogue/") + n + "/iterations:2/real_time"];
            if (raw > 0 && build > 0) {
                // For example, a raw time of 400 ms and a build time of 1000 ms print 2.50x.
                std::printf("build/raw time, %s programs: %.2fx\n", n, build / raw);
            }
        }
    }

  private:
    std::map<std::string, double> seconds_;
};

}  // namespace

// RatioReporter replaces the default console reporter so the ratios print after the normal table.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
