// The Direct3D 8 screen, NetBIOS and WinINet stand-ins: their refusals (the working paths are
// exercised by the tool library's tests).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "platform/d3d8.h"
#include "platform/machine.h"
#include "platform/nb30.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"
#include "platform/wininet.h"

namespace {

// Each test constructs its own ScopedMachine, whose MachineFolder receives the screen and adapter
// files these tests write.
class DeviceApis : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine_;
};

TEST_F(DeviceApis, Direct3DRefusesBadCalls) {
    // A version other than D3D_SDK_VERSION yields no object at all.
    EXPECT_EQ(Direct3DCreate8(219), nullptr);
    IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
    ASSERT_NE(d3d, nullptr);
    D3DDISPLAYMODE mode{};
    ASSERT_EQ(d3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &mode), D3D_OK);
    // Before screen.bmp is written below, the default adapter reports 1024 by 768.
    EXPECT_EQ(mode.Width, 1024u);
    EXPECT_EQ(mode.Height, 768u);
    // Only the default adapter exists, so adapter 1 is an invalid call rather than a missing
    // device.
    EXPECT_EQ(d3d->GetAdapterDisplayMode(1, &mode), D3DERR_INVALIDCALL);
    D3DPRESENT_PARAMETERS parameters{};
    IDirect3DDevice8* device = nullptr;
    // Zeroed parameters leave Windowed FALSE, so this asks for full screen; setting Windowed lets
    // the same call succeed.
    EXPECT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, &parameters, &device),
              D3DERR_NOTAVAILABLE);  // full screen
    parameters.Windowed = TRUE;
    ASSERT_EQ(d3d->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, &parameters, &device), D3D_OK);

    IDirect3DSurface8* small = nullptr;
    IDirect3DSurface8* other = nullptr;
    ASSERT_EQ(device->CreateImageSurface(4, 4, D3DFMT_A8R8G8B8, &small), D3D_OK);
    ASSERT_EQ(device->CreateImageSurface(2, 2, D3DFMT_A8R8G8B8, &other), D3D_OK);
    IDirect3DSurface8* refused = nullptr;
    // A zero width is refused, and the out pointer still holds null afterwards.
    EXPECT_EQ(device->CreateImageSurface(0, 4, D3DFMT_A8R8G8B8, &refused), D3DERR_INVALIDCALL);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(device->GetFrontBuffer(small), D3DERR_INVALIDCALL);  // not the screen's size
    const RECT tooBig{0, 0, 3, 3};
    const POINT origin{0, 0};
    // The 3 by 3 rectangle fits the 4 by 4 source but not the 2 by 2 destination at the origin.
    EXPECT_EQ(device->CopyRects(small, &tooBig, 1, other, &origin), D3DERR_INVALIDCALL);
    const RECT inverted{2, 2, 1, 1};
    // A rectangle whose right and bottom lie before its left and top is refused, not treated as
    // empty.
    EXPECT_EQ(device->CopyRects(small, &inverted, 1, other, &origin), D3DERR_INVALIDCALL);
    D3DLOCKED_RECT locked{};
    EXPECT_EQ(small->LockRect(&locked, nullptr, D3DLOCK_READONLY), D3D_OK);
    // 4 pixels of 4 bytes each in A8R8G8B8 give a 16-byte row.
    EXPECT_EQ(locked.Pitch, 16);
    // Locks don't nest: a second lock fails, and so does an unlock without a lock.
    EXPECT_EQ(small->LockRect(&locked, nullptr, D3DLOCK_READONLY), D3DERR_INVALIDCALL);
    EXPECT_EQ(small->UnlockRect(), D3D_OK);
    EXPECT_EQ(small->UnlockRect(), D3DERR_INVALIDCALL);
    small->Release();
    other->Release();
    device->Release();

    // A picture that claims more pixels than it holds is refused.
    std::ofstream(platform::MachineFolder() + "/screen.bmp", std::ios::binary)
        << std::string("BM") + std::string(52, '\x7f');
    // The object that reported 1024 by 768 now refuses, so the mode is read from screen.bmp when
    // asked.
    EXPECT_EQ(d3d->GetAdapterDisplayMode(0, &mode), D3DERR_NOTAVAILABLE);
    d3d->Release();
}

TEST_F(DeviceApis, NetbiosRefusesUnknownAdaptersAndShortBuffers) {
    std::ofstream(platform::MachineFolder() + "/netbios_adapters") << "001122334455\n";
    LANA_ENUM lanas{};
    NCB ncb{};
    ncb.ncb_command = NCBENUM;
    ncb.ncb_buffer = reinterpret_cast<UCHAR*>(&lanas);
    ncb.ncb_length = sizeof(lanas);
    ASSERT_EQ(Netbios(&ncb), NRC_GOODRET);
    EXPECT_EQ(lanas.length, 1);
    // Each row is one call whose code must come back both as the return value and in ncb_retcode:
    // lana 1 names no adapter, a 10-byte buffer is too short for adapter status, a call name other
    // than '*' is refused, and an unknown command is illegal.
    struct Case {
        UCHAR command;
        UCHAR lana;
        WORD length;
        char callname;
        UCHAR expected;
    } cases[] = {
        {NCBRESET, 0, 0, '*', NRC_GOODRET},      {NCBRESET, 1, 0, '*', NRC_BRIDGE},
        {NCBASTAT, 1, 600, '*', NRC_BRIDGE},     {NCBASTAT, 0, 10, '*', NRC_BUFLEN},
        {NCBASTAT, 0, 600, 'X', NRC_INVADDRESS}, {NCBASTAT, 0, 600, '*', NRC_GOODRET},
        {0x7F, 0, 600, '*', NRC_ILLCMD},
    };
    for (const Case& c : cases) {
        unsigned char buffer[600] = {};
        // The block is reset each round so no field of the previous case reaches the next call.
        ncb = NCB{};
        ncb.ncb_command = c.command;
        ncb.ncb_lana_num = c.lana;
        ncb.ncb_buffer = buffer;
        ncb.ncb_length = c.length;
        ncb.ncb_callname[0] = static_cast<UCHAR>(c.callname);
        EXPECT_EQ(Netbios(&ncb), c.expected) << int(c.command) << " lana " << int(c.lana);
        EXPECT_EQ(ncb.ncb_retcode, c.expected);
        if (c.expected == NRC_GOODRET && c.command == NCBASTAT) {
            // The twelve hex digits from netbios_adapters come back as the six address bytes at
            // the start of the status buffer.
            EXPECT_EQ(std::memcmp(buffer, "\x00\x11\x22\x33\x44\x55", 6), 0);
        }
    }
}

TEST_F(DeviceApis, InternetRefusesBadHandlesAndSchemes) {
    // A null session is the wrong handle type for opening a URL.
    EXPECT_EQ(InternetOpenUrlA(nullptr, "http://127.0.0.1/", nullptr, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE));
    EXPECT_EQ(InternetOpenA("agent", INTERNET_OPEN_TYPE_PROXY, nullptr, nullptr, 0), nullptr);
    HINTERNET session = InternetOpenA("agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    // File, gopher and dict URLs and an empty one all get a null handle, even on a valid session.
    for (const char* url : {"file:///etc/passwd", "gopher://127.0.0.1/", "dict://127.0.0.1/", ""}) {
        EXPECT_EQ(InternetOpenUrlA(session, url, nullptr, 0, INTERNET_FLAG_RELOAD, 0), nullptr)
            << url;
    }
    EXPECT_TRUE(InternetCloseHandle(session));
    // The second close of the same handle fails.
    EXPECT_FALSE(InternetCloseHandle(session));

    char agent[8] = {};
    DWORD size = sizeof(agent);
    // The buffer is too small: the call answers E_OUTOFMEMORY and writes the needed size, above 8,
    // back through size.
    EXPECT_EQ(ObtainUserAgentString(0, agent, &size), E_OUTOFMEMORY);
    EXPECT_GT(size, 8u);
    char fits[256] = {};
    DWORD room = sizeof(fits);
    ASSERT_EQ(ObtainUserAgentString(0, fits, &room), S_OK);
    EXPECT_STREQ(fits, "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)");
}

}  // namespace
