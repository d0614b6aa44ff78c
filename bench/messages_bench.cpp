// Window messages against plain references in the same run:
//  - posting from one thread and dispatching on another, against a mutex-and-condition queue;
//  - a send to another process's window and its reply, against a raw Unix datagram ping-pong,
//    and against the same ping-pong with each side sleeping as a message wait must: in ppoll
//    on its socket and an eventfd (other threads' wake-ups), reading once woken.
// The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

// This is the number of messages or items handed over in each iteration of the two queue
// benchmarks.
constexpr int kBatch = 10000;

// Written by CountingProc and read by the BM_PostDispatch loop, both on the thread that calls
// DispatchMessageW.
int g_dispatched = 0;

// WM_USER counts posted messages. WM_USER + 1 answers a send with wParam + 1, which the sender
// checks.
LRESULT CALLBACK CountingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_USER) {
        ++g_dispatched;
        return 0;
    }
    if (msg == WM_USER + 1) {
        return static_cast<LRESULT>(wParam + 1);
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Registration's result is not checked; creation only needs the class to exist. It is called by
// BM_PostDispatch in the parent and by the window child.
HWND MakeWindow() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CountingProc;
    wc.lpszClassName = L"MessagesBench";
    RegisterClassExW(&wc);
    // HWND_MESSAGE gives a message-only window that just receives messages.
    return CreateWindowExW(0, L"MessagesBench", L"bench", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           nullptr, nullptr);
}

void BM_PostDispatch(benchmark::State& state) {
    // The window belongs to the benchmark thread, so this thread's GetMessageW retrieves what the
    // producer posts.
    HWND hwnd = MakeWindow();
    for (auto _ : state) {
        g_dispatched = 0;
        // A new producer thread each iteration puts thread start-up in the timed region, as in the
        // mutex reference.
        std::thread producer([hwnd] {
            for (int i = 0; i < kBatch; ++i) {
                PostMessageW(hwnd, WM_USER, i, 0);
            }
        });
        MSG msg;
        // The loop ends by count. GetMessageW returning 0 for WM_QUIT or -1 for an error also ends
        // it.
        while (g_dispatched < kBatch && GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    DestroyWindow(hwnd);
}

void BM_MutexQueueReference(benchmark::State& state) {
    struct Item {
        UINT message;
        WPARAM wParam;
    };
    // This has the same shape as BM_PostDispatch: one producer thread per iteration, and the
    // consumer on the benchmark thread.
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Item> queue;
    for (auto _ : state) {
        int handled = 0;
        std::thread producer([&] {
            for (int i = 0; i < kBatch; ++i) {
                {
                    std::lock_guard<std::mutex> guard(lock);
                    queue.push_back({WM_USER, static_cast<WPARAM>(i)});
                }
                // Notifying after the guard is released keeps the woken consumer from blocking at
                // once on the held lock.
                ready.notify_one();
            }
        });
        while (handled < kBatch) {
            std::unique_lock<std::mutex> guard(lock);
            // The predicate covers spurious wake-ups and items pushed before the consumer began
            // waiting.
            ready.wait(guard, [&] { return !queue.empty(); });
            Item item = queue.front();
            queue.pop_front();
            // The lock is released before the item is handled. DoNotOptimize keeps the copy from
            // being discarded.
            guard.unlock();
            benchmark::DoNotOptimize(item);
            ++handled;
        }
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// These four handles are set in main before the benchmarks run.
HWND g_remoteWindow = nullptr;
int g_rawSocket = -1;
int g_polledSocket = -1;
int g_wakeFd = -1;

// Sleeps until `fd` or the eventfd `wake` is readable, then reads one value from `fd`,
// sleeping again while none is there. False when the peer is gone or the socket failed.
bool PolledReceive(int fd, int wake, std::uint64_t* value) {
    for (;;) {
        pollfd entries[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        // EINTR is treated like a wake-up and falls through to the read attempt.
        if (ppoll(entries, 2, nullptr, nullptr) < 0 && errno != EINTR) {
            return false;
        }
        // MSG_DONTWAIT keeps a wake-up with no datagram from blocking. EAGAIN or EINTR goes back
        // to ppoll.
        const ssize_t got = recv(fd, value, sizeof *value, MSG_DONTWAIT);
        // Any other result ends the call, and anything but a full 8-byte value returns false.
        if (got >= 0 || (errno != EAGAIN && errno != EINTR)) {
            return got == sizeof *value;
        }
    }
}

// Each send blocks until the child's window procedure returns. Because i rises each time, a stale
// reply would not match i + 1.
void BM_CrossProcessSend(benchmark::State& state) {
    WPARAM i = 0;
    for (auto _ : state) {
        LRESULT result = SendMessageW(g_remoteWindow, WM_USER + 1, i, 0);
        if (result != static_cast<LRESULT>(i + 1)) {
            state.SkipWithError("wrong reply");
            break;
        }
        ++i;
    }
}

// Plain blocking send and recv on both sides, with no poll.
void BM_RawDatagramPingPong(benchmark::State& state) {
    std::uint64_t i = 0;
    for (auto _ : state) {
        std::uint64_t reply = 0;
        if (send(g_rawSocket, &i, sizeof i, 0) != sizeof i ||
            recv(g_rawSocket, &reply, sizeof reply, 0) != sizeof reply || reply != i + 1) {
            state.SkipWithError("wrong reply");
            break;
        }
        ++i;
    }
}

// Both sides receive through PolledReceive, so the same sleep-then-read path as a message wait is
// timed.
void BM_PolledDatagramPingPong(benchmark::State& state) {
    std::uint64_t i = 0;
    for (auto _ : state) {
        std::uint64_t reply = 0;
        if (send(g_polledSocket, &i, sizeof i, 0) != sizeof i ||
            !PolledReceive(g_polledSocket, g_wakeFd, &reply) || reply != i + 1) {
            state.SkipWithError("wrong reply");
            break;
        }
        ++i;
    }
}

BENCHMARK(BM_PostDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MutexQueueReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CrossProcessSend)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawDatagramPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PolledDatagramPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Child processes, forked before any thread starts.
pid_t StartWindowEcho(int reportFd) {
    // Only the child enters this branch, and it never returns from it. The parent gets the pid.
    pid_t pid = fork();
    if (pid == 0) {
        HWND hwnd = MakeWindow();
        const auto value = reinterpret_cast<std::uintptr_t>(hwnd);
        // The window handle goes through the pipe as an integer, so the parent can address a
        // window owned by another process.
        ssize_t ignored = write(reportFd, &value, sizeof value);
        (void)ignored;
        MSG msg;
        // The message loop runs until WM_QUIT, an error or the SIGTERM sent by main.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            DispatchMessageW(&msg);
        }
        _exit(0);
    }
    return pid;
}

pid_t StartRawEcho(int fd, bool polled) {
    pid_t pid = fork();
    if (pid == 0) {
        // This eventfd is never written in the child, so only socket data wakes it.
        const int wake = polled ? eventfd(0, EFD_NONBLOCK) : -1;
        std::uint64_t value;
        for (;;) {
            if (polled ? !PolledReceive(fd, wake, &value)
                       : recv(fd, &value, sizeof value, 0) != sizeof value) {
                break;
            }
            ++value;
            // The echo returns value + 1, which each benchmark compares against.
            send(fd, &value, sizeof value, 0);
        }
        _exit(0);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    platform::testing::ScopedMachine machine;
    int report[2];
    int raw[2];
    int polled[2];
    // Index 0 of each pair stays with the parent, and index 1 goes to a child. Any failure returns
    // 1 before anything is forked.
    if (pipe(report) != 0 || socketpair(AF_UNIX, SOCK_DGRAM, 0, raw) != 0 ||
        socketpair(AF_UNIX, SOCK_DGRAM, 0, polled) != 0) {
        return 1;
    }
    // The parent's eventfd is never written here, so the parent's PolledReceive wakes only on
    // socket data.
    g_wakeFd = eventfd(0, EFD_NONBLOCK);
    // All three forks happen before the parent blocks on the read or starts benchmark threads.
    const pid_t windowEcho = StartWindowEcho(report[1]);
    const pid_t rawEcho = StartRawEcho(raw[1], false);
    const pid_t polledEcho = StartRawEcho(polled[1], true);
    std::uintptr_t value = 0;
    // This blocks until the window child has created its window and reported the handle.
    if (read(report[0], &value, sizeof value) != sizeof value) {
        return 1;
    }
    g_remoteWindow = reinterpret_cast<HWND>(value);
    g_rawSocket = raw[0];
    g_polledSocket = polled[0];

    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A ratio is printed only when both runs were recorded.
    auto ratio = [&](const char* a, const char* b, const char* note) {
        if (reporter.times.count(a) != 0 && reporter.times.count(b) != 0) {
            std::printf("%s / %s = %.2f (%s)\n", a, b, reporter.times[a] / reporter.times[b], note);
        }
    };
    ratio("BM_PostDispatch/real_time", "BM_MutexQueueReference/real_time", "goal <= 2.0");
    ratio("BM_CrossProcessSend/real_time", "BM_RawDatagramPingPong/real_time", "goal <= 2.0");
    ratio("BM_CrossProcessSend/real_time", "BM_PolledDatagramPingPong/real_time",
          "the same sleeps and reads");
    // SIGTERM ends children blocked in GetMessageW, recv or ppoll. The second loop then reaps each
    // child.
    for (pid_t child : {windowEcho, rawEcho, polledEcho}) {
        kill(child, SIGTERM);
    }
    for (pid_t child : {windowEcho, rawEcho, polledEcho}) {
        waitpid(child, nullptr, 0);
    }
    return 0;
}
