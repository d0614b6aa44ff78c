// Bulk insert of 100,000 rows inside one savepoint: through a storage-layer `Database` and
// its statement objects, and through the raw SQLite API with one prepared statement, on the
// same keyed file and connection in the same run. Prints the storage/raw rate ratio.
// Also the room question a checked write asks before it is taken (CheckStoreSpace, sized to
// the write), against the one-row committed write it guards on the same file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "storage/database.h"
#include "storage/record_set.h"
#include "storage/store_inspection.h"

namespace {

constexpr int kRows = 100000;
constexpr char kKey[] = "bench key";

const storage::StatementEntry kStatements[] = {
    {0, L"INSERT INTO $:bulk$(id, name, size, score) VALUES(?1, ?2, ?3, ?4)", 0},
    {0xFFFFFFFF, nullptr, 0},
};

// One keyed file and one connection shared by both benchmarks.
struct BenchFile {
    BenchFile() {
        path = (std::filesystem::temp_directory_path() /
                ("storage_bench_" + std::to_string(::getpid()) + ".db"))
                   .string();
        sqlite3_open(path.c_str(), &db);
        sqlite3_key(db, kKey, static_cast<int>(sizeof(kKey) - 1));
        sqlite3_exec(db, "PRAGMA journal_mode = PERSIST", nullptr, nullptr, nullptr);
    }
    ~BenchFile() {
        sqlite3_close(db);
        std::filesystem::remove(path);
        std::filesystem::remove(path + "-journal");
    }
    void FreshTable() const {
        sqlite3_exec(db,
                     "DROP TABLE IF EXISTS bulk;"
                     "CREATE TABLE bulk(id INTEGER PRIMARY KEY, name NVARCHAR, size BIGINT, "
                     "score DOUBLE)",
                     nullptr, nullptr, nullptr);
    }
    std::string path;
    sqlite3* db = nullptr;
};

BenchFile& File() {
    static BenchFile file;
    return file;
}

void BM_RawSqlite(benchmark::State& state) {
    sqlite3* db = File().db;
    const std::u16string name = u"package name with some length";
    for (auto _ : state) {
        state.PauseTiming();
        File().FreshTable();
        state.ResumeTiming();
        sqlite3_exec(db, "SAVEPOINT Transaction0", nullptr, nullptr, nullptr);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare16_v2(db, u"INSERT INTO bulk(id, name, size, score) VALUES(?1, ?2, ?3, ?4)",
                             -1, &stmt, nullptr);
        for (int i = 0; i < kRows; ++i) {
            sqlite3_bind_int64(stmt, 1, i);
            sqlite3_bind_text16(stmt, 2, name.c_str(), static_cast<int>(name.size() * 2 + 2),
                                SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 3, static_cast<sqlite3_int64>(i) * 4096);
            sqlite3_bind_double(stmt, 4, i * 0.5);
            if (sqlite3_step(stmt) != SQLITE_DONE) {
                state.SkipWithError("raw insert failed");
            }
            sqlite3_reset(stmt);
        }
        sqlite3_finalize(stmt);
        sqlite3_exec(db, "RELEASE Transaction0", nullptr, nullptr, nullptr);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_StorageDatabase(benchmark::State& state) {
    storage::Database database;
    database.Open(File().db, false, kStatements, nullptr);
    storage::RecordSet rs(0);
    storage::ParameterList& params = rs.Parameters();
    params.Set(0, storage::Variant(std::int64_t{0}));
    params.Set(1, storage::Variant(std::wstring(L"package name with some length")));
    params.Set(2, storage::Variant(std::int64_t{0}));
    params.Set(3, storage::Variant(0.0));
    for (auto _ : state) {
        state.PauseTiming();
        File().FreshTable();
        state.ResumeTiming();
        database.Savepoint(0);
        for (int i = 0; i < kRows; ++i) {
            params.At(0)->SetInt64(i);
            params.At(2)->SetInt64(static_cast<std::int64_t>(i) * 4096);
            params.At(3)->SetDouble(i * 0.5);
            if (database.ExecuteStatement(&rs) != 1) {
                state.SkipWithError("storage insert failed");
            }
        }
        database.Release(0);
    }
    state.SetItemsProcessed(state.iterations() * kRows);
}

// The room question for a write of state.range(0) bytes of values beside the bench file.
void BM_StoreSpaceCheck(benchmark::State& state) {
    const std::string host = File().path;
    const std::wstring path = L"Z:" + std::wstring(host.begin(), host.end());
    const auto bytes = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(storage::CheckStoreSpace(path, bytes));
    }
}

// The reference: one row written and committed on its own (the write a check guards).
void BM_RawSqliteOneRowCommit(benchmark::State& state) {
    sqlite3* db = File().db;
    File().FreshTable();
    std::int64_t id = 0;
    for (auto _ : state) {
        const std::string sql = "INSERT INTO bulk(id, name, size, score) VALUES(" +
                                std::to_string(++id) + ", 'package name', 4096, 0.5)";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            state.SkipWithError("raw insert failed");
        }
    }
}

BENCHMARK(BM_RawSqlite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StorageDatabase)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StoreSpaceCheck)->Arg(0)->Arg(4096)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSqliteOneRowCommit)->Unit(benchmark::kMicrosecond);

// Console output plus the ratio of the storage layer's rate to the raw rate.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) {
                continue;
            }
            // The mean of repetitions wins over single runs.
            const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
            if (mean || run.run_type != Run::RT_Aggregate) {
                Rate& rate = rates_[run.run_name.function_name];
                if (mean || !rate.fromMean) {
                    rate = Rate{it->second.value, mean};
                }
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double raw = rates_["BM_RawSqlite"].value;
        const double ours = rates_["BM_StorageDatabase"].value;
        if (raw > 0 && ours > 0) {
            std::printf("storage/raw insert rate: %.1f%% (goal >= 80%%)\n", 100.0 * ours / raw);
        }
    }

  private:
    struct Rate {
        double value = 0;
        bool fromMean = false;
    };
    std::map<std::string, Rate> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
