// The manager's task load (LoadTask to the sink's Complete: every joined TaskBase + P2spTask
// row read and turned into a task) against a raw read of the same joined rows through the
// SQLite binding, from the same TaskDb.dat in the same run, for 10,000 and 100,000 tasks.
// Prints the load/raw time ratio (goal: at most 1.5), the process's peak resident memory
// (goal: at most 150 MB with 100,000 tasks loaded) and the heap each idle loaded task keeps
// beyond its own texts (goal: at most 1 KB). With --benchmark_repetitions the ratio is taken
// from the medians.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "bench/ratio_reporter.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/core/taskdb/task_database.h"
#include "download/core/tasks/tessary.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "storage/sqlite_text.h"
#include "storage/statement_objects.h"

namespace {

using download::SqliteApi;
using platform::com_ptr;

// SQLite's SQLITE_ROW result code, which step returns while a row is available.
constexpr int kRow = 100;
constexpr wchar_t kFolder[] = L"C:\\data";

// Counts ItemLoaded calls so the benchmark can check that every row became a task. Complete sets
// the flag that the pump polls to end timing.
class Sink final : public platform::com_object<download::ILoadTaskEvent> {
  public:
    STDMETHODIMP ItemLoaded(download::ITessary*, ULONG, download::ITask*) override {
        ++items;
        return S_OK;
    }
    STDMETHODIMP Complete(download::ITessary*, HRESULT, ULONG) override {
        complete = true;
        return S_OK;
    }
    long items = 0;
    bool complete = false;
};

struct Machine {
    Machine() {
        SqliteApi::Instance().SetLibraryFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
        std::filesystem::create_directories(machine.DriveC() + "/data");
    }
    platform::testing::ScopedMachine machine;
    // Task count currently in TaskDb.dat, reset to 0 after a failed fill. Fill skips its work when
    // asked for this same count again.
    int filled = 0;
    // Heap bytes of the texts of one filled task as a task holds them (wide characters with
    // their terminators).
    double textBytesPerTask = 0;
};

Machine& TheMachine() {
    static Machine machine;
    return machine;
}

// TaskDb.dat holding `count` tasks with texts, content ids and a request header.
bool Fill(int count) {
    // The cache helps only consecutive calls with the same count. In registration order (load
    // 10000, 100000, then raw 10000, 100000) the file is rebuilt four times.
    Machine& m = TheMachine();
    if (m.filled == count) {
        return true;
    }
    download::TaskDatabase db;
    if (download::OpenTaskDatabase(kFolder, db) != S_OK) {
        return false;
    }
    const std::string n = std::to_string(count);
    // Two recursive CTEs number rows 1..count. Names and URLs include x, so text lengths differ by
    // row (setup-1.exe against setup-100000.exe), which is why text bytes are averaged over all
    // rows.
    const std::string sql =
        "DELETE FROM TaskBase; DELETE FROM P2spTask;"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        n +
        ") INSERT INTO TaskBase(TaskId,Type,Status,StatusChangeTime,SavePath,TotalReceiveSize,"
        "TotalSendSize,TotalReceiveValidSize,TotalUploadSize,CreationTime,FileCreated,"
        "CompletionTime,DownloadingPeriod,RemovingToRecycleTime,FailureErrorCode,Url,"
        "ReferenceUrl,ResourceSize,Name,Cid,Gcid,Description,NamingType,UserRead,Background,"
        "OpenOnComplete,CategoryId,SpecialType) SELECT x,1,7,x<<24,"
        "'C:\\Users\\someone\\Downloads\\',x*1024,0,x*1024,0,x<<24,1,x<<24,60,0,0,"
        "'http://downloads.example.com/files/setup-' || x || '.exe',"
        "'http://www.example.com/download.html',1<<30,'setup-' || x || '.exe',"
        "zeroblob(20),zeroblob(20),'a description',1,0,0,0,-1,-1 FROM c;"
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
        n +
        ") INSERT INTO P2spTask(TaskId,ResourceUsageStrategy,ResourceReportStrategy,Cookie,"
        "AccountNeeded,OriginResourceSupportRange,OriginResourceThreadCount,FileNameFixed,"
        "RetryTime,HttpRequestHeader) SELECT x,0,0,'session=abcdef',0,1,5,0,120,"
        "CAST('A: b' AS BLOB) FROM c;";
    SqliteApi& api = SqliteApi::Instance();
    bool ok = api.exec(db.Handle(), sql.c_str(), nullptr, nullptr, nullptr) == 0;
    // The texts a task keeps: its text columns and its request header.
    sqlite3_stmt* statement = nullptr;
    // The 7 added per row is one terminator for each of the seven texts. length() of the blob
    // header counts its 4 bytes.
    ok = ok &&
         api.prepare16_v2(
             db.Handle(),
             u"SELECT SUM(length(SavePath) + length(Url) + length(ReferenceUrl) + length(Name) + "
             u"length(Description) + length(Cookie) + length(HttpRequestHeader) + 7) FROM "
             u"TaskBase JOIN P2spTask USING (TaskId)",
             -1, &statement, nullptr) == 0 &&
         api.step(statement) == kRow;
    if (ok) {
        // Characters times sizeof(wchar_t), divided by count. A row of 150 characters plus 7
        // terminators is 157 characters, or 628 bytes with a 4-byte wchar_t.
        m.textBytesPerTask =
            static_cast<double>(api.column_int64(statement, 0)) * sizeof(wchar_t) / count;
    }
    api.finalize(statement);
    db.Close();
    // A failed fill resets the cache, so the next call rebuilds the file.
    m.filled = ok ? count : 0;
    return ok;
}

// Reads the VmHWM line of /proc/self/status, the process's peak resident set. "VmHWM:   131072 kB"
// gives 131072, because stol skips the leading spaces and stops at " kB". Returns 0 if the line is
// absent.
long PeakResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// Bytes in use from malloc: ordinary blocks plus mmapped ones, so large allocations served by mmap
// also count.
std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap bytes per idle loaded task beyond its texts, by task count.
std::map<int, double> g_idleBytes;

void BM_ManagerLoad(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    if (!Fill(count)) {
        state.SkipWithError("fill failed");
        return;
    }
    for (auto _ : state) {
        com_ptr<download::ITessary> manager;
        com_ptr<IClassFactory> factory;
        download::GetTessaryClassObject(download::CLSID_Tessary, IID_IClassFactory,
                                        factory.put_void());
        factory->CreateInstance(nullptr, download::IID_ITessary, manager.put_void());
        if (!manager || manager->Initialize(kFolder, 0) != S_OK) {
            state.SkipWithError("initialize failed");
            return;
        }
        com_ptr<Sink> sink(new Sink);
        // Taken after Initialize and after the sink exists, so the difference counts only what
        // LoadTask and the loaded tasks allocate.
        const std::size_t heapBefore = HeapInUse();
        const auto start = std::chrono::steady_clock::now();
        manager->LoadTask(static_cast<download::ILoadTaskEvent*>(sink.get()), 1);
        // Polls until Complete, for at most five minutes. Only the span from LoadTask to that
        // point is reported, through manual time.
        platform::testing::PumpUntil([&] { return sink->complete; }, std::chrono::minutes(5));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // Measured while the manager still holds its tasks. Growth of 80,000,000 bytes over
        // 100,000 tasks is 800 bytes each; minus 560 text bytes, 240 is stored for the printed
        // figure. The counter keeps the figure with the texts included.
        const double perTask =
            (static_cast<double>(HeapInUse()) - static_cast<double>(heapBefore)) / count;
        g_idleBytes[count] = perTask - TheMachine().textBytesPerTask;
        state.counters["idle_task_bytes"] = perTask;
        // Does not return, so the manager is still uninitialized and released below.
        if (sink->items != count) {
            state.SkipWithError("not every task loaded");
        }
        manager->Uninitialize(0);
        manager.reset();
        // The freed tasks go back to the system, so that the peak of each run is its own and
        // not what an earlier run's worker left in another heap arena.
        malloc_trim(0);
    }
    // VmHWM never falls, so the value reported for the 100,000-task run also covers every earlier
    // run.
    state.counters["peak_rss_kb"] = static_cast<double>(PeakResidentKb());
}

void BM_RawJoinedRead(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    if (!Fill(count)) {
        state.SkipWithError("fill failed");
        return;
    }
    SqliteApi& api = SqliteApi::Instance();
    download::TaskDatabase db;
    if (download::OpenTaskDatabase(kFolder, db) != S_OK) {
        state.SkipWithError("open failed");
        return;
    }
    std::wstring text;
    // Statement 6 is expanded once, but it is prepared and finalized inside each timed iteration.
    storage::StatementTemplate::Expand(db, download::kTaskDbStatements[6].sql, text, nullptr);
    const std::u16string sql = storage::ToUtf16(text);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sqlite3_stmt* statement = nullptr;
        api.prepare16_v2(db.Handle(), sql.c_str(), -1, &statement, nullptr);
        long rows = 0;
        std::size_t bytes = 0;
        while (api.step(statement) == kRow) {
            const int columns = api.column_count(statement);
            for (int c = 0; c < columns; ++c) {
                // SQLite column type 3 is text, copied into a u16string; type 4 is blob, read with
                // its byte count; every other column is read as int64. DoNotOptimize keeps these
                // reads from being dropped.
                switch (api.column_type(statement, c)) {
                    case 3:
                        bytes += std::u16string(
                                     static_cast<const char16_t*>(api.column_text16(statement, c)))
                                     .size();
                        break;
                    case 4:
                        bytes += static_cast<std::size_t>(api.column_bytes(statement, c));
                        benchmark::DoNotOptimize(api.column_blob(statement, c));
                        break;
                    default:
                        benchmark::DoNotOptimize(api.column_int64(statement, c));
                }
            }
            ++rows;
        }
        api.finalize(statement);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(bytes);
        // A short read marks the run failed but does not stop later iterations.
        if (rows != count) {
            state.SkipWithError("row count");
        }
    }
    db.Close();
}

// Three fixed iterations with manual time, so the run names end in /iterations:3/manual_time,
// which is what main looks up.
BENCHMARK(BM_ManagerLoad)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_RawJoinedRead)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const int count : {10000, 100000}) {
        const std::string suffix = "/" + std::to_string(count) + "/iterations:3/manual_time";
        // operator[] yields 0 for a run that did not happen, so a ratio prints only for counts
        // where both ran. For example, 450 ms load over 320 ms raw prints 1.41.
        const double load = reporter.times["BM_ManagerLoad" + suffix];
        const double raw = reporter.times["BM_RawJoinedRead" + suffix];
        if (load > 0 && raw > 0) {
            std::printf("%d tasks: load/raw ratio %.2f (goal <= 1.5)\n", count, load / raw);
        }
        if (const auto idle = g_idleBytes.find(count); idle != g_idleBytes.end()) {
            std::printf(
                "%d tasks: heap per idle loaded task beyond its texts %.0f bytes "
                "(goal <= 1024)\n",
                count, idle->second);
        }
    }
    // kB divided by 1024: 131072 kB prints 128.0 MB.
    std::printf("peak resident memory: %.1f MB (goal <= 150 MB at 100,000 tasks)\n",
                PeakResidentKb() / 1024.0);
    benchmark::Shutdown();
    return 0;
}
