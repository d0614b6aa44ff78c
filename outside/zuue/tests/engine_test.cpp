/*
 * Tests the user-interface engine from end to end on a scoped machine. Each test writes package
 * folders or zip archives under C:\Program\Uar on the machine's drive C, loads them with
 * ZUUE_LoadUAR and checks the Lua globals that their onload.lua set. It also checks that the Lua
 * stack is empty afterwards. Files inside packages are read back through the file-system layer to
 * check how archives are mounted and matched. SetUp starts the file system before the loader and
 * then takes an env and runtime whose Lua state the checks read. TearDown releases these before
 * uninitialising the loader.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/scoped_machine.h"
#include "zufs.h"
#include "zulrt.h"
#include "zuue.h"

namespace {

namespace fs = std::filesystem;

// Creates any missing parent folders. Binary mode writes the text's bytes unchanged.
void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Writes a zip archive with the given {name, content} entries through minizip.
void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(path.parent_path());
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    // An ASSERT failing inside this void helper leaves only the helper, not the calling test.
    ASSERT_NE(zip, nullptr);
    for (const auto& [name, content] : files) {
        zip_fileinfo info{};
        ASSERT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                      Z_DEFLATED, Z_DEFAULT_COMPRESSION),
                  ZIP_OK);
        ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())),
                  ZIP_OK);
        // Each entry is closed before the next one is opened, as minizip writes one entry at a
        // time.
        zipCloseFileInZip(zip);
    }
    zipClose(zip, nullptr);
}

// On failure it returns marker texts instead of failing the test, so callers can compare the
// result directly against "<cannot open>" or "<short read>".
std::string ReadThroughFs(const wchar_t* path) {
    ZUFS_HANDLE file = nullptr;
    if (ZUFS_OpenFile(path, "r", &file, 0) != 0) {
        return "<cannot open>";
    }
    std::string text(static_cast<std::size_t>(ZUFS_GetFileSize(file)), '\0');
    const auto read = ZUFS_ReadFile(file, text.data(), static_cast<std::int64_t>(text.size()));
    ZUFS_CloseFile(file);
    return read == static_cast<std::int64_t>(text.size()) ? text : "<short read>";
}

class EngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Host path of the folder that the loader knows by its Windows name, C:\Program\Uar, given
        // on the next lines.
        uar_ = fs::path(machine_.DriveC()) / "Program" / "Uar";
        // The file system is started before the loader, as zuue.h requires.
        ZUFS_Init();
        ZUUE_InitLoader(0);
        ZUUE_AddUARSearchPath(L"C:\\Program\\Uar");
        env_ = ZULRT_GetEnv(nullptr);
        runtime_ = ZULRT_GetRuntime(env_, nullptr);
        L_ = ZULRT_GetLuaState(runtime_);
    }
    void TearDown() override {
        // The fixture's own runtime and env are released before the loader gives its runtime back.
        ZULRT_ReleaseRunTime(runtime_);
        ZULRT_ReleaseEnv(env_);
        ZUUE_UninitLoader();
    }

    std::string Global(const char* name) {
        lua_getfield(L_, LUA_GLOBALSINDEX, name);
        std::string value = lua_isstring(L_, -1) ? lua_tostring(L_, -1) : "<none>";
        lua_pop(L_, 1);
        return value;
    }

    platform::testing::ScopedMachine machine_;
    fs::path uar_;
    ZULRT_ENV env_ = nullptr;
    ZULRT_RUNTIME runtime_ = nullptr;
    lua_State* L_ = nullptr;
};

TEST_F(EngineTest, LoadsPackageFromFolder) {
    WriteFile(uar_ / "Folder" / "onload.lua", "ZUSetGlobal('loaded', 'from folder')");
    EXPECT_EQ(ZUUE_LoadUAR(L"Folder"), 0);
    EXPECT_EQ(Global("loaded"), "from folder");
    // The loader must leave the Lua stack as it found it.
    EXPECT_EQ(lua_gettop(L_), 0);
}

TEST_F(EngineTest, LoadsPackageFromArchiveAndServesItsFiles) {
    WriteZip(uar_ / "Zipped.uar", {{"onload.lua", "ZUSetGlobal('loaded', 'from archive')"},
                                   {"layout/luacode/Helper.lua",
                                    "function RegisterObject() ZUSetGlobal('helper', 'ran') end"}});
    ASSERT_EQ(ZUUE_LoadUAR(L"Zipped"), 0);
    EXPECT_EQ(Global("loaded"), "from archive");

    // Files of the package folder come from the archive, in any letter case.
    EXPECT_EQ(ReadThroughFs(L"C:\\Program\\Uar\\zipped\\LAYOUT\\luacode\\helper.lua").substr(0, 8),
              "function");
    ZULRT_CHUNK chunk = nullptr;
    // A chunk made from a file inside the mounted archive. After it is prepared, a call with no
    // arguments runs RegisterObject, which sets the global "helper".
    ASSERT_EQ(ZULRT_CreateChunkFromModule(L"velmora.Helper",
                                          L"C:\\Program\\Uar\\Zipped\\layout\\luacode\\Helper.lua",
                                          "RegisterObject", &chunk),
              0);
    ASSERT_EQ(ZULRT_PrepareChunk(runtime_, chunk), 0);
    EXPECT_EQ(ZULRT_LuaCall(L_, 0, 0, L"Helper.lua"), 0);
    ZULRT_ReleaseChunk(chunk);
    EXPECT_EQ(Global("helper"), "ran");
    // A name that is not an entry of the mounted archive cannot be opened.
    EXPECT_EQ(ReadThroughFs(L"C:\\Program\\Uar\\Zipped\\missing.lua"), "<cannot open>");
}

// Within one search path, the folder is checked before the archive of the same name.
TEST_F(EngineTest, FolderWinsOverArchiveOfTheSameName) {
    WriteFile(uar_ / "Both" / "onload.lua", "ZUSetGlobal('loaded', 'folder')");
    WriteZip(uar_ / "Both.uar", {{"onload.lua", "ZUSetGlobal('loaded', 'archive')"}});
    EXPECT_EQ(ZUUE_LoadUAR(L"Both"), 0);
    EXPECT_EQ(Global("loaded"), "folder");
}

// Each name fails for its own reason. The cases are: no package at all, a syntax error, a runtime
// error after a global was set, no onload.lua, a file that is not a zip, an archive without
// onload.lua, an empty name, and a name with separators.
TEST_F(EngineTest, MissingOrBrokenPackagesFail) {
    WriteFile(uar_ / "Syntax" / "onload.lua", "this is not lua");
    WriteFile(uar_ / "Raises" / "onload.lua", "ZUSetGlobal('partial', 'yes') error('no')");
    WriteFile(uar_ / "Empty" / "readme.txt", "no onload");
    fs::create_directories(uar_);
    std::ofstream(uar_ / "Corrupt.uar") << "not a zip archive";
    WriteZip(uar_ / "NoEntry.uar", {{"other.lua", "x = 1"}});

    for (const wchar_t* name : {L"Nothing", L"Syntax", L"Raises", L"Empty", L"Corrupt", L"NoEntry",
                                L"", L"..\\Uar\\Syntax"}) {
        SCOPED_TRACE(testing::Message() << name);
        EXPECT_NE(ZUUE_LoadUAR(name), 0);
        // The stack must also be empty after each failure, including one that failed while its
        // script was running.
        EXPECT_EQ(lua_gettop(L_), 0);
    }
    EXPECT_NE(ZUUE_LoadUAR(nullptr), 0);
}

TEST_F(EngineTest, LaterSearchPathIsUsedWhenTheFirstLacksThePackage) {
    WriteFile(fs::path(machine_.DriveC()) / "Second" / "Late" / "onload.lua",
              "ZUSetGlobal('loaded', 'second')");
    // "Late" exists only under this second path. The first path, C:\Program\Uar, lacks it, so the
    // search goes on.
    ZUUE_AddUARSearchPath(L"C:\\Second\\");
    EXPECT_EQ(ZUUE_LoadUAR(L"Late"), 0);
    EXPECT_EQ(Global("loaded"), "second");
}

TEST_F(EngineTest, MountTextsThatCannotServeAreRefused) {
    WriteZip(uar_ / "Pack" / "layout.uar", {{"inner/a.txt", "A"}});
    const std::wstring archive = L"C:\\Program\\Uar\\Pack\\layout.uar";
    // A mount text without the "uar@" prefix is refused, and so is one naming an archive that does
    // not exist.
    EXPECT_NE(ZUFS_MountDir(L"C:\\X\\", (L"file://" + archive + L"$").c_str(), 0, 0), 0);
    EXPECT_NE(ZUFS_MountDir(L"C:\\X\\", L"uar@file://C:\\nowhere.uar$", 0, 0), 0);
    ASSERT_EQ(ZUFS_MountDir(L"C:\\Program\\Uar\\Pack\\layout\\",
                            (L"uar@file://" + archive + L"$").c_str(), 0, 0),
              0);
    EXPECT_EQ(ReadThroughFs(L"C:\\Program\\Uar\\Pack\\layout\\inner\\a.txt"), "A");
    // An inner folder of the archive can be the mounted root.
    ASSERT_EQ(ZUFS_MountDir(L"C:\\Inner", (L"uar@file://" + archive + L"$inner").c_str(), 0, 0), 0);
    EXPECT_EQ(ReadThroughFs(L"C:\\Inner\\a.txt"), "A");
    // Outside a mount the disk serves.
    WriteFile(fs::path(machine_.DriveC()) / "plain.txt", "disk");
    // A path under no mount point is read from the machine's disk.
    EXPECT_EQ(ReadThroughFs(L"C:\\plain.txt"), "disk");
}

TEST_F(EngineTest, NoHostWindowsExist) {
    EXPECT_EQ(ZUUE_GetHostWndByID("main"), nullptr);
    EXPECT_EQ(ZUUE_GetHostWndWindowHandle(nullptr), nullptr);
}

}  // namespace
