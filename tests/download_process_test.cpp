// Kelvane.exe downloads a file from a loopback server through the download manager's Lua
// classes: the package starts the manager, loads the stored tasks, follows the task's status
// and progress events and reads the finished task back; a second run finds the task stored.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kelvane_install.h"
#include "utility/tests/support/http_test_server.h"

namespace {

using kelvane_test::KelvaneInstall;
using zu_test::HttpTestServer;

constexpr std::size_t kFileSize = 8 * 1024 * 1024;

// The package. In "download" mode it loads the stored tasks, then creates, commits and starts
// one and quits on its end; in "check" mode it only loads the stored tasks and quits.
const char kPackage[] = R"(
local kernel = ZUGetObject("Velmora.DownloadKernel")
local mode, url, savePath, name = "%MODE%", "%URL%", [[C:\downloads]], "%NAME%"
out("initialize " .. kernel:Initialize([[C:\manager]]))
out("download interface " .. kernel:InitializeDownloadInterface())
kernel:AttachTaskEvent("StatusChanged", function(task, before)
  local _, status = task:GetStatus()
  out("status " .. before .. " " .. status)
  if status == 7 then
    local _, path = task:GetSavePath()
    local _, fileName = task:GetName()
    local _, completed = task:GetCompletionTime()
    out(string.format("complete %s|%s|%.0f", tostring(path), tostring(fileName), completed))
    ZUQuit(0)
  elseif status == 8 then
    local _, code = task:GetFailureErrorCode()
    out("failed " .. code)
    ZUQuit(0)
  end
end)
kernel:AttachTaskStatusDetailEvent("StatusDetailChanged", function(detail)
  local _, received = detail:GetReceiveSize()
  local _, size = detail:GetResourceSize()
  out(string.format("detail %.0f %.0f", received, size))
end)
local loaded = 0
out("load " .. kernel:LoadTask({
  ItemLoaded = function(_, cookie, task)
    loaded = loaded + 1
    local _, status = task:GetStatus()
    local _, fileName = task:GetName()
    out("loaded " .. cookie .. " " .. status .. " " .. tostring(fileName))
  end,
  Complete = function(_, result, cookie)
    out("load complete " .. result .. " " .. cookie .. " " .. loaded)
    if mode == "check" then ZUQuit(0) return end
    local raised = not pcall(kernel.CreateP2spTask, kernel, {}, "", savePath, name, "")
    out("a table as URL raises " .. tostring(raised))
    local code, task = kernel:CreateP2spTask(url, "", savePath, name, "")
    out("create " .. code)
    if not task then ZUQuit(3) return end
    out("commit " .. task:Commit())
    out("start " .. task:Start())
  end}, 5))
)";

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

std::string Package(const std::string& mode, const std::string& url, const std::string& name) {
    std::string body = kPackage;
    ReplaceAll(body, "%MODE%", mode);
    ReplaceAll(body, "%URL%", url);
    ReplaceAll(body, "%NAME%", name);
    return kelvane_test::Package(body);
}

std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string RandomBytes(std::size_t size) {
    std::mt19937_64 random(20261213);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        for (std::size_t j = 0; j < 8 && i + j < size; ++j) {
            bytes[i + j] = static_cast<char>(word >> (8 * j));
        }
    }
    return bytes;
}

std::vector<std::string> LinesStartingWith(const std::string& output, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line.substr(prefix.size()));
        }
    }
    return lines;
}

// Inside Kelvane.exe the manager's first task-database result never reaches its message
// window, so LoadTask's Complete never comes (the same calls complete in the core's own
// tests, which pump their thread); the tests wait for that to be mended.
class DownloadProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(machine_.DriveC() + "/manager");
        std::filesystem::create_directories(machine_.DriveC() + "/downloads");
    }
    platform::testing::ScopedMachine machine_;
};

TEST_F(DownloadProcessTest, DownloadsFollowsProgressAndFindsTheTaskAgain) {
    const std::string body = RandomBytes(kFileSize);
    HttpTestServer server([&](const std::string&, int, int) {
        HttpTestServer::Reply reply;
        reply.bytes =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        reply.bytesPerSecond = kFileSize / 2;  // about two seconds
        return reply;
    });
    KelvaneInstall install(machine_, Package("download", server.Url("/random.bin"), "random.bin"));
    ASSERT_EQ(install.Run(L""), 0) << install.Output();

    const std::string output = install.Output();
    for (const char* line :
         {"initialize 0\n", "download interface 0\n", "load 0\n", "load complete 0 5 0\n",
          "a table as URL raises true\n", "create 0\n", "commit 0\n", "start 0\n"}) {
        EXPECT_NE(output.find(line), std::string::npos) << line << output;
    }
    // Statuses reach 7; the sizes never fall and end at the whole file.
    const auto statuses = LinesStartingWith(output, "status ");
    ASSERT_FALSE(statuses.empty()) << output;
    EXPECT_EQ(statuses.back().substr(statuses.back().find(' ') + 1), "7") << output;
    const auto details = LinesStartingWith(output, "detail ");
    ASSERT_FALSE(details.empty()) << output;
    double received = 0;
    double size = 0;
    for (const auto& detail : details) {
        std::istringstream values(detail);
        double r = 0;
        double s = 0;
        values >> r >> s;
        EXPECT_GE(r, received) << detail;
        EXPECT_GE(s, size) << detail;
        received = r;
        size = s;
    }
    EXPECT_EQ(received, static_cast<double>(kFileSize)) << output;
    EXPECT_EQ(size, static_cast<double>(kFileSize)) << output;
    const auto complete = LinesStartingWith(output, "complete ");
    ASSERT_EQ(complete.size(), 1u) << output;
    EXPECT_EQ(complete[0].rfind("C:\\downloads\\|random.bin|", 0), 0u) << complete[0];
    EXPECT_NE(complete[0].substr(complete[0].rfind('|') + 1), "0") << complete[0];
    EXPECT_TRUE(ReadHostFile(machine_.DriveC() + "/downloads/random.bin") == body);
    EXPECT_EQ(server.requests().size(), 1u);

    // A second run finds the finished task among the stored ones.
    KelvaneInstall again(machine_, Package("check", "", ""));
    ASSERT_EQ(again.Run(L""), 0) << again.Output();
    const std::string second = again.Output();
    EXPECT_NE(second.find("loaded 5 7 random.bin\n"), std::string::npos) << second;
    EXPECT_NE(second.find("load complete 0 5 1\n"), std::string::npos) << second;
}

TEST_F(DownloadProcessTest, NotFoundEndsInFailureWithItsCode) {
    HttpTestServer server([](const std::string&, int, int) {
        return HttpTestServer::Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
    });
    KelvaneInstall install(machine_, Package("download", server.Url("/missing.bin"), "m.bin"));
    ASSERT_EQ(install.Run(L""), 0) << install.Output();
    const std::string output = install.Output();
    const auto statuses = LinesStartingWith(output, "status ");
    ASSERT_FALSE(statuses.empty()) << output;
    EXPECT_EQ(statuses.back().substr(statuses.back().find(' ') + 1), "8") << output;
    const auto failed = LinesStartingWith(output, "failed ");
    ASSERT_EQ(failed.size(), 1u) << output;
    EXPECT_NE(failed[0], "0");
}

// What a name or URL comes to, told to Lua: a name with dots inside finishes under it, a name the
// download could not finish under is refused at the call with the system's answer, and a task
// the engine refuses fails with a code of its own.
TEST_F(DownloadProcessTest, NamesAndRefusalsReachLuaAsTheManagerAnswers) {
    const std::string body = RandomBytes(64 << 10);
    HttpTestServer server([&](const std::string&, int, int) {
        return HttpTestServer::Reply{"HTTP/1.1 200 OK\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body};
    });
    struct Case {
        std::string url;
        std::string name;
        int exit;
        const char* line;  // a line the run prints
    } cases[] = {
        {server.Url("/v1..2.zip"), "v1..2.zip", 0, "complete C:\\downloads\\|v1..2.zip|"},
        {server.Url("/w.bin"), "Wait... what.bin", 0, "complete C:\\downloads\\|Wait... what.bin|"},
        {server.Url("/long.bin"), std::string(236, 'a') + ".bin", 3, "create -2147024690\n"},
        {server.Url("/q.bin"), "a?b.bin", 3, "create -2147024809\n"},
        {"gopher://127.0.0.1/f.bin", "f.bin", 0, "failed 1011\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KelvaneInstall install(machine_, Package("download", c.url, c.name));
        ASSERT_EQ(install.Run(L""), c.exit) << install.Output();
        EXPECT_NE(install.Output().find(c.line), std::string::npos) << install.Output();
        if (c.exit == 0 && c.url.rfind("http", 0) == 0) {
            EXPECT_TRUE(ReadHostFile(machine_.DriveC() + "/downloads/" + c.name) == body);
        }
    }
}

// The package of the exit runs: "at once" exits right after starting the engine; the other
// modes create and commit three tasks and a category once the stored ones are loaded, then end
// the process
// without Uninitialize: through os.exit (with a batch journal open in "batch"), by leaving the
// message loop ("quit"), through the application object's Exit with a batch open ("app"), or
// through os.exit with a load under way whose handler would end the process again
// ("handler"): no handler runs while the process ends. "event" does it from the first event
// that Initialize fires; "transaction" writes inside a storage transaction that is never
// committed; "session" does so in a first session of the manager, which Uninitialize ends,
// then writes in a second one and ends there. The check lists the stored tasks and categories.
const char kExitPackage[] = R"(
local kernel = ZUGetObject("Velmora.DownloadKernel")
local mode = "%MODE%"
local kept
local function commitThree()
  for i = 1, 3 do
    local _, task = kernel:CreateP2spTask("http://127.0.0.1:9/" .. i, "", [[C:\downloads]],
                                          mode .. i .. ".bin", "")
    out("commit " .. task:Commit())
  end
  local _, categories = kernel:GetCategoryMgr()
  local _, root = categories:GetRootCategory()
  local created, category = root:CreateChild(0)
  out("category " .. created .. " " .. category:SetName(mode))
end
if mode == "event" then
  local _, categories = kernel:GetCategoryMgr()
  categories:AttachCategoryMgrEvent("Initialized", function()
    commitThree()
    os.exit(7)
  end)
end
out("initialize " .. kernel:Initialize([[C:\manager]]))
out("download interface " .. kernel:InitializeDownloadInterface())
if mode == "at once" then os.exit(7) end
local names = {}
out("load " .. kernel:LoadTask({
  ItemLoaded = function(_, _, task)
    local _, fileName = task:GetName()
    names[#names + 1] = fileName
  end,
  Complete = function()
    table.sort(names)
    out("stored " .. table.concat(names, " "))
    if mode == "check" then
      local _, categories = kernel:GetCategoryMgr()
      categories:LoadInitiallyAsync({Complete = function()
        local _, root = categories:GetRootCategory()
        local _, count = root:GetChildCount()
        local kept = {}
        for i = 0, count - 1 do
          local _, child = root:GetChild(i)
          kept[#kept + 1] = select(2, child:GetName())
        end
        out("categories " .. table.concat(kept, " "))
        ZUQuit(0)
      end}, 1)
      return
    end
    if mode == "transaction" or mode == "session" then
      local _, transaction = kernel:CreateStorageTransaction()
      out("transaction " .. transaction:Begin())
      kept = transaction
    end
    if mode == "session" then
      commitThree()
      out("uninitialize " .. kernel:Uninitialize(""))
      out("initialize again " .. kernel:Initialize([[C:\manager]]))
      commitThree()
      os.exit(7)
    end
    if mode == "batch" or mode == "app" then
      out("journal " .. kernel:StartBatchOperationJournal())
    end
    commitThree()
    if mode == "quit" then ZUQuit(7) return end
    if mode == "app" then ZUGetObject("Velmora.Software.App"):Exit() end
    if mode == "handler" then
      kernel:LoadTask({ItemLoaded = function() os.exit(6) end,
                       Complete = function() os.exit(6) end}, 6)
    end
    os.exit(7)
  end}, 5))
)";

// A process that ends without Uninitialize, at any moment after starting the download manager,
// ends with its own code and keeps every write the manager answered for.
TEST_F(DownloadProcessTest, AnExitWithoutUninitializeEndsCleanlyAndKeepsTheWrites) {
    struct Road {
        const char* mode;
        int runs;  // the engine may still be starting when the process ends: a few tries
        const char* stored;
        const char* categories;
    };
    const Road roads[] = {
        {"at once", 3, "", ""},
        {"exit", 1, "exit1.bin exit2.bin exit3.bin", "exit"},
        {"batch", 1, "batch1.bin batch2.bin batch3.bin", "batch"},
        {"quit", 1, "quit1.bin quit2.bin quit3.bin", "quit"},
        {"app", 1, "app1.bin app2.bin app3.bin", "app"},
        {"handler", 1, "handler1.bin handler2.bin handler3.bin", "handler"},
        {"event", 1, "event1.bin event2.bin event3.bin", "event"},
        {"transaction", 1, "transaction1.bin transaction2.bin transaction3.bin", "transaction"},
        {"session", 1,
         "session1.bin session1.bin session2.bin session2.bin session3.bin session3.bin",
         "session session"},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.mode);
        std::filesystem::remove_all(machine_.DriveC() + "/manager");
        std::filesystem::create_directories(machine_.DriveC() + "/manager");
        for (int run = 0; run < road.runs; ++run) {
            std::string body = kExitPackage;
            ReplaceAll(body, "%MODE%", road.mode);
            KelvaneInstall install(machine_, kelvane_test::Package(body));
            // The application object's Exit ends the process with 0.
            ASSERT_EQ(install.Run(L""), road.mode == std::string("app") ? 0 : 7)
                << install.Output();
        }
        std::string body = kExitPackage;
        ReplaceAll(body, "%MODE%", "check");
        KelvaneInstall check(machine_, kelvane_test::Package(body));
        ASSERT_EQ(check.Run(L""), 0) << check.Output();
        EXPECT_NE(check.Output().find("stored " + std::string(road.stored) + "\n"),
                  std::string::npos)
            << check.Output();
        EXPECT_NE(check.Output().find("categories " + std::string(road.categories) + "\n"),
                  std::string::npos)
            << check.Output();
    }
}

// The package of the kill runs: once the stored tasks are loaded it creates, commits and puts
// in a category of its own %COUNT% tasks, says so, and waits to be killed; "check" only loads
// the stored tasks and counts them.
const char kBatchPackage[] = R"(
local kernel = ZUGetObject("Velmora.DownloadKernel")
local mode, count = "%MODE%", %COUNT%
out("initialize " .. kernel:Initialize([[C:\manager]]))
out("download interface " .. kernel:InitializeDownloadInterface())
local loaded = 0
out("load " .. kernel:LoadTask({
  ItemLoaded = function() loaded = loaded + 1 end,
  Complete = function()
    out("loaded " .. loaded)
    if mode == "check" then ZUQuit(0) return end
    local _, categories = kernel:GetCategoryMgr()
    local _, root = categories:GetRootCategory()
    local _, category = root:CreateChild(0)
    local refused = 0
    for i = 1, count do
      local _, task = kernel:CreateP2spTask("http://127.0.0.1:9/" .. i, "", [[C:\downloads]],
                                            "t" .. i .. ".bin", "")
      if task:Commit() ~= 0 then refused = refused + 1 end
      category:InsertTask({task})
    end
    out("committed " .. count .. " refused " .. refused)
  end}, 5))
)";

// Tasks whose Commit answered S_OK are in the file a second after the last Commit: a kill
// (SIGKILL, as a crash or a power cut ends the process) one or three seconds after it loses none
// of them.
TEST_F(DownloadProcessTest, AKillASecondAfterTheLastCommitLosesNoCommittedTask) {
    for (const int count : {50, 500}) {
        for (const int seconds : {1, 3}) {
            SCOPED_TRACE(std::to_string(count) + " tasks, killed " + std::to_string(seconds) +
                         " s after the last Commit");
            std::filesystem::remove_all(machine_.DriveC() + "/manager");
            std::filesystem::create_directories(machine_.DriveC() + "/manager");
            const auto package = [&](const char* mode) {
                std::string body = kBatchPackage;
                ReplaceAll(body, "%MODE%", mode);
                ReplaceAll(body, "%COUNT%", std::to_string(count));
                return kelvane_test::Package(body);
            };
            {
                KelvaneInstall install(machine_, package("add"));
                kelvane_test::Process process = install.Start(L"");
                ASSERT_TRUE(
                    install.WaitForOutput("committed " + std::to_string(count) + " refused 0\n",
                                          std::chrono::seconds(120)))
                    << install.Output();
                std::this_thread::sleep_for(std::chrono::seconds(seconds));  // the kill's moment
                process.Kill();
                EXPECT_NE(process.Wait(), -1);
            }
            KelvaneInstall check(machine_, package("check"));
            ASSERT_EQ(check.Run(L""), 0) << check.Output();
            EXPECT_NE(check.Output().find("loaded " + std::to_string(count) + "\n"),
                      std::string::npos)
                << check.Output();
        }
    }
}

}  // namespace
