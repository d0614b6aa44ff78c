// Test support for every store opened through storage::InspectStore: the ways a sound store
// file can be kept from being read (a right refused on the file, on its folder or on its
// journal, something else at its journal's name, too many open files), a run of the store's
// opener in a child process that takes the way (another user, a lower limit of open files)
// with a deadline on every wait, and a picture of the store's folder to tell that nothing was
// moved or made. Header only: each test program includes it once.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace storage::testing {

// The user a child takes where the suite runs as root.
constexpr uid_t kStoreOtherUser = 65534;

// One way a store file is kept from being read, made on the host path of a sound store file.
struct StoreAccessWay {
    const char* name;
    std::function<bool(const std::string& file)> make;  // false: cannot be made here
    bool needsRoot = false;         // something is given to another owner than the child's user
    bool fillsFiles = false;        // the child opens files up to its limit before the opener runs
    HRESULT told = E_ACCESSDENIED;  // what the opener answers
    // The opener's damage answer instead (what stands at the name is no file at all).
    bool damage = false;
};

inline std::string FolderOf(const std::string& file) {
    return file.substr(0, file.rfind('/'));
}

// A journal beside `file` that holds no transaction (SQLite reads it as no hot journal).
inline bool MakeQuietJournal(const std::string& file) {
    const std::string journal = file + "-journal";
    if (!std::filesystem::exists(journal)) {
        std::ofstream(journal, std::ios::binary) << std::string(512, '\0');
    }
    return std::filesystem::is_regular_file(journal);
}

inline std::vector<StoreAccessWay> StoreAccessWays() {
    return {
        {"the file, mode 000", [](const std::string& f) { return chmod(f.c_str(), 0) == 0; }},
        {"the file, another owner's with mode 600",
         [](const std::string& f) {
             return chown(f.c_str(), 0, 0) == 0 && chmod(f.c_str(), 0600) == 0;
         },
         true},
        {"its folder, without search permission",
         [](const std::string& f) { return chmod(FolderOf(f).c_str(), 0600) == 0; }},
        {"its journal, another owner's with mode 600",
         [](const std::string& f) {
             const std::string journal = f + "-journal";
             return MakeQuietJournal(f) && chown(journal.c_str(), 0, 0) == 0 &&
                    chmod(journal.c_str(), 0600) == 0;
         },
         true},
        {"a folder where its journal should be",
         [](const std::string& f) {
             std::filesystem::remove(f + "-journal");
             return std::filesystem::create_directory(f + "-journal");
         }},
        {"too many open files", [](const std::string&) { return true; }, false, true,
         HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES)},
        // A folder at the store's own name is no store at all: it keeps its damage answer (the
        // open of a folder is refused as a right is, and must not be taken for one).
        {"a folder in the file's place",
         [](const std::string& f) {
             std::filesystem::remove(f);
             return std::filesystem::create_directories(f + "/inner");
         },
         false, false, S_OK, true},
    };
}

// What stands in a folder: each name with its kind, inode, size and bytes.
inline std::map<std::string, std::string> FolderPicture(const std::string& folder) {
    std::map<std::string, std::string> picture;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        std::ostringstream text;
        text << (S_ISDIR(st.st_mode) ? "folder " : "file ") << st.st_ino << ' ' << st.st_size;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            text << ' '
                 << std::hash<std::string>()(std::string(std::istreambuf_iterator<char>(in), {}));
        }
        picture[entry.path().filename().string()] = text.str();
    }
    return picture;
}

// Gives `path` and everything below it to `user`.
inline bool GiveAll(const std::string& path, uid_t user) {
    bool given = chown(path.c_str(), user, user) == 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
        given = lchown(entry.path().c_str(), user, user) == 0 && given;
    }
    return given;
}

enum class ChildEnd { kAnswered, kNoRight, kTimedOut, kBroken };

// The files a child opened up to its limit; an opener closes them once its open has run (the
// sanitizers need a file of their own to report).
inline std::vector<int>& FilledFiles() {
    static std::vector<int> files;
    return files;
}
inline void ReleaseFilledFiles() {
    for (const int fd : FilledFiles()) {
        close(fd);
    }
    FilledFiles().clear();
}

// Runs `opener` in a child process as `user` (0: the suite's own), with `runtime` as its
// XDG_RUNTIME_DIR, after opening files up to a lowered limit when `fillFiles` (the opener
// calls ReleaseFilledFiles once its open has run); its answer in `told`. Forks only while the suite
// runs one thread; every wait ends by `deadlineMs`.
inline ChildEnd RunOpenerInChild(uid_t user, const std::string& runtime, bool fillFiles,
                                 const std::function<HRESULT()>& opener, HRESULT& told,
                                 int deadlineMs = 60000) {
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++threads;
    }
    EXPECT_EQ(threads, 1u) << "a child is forked only from a process of one thread";
    if (threads != 1) {
        return ChildEnd::kBroken;
    }
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) {
        return ChildEnd::kBroken;
    }
    const pid_t child = fork();
    if (child < 0) {
        return ChildEnd::kBroken;
    }
    if (child == 0) {
        close(answer[0]);
        if (user != 0 && (setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1) != 0 ||
                          setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) {
            _exit(77);
        }
        if (fillFiles) {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
            setrlimit(RLIMIT_NOFILE, &limit);
            for (int fd = 0; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
                FilledFiles().push_back(fd);
            }
            if (errno != EMFILE) {
                _exit(77);
            }
        }
        const HRESULT hr = opener();
        ReleaseFilledFiles();
        _exit(write(answer[1], &hr, sizeof hr) == sizeof hr ? 0 : 1);
    }
    close(answer[1]);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    pollfd ends[] = {{pidfd, POLLIN, 0}};
    const bool ended = pidfd >= 0 && poll(ends, 1, deadlineMs) == 1;
    if (!ended) {
        kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);  // ended, or killed just now
    if (pidfd >= 0) {
        close(pidfd);
    }
    told = E_FAIL;
    const bool read = ended && ::read(answer[0], &told, sizeof told) == sizeof told;
    close(answer[0]);
    if (!ended) {
        return ChildEnd::kTimedOut;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        return ChildEnd::kNoRight;
    }
    return read && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ChildEnd::kAnswered
                                                                 : ChildEnd::kBroken;
}

}  // namespace storage::testing
