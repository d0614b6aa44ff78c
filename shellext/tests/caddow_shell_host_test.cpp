// Caddow.dll as the shell uses it: registered, reached through the shortcut files' handler keys
// with CoCreateInstance, given a CF_HDROP of real .lnk files, asked for its menu, invoked and
// released. Invoking starts the real Kelvane.exe with a package that records its switches.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/shell_ext.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/unique_gdi.h"
#include "platform/unique_handle.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "tests/support/kelvane_install.h"

namespace {

namespace fs = std::filesystem;

// Key paths matching those the module's registration writes, used to check what it writes and
// removes.
constexpr wchar_t kClassKey[] = L"CLSID\\{556C0F6A-341A-4A2D-98E7-795E0715C375}";
constexpr wchar_t kHandlerKey[] = L"lnkfile\\ShellEx\\ContextMenuHandlers\\SwShellContextMenu";
// Must equal the handler's item text, because the menu test compares them.
constexpr wchar_t kMenuText[] = L"强力卸载此软件";

// A selection of files as the shell hands it over: a CF_HDROP block in global memory.
class FileSelection final : public platform::com_object<IDataObject> {
  public:
    explicit FileSelection(std::vector<std::wstring> files) : files_(std::move(files)) {}

    // Builds a DROPFILES header followed by each name and its zero, plus one more zero that ends
    // the list. For example, {a, bc} gives a\0bc\0\0, which is 6 wide characters or 12 bytes after
    // the header. GHND memory starts zeroed, and since pUnkForRelease is null, the receiver frees
    // the block.
    STDMETHODIMP GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (format->cfFormat != CF_HDROP || (format->tymed & TYMED_HGLOBAL) == 0) {
            return DV_E_FORMATETC;
        }
        std::wstring names;
        for (const auto& file : files_) {
            names += file;
            names.push_back(L'\0');
        }
        names.push_back(L'\0');
        const SIZE_T bytes = sizeof(DROPFILES) + names.size() * sizeof(wchar_t);
        HGLOBAL block = GlobalAlloc(GHND, bytes);
        auto* header = static_cast<DROPFILES*>(GlobalLock(block));
        header->pFiles = sizeof(DROPFILES);
        header->fWide = TRUE;
        std::memcpy(header + 1, names.data(), names.size() * sizeof(wchar_t));
        GlobalUnlock(block);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = block;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    // The handler only calls GetData, so the remaining methods return E_NOTIMPL.
    STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryGetData(FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override { return E_NOTIMPL; }
    STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD, void**) override { return E_NOTIMPL; }
    STDMETHODIMP DAdvise(FORMATETC*, DWORD, void*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP DUnadvise(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP EnumDAdvise(void**) override { return E_NOTIMPL; }

  private:
    std::vector<std::wstring> files_;
};

bool KeyExists(const std::wstring& path) {
    platform::unique_hkey key;
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

std::wstring ReadText(HKEY root, const std::wstring& path, const wchar_t* name) {
    platform::unique_hkey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) {
        // These markers cannot be confused with real values, so a missing key or value shows up in
        // the comparisons.
        return L"<no key>";
    }
    wchar_t text[1024] = {};
    // One character less than the buffer, so the zeroed array still ends in a zero even when the
    // stored value lacks one.
    DWORD bytes = sizeof(text) - sizeof(wchar_t);
    if (RegQueryValueExW(key.get(), name, nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                         &bytes) != ERROR_SUCCESS) {
        return L"<no value>";
    }
    return text;
}

// Uses ASSERT inside a void function, which aborts only this helper, not the test.
void SetText(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& text) {
    platform::unique_hkey key;
    ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(
        RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
}

// Does nothing when the key does not exist.
void DeleteValue(HKEY root, const std::wstring& path, const wchar_t* name) {
    platform::unique_hkey key;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, key.put()) == ERROR_SUCCESS) {
        RegDeleteValueW(key.get(), name);
    }
}

// A 24-bit .bmp file of one colour.
void WriteBmp(const fs::path& path, int width, int height) {
    // Rows are padded to 4 bytes. For example, width 13 gives (312 + 31) / 32 * 4 = 40 bytes, and
    // width 16 gives 48.
    const int stride = ((width * 24 + 31) / 32) * 4;
    // Every pixel byte is 0x40, giving one colour. The first 54 bytes are then zeroed and filled
    // in as the two headers.
    std::vector<unsigned char> bytes(54 + static_cast<std::size_t>(stride) * height, 0x40);
    auto put32 = [&bytes](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
        }
    };
    std::fill_n(bytes.begin(), 54, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    // File size at offset 2, pixel offset 54 at 10, info-header size 40 at 14, width at 18, height
    // at 22, 1 plane at 26 and 24 bits at 28. Compression at 30 stays 0.
    put32(2, static_cast<std::uint32_t>(bytes.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(width));
    put32(22, static_cast<std::uint32_t>(height));
    bytes[26] = 1;
    bytes[28] = 24;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Whether a Kelvane.exe started by this test still runs.
bool KelvaneRunning() {
    platform::unique_file snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
         ok = Process32NextW(snapshot.get(), &entry)) {
        // Matching the parent process id too ignores copies of the program not started from here.
        if (std::wstring(entry.szExeFile) == L"Kelvane.exe" &&
            entry.th32ParentProcessID == GetCurrentProcessId()) {
            return true;
        }
    }
    return false;
}

// Must be the key the handler opens under HKEY_CURRENT_USER, because the settings cases write
// here.
const std::wstring kProductKey = L"Software\\Galdren Network\\Kelvane";

class CaddowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // ASSERT_GE accepts S_FALSE too. An apartment-threaded COM setup matches the handler's
        // registered threading model.
        ASSERT_GE(CoInitialize(nullptr), 0);
        const std::wstring dll =
            platform::FromHostPath(std::string(VELMORA_PROGRAM_DIR) + "/Caddow.dll");
        // Loading the DLL by the same path that InprocServer32 names means CoCreateInstance uses
        // this module. The lock count that canUnloadNow_ reads is then the one the created
        // handlers change.
        module_.reset(LoadLibraryW(dll.c_str()));
        ASSERT_TRUE(module_) << GetLastError();
        registerServer_ =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_.get(), "DllRegisterServer"));
        unregisterServer_ =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_.get(), "DllUnregisterServer"));
        canUnloadNow_ =
            reinterpret_cast<HRESULT (*)()>(GetProcAddress(module_.get(), "DllCanUnloadNow"));
        ASSERT_TRUE(registerServer_ && unregisterServer_ && canUnloadNow_);
        // Kept so the registration test can compare it with the InprocServer32 default value.
        dllPath_ = dll;
    }
    // CoUninitialize runs before module_ is destroyed, because members are destroyed after
    // TearDown.
    void TearDown() override { CoUninitialize(); }

    // The handler the shell finds for shortcut files, through the registry.
    platform::com_ptr<IShellExtInit> CreateHandler() {
        // Follows the registry path the shell uses. It takes the first subkey under
        // ContextMenuHandlers, reads its default value as a CLSID and creates that class in
        // process. This relies on the handler being the first subkey listed there.
        platform::com_ptr<IShellExtInit> handler;
        platform::unique_hkey handlers;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"lnkfile\\ShellEx\\ContextMenuHandlers", 0,
                                KEY_READ, handlers.put()),
                  ERROR_SUCCESS);
        wchar_t name[256] = {};
        DWORD length = 256;
        if (RegEnumKeyExW(handlers.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            ADD_FAILURE() << "no handler registered";
            return handler;
        }
        const std::wstring clsidText =
            ReadText(HKEY_CLASSES_ROOT,
                     std::wstring(L"lnkfile\\ShellEx\\ContextMenuHandlers\\") + name, nullptr);
        CLSID clsid{};
        EXPECT_EQ(CLSIDFromString(clsidText.c_str(), &clsid), S_OK);
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IShellExtInit,
                                   reinterpret_cast<void**>(handler.put())),
                  S_OK);
        return handler;
    }

    // A real shortcut file on the desktop, by its Windows path.
    std::wstring MakeShortcut(const std::wstring& name) {
        // Creates a real .lnk through the system's shell link object and saves it to the public
        // desktop. The handler later sees only its path.
        platform::com_ptr<IShellLinkW> link;
        EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(link.put())),
                  S_OK);
        platform::com_ptr<IPersistFile> file;
        EXPECT_EQ(link.query(IID_IPersistFile, file), S_OK);
        link->SetPath(L"C:\\Program Files\\Tool\\tool.exe");
        const std::wstring path = L"C:\\users\\Public\\Desktop\\" + name;
        EXPECT_EQ(file->Save(path.c_str(), TRUE), S_OK);
        return path;
    }

    // Menu items added by the handler for the selection and flags; -1 when none could be made.
    int Query(IContextMenu* menu, HMENU popup, UINT flags = CMF_NORMAL) {
        // Inserts at position 0 with ids 100 to 200. HRESULT_CODE of the success result is the
        // item count.
        const HRESULT hr = menu->QueryContextMenu(popup, 0, 100, 200, flags);
        EXPECT_GE(hr, 0);
        return HRESULT_CODE(hr);
    }

    platform::testing::ScopedMachine machine_;
    platform::unique_module module_;
    HRESULT (*registerServer_)() = nullptr;
    HRESULT (*unregisterServer_)() = nullptr;
    HRESULT (*canUnloadNow_)() = nullptr;
    std::wstring dllPath_;
};

// After a second registration, the stale subkey under the class key and the stale value on the
// handler key are gone, because both keys are replaced. After unregistration, only the kept parent
// keys remain.
TEST_F(CaddowTest, RegistrationWritesReplacesAndRemovesItsKeys) {
    ASSERT_EQ(registerServer_(), S_OK);
    EXPECT_EQ(
        ReadText(HKEY_CLASSES_ROOT, L"AppID\\{6454A524-1C89-4FF0-88DC-D68ECE618B28}", nullptr),
        L"Caddow");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, L"AppID\\Caddow.DLL", L"AppID"),
              L"{6454A524-1C89-4FF0-88DC-D68ECE618B28}");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kClassKey, nullptr), L"SwShellContextMenu Class");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\InprocServer32", nullptr),
              dllPath_);
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\InprocServer32",
                       L"ThreadingModel"),
              L"Apartment");
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kHandlerKey, nullptr),
              L"{556C0F6A-341A-4A2D-98E7-795E0715C375}");

    // Registering again replaces the class's and the handler's keys.
    SetText(HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\Stale", nullptr, L"x");
    SetText(HKEY_CLASSES_ROOT, kHandlerKey, L"Stale", L"x");
    ASSERT_EQ(registerServer_(), S_OK);
    EXPECT_FALSE(KeyExists(std::wstring(kClassKey) + L"\\Stale"));
    EXPECT_EQ(ReadText(HKEY_CLASSES_ROOT, kHandlerKey, L"Stale"), L"<no value>");

    ASSERT_EQ(unregisterServer_(), S_OK);
    for (const wchar_t* kept : {L"AppID", L"CLSID", L"lnkfile\\ShellEx\\ContextMenuHandlers"}) {
        EXPECT_TRUE(KeyExists(kept)) << platform::WideToUtf8(kept);
    }
    for (const std::wstring& gone :
         {std::wstring(L"AppID\\{6454A524-1C89-4FF0-88DC-D68ECE618B28}"),
          std::wstring(L"AppID\\Caddow.DLL"), std::wstring(kClassKey), std::wstring(kHandlerKey)}) {
        EXPECT_FALSE(KeyExists(gone)) << platform::WideToUtf8(gone);
    }
}

TEST_F(CaddowTest, MenuFollowsTheProductSettings) {
    ASSERT_EQ(registerServer_(), S_OK);
    // The program file only has to exist, because the menu checks nothing but its presence.
    const fs::path program = fs::path(machine_.DriveC()) / "Kelvane" / "Kelvane.exe";
    fs::create_directories(program.parent_path());
    std::ofstream(program) << "x";
    const std::wstring programPath = L"C:\\Kelvane\\Kelvane.exe";
    const std::wstring shortcut = MakeShortcut(L"My Tool.lnk");

    struct Case {
        const char* name;
        const wchar_t* show;  // null: no value
        const wchar_t* path;
        UINT flags;
        int items;
    };
    // Only the exact value "1", an existing program and normal flags show the item. A blank, a
    // leading zero, a missing value, a missing program or default-only flags show none.
    const Case cases[] = {
        {"shown", L"1", programPath.c_str(), CMF_NORMAL, 1},
        {"trailing blank", L"1 ", programPath.c_str(), CMF_NORMAL, 0},
        {"leading zero", L"01", programPath.c_str(), CMF_NORMAL, 0},
        {"no value", nullptr, programPath.c_str(), CMF_NORMAL, 0},
        {"no program", L"1", L"C:\\Kelvane\\Missing.exe", CMF_NORMAL, 0},
        {"default only", L"1", programPath.c_str(), CMF_DEFAULTONLY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.show != nullptr) {
            SetText(HKEY_CURRENT_USER, kProductKey, L"ShowRightButtonMenu", c.show);
        } else {
            DeleteValue(HKEY_CURRENT_USER, kProductKey, L"ShowRightButtonMenu");
        }
        SetText(HKEY_CURRENT_USER, kProductKey, L"Path", c.path);

        platform::com_ptr<IShellExtInit> handler = CreateHandler();
        ASSERT_TRUE(handler);
        // The selection is released right after Initialize, because the handler copies the path
        // out during that call.
        auto* selection = new FileSelection({shortcut});
        selection->AddRef();
        EXPECT_EQ(handler->Initialize(nullptr, selection, nullptr), S_OK);
        selection->Release();
        platform::com_ptr<IContextMenu> menu;
        ASSERT_EQ(handler.query(IID_IContextMenu, menu), S_OK);
        HMENU popup = CreatePopupMenu();
        EXPECT_EQ(Query(menu.get(), popup, c.flags), c.items);
        EXPECT_EQ(GetMenuItemCount(popup), c.items);
        if (c.items == 1) {
            wchar_t text[64] = {};
            MENUITEMINFOW item{};
            item.cbSize = sizeof(item);
            item.fMask = MIIM_ID | MIIM_STRING | MIIM_STATE;
            item.dwTypeData = text;
            item.cch = 64;
            ASSERT_TRUE(GetMenuItemInfoW(popup, 0, TRUE, &item));
            // The item takes the first id offered, 100, and has state 0.
            EXPECT_EQ(item.wID, 100u);
            EXPECT_EQ(item.fState, 0u);
            EXPECT_STREQ(text, kMenuText);
        }
        char help[16] = {};
        EXPECT_EQ(menu->GetCommandString(0, GCS_HELPTEXTA, nullptr, help, 16), E_NOTIMPL);
        DestroyMenu(popup);
        // The handler and menu pointers of this iteration are still alive, so the module's lock
        // count is above zero.
        EXPECT_EQ(canUnloadNow_(), S_FALSE);
    }
    // Each iteration's pointers are gone by now, so the count is back at zero and the module can
    // unload.
    EXPECT_EQ(canUnloadNow_(), S_OK);
}

// Picking the item starts the real main program with the shortcut's name.
TEST_F(CaddowTest, InvokeStartsTheMainProgramWithTheShortcutName) {
    ASSERT_EQ(registerServer_(), S_OK);
    // The package's script writes the two switch values it received and exits, so the output shows
    // what the handler passed.
    kelvane_test::KelvaneInstall install(
        machine_, kelvane_test::Package("out('type=' .. tostring(app:GetCmdLineValue('starttype')) "
                                        ".. ' name=' .. tostring(app:GetCmdLineValue('lnkname')))\n"
                                        "app:Exit(0)\n"));
    SetText(HKEY_CURRENT_USER, kProductKey, L"ShowRightButtonMenu", L"1");
    SetText(HKEY_CURRENT_USER, kProductKey, L"Path",
            L"C:\\Program Files\\Velmora\\Program\\Kelvane.exe");

    struct Case {
        std::vector<std::wstring> shortcuts;
        std::string name;
    };
    // A name with a blank arrives whole because of the quoting, and a.b keeps its inner dot. Two
    // shortcuts leave the handler without a path, so the name is empty, yet the item is still
    // shown.
    const Case cases[] = {
        {{L"My Tool.lnk"}, "My Tool"},
        {{L"a.b.lnk"}, "a.b"},
        {{L"one.lnk", L"two.lnk"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::wstring> files;
        for (const auto& shortcut : c.shortcuts) {
            files.push_back(MakeShortcut(shortcut));
        }
        platform::com_ptr<IShellExtInit> handler = CreateHandler();
        ASSERT_TRUE(handler);
        auto* selection = new FileSelection(files);
        selection->AddRef();
        EXPECT_EQ(handler->Initialize(nullptr, selection, nullptr), S_OK);
        selection->Release();
        platform::com_ptr<IContextMenu> menu;
        ASSERT_EQ(handler.query(IID_IContextMenu, menu), S_OK);
        HMENU popup = CreatePopupMenu();
        EXPECT_EQ(Query(menu.get(), popup), 1);
        DestroyMenu(popup);

        CMINVOKECOMMANDINFO verb{};
        verb.cbSize = sizeof(verb);
        verb.lpVerb = "open";
        // A string verb, offset 1 and a null info are all rejected before anything starts.
        EXPECT_EQ(menu->InvokeCommand(&verb), E_INVALIDARG);
        verb.lpVerb = reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(1));
        EXPECT_EQ(menu->InvokeCommand(&verb), E_INVALIDARG);
        EXPECT_EQ(menu->InvokeCommand(nullptr), E_INVALIDARG);
        verb.lpVerb = nullptr;  // command offset 0
        const std::string expected = "type=shellcontextmenu name=" + c.name + "\n";
        // Removes earlier output so the wait sees only this run's line.
        fs::remove(fs::path(machine_.Folder()) / "output.txt");
        EXPECT_EQ(menu->InvokeCommand(&verb), S_OK);
        EXPECT_TRUE(install.WaitForOutput(expected)) << install.Output();
        EXPECT_EQ(install.Output(), expected);
        // The program ends itself; the next case starts a fresh one.
        EXPECT_TRUE(platform::testing::PumpUntil([] { return !KelvaneRunning(); },
                                                 std::chrono::seconds(30)));
    }
}

// The item's mark bitmap follows the Windows version and lives as long as the handler.
TEST_F(CaddowTest, MenuBitmapFollowsTheWindowsVersionAndIsDeletedWithTheHandler) {
    ASSERT_EQ(registerServer_(), S_OK);
    const fs::path folder = fs::path(machine_.DriveC()) / "Kelvane";
    fs::create_directories(folder);
    std::ofstream(folder / "Kelvane.exe") << "x";
    // Different widths, 13 and 16, show which file was loaded.
    WriteBmp(folder / "Uninstall_XP.bmp", 13, 13);
    WriteBmp(folder / "Uninstall_Win7.bmp", 16, 15);
    SetText(HKEY_CURRENT_USER, kProductKey, L"ShowRightButtonMenu", L"1");
    SetText(HKEY_CURRENT_USER, kProductKey, L"Path", L"C:\\Kelvane\\Kelvane.exe");
    const std::wstring shortcut = MakeShortcut(L"Tool.lnk");

    struct Case {
        const char* name;
        const wchar_t* version;
        bool damaged;  // the Windows 6 bitmap does not load
        LONG width;    // 0: no bitmap
    };
    const Case cases[] = {
        {"Windows XP", L"5.1", false, 13},
        {"Windows 7", L"6.1", false, 16},
        {"damaged bitmap", L"6.1", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The test machine reports this value as the Windows version. 5.1 picks the XP file and
        // 6.1 the other one.
        SetText(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion",
                L"CurrentVersion", c.version);
        if (c.damaged) {
            // Overwrites the version 6 file, which then cannot load. This stays so because it is
            // the last case.
            std::ofstream(folder / "Uninstall_Win7.bmp") << "not a bitmap";
        }
        // Baseline GDI object count. A loaded bitmap adds exactly one object while the handler
        // lives.
        const DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
        {
            platform::com_ptr<IShellExtInit> handler = CreateHandler();
            ASSERT_TRUE(handler);
            auto* selection = new FileSelection({shortcut});
            selection->AddRef();
            EXPECT_EQ(handler->Initialize(nullptr, selection, nullptr), S_OK);
            selection->Release();
            platform::com_ptr<IContextMenu> menu;
            ASSERT_EQ(handler.query(IID_IContextMenu, menu), S_OK);
            HMENU popup = CreatePopupMenu();
            EXPECT_EQ(Query(menu.get(), popup), 1);
            MENUITEMINFOW item{};
            item.cbSize = sizeof(item);
            item.fMask = MIIM_CHECKMARKS;
            ASSERT_TRUE(GetMenuItemInfoW(popup, 0, TRUE, &item));
            EXPECT_EQ(item.hbmpChecked, item.hbmpUnchecked);
            if (c.width == 0) {
                EXPECT_EQ(item.hbmpChecked, nullptr);
                // With no bitmap, the item has no mark and no GDI object was made.
                EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), before);
            } else {
                BITMAP bitmap{};
                ASSERT_EQ(GetObjectW(item.hbmpChecked, sizeof(bitmap), &bitmap),
                          static_cast<int>(sizeof(bitmap)));
                EXPECT_EQ(bitmap.bmWidth, c.width);
                EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), before + 1);
            }
            // The menu going away leaves the bitmap to the handler.
            DestroyMenu(popup);
            if (c.width != 0) {
                // Still one more than the baseline: the menu did not own the bitmap.
                EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), before + 1);
            }
        }
        // Releasing the handler at the end of the block deletes its bitmaps, so the count returns
        // to the baseline.
        EXPECT_EQ(GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS), before);
    }
}

}  // namespace
