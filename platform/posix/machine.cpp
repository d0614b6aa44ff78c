#include "platform/machine.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/errors.h"
#include "platform/posix/internal/case_fold.h"
#include "platform/posix/internal/folder_listings.h"
#include "platform/posix/internal/machine_defaults.h"
#include "platform/utf.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

using detail::EqualNoCase;
using detail::FoldCase;

std::mutex g_layoutLock;
// Machine folders whose layout exists: the setting as spelled, and the real path it names.
std::map<std::string, std::string> g_laidOut;
std::atomic<std::uint32_t> g_cachesGeneration{0};

// Any thread may ask, so the reentrant look-up is used.
std::string HostUserName() {
    passwd entry{};
    passwd* pw = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &pw) == 0 && pw != nullptr &&
        pw->pw_name[0] != '\0') {
        return pw->pw_name;
    }
    return "user";
}

std::string DriveFolder(const std::string& machine, char letter);

// Windows' own programs that the layer has stand-ins for. The build puts them beside the
// layer's library; every machine's system folder links to them there, so that a program
// started from the system folder by its full path is found.
constexpr const char* kSystemPrograms[] = {"rundll32.exe"};

void LinkSystemPrograms(const std::string& root) {
    Dl_info library{};
    if (dladdr(reinterpret_cast<void*>(&LinkSystemPrograms), &library) == 0 ||
        library.dli_fname == nullptr) {
        return;
    }
    std::error_code ec;
    const fs::path folder = fs::canonical(library.dli_fname, ec).parent_path();
    if (ec) {
        return;
    }
    const fs::path system = fs::path(DriveFolder(root, 'c')) / "windows" / "system32";
    fs::create_directories(system, ec);
    for (const char* name : kSystemPrograms) {
        const fs::path source = folder / name;
        const fs::path target = system / name;
        if (!fs::is_regular_file(source, ec)) {
            continue;
        }
        // A program already there stays; only a link whose program is gone is made again.
        const fs::file_status status = fs::symlink_status(target, ec);
        if (status.type() == fs::file_type::symlink && !fs::exists(target, ec)) {
            fs::remove(target, ec);
        } else if (status.type() != fs::file_type::not_found) {
            continue;
        }
        fs::create_symlink(source, target, ec);  // another process may have made it just now
    }
}

void CreateLayout(const std::string& root) {
    std::error_code ec;
    const std::string user = HostUserName();
    const char* folders[] = {"dosdevices",
                             "drive_c/ProgramData",
                             "drive_c/windows/system32",
                             "drive_c/users/Public/Documents",
                             "drive_c/users/Public/Desktop",
                             "drive_c/Program Files",
                             "drive_c/windows/temp"};
    for (const char* f : folders) {
        fs::create_directories(fs::path(root) / f, ec);
    }
    const char* userFolders[] = {"Desktop",       "Documents",        "AppData/Roaming",
                                 "AppData/Local", "AppData/LocalLow", "AppData/Local/Temp",
                                 "Downloads"};
    for (const char* f : userFolders) {
        fs::create_directories(fs::path(root) / "drive_c/users" / user / f, ec);
    }
    platform::detail::WriteDefaultMachineRegistry(root);
    LinkSystemPrograms(root);
}

// Host folder of a drive letter (lower case), or empty when the drive does not exist.
std::string DriveFolder(const std::string& machine, char letter) {
    std::string link = machine + "/dosdevices/" + letter + ":";
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    if (!ec) {
        if (target.is_relative()) {
            target = fs::path(machine) / "dosdevices" / target;
        }
        return target.lexically_normal().string();
    }
    if (letter == 'c') {
        return machine + "/drive_c";
    }
    if (letter == 'z') {
        return "/";
    }
    return {};
}

// The entries of one folder by their folded names (the first entry of each folded name in
// listing order, and how many entries share it), with the folder's identity and time stamps when
// it was listed. A listing is the folder's listing while the folder keeps the same identity and
// stamps: any later change of its entries, by this process or another, gives it newer stamps,
// except a change within the same tick of a coarse clock as the stamps. So a listing of a folder
// that had changed just before (unsettled) is read again once the folder has settled, and the
// changes this process makes through the file functions are applied to the listing in place.
struct FolderEntry {
    std::string name;
    std::uint32_t count = 0;
};
struct FolderListing {
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool settled = false;
    std::unordered_map<std::wstring, FolderEntry> byFolded;
};

// Longer than the step of the kernel's time stamps (a clock tick), and than that of a file
// system that keeps whole seconds (or two), whose stamps show no fraction.
constexpr std::int64_t kSettledNs = 20'000'000;
constexpr std::int64_t kSettledWholeSecondsNs = 3'000'000'000;
constexpr std::size_t kMaxListings = 64;

std::mutex g_listingLock;
std::unordered_map<std::string, FolderListing> g_listings;

std::int64_t Ns(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Ns(now);
}

// True when a folder last changed at `changedNs` can no longer change within the same stamp.
bool IsSettled(std::int64_t changedNs, std::int64_t nowNs) {
    const std::int64_t settled = changedNs % 1000000000 == 0 ? kSettledWholeSecondsNs : kSettledNs;
    return nowNs - changedNs > settled;
}

bool SameStamp(const FolderListing& kept, const struct stat& st) {
    return kept.device == st.st_dev && kept.inode == st.st_ino && kept.mtimeNs == Ns(st.st_mtim) &&
           kept.ctimeNs == Ns(st.st_ctim);
}

std::wstring Folded(const std::wstring& name) {
    std::wstring folded = name;
    for (auto& c : folded) {
        c = FoldCase(c);
    }
    return folded;
}

// The entry of `folder` whose name equals `component` ignoring case; false when there is none.
bool FindIgnoringCase(const std::string& folder, const std::wstring& component,
                      std::string& found) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    const std::wstring key = Folded(component);
    const std::int64_t now = NowNs();
    {
        std::lock_guard<std::mutex> guard(g_listingLock);
        const auto it = g_listings.find(folder);
        if (it != g_listings.end()) {
            const FolderListing& kept = it->second;
            if (SameStamp(kept, st) && (kept.settled || !IsSettled(kept.mtimeNs, now))) {
                const auto entry = kept.byFolded.find(key);
                if (entry == kept.byFolded.end()) {
                    return false;
                }
                found = entry->second.name;
                return true;
            }
            g_listings.erase(it);
        }
    }
    FolderListing listing;
    listing.device = st.st_dev;
    listing.inode = st.st_ino;
    listing.mtimeNs = Ns(st.st_mtim);
    listing.ctimeNs = Ns(st.st_ctim);
    // A folder changed just before it was listed may change again within the same time stamp.
    // Entries change the modification time; a time set back later still changes the ctime.
    listing.settled = IsSettled(listing.mtimeNs, now);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        FolderEntry& entry = listing.byFolded[Folded(Utf8ToWide(name))];
        if (entry.count++ == 0) {
            entry.name = std::move(name);
        }
    }
    const auto entry = listing.byFolded.find(key);
    const bool matched = entry != listing.byFolded.end();
    if (matched) {
        found = entry->second.name;
    }
    if (!ec) {
        std::lock_guard<std::mutex> guard(g_listingLock);
        if (g_listings.size() >= kMaxListings) {
            g_listings.clear();
        }
        g_listings[folder] = std::move(listing);
    }
    return matched;
}

// Applies what stands at `leaf` now to a listing of its folder; false when the listing cannot
// tell what the change did (several entries share the folded name).
bool ApplyEntry(FolderListing& listing, const std::string& leaf, bool present) {
    const std::wstring key = Folded(Utf8ToWide(leaf));
    const auto it = listing.byFolded.find(key);
    if (present) {
        if (it == listing.byFolded.end()) {
            listing.byFolded.emplace(key, FolderEntry{leaf, 1});
            return true;
        }
        if (it->second.name == leaf) {
            return true;
        }
        if (it->second.count == 1) {
            it->second.count = 2;
            return true;
        }
        return false;
    }
    if (it == listing.byFolded.end()) {
        return true;
    }
    if (it->second.count == 1) {
        if (it->second.name == leaf) {
            listing.byFolded.erase(it);
        }
        return true;
    }
    return false;
}

// Appends one component, matching an existing entry ignoring case when the exact one is absent.
void AppendComponent(std::string& host, const std::wstring& component) {
    std::string exact = WideToUtf8(component);
    std::string candidate = host;
    if (candidate.empty() || candidate.back() != '/') {
        candidate += '/';
    }
    struct stat st;
    if (lstat((candidate + exact).c_str(), &st) == 0) {
        host = candidate + exact;
        return;
    }
    std::string name;
    if (FindIgnoringCase(host.empty() ? "/" : host, component, name)) {
        host = candidate + name;
        return;
    }
    host = candidate + exact;
}

std::wstring CurrentWindowsDirectory() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return FromHostPath(ec ? std::string("/") : cwd.string());
}

}  // namespace

std::string MachineFolder() {
    std::string root;
    if (const char* env = std::getenv("VELMORA_MACHINE"); env != nullptr && env[0] != '\0') {
        root = env;
    } else if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0]) {
        root = std::string(data) + "/velmora/machine";
    } else {
        const char* home = std::getenv("HOME");
        root = std::string(home ? home : "/tmp") + "/.local/share/velmora/machine";
    }
    std::lock_guard<std::mutex> guard(g_layoutLock);
    if (auto known = g_laidOut.find(root); known != g_laidOut.end()) {
        return known->second;
    }
    // Everything named after the folder (the runtime folder, lock files) must see one spelling
    // however the setting reaches it: a symbolic link, "//" or a trailing "/" name the same
    // machine. The folder exists before its real path is asked for.
    std::error_code ec;
    fs::create_directories(root, ec);
    fs::path real = fs::canonical(root, ec);
    if (ec) {
        real = fs::absolute(root, ec).lexically_normal();
    }
    std::string folder = real.string();
    while (folder.size() > 1 && folder.back() == '/') {
        folder.pop_back();
    }
    CreateLayout(folder);
    g_laidOut.emplace(root, folder);
    return folder;
}

std::string RuntimeFolder() {
    const std::string machine = MachineFolder();
    char hash[32];
    std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(machine));
    std::string base;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR");
        run != nullptr && run[0] != '\0' && access(run, W_OK) == 0) {
        base = std::string(run) + "/velmora";
    } else {
        base = "/tmp/velmora-" + std::to_string(getuid());
    }
    std::string folder = base + "/" + hash;
    std::error_code ec;
    fs::create_directories(folder, ec);
    chmod(base.c_str(), 0700);
    chmod(folder.c_str(), 0700);
    return folder;
}

std::wstring MachineUserName() {
    return Utf8ToWide(HostUserName());
}

bool ToHostPath(const wchar_t* windowsPath, std::string& hostPath) {
    if (windowsPath == nullptr || windowsPath[0] == L'\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::wstring path(windowsPath);
    for (auto& c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    if (path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0) {
        path.erase(0, 4);
        if (path.size() >= 4 && EqualNoCase(path.substr(0, 4), L"UNC\\")) {
            SetLastError(ERROR_BAD_NETPATH);
            return false;
        }
    }
    if (path.rfind(L"\\\\", 0) == 0) {
        SetLastError(ERROR_BAD_NETPATH);
        return false;
    }
    const bool hasDrive = path.size() >= 2 && path[1] == L':' && std::iswalpha(path[0]);
    if (!hasDrive) {
        std::wstring cwd = CurrentWindowsDirectory();
        if (!path.empty() && path[0] == L'\\') {
            path = cwd.substr(0, 2) + path;
        } else {
            path = cwd + L"\\" + path;
        }
    } else if (path.size() == 2 || path[2] != L'\\') {
        // Relative to the current directory when that is on the drive, else to its root.
        const std::wstring cwd = CurrentWindowsDirectory();
        const bool sameDrive = cwd.size() >= 2 && FoldCase(cwd[0]) == FoldCase(path[0]);
        std::wstring base = sameDrive ? cwd.substr(2) : L"";
        if (base.empty() || base.back() != L'\\') {
            base += L"\\";
        }
        path.insert(2, base);
    }
    const char letter = static_cast<char>(FoldCase(path[0]));
    const std::string drive = DriveFolder(MachineFolder(), letter);
    if (drive.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    std::vector<std::wstring> parts;
    std::size_t start = 3;
    while (start <= path.size()) {
        std::size_t end = path.find(L'\\', start);
        if (end == std::wstring::npos) {
            end = path.size();
        }
        std::wstring part = path.substr(start, end - start);
        // Windows drops trailing dots and spaces from a component.
        while (!part.empty() && part != L"." && part != L".." &&
               (part.back() == L'.' || part.back() == L' ')) {
            part.pop_back();
        }
        if (part.empty() || part == L".") {
        } else if (part == L"..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (part.find_first_of(L"<>\"|?*:") != std::wstring::npos) {
            SetLastError(ERROR_INVALID_NAME);
            return false;
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    // The leading components that exist as spelled need no listing. That run is found from the
    // end, so an existing path costs one look-up and a missing file one more per missing level.
    std::vector<std::string> spelled;
    spelled.reserve(parts.size());
    for (const auto& part : parts) {
        spelled.push_back(WideToUtf8(part));
    }
    auto joined = [&](std::size_t count) {
        std::string path = drive;
        for (std::size_t i = 0; i < count; ++i) {
            if (path.empty() || path.back() != '/') {
                path += '/';
            }
            path += spelled[i];
        }
        return path;
    };
    std::size_t existing = parts.size();
    std::string host = joined(existing);
    struct stat st;
    while (existing > 0 && lstat(host.c_str(), &st) != 0) {
        host = joined(--existing);
    }
    for (std::size_t i = existing; i < parts.size(); ++i) {
        AppendComponent(host, parts[i]);
    }
    hostPath = host;
    return true;
}

std::wstring FromHostPath(const std::string& hostPath) {
    const std::string machine = MachineFolder();
    std::string normal = fs::path(hostPath).lexically_normal().string();
    std::size_t bestLength = 0;
    char bestLetter = 0;
    for (char letter = 'a'; letter <= 'z'; ++letter) {
        std::string drive = DriveFolder(machine, letter);
        if (drive.empty()) {
            continue;
        }
        while (drive.size() > 1 && drive.back() == '/') {
            drive.pop_back();
        }
        const bool matches =
            drive == "/" || normal == drive ||
            (normal.size() > drive.size() && normal.compare(0, drive.size(), drive) == 0 &&
             normal[drive.size()] == '/');
        std::size_t length = drive == "/" ? 0 : drive.size();
        if (matches && (bestLetter == 0 || length > bestLength)) {
            bestLetter = letter;
            bestLength = length;
        }
    }
    if (bestLetter == 0) {
        return Utf8ToWide(normal);
    }
    std::string rest = normal.substr(bestLength);
    std::wstring out;
    out += static_cast<wchar_t>(bestLetter - 'a' + 'A');
    out += L":";
    std::wstring wrest = Utf8ToWide(rest);
    for (auto& c : wrest) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    while (!wrest.empty() && wrest.front() == L'\\') {
        wrest.erase(0, 1);
    }
    out += L"\\" + wrest;
    if (out.size() > 3 && out.back() == L'\\') {
        out.pop_back();
    }
    return out;
}

void ResetMachineCaches() {
    std::lock_guard<std::mutex> guard(g_layoutLock);
    g_laidOut.clear();
    g_cachesGeneration.fetch_add(1);
}

namespace detail {

std::uint32_t MachineCachesGeneration() {
    return g_cachesGeneration.load();
}

}  // namespace detail

}  // namespace platform

namespace platform::detail {

FolderChange::FolderChange(std::initializer_list<std::string> hostPaths) {
    for (const std::string& path : hostPaths) {
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size()) {
            continue;
        }
        Name name;
        name.folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        name.leaf = path.substr(slash + 1);
        struct stat st {};
        if (stat(name.folder.c_str(), &st) == 0) {
            name.before = {true, st.st_dev, st.st_ino, Ns(st.st_mtim), Ns(st.st_ctim)};
        }
        names_.push_back(std::move(name));
    }
}

FolderChange::~FolderChange() {
    const int savedErrno = errno;  // the change's own answer, for callers that read it
    // Names taken away are applied before names made, so that a name renamed to another spelling
    // of itself leaves the new spelling.
    std::vector<bool> present(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) {
        struct stat st {};
        present[i] = lstat((names_[i].folder + "/" + names_[i].leaf).c_str(), &st) == 0;
    }
    std::lock_guard<std::mutex> guard(g_listingLock);
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const Name& name = names_[i];
        const auto it = g_listings.find(name.folder);
        if (it == g_listings.end()) {
            continue;
        }
        // Applied once per folder, over all of its names.
        bool first = true;
        for (std::size_t j = 0; j < i; ++j) {
            first = first && names_[j].folder != name.folder;
        }
        if (!first) {
            continue;
        }
        FolderListing& listing = it->second;
        bool sound = name.before.known && listing.device == name.before.device &&
                     listing.inode == name.before.inode && listing.mtimeNs == name.before.mtimeNs &&
                     listing.ctimeNs == name.before.ctimeNs;
        for (const bool made : {false, true}) {
            for (std::size_t j = i; j < names_.size() && sound; ++j) {
                if (names_[j].folder == name.folder && present[j] == made) {
                    sound = ApplyEntry(listing, names_[j].leaf, made);
                }
            }
        }
        struct stat st {};
        if (!sound || stat(name.folder.c_str(), &st) != 0 || st.st_dev != listing.device ||
            st.st_ino != listing.inode) {
            g_listings.erase(it);
            continue;
        }
        listing.mtimeNs = Ns(st.st_mtim);
        listing.ctimeNs = Ns(st.st_ctim);
        listing.settled = IsSettled(listing.mtimeNs, NowNs());
    }
    errno = savedErrno;
}

}  // namespace platform::detail
