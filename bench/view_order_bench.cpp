// Sorting 100,000 tasks of a view by name (pinyin; mixed Chinese and ASCII) and by progress,
// each against std::sort of the same values read once into a vector; removing 1,000 and
// 10,000 tasks one by one from a task index twice that size, against one std::erase_if pass
// with a rebuilt map. Prints the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "download/core/views/pinyin.h"
#include "download/core/views/task_index.h"
#include "download/core/views/task_ordering.h"

namespace {

using download::IViewTask;

// Size of the shared task set. The plain sorts reserve exactly this many pairs, and the removal
// benchmarks take at most 20,000 of it, so it must stay at least twice the largest removal
// argument.
constexpr int kTasks = 100000;

// Only the id, name, downloaded and file size vary between tasks. Every other getter returns a
// fixed value, so any ordering key that reads them sees all tasks as equal.
struct BenchTask final : IViewTask {
    std::int64_t id = 0;
    std::wstring name;
    std::uint64_t downloaded = 0, fileSize = 0;
    std::int64_t GetTaskId() const override { return id; }
    ULONG GetTaskStatus() const override { return 4; }
    std::uint32_t GetTaskCategoryId() const override { return download::kNoCategory; }
    bool IsInPublicCategory() const override { return true; }
    std::int64_t GetRemovingToRecycleTime() const override { return 0; }
    std::wstring GetSavePath() const override { return {}; }
    std::wstring GetFileName() const override { return name; }
    std::wstring GetDescription() const override { return {}; }
    std::uint64_t GetDownloadedSize() const override { return downloaded; }
    std::uint64_t GetTotalSendSize() const override { return 0; }
    std::uint64_t GetFileSize() const override { return fileSize; }
    std::uint64_t GetDownloadingSeconds() const override { return 0; }
    std::uint64_t GetCompletionTime() const override { return 0; }
    std::uint64_t GetReceiveSize() const override { return 0; }
    std::uint64_t GetSendSize() const override { return 0; }
    std::uint32_t GetDownloadSpeed() const override { return 0; }
    std::uint32_t GetUploadSpeed() const override { return 0; }
    std::uint64_t GetRemainderPeriod() const override { return 0; }
    std::uint32_t GetUsingResourceCount() const override { return 0; }
    std::uint32_t GetTotalResourceCount() const override { return 0; }
};

// Names of 2 to 12 characters from a few CJK ranges and ASCII, with shared prefixes.
const std::vector<BenchTask>& Tasks() {
    // Built once on the first call and shared by every benchmark. The fixed seed gives the same
    // 100,000 names and sizes on every run, so separate runs compare.
    static const std::vector<BenchTask> tasks = [] {
        std::mt19937 random(20240601);
        std::uniform_int_distribution<int> length(2, 12);
        std::uniform_int_distribution<int> kind(0, 3);
        std::uniform_int_distribution<int> cjk(0x4E00, 0x9FA5);
        std::uniform_int_distribution<int> letter(0, 61);
        std::uniform_int_distribution<std::uint64_t> size(0, 1u << 30);
        const char* const alphabet =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        // Prefixes cycle with the index: task 0 gets none, task 1 "setup_", task 2 the
        // two-character CJK prefix, task 3 "Movie ", and task 4 none again. So about three
        // quarters of the names share a leading run with many others.
        const std::vector<std::wstring> prefixes = {L"", L"setup_", L"\u4E2D\u6587", L"Movie "};
        std::vector<BenchTask> out(kTasks);
        for (int i = 0; i < kTasks; ++i) {
            BenchTask& task = out[static_cast<std::size_t>(i)];
            task.id = i + 1;
            // The kind decides the body: 0 or 1 gives all CJK characters, 2 puts CJK at even
            // positions and ASCII at odd ones, and 3 gives all ASCII.
            const int k = kind(random);
            task.name = prefixes[static_cast<std::size_t>(i) % prefixes.size()];
            const int n = length(random);
            for (int c = 0; c < n; ++c) {
                const bool chinese = k == 0 || k == 1 || (k == 2 && c % 2 == 0);
                task.name += chinese ? static_cast<wchar_t>(cjk(random))
                                     : static_cast<wchar_t>(alphabet[letter(random)]);
            }
            // Every seventeenth task (indexes 0, 17, 34, ...) gets size 0 and so no downloaded
            // bytes; the others get 1 to 2^30 + 1 bytes.
            task.fileSize = i % 17 == 0 ? 0 : size(random) + 1;
            // The remainder keeps downloaded below the file size, so progress lies in [0, 1).
            // Example: size 1000 and a draw of 2500 give 500 downloaded, a progress of 0.5.
            task.downloaded = task.fileSize == 0 ? 0 : size(random) % task.fileSize;
        }
        return out;
    }();
    return tasks;
}

// Presents a vector of BenchTask to SortInMemory. Count and positional access read the vector, and
// SetTaskOrder keeps the resulting ids. The lookup and sort-order bookkeeping hooks do nothing.
class BenchView final : public download::ISortableView {
  public:
    explicit BenchView(std::vector<BenchTask>& tasks) : tasks_(tasks) {}
    std::size_t GetTaskCount() override { return tasks_.size(); }
    IViewTask* GetTaskAt(std::size_t i) override { return &tasks_[i]; }
    bool AreAllTasksLoaded() override { return true; }
    IViewTask* FindTask(std::int64_t) override { return nullptr; }
    void SetTaskOrder(const std::vector<std::int64_t>& ids) override { order_ = ids; }
    bool HasSortOrder() override { return true; }
    void RecordUnsortedOrder() override {}
    void StoreSortOrder(const download::SortOrder&) override {}

  private:
    // Held by reference, so the vector must outlive the view; SortView keeps both as locals of the
    // same function.
    std::vector<BenchTask>& tasks_;
    std::vector<std::int64_t> order_;
};

void SortView(benchmark::State& state, std::uint8_t key) {
    // A private copy made before the timed loop, so the view works on its own vector and the
    // shared set stays as generated.
    std::vector<BenchTask> tasks = Tasks();
    BenchView view(tasks);
    // A sort order of one key byte: BM_ViewSortByName passes 0x01 and BM_ViewSortByProgress passes
    // 0x12.
    const download::SortOrder order(&key, 1);
    for (auto _ : state) {
        download::SortInMemory(view, order);
    }
}

void BM_ViewSortByName(benchmark::State& state) {
    SortView(state, 0x01);
}
void BM_ViewSortByProgress(benchmark::State& state) {
    SortView(state, 0x12);
}

void BM_PlainSortByName(benchmark::State& state) {
    for (auto _ : state) {
        // Filled inside the timed loop, so copying the 100,000 names counts toward the time, as
        // reading keys does for the view sort.
        std::vector<std::pair<std::wstring, std::int64_t>> values;
        values.reserve(kTasks);
        for (const auto& task : Tasks()) {
            values.emplace_back(task.name, task.id);
        }
        std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
            return download::ComparePinyin(a.first, b.first) < 0;
        });
        benchmark::DoNotOptimize(values.data());
    }
}

void BM_PlainSortByProgress(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::pair<double, std::int64_t>> values;
        values.reserve(kTasks);
        for (const auto& task : Tasks()) {
            // A zero file size gives progress 0.0, so every seventeenth task sorts among those
            // with nothing downloaded.
            const double progress = task.fileSize == 0 ? 0.0
                                                       : static_cast<double>(task.downloaded) /
                                                             static_cast<double>(task.fileSize);
            values.emplace_back(progress, task.id);
        }
        std::sort(values.begin(), values.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        benchmark::DoNotOptimize(values.data());
    }
}

// Removes `state.range(0)` tasks in a shuffled order from an index of twice as many.
void BM_IndexRemoveOneByOne(benchmark::State& state) {
    const auto removed = static_cast<std::size_t>(state.range(0));
    std::vector<BenchTask> tasks(Tasks().begin(), Tasks().begin() + 2 * removed);
    std::vector<IViewTask*> victims;
    // Even indexes hold ids 1, 3, 5, ..., so the victims are exactly the odd-id tasks that
    // BM_PlainEraseIf removes, and half the index goes.
    for (std::size_t i = 0; i < tasks.size(); i += 2) {
        victims.push_back(&tasks[i]);
    }
    // A fixed seed scatters the removal order the same way in every run, so removals do not follow
    // insertion order.
    std::shuffle(victims.begin(), victims.end(), std::mt19937(7));
    for (auto _ : state) {
        // Building the index is left out of the time, so only removals are measured. The index is
        // rebuilt each iteration because the removals empty half of it.
        state.PauseTiming();
        download::CTaskIndex index;
        for (auto& task : tasks) {
            index.Add(&task);
        }
        state.ResumeTiming();
        for (IViewTask* victim : victims) {
            benchmark::DoNotOptimize(index.Remove(victim, nullptr));
        }
    }
}

// The batch counterpart: one erase_if pass over the same 2 × range(0) pointers drops the odd ids.
// A map from each survivor to its new position is then rebuilt, and both steps are timed.
void BM_PlainEraseIf(benchmark::State& state) {
    const auto removed = static_cast<std::size_t>(state.range(0));
    std::vector<BenchTask> tasks(Tasks().begin(), Tasks().begin() + 2 * removed);
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<IViewTask*> entries;
        for (auto& task : tasks) {
            entries.push_back(&task);
        }
        std::unordered_map<IViewTask*, std::size_t> positions;
        state.ResumeTiming();
        std::erase_if(entries, [](IViewTask* task) { return task->GetTaskId() % 2 == 1; });
        for (std::size_t i = 0; i < entries.size(); ++i) {
            positions[entries[i]] = i;
        }
        benchmark::DoNotOptimize(positions.size());
    }
}

BENCHMARK(BM_ViewSortByName)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlainSortByName)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ViewSortByProgress)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlainSortByProgress)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// The arguments make run names such as "BM_IndexRemoveOneByOne/10000", which are the keys
// RatioReporter looks up.
BENCHMARK(BM_IndexRemoveOneByOne)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainEraseIf)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Prints the usual console table and records the adjusted real time of each non-aggregate run, so
// Finalize can print ratios once all benchmarks have run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate) {
                const std::string& args = run.run_name.args;
                // The key is the function name, plus "/" and the arguments when there are any, for
                // example "BM_PlainEraseIf/10000". A later run with the same key overwrites the
                // earlier time.
                times_[run.run_name.function_name + (args.empty() ? "" : "/" + args)] =
                    run.GetAdjustedRealTime();
            }
        }
    }
    // Each ratio is the first time over the second. For the removal pair, 10 means the same cost
    // per removed task at both sizes, and 100 means each removal costs ten times as much. Each
    // pair shares a time unit, which keeps the adjusted times comparable.
    void Finalize() override {
        ConsoleReporter::Finalize();
        Ratio("view/plain sort by name", "BM_ViewSortByName", "BM_PlainSortByName");
        Ratio("view/plain sort by progress", "BM_ViewSortByProgress", "BM_PlainSortByProgress");
        Ratio("index removal 10,000/1,000", "BM_IndexRemoveOneByOne/10000",
              "BM_IndexRemoveOneByOne/1000");
        Ratio("index removal/erase_if, 10,000", "BM_IndexRemoveOneByOne/10000",
              "BM_PlainEraseIf/10000");
    }

  private:
    void Ratio(const char* label, const std::string& a, const std::string& b) {
        const auto first = times_.find(a);
        const auto second = times_.find(b);
        // A pair is skipped when either run is absent, for example when a filter left it out, or
        // when the divisor is zero.
        if (first != times_.end() && second != times_.end() && second->second > 0) {
            std::printf("%s: %.2fx\n", label, first->second / second->second);
        }
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
