// Kelvane.exe with a package that saves over names that are not files: a FIFO, a device node,
// a folder and a link to a device. Every save answers its failure and leaves the name as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "tests/support/kelvane_install.h"

namespace {

namespace fs = std::filesystem;
using kelvane_test::KelvaneInstall;
using kelvane_test::Package;

// The kinds of names a save meets; `make` builds one at a host path (false: not allowed here).
struct Kind {
    const char* name;
    bool (*make)(const std::string& path, const std::string& scratch);
};

bool MakeFifo(const std::string& path, const std::string&) {
    return mkfifo(path.c_str(), 0600) == 0;
}
// A node of the null device, made inside the test's own folder.
bool MakeDevice(const std::string& path, const std::string&) {
    return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
}
bool MakeFolder(const std::string& path, const std::string&) {
    return fs::create_directory(path);
}
// A link to a device node of the test's own folder (to a FIFO there where nodes are refused).
bool MakeDeviceLink(const std::string& path, const std::string& scratch) {
    const std::string node = scratch + "/node-" + fs::path(path).filename().string();
    if (!MakeDevice(node, scratch) && !MakeFifo(node, scratch)) {
        return false;
    }
    return symlink(node.c_str(), path.c_str()) == 0;
}

const Kind kKinds[] = {
    {"fifo", MakeFifo},
    {"device", MakeDevice},
    {"folder", MakeFolder},
    {"devlink", MakeDeviceLink},
};

// What stands at a host path: its type bits, without following a link.
mode_t TypeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

TEST(KelvaneSaveTargets, SavesRefuseNamesThatAreNoFiles) {
    platform::testing::ScopedMachine machine;
    const std::string root = machine.DriveC() + "/t";
    const std::string scratch = machine.DriveC() + "/scratch";
    fs::create_directories(scratch);
    wchar_t desktop[MAX_PATH] = {};
    ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_DESKTOP, TRUE));
    std::string desktopHost;
    ASSERT_TRUE(platform::ToHostPath(desktop, desktopHost));
    std::ofstream(scratch + "/source.txt") << "source";

    // Each road writes the name `P` (and the local-disk store the file "disk" in folder `K`).
    const char* roads = R"(
local cfg = ZUGetObject('zu.config.config.factory'):create_instance()
cfg:set_string('s', 'k', 'v')
local disk = ZUGetObject('yop.storage.local_disk')
local os_shell = ZUGetObject('Velmora.Software.OSShell')
ZUSetGlobal('yop.profiles_path', 'C:\\t\\')
for _, K in ipairs(KINDS) do
  local P = 'C:\\t\\' .. K .. '\\'
  out(K .. ' config ' .. tostring(cfg:save(P .. 'config')))
  out(K .. ' disk ' .. tostring(disk.write(K, 'disk', {a = 1})))
  os_shell:WriteIni(P .. 'ini', 'S', 'k', 'v')
  out(K .. ' copy ' .. tostring(os_shell:CopyPathFile('C:\\scratch\\source.txt', P .. 'copy', false)))
  out(K .. ' link ' .. tostring(os_shell:CreateShortCutLink(K, 'C:\\scratch\\source.txt', 0)))
end
ZUQuit(0)
)";
    struct Target {
        std::string path;
        mode_t type;
    };
    std::vector<Target> targets;
    std::string kinds = "KINDS = {";
    std::string expected;
    for (const Kind& kind : kKinds) {
        const std::string folder = root + "/" + kind.name;
        fs::create_directories(folder);
        const std::vector<std::string> paths = {folder + "/config", folder + "/disk",
                                                folder + "/ini", folder + "/copy",
                                                desktopHost + "/" + kind.name + ".lnk"};
        bool made = true;
        for (const auto& path : paths) {
            made = made && kind.make(path, scratch);
        }
        if (!made) {
            fs::remove_all(folder);
            std::cerr << "skipping " << kind.name << ": not allowed here\n";
            continue;
        }
        for (const auto& path : paths) {
            targets.push_back({path, TypeOf(path)});
        }
        kinds += std::string("'") + kind.name + "', ";
        const std::string k = kind.name;
        expected += k + " config false\n" + k + " disk 27001002\n" + k + " copy false\n" + k +
                    " link false\n";
    }
    kinds += "}\n";
    KelvaneInstall install(machine, Package(kinds + roads));
    EXPECT_EQ(install.Run(L""), 0);
    EXPECT_EQ(install.Output(), expected);
    for (const auto& target : targets) {
        EXPECT_EQ(TypeOf(target.path), target.type) << target.path;
    }
    // Nothing written aside was left behind.
    for (const Kind& kind : kKinds) {
        const std::string folder = root + "/" + kind.name;
        if (!fs::exists(folder)) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name == "config" || name == "disk" || name == "ini" || name == "copy")
                << entry.path();
        }
    }
}

}  // namespace
