// Windows reached from another process: FindWindowW, posts, WM_COPYDATA, registered messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

struct Received {
    std::vector<MSG> posts;
    std::string copied;
    ULONG_PTR copyTag = 0;
    int copies = 0;
};
Received* g_received = nullptr;

LRESULT CALLBACK ReceivingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_COPYDATA) {
        auto* data = reinterpret_cast<COPYDATASTRUCT*>(lParam);
        g_received->copied.assign(static_cast<const char*>(data->lpData), data->cbData);
        g_received->copyTag = data->dwData;
        g_received->copies++;
        return 99;
    }
    if (msg >= WM_USER) {
        g_received->posts.push_back(MSG{hwnd, msg, wParam, lParam, 0, {}});
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// Runs the helper program with `args`, pumping this thread's messages until it ends.
int RunHelper(const std::vector<std::string>& args, std::string* output) {
    const std::string helper =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "window_helper").string();
    std::string outPath =
        std::filesystem::temp_directory_path() / ("window_helper_out_" + std::to_string(getpid()));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<char*> argv{const_cast<char*>(helper.c_str())};
    for (auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    bool ended =
        platform::testing::PumpUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -2;
    }
    if (FILE* f = std::fopen(outPath.c_str(), "r")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, f) != nullptr) {
            *output = line;
        }
        std::fclose(f);
    }
    std::filesystem::remove(outPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST(RemoteWindowTest, SecondProcessFindsPostsAndCopiesData) {
    platform::testing::ScopedMachine machine;
    Received received;
    g_received = &received;
    const std::wstring className = L"RemoteTest" + std::to_wstring(getpid());
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ReceivingProc;
    wc.lpszClassName = className.c_str();
    ASSERT_NE(RegisterClassExW(&wc), 0);
    HWND hwnd = CreateWindowExW(0, className.c_str(), L"remote title", WS_POPUP, 0, 0, 0, 0,
                                GetDesktopWindow(), nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);

    const std::string messageName = "Remote Test Message " + std::to_string(getpid());
    std::string output;
    ASSERT_EQ(RunHelper({platform::WideToUtf8(className), "remote title",
                         std::to_string(reinterpret_cast<LONG_PTR>(hwnd)), messageName},
                        &output),
              0);
    // The registered number is the same here, whatever the case of the name.
    std::string upper = messageName;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const UINT registered = RegisterWindowMessageW(platform::Utf8ToWide(upper).c_str());
    EXPECT_EQ(std::to_string(registered) + "\n", output);

    ASSERT_TRUE(platform::testing::PumpUntil([&] { return received.posts.size() == 2; }, 10s));
    EXPECT_EQ(received.posts[0].message, static_cast<UINT>(WM_USER + 7));
    EXPECT_EQ(received.posts[0].wParam, 42u);
    EXPECT_EQ(received.posts[0].lParam, 43);
    EXPECT_EQ(received.posts[1].message, registered);
    EXPECT_EQ(received.copies, 1);
    EXPECT_EQ(received.copied, std::string("copied\0bytes", 13));
    EXPECT_EQ(received.copyTag, 0x1234u);

    DestroyWindow(hwnd);
    // The helper's window handle no longer works once the window is gone.
    ASSERT_EQ(RunHelper({platform::WideToUtf8(className), "remote title",
                         std::to_string(reinterpret_cast<LONG_PTR>(hwnd)), messageName},
                        &output),
              11);
    UnregisterClassW(className.c_str(), nullptr);
    g_received = nullptr;
}

// A process that posts again and again follows the target's window list as it changes: a window
// made after its first post is reached, a destroyed one is refused.
TEST(RemoteWindowTest, PostsFollowTheTargetsWindowListAsItChanges) {
    platform::testing::ScopedMachine machine;
    auto make = [] {
        return CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                               nullptr);
    };
    HWND first = make();
    ASSERT_NE(first, nullptr);
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(toParent), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = PostMessageW(first, WM_USER, 1, 0) ? 0 : 1;
        HWND second = nullptr;
        if (write(toParent[1], "x", 1) != 1 ||
            read(toChild[0], &second, sizeof second) != sizeof second) {
            _exit(8);
        }
        code |= PostMessageW(second, WM_USER, 2, 0) ? 0 : 2;
        code |= !PostMessageW(first, WM_USER, 3, 0) &&
                        GetLastError() == static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE)
                    ? 0
                    : 4;
        _exit(code);
    }
    char byte = 0;
    ASSERT_EQ(read(toParent[0], &byte, 1), 1);
    DestroyWindow(first);
    HWND second = make();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(write(toChild[1], &second, sizeof second), static_cast<ssize_t>(sizeof second));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) {
        close(fd);
    }
    DestroyWindow(second);
}

TEST(RemoteWindowTest, ForeignHandlesAndMalformedDatagrams) {
    platform::testing::ScopedMachine machine;
    // A handle of a process that has no windows (pid 1 never lists any here).
    HWND foreign = nullptr;
    {
        HWND own = CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   nullptr, nullptr);
        ASSERT_NE(own, nullptr);
        DWORD pid = 0;
        GetWindowThreadProcessId(own, &pid);
        const auto value = reinterpret_cast<std::uintptr_t>(own);
        foreign = reinterpret_cast<HWND>(value - pid + 1);
        DestroyWindow(own);
    }
    EXPECT_FALSE(IsWindow(foreign));
    EXPECT_FALSE(PostMessageW(foreign, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_EQ(SendMessageW(foreign, WM_USER, 0, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));

    // Bytes that do not form a whole message are dropped with a trace.
    HWND hwnd =
        CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    platform::TakeDebugTraces();
    const std::string path = platform::RuntimeFolder() + "/msg/" + std::to_string(getpid());
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    for (std::string bytes : {std::string("short"), std::string(68, '\0'), std::string(200, 'x')}) {
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  static_cast<ssize_t>(bytes.size()));
    }
    close(fd);
    std::size_t drops = 0;
    EXPECT_TRUE(platform::testing::PumpUntil(
        [&] {
            for (auto& trace : platform::TakeDebugTraces()) {
                drops += trace.find(L"not a whole message") != std::wstring::npos;
            }
            return drops == 3;
        },
        10s));
    DestroyWindow(hwnd);
}

// A live process that never reads its messages (the test reads them for it at its socket
// path), and a handle to a window of it.
struct SilentPeer {
    SilentPeer() {
        own = CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                              nullptr);
        DWORD self = 0;
        GetWindowThreadProcessId(own, &self);
        pid = fork();
        if (pid == 0) {
            for (;;) {
                pause();
            }
        }
        remote = reinterpret_cast<HWND>(reinterpret_cast<std::uintptr_t>(own) - self +
                                        static_cast<std::uintptr_t>(pid));
        path = platform::RuntimeFolder() + "/msg/" + std::to_string(pid);
        std::filesystem::create_directories(platform::RuntimeFolder() + "/msg");
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    }
    ~SilentPeer() {
        unlink(path.c_str());
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        DestroyWindow(own);
    }
    // A socket bound at the peer's path in place of any earlier one.
    int Bind() const {
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        unlink(path.c_str());
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    HWND own = nullptr;
    pid_t pid = -1;
    HWND remote = nullptr;
    std::string path;
    sockaddr_un address{};
};

// A send goes to the socket bound at the peer's path now: when the socket earlier sends reached
// closes and another is bound there in its place, the next send reaches the new one.
TEST(RemoteWindowTest, SendsReachTheSocketBoundAtThePeersPathNow) {
    platform::testing::ScopedMachine machine;
    SilentPeer peer;
    ASSERT_NE(peer.own, nullptr);
    ASSERT_GT(peer.pid, 0);
    for (int round = 0; round < 3; ++round) {
        const int fd = peer.Bind();
        ASSERT_GE(fd, 0);
        for (WPARAM tag : {WPARAM(10 * round + 1), WPARAM(10 * round + 2)}) {
            DWORD_PTR result = 0;
            EXPECT_EQ(SendMessageTimeoutW(peer.remote, WM_USER, tag, 0, SMTO_NORMAL, 20, &result),
                      0);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TIMEOUT));
            unsigned char bytes[256] = {};
            EXPECT_EQ(recv(fd, bytes, sizeof bytes, MSG_DONTWAIT), 68) << "round " << round;
            EXPECT_EQ(bytes[40], tag);  // the low byte of wParam
        }
        close(fd);
    }
}

// Threads that send at once, just after the socket their earlier sends reached closed, all reach
// the socket bound at the path in its place: none is told the window is gone.
TEST(RemoteWindowTest, SendsAtOnceAfterThePeersSocketClosedAllArrive) {
    platform::testing::ScopedMachine machine;
    SilentPeer peer;
    ASSERT_NE(peer.own, nullptr);
    ASSERT_GT(peer.pid, 0);
    constexpr int kThreads = 6;  // below the smallest queue a datagram socket may have
    constexpr int kRounds = 1000;
    std::barrier sync(kThreads + 1);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();  // a new socket is bound at the path
                DWORD_PTR result = 0;
                if (SendMessageTimeoutW(peer.remote, WM_USER, 0, 0, SMTO_NORMAL, 0, &result) != 0 ||
                    GetLastError() != static_cast<DWORD>(ERROR_TIMEOUT)) {
                    wrong.fetch_add(1);
                }
                sync.arrive_and_wait();
            }
        });
    }
    int arrivedInAll = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int fd = peer.Bind();
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        unsigned char bytes[256];
        while (fd >= 0 && recv(fd, bytes, sizeof bytes, MSG_DONTWAIT) == 68) {
            ++arrivedInAll;
        }
        close(fd);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(arrivedInAll, kThreads * kRounds);
}

// Posts from another process reach a window whose thread is busy elsewhere, in the order they
// were sent, whether another thread of this process waits for messages meanwhile (and so reads
// them for it) or no thread does.
TEST(RemoteWindowTest, PostsToABusyThreadArriveInOrder) {
    platform::testing::ScopedMachine machine;
    constexpr int kPosts = 300;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(go, nullptr);
    ASSERT_NE(made, nullptr);
    HWND hwnd = nullptr;
    std::vector<WPARAM> seen;
    std::thread owner([&] {
        hwnd = CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                               nullptr);
        SetEvent(made);
        WaitForSingleObject(go, INFINITE);  // busy while the posts arrive
        while (seen.size() < 2 * kPosts) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_USER) {
                    seen.push_back(msg.wParam);
                }
            }
        }
        DestroyWindow(hwnd);
    });
    ASSERT_EQ(WaitForSingleObject(made, 10000), WAIT_OBJECT_0);
    ASSERT_NE(hwnd, nullptr);
    for (int round = 0; round < 2; ++round) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kPosts; ++i) {
                if (!PostMessageW(hwnd, WM_USER, round * kPosts + i, 0)) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        int status = 0;
        if (round == 0) {
            // This thread waits for messages while the child posts.
            EXPECT_TRUE(platform::testing::PumpUntil(
                [&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s));
        } else {
            // No thread waits for messages here while the child posts.
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    SetEvent(go);
    owner.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(2 * kPosts));
    for (int i = 0; i < 2 * kPosts; ++i) {
        EXPECT_EQ(seen[i], static_cast<WPARAM>(i));
    }
    CloseHandle(go);
    CloseHandle(made);
}

}  // namespace
