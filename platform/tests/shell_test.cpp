#include "platform/shell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"

namespace fs = std::filesystem;

namespace {

std::wstring User() {
    return platform::MachineUserName();
}

TEST(KnownFolders, PathsOverTheMachineLayout) {
    platform::testing::ScopedMachine machine;
    const std::wstring home = L"C:\\users\\" + User();
    // A csidl of -1 marks folders with no CSIDL form; only the known-folder lookup is checked for
    // them.
    struct Case {
        const GUID* id;
        int csidl;
        std::wstring path;
    } cases[] = {
        {&FOLDERID_Desktop, CSIDL_DESKTOP, home + L"\\Desktop"},
        {&FOLDERID_Documents, CSIDL_PERSONAL, home + L"\\Documents"},
        {&FOLDERID_RoamingAppData, CSIDL_APPDATA, home + L"\\AppData\\Roaming"},
        {&FOLDERID_LocalAppData, CSIDL_LOCAL_APPDATA, home + L"\\AppData\\Local"},
        {&FOLDERID_LocalAppDataLow, -1, home + L"\\AppData\\LocalLow"},
        {&FOLDERID_Downloads, -1, home + L"\\Downloads"},
        {&FOLDERID_ProgramData, CSIDL_COMMON_APPDATA, L"C:\\ProgramData"},
        {&FOLDERID_ProgramFiles, CSIDL_PROGRAM_FILES, L"C:\\Program Files"},
        {&FOLDERID_Public, -1, L"C:\\users\\Public"},
        {&FOLDERID_PublicDesktop, CSIDL_COMMON_DESKTOPDIRECTORY, L"C:\\users\\Public\\Desktop"},
        {&FOLDERID_PublicDocuments, CSIDL_COMMON_DOCUMENTS, L"C:\\users\\Public\\Documents"},
        {&FOLDERID_System, CSIDL_SYSTEM, L"C:\\windows\\system32"},
        {&FOLDERID_Windows, CSIDL_WINDOWS, L"C:\\windows"},
        {&FOLDERID_StartMenu, CSIDL_STARTMENU,
         home + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu"},
        {&FOLDERID_Programs, CSIDL_PROGRAMS,
         home + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"},
        {&FOLDERID_Startup, CSIDL_STARTUP,
         home + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"},
        {&FOLDERID_CommonPrograms, CSIDL_COMMON_PROGRAMS,
         L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
    };
    for (const auto& c : cases) {
        PWSTR path = nullptr;
        // The returned path is allocated by the call and must be freed with CoTaskMemFree, as done
        // just below.
        ASSERT_EQ(SHGetKnownFolderPath(*c.id, 0, nullptr, &path), S_OK) << c.path;
        EXPECT_EQ(std::wstring(path), c.path);
        CoTaskMemFree(path);
        std::string host;
        // Each reported folder must also exist on the host, found by mapping the C: path through
        // ToHostPath.
        ASSERT_TRUE(platform::ToHostPath(c.path.c_str(), host));
        EXPECT_TRUE(fs::is_directory(host)) << host;
        if (c.csidl >= 0) {
            wchar_t buffer[MAX_PATH];
            // The CSIDL lookups write into a caller buffer of MAX_PATH characters and must agree
            // with the known-folder path.
            EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, SHGFP_TYPE_CURRENT, buffer),
                      S_OK);
            EXPECT_EQ(std::wstring(buffer), c.path);
            // FALSE asks only for the path and does not create the folder.
            EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, buffer, c.csidl, FALSE));
            EXPECT_EQ(std::wstring(buffer), c.path);
        }
    }
    // The host folders are those of the machine layout.
    EXPECT_TRUE(fs::is_directory(machine.DriveC() + "/users/" + platform::WideToUtf8(User()) +
                                 "/AppData/LocalLow"));
}

// Removing a folder's host directory makes the verifying lookups fail, until a creating lookup
// makes it again.
TEST(KnownFolders, MissingFoldersAndUnknownIds) {
    platform::testing::ScopedMachine machine;
    wchar_t buffer[MAX_PATH];
    // Checks that the folder resolves before its host directory is removed, so the later failures
    // come from the removal.
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, buffer), S_OK);
    fs::remove_all(machine.DriveC() + "/users/" + platform::WideToUtf8(User()) + "/AppData/Local");

    // Seeded with a non-null value so the test can see that a failed lookup resets the out pointer
    // to null.
    PWSTR path = reinterpret_cast<PWSTR>(1);
    EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(path, nullptr);
    // Each API reports the same missing folder in its own way: an HRESULT of ERROR_FILE_NOT_FOUND,
    // E_FAIL, or FALSE.
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, buffer), E_FAIL);
    EXPECT_FALSE(SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_LOCAL_APPDATA, FALSE));
    // Not verifying gives the path anyway; creating brings the folder back.
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &path),
              S_OK);
    CoTaskMemFree(path);
    // TRUE as the create argument makes the folder, which the host check below confirms.
    EXPECT_TRUE(SHGetSpecialFolderPathW(nullptr, buffer, CSIDL_LOCAL_APPDATA, TRUE));
    EXPECT_TRUE(fs::is_directory(machine.DriveC() + "/users/" + platform::WideToUtf8(User()) +
                                 "/AppData/Local"));

    // An id that matches no known folder gets the same not-found result as a missing folder.
    const GUID unknown = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(SHGetKnownFolderPath(unknown, 0, nullptr, &path),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // A CSIDL that the layer does not map is rejected with E_INVALIDARG, and the buffer is left as
    // an empty string.
    EXPECT_EQ(SHGetFolderPathW(nullptr, 0x7F, nullptr, 0, buffer), E_INVALIDARG);
    EXPECT_EQ(buffer[0], L'\0');
}

// Owns a COM interface pointer for the test's scope.
template <typename T>
struct Ptr {
    // Null until filled through out(), and the destructor releases only a non-null pointer.
    T* p = nullptr;
    ~Ptr() {
        if (p)
            p->Release();
    }
    T* operator->() const { return p; }
    // Gives the address of p as the void** out-parameter that COM calls fill; a pointer already
    // held is not released first, so each Ptr is filled once.
    void** out() { return reinterpret_cast<void**>(&p); }
};

// Runs a test body on a thread that has COM initialised.
template <typename F>
void WithCom(F body) {
    // The lambda captures body by reference, which stays valid because join waits for the thread
    // to finish. A failed ASSERT returns only from the lambda, so body and CoUninitialize are both
    // skipped.
    std::thread([&] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        body();
        CoUninitialize();
    }).join();
}

// A link saved through IShellLinkW and IPersistFile must load back, from a path in different case,
// with every field unchanged.
TEST(ShellLink, WrittenLinkReadsBack) {
    platform::testing::ScopedMachine machine;
    fs::create_directories(machine.DriveC() + "/Program Files/App");
    // The target holds 7 bytes, which GetPath later reports as nFileSizeLow.
    std::ofstream(machine.DriveC() + "/Program Files/App/app.exe") << "program";
    WithCom([&] {
        Ptr<IShellLinkW> link;
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   link.out()),
                  S_OK);
        Ptr<IPersistFile> file;
        ASSERT_EQ(link->QueryInterface(IID_IPersistFile, file.out()), S_OK);
        ASSERT_EQ(link->SetPath(L"C:\\Program Files\\App\\app.exe"), S_OK);
        // Quotes, spaces and non-ASCII characters in the arguments must survive the save and load.
        ASSERT_EQ(link->SetArguments(L"--start \"x y\" \x4e2d\x6587"), S_OK);
        ASSERT_EQ(link->SetWorkingDirectory(L"C:\\Program Files\\App"), S_OK);
        ASSERT_EQ(link->SetDescription(L"The app"), S_OK);
        ASSERT_EQ(link->SetIconLocation(L"C:\\Program Files\\App\\app.ico", 3), S_OK);
        // The setters leave the object dirty; saving with TRUE makes the saved file current and
        // clears the dirty state.
        EXPECT_EQ(file->IsDirty(), S_OK);
        ASSERT_EQ(file->Save(L"C:\\users\\Public\\Desktop\\App.lnk", TRUE), S_OK);
        EXPECT_EQ(file->IsDirty(), S_FALSE);
        LPOLESTR current = nullptr;
        ASSERT_EQ(file->GetCurFile(&current), S_OK);
        EXPECT_STREQ(current, L"C:\\users\\Public\\Desktop\\App.lnk");
        CoTaskMemFree(current);

        Ptr<IPersistFile> again;
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile,
                                   again.out()),
                  S_OK);
        // The path differs from the saved one only in letter case, so file names are matched
        // without regard to case.
        ASSERT_EQ(again->Load(L"c:\\USERS\\public\\desktop\\app.lnk", STGM_READ), S_OK);
        Ptr<IShellLinkW> read;
        ASSERT_EQ(again->QueryInterface(IID_IShellLinkW, read.out()), S_OK);
        wchar_t text[MAX_PATH];
        WIN32_FIND_DATAW found;
        // The find data is filled from the target file itself: its name and its 7-byte size.
        ASSERT_EQ(read->GetPath(text, MAX_PATH, &found, 0), S_OK);
        EXPECT_STREQ(text, L"C:\\Program Files\\App\\app.exe");
        EXPECT_STREQ(found.cFileName, L"app.exe");
        EXPECT_EQ(found.nFileSizeLow, 7u);
        ASSERT_EQ(read->GetArguments(text, MAX_PATH), S_OK);
        EXPECT_STREQ(text, L"--start \"x y\" \x4e2d\x6587");
        ASSERT_EQ(read->GetWorkingDirectory(text, MAX_PATH), S_OK);
        EXPECT_STREQ(text, L"C:\\Program Files\\App");
        ASSERT_EQ(read->GetDescription(text, MAX_PATH), S_OK);
        EXPECT_STREQ(text, L"The app");
        int icon = 0;
        ASSERT_EQ(read->GetIconLocation(text, MAX_PATH, &icon), S_OK);
        EXPECT_STREQ(text, L"C:\\Program Files\\App\\app.ico");
        EXPECT_EQ(icon, 3);
        // Resolve succeeds because the target exists on the machine.
        EXPECT_EQ(read->Resolve(nullptr, SLR_NO_UI), S_OK);
        // A short buffer gets as much as fits.
        ASSERT_EQ(read->GetPath(text, 6, nullptr, 0), S_OK);
        EXPECT_STREQ(text, L"C:\\Pr");

        // A network target keeps its share and the path below it.
        ASSERT_EQ(read->SetPath(L"\\\\server\\share\\dir\\tool.exe"), S_OK);
        // The read interface belongs to the same object as again, so the new path is saved to its
        // current file, App.lnk, when the name is null.
        ASSERT_EQ(again->Save(nullptr, FALSE), S_OK);
        Ptr<IPersistFile> third;
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile,
                                   third.out()),
                  S_OK);
        ASSERT_EQ(third->Load(L"C:\\users\\Public\\Desktop\\App.lnk", STGM_READ), S_OK);
        Ptr<IShellLinkW> network;
        ASSERT_EQ(third->QueryInterface(IID_IShellLinkW, network.out()), S_OK);
        ASSERT_EQ(network->GetPath(text, MAX_PATH, nullptr, 0), S_OK);
        EXPECT_STREQ(text, L"\\\\server\\share\\dir\\tool.exe");
        // The share does not exist on the machine, so resolving the stored network path reports
        // file not found.
        EXPECT_EQ(network->Resolve(nullptr, SLR_NO_UI), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    });
}

// Little-endian bytes, appended as the file format lays them out.
struct Bytes {
    // Builds link files byte by byte so the reader is tested against raw bytes, not against its
    // own writer.
    std::vector<unsigned char> data;
    // Low byte first; bits above 16 are dropped.
    Bytes& u16(unsigned v) {
        data.push_back(static_cast<unsigned char>(v));
        data.push_back(static_cast<unsigned char>(v >> 8));
        return *this;
    }
    // Low half first, so 0x4C becomes the bytes 4C 00 00 00.
    Bytes& u32(unsigned v) { return u16(v & 0xFFFF).u16(v >> 16); }
    // Includes the terminating zero byte.
    Bytes& ansi(const char* s) {
        data.insert(data.end(), s, s + std::strlen(s) + 1);
        return *this;
    }
    // Widens each byte to a 16-bit unit, which gives correct UTF-16 only for ASCII text.
    Bytes& utf16(const char* s, bool terminate) {
        for (; *s; ++s)
            u16(static_cast<unsigned char>(*s));
        if (terminate)
            u16(0);
        return *this;
    }
    // A 16-bit character count followed by the characters, with no terminator; unicode chooses
    // 16-bit or 8-bit characters.
    Bytes& counted(const char* s, bool unicode) {
        u16(static_cast<unsigned>(std::strlen(s)));
        if (unicode)
            return utf16(s, false);
        data.insert(data.end(), s, s + std::strlen(s));
        return *this;
    }
    Bytes& append(const Bytes& other) {
        data.insert(data.end(), other.data.begin(), other.data.end());
        return *this;
    }
};

// The 76-byte header with the given link flags.
Bytes Header(unsigned flags) {
    // Header size, 16-byte class id, flags, attributes, six u32 halves of three times, then size,
    // icon, show and hot key, and 10 reserved bytes: 4+16+4+4+24+12+2+10 = 76.
    Bytes b;
    b.u32(0x4C);
    const unsigned char clsid[16] = {0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    b.data.insert(b.data.end(), clsid, clsid + 16);
    b.u32(flags).u32(0x20);  // flags, archive attribute
    for (int i = 0; i < 6; ++i)
        b.u32(0);                           // three file times
    b.u32(1234).u32(2).u32(7).u16(0x0641);  // size, icon index, show minimised, hot key
    b.u16(0).u32(0).u32(0);                 // reserved
    return b;
}

// Link info with a volume id and an ANSI local base path (header of 0x1C bytes).
Bytes LocalLinkInfo(const char* path) {
    // Holds four u32 fields and then the label, so the label offset 0x10 points just past them;
    // with "DATA" and its zero the size comes to 16+5 = 21.
    Bytes volume;
    volume.u32(0x14).u32(3).u32(0x1234ABCD).u32(0x10).ansi("DATA");  // VolumeIDSize is patched
    // Only the low byte of the size is patched, which holds while the volume block stays under 256
    // bytes.
    volume.data[0] = static_cast<unsigned char>(volume.data.size());
    Bytes body;
    // The link info header is seven u32 fields, 0x1C = 28 bytes, and the volume block follows it.
    const unsigned volumeOffset = 0x1C;
    const unsigned pathOffset = volumeOffset + static_cast<unsigned>(volume.data.size());
    // For "C:\tools\run.exe" (16 characters): path at 28+21 = 49, suffix at 49+17 = 66, total 67,
    // where the last byte is the empty suffix.
    const unsigned suffixOffset = pathOffset + static_cast<unsigned>(std::strlen(path) + 1);
    const unsigned total = suffixOffset + 1;
    // Field order: total size, header size, flags, volume offset, local path offset, a zero
    // network offset, suffix offset.
    body.u32(total).u32(0x1C).u32(1).u32(volumeOffset).u32(pathOffset).u32(0).u32(suffixOffset);
    body.append(volume).ansi(path).ansi("");
    return body;
}

// Link info with a network share (no Unicode forms) and a common path suffix.
Bytes NetworkLinkInfo(const char* share, const char* suffix) {
    // Five u32 fields put the share name at offset 0x14 = 20; for "\\host\pub" (10 characters) the
    // patched size is 20+11 = 31.
    Bytes network;
    network.u32(0).u32(0).u32(0x14).u32(0).u32(0).ansi(share);
    network.data[0] = static_cast<unsigned char>(network.data.size());
    Bytes body;
    const unsigned networkOffset = 0x1C;
    // For "setup\go.exe" the suffix starts at 28+31 = 59 and the total is 59+13 = 72.
    const unsigned suffixOffset = networkOffset + static_cast<unsigned>(network.data.size());
    const unsigned total = suffixOffset + static_cast<unsigned>(std::strlen(suffix) + 1);
    // The volume and local path offsets are zero, so the reader has only the share and the suffix
    // to join.
    body.u32(total).u32(0x1C).u32(2).u32(0).u32(0).u32(networkOffset).u32(suffixOffset);
    body.append(network).ansi(suffix);
    return body;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement, before any
// Load reads the file.
void WriteFile(const std::string& host, const Bytes& bytes) {
    std::ofstream(host, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data.data()),
               static_cast<std::streamsize>(bytes.data.size()));
}

TEST(ShellLink, ReadsLinksBuiltFromTheFormat) {
    platform::testing::ScopedMachine machine;
    // Id list (skipped), local link info, Unicode strings: name, working dir, arguments, icon.
    Bytes idList;
    // Size 6 = one item (a 2-byte size of 4 that includes 2 bytes of payload) plus the 2-byte
    // terminator.
    idList.u16(6).u16(4).u16(0xBEEF).u16(0);  // list size, one 4-byte item, terminator
    // The strings appended below must come in the order the set flag bits require, or the reader
    // would assign them to the wrong fields.
    Bytes unicode = Header(0x1 | 0x2 | 0x4 | 0x10 | 0x20 | 0x40 | 0x80);
    unicode.append(idList)
        .append(LocalLinkInfo("C:\\tools\\run.exe"))
        .counted("Runner", true)
        .counted("C:\\tools", true)
        .counted("/quiet", true)
        .counted("C:\\tools\\run.ico", true)
        .u32(0);
    WriteFile(machine.DriveC() + "/unicode.lnk", unicode);

    // Network link info, ANSI strings (arguments only), extra data block after them.
    Bytes ansi = Header(0x2 | 0x20);
    // Eight-bit strings: only the arguments are present, so the description reads back empty.
    ansi.append(NetworkLinkInfo("\\\\host\\pub", "setup\\go.exe")).counted("-x", false);
    // A 12-byte extra block (size, signature, one u32) that the reader must step over, followed by
    // the terminating zero.
    ansi.u32(0x0C).u32(0xA0000005).u32(0).u32(0);
    WriteFile(machine.DriveC() + "/ansi.lnk", ansi);

    // Only a relative path: the target is found beside the link.
    Bytes relative = Header(0x8 | 0x80);
    // The relative path is resolved from the link's own folder: C:\links with ..\bin\tool.exe
    // gives C:\bin\tool.exe.
    relative.counted("..\\bin\\tool.exe", true).u32(0);
    fs::create_directories(machine.DriveC() + "/links");
    WriteFile(machine.DriveC() + "/links/relative.lnk", relative);

    WithCom([&] {
        struct Case {
            const wchar_t* file;
            const wchar_t* path;
            const wchar_t* arguments;
            const wchar_t* description;
        } cases[] = {
            {L"C:\\unicode.lnk", L"C:\\tools\\run.exe", L"/quiet", L"Runner"},
            {L"C:\\ansi.lnk", L"\\\\host\\pub\\setup\\go.exe", L"-x", L""},
            {L"C:\\links\\relative.lnk", L"C:\\bin\\tool.exe", L"", L""},
        };
        for (const auto& c : cases) {
            Ptr<IShellLinkW> link;
            ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IShellLinkW, link.out()),
                      S_OK);
            Ptr<IPersistFile> file;
            ASSERT_EQ(link->QueryInterface(IID_IPersistFile, file.out()), S_OK);
            ASSERT_EQ(file->Load(c.file, STGM_READ), S_OK) << c.file;
            wchar_t text[MAX_PATH];
            EXPECT_EQ(link->GetPath(text, MAX_PATH, nullptr, 0), S_OK) << c.file;
            EXPECT_STREQ(text, c.path);
            // The return value is not checked; the comparison of the buffer is what counts.
            link->GetArguments(text, MAX_PATH);
            EXPECT_STREQ(text, c.arguments);
            link->GetDescription(text, MAX_PATH);
            EXPECT_STREQ(text, c.description);
        }

        Ptr<IShellLinkW> link;
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   link.out()),
                  S_OK);
        Ptr<IPersistFile> file;
        ASSERT_EQ(link->QueryInterface(IID_IPersistFile, file.out()), S_OK);
        ASSERT_EQ(file->Load(L"C:\\unicode.lnk", STGM_READ), S_OK);
        wchar_t text[MAX_PATH];
        int icon = 0;
        link->GetIconLocation(text, MAX_PATH, &icon);
        EXPECT_STREQ(text, L"C:\\tools\\run.ico");
        // Icon index 2 comes from the header, not from the icon string.
        EXPECT_EQ(icon, 2);
        int show = 0;
        link->GetShowCmd(&show);
        // Show 7 and hot key 0x0641 come from the header that Header() wrote.
        EXPECT_EQ(show, 7);
        WORD hotkey = 0;
        link->GetHotkey(&hotkey);
        EXPECT_EQ(hotkey, 0x0641);
        link->GetWorkingDirectory(text, MAX_PATH);
        EXPECT_STREQ(text, L"C:\\tools");

        // Every cut of a valid link, a wrong header and a missing file fail and leave no link.
        for (std::size_t cut = 0; cut < unicode.data.size() - 4; cut += 3) {
            Bytes shortened;
            shortened.data.assign(unicode.data.begin(), unicode.data.begin() + cut);
            WriteFile(machine.DriveC() + "/cut.lnk", shortened);
            EXPECT_EQ(file->Load(L"C:\\cut.lnk", STGM_READ), E_FAIL) << cut;
        }
        Bytes wrong = unicode;
        // Byte 4 is the first byte of the class id, right after the 4-byte header size, so the
        // header no longer matches.
        wrong.data[4] = 0x02;
        WriteFile(machine.DriveC() + "/wrong.lnk", wrong);
        EXPECT_EQ(file->Load(L"C:\\wrong.lnk", STGM_READ), E_FAIL);
        EXPECT_EQ(file->Load(L"C:\\missing.lnk", STGM_READ),
                  HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    });
}

TEST(Tray, IconsFollowAddModifyDelete) {
    // Clears the tray list and other shell state so only this test's icons are seen.
    platform::ResetShellState();
    NOTIFYICONDATAW data = {};
    data.cbSize = sizeof data;
    // Window and icon handles are plain values here; the tray stores and returns them without
    // using them.
    data.hWnd = reinterpret_cast<HWND>(0x10);
    data.uID = 1;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = 1025;
    data.hIcon = reinterpret_cast<HICON>(0x20);
    wcscpy(data.szTip, L"Velmora");

    // Modify and delete need an existing icon with this window and ID, so both fail before the
    // add.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    // A second add for the same window and ID is refused.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));

    // Only tip and info are updated; the icon and callback message stay as they were added.
    data.uFlags = NIF_TIP | NIF_INFO;
    wcscpy(data.szTip, L"Downloading");
    wcscpy(data.szInfo, L"Done");
    wcscpy(data.szInfoTitle, L"Title");
    data.dwInfoFlags = NIIF_INFO;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));

    auto icons = platform::TrayIcons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].callbackMessage, 1025u);
    EXPECT_EQ(icons[0].icon, reinterpret_cast<HICON>(0x20));  // kept: not in these flags
    EXPECT_EQ(icons[0].tip, L"Downloading");
    EXPECT_EQ(icons[0].info, L"Done");
    EXPECT_EQ(icons[0].infoTitle, L"Title");

    // A tip without a terminator stops at the field's end.
    std::fill(std::begin(data.szTip), std::end(data.szTip), L'x');
    data.uFlags = NIF_TIP;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    EXPECT_EQ(platform::TrayIcons()[0].tip.size(), 128u);

    NOTIFYICONDATAW other = data;
    other.uID = 2;
    // Icons are matched by window and ID, so a different uID finds nothing to delete.
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &other));
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_TRUE(platform::TrayIcons().empty());
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, nullptr));
}

// Counts BFFM_INITIALIZED messages in the int that lParam points to; the dialog gets that pointer
// through BROWSEINFOW.lParam.
int CALLBACK RecordInit(HWND, UINT message, LPARAM, LPARAM data) {
    if (message == BFFM_INITIALIZED) {
        ++*reinterpret_cast<int*>(data);
    }
    return 0;
}

TEST(FolderDialog, AnswerSetByTheTestOrCancel) {
    platform::ResetShellState();
    int initialised = 0;
    wchar_t display[MAX_PATH] = L"unchanged";
    // Freed with ILFree after the dialog's recorded root has been checked.
    PIDLIST_ABSOLUTE root = ILCreateFromPathW(L"C:\\users");
    BROWSEINFOW info = {};
    info.hwndOwner = reinterpret_cast<HWND>(0x30);
    info.pidlRoot = root;
    info.pszDisplayName = display;
    info.lpszTitle = L"Pick a folder";
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    info.lpfn = &RecordInit;
    info.lParam = reinterpret_cast<LPARAM>(&initialised);

    // With no answer set, the dialog acts as cancelled: it returns null and leaves the display
    // buffer alone.
    EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);  // cancelled by default
    EXPECT_STREQ(display, L"unchanged");

    platform::SetFolderDialogAnswer(L"D:\\Games\\Library");
    PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&info);
    ASSERT_NE(chosen, nullptr);
    wchar_t path[MAX_PATH];
    ASSERT_TRUE(SHGetPathFromIDListW(chosen, path));
    EXPECT_STREQ(path, L"D:\\Games\\Library");
    // The display name is the last component of the chosen path.
    EXPECT_STREQ(display, L"Library");
    CoTaskMemFree(chosen);

    // Both calls, the cancelled one included, sent the callback its initialised message.
    EXPECT_EQ(initialised, 2);
    EXPECT_EQ(platform::FolderDialogCallCount(), 2);
    auto call = platform::LastFolderDialogCall();
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->owner, reinterpret_cast<HWND>(0x30));
    EXPECT_EQ(call->title, L"Pick a folder");
    EXPECT_EQ(call->flags, static_cast<UINT>(BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE));
    // The root id list is recorded as its path.
    EXPECT_EQ(call->root, L"C:\\users");
    ILFree(root);

    // A null id list fails and leaves an empty string in the output.
    EXPECT_FALSE(SHGetPathFromIDListW(nullptr, path));
    EXPECT_EQ(path[0], L'\0');

    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    // Each SHChangeNotify event id is recorded in call order.
    EXPECT_EQ(platform::ShellChangeNotifications(), std::vector<LONG>{SHCNE_ASSOCCHANGED});
}

}  // namespace
