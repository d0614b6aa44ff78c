// Recycling every task of an active, name-sorted view of all downloads inside a batch
// operation journal: each task leaves the views of type 0 and 1 and enters the recycle-bin
// view, the journal delivers, and the refresh with the loads it submits completes.
// 1,000 against 10,000 tasks; prints the ratio of the mean times (goal: linear, about 10,
// at most 15).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "download/core/taskdb/sqlite_api.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/tessary_support.h"
#include "download/core/views/category_mgr.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"

namespace {

using platform::com_ptr;

// Task folder handed to Initialize. Machine creates its host directory beforehand.
constexpr wchar_t kFolder[] = L"C:\\data";
// The longest each drain waits for submitted batches to finish.
constexpr auto kWait = std::chrono::seconds(120);

// Points the SQLite loader at the program's library folder and creates the data folder, both
// before any tessary is created.
struct Machine {
    Machine() {
        download::SqliteApi::Instance().SetLibraryFolder(
            platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
        std::filesystem::create_directories(machine.DriveC() + "/data");
    }
    platform::testing::ScopedMachine machine;
};

// Every batch submitted so far has completed.
bool Drain(download::CCategoryMgr* categories) {
    // True only when DrainCategories returns S_OK within kWait. The untimed setup calls ignore the
    // result.
    return download::testing::DrainCategories(categories, kWait) == S_OK;
}

// Per task count: the sum of the measured times and their number.
std::map<int, std::pair<double, int>> g_seconds;

// Each iteration builds a new tessary with count tasks, sorts aggregate view 0 by name and
// activates it, all untimed. It then times the recycle inside the journal, the refresh and the
// drain, and finally checks the views untimed.
void BM_RecycleActiveView(benchmark::State& state) {
    // The function-local static sets up the machine once and shares it between both task counts.
    static Machine machine;
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        com_ptr<download::ITessary> manager;
        if (download::testing::CreateTessary(manager) != S_OK ||
            manager->Initialize(kFolder, 0) != S_OK) {
            state.SkipWithError("initialize");
            return;
        }
        download::CCategoryMgr* categories = manager->GetCategoryMgrObject();
        auto& object = *static_cast<download::CTessary*>(manager.get());
        Drain(categories);
        std::vector<com_ptr<download::testing::ViewedTask>> tasks;
        for (int i = 0; i < count; ++i) {
            com_ptr<download::testing::ViewedTask> task(new download::testing::ViewedTask(
                i + 1, L"task " + std::to_wstring((i * 7919) % count), 6));
            task->read = false;
            object.AddTask(task.get());
            categories->NotifyTaskChanged(task.get(), download::CCategoryMgr::kChangePlaced);
            tasks.push_back(task);
        }
        com_ptr<download::ICategoryView> all;
        com_ptr<download::ICategoryView> bin;
        categories->GetAggregateCategoryView(0, all.put());
        categories->GetAggregateCategoryView(3, bin.put());
        const ULONG byName = 0x01;
        all->SortTaskAsync(&byName, 1, nullptr, 0);
        all->SetActive(TRUE);
        Drain(categories);
        state.ResumeTiming();

        // Timed with the program's own clock as well, because main reads the ratio from g_seconds
        // rather than from the benchmark results.
        const auto start = std::chrono::steady_clock::now();
        manager->StartBatchOperationJournal();
        for (auto& task : tasks) {
            // Each task gets a distinct recycleTime, from 1001 to count + 1000.
            task->values.recycleTime = 1000 + task->values.id;
            categories->NotifyTaskChanged(task.get(), 0x10000);
        }
        manager->EndBatchOperationJournal();
        categories->PeriodicRefresh();
        const bool drained = Drain(categories);
        // The sum and the count per task count later give the mean, sum / runs.
        auto& [sum, runs] = g_seconds[count];
        sum += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;

        state.PauseTiming();
        // left starts at 1 so that a GetTaskCount call that leaves it unset still fails the check
        // below.
        ULONG left = 1;
        ULONG binned = 0;
        all->GetTaskCount(&left);
        bin->GetTaskCount(&binned);
        // The run counts as good only when the drain finished, view 0 is empty and the recycle-bin
        // view holds every task.
        if (!drained || left != 0 || binned != static_cast<ULONG>(count)) {
            state.SkipWithError("views");
        }
        // The views are released before Uninitialize tears down the manager that owns them.
        all = nullptr;
        bin = nullptr;
        manager->Uninitialize(0);
        state.ResumeTiming();
    }
}

// Fixed at 5 iterations for each count, so both means in main come from 5 samples.
BENCHMARK(BM_RecycleActiveView)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // The means divide each sum by its run count. For example, 0.05 s for 1,000 tasks and 0.6 s
    // for 10,000 tasks give a ratio of 12.00.
    const auto small = g_seconds.find(1000);
    const auto large = g_seconds.find(10000);
    if (small != g_seconds.end() && large != g_seconds.end() && small->second.first > 0) {
        const double ratio = (large->second.first / large->second.second) /
                             (small->second.first / small->second.second);
        std::printf("10,000/1,000 tasks: mean time ratio %.2f (goal: linear, about 10, <= 15)\n",
                    ratio);
    }
    benchmark::Shutdown();
    return 0;
}
