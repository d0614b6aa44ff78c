// Windows of other processes: handle encoding and the window lists in the runtime folder that
// FindWindowW reads and that a post to another process's window is checked against. The
// datagram socket that carries the messages themselves is in remote_messages.cpp.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/debug.h"
#include "platform/machine.h"
#include "platform/posix/internal/atomic_file.h"
#include "platform/posix/internal/machine_defaults.h"
#include "platform/posix/internal/windowing.h"
#include "platform/utf.h"

namespace fs = std::filesystem;

namespace platform::detail {
namespace {

int PidBits() {
    static const int bits = [] {
        long pidMax = 4194304;  // the largest the kernel allows
        if (FILE* f = std::fopen("/proc/sys/kernel/pid_max", "r")) {
            long value = 0;
            if (std::fscanf(f, "%ld", &value) == 1 && value > 1) {
                pidMax = value;
            }
            std::fclose(f);
        }
        int b = 1;
        while ((1L << b) < pidMax) {
            ++b;
        }
        return b;
    }();
    return bits;
}

std::string Escape(const std::wstring& text) {
    std::string out;
    for (char c : WideToUtf8(text)) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::wstring Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            char next = text[++i];
            out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        } else {
            out += text[i];
        }
    }
    return Utf8ToWide(out);
}

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

std::string ListPath(const std::string& folder, DWORD pid) {
    return folder + "/windows/" + std::to_string(pid);
}

// The largest window list read: a process's list past it (or one that is not a regular file)
// is read as naming no windows, so no window of it is found or posted to.
constexpr std::size_t kMaxListBytes = std::size_t{8} << 20;

std::vector<WindowRecord> ParseList(const std::string& path) {
    std::vector<WindowRecord> records;
    std::string text;
    if (!ReadMachineFile(path, text, kMaxListBytes)) {
        return records;
    }
    std::istringstream in(std::move(text));
    std::string line;
    while (std::getline(in, line)) {
        auto fields = SplitTabs(line);
        if (fields.size() != 5) {
            continue;
        }
        WindowRecord record;
        record.hwnd = reinterpret_cast<HWND>(std::strtoull(fields[0].c_str(), nullptr, 10));
        record.threadId = static_cast<DWORD>(std::strtoul(fields[1].c_str(), nullptr, 10));
        record.messageOnly = fields[2].find('m') != std::string::npos;
        record.visible = fields[2].find('v') != std::string::npos;
        record.className = Unescape(fields[3]);
        record.title = Unescape(fields[4]);
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace

bool ProcessAlive(DWORD pid) {
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

namespace {

// Files this process made in runtime folders, removed at exit.
struct OwnFiles {
    std::mutex lock;
    std::vector<std::string> paths;
};
OwnFiles& Files() {
    static auto* files = new OwnFiles;
    return *files;
}
void RemoveOwnFiles() {
    std::lock_guard<std::mutex> guard(Files().lock);
    for (auto& path : Files().paths) {
        unlink(path.c_str());
    }
}

}  // namespace

void RememberFile(const std::string& path) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(RemoveOwnFiles); });
    std::lock_guard<std::mutex> guard(Files().lock);
    if (std::find(Files().paths.begin(), Files().paths.end(), path) == Files().paths.end()) {
        Files().paths.push_back(path);
    }
}

// The runtime folder for the messages of this thread. RuntimeFolder() makes sure the folder
// exists with its modes, several system calls that would dominate a message's cost; it is asked
// again only when a setting the machine folder or the runtime base is named after changes, or
// the layer's machine caches are reset. The settings are compared in place, without copies.
const std::string& MessageFolder() {
    // A machine setting that is set hides the other two, which are then not asked.
    static constexpr const char* kSettings[] = {"XDG_RUNTIME_DIR", "VELMORA_MACHINE",
                                                "XDG_DATA_HOME", "HOME"};
    constexpr std::size_t kCount = sizeof kSettings / sizeof kSettings[0];
    struct Seen {
        std::string folder;
        std::string values[kCount];
        bool set[kCount] = {};
        std::uint32_t generation = 0;
    };
    thread_local Seen seen;
    const std::uint32_t generation = MachineCachesGeneration();
    const char* now[kCount];
    bool same = !seen.folder.empty() && seen.generation == generation;
    bool machineNamed = false;
    for (std::size_t i = 0; i < kCount; ++i) {
        now[i] = machineNamed ? nullptr : std::getenv(kSettings[i]);
        same = same && (now[i] == nullptr ? !seen.set[i] : seen.set[i] && seen.values[i] == now[i]);
        machineNamed = machineNamed || (i > 0 && now[i] != nullptr && now[i][0] != '\0');
    }
    if (!same) {
        seen.folder = RuntimeFolder();
        for (std::size_t i = 0; i < kCount; ++i) {
            seen.set[i] = now[i] != nullptr;
            seen.values[i] = now[i] != nullptr ? now[i] : "";
        }
        seen.generation = generation;
    }
    return seen.folder;
}

DWORD HandleProcess(HWND hwnd) {
    const auto value = reinterpret_cast<std::uintptr_t>(hwnd);
    return static_cast<DWORD>(value & ((std::uintptr_t{1} << PidBits()) - 1));
}

std::uint32_t HandleIndex(HWND hwnd) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hwnd) >> PidBits());
}

HWND MakeHandle(DWORD pid, std::uint32_t index) {
    return reinterpret_cast<HWND>((static_cast<std::uintptr_t>(index) << PidBits()) | pid);
}

std::uint32_t MaxHandleIndex() {
    return (std::uint32_t{1} << (31 - PidBits())) - 1;
}

void PublishWindows(const std::string& folder, const std::vector<WindowRecord>& windows) {
    const std::string path = ListPath(folder, CurrentProcessId());
    if (windows.empty()) {
        unlink(path.c_str());
        return;
    }
    std::error_code ec;
    fs::create_directories(folder + "/windows", ec);
    std::ostringstream text;
    for (auto& w : windows) {
        text << reinterpret_cast<std::uintptr_t>(w.hwnd) << '\t' << w.threadId << '\t'
             << (w.messageOnly ? "m" : "") << (w.visible ? "v" : "") << "-\t" << Escape(w.className)
             << '\t' << Escape(w.title) << '\n';
    }
    // Replaced whole, so a reader never sees half a list (a runtime file: not flushed).
    if (ReplaceFileAtomically(path, text.str(), nullptr, false) != 0) {
        OutputDebugStringW(L"window messages: cannot write the window list");
        return;
    }
    RememberFile(path);
}

std::vector<WindowRecord> ReadProcessWindows(DWORD pid) {
    if (pid == 0 || !ProcessAlive(pid)) {
        return {};
    }
    return ParseList(ListPath(MessageFolder(), pid));
}

std::vector<WindowRecord> ReadOtherProcessesWindows() {
    std::vector<WindowRecord> all;
    const std::string folder = RuntimeFolder();
    std::vector<DWORD> pids;
    std::error_code ec;
    for (fs::directory_iterator it(folder + "/windows", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        pids.push_back(static_cast<DWORD>(std::strtoul(name.c_str(), nullptr, 10)));
    }
    std::sort(pids.begin(), pids.end());
    for (DWORD pid : pids) {
        if (pid == CurrentProcessId()) {
            continue;
        }
        if (!ProcessAlive(pid)) {
            continue;  // left behind by a process that died
        }
        for (auto& record : ParseList(ListPath(folder, pid))) {
            if (HandleProcess(record.hwnd) == pid) {
                all.push_back(std::move(record));
            }
        }
    }
    return all;
}

namespace {

// The windows of other processes' lists as last read, by list file. The owner replaces a list
// whole (a new file renamed over the old), so a file whose identity is unchanged still names the
// same windows. A window missing from a kept list is looked up in the file again, so a window
// made since is never refused; a window destroyed since may be posted to, and is dropped by the
// receiver as any post that crosses the window's end.
struct ListedWindows {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    std::vector<HWND> windows;
};

struct ListCache {
    std::mutex lock;
    std::unordered_map<std::string, ListedWindows> lists;
};

ListCache& Lists() {
    static auto* cache = new ListCache;  // lives to process exit, used by any thread
    return *cache;
}

bool SameFile(const ListedWindows& listed, const struct stat& st) {
    return listed.device == st.st_dev && listed.inode == st.st_ino && listed.size == st.st_size &&
           listed.mtimeNs ==
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

bool ProcessListsWindow(DWORD pid, HWND hwnd) {
    if (pid == 0 || !ProcessAlive(pid)) {
        return false;
    }
    const std::string path = ListPath(MessageFolder(), pid);
    struct stat st {};
    const bool present = stat(path.c_str(), &st) == 0;
    std::lock_guard<std::mutex> guard(Lists().lock);
    if (!present) {
        Lists().lists.erase(path);
        return false;
    }
    auto it = Lists().lists.find(path);
    if (it != Lists().lists.end() && SameFile(it->second, st) &&
        std::find(it->second.windows.begin(), it->second.windows.end(), hwnd) !=
            it->second.windows.end()) {
        return true;
    }
    // Read afresh; the identity taken before the read may be older than what was read, which
    // only makes the next look-up read the file again.
    ListedWindows listed;
    listed.device = st.st_dev;
    listed.inode = st.st_ino;
    listed.size = st.st_size;
    listed.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    for (const auto& record : ParseList(path)) {
        listed.windows.push_back(record.hwnd);
    }
    const bool found =
        std::find(listed.windows.begin(), listed.windows.end(), hwnd) != listed.windows.end();
    Lists().lists[path] = std::move(listed);
    return found;
}

}  // namespace platform::detail
