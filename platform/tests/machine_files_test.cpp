// Files of the machine and runtime folders that the layer reads: one that is not a regular file
// is refused at once (a FIFO without a writer is never waited on), and one far larger than any
// such file is refused unread; each read answers its operation's failure.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/d3d8.h"
#include "platform/machine.h"
#include "platform/nb30.h"
#include "platform/posix/internal/windowing.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "platform/window.h"

namespace {

namespace fs = std::filesystem;

enum class Kind { Fifo, Folder, SparseOverCap };

const char* Name(Kind kind) {
    return kind == Kind::Fifo ? "FIFO" : kind == Kind::Folder ? "folder" : "sparse file";
}

// Puts `kind` at `path`; a sparse file starts with `content` (which the reader would accept)
// and runs to `sparseSize` bytes.
void Place(Kind kind, const std::string& path, const std::string& content,
           std::int64_t sparseSize = std::int64_t{64} << 20) {
    fs::remove_all(path);
    fs::create_directories(fs::path(path).parent_path());
    switch (kind) {
        case Kind::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
            break;
        case Kind::Folder:
            fs::create_directory(path);
            break;
        case Kind::SparseOverCap:
            std::ofstream(path, std::ios::binary) << content;
            ASSERT_EQ(truncate(path.c_str(), sparseSize), 0) << path;
            break;
    }
}

// A 1 x 1 picture of 32 bits a pixel, accepted by the screen reader.
std::string SmallBitmap() {
    unsigned char header[58] = {'B', 'M'};
    auto put32 = [&](std::size_t at, std::uint32_t value) {
        std::memcpy(header + at, &value, sizeof value);
    };
    put32(2, sizeof header);
    put32(10, 54);
    put32(14, 40);
    put32(18, 1);
    put32(22, 1);
    header[26] = 1;
    header[28] = 32;
    return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

UCHAR EnumerateAdapters() {
    LANA_ENUM lanas{};
    NCB ncb{};
    ncb.ncb_command = NCBENUM;
    ncb.ncb_buffer = reinterpret_cast<UCHAR*>(&lanas);
    ncb.ncb_length = sizeof(lanas);
    return Netbios(&ncb);
}

struct Reader {
    const char* name;
    std::function<std::string()> path;
    std::string content;  // a start the reader accepts
    std::function<void()> expectSuccess;
    std::function<void()> expectFailure;
};

TEST(MachineFiles, ReadersRefuseWhatIsNotASmallRegularFile) {
    platform::testing::ScopedMachine machine;
    const DWORD parent = static_cast<DWORD>(getppid());  // a live process with a window list
    const std::string window =
        std::to_string(reinterpret_cast<std::uintptr_t>(platform::detail::MakeHandle(parent, 1)));
    const Reader readers[] = {
        {"registered messages", [] { return platform::RuntimeFolder() + "/messages"; },
         "C000 Probe Message\n",
         [] { EXPECT_EQ(RegisterWindowMessageW(L"Probe Message"), 0xC000u); },
         [] {
             SetLastError(0);  // a name not yet known to this process
             EXPECT_EQ(RegisterWindowMessageW(L"Other Message"), 0u);
             EXPECT_NE(GetLastError(), 0u);
         }},
        {"another process's windows",
         [parent] { return platform::RuntimeFolder() + "/windows/" + std::to_string(parent); },
         window + "\t1\tv-\tProbeClass\tProbe\n",
         [&] {
             EXPECT_EQ(FindWindowW(L"ProbeClass", nullptr),
                       platform::detail::MakeHandle(parent, 1));
         },
         [] { EXPECT_EQ(FindWindowW(L"ProbeClass", nullptr), nullptr); }},
        {"netbios adapters", [] { return platform::MachineFolder() + "/netbios_adapters"; },
         "001122334455\n", [] { EXPECT_EQ(EnumerateAdapters(), NRC_GOODRET); },
         [] { EXPECT_EQ(EnumerateAdapters(), NRC_SYSERR); }},
    };
    for (const Reader& reader : readers) {
        {
            SCOPED_TRACE(std::string(reader.name) + ", the small file itself");
            fs::create_directories(fs::path(reader.path()).parent_path());
            std::ofstream(reader.path(), std::ios::binary) << reader.content;
            reader.expectSuccess();
            fs::remove_all(reader.path());
        }
        for (Kind kind : {Kind::Fifo, Kind::Folder, Kind::SparseOverCap}) {
            SCOPED_TRACE(std::string(reader.name) + ", " + Name(kind));
            Place(kind, reader.path(), reader.content);
            reader.expectFailure();
            fs::remove_all(reader.path());
        }
    }
}

// The screen's picture is read header first: a picture whose header fits is answered from the
// header alone however large the file, and a picture that is not a file is refused.
TEST(MachineFiles, ScreenIsReadFromItsHeader) {
    platform::testing::ScopedMachine machine;
    IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
    ASSERT_NE(d3d, nullptr);
    const std::string path = platform::MachineFolder() + "/screen.bmp";
    struct Case {
        Kind kind;
        HRESULT expected;
    } cases[] = {
        {Kind::Fifo, D3DERR_NOTAVAILABLE},
        {Kind::Folder, D3DERR_NOTAVAILABLE},
        {Kind::SparseOverCap, D3D_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c.kind));
        Place(c.kind, path, SmallBitmap(), std::int64_t{5} << 30);
        D3DDISPLAYMODE mode{};
        EXPECT_EQ(d3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &mode), c.expected);
        if (c.expected == D3D_OK) {
            EXPECT_EQ(mode.Width, 1u);
            EXPECT_EQ(mode.Height, 1u);
        }
        fs::remove_all(path);
    }
    d3d->Release();
}

}  // namespace
