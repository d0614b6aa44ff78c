// Writes of the task file through the manager's command hub, as a package makes them: N tasks
// (100 and 1,000) created, committed and put in a category, then every task started and
// stopped, against the instant engine (the recording double of the download core's tests,
// copied beside the bench as Strathmere.dll). Measures the user-interface thread's time per
// call of each kind, how long after the last Commit every task row is in the file (read by a
// connection of its own), and how long a close (Uninitialize) takes with N tasks' writes just
// submitted. Prints the 1,000/100 ratio of each call's cost (goal: at most 1.2), the time to the
// file (goal: within 1 s) and the close (goal: within 1 s), each the median of the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/tessary.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "storage/sqlite_text.h"

namespace {

using platform::com_ptr;
using Clock = std::chrono::steady_clock;

struct Figures {
    double addUs = 0;     // create + commit + category, per task
    double startUs = 0;   // Start, per task
    double stopUs = 0;    // Stop, per task
    double inFileMs = 0;  // last Commit -> every row in the file
};
// Every repetition's figures; the summary takes their medians.
std::map<long, std::vector<Figures>> g_runs;
std::map<long, std::vector<double>> g_closes;

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename Field>
double MedianOf(long count, Field field) {
    std::vector<double> values;
    for (const Figures& figures : g_runs[count]) {
        values.push_back(figures.*field);
    }
    return Median(values);
}

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The rows of TaskBase in the file, read by a connection of its own (-1 when it cannot).
long RowsInFile(const std::string& hostPath) {
    auto& api = download::SqliteApi::Instance();
    const std::u16string name = storage::ToUtf16(platform::Utf8ToWide(hostPath));
    sqlite3* handle = nullptr;
    long rows = -1;
    if (api.open16(name.c_str(), &handle) == 0) {
        sqlite3_stmt* statement = nullptr;
        if (api.prepare16_v2(handle, u"SELECT COUNT(*) FROM TaskBase", -1, &statement, nullptr) ==
                0 &&
            api.step(statement) == 100) {
            rows = static_cast<long>(api.column_int64(statement, 0));
        }
        if (statement != nullptr) {
            api.finalize(statement);
        }
    }
    if (handle != nullptr) {
        api.close(handle);
    }
    return rows;
}

struct Session {
    platform::testing::ScopedMachine machine;
    com_ptr<download::ITessary> manager;
    com_ptr<download::ICategory> category;
    std::vector<com_ptr<download::IP2spTask>> tasks;
    std::string file;

    bool Open() {
        const std::string program = machine.DriveC() + "/program";
        std::filesystem::create_directories(program);
        std::filesystem::create_directories(machine.DriveC() + "/data");
        for (const auto& entry : std::filesystem::directory_iterator(ENGINE_DOUBLES_HOST_DIR)) {
            std::filesystem::copy_file(entry.path(),
                                       program + "/" + entry.path().filename().string());
        }
        static bool engineFolderSet = false;
        if (!engineFolderSet) {
            engineFolderSet = true;
            download::SetEngineLibraryFolder(L"C:\\program");
        }
        download::SqliteApi::Instance().SetLibraryFolder(
            platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
        file = machine.DriveC() + "/data/TaskDb.dat";
        com_ptr<IClassFactory> factory;
        download::GetTessaryClassObject(download::CLSID_Tessary, IID_IClassFactory,
                                        factory.put_void());
        factory->CreateInstance(nullptr, download::IID_ITessary, manager.put_void());
        if (!manager || manager->Initialize(L"C:\\data", 0) != S_OK) {
            return false;
        }
        manager->InitializeDownloadInterface();
        manager->SetStartedTaskLimit(1000000);
        com_ptr<download::ICategoryMgr> categories;
        com_ptr<download::ICategory> root;
        if (FAILED(manager->GetCategoryMgr(categories.put())) ||
            FAILED(categories->GetRootCategory(root.put())) ||
            FAILED(root->CreateChild(0, category.put()))) {
            return false;
        }
        category->SetName(L"bench");
        return true;
    }

    // Create, commit, put in the category: the time of the calls.
    double AddTasks(long count) {
        const auto start = Clock::now();
        for (long i = 0; i < count; ++i) {
            com_ptr<download::IP2spTask> task;
            const std::wstring name = L"t" + std::to_wstring(i) + L".bin";
            const std::wstring url = L"http://h/f" + std::to_wstring(i);
            manager->CreateP2spTask(url.c_str(), L"", L"C:\\data\\dl", name.c_str(), L"", nullptr,
                                    FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put());
            if (!task) {
                return -1;
            }
            task->Commit();
            download::ITask* plain = task.get();
            category->InsertTask(&plain, 1);
            tasks.push_back(task);
        }
        return Seconds(start, Clock::now());
    }

    void Close() {
        tasks.clear();
        category = nullptr;
        if (manager) {
            manager->Uninitialize(0);
        }
    }
};

void BM_TaskWritesThroughHub(benchmark::State& state) {
    const long count = static_cast<long>(state.range(0));
    Figures figures;
    long runs = 0;
    for (auto _ : state) {
        Session session;
        if (!session.Open()) {
            state.SkipWithError("manager");
            return;
        }
        const double add = session.AddTasks(count);
        if (add < 0) {
            state.SkipWithError("create");
            return;
        }
        const auto lastCommit = Clock::now();
        bool inFile = platform::testing::PumpUntil(
            [&] { return RowsInFile(session.file) >= count; }, std::chrono::minutes(5));
        const auto stored = Clock::now();
        if (!inFile) {
            state.SkipWithError("rows never reached the file");
            return;
        }
        auto at = Clock::now();
        for (const auto& task : session.tasks) {
            task->Start();
        }
        const double start = Seconds(at, Clock::now());
        at = Clock::now();
        for (const auto& task : session.tasks) {
            task->Stop();
        }
        const double stop = Seconds(at, Clock::now());
        state.SetIterationTime(add + start + stop);
        figures.addUs += add * 1e6 / static_cast<double>(count);
        figures.startUs += start * 1e6 / static_cast<double>(count);
        figures.stopUs += stop * 1e6 / static_cast<double>(count);
        figures.inFileMs += Seconds(lastCommit, stored) * 1e3;
        session.Close();
        ++runs;
    }
    if (runs > 0) {
        Figures kept;
        kept.addUs = figures.addUs / static_cast<double>(runs);
        kept.startUs = figures.startUs / static_cast<double>(runs);
        kept.stopUs = figures.stopUs / static_cast<double>(runs);
        kept.inFileMs = figures.inFileMs / static_cast<double>(runs);
        g_runs[count].push_back(kept);
        state.counters["add_us"] = kept.addUs;
        state.counters["start_us"] = kept.startUs;
        state.counters["stop_us"] = kept.stopUs;
        state.counters["in_file_ms"] = kept.inFileMs;
    }
}

// Uninitialize right after N tasks were created, committed and put in the category.
void BM_CloseWithPendingWrites(benchmark::State& state) {
    const long count = static_cast<long>(state.range(0));
    double close = 0;
    long runs = 0;
    for (auto _ : state) {
        Session session;
        if (!session.Open() || session.AddTasks(count) < 0) {
            state.SkipWithError("manager");
            return;
        }
        session.tasks.clear();
        session.category = nullptr;
        const auto at = Clock::now();
        session.manager->Uninitialize(0);
        const double seconds = Seconds(at, Clock::now());
        state.SetIterationTime(seconds);
        close += seconds;
        ++runs;
    }
    if (runs > 0) {
        g_closes[count].push_back(close * 1e3 / static_cast<double>(runs));
        state.counters["close_ms"] = g_closes[count].back();
    }
}

BENCHMARK(BM_TaskWritesThroughHub)
    ->Arg(100)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_CloseWithPendingWrites)
    ->Arg(1000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (!g_runs[100].empty() && !g_runs[1000].empty()) {
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf(
            "per call, 1000/100 tasks (medians): add+commit+category %.2f, start %.2f, stop %.2f "
            "(goal: at most 1.2)\n",
            ratio(MedianOf(1000, &Figures::addUs), MedianOf(100, &Figures::addUs)),
            ratio(MedianOf(1000, &Figures::startUs), MedianOf(100, &Figures::startUs)),
            ratio(MedianOf(1000, &Figures::stopUs), MedianOf(100, &Figures::stopUs)));
        std::printf(
            "every row in the file after the last Commit (medians): %.0f ms for 100, %.0f ms for "
            "1000 (goal: within 1000 ms)\n",
            MedianOf(100, &Figures::inFileMs), MedianOf(1000, &Figures::inFileMs));
    }
    if (!g_closes[1000].empty()) {
        std::printf(
            "close with 1000 tasks' writes pending (median): %.0f ms (goal: within 1000 ms)\n",
            Median(g_closes[1000]));
    }
    benchmark::Shutdown();
    return 0;
}
