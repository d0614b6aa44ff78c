// The manager's tick with 5, 50 and 500 running tasks against an instant engine (the recording
// double of the download core's tests, copied beside the bench as Strathmere.dll, answering
// every call from memory). Measures the user-interface thread's time in the tick (one poll
// command built and submitted per task), the whole cycle until every poll's completion has
// run on this thread, and the engine queue's length when the tick returns (polls not yet
// answered). Prints the 50/5 and 500/5 ratios of the same run: growth should stay linear
// (ratios near 10 and 100 per task count, so per task near 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/sqlite_api.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/doubles/double_log.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

using platform::com_ptr;
using Clock = std::chrono::steady_clock;

std::map<long, double> g_tickSeconds;
std::map<long, double> g_cycleSeconds;

doubles::Log* EngineLog() {
    const auto log = reinterpret_cast<doubles::LogFn>(
        GetProcAddress(download::EngineApi::Instance().Module(), "double_log"));
    return log != nullptr ? log() : nullptr;
}

long QueryCalls(doubles::Log* log) {
    long count = 0;
    for (const auto& call : log->TakeTexts()) {
        count += call.rfind("query_task_info(", 0) == 0 ? 1 : 0;
    }
    return count;
}

void BM_TickOfRunningTasks(benchmark::State& state) {
    const long count = static_cast<long>(state.range(0));
    platform::testing::ScopedMachine machine;
    const std::string program = machine.DriveC() + "/program";
    std::filesystem::create_directories(program);
    std::filesystem::create_directories(machine.DriveC() + "/data");
    static bool copied = false;
    for (const auto& entry : std::filesystem::directory_iterator(ENGINE_DOUBLES_HOST_DIR)) {
        std::filesystem::copy_file(entry.path(), program + "/" + entry.path().filename().string());
    }
    if (!copied) {
        copied = true;
        download::SetEngineLibraryFolder(L"C:\\program");
    }
    download::SqliteApi::Instance().SetLibraryFolder(
        platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
    com_ptr<IClassFactory> factory;
    com_ptr<download::ITessary> manager;
    download::GetTessaryClassObject(download::CLSID_Tessary, IID_IClassFactory, factory.put_void());
    factory->CreateInstance(nullptr, download::IID_ITessary, manager.put_void());
    if (!manager || manager->Initialize(L"C:\\data", 0) != S_OK) {
        state.SkipWithError("manager");
        return;
    }
    manager->InitializeDownloadInterface();
    auto& object = *static_cast<download::CTessary*>(manager.get());
    // Only the ticks of the bench poll.
    object.SetTickSource([] { return static_cast<DWORD>(0); });
    manager->SetStartedTaskLimit(static_cast<ULONG>(count));
    std::vector<com_ptr<download::IP2spTask>> tasks;
    for (long i = 0; i < count; ++i) {
        com_ptr<download::IP2spTask> task;
        const std::wstring name = L"t" + std::to_wstring(i) + L".bin";
        manager->CreateP2spTask(L"http://h/f", L"", L"C:\\data\\dl", name.c_str(), L"", nullptr,
                                FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put());
        task->Commit();
        task->Start();
        tasks.push_back(task);
    }
    doubles::Log* log = EngineLog();
    if (log == nullptr || object.RunningCount() != static_cast<std::size_t>(count)) {
        state.SkipWithError("engine double or running count");
        return;
    }
    // Every task started and answered before the measured ticks.
    platform::testing::PumpUntil(
        [&] {
            for (const auto& task : tasks) {
                ULONG status = 0;
                task->GetStatus(&status);
                if (status != download::TS_Started) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::minutes(1));
    log->TakeTexts();

    double tickSeconds = 0;
    double cycleSeconds = 0;
    double queued = 0;
    long ticks = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        object.Tick();
        const auto ticked = Clock::now();
        long answered = QueryCalls(log);
        queued += static_cast<double>(count - answered);
        platform::testing::PumpUntil(
            [&] {
                answered += QueryCalls(log);
                return answered >= count;
            },
            std::chrono::minutes(1));
        // The completions are posted after the queries: run what has arrived.
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        const auto done = Clock::now();
        const double cycle = std::chrono::duration<double>(done - start).count();
        state.SetIterationTime(cycle);
        tickSeconds += std::chrono::duration<double>(ticked - start).count();
        cycleSeconds += cycle;
        ++ticks;
    }
    if (ticks > 0) {
        g_tickSeconds[count] = tickSeconds / static_cast<double>(ticks);
        g_cycleSeconds[count] = cycleSeconds / static_cast<double>(ticks);
        state.counters["tick_us"] = g_tickSeconds[count] * 1e6;
        state.counters["queue_after_tick"] = queued / static_cast<double>(ticks);
    }
    tasks.clear();
    manager->Uninitialize(0);
}

BENCHMARK(BM_TickOfRunningTasks)
    ->Arg(5)
    ->Arg(50)
    ->Arg(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    const auto base = g_tickSeconds.find(5);
    const auto cycleBase = g_cycleSeconds.find(5);
    if (base != g_tickSeconds.end() && base->second > 0) {
        for (long count : {50L, 500L}) {
            if (g_tickSeconds.count(count) != 0) {
                std::printf(
                    "%ld/5 tasks: tick time ratio %.1f, cycle time ratio %.1f "
                    "(linear: %ld)\n",
                    count, g_tickSeconds[count] / base->second,
                    g_cycleSeconds[count] / cycleBase->second, count / 5);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
