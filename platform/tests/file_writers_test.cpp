// The layer's writers that put a whole file in place through a temporary file beside it: an
// entry planted beside the target, at a name a writer could guess (a link to another file, or a
// file), never takes the write, and the write still lands whole at its target.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com_ptr.h"
#include "platform/crypt.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as bytes; a missing file reads as an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Maps a Windows path to its host path through ToHostPath; a failed mapping fails the test and
// returns an empty string.
std::string HostOf(const std::wstring& path) {
    std::string host;
    EXPECT_TRUE(platform::ToHostPath(path.c_str(), host));
    return host;
}

// target gives the host file a writer puts in place; write runs the writer once and reports its
// success.
struct Writer {
    const char* name;
    std::function<std::string()> target;  // the host path the writer puts its file at
    std::function<bool()> write;
};

TEST(FileWriters, PlantedEntriesBesideTheTargetNeverTakeTheWrite) {
    platform::testing::ScopedMachine machine;
    // COM is started before any writer runs, since the shortcut writer calls CoCreateInstance, and
    // stopped after the last round.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    const std::string c = machine.DriveC();
    fs::create_directories(c + "/w");
    std::ofstream(c + "/w/source.txt") << "copied bytes";
    // Shared by reference with the window list writer, which stores the window it makes; the loop
    // destroys it after each round so the next round creates a window again.
    HWND window = nullptr;
    const Writer writers[] = {
        {"shortcut", [] { return HostOf(L"C:\\w\\App.lnk"); },
         [] {
             platform::com_ptr<IShellLinkW> link;
             platform::com_ptr<IPersistFile> file;
             return CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IShellLinkW, link.put_void()) == S_OK &&
                    link->SetPath(L"C:\\w\\source.txt") == S_OK &&
                    link->QueryInterface(IID_IPersistFile, file.put_void()) == S_OK &&
                    file->Save(L"C:\\w\\App.lnk", TRUE) == S_OK;
         }},
        {"profile", [] { return HostOf(L"C:\\w\\app.ini"); },
         [] { return WritePrivateProfileStringW(L"S", L"k", L"v", L"C:\\w\\app.ini") != FALSE; }},
        {"copy", [] { return HostOf(L"C:\\w\\copy.txt"); },
         [] { return CopyFileW(L"C:\\w\\source.txt", L"C:\\w\\copy.txt", FALSE) != FALSE; }},
        {"window list",
         [] { return platform::RuntimeFolder() + "/windows/" + std::to_string(getpid()); },
         [&] {
             // Creating even a message-only window makes the layer write the per-process file
             // under windows/ that this writer's target names.
             window = CreateWindowExW(0, L"Message", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                      nullptr, nullptr);
             return window != nullptr;
         }},
        {"protection key",
         [] {
             return HostOf(L"C:\\users\\" + platform::MachineUserName() +
                           L"\\AppData\\Roaming\\Microsoft\\Protect\\user.key");
         },
         [] {
             char text[] = "secret";
             DATA_BLOB in{sizeof text, reinterpret_cast<BYTE*>(text)};
             DATA_BLOB out{};
             // The first protection call creates the per-user key file that is this writer's
             // target.
             const bool ok = CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
             LocalFree(out.pbData);
             return ok;
         }},
    };
    // Every planted link points here, and its text is reset each round: a writer that followed a
    // planted link would change it.
    const std::string victim = c + "/victim.txt";
    for (const auto& writer : writers) {
        for (const bool asLink : {true, false}) {
            SCOPED_TRACE(std::string(writer.name) + (asLink ? ", link planted" : ", file planted"));
            std::ofstream(victim, std::ios::trunc) << "victim";
            const std::string target = writer.target();
            // The target's folder must exist before the planted names can be made beside it.
            fs::create_directories(fs::path(target).parent_path());
            // The names a writer of a temporary file beside the target could pick.
            const std::vector<std::string> planted = {
                target + ".velmora-tmp-" + std::to_string(getpid()), target + ".tmp"};
            for (const auto& name : planted) {
                if (asLink) {
                    // symlink fails on a name that exists, so each round's planted names are
                    // removed after the checks.
                    ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0) << name;
                } else {
                    std::ofstream(name) << "planted";
                }
            }
            ASSERT_TRUE(writer.write());
            EXPECT_EQ(ReadAll(victim), "victim");
            struct stat written {};
            // lstat, not stat: the target must itself be a regular file, not a link, and hold the
            // written bytes.
            ASSERT_EQ(lstat(target.c_str(), &written), 0);
            EXPECT_TRUE(S_ISREG(written.st_mode));
            EXPECT_GT(written.st_size, 0);
            for (const auto& name : planted) {
                struct stat st {};
                ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
                // Each planted entry is still there and of its planted kind; a planted file also
                // keeps its text.
                EXPECT_EQ(S_ISLNK(st.st_mode), asLink) << name;
                if (!asLink) {
                    EXPECT_EQ(ReadAll(name), "planted") << name;
                }
                unlink(name.c_str());
            }
            if (window != nullptr) {
                DestroyWindow(window);
                window = nullptr;
            }
            // The key is made once; the next round makes it again.
            if (std::string(writer.name) == "protection key") {
                unlink(target.c_str());
            }
        }
    }
    CoUninitialize();
}

}  // namespace
