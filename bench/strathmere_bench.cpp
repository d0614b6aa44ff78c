// A 1 GiB file served by a loopback server thread, downloaded through the engine stand-in
// (start_task until state 11) and by curl's command-line tool into the same folder, in the
// same run. The throughput ratio is printed at the end (at least 0.95 is the target). A
// smaller file downloaded under a speed limit reports the rate kept against the limit (within
// 15% of it is the target).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "bench/ratio_reporter.h"
#include "outside/strathmere/tests/support/child_server.h"
#include "outside/strathmere/tests/support/engine_library.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "utility/tests/support/http_test_server.h"

namespace {

// Size of the main download, 1 GiB (1 << 30 bytes). The server sends it for any request that does
// not contain /limited.bin, and both unlimited benchmarks check their file against it.
constexpr std::uint64_t kFileSize = 1ull << 30;
// 2 MiB, sent for /limited.bin. At the 512 KiB/s limit below, one download takes about 4 seconds.
constexpr std::uint64_t kLimitedSize = 2ull << 20;
// Passed to set_speed_limit. The counter computation uses it as 512 × 1024 = 524,288 bytes per
// second.
constexpr std::uint32_t kLimitKib = 512;

zu_test::HttpTestServer* g_server = nullptr;
strathmere_test::EngineApi* g_engine = nullptr;
std::string g_folder;  // host folder of C:\bench

void BM_StrathmereDownload(benchmark::State& state) {
    const std::string url = g_server->Url("/file.bin");
    for (auto _ : state) {
        state.PauseTiming();
        // Removing the previous file before each iteration stops the size check below from passing
        // on a file left by an earlier iteration.
        std::filesystem::remove(g_folder + "/engine.bin");
        std::int32_t id = -12;
        // Each string goes with its character count ("C:\\bench" is 8, "engine.bin" is 10). Task
        // creation and deletion run with timing paused, so only start to finish is measured.
        if (g_engine->create_new_task(url.c_str(), url.size(), "", 0, nullptr, 0, "C:\\bench", 8,
                                      "engine.bin", 10, &id) != 0) {
            state.SkipWithError("task refused");
            return;
        }
        state.ResumeTiming();
        g_engine->start_task(id);
        strathmere::TaskInfo info{};
        // Polls the task until its state is 10 or above, for at most five minutes. Only state 11
        // together with the full file size counts as a completed download.
        platform::testing::PumpUntil(
            [&] {
                g_engine->query_task_info(id, &info);
                return info.state >= 10;
            },
            std::chrono::minutes(5));
        state.PauseTiming();
        const bool ok =
            info.state == 11 && std::filesystem::file_size(g_folder + "/engine.bin") == kFileSize;
        g_engine->delete_task(id);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("download failed");
            return;
        }
    }
    // With three iterations this reports 3 GiB, from which the library derives bytes per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_CurlToolDownload(benchmark::State& state) {
    const std::string path = g_folder + "/curl.bin";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(path);
        state.ResumeTiming();
        // The timed part includes starting the curl process. The removal above again makes the
        // size check refer to this run's file.
        const bool ran = strathmere_test::RunProgram(
            {"/usr/bin/curl", "-s", "-o", path, g_server->Url("/file.bin")});
        if (!ran || std::filesystem::file_size(path) != kFileSize) {
            state.SkipWithError("curl download failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The rate of a download under a speed limit, as a share of the limit (counter "of_limit").
void BM_StrathmereLimitedDownload(benchmark::State& state) {
    const std::string url = g_server->Url("/limited.bin");
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(g_folder + "/limited.bin");
        std::int32_t id = -12;
        // The limit is set after the task exists and before it starts. A refusal of either call
        // skips the benchmark.
        if (g_engine->create_new_task(url.c_str(), url.size(), "", 0, nullptr, 0, "C:\\bench", 8,
                                      "limited.bin", 11, &id) != 0 ||
            g_engine->set_speed_limit(kLimitKib) != 0) {
            state.SkipWithError("task or limit refused");
            return;
        }
        state.ResumeTiming();
        // Only the span from start to the end of polling is summed into seconds, so creation, the
        // limit call and deletion fall outside it.
        const auto started = std::chrono::steady_clock::now();
        g_engine->start_task(id);
        strathmere::TaskInfo info{};
        platform::testing::PumpUntil(
            [&] {
                g_engine->query_task_info(id, &info);
                return info.state >= 10;
            },
            std::chrono::minutes(1));
        seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        state.PauseTiming();
        // Cancelled after each iteration so the limit does not carry into later tasks on the same
        // engine.
        g_engine->cancel_speed_limit();
        g_engine->delete_task(id);
        state.ResumeTiming();
        if (info.state != 11) {
            state.SkipWithError("download failed");
            return;
        }
    }
    // Two iterations move 4 MiB (4,194,304 bytes). In 8.2 s that is about 511,500 bytes per
    // second, and dividing by 524,288 gives of_limit ≈ 0.976.
    const double rate = static_cast<double>(state.iterations() * kLimitedSize) / seconds;
    state.counters["of_limit"] = rate / (kLimitKib * 1024.0);
}

BENCHMARK(BM_StrathmereDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlToolDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StrathmereLimitedDownload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    platform::testing::ScopedMachine machine;
    g_folder = machine.DriveC() + "/bench";
    std::filesystem::create_directories(g_folder);
    // Every request gets a 200 reply whose header states the size, followed by that many filler
    // bytes. The size depends on whether the request text contains /limited.bin.
    zu_test::HttpTestServer server([](const std::string& request, int, int) {
        const std::uint64_t size =
            request.find("/limited.bin") != std::string::npos ? kLimitedSize : kFileSize;
        zu_test::HttpTestServer::Reply reply;
        reply.bytes = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) +
                      "\r\nContent-Type: application/octet-stream\r\n\r\n";
        reply.filler = size;
        return reply;
    });
    g_server = &server;
    strathmere_test::EngineApi engine;
    // The benchmarks dereference g_engine, so an engine that failed to load or init ends the
    // program with status 1 before any benchmark runs.
    if (!engine.ok || engine.init(nullptr) != 0) {
        std::fprintf(stderr, "Strathmere.dll not loaded\n");
        return 1;
    }
    g_engine = &engine;

    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names are the ones the library builds from the registrations above (Iterations(3) and
    // UseRealTime).
    const char* ours = "BM_StrathmereDownload/iterations:3/real_time";
    const char* reference = "BM_CurlToolDownload/iterations:3/real_time";
    if (reporter.times.count(ours) != 0 && reporter.times.count(reference) != 0) {
        // Both runs move the same bytes, so curl's time over the engine's time is the throughput
        // ratio: curl at 2000 ms and the engine at 2100 ms give 0.952.
        std::printf("engine throughput / curl throughput = %.3f\n",
                    reporter.times[reference] / reporter.times[ours]);
    }
    engine.uninit();
    g_engine = nullptr;
    g_server = nullptr;
    return 0;
}
