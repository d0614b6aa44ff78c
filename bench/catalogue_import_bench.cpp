// Import of 20,000 programs and 60,000 versions from generated catalogue files, with the
// throttle pauses set to zero: the full road (worker threads parse the files, the handler
// writes the lists through a catalogue transaction and write commands on the serial
// processor) against one raw SQLite insert per row with prepared statements, on the same keyed
// file with the same tables and indexes, in the same run; both open their file untimed. Also times
// the database-build start mode on the sample catalogue. Prints the import/raw rate ratio. Each
// list is written when its message arrives, as the software manager's handler does, so one file's
// writes overlap the other's parsing. Opening covers the catalogue's open hook (its tables).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "storage/catalogue_database.h"
#include "storage/command_processor_hub.h"
#include "storage/import/catalogue_builder.h"
#include "storage/import/catalogue_import.h"
#include "storage/import/tests/zip_writer.h"
#include "storage/import/transaction_import_writer.h"
#include "storage/message_window.h"
#include "storage/sqlite_text.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPrograms = 20000;
constexpr int kVersionsPerProgram = 3;
constexpr int kRows = kPrograms * (1 + kVersionsPerProgram);

struct Machine {
    Machine() {
        data = platform::FromHostPath(machine.DriveC() + "/ProgramData/Velmora/Data");
        profiles = platform::FromHostPath(machine.DriveC() + "/ProgramData/Velmora/Profiles");
        SHCreateDirectoryExW(nullptr, data.c_str(), nullptr);
        SHCreateDirectoryExW(nullptr, profiles.c_str(), nullptr);
        folder = machine.DriveC() + "/downloads";
        std::filesystem::create_directories(folder);
        // Run-time layouts: complete software file (29 fields) and versions (20 + tab).
        std::ofstream software(folder + "/insert_all_software.txt", std::ios::binary);
        std::ofstream versions(folder + "/insert_all_software_version.txt", std::ios::binary);
        for (int id = 1; id <= kPrograms; ++id) {
            const std::string n = std::to_string(id);
            software << "\n"
                     << n << "\t" << n << "\tProgram " << n << "\t1033\t0\t" << id % 12
                     << "\tPanel\t0\treg\tHKLM\\Software\\Program" << n
                     << "\tDisplayVersion\t\t\t\t\tA program for the benchmark\tHelp\tX\t"
                     << id % 50 << "\t" << id % 7 << "\t" << id % 5
                     << "\tX\tX\tX\tX\thttp://icons.example.invalid/" << n << ".png\tX\t"
                     << id % 100 << "\t1$$$";
            for (int v = 1; v <= kVersionsPerProgram; ++v) {
                const std::string vid = std::to_string(id * 10 + v);
                versions << "\n"
                         << vid << "\t" << vid << "\t" << n << "\tProgram " << n << " 1." << v
                         << "\tRelease notes\t" << v << "\t1." << v << ".0\t0\t1\t255\tcid" << vid
                         << "\t" << 1048576 * v << "\t" << id << "\thttp://files.example.invalid/"
                         << vid << "/setup.exe\tX\t2026-10-01\t1\tX\tsetup.exe\tsetup.exe /S\t$$$";
            }
        }
    }
    std::wstring Path(const char* name) const {
        return platform::FromHostPath(folder + "/" + name);
    }
    std::wstring Catalogue() const { return data + L"\\Software.dat"; }

    platform::testing::ScopedMachine machine;
    std::wstring data;
    std::wstring profiles;
    std::string folder;
};

Machine& TheMachine() {
    static Machine machine;
    return machine;
}

void RemoveCatalogue() {
    std::string host;
    platform::ToHostPath(TheMachine().Catalogue().c_str(), host);
    std::filesystem::remove(host);
    std::filesystem::remove(host + "-journal");
}

// The software manager's side: window, hub, catalogue, import messages.
class Manager : public storage::ISoftwareMgrAccess,
                public storage::MessageMap,
                public storage::ICommandProcessorListener {
  public:
    Manager() {
        storage::OpenCatalogue(TheMachine().data, TheMachine().profiles, database_, nullptr);
        // The open hook (key derivation on the first page, the tables) belongs to opening the
        // file, as the raw reference's untimed table creation does; the running program has
        // long run it when an import starts. Run here, before the worker exists.
        database_.RunOpenHook();
        hub_ = std::make_unique<storage::CommandProcessorHub>(this);
        window_.Create();
        hub_->Start();
    }
    ~Manager() {
        hub_->SignalStop();
        hub_->Stop();
        hub_.reset();
        window_.DestroyIfCreated();
        database_.Close();
    }
    storage::MessageWindow* GetMessageWindow() override { return &window_; }
    storage::Database* GetCatalogueDatabase() override { return &database_; }
    BOOL ProcessWindowMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override {
        if (message >= storage::kImportFirstMessage && message < storage::kImportFinishedMessage) {
            Apply(message);
            result = 0;
            return TRUE;
        }
        return hub_ != nullptr &&
               hub_->ProcessWindowMessage(hwnd, message, wParam, lParam, result, mapId);
    }

    // Imports both files and waits for both commits; false on any failure. Each parsed list is
    // written as soon as its message arrives, as the software manager's handler does.
    bool Import() {
        storage::CCatalogueImporter importer(window_.Handle(), TheMachine().data, 0);
        importer_ = &importer;
        committed_ = 0;
        ok_ = true;
        importer.UpdateDB(TheMachine().Path("insert_all_software.txt").c_str(), 1);
        importer.UpdateDB(TheMachine().Path("insert_all_software_version.txt").c_str(), 1);
        const bool done =
            platform::testing::PumpUntil([&] { return committed_ == 2 || !ok_; }, 300s);
        importer_ = nullptr;
        if (!done) {
            std::fprintf(stderr, "files not imported in time\n");
        }
        return done && ok_;
    }

  private:
    storage::CCatalogueDatabase database_;
    std::unique_ptr<storage::CommandProcessorHub> hub_;
    storage::MessageWindow window_{this};
    storage::CCatalogueImporter* importer_ = nullptr;
    std::map<UINT, std::unique_ptr<storage::CTransactionImportWriter>> writers_;
    int committed_ = 0;
    bool ok_ = true;

    void Apply(UINT message) {
        if (importer_ == nullptr) {
            return;
        }
        // One writer per kind, kept while its file is written a slice per message.
        std::unique_ptr<storage::CTransactionImportWriter>& writer = writers_[message];
        if (!writer) {
            writer = std::make_unique<storage::CTransactionImportWriter>(
                hub_.get(), &database_,
                [this](HRESULT hr, DWORD, const std::wstring&, std::size_t) {
                    ++committed_;
                    ok_ = ok_ && SUCCEEDED(hr);
                });
        }
        const HRESULT hr = importer_->ApplyImportList(message, *writer);
        if (FAILED(hr)) {
            std::fprintf(stderr, "writing the list of message %u failed: 0x%08x\n", message,
                         static_cast<unsigned>(hr));
            ok_ = false;
        }
    }
};

void BM_CatalogueImport(benchmark::State& state) {
    TheMachine();
    for (auto _ : state) {
        // Opening the keyed file (key derivation, tables) is set up outside the timer, as the
        // raw reference does.
        state.PauseTiming();
        RemoveCatalogue();
        auto manager = std::make_unique<Manager>();
        state.ResumeTiming();
        if (!manager->Import()) {
            state.SkipWithError("import failed");
            break;
        }
        manager.reset();
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The same rows, inserted with one prepared statement per table into the same keyed file.
void BM_RawSqlite(benchmark::State& state) {
    TheMachine();
    const std::string key = storage::ReadCatalogueKey(TheMachine().profiles);
    for (auto _ : state) {
        state.PauseTiming();
        RemoveCatalogue();
        sqlite3* db = nullptr;
        storage::OpenDatabaseFile(TheMachine().Catalogue().c_str(), &db);
        sqlite3_key(db, key.data(), static_cast<int>(key.size()));
        sqlite3_exec(
            db,
            "PRAGMA journal_mode = PERSIST;"
            "create table software(software_id INT primary key, software_name "
            "NVARCHAR, software_language INT, software_flag INT, software_category_id "
            "INT, software_panel NVARCHAR, software_updateto INT, software_getversion_type "
            "NVARCHAR, software_getversion_path NVARCHAR, software_getversion_key "
            "NVARCHAR, software_getversion_extract NVARCHAR, software_getversion_format "
            "NVARCHAR, software_getversion_verb NVARCHAR, software_base_edition NVARCHAR, "
            "software_summary TEXT, software_helpstring NVARCHAR, software_logourl "
            "NVARCHAR, software_score DOUBLE, software_praise INT, software_medium INT, "
            "software_criticize INT, software_priority INT);"
            "create table software_versions(softver_id INT primary key, "
            "softver_software_id INT, softver_name NVARCHAR, softver_introduce NVARCHAR, "
            "softver_revision NVARCHAR, softver_version NVARCHAR, softver_preverid INT, "
            "softver_porperty INT, softver_systems INT, softver_downloadtimes INT, "
            "softver_filecid NVARCHAR, softver_filesize BIGINT, softver_downloadurl "
            "NVARCHAR, softver_updatetime NVARCHAR, softver_normalinstallcmd NVARCHAR, "
            "softver_slientinstallcmd NVARCHAR);"
            // The catalogue's own index on each id column, as the stored file has it.
            "create index softwareIndex on software(software_id);"
            "create index software_versionsIndex on software_versions(softver_id)",
            nullptr, nullptr, nullptr);
        state.ResumeTiming();
        auto text = [](sqlite3_stmt* s, int i, const std::string& v) {
            sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        };
        sqlite3_exec(db, "begin", nullptr, nullptr, nullptr);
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
        for (int id = 1; id <= kPrograms; ++id) {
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
            for (int i = 11; i <= 14; ++i) {
                text(software, i, "");
            }
            text(software, 15, "A program for the benchmark");
            text(software, 16, "Help");
            text(software, 17, "http://icons.example.invalid/" + n + ".png");
            sqlite3_bind_double(software, 18, 5.0);
            sqlite3_bind_int(software, 19, id % 50);
            sqlite3_bind_int(software, 20, id % 7);
            sqlite3_bind_int(software, 21, id % 5);
            sqlite3_bind_int(software, 22, id % 100);
            sqlite3_step(software);
            sqlite3_reset(software);
            for (int v = 1; v <= kVersionsPerProgram; ++v) {
                const std::string vid = std::to_string(id * 10 + v);
                sqlite3_bind_int(version, 1, id * 10 + v);
                sqlite3_bind_int(version, 2, id);
                text(version, 3, "Program " + n + " 1." + std::to_string(v));
                text(version, 4, "Release notes");
                text(version, 5, std::to_string(v));
                text(version, 6, "1." + std::to_string(v) + ".0");
                sqlite3_bind_int(version, 7, 0);
                sqlite3_bind_int(version, 8, 1);
                sqlite3_bind_int(version, 9, 255);
                sqlite3_bind_int(version, 10, id);
                text(version, 11, "cid" + vid);
                sqlite3_bind_int64(version, 12, 1048576LL * v);
                text(version, 13, "http://files.example.invalid/" + vid + "/setup.exe");
                text(version, 14, "2026-10-01");
                text(version, 15, "setup.exe");
                text(version, 16, "setup.exe /S");
                if (sqlite3_step(version) != SQLITE_DONE) {
                    state.SkipWithError("raw insert failed");
                }
                sqlite3_reset(version);
            }
        }
        sqlite3_finalize(software);
        sqlite3_finalize(version);
        sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The database-build start mode on the sample catalogue (unpack, import, delete).
void BM_BuildSampleCatalogue(benchmark::State& state) {
    TheMachine();
    storage::testing::ZipEntries entries;
    const std::string folder = std::string(VELMORA_SAMPLES_DIR) + "/catalogue/build";
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(file.path(), std::ios::binary);
        entries.emplace_back(file.path().filename().string(),
                             std::string(std::istreambuf_iterator<char>(in), {}));
    }
    const std::wstring zip = platform::FromHostPath(TheMachine().folder + "/sample.zip");
    storage::testing::WriteZip(zip, entries);
    const std::string key = storage::ReadCatalogueKey(TheMachine().profiles);
    for (auto _ : state) {
        state.PauseTiming();
        RemoveCatalogue();
        Sleep(2);  // a fresh work folder name (milliseconds) for each build
        state.ResumeTiming();
        std::wstring message;
        if (storage::RunCatalogueBuild(TheMachine().data, key, zip, 1, message) != 0) {
            state.SkipWithError("build failed");
        }
    }
}

BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CatalogueImport)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BuildSampleCatalogue)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Both sides write the same rows per iteration, so their row rates stand as their times do.
    const double raw = reporter.times["BM_RawSqlite/iterations:3/real_time"];
    const double ours = reporter.times["BM_CatalogueImport/iterations:3/real_time"];
    if (raw > 0 && ours > 0) {
        std::printf("import/raw row rate (wall clock): %.1f%% (goal >= 80%%)\n",
                    100.0 * raw / ours);
    }
    benchmark::Shutdown();
    return 0;
}
