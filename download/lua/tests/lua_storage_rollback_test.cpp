// A storage transaction's Rollback never leaves the store other than what the scripts were told.
// It takes back only rows that nothing live stands behind (imports); when anything else was
// written since its Begin (a task's, a category's or a view's row, written by a script, by the
// engine's answers or by the scheduler, or an import that a load made a live object), it
// answers a failure, takes nothing back and stays begun. Each row runs a step before Begin,
// one inside the transaction and one after; the next session's store is then compared with
// what the live objects showed and the answers said. An import, the one write that nothing
// live stands behind, is answered what was stored.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "download/core/base/tessary_interfaces.h"
#include "download/core/tasks/task_import.h"
#include "platform/testing/pump.h"
#include "support/lua_show.h"
#include "support/real_manager_fixture.h"
#include "utility/tests/support/http_test_server.h"

namespace download {
namespace {

using zu_test::HttpTestServer;

constexpr auto kWait = std::chrono::milliseconds(10000);

// A session over C:\data\one with two stored tasks, `a` (its file downloads for long) and
// `fast` (its file is small), a root category loaded, and two storage transactions, `tr`
// and `inner`. `begin`, `rollback` and `import` keep what the answers said: an import answered
// S_OK is stored unless a rollback answered S_OK after it.
constexpr char kHarness[] = R"(
    k = ZUGetObject("Velmora.DownloadKernel")
    k:Uninitialize()
    bad = ''
    expect('Initialize', k:Initialize([[C:\data\one]]), 0)
    k:InitializeDownloadInterface()
    k:SetStartedTaskLimit(5)
    tasks, imported, log, marks = {}, {}, {}, {}
    function make(name)
        local r, t = k:CreateP2spTask(url .. name, '', [[C:\data\files]], name .. '.bin', '')
        expect('create ' .. name, r, 0)
        expect('commit ' .. name, t:Commit(), 0)
        tasks[name .. '.bin'] = t
        return t
    end
    function import(name, category)
        local r = k:ImportDownloadedTask(url .. name, '', [[C:\data\files]], name .. '.bin',
                                         'imported', category or -1, 10)
        expect('import ' .. name, r, 0)
        imported[name .. '.bin'] = true
        log[#log + 1] = name .. '.bin'
    end
    function begin(t)
        expect('Begin', t:Begin(), 0)
        marks[t] = #log
    end
    -- A transaction whose savepoint an outer one's end took: not begun, ends nothing.
    function ended(t, name)
        expect(name .. ' IsBegun', t:IsBegun(), 1)
        expect(name .. ' Commit', t:Commit(), E_FAIL)
        expect(name .. ' Rollback', t:Rollback(), E_FAIL)
    end
    function rollback(t, want)
        local r = t:Rollback()
        expect('Rollback', r, want)
        if r == 0 then
            for i = marks[t] + 1, #log do imported[log[i]] = nil end
        else
            expect('begun after a refused Rollback', t:IsBegun(), 0)
        end
    end
    a = make('a')
    fast = make('fast')
    _, m = k:GetCategoryMgr()
    categories = false
    m:LoadInitiallyAsync(function() categories = true end, 1)
    _, tr = k:CreateStorageTransaction()
    _, inner = k:CreateStorageTransaction())";

// What the scripts were told, read from the live objects, and the session's end.
constexpr char kTold[] = R"(
    if inner:IsBegun() == 0 then expect('inner Commit', inner:Commit(), 0) end
    if tr:IsBegun() == 0 then expect('Commit', tr:Commit(), 0) end
    told = {}
    for name, t in pairs(tasks) do
        local _, d = t:GetDescription()
        local _, s = t:GetStatus()
        local _, detail = t:GetStatusDetail()
        local _, size = detail:GetTotalReceiveValidSize()
        -- A task told it starts, runs, waits or stops is read back stopped.
        if s >= 2 and s <= 6 then s = 6 end
        told[name] = tostring(d) .. '/' .. s .. '/' .. tostring(size)
    end
    for name in pairs(imported) do
        if not told[name] then told[name] = 'imported/7/10' end
    end
    local _, root = m:GetRootCategory()
    local _, n = root:GetChildCount()
    toldCategories = n
    expect('Uninitialize', k:Uninitialize(), 0))";

// The next session's rows, compared with what was told.
constexpr char kStored[] = R"(
    expect('Initialize again', k:Initialize([[C:\data\one]]), 0)
    stored, read = {}, 0
    k:LoadTask({ItemLoaded = function(_, _, t)
        local _, name = t:GetName()
        local _, d = t:GetDescription()
        local _, s = t:GetStatus()
        local _, detail = t:GetStatusDetail()
        local _, size = detail:GetTotalReceiveValidSize()
        stored[name] = tostring(d) .. '/' .. s .. '/' .. tostring(size)
    end, Complete = function() read = read + 1 end}, 1)
    _, m = k:GetCategoryMgr()
    m:LoadInitiallyAsync(function()
        local _, root = m:GetRootCategory()
        _, storedCategories = root:GetChildCount()
        read = read + 1
    end, 1))";

constexpr char kCompare[] = R"(
    for name, want in pairs(told) do expect('stored ' .. name, stored[name], want) end
    for name, got in pairs(stored) do expect('told ' .. name, told[name], got) end
    expect('categories', storedCategories, toldCategories)
    k:Uninitialize())";

struct Road {
    const char* name;
    const char* before;   // before Begin
    const char* settled;  // Lua: true once what `before` started has been told
    const char* inside;   // after Begin
    const char* ready;    // Lua: true once what `inside` started has been told
    const char* end;      // the rollback(s), with the answers wanted
    const char* after;    // after the rollback
};

// A category with a view, before Begin.
constexpr char kViewBefore[] =
    "local _, root = m:GetRootCategory() local _, c = root:CreateChild(0) "
    "cid = select(2, c:GetId()) _, view = c:CreateView(0)";

// The writes a session makes, by who makes them: a script's call (task rows, category rows),
// the engine's answers (a download's status and sizes), the scheduler (starts and stops), a
// load (a stored row becomes a live object); before Begin, inside the transaction, after the
// Rollback; one transaction, two nested, the batch journal open; a stored row a subset filter
// made known.
const Road kRoads[] = {
    {"imports only", "", "true", "import('i1') import('i2')", "true", "rollback(tr, 0)", ""},
    {"a script's write before Begin, imports inside", "a:SetDescription('before')", "true",
     "import('i1')", "true", "rollback(tr, 0)", ""},
    {"imports inside, a write after the rollback", "", "true", "import('i1')", "true",
     "rollback(tr, 0)", "a:SetDescription('after') import('i2')"},
    {"a description set", "", "true", "import('i1') a:SetDescription('inside')", "true",
     "rollback(tr, REFUSED)", ""},
    {"a task created and committed", "", "true", "make('c')", "true", "rollback(tr, REFUSED)", ""},
    {"a task destroyed", "", "true",
     "expect('destroy', k:DestroyTask(fast:GetBasedObject(), 0), 0) tasks['fast.bin'] = nil",
     "true", "rollback(tr, REFUSED)", ""},
    {"a category created", "", "true",
     "local _, root = m:GetRootCategory() local _, c = root:CreateChild(0) c:SetName('inside')",
     "true", "rollback(tr, REFUSED)", ""},
    {"a download finished by the engine", "", "true", "fast:Start()",
     "select(2, fast:GetStatus()) == 7", "rollback(tr, REFUSED)", ""},
    {"a waiting task started by the scheduler", "k:SetStartedTaskLimit(0) a:Start()", "true",
     "k:SetStartedTaskLimit(5)", "select(2, a:GetStatus()) == 4", "rollback(tr, REFUSED)", ""},
    {"a running task stopped by the scheduler", "a:Start()", "select(2, a:GetStatus()) == 4",
     "k:SetStartedTaskLimit(0)", "select(2, a:GetStatus()) ~= 4", "rollback(tr, REFUSED)", ""},
    {"an import made a live object by a load", "", "true",
     "import('i1') loaded = false k:LoadTask({ItemLoaded = function(_, _, t) "
     "local _, n = t:GetName() tasks[n] = t end, Complete = function() loaded = true end}, 1)",
     "loaded", "rollback(tr, REFUSED)", ""},
    {"nested: the outer window holds a write, the inner only imports", "", "true",
     "a:SetDescription('outer') begin(inner) import('i1')", "true",
     "rollback(inner, 0) rollback(tr, REFUSED)", ""},
    {"nested: the inner window holds a write", "", "true",
     "import('i1') begin(inner) a:SetDescription('inner')", "true",
     "rollback(inner, REFUSED) rollback(tr, REFUSED)", ""},
    {"nested: the inner committed imports only", "", "true",
     "import('i1') begin(inner) import('i2') expect('inner Commit', inner:Commit(), 0)", "true",
     "rollback(tr, 0)", ""},
    {"nested: the outer committed ends the inner", "", "true",
     "begin(inner) import('i1') expect('outer Commit', tr:Commit(), 0) ended(inner, 'inner')",
     "true", "", ""},
    {"nested: the outer committed, the inner begun again and rolled back", "", "true",
     "begin(inner) import('i1') expect('outer Commit', tr:Commit(), 0) ended(inner, 'inner')",
     "true", "begin(inner) import('i2') rollback(inner, 0)", "import('i3')"},
    {"nested: the outer rolled back ends the inner", "", "true", "begin(inner) import('i1')",
     "true", "rollback(tr, 0) ended(inner, 'inner')", "import('i2')"},
    {"nested: the outer rolled back, the inner begun again and rolled back", "", "true",
     "begin(inner) import('i1')", "true",
     "rollback(tr, 0) ended(inner, 'inner') begin(inner) import('i2') rollback(inner, 0)",
     "import('i3')"},
    {"an import a subset filter found", kViewBefore, "true",
     "import('i1', cid) found = nil _, filter = view:CreateSubsetFilter(0, 'i1') "
     "filter:FilterAsync(function() found = true end, 1)",
     "found", "rollback(tr, REFUSED)", ""},
    {"an import a subset filter asked in the window did not find", kViewBefore, "true",
     "import('i1', cid) found = nil _, filter = view:CreateSubsetFilter(0, 'none') "
     "filter:FilterAsync(function() found = true end, 1)",
     "found", "rollback(tr, REFUSED)", ""},
    {"a subset filter asked in the window, rolled back before it answers", kViewBefore, "true",
     "import('i1', cid) found = nil _, filter = view:CreateSubsetFilter(0, 'i1') "
     "filter:FilterAsync(function() found = true end, 1) rollback(tr, REFUSED)",
     "found", "", ""},
    {"a category asked whether it holds a task, an import into it inside",
     "local _, root = m:GetRootCategory() _, cat = root:CreateChild(0) "
     "cid = select(2, cat:GetId())",
     "true", "import('i1', cid) expect('HasTask', cat:HasTask(0), 0)", "true",
     "rollback(tr, REFUSED)", ""},
    {"a load asked in the window, rolled back before it answers", "", "true",
     "import('i1') loaded = false k:LoadTask({ItemLoaded = function(_, _, t) "
     "local _, n = t:GetName() tasks[n] = t end, Complete = function() loaded = true end}, 1) "
     "rollback(tr, REFUSED)",
     "loaded", "", ""},
    {"an import kept out by the window's own import", "", "true",
     "import('i1') expect('again', k:ImportDownloadedTask(url .. 'i1', '', [[C:\\data\\files]], "
     "'other.bin', '', -1, 10), 0x84010041 - 4294967296)",
     "true", "rollback(tr, REFUSED)", ""},
    {"an import refused for a category that is not stored", "", "true",
     "import('i1') expect('no category', k:ImportDownloadedTask(url .. 'i9', '', "
     "[[C:\\data\\files]], 'i9.bin', '', 777, 10), 0x8400001C - 4294967296)",
     "true", "rollback(tr, REFUSED)", ""},
    {"an import kept out by a task stored before Begin", "import('i1')", "true",
     "expect('again', k:ImportDownloadedTask(url .. 'i1', '', [[C:\\data\\files]], "
     "'other.bin', '', -1, 10), 0x84010041 - 4294967296) import('i2')",
     "true", "rollback(tr, REFUSED)", ""},
    {"the batch journal open, imports inside", "k:StartBatchOperationJournal()", "true",
     "import('i1')", "true", "rollback(tr, 0)", "k:EndBatchOperationJournal()"},
    {"the batch journal open, a write inside", "k:StartBatchOperationJournal()", "true",
     "a:SetDescription('inside')", "true", "rollback(tr, REFUSED)", "k:EndBatchOperationJournal()"},
};

class StorageRollbackTest : public testing::RealManagerFixture {
  protected:
    void SetUp() override {
        RealManagerFixture::SetUp();
        ASSERT_TRUE(Run(testing::kLuaExpect));
    }
    bool Lua(const std::string& script) {
        const bool ran = Run(script.c_str());
        if (!ran) {
            ADD_FAILURE() << (Errors().empty() ? "" : Errors().back().message);
        }
        return ran;
    }
    bool PumpUntilTrue(const std::string& condition) {
        return platform::testing::PumpUntil(
            [&] {
                return Run(("ok = tostring(" + condition + ")").c_str()) &&
                       GlobalText("ok") == "true";
            },
            kWait);
    }
};

TEST_F(StorageRollbackTest, WhatIsStoredAfterARollbackIsWhatWasTold) {
    HttpTestServer server([](const std::string& request, int, int) {
        return request.find("/fast") != std::string::npos ? HttpTestServer::File(4096, 0)
                                                          : HttpTestServer::File(50000000, 200000);
    });
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        std::filesystem::remove_all(machine_.DriveC() + "/data");
        for (const char* folder : {"/data/one", "/data/files"}) {
            std::filesystem::create_directories(machine_.DriveC() + folder);
        }
        ASSERT_TRUE(Lua("url = '" + server.Url("/") +
                        "' REFUSED = " + std::to_string(static_cast<long long>(kRollbackRefused)) +
                        " E_FAIL = " + std::to_string(static_cast<long long>(E_FAIL))));
        ASSERT_TRUE(Lua(kHarness));
        ASSERT_TRUE(PumpUntilTrue("categories"));
        ASSERT_TRUE(Lua(road.before));
        ASSERT_TRUE(PumpUntilTrue(road.settled));
        ASSERT_TRUE(Lua("begin(tr)"));
        ASSERT_TRUE(Lua(road.inside));
        ASSERT_TRUE(PumpUntilTrue(road.ready));
        ASSERT_TRUE(Lua(road.end));
        ASSERT_TRUE(Lua(road.after));
        ASSERT_TRUE(Lua(kTold));
        ASSERT_TRUE(Lua(kStored));
        ASSERT_TRUE(PumpUntilTrue("read == 2"));
        ASSERT_TRUE(Lua(kCompare));
        ASSERT_TRUE(Lua("got = bad bad = ''"));
        EXPECT_EQ(GlobalText("got"), "");
    }
}

// A transaction is not begun while the session closes (it would end with the close at once):
// Begin in the close's first event answers E_FAIL, and the transaction stays not begun.
TEST_F(StorageRollbackTest, NoBeginWhileTheSessionCloses) {
    std::filesystem::create_directories(machine_.DriveC() + "/data/one");
    ASSERT_TRUE(Lua(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        k:Uninitialize()
        k:Initialize([[C:\data\one]])
        _, t = k:CreateStorageTransaction()
        k:AttachEvent('Uninitializing', function() began = t:Begin() end)
        k:Uninitialize()
        got = tostring(began) .. ' ' .. tostring(t:IsBegun()) .. ' ' .. tostring(t:Rollback()))"));
    EXPECT_EQ(GlobalText("got"), std::to_string(static_cast<long long>(E_FAIL)) + " 1 " +
                                     std::to_string(static_cast<long long>(E_FAIL)));
}

// A committed task of URL x and file task.bin destroyed with its file: its row stays until
// the engine has deleted the file.
constexpr char kDestroyedWithFile[] =
    "local _, t = k:CreateP2spTask(url .. 'x', '', [[C:\\data\\files]], 'task.bin', '') "
    "expect('commit', t:Commit(), 0) "
    "expect('destroy', k:DestroyTask(t:GetBasedObject(), 1), 0)";

// The same, the task given its folder in another spelling at its creation or by SetSavePath.
constexpr char kDestroyedWithFileOddFolder[] =
    "local _, t = k:CreateP2spTask(url .. 'x', '', [[C:\\data\\.\\files]], 'task.bin', '') "
    "expect('commit', t:Commit(), 0) "
    "expect('destroy', k:DestroyTask(t:GetBasedObject(), 1), 0)";
constexpr char kDestroyedWithFilePrefixed[] =
    "local _, t = k:CreateP2spTask(url .. 'x', '', [[\\\\?\\C:\\data\\files]], 'task.bin', '') "
    "expect('commit', t:Commit(), 0) "
    "expect('destroy', k:DestroyTask(t:GetBasedObject(), 1), 0)";
constexpr char kDestroyedWithFileFolderSet[] =
    "local _, t = k:CreateP2spTask(url .. 'x', '', [[C:\\data\\files]], 'task.bin', '') "
    "expect('set path', t:SetSavePath([[C:/data//files/]]), 0) "
    "expect('commit', t:Commit(), 0) "
    "expect('destroy', k:DestroyTask(t:GetBasedObject(), 1), 0)";
// A category made, and one made and destroyed: `cat` is its id.
constexpr char kCategoryMade[] =
    "local _, m = k:GetCategoryMgr() local _, root = m:GetRootCategory() "
    "local _, c = root:CreateChild(0) _, cat = c:GetId()";
constexpr char kCategoryDestroyed[] =
    "local _, m = k:GetCategoryMgr() local _, root = m:GetRootCategory() "
    "local _, c = root:CreateChild(0) _, cat = c:GetId() "
    "expect('destroy child', root:DestroyChild(0), 0)";

// An import's answer is what was stored: S_OK with its rows, kImportNoCategory, with nothing
// stored, when its category is neither none (-1) nor stored, or kImportUrlTaken when a task
// has its URL, whether that
// task's row was stored in an earlier session, queued in this one and not yet run, or run in
// this one; another save path or name changes nothing, another URL is stored. A task being
// destroyed with its file keeps out an import of that file, and no other import of its URL.
struct ImportRoad {
    const char* name;
    const char* earlier;          // Lua run in an earlier session
    const char* before;           // Lua run in this session before the import
    const char* url;              // of the import, after the server's address
    const char* file;             // its file name
    const char* want;             // its answer: 0, TAKEN or NOCAT
    const char* folder = "";      // its folder, when not written C:\data\files
    const char* category = "-1";  // its category id, a Lua expression
};
const ImportRoad kImportRoads[] = {
    {"stored earlier, the same URL", "import('x', 'first.bin')", "", "x", "first.bin", "TAKEN"},
    {"stored earlier, the same URL, another name", "import('x', 'first.bin')", "", "x",
     "second.bin", "TAKEN"},
    {"stored earlier, another URL, the same name", "import('x', 'first.bin')", "", "y", "first.bin",
     "0"},
    // A URL with user information is stored sealed, differently at each write: it keeps out
    // the same URL, whoever its user, and no other path.
    {"stored earlier, the same URL with user information",
     "url = 'http://u:pw@127.0.0.1:9/' import('x', 'first.bin')", "", "x", "second.bin", "TAKEN"},
    {"stored earlier, the same URL with another user",
     "url = 'http://u:pw@127.0.0.1:9/' import('x', 'first.bin')",
     "url = 'http://v:other@127.0.0.1:9/'", "x", "second.bin", "TAKEN"},
    {"stored earlier, user information, another path",
     "url = 'http://u:pw@127.0.0.1:9/' import('x', 'first.bin')", "", "y", "second.bin", "0"},
    {"run in this session, the same URL", "", "import('x', 'first.bin')", "x", "second.bin",
     "TAKEN"},
    {"run in this session, another URL", "", "import('x', 'first.bin')", "y", "first.bin", "0"},
    {"a task of the URL committed, its row queued", "",
     "local _, t = k:CreateP2spTask(url .. 'x', '', [[C:\\data\\files]], 'task.bin', '') "
     "expect('commit', t:Commit(), 0) told['task.bin'] = true",
     "x", "second.bin", "TAKEN"},
    {"a task of the URL destroyed with its file, its row not yet gone, another file", "",
     kDestroyedWithFile, "x", "second.bin", "0"},
    {"a task of the URL destroyed with its file, its row not yet gone, its file", "",
     kDestroyedWithFile, "x", "task.bin", "TAKEN"},
    {"a task of another URL destroyed with its file, its row not yet gone, its file", "",
     kDestroyedWithFile, "y", "TASK.BIN", "TAKEN"},
    // Its file, its folder written another way.
    {"its file, the folder with a dot", "", kDestroyedWithFile, "x", "task.bin", "TAKEN",
     "C:\\data\\.\\files"},
    {"its file, the folder through its parent", "", kDestroyedWithFile, "x", "task.bin", "TAKEN",
     "C:\\data\\one\\..\\files\\"},
    {"its file, the folder with slashes", "", kDestroyedWithFile, "x", "task.bin", "TAKEN",
     "C:/data/files"},
    {"its file, the folder with a doubled separator", "", kDestroyedWithFile, "x", "task.bin",
     "TAKEN", "C:\\data\\\\files"},
    // Its file, the destroyed task's folder written another way.
    {"its file, the task's folder with a dot", "", kDestroyedWithFileOddFolder, "x", "task.bin",
     "TAKEN"},
    {"its file, the task's folder with a long-path prefix", "", kDestroyedWithFilePrefixed, "x",
     "task.bin", "TAKEN"},
    {"its file, the task's folder set with slashes", "", kDestroyedWithFileFolderSet, "x",
     "task.bin", "TAKEN"},
    // Its category.
    {"a stored category", "", kCategoryMade, "x", "first.bin", "0", "", "cat"},
    {"a category stored in an earlier session", kCategoryMade, "", "x", "first.bin", "0", "",
     "cat"},
    {"a category never made", "", "", "x", "first.bin", "NOCAT", "", "777"},
    {"a category destroyed", "", kCategoryDestroyed, "x", "first.bin", "NOCAT", "", "cat"},
    {"a category id below none", "", "", "x", "first.bin", "NOCAT", "", "-5"},
    {"a category never made, the URL taken", "import('x', 'first.bin')", "", "x", "second.bin",
     "NOCAT", "", "777"},
    {"an import of the URL rolled back", "",
     "local _, t = k:CreateStorageTransaction() t:Begin() import('x', 'first.bin') "
     "expect('Rollback', t:Rollback(), 0) told['first.bin'] = nil",
     "x", "second.bin", "0"},
};

constexpr char kImportHarness[] = R"(
    k = ZUGetObject("Velmora.DownloadKernel")
    k:Uninitialize()
    bad = ''
    function import(name, file, want, folder, category)
        if folder == '' then folder = nil end
        local r = k:ImportDownloadedTask(url .. name, '', folder or [[C:\data\files]], file, '',
                                         category or -1, 10)
        expect('import ' .. name .. ' ' .. file, r, want or 0)
        if r == 0 then told[file] = true end
    end
    function session(script)
        expect('Initialize', k:Initialize([[C:\data\one]]), 0)
        assert(loadstring(script))()
        expect('Uninitialize', k:Uninitialize(), 0)
    end)";

TEST_F(StorageRollbackTest, AnImportIsAnsweredWhatWasStored) {
    for (const ImportRoad& road : kImportRoads) {
        SCOPED_TRACE(road.name);
        std::filesystem::remove_all(machine_.DriveC() + "/data");
        std::filesystem::create_directories(machine_.DriveC() + "/data/one");
        ASSERT_TRUE(Lua(std::string("url = 'http://127.0.0.1:9/' told = {} TAKEN = ") +
                        std::to_string(static_cast<long long>(kImportUrlTaken)) +
                        " NOCAT = " + std::to_string(static_cast<long long>(kImportNoCategory))));
        ASSERT_TRUE(Lua(kImportHarness));
        ASSERT_TRUE(Lua(std::string("session([=[") + road.earlier + "]=])"));
        ASSERT_TRUE(Lua(std::string("session([=[") + road.before + " import('" + road.url + "', '" +
                        road.file + "', " + road.want + ", [[" + road.folder + "]], " +
                        road.category + ")]=])"));
        ASSERT_TRUE(Lua(R"(
            expect('Initialize to read', k:Initialize([[C:\data\one]]), 0)
            stored, read = {}, false
            k:LoadTask({ItemLoaded = function(_, _, t)
                local _, name = t:GetName() stored[name] = true
            end, Complete = function() read = true end}, 1))"));
        ASSERT_TRUE(PumpUntilTrue("read"));
        ASSERT_TRUE(Lua(R"(
            for name in pairs(told) do expect('stored ' .. name, stored[name], true) end
            for name in pairs(stored) do expect('told ' .. name, told[name], true) end
            k:Uninitialize()
            got = bad bad = '')"));
        EXPECT_EQ(GlobalText("got"), "");
    }
}

// A URL names one download whatever user information it carries: a stored row of it, plain or
// sealed, written by an import or by a committed task, keeps out an import of it with any user
// information or none; a URL that differs elsewhere (path, query, port, host) is not kept out.
// Every stored form x every import form x every scheme, in earlier sessions and in this one.
TEST_F(StorageRollbackTest, AUrlWithOrWithoutItsUserInformationIsOneDownload) {
    std::filesystem::remove_all(machine_.DriveC() + "/data");
    std::filesystem::create_directories(machine_.DriveC() + "/data/one");
    ASSERT_TRUE(
        Lua(std::string("TAKEN = ") + std::to_string(static_cast<long long>(kImportUrlTaken))));
    ASSERT_TRUE(Lua(R"(
        k = ZUGetObject("Velmora.DownloadKernel")
        k:Uninitialize()
        bad = ''
        schemes = {'http', 'https', 'ftp'}
        -- How a URL carries user information: none, a user and password, an empty one, another.
        users = {{'plain', ''}, {'user', 'u:pw@'}, {'empty', '@'}, {'other', 'v:x@'}}
        byName = {}
        for _, u in ipairs(users) do byName[u[1]] = u[2] end
        -- How the first URL is stored: by an import or by a committed task, in each form.
        stored = {'import plain', 'import user', 'import empty', 'task plain', 'task user'}
        n = 0
        function url(scheme, user, path, query, host)
            return scheme .. '://' .. user .. (host or '127.0.0.1:9') .. '/' .. path .. '?q=' ..
                   (query or '1')
        end
        function import(u, file, want)
            expect('import ' .. u .. ' as ' .. file, k:ImportDownloadedTask(u, '',
                   [[C:\data\files]], file, '', -1, 10), want)
        end
        -- Stores the first URL of every case (a path of its own each) and gives the cases.
        function store()
            local cases = {}
            for _, scheme in ipairs(schemes) do
                for _, form in ipairs(stored) do
                    n = n + 1
                    local how, user = form:match('(%a+) (%a+)')
                    local first = url(scheme, byName[user], 'f' .. n)
                    if how == 'import' then
                        import(first, 'first' .. n .. '.bin', 0)
                    else
                        local r, t = k:CreateP2spTask(first, '', [[C:\data\files]],
                                                      'task' .. n .. '.bin', '')
                        expect('create ' .. first, r, 0)
                        expect('commit ' .. first, t:Commit(), 0)
                    end
                    cases[#cases + 1] = {scheme = scheme, n = n}
                end
            end
            return cases
        end
        function check(cases)
            for _, c in ipairs(cases) do
                local path = 'f' .. c.n
                for i, u in ipairs(users) do
                    local name, user = u[1], u[2]
                    local file = c.n .. name .. '.bin'
                    import(url(c.scheme, user, path), 'same' .. file, TAKEN)
                    -- Differing elsewhere (each URL once), with or without user information.
                    import(url(c.scheme, user, path .. name), 'path' .. file, 0)
                    import(url(c.scheme, user, path, name), 'query' .. file, 0)
                    import(url(c.scheme, user, path, nil, '127.0.0.1:' .. i), 'port' .. file, 0)
                    import(url(c.scheme, user, path, nil, '127.0.0.' .. (i + 1) .. ':9'),
                           'host' .. file, 0)
                end
            end
        end
        expect('Initialize', k:Initialize([[C:\data\one]]), 0)
        earlier = store()
        check(store())
        expect('Uninitialize', k:Uninitialize(), 0)
        expect('Initialize again', k:Initialize([[C:\data\one]]), 0)
        check(earlier)
        k:Uninitialize()
        got = bad bad = '')"));
    EXPECT_EQ(GlobalText("got"), "");
}

// An import of a finished file that a destroy with the file is deleting is kept out however
// the import names the file: a long-path prefix, a link to its folder; a trailing dot, which
// the target system drops from a file's name, is no name and refused at the call.
TEST_F(StorageRollbackTest, AnImportOfAFileBeingDeletedIsKeptOut) {
    HttpTestServer server(
        [](const std::string&, int, int) { return HttpTestServer::File(4096, 0); });
    const struct {
        const char* name;
        const char* folder;
        const char* file;
        HRESULT answer = kImportUrlTaken;
    } kSpellings[] = {
        {"as the task names it", "C:\\data\\files", "f.bin"},
        {"a long-path prefix", "\\\\?\\C:\\data\\files", "f.bin"},
        {"a trailing dot", "C:\\data\\files", "f.bin.", E_INVALIDARG},
        {"a link to its folder", "C:\\data\\link", "f.bin"},
    };
    for (const auto& spelling : kSpellings) {
        SCOPED_TRACE(spelling.name);
        std::filesystem::remove_all(machine_.DriveC() + "/data");
        std::filesystem::create_directories(machine_.DriveC() + "/data/one");
        std::filesystem::create_directories(machine_.DriveC() + "/data/files");
        std::filesystem::create_directory_symlink(machine_.DriveC() + "/data/files",
                                                  machine_.DriveC() + "/data/link");
        ASSERT_TRUE(Lua("url = '" + server.Url("/f") +
                        "' TAKEN = " + std::to_string(static_cast<long long>(spelling.answer))));
        ASSERT_TRUE(Lua(R"(
            k = ZUGetObject("Velmora.DownloadKernel")
            k:Uninitialize()
            bad = ''
            expect('Initialize', k:Initialize([[C:\data\one]]), 0)
            k:InitializeDownloadInterface()
            _, t = k:CreateP2spTask(url, '', [[C:\data\files]], 'f.bin', '')
            expect('commit', t:Commit(), 0)
            expect('start', t:Start(), 0))"));
        ASSERT_TRUE(PumpUntilTrue("select(2, t:GetStatus()) == 7"));
        ASSERT_TRUE(Lua(std::string("expect('destroy', k:DestroyTask(t:GetBasedObject(), 1), 0) "
                                    "expect('import', k:ImportDownloadedTask(url, '', [[") +
                        spelling.folder + "]], '" + spelling.file + "', '', -1, 4096), TAKEN)"));
        ASSERT_TRUE(Lua(R"(
            expect('Uninitialize', k:Uninitialize(), 0)
            expect('Initialize to read', k:Initialize([[C:\data\one]]), 0)
            stored, read = 0, false
            k:LoadTask({ItemLoaded = function() stored = stored + 1 end,
                        Complete = function() read = true end}, 1))"));
        ASSERT_TRUE(PumpUntilTrue("read"));
        ASSERT_TRUE(Lua("expect('stored', stored, 0) k:Uninitialize() got = bad bad = ''"));
        EXPECT_EQ(GlobalText("got"), "");
    }
}

}  // namespace
}  // namespace download
