// Waking a waiter in another process against a plain reference in the same run: two processes
// ping-pong through two named auto-reset events, against the same ping-pong over two pipes.
// A third case waits for the event together with an unnamed one (a wait on several objects).
// The ratios and their goals are printed at the end.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/ratio_reporter.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

// The echo process creates the events under these names, and main opens them by name once the
// ready byte arrives.
constexpr wchar_t kPing[] = L"WaitBenchPing";
constexpr wchar_t kPong[] = L"WaitBenchPong";

HANDLE g_ping = nullptr;
HANDLE g_pong = nullptr;
HANDLE g_local = nullptr;
int g_pingPipe = -1;
int g_pongPipe = -1;

void BM_NamedEventPingPong(benchmark::State& state) {
    for (auto _ : state) {
        // Both events are auto-reset, so each wait consumes one signal and the next round starts
        // unsignaled. A pong missing for 10 seconds ends the run with an error.
        if (!SetEvent(g_ping) || WaitForSingleObject(g_pong, 10000) != WAIT_OBJECT_0) {
            state.SkipWithError("no answer");
            break;
        }
    }
}

void BM_NamedEventPingPongMultiple(benchmark::State& state) {
    // g_local is never signaled, so a successful wait returns index 1, the pong event; any other
    // result counts as no answer.
    const HANDLE handles[] = {g_local, g_pong};
    for (auto _ : state) {
        if (!SetEvent(g_ping) ||
            WaitForMultipleObjects(2, handles, FALSE, 10000) != WAIT_OBJECT_0 + 1) {
            state.SkipWithError("no answer");
            break;
        }
    }
}

void BM_PipePingPong(benchmark::State& state) {
    char byte = 1;
    for (auto _ : state) {
        // One byte out through the ping pipe and the same byte back through the pong pipe make one
        // round.
        if (write(g_pingPipe, &byte, 1) != 1 || read(g_pongPipe, &byte, 1) != 1) {
            state.SkipWithError("no answer");
            break;
        }
    }
}

// Real time is used because a round is mostly spent waiting on the other process, not on this
// one's CPU.
BENCHMARK(BM_NamedEventPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_NamedEventPingPongMultiple)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PipePingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The answering processes, forked before any thread starts.
pid_t StartEventEcho(int readyFd) {
    // The child creates both events, writes one byte to readyFd, then answers each ping with a
    // pong until a wait or SetEvent fails. _exit leaves without running the parent's exit
    // handlers.
    const pid_t pid = fork();
    if (pid == 0) {
        HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, kPing);
        HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, kPong);
        char ready = 1;
        if (!ping || !pong || write(readyFd, &ready, 1) != 1) {
            _exit(1);
        }
        while (WaitForSingleObject(ping, INFINITE) == WAIT_OBJECT_0 && SetEvent(pong)) {
        }
        _exit(0);
    }
    return pid;
}

pid_t StartPipeEcho(int in, int out) {
    const pid_t pid = fork();
    if (pid == 0) {
        char byte;
        // Echoes each byte until a read or write fails; main ends it with SIGTERM.
        while (read(in, &byte, 1) == 1 && write(out, &byte, 1) == 1) {
        }
        _exit(0);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    platform::testing::ScopedMachine machine;
    int ready[2];
    int ping[2];
    int pong[2];
    if (pipe(ready) != 0 || pipe(ping) != 0 || pipe(pong) != 0) {
        return 1;
    }
    const pid_t eventEcho = StartEventEcho(ready[1]);
    const pid_t pipeEcho = StartPipeEcho(ping[0], pong[1]);
    char byte = 0;
    // Blocks until the event child has created both events, so the OpenEventW calls below find
    // them.
    if (read(ready[0], &byte, 1) != 1) {
        return 1;
    }
    g_ping = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kPing);
    g_pong = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kPong);
    g_local = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    g_pingPipe = ping[1];
    g_pongPipe = pong[0];
    if (!g_ping || !g_pong || !g_local) {
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The keys carry "/real_time" because UseRealTime adds it to the run name. The goal is only
    // printed beside the ratio.
    auto ratio = [&](const char* a, const char* b, double goal) {
        if (reporter.times.count(a) != 0 && reporter.times.count(b) != 0) {
            std::printf("%s / %s = %.2f (goal <= %.1f)\n", a, b,
                        reporter.times[a] / reporter.times[b], goal);
        }
    };
    ratio("BM_NamedEventPingPong/real_time", "BM_PipePingPong/real_time", 2.0);
    ratio("BM_NamedEventPingPongMultiple/real_time", "BM_PipePingPong/real_time", 2.0);
    // Both children loop until killed, so they are terminated and reaped before the handles close.
    kill(eventEcho, SIGTERM);
    kill(pipeEcho, SIGTERM);
    waitpid(eventEcho, nullptr, 0);
    waitpid(pipeEcho, nullptr, 0);
    CloseHandle(g_ping);
    CloseHandle(g_pong);
    CloseHandle(g_local);
    return 0;
}
