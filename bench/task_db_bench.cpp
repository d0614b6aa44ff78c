// 100,000 tasks inserted (task row and P2SP row, one savepoint) and their status updated,
// through the task database's commands and through the raw SQLite binding with the same
// statements and values, each on a fresh TaskDb.dat of its own in the same run. Prints the
// task-database/raw rate ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/core/taskdb/sqlite_api.h"
#include "download/core/taskdb/task_database.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "storage/record_set.h"
#include "storage/sqlite_text.h"
#include "storage/statement_objects.h"

namespace {

using download::SqliteApi;
using download::TaskDatabase;
using storage::Variant;

// Rows per iteration: each iteration inserts this many task rows and as many P2SP rows, then runs
// this many status updates.
constexpr int kTasks = 100000;
// SQLite's SQLITE_DONE result code. Any other step result on an insert or update marks the raw
// benchmark failed.
constexpr int kDone = 101;

// Values of one task; text columns as the manager holds them.
struct TaskValues {
    std::wstring savePath = L"C:\\Users\\someone\\Downloads";
    std::wstring url = L"http://downloads.example.com/files/setup-1.2.3.exe";
    std::wstring referenceUrl = L"http://www.example.com/download.html";
    std::wstring name = L"setup-1.2.3.exe";
    std::wstring cookie = L"session=abcdef";
};

// Setup shared by both benchmarks. It points the SQLite loader at the program folder and creates
// the two drive-C folders, so each benchmark opens a TaskDb.dat of its own.
struct Machine {
    Machine() {
        SqliteApi::Instance().SetLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
        for (const char* folder : {"/raw", "/ours"}) {
            std::filesystem::create_directories(machine.DriveC() + folder);
        }
    }
    // Kept alive for the whole run because both database files live on its drive C.
    platform::testing::ScopedMachine machine;
};

// The function-local static is built on the first call, by whichever benchmark runs first, and
// lasts until exit. Both benchmarks call this before opening a database.
Machine& TheMachine() {
    static Machine machine;
    return machine;
}

// Runs between iterations with timing paused, so every iteration inserts ids 1..kTasks into empty
// tables. The result of exec is not checked.
void Fresh(TaskDatabase& db) {
    SqliteApi::Instance().exec(db.Handle(), "DELETE FROM TaskBase; DELETE FROM P2spTask", nullptr,
                               nullptr, nullptr);
}

// Expands statement template id into the SQL the task database runs, converted to UTF-16 for
// prepare16_v2. Ids 0, 2 and 21 are the same ones BM_TaskDatabase builds its record sets from.
std::u16string Expanded(const TaskDatabase& db, std::uint32_t id) {
    std::wstring text;
    storage::StatementTemplate::Expand(db, download::kTaskDbStatements[id].sql, text, nullptr);
    return storage::ToUtf16(text);
}

void BM_RawBinding(benchmark::State& state) {
    TheMachine();
    TaskDatabase db;
    if (download::OpenTaskDatabase(L"C:\\raw", db) != S_OK) {
        state.SkipWithError("open failed");
        return;
    }
    SqliteApi& api = SqliteApi::Instance();
    sqlite3* handle = db.Handle();
    const TaskValues values;
    // The same 20-byte content id and 4-byte header as the other benchmark, so both paths write
    // identical rows.
    const std::vector<std::uint8_t> cid(20, 0x5A);
    const std::vector<std::uint8_t> header{'A', ':', ' ', 'b'};
    // SQLite's SQLITE_TRANSIENT value, which makes SQLite copy each text or blob before the bind
    // returns. The text lambda depends on this, because its UTF-16 buffer is destroyed when the
    // lambda returns.
    const auto transient = reinterpret_cast<SqliteApi::Destructor>(-1);
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(db);
        state.ResumeTiming();
        sqlite3_stmt* insertTask = nullptr;
        sqlite3_stmt* insertP2sp = nullptr;
        sqlite3_stmt* update = nullptr;
        // All three statements are prepared and finalized inside every timed iteration. Their
        // return codes are not checked.
        api.prepare16_v2(handle, Expanded(db, 0).c_str(), -1, &insertTask, nullptr);
        api.prepare16_v2(handle, Expanded(db, 2).c_str(), -1, &insertP2sp, nullptr);
        api.prepare16_v2(handle, Expanded(db, 21).c_str(), -1, &update, nullptr);
        const auto text = [&](sqlite3_stmt* stmt, int index, const std::wstring& value) {
            const std::u16string units = storage::ToUtf16(value);
            // The byte count includes the terminator: L"setup-1.2.3.exe" has 15 units, so 32
            // bytes. An empty string is passed with 0 bytes.
            api.bind_text16(stmt, index, units.c_str(),
                            units.empty() ? 0 : static_cast<int>(units.size() * 2 + 2), transient);
        };
        // One savepoint covers every insert and update of an iteration and is released after the
        // update loop, like db.Savepoint(0) and Release(0) in BM_TaskDatabase.
        api.exec(handle, "SAVEPOINT Transaction0", nullptr, nullptr, nullptr);
        for (int i = 1; i <= kTasks; ++i) {
            // SQLite parameters count from 1. The order here follows the record set's slots 0 to
            // 30 in BM_TaskDatabase, 31 values in all.
            int p = 1;
            api.bind_int64(insertTask, p++, i);
            api.bind_int(insertTask, p++, 1);
            api.bind_int(insertTask, p++, 2);
            text(insertTask, p++, values.savePath);
            // Four size columns at i × 1024 (3072 for i = 3), then one time value at i << 24.
            for (int k = 0; k < 4; ++k) {
                api.bind_int64(insertTask, p++, i * 1024LL);
            }
            api.bind_int64(insertTask, p++, static_cast<std::int64_t>(i) << 24);
            api.bind_int(insertTask, p++, 0);
            api.bind_int64(insertTask, p++, 0);
            api.bind_int64(insertTask, p++, 0);
            api.bind_int(insertTask, p++, 0);
            text(insertTask, p++, values.url);
            text(insertTask, p++, values.referenceUrl);
            api.bind_int64(insertTask, p++, 1LL << 30);
            text(insertTask, p++, values.name);
            api.bind_blob(insertTask, p++, cid.data(), 20, transient);
            api.bind_blob(insertTask, p++, cid.data(), 20, transient);
            text(insertTask, p++, L"");
            api.bind_blob(insertTask, p++, nullptr, 0, transient);
            api.bind_int(insertTask, p++, 0);
            text(insertTask, p++, L"");
            for (int k = 0; k < 4; ++k) {
                api.bind_int(insertTask, p++, 0);
            }
            api.bind_blob(insertTask, p++, nullptr, 0, transient);
            api.bind_blob(insertTask, p++, nullptr, 0, transient);
            api.bind_int(insertTask, p++, 1);
            api.bind_int(insertTask, p++, 0);
            if (api.step(insertTask) != kDone) {
                state.SkipWithError("raw insert failed");
                break;
            }
            // Reset makes the statement runnable again for the next row. Every value that changes
            // per row is rebound before the next step.
            api.reset(insertTask);
            p = 1;
            api.bind_int64(insertP2sp, p++, i);
            api.bind_int(insertP2sp, p++, 0);
            api.bind_int(insertP2sp, p++, 0);
            text(insertP2sp, p++, values.cookie);
            api.bind_int(insertP2sp, p++, 1);
            api.bind_int64(insertP2sp, p++, 5);
            api.bind_int(insertP2sp, p++, 0);
            api.bind_int(insertP2sp, p++, 3);
            api.bind_blob(insertP2sp, p++, header.data(), 4, transient);
            if (api.step(insertP2sp) != kDone) {
                state.SkipWithError("raw insert failed");
                break;
            }
            api.reset(insertP2sp);
        }
        for (int i = 1; i <= kTasks; ++i) {
            // Each update gets 4, then (i << 24) + 1, then i; for i = 3 that is 4, 50,331,649 and
            // 3. BM_TaskDatabase puts the same values in update's three slots.
            api.bind_int(update, 1, 4);
            api.bind_int64(update, 2, (static_cast<std::int64_t>(i) << 24) + 1);
            api.bind_int64(update, 3, i);
            if (api.step(update) != kDone) {
                state.SkipWithError("raw update failed");
                break;
            }
            api.reset(update);
        }
        api.exec(handle, "RELEASE Transaction0", nullptr, nullptr, nullptr);
        api.finalize(insertTask);
        api.finalize(insertP2sp);
        api.finalize(update);
    }
    // Produces the items_per_second counter that RatioReporter reads.
    state.SetItemsProcessed(state.iterations() * kTasks);
}

void BM_TaskDatabase(benchmark::State& state) {
    TheMachine();
    TaskDatabase db;
    if (download::OpenTaskDatabase(L"C:\\ours", db) != S_OK) {
        state.SkipWithError("open failed");
        return;
    }
    const TaskValues values;
    const std::vector<std::uint8_t> cid(20, 0x5A);
    // Record sets use the same statement ids the raw path expands (0, 2, 21). Their constant
    // parameters are filled once here, outside the timed loop.
    storage::RecordSet insertTask(0);
    storage::RecordSet insertP2sp(2);
    storage::RecordSet update(21);
    auto& t = insertTask.Parameters();
    std::size_t p = 0;
    t.Set(p++, Variant(std::int64_t{0}));
    t.Set(p++, Variant(std::int32_t{1}));
    t.Set(p++, Variant(std::int32_t{2}));
    t.Set(p++, Variant(values.savePath));
    // Five int64 slots (4 to 8). The loop sets slots 4..7 to i × 1024 and slot 8 to i << 24,
    // matching the raw path's order.
    for (int k = 0; k < 5; ++k) {
        t.Set(p++, Variant(std::int64_t{0}));
    }
    t.Set(p++, Variant(std::int32_t{0}));
    t.Set(p++, Variant(std::int64_t{0}));
    t.Set(p++, Variant(std::int64_t{0}));
    t.Set(p++, Variant(std::int32_t{0}));
    t.Set(p++, Variant(values.url));
    t.Set(p++, Variant(values.referenceUrl));
    t.Set(p++, Variant(std::int64_t{1} << 30));
    t.Set(p++, Variant(values.name));
    t.Set(p++, Variant::FromBlob(cid));
    t.Set(p++, Variant::FromBlob(cid));
    t.Set(p++, Variant(std::wstring()));
    t.Set(p++, Variant::FromBlob(nullptr, 0));
    t.Set(p++, Variant(std::int32_t{0}));
    t.Set(p++, Variant(std::wstring()));
    for (int k = 0; k < 4; ++k) {
        t.Set(p++, Variant(std::int32_t{0}));
    }
    t.Set(p++, Variant::FromBlob(nullptr, 0));
    t.Set(p++, Variant::FromBlob(nullptr, 0));
    t.Set(p++, Variant(std::int32_t{1}));
    t.Set(p++, Variant(std::int32_t{0}));
    auto& q = insertP2sp.Parameters();
    p = 0;
    q.Set(p++, Variant(std::int64_t{0}));
    q.Set(p++, Variant(std::int32_t{0}));
    q.Set(p++, Variant(std::int32_t{0}));
    q.Set(p++, Variant(values.cookie));
    q.Set(p++, Variant(std::int32_t{1}));
    q.Set(p++, Variant(std::int64_t{5}));
    q.Set(p++, Variant(std::int32_t{0}));
    q.Set(p++, Variant(std::int32_t{3}));
    q.Set(p++, Variant::FromBlob(std::vector<std::uint8_t>{'A', ':', ' ', 'b'}));
    auto& u = update.Parameters();
    u.Set(0, Variant(std::int32_t{4}));
    u.Set(1, Variant(std::int64_t{0}));
    u.Set(2, Variant(std::int64_t{0}));
    for (auto _ : state) {
        state.PauseTiming();
        Fresh(db);
        state.ResumeTiming();
        // Opened here and released after the updates, so each iteration's rows go through one
        // savepoint, as in BM_RawBinding.
        db.Savepoint(0);
        for (int i = 1; i <= kTasks; ++i) {
            // Only the id, sizes and time change per row; every other slot keeps the value set
            // above.
            t.At(0)->SetInt64(i);
            for (std::size_t k = 4; k < 8; ++k) {
                t.At(k)->SetInt64(i * 1024LL);
            }
            t.At(8)->SetInt64(static_cast<std::int64_t>(i) << 24);
            q.At(0)->SetInt64(i);
            // Each ExecuteCommand must return 1. Because of ||, a failed task insert skips its
            // P2SP insert.
            if (db.ExecuteCommand(&insertTask) != 1 || db.ExecuteCommand(&insertP2sp) != 1) {
                state.SkipWithError("task insert failed");
                break;
            }
        }
        for (int i = 1; i <= kTasks; ++i) {
            // The same values the raw path binds: (i << 24) + 1 and the id i.
            u.At(1)->SetInt64((static_cast<std::int64_t>(i) << 24) + 1);
            u.At(2)->SetInt64(i);
            if (db.ExecuteCommand(&update) != 1) {
                state.SkipWithError("status update failed");
                break;
            }
        }
        db.Release(0);
    }
    state.SetItemsProcessed(state.iterations() * kTasks);
}

// MinTime(2.0) repeats whole 100,000-task iterations until at least two seconds have been
// measured.
BENCHMARK(BM_RawBinding)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_TaskDatabase)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Console output plus the ratio of the task database's rate to the raw rate.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Prints the console output, then stores items_per_second under each function name. Aggregate
    // rows from repetitions are skipped, and a later run of the same function overwrites an
    // earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && run.run_type != Run::RT_Aggregate) {
                rates_[run.run_name.function_name] = it->second.value;
            }
        }
    }
    // operator[] yields 0 for a benchmark that did not report, so the line prints only when both
    // did. For example, 400,000 raw and 340,000 task-database rows per second print 85.0%.
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double raw = rates_["BM_RawBinding"];
        const double ours = rates_["BM_TaskDatabase"];
        if (raw > 0 && ours > 0) {
            std::printf("task database/raw rate: %.1f%% (goal >= 80%%)\n", 100.0 * ours / raw);
        }
    }

  private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
