// Test support: the sample catalogue (samples/catalogue/build) built into a machine's data
// folder by the database-build importer, the software manager pointed at it, and the Lua
// object and data classes registered in the test's Lua state. Lua answers are written into
// the global table `seen` as text lines by the helper `answer(name)`.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>

#include "luabridge/testing/lua_fixture.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "softmgr/lua_data_classes.h"
#include "softmgr/lua_zu_software_mgr.h"
#include "softmgr/software_mgr.h"
#include "storage/catalogue_database.h"
#include "storage/import/catalogue_builder.h"
#include "storage/import/tests/complete_files.h"
#include "storage/import/tests/zip_writer.h"
#include "storage/sqlite_text.h"

namespace softmgr::testing {

inline std::string ReadSampleFile(const std::string& relative) {
    std::ifstream in(std::string(VELMORA_SAMPLES_DIR) + "/catalogue/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lua helpers: describe(...) writes values as text (the manager's object as "mgr", data
// objects by their key fields, tables of them in brackets); answer(name) gives a function
// that appends "name: values" to `seen`.
inline constexpr const char kAnswerHelpers[] = R"(
seen = {}
local registry = debug.getregistry()
local keys = {
  ["Velmora.ZuSoftwareMgr.class"] = function(o) return "mgr" end,
  ["Velmora.SoftallCategoryData.class"] = function(o)
    return o:GetCategoryId() .. ":" .. o:GetCategoryName() .. ":" .. o:GetCategorySoftNum() end,
  ["Velmora.MustInstallCategoryData.class"] = function(o)
    return o:GetMustInstallCategoryId() .. ":" .. o:GetMustInstallCategoryName() end,
  ["Velmora.MustInstallSoftwareData.class"] = function(o)
    return o:GetSoftCategCategoryId() .. ":" .. o:GetSoftCategSoftwareId() end,
  ["Velmora.EachCategory.SoftwareNumData.class"] = function(o)
    return o:GetCategoryId() .. ":" .. o:GetCategorySoftwareNum() end,
  ["Velmora.CategorySoftwareData.class"] = function(o)
    return o:GetSoftwareSoftwareId() .. ":" .. o:GetSoftwareVersion() end,
  ["Velmora.SearchSuggestData.class"] = function(o)
    return o:GetSearchSuggestSoftwareId() .. ":" .. o:GetSearchSuggestSoftwareName() end,
  ["Velmora.SoftwareInfo.class"] = function(o)
    return o:GetSoftverId() .. ":" .. o:GetSoftverVersion() .. ":" .. o:GetSoftSoftwareId() end,
}
local function one(v)
  if type(v) == "userdata" then
    for name, key in pairs(keys) do
      if getmetatable(v) == registry[name] then return key(v) end
    end
    return "userdata"
  elseif type(v) == "table" then
    local parts = {}
    for i, item in ipairs(v) do parts[i] = one(item) end
    return "[" .. table.concat(parts, ",") .. "]"
  end
  return tostring(v)
end
function describe(...)
  local parts = {}
  for i = 1, select("#", ...) do parts[i] = one((select(i, ...))) end
  return table.concat(parts, " ")
end
function answer(name)
  return function(...) seen[#seen + 1] = name .. ": " .. describe(...) end
end
mgr = ZUGetObject("Velmora.ZuSoftwareMgr")
)";

class SampleCatalogueTest : public LuaFixture {
  protected:
    // The key the catalogue is built with in `SetUp` and the key that `Sql` opens it with. Both
    // must match for the keyed file to read.
    static constexpr char kKey[] = "{C4D19E27-5A3B-4e8d-9F06-71B2A8E3D45C}";

    void SetUp() override {
        LuaFixture::SetUp();
        dataDir_ = platform::FromHostPath(machine_.DriveC() + "/ProgramData/Velmora/Data");
        profilesDir_ = platform::FromHostPath(machine_.DriveC() + "/ProgramData/Velmora/Profiles");
        const std::wstring incoming = platform::FromHostPath(machine_.DriveC() + "/incoming");
        for (const std::wstring& folder : {dataDir_, profilesDir_, incoming}) {
            // `SHCreateDirectoryExW` reports `ERROR_SUCCESS` only when it creates the folder, so
            // this also checks that the machine starts without it.
            ASSERT_EQ(SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
        }
        storage::testing::ZipEntries entries;
        // Each file listed in `kCompleteCatalogueFiles` is copied from the sample build folder
        // into one zip, which the build then imports into `dataDir_`.
        for (const char* name : storage::testing::kCompleteCatalogueFiles) {
            entries.emplace_back(name, ReadSampleFile(std::string("build/") + name));
        }
        const std::wstring zip = incoming + L"\\catalogue.zip";
        ASSERT_TRUE(storage::testing::WriteZip(zip, entries));
        std::wstring message;
        // A nonzero result fails the test and prints the build's message.
        ASSERT_EQ(storage::RunCatalogueBuild(dataDir_, kKey, zip, 1, message), 0)
            << platform::WideToUtf8(message);
        // The folders are set before registration and the helpers, because `kAnswerHelpers` calls
        // `ZUGetObject("Velmora.ZuSoftwareMgr")`, which needs the manager over this catalogue.
        CSoftwareMgr::SetFolders(dataDir_, profilesDir_);
        CLuaZuSoftwareMgr::Register(env_);
        CLuaSoftallCategoryData::Register(env_);
        CLuaMustInstallCategoryData::Register(env_);
        CLuaMustInstallSoftwareData::Register(env_);
        CLuaEachCategorySoftwareNumData::Register(env_);
        CLuaCategorySoftwareData::Register(env_);
        CLuaSearchSuggestData::Register(env_);
        // All data classes are registered before the helpers run, since `describe` tells objects
        // apart by comparing metatables with these registry entries.
        CLuaSoftwareInfo::Register(env_);
        ASSERT_TRUE(Run(kAnswerHelpers));
    }
    void TearDown() override {
        // `Exit` drops the manager and empty folders are set, so the next test builds its own
        // catalogue and manager.
        CSoftwareMgr::Exit();
        CSoftwareMgr::SetFolders(L"", L"");
        LuaFixture::TearDown();
    }

    // Runs SQL on the keyed catalogue through a connection of its own.
    bool Sql(const std::string& sql) {
        // This connection is separate from the manager's, so the SQL here does not go through the
        // manager. The result is false if the open or the statement fails.
        sqlite3* db = nullptr;
        const std::wstring path = dataDir_ + L"\\Software.dat";
        if (storage::OpenDatabaseFile(path.c_str(), &db) != SQLITE_OK) {
            return false;
        }
        // The key length leaves out the terminating null that `sizeof` counts.
        sqlite3_key(db, kKey, static_cast<int>(sizeof kKey - 1));
        const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        // The connection is closed whether the statement worked or not.
        sqlite3_close(db);
        return ok;
    }

    // Reads only the length of `seen`, popping the table again.
    int SeenCount() {
        lua_getglobal(L_, "seen");
        const int count = static_cast<int>(lua_objlen(L_, -1));
        lua_pop(L_, 1);
        return count;
    }
    std::vector<std::string> Seen() {
        std::vector<std::string> lines;
        lua_getglobal(L_, "seen");
        for (int i = 1; i <= static_cast<int>(lua_objlen(L_, -1)); ++i) {
            lua_rawgeti(L_, -1, i);
            lines.emplace_back(lua_tostring(L_, -1));
            lua_pop(L_, 1);
        }
        lua_pop(L_, 1);
        return lines;
    }
    // Pumps until `seen` holds `count` lines.
    bool WaitSeen(int count) {
        return platform::testing::PumpUntil([&] { return SeenCount() >= count; },
                                            std::chrono::seconds(15));
    }

    platform::testing::ScopedMachine machine_;
    std::wstring dataDir_;
    std::wstring profilesDir_;
};

}  // namespace softmgr::testing
