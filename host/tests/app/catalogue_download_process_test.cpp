// Kelvane.exe downloads a catalogue update from a loopback server as a zip, hands each unpacked
// file to the software manager's update and reads the changed program back.
#include <gtest/gtest.h>

#include <string>

#include "storage/import/tests/zip_writer.h"
#include "support/sample_catalogue.h"
#include "tests/support/kelvane_install.h"
#include "utility/tests/support/http_test_server.h"

namespace {

using kelvane_test::KelvaneInstall;
using kelvane_test::ReadFile;
using storage::testing::kCompleteCatalogueFiles;
using zu_test::HttpTestServer;

// The complete and the incremental export files of the sample import.
storage::testing::ZipEntries UpdateFiles() {
    // The entries returned for "import" come first; insert_software.txt is appended after them, so
    // the zip also carries the incremental file the package hands to UpdateDB once every complete
    // file has ended.
    storage::testing::ZipEntries entries = kelvane_test::SampleCatalogueFiles("import");
    entries.emplace_back("insert_software.txt",
                         ReadFile(std::string(VELMORA_SOURCE_DIR) +
                                  "/samples/catalogue/import/insert_software.txt"));
    return entries;
}

// The package: download the update, hand the complete files to UpdateDB, then (after their
// events) the incremental file, then read program 101 of category 1 and end.
const char kPackage[] = R"(
local softmgr = ZUGetObject("Velmora.ZuSoftwareMgr")
local updatedb = ZUGetObject("Velmora.Software.UpdateDB")
local complete = {%FILES%}
local folder = nil
local ends = 0
softmgr:AttachDBUpdateCallBack("DBUpdateEndCallback", function(first, value, name)
  out("end: " .. tostring(first) .. " " .. tostring(value) .. " " .. tostring(name))
  ends = ends + 1
  if ends == #complete then
    softmgr:UpdateDB(folder .. "insert_software.txt", 6)
  elseif ends == #complete + 1 then
    softmgr:LoadSoftwareByCategoryId(1, 1, 0, function(_, _, _, list)
      for _, o in ipairs(list or {}) do
        if o:GetSoftwareSoftwareId() == 101 then out("summary: " .. o:GetSoftwareSummary()) end
      end
      ZUQuit(0)
    end, 0)
  end
end)
local started = updatedb:RequestSoftwareUpdateDB("%URL%", 6, function(ok, url, path, version)
  out("downloaded: " .. ok .. " " .. path .. " " .. version)
  if ok ~= 1 then ZUQuit(2) return end
  folder = path
  for _, name in ipairs(complete) do softmgr:UpdateDB(path .. name, 6) end
end)
out("started: " .. tostring(started))
)";

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // Each search resumes just past the inserted text, so a `to` that contains `from` is not
    // replaced again: replacing "%URL%" with "a%URL%b" leaves exactly one "%URL%".
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

TEST(CatalogueDownloadProcess, DownloadedUpdateIsImportedAndRead) {
    platform::testing::ScopedMachine machine;
    kelvane_test::SuppressCipherLeaks(machine);

    // The zip is written on the machine's C: drive and read back as bytes, so the server can send
    // the whole file in one reply.
    ASSERT_TRUE(storage::testing::WriteZip(L"C:\\update.zip", UpdateFiles()));
    const std::string zip = ReadFile(machine.DriveC() + "/update.zip");
    // Every request gets the same 200 reply with an exact Content-Length, whatever its path and
    // the two numbers passed with it.
    HttpTestServer server([&](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.bytes =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(zip.size()) + "\r\n\r\n" + zip;
        return reply;
    });

    std::string files;
    for (const char* name : kCompleteCatalogueFiles) {
        // Builds the body of a Lua list, such as "a", "b" with each name quoted; the comma is left
        // out only before the first name.
        files += std::string(files.empty() ? "" : ", ") + "\"" + name + "\"";
    }
    std::string body = kPackage;
    // The names land inside the braces of `local complete = {...}`, and the package counts end
    // events against that table's length.
    ReplaceAll(body, "%FILES%", files);
    ReplaceAll(body, "%URL%", server.Url("/catalogue/update_6.zip"));
    KelvaneInstall install(machine, kelvane_test::Package(body));

    // A catalogue must exist before the run so the complete and incremental files have something
    // to update.
    ASSERT_NO_FATAL_FAILURE(kelvane_test::BuildSampleCatalogue(install));
    ASSERT_EQ(install.Run(L""), 0) << install.Output();

    const std::string output = install.Output();
    EXPECT_NE(output.find("started: true\n"), std::string::npos) << output;
    const std::size_t downloaded = output.find("downloaded: 1 ");
    ASSERT_NE(downloaded, std::string::npos) << output;
    // Only the downloaded line, up to its newline, is checked next, so text from other lines
    // cannot match.
    const std::string line = output.substr(downloaded, output.find('\n', downloaded) - downloaded);
    // The reported path must end in a folder named after version 6, and the version 6 must follow
    // it after a space.
    EXPECT_NE(line.find("\\6\\ 6"), std::string::npos) << line;
    for (const char* name : kCompleteCatalogueFiles) {
        const std::string event = std::string("end: 0 6 ") + name + "\n";
        EXPECT_NE(output.find(event), std::string::npos) << event << output;
        // The first and last finds agree only when the event appears once, so a complete file
        // reported as ended twice fails here.
        EXPECT_EQ(output.find(event), output.rfind(event)) << event;
    }
    // The incremental file's end, then program 101's new summary, show the change was imported
    // after the complete files and read back.
    EXPECT_NE(output.find("end: 0 6 insert_software.txt\n"), std::string::npos) << output;
    EXPECT_NE(output.find("summary: Light web browser with tabs and reader view\n"),
              std::string::npos)
        << output;
    // The update is fetched with a single request.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
