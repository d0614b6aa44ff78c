#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/proxy_info.h"
#include "download/core/tasks/speed_meter.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/task_status_detail.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tasks/zu_data_module.h"
#include "download/core/tests/support/download_task_fixture.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using testing::DownloadTaskTest;
using testing::Text;

TEST_F(DownloadTaskTest, CreationNormalisesAndRefusesBadInput) {
    com_ptr<IP2spTask> task;
    EXPECT_EQ(manager_->CreateP2spTask(L"u", L"r", L"C:\\d", L"..\\evil", L"", nullptr, FALSE, 0,
                                       FALSE, nullptr, nullptr, 0, 0, task.put()),
              E_INVALIDARG);
    char socketRecord[628] = {};
    EXPECT_EQ(manager_->CreateP2spTask(L"u", L"r", L"C:\\d", L"n", L"", nullptr, FALSE, 0, FALSE,
                                       socketRecord, nullptr, 0, 0, task.put()),
              E_INVALIDARG);

    task = Create(L"f.bin", L"http://h/dir//");
    EXPECT_EQ(Text([&](BSTR* o) { return task->GetUrl(o); }), L"http://h/dir/");
    EXPECT_EQ(Text([&](BSTR* o) { return task->GetSavePath(o); }), L"C:\\data\\dl\\");
    ULONG status = 0;
    task->GetStatus(&status);
    EXPECT_EQ(status, TS_StandBy);
    LONGLONG created = 0;
    task->GetCreationTime(&created);
    EXPECT_GT(created, 1'600'000'000);
    EXPECT_EQ(task->IsCommited(), S_FALSE);
    EXPECT_EQ(task->SetSavePath(L"C:\\x\\\\\\"), S_OK);
    EXPECT_EQ(Text([&](BSTR* o) { return task->GetSavePath(o); }), L"C:\\x\\");
    EXPECT_EQ(task->ChangeUrl(L"http://h/y\\", nullptr), S_OK);
    EXPECT_EQ(Text([&](BSTR* o) { return task->GetUrl(o); }), L"http://h/y/");

    com_ptr<IProxyInfo> proxy;
    EXPECT_EQ(task->GetProxy(0, proxy.put()), E_INVALIDARG);
    EXPECT_EQ(task->GetProxy(1024, proxy.put()), E_INVALIDARG);
    EXPECT_EQ(task->GetProxy(1, proxy.put()), E_FAIL);
}

TEST_F(DownloadTaskTest, CommitWritesBothRows) {
    com_ptr<IP2spTask> task = Create(L"a.txt");
    EXPECT_EQ(task->SetCookie(L"k=v"), S_OK);
    ASSERT_EQ(task->Commit(), S_OK);
    EXPECT_EQ(task->Commit(), S_OK);
    EXPECT_EQ(masks_, (std::vector<ULONG>{kChangeCommitted}));
    LONGLONG id = 0;
    task->GetId(&id);
    Close();
    testing::BoundFile file(HostFile());
    const auto rows = file.Rows(
        L"SELECT b.Name, b.Status, b.Url, p.Cookie, p.RetryTime FROM "
        L"TaskBase b JOIN P2spTask p ON b.TaskId = p.TaskId WHERE "
        L"b.TaskId = " +
        std::to_wstring(id));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (std::vector<std::wstring>{L"a.txt", L"1", L"http://h/f", L"k=v", L"120"}));
}

TEST_F(DownloadTaskTest, PersistedSettersSurviveAReload) {
    struct Case {
        const char* name;
        std::function<HRESULT(IP2spTask*)> set;
        std::function<void(IP2spTask*)> check;
    };
    const Case cases[] = {
        {"description", [](IP2spTask* t) { return t->SetDescription(L"d2"); },
         [](IP2spTask* t) {
             EXPECT_EQ(Text([&](BSTR* o) { return t->GetDescription(o); }), L"d2");
         }},
        {"save path", [](IP2spTask* t) { return t->SetSavePath(L"C:\\other"); },
         [](IP2spTask* t) {
             EXPECT_EQ(Text([&](BSTR* o) { return t->GetSavePath(o); }), L"C:\\other\\");
         }},
        {"file name", [](IP2spTask* t) { return t->SetFileName(L"n2.iso", 0, FALSE); },
         [](IP2spTask* t) { EXPECT_EQ(Text([&](BSTR* o) { return t->GetName(o); }), L"n2.iso"); }},
        {"open on complete", [](IP2spTask* t) { return t->SetOpenOnComplete(3); },
         [](IP2spTask* t) {
             ULONG v = 0;
             t->GetOpenOnComplete(&v);
             EXPECT_EQ(v, 3u);
         }},
        {"special type", [](IP2spTask* t) { return t->SetSpecialType(5); },
         [](IP2spTask* t) {
             LONG v = 0;
             t->GetSpecialType(&v);
             EXPECT_EQ(v, 5);
         }},
        {"file name fixed", [](IP2spTask* t) { return t->SetFileNameFixed(TRUE); },
         [](IP2spTask* t) { EXPECT_EQ(t->IsFileNameFixed(), S_OK); }},
        {"retry time", [](IP2spTask* t) { return t->SetRetryTime(30); },
         [](IP2spTask* t) {
             ULONG v = 0;
             t->GetRetryTime(&v);
             EXPECT_EQ(v, 30u);
         }},
        {"request header", [](IP2spTask* t) { return t->SetOriginRequestHeader(L"X-\u00e9: 1"); },
         [](IP2spTask* t) {
             EXPECT_EQ(Text([&](BSTR* o) { return t->GetOriginRequestHeader(o); }), L"X-\u00e9: 1");
         }},
        {"url pair", [](IP2spTask* t) { return t->ChangeUrl(L"http://n/x//", L"http://r2"); },
         [](IP2spTask* t) {
             EXPECT_EQ(Text([&](BSTR* o) { return t->GetUrl(o); }), L"http://n/x/");
             EXPECT_EQ(Text([&](BSTR* o) { return t->GetReferenceUrl(o); }), L"http://r2");
         }},
        {"background", [](IP2spTask* t) { return t->SetBackground(TRUE); },
         [](IP2spTask* t) { EXPECT_EQ(t->IsBackground(), S_OK); }},
        {"recycle bin", [](IP2spTask* t) { return t->RemoveToRecycle(); },
         [](IP2spTask* t) {
             EXPECT_EQ(t->IsInRecycle(), S_OK);
             LONGLONG when = 0;
             t->GetRemovingToRecycleTime(&when);
             EXPECT_GT(when, 1'600'000'000);
         }},
    };
    std::vector<LONGLONG> ids;
    for (const Case& c : cases) {
        com_ptr<IP2spTask> task = Create(L"start.bin");
        ASSERT_EQ(task->Commit(), S_OK);
        EXPECT_EQ(c.set(task.get()), S_OK) << c.name;
        LONGLONG id = 0;
        task->GetId(&id);
        ids.push_back(id);
    }
    Reopen();
    auto tasks = Load();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(tasks.count(ids[i]));
        cases[i].check(tasks[ids[i]].get());
    }
}

TEST_F(DownloadTaskTest, SettersTellViewsAndFireOnlyOnChange) {
    com_ptr<IP2spTask> task = Create(L"a.txt");
    masks_.clear();
    EXPECT_EQ(task->SetDescription(L"desc"), S_OK);  // unchanged
    EXPECT_EQ(task->SetDescription(L"new"), S_OK);
    EXPECT_EQ(task->SetFileName(L"b.txt", 0, FALSE), S_OK);
    EXPECT_EQ(task->SetFileName(L"b.txt", 0, FALSE), S_FALSE);
    EXPECT_EQ(task->SetFileName(L"b.iso", 0, FALSE), S_OK);
    EXPECT_EQ(task->SetFileNameFixed(TRUE), S_OK);
    EXPECT_EQ(task->SetFileName(L"c.iso", 0, FALSE), kFileNameFixed);
    EXPECT_EQ(task->SetFileName(L"..", 0, TRUE), E_INVALIDARG);
    EXPECT_EQ(task->SetRetryTime(120), S_FALSE);
    EXPECT_EQ(task->SetOpenOnComplete(1), S_OK);
    EXPECT_EQ(task->RemoveToRecycle(), S_OK);
    EXPECT_EQ(task->RemoveToRecycle(), S_OK);
    EXPECT_EQ(task->RecoverFromRecycle(), S_OK);
    EXPECT_EQ(task->SetResourceUsageStrategy(2), S_OK);
    EXPECT_EQ(task->SetResourceUsageStrategy(2), S_FALSE);
    EXPECT_EQ(events_->lines, (std::vector<std::string>{"Description", "Name", "Name", "Extra 4",
                                                        "InRecycle", "InRecycle", "P2spExtra 1"}));
    EXPECT_EQ(masks_, (std::vector<ULONG>{0x4, 0x2, 0x8002, 0x10000, 0x10000}));
}

// Every setter of a value the task file keeps stores it: the value reads back after a reopen;
// on a task file that cannot be written the setter answers the failure and keeps its value.
TEST_F(DownloadTaskTest, EveryStoredSetterReadsBackAfterAReopen) {
    const auto read = [](IP2spTask* task) {
        ULONG usage = 0;
        ULONG report = 0;
        ULONG first = 0;
        ULONG second = 0;
        task->GetResourceUsageStrategy(&usage);
        task->GetResourceReportStrategy(&report);
        task->GetOriginResourceThreadCount(&first, &second);
        return std::to_string(task->IsUserRead() == S_OK) + " " + std::to_string(usage) + " " +
               std::to_string(report) + " " + std::to_string(first) + "/" + std::to_string(second) +
               " " + platform::WideToUtf8(Text([&](BSTR* o) { return task->GetCookie(o); }));
    };
    com_ptr<IP2spTask> task = Create(L"s.bin");
    ASSERT_EQ(task->Commit(), S_OK);
    LONGLONG id = 0;
    task->GetId(&id);
    const std::string before = read(task.get());
    const struct {
        const char* name;
        std::function<HRESULT(IP2spTask*)> set;
    } setters[] = {
        {"SetUserRead", [](IP2spTask* t) { return t->SetUserRead(TRUE); }},
        {"SetResourceUsageStrategy", [](IP2spTask* t) { return t->SetResourceUsageStrategy(2); }},
        {"SetResourceReportStrategy", [](IP2spTask* t) { return t->SetResourceReportStrategy(3); }},
        {"SetOriginResourceThreadCount",
         [](IP2spTask* t) { return t->SetOriginResourceThreadCount(4, 5); }},
        {"SetCookie", [](IP2spTask* t) { return t->SetCookie(L"k=v"); }},
    };
    // Refused by a task file made read-only since the open: nothing changes.
    ASSERT_EQ(chmod(HostFile().c_str(), 0444), 0);
    for (const auto& setter : setters) {
        EXPECT_EQ(setter.set(task.get()), kTaskDbNotWritable) << setter.name;
    }
    ASSERT_EQ(chmod(HostFile().c_str(), 0644), 0);
    EXPECT_EQ(read(task.get()), before);
    task.reset();
    Reopen();
    task = Load()[id];
    ASSERT_TRUE(task);
    EXPECT_EQ(read(task.get()), before);
    for (const auto& setter : setters) {
        EXPECT_EQ(setter.set(task.get()), S_OK) << setter.name;
    }
    const std::string set = read(task.get());
    EXPECT_EQ(set, "1 2 3 4/5 k=v");
    task.reset();
    Reopen();
    EXPECT_EQ(read(Load()[id].get()), set);
}

TEST_F(DownloadTaskTest, ProxiesOnTwoSlotsReloadWithoutAClearPassword) {
    com_ptr<IP2spTask> task = Create(L"p.bin");
    ASSERT_EQ(task->Commit(), S_OK);
    com_ptr<IProxyInfoSetting> first;
    ASSERT_EQ(manager_->CreateProxyInfoSetting(first.put()), S_OK);
    first->SetProxyType(1);
    first->SetServer(L"one.example");
    first->SetPort(3128);
    first->SetUser(L"alice");
    first->SetPassword(L"PlainSecret1");
    com_ptr<IProxyInfoSetting> second;
    ASSERT_EQ(manager_->CreateProxyInfoSetting(second.put()), S_OK);
    second->SetProxyType(2);
    second->SetServer(L"two.example");
    second->SetPassword(L"PlainSecret2");
    ASSERT_EQ(task->SetProxy(1, first.get()), S_OK);
    ASSERT_EQ(task->SetProxy(8, second.get()), S_OK);
    EXPECT_EQ(events_->lines, (std::vector<std::string>{"Extra 0", "Extra 0"}));
    EXPECT_EQ(task->SetProxy(8, second.get()), S_OK);
    EXPECT_EQ(events_->lines.size(), 2u);  // unchanged: nothing written or fired
    LONGLONG id = 0;
    task->GetId(&id);
    task.reset();
    Reopen();
    auto tasks = Load();
    ASSERT_TRUE(tasks.count(id));
    com_ptr<IProxyInfo> one;
    ASSERT_EQ(tasks[id]->GetProxy(1 | 2, one.put()), S_OK);
    EXPECT_EQ(Text([&](BSTR* o) { return one->GetServer(o); }), L"one.example");
    EXPECT_EQ(Text([&](BSTR* o) { return one->GetPassword(o); }), L"PlainSecret1");
    USHORT port = 0;
    one->GetPort(&port);
    EXPECT_EQ(port, 3128);
    com_ptr<IProxyInfo> two;
    ASSERT_EQ(tasks[id]->GetProxy(8, two.put()), S_OK);
    EXPECT_EQ(Text([&](BSTR* o) { return two->GetPassword(o); }), L"PlainSecret2");
    Close();
    const std::string bytes = ReadFileBytes();
    EXPECT_EQ(bytes.find("PlainSecret"), std::string::npos);
    const std::u16string wide = u"PlainSecret";
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * 2)),
              std::string::npos);
}

// A password in a task's URL and a credential header are sealed in the file and come back on
// load; rows written before they were sealed load as they stand.
TEST_F(DownloadTaskTest, UrlCredentialsAndRequestHeaderAreSealedAtRest) {
    com_ptr<IP2spTask> created = Create(L"a.bin", L"http://user:pa@ss@host/created");
    ASSERT_EQ(created->SetOriginRequestHeader(L"Authorization: Basic c2VjcmV0"), S_OK);
    ASSERT_EQ(created->Commit(), S_OK);
    com_ptr<IP2spTask> changed = Create(L"b.bin");
    ASSERT_EQ(changed->Commit(), S_OK);
    ASSERT_EQ(changed->ChangeUrl(L"ftp://u:s3cret@host/changed", L"http://r:pw@ref/"), S_OK);
    LONGLONG createdId = 0;
    LONGLONG changedId = 0;
    created->GetId(&createdId);
    changed->GetId(&changedId);
    created.reset();
    changed.reset();
    Close();
    {
        testing::BoundFile file(HostFile());
        const auto rows = file.Rows(
            L"SELECT Url, ReferenceUrl, hex(HttpRequestHeader) FROM TaskBase "
            L"JOIN P2spTask USING(TaskId)");
        ASSERT_EQ(rows.size(), 2u);
        for (const auto& row : rows) {
            std::string stored;
            for (const std::wstring& column : row) {
                stored += platform::WideToUtf8(column) + " ";
            }
            for (const char* secret : {"pa@ss", "s3cret", "pw@", "user:", "u:", "r:",
                                       // "Basic c2VjcmV0" in hexadecimal
                                       "426173696320633256", "426173696320"}) {
                EXPECT_EQ(stored.find(secret), std::string::npos) << stored;
            }
        }
        EXPECT_NE(file.Scalar(L"SELECT instr(Url, '@host/created') FROM TaskBase WHERE TaskId=" +
                              std::to_wstring(createdId)),
                  L"0");
    }
    InsertRow(40, 6, "old.bin", "UPDATE TaskBase SET Url='http://old:pw@host/old' WHERE TaskId=40");
    {
        testing::BoundFile file(HostFile());
        ASSERT_TRUE(
            file.Exec("UPDATE P2spTask SET HttpRequestHeader=X'582D4F6C643A2031' "
                      "WHERE TaskId=40"));
    }
    Open();
    auto tasks = Load();
    ASSERT_EQ(tasks.size(), 3u);
    const auto url = [](IP2spTask* t) { return Text([&](BSTR* o) { return t->GetUrl(o); }); };
    const auto header = [](IP2spTask* t) {
        return Text([&](BSTR* o) { return t->GetOriginRequestHeader(o); });
    };
    EXPECT_EQ(url(tasks[createdId].get()), L"http://user:pa@ss@host/created");
    EXPECT_EQ(header(tasks[createdId].get()), L"Authorization: Basic c2VjcmV0");
    EXPECT_EQ(url(tasks[changedId].get()), L"ftp://u:s3cret@host/changed");
    EXPECT_EQ(Text([&](BSTR* o) { return tasks[changedId]->GetReferenceUrl(o); }),
              L"http://r:pw@ref/");
    EXPECT_EQ(url(tasks[40].get()), L"http://old:pw@host/old");
    EXPECT_EQ(header(tasks[40].get()), L"X-Old: 1");
}

TEST_F(DownloadTaskTest, RenameMovesTheFileOfASucceededTask) {
    Close();
    InsertRow(20, 7, "a.txt");
    InsertRow(21, 7, "gone.txt");
    InsertRow(22, 6, "stopped.txt");
    InsertRow(23, 7, "..\\outside.txt");
    WriteHostFile("a.txt", "payload");
    WriteHostFile("taken.txt", "other");
    Open();
    auto tasks = Load();
    IP2spTask* task = tasks[20].get();
    ASSERT_NE(task, nullptr);

    struct Refusal {
        LONGLONG id;
        const wchar_t* name;
        HRESULT result;
    };
    const Refusal refusals[] = {
        {20, nullptr, E_INVALIDARG},
        {20, L"..", E_INVALIDARG},
        {20, L"..\\up.txt", E_INVALIDARG},
        {20, L"sub/x.txt", E_INVALIDARG},
        {20, L"C:x.txt", E_INVALIDARG},
        {20, L"x\ny.txt", E_INVALIDARG},
        {20, L"x\ty.txt", E_INVALIDARG},
        {20, L"taken.txt", kTargetExists},
        {21, L"new.txt", kRenameSourceMissing},
        {22, L"x.txt", kTaskNotSucceeded},
        {23, L"fine.txt", E_INVALIDARG},
    };
    for (const Refusal& r : refusals) {
        EXPECT_EQ(tasks[r.id]->Rename(r.name), r.result)
            << platform::WideToUtf8(r.name ? r.name : L"");
    }
    EXPECT_TRUE(std::filesystem::exists(DlFolder() + "/a.txt"));
    EXPECT_EQ(task->Rename(L"a.txt"), S_OK);  // same name: nothing to move

    ASSERT_EQ(task->Rename(L"b.txt"), S_OK);
    EXPECT_FALSE(std::filesystem::exists(DlFolder() + "/a.txt"));
    std::ifstream moved(DlFolder() + "/b.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "payload");
    EXPECT_EQ(Text([&](BSTR* o) { return task->GetName(o); }), L"b.txt");
    Reopen();
    com_ptr<IP2spTask> loaded = Load()[20];
    EXPECT_EQ(Text([&](BSTR* o) { return loaded->GetName(o); }), L"b.txt");
    // A name the task file cannot take (made read-only since the open) leaves the file where
    // it is.
    ASSERT_EQ(chmod(HostFile().c_str(), 0444), 0);
    EXPECT_EQ(loaded->Rename(L"c.txt"), kTaskDbNotWritable);
    EXPECT_EQ(loaded->SetFileName(L"c.txt", 0, FALSE), kTaskDbNotWritable);
    ASSERT_EQ(chmod(HostFile().c_str(), 0644), 0);
    EXPECT_TRUE(std::filesystem::exists(DlFolder() + "/b.txt"));
    EXPECT_FALSE(std::filesystem::exists(DlFolder() + "/c.txt"));
    EXPECT_EQ(Text([&](BSTR* o) { return loaded->GetName(o); }), L"b.txt");
}

TEST_F(DownloadTaskTest, UserDataRoundTripsThroughTheFile) {
    constexpr GUID kGroup = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    constexpr GUID kOther = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
    com_ptr<IP2spTask> task = Create(L"u.bin");
    ASSERT_EQ(task->Commit(), S_OK);
    VARIANT number{};
    number.vt = VT_I8;
    number.llVal = 0x7FFFFFFF12345678LL;
    VARIANT text{};
    text.vt = VT_BSTR;
    text.bstrVal = SysAllocString(L"h\u00e9llo");
    VARIANT other{};
    other.vt = VT_R8;
    EXPECT_EQ(task->SetUserData(kGroup, nullptr, &number), E_INVALIDARG);
    EXPECT_EQ(task->SetUserData(kGroup, L"n", nullptr), E_INVALIDARG);
    EXPECT_EQ(task->SetUserData(kGroup, L"n", &other), E_INVALIDARG);
    EXPECT_EQ(task->GetUserData(kGroup, L"n", nullptr), E_INVALIDARG);
    ASSERT_EQ(task->SetUserData(kGroup, L"n", &number), S_OK);
    ASSERT_EQ(task->SetUserData(kOther, L"n", &text), S_OK);
    VariantClear(&text);
    LONGLONG id = 0;
    task->GetId(&id);
    task.reset();

    Reopen();
    com_ptr<IP2spTask> loaded = Load()[id];
    ASSERT_TRUE(loaded);
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(loaded->GetUserData(kGroup, L"n", &out), S_OK);
    EXPECT_EQ(out.vt, VT_I8);
    EXPECT_EQ(out.llVal, 0x7FFFFFFF12345678LL);
    ASSERT_EQ(loaded->GetUserData(kOther, L"n", &out), S_OK);
    ASSERT_EQ(out.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(out.bstrVal), L"h\u00e9llo");
    VariantClear(&out);
    EXPECT_EQ(loaded->GetUserData(kGroup, L"missing", &out), E_FAIL);
    EXPECT_EQ(out.vt, VT_EMPTY);

    // The column holds the tree under "UserData" and the group in registry form.
    Close();
    testing::BoundFile file(HostFile());
    const auto rows =
        file.Rows(L"SELECT hex(UserData) FROM TaskBase WHERE TaskId=" + std::to_wstring(id));
    ASSERT_EQ(rows.size(), 1u);
    auto hex = [](const std::string& text) {
        std::wstring out;
        for (unsigned char c : text) {
            static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
        return out;
    };
    EXPECT_NE(rows[0][0].find(hex("8:UserData")), std::wstring::npos);
    EXPECT_NE(rows[0][0].find(hex("{11111111-2222-3333-0102-030405060708}")), std::wstring::npos);
}

TEST_F(DownloadTaskTest, UrlHelperSlotsMakeObjects) {
    com_ptr<IUrlInfoSetting> setting;
    ASSERT_EQ(manager_->CreateUrlInfoSetting(setting.put()), S_OK);
    EXPECT_EQ(setting->SetHostName(nullptr), E_INVALIDARG);
    EXPECT_EQ(manager_->CreateUrlInfoSetting(setting.put()), S_OK);
    IUrlInfoSetting* held = setting.get();
    EXPECT_EQ(manager_->CreateUrlInfoSetting(&held), E_INVALIDARG);
    com_ptr<IUrlInfo> info;
    EXPECT_EQ(manager_->ParseUrl(nullptr, info.put()), E_INVALIDARG);
    setting->SetPath(std::wstring(1025, L'p').c_str());
    BSTR text = nullptr;
    EXPECT_EQ(manager_->MakeUrl(setting.get(), &text), kPathTooLong);
    EXPECT_EQ(text, nullptr);
}

// What a batch that is still open at shut-down wrote stays written: creations, deletions and
// changes inside it, whether the manager is told to shut down or just let go.
TEST_F(DownloadTaskTest, WritesOfABatchStillOpenAtShutDownAreKept) {
    const auto create = [this](const wchar_t* name) {
        com_ptr<IP2spTask> task;
        EXPECT_EQ(
            manager_->CreateP2spTask(L"http://h/f", L"http://ref", L"C:\\data\\dl", name, L"",
                                     nullptr, FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        EXPECT_EQ(task->Commit(), S_OK);
        return task;
    };
    struct Case {
        const char* name;
        bool letGo;   // the last reference is dropped without Uninitialize
        bool seeded;  // four tasks stand before the batch
        std::function<void(std::vector<com_ptr<IP2spTask>>&)> insideBatch;
        std::size_t expectedTasks;
        const wchar_t* expectedName;
    };
    const auto createFour = [&](std::vector<com_ptr<IP2spTask>>& tasks) {
        for (const wchar_t* name : {L"a.bin", L"b.bin", L"c.bin", L"d.bin"}) {
            tasks.push_back(create(name));
        }
    };
    const auto destroyFour = [&](std::vector<com_ptr<IP2spTask>>& tasks) {
        for (auto& task : tasks) {
            EXPECT_EQ(manager_->DestroyTask(task.get(), 0), S_OK);
        }
        tasks.clear();
    };
    const auto renameFirst = [&](std::vector<com_ptr<IP2spTask>>& tasks) {
        EXPECT_EQ(tasks[0]->SetFileName(L"renamed.bin", 0, FALSE), S_OK);
    };
    const Case cases[] = {
        {"created inside", false, false, createFour, 4, nullptr},
        {"created inside, let go", true, false, createFour, 4, nullptr},
        {"destroyed inside", false, true, destroyFour, 0, nullptr},
        {"destroyed inside, let go", true, true, destroyFour, 0, nullptr},
        {"renamed inside", false, true, renameFirst, 4, L"renamed.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto& [id, task] : Load()) {
            manager_->DestroyTask(task.get(), 0);
        }
        std::vector<com_ptr<IP2spTask>> tasks;
        if (c.seeded) {
            createFour(tasks);
        }
        Reopen();
        tasks.clear();
        for (auto& [id, task] : Load()) {
            tasks.push_back(task);
        }
        ASSERT_EQ(manager_->StartBatchOperationJournal(), S_OK);
        c.insideBatch(tasks);
        tasks.clear();
        if (c.letGo) {
            manager_.reset();
            testing::UseProgramFolderSqlite();
            Open();
        } else {
            Reopen();
        }
        const auto loaded = Load();
        EXPECT_EQ(loaded.size(), c.expectedTasks);
        if (c.expectedName != nullptr) {
            bool found = false;
            for (const auto& entry : loaded) {
                IP2spTask* task = entry.second.get();
                found = found || Text([&](BSTR* o) { return task->GetName(o); }) == c.expectedName;
            }
            EXPECT_TRUE(found);
        }
    }
}

}  // namespace
}  // namespace download
