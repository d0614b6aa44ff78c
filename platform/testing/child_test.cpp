#include "platform/testing/child_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace platform::testing {
namespace {

constexpr char kTellVariable[] = "VELMORA_CHILD_TELL_FD";
constexpr int kTellFd = 3;

// Polls `fd` for `events` until they come or `timeout` passes; true when they came.
bool PollFor(int fd, short events, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd watched{fd, events, 0};
        const int rc = poll(&watched, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (rc > 0) {
            return true;
        }
        if (rc == 0 || errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

ChildTest::ChildTest(const std::string& name, const std::vector<std::string>& environment) {
    // Spawned, not forked: the new process runs none of this one's code (no fork handlers,
    // nothing that could wait for a lock another thread of this process held) before the exec.
    std::error_code error;
    const std::string program = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) {
        return;
    }
    std::vector<std::string> arguments = {program, "--gtest_filter=" + name,
                                          "--gtest_also_run_disabled_tests"};
    std::vector<std::string> variables;
    const auto replaced = [&](const char* entry) {
        const char* equals = std::strchr(entry, '=');
        const std::string variable(entry, equals != nullptr ? equals - entry : 0);
        if (variable == kTellVariable) {
            return true;
        }
        for (const std::string& added : environment) {
            if (added.compare(0, added.find('='), variable) == 0) {
                return true;
            }
        }
        return false;
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!replaced(*entry)) {
            variables.emplace_back(*entry);
        }
    }
    variables.insert(variables.end(), environment.begin(), environment.end());
    variables.push_back(std::string(kTellVariable) + "=" + std::to_string(kTellFd));
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    int line[2] = {-1, -1};
    if (pipe2(line, O_CLOEXEC) != 0) {
        return;
    }
    // The telling end becomes descriptor 3 (kept across the exec: a dup2 onto itself clears
    // close-on-exec); every other one past it is closed.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, line[1], kTellFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kTellFd + 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
        pid_ = pid;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(line[1]);
    if (pid_ < 0) {
        close(line[0]);
        return;
    }
    told_ = line[0];
}

ChildTest::~ChildTest() {
    Kill();
    if (told_ >= 0) {
        close(told_);
    }
}

bool ChildTest::WaitTold(std::chrono::milliseconds timeout) {
    char token = 0;
    return told_ >= 0 && PollFor(told_, POLLIN, timeout) && read(told_, &token, 1) == 1;
}

int ChildTest::Wait(std::chrono::milliseconds timeout) {
    if (pid_ > 0) {
        status_ = WaitForChild(pid_, timeout);
        pid_ = -1;
    }
    return status_;
}

int ChildTest::Kill() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
    }
    return Wait(std::chrono::milliseconds(0));
}

int WaitForChild(pid_t pid, std::chrono::milliseconds timeout) {
    // A descriptor of the child's own becomes readable when it ends: no sleeping to wait.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    int status = 0;
    pid_t reaped = 0;
    if (ended >= 0) {
        PollFor(ended, POLLIN, timeout);
        close(ended);
        reaped = waitpid(pid, &status, WNOHANG);
    } else {
        // No such descriptor here: look every few milliseconds until the deadline.
        const auto until = std::chrono::steady_clock::now() + timeout;
        while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < until) {
            poll(nullptr, 0, 5);
        }
    }
    if (reaped == 0) {
        kill(pid, SIGKILL);
        reaped = waitpid(pid, &status, 0);
    }
    return reaped == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool TellParent() {
    const char* fd = std::getenv(kTellVariable);
    const char token = 1;
    return fd != nullptr && write(std::atoi(fd), &token, 1) == 1;
}

}  // namespace platform::testing
