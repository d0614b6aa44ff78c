// Kelvane.exe with a package that reads data files (from its folder and from the mounted
// layout archive), makes and drops a dispatch object, saves and loads an XML file and makes a
// settings call that is refused.
#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <string>

#include "tests/support/kelvane_install.h"

namespace {

using kelvane_test::KelvaneInstall;
using kelvane_test::Package;

// Creates a fresh archive at path (APPEND_STATUS_CREATE) holding one deflated entry named name
// with the given bytes; the test uses it to make the layout archive the package reads from.
void WriteZip(const std::string& path, const std::string& name, const std::string& content) {
    zipFile zip = zipOpen(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    zip_fileinfo info{};
    ASSERT_EQ(zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                  Z_DEFLATED, Z_DEFAULT_COMPRESSION),
              ZIP_OK);
    ASSERT_EQ(zipWriteInFileInZip(zip, content.data(), static_cast<unsigned>(content.size())),
              ZIP_OK);
    // The entry is closed before the archive, so its data is finished before zipClose writes the
    // archive's directory and checks the result.
    zipCloseFileInZip(zip);
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
}

// One run of Kelvane.exe covers the data-file reads, the dispatch object, the XML round trip and
// the refused settings call; each reports a line through out(), and the whole output is compared
// once at the end.
TEST(KelvaneLuaObjects, PackageUsesDataFilesDispatchObjectsAndXml) {
    platform::testing::ScopedMachine machine;
    KelvaneInstall install(machine, Package(R"(
local path = ZUGetObject('Velmora.Software.Path')
local parse = ZUGetObject('Velmora.Software.BufferParse.Obj')
local folder = path:GetUarPath() .. 'Kelvane\\'
local function show(t)
  local out = {}
  for i, r in ipairs(t) do out[i] = table.concat(r, ',') .. ':' .. type(r[2]) end
  return table.concat(out, ' ')
end
out('folder ' .. show(parse:GetTableFromFile(folder .. 'list.txt', {'string', 'int'})))
out('archive ' .. show(parse:GetTableFromFile(folder .. 'layout\\packed.txt', {'string', 'int'})))

local d = ZUGetObject('Velmora.LuaDispatchFactory'):CreateLuaDispatch()
local cookie = d:RegisterFunction('Twice', function(x) return x * 2 end)
out('dispatch ' .. type(d:GetDispatch()) .. ' ' .. cookie .. ' ' .. select('#', d:FireEvent('Done', 1)))
d:UnregisterFunction('Twice')
d = nil
collectgarbage()

local xml = ZUGetObject('Velmora.Software.ZUData')
xml:SaveTableToXML(path:GetDataPath() .. 'saved.xml', {name = 'n', list = {1, 2}})
local back = xml:GetTableFromXML(path:GetDataPath() .. 'saved.xml')
out('xml ' .. back.name .. ' ' .. back.list[1] + back.list[2])

local config = ZUGetObject('ZUSoftConfig.Obj')
out('refused ' .. select('#', config:GetString('Download', {}, '')))
ZUQuit(0)
)"));
    // The package builds this folder as GetUarPath() .. 'Kelvane\\'; 'layout\\packed.txt' is found
    // inside layout.uar, as the expected "archive z,9" line shows.
    const std::string package = machine.DriveC() + "/Program Files/Velmora/Uar/Kelvane/";
    // Binary mode writes the tab and "\n" separators exactly as given. The second row's "2x" still
    // shows as "b,2:number", so the int column yields the number 2.
    std::ofstream(package + "list.txt", std::ios::binary) << "a\t1\nb\t2x\n";
    WriteZip(package + "layout.uar", "packed.txt", "z\t9\n");
    EXPECT_EQ(install.Run(L""), 0);
    // "dispatch userdata 1 0": GetDispatch returns userdata, the first registered function gets
    // cookie 1, and FireEvent returns no values. "refused 0": GetString with a table key returns
    // nothing at all.
    EXPECT_EQ(install.Output(),
              "folder a,1:number b,2:number\n"
              "archive z,9:number\n"
              "dispatch userdata 1 0\n"
              "xml n 3\n"
              "refused 0\n");
}

}  // namespace
