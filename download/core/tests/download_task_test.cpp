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

#include "download/core/p2sp_task.h"
#include "download/core/proxy_info.h"
#include "download/core/speed_meter.h"
#include "download/core/task_commands.h"
#include "download/core/task_status_detail.h"
#include "download/core/tessary.h"
#include "download/core/zu_data_module.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "support/task_db_fixture.h"

namespace download {
namespace {

// The data component's stand-in is taken from the program folder.
[[maybe_unused]] const bool kZuDataFolder = [] {
    SetZuDataDllFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
    return true;
}();

using platform::com_ptr;
using platform::testing::PumpUntil;

constexpr auto kWait = std::chrono::milliseconds(10000);

std::wstring Take(BSTR text) {
    std::wstring value = text != nullptr ? std::wstring(text, SysStringLen(text)) : L"";
    SysFreeString(text);
    return value;
}

template <class Getter>
std::wstring Text(Getter getter) {
    BSTR out = nullptr;
    getter(&out);
    return Take(out);
}

// Speed meter

TEST(SpeedMeter, WindowBaseAndStaleSamples) {
    std::uint32_t now = 1000;
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint32_t>> samples;  // bytes, tick
        std::uint32_t askedAt;
        std::uint32_t speed;
    };
    const Case cases[] = {
        {"two samples 3 s apart", {{0, 1000}, {6000, 4000}}, 4000, 2000},
        // The jump restarts from the newest sample (3000 bytes at 2000): 3000 bytes in 7 s.
        {"sample past the window",
         {{0, 1000}, {3000, 2000}, {6000, 8001}},
         8001,
         3000 * 1000 / 6001},
        {"asked 6 s after the last", {{0, 1000}, {6000, 4000}}, 10001, 0},
        {"count went down", {{9000, 1000}, {100, 2000}}, 2000, 0},
        {"no sample", {}, 5000, 0},
    };
    for (const Case& c : cases) {
        CSpeedMeter meter([&] { return now; });
        for (const auto& [bytes, tick] : c.samples) {
            meter.AddSample(bytes, tick);
        }
        now = c.askedAt;
        EXPECT_EQ(meter.GetSpeed(), c.speed) << c.name;
    }
}

TEST(SpeedMeter, OneSampleIsMeasuredAgainstTheBaseWithoutWrapping) {
    std::uint32_t now = 0xFFFFF000u;  // the counter wraps between base and sample
    CSpeedMeter meter([&] { return now; });
    meter.Reset(0);
    meter.AddSample(50'000'000, 0xFFFFF000u + 2000);
    now += 2000;
    EXPECT_EQ(meter.GetSpeed(), 25'000'000u);
}

// Proxy and URL records

TEST(ProxyRecords, StoredFormRoundTripAndRefusals) {
    const ProxyValue proxy{2, 8080, L"proxy.example", L"user", L"pa\u00dfword"};
    const std::vector<std::uint8_t> bytes = EncodeStoredProxy(proxy);
    EXPECT_EQ(bytes.size(), 18u + 13 + 4 + 8);  // the sharp s takes two bytes
    ProxyValue read;
    EXPECT_EQ(DecodeStoredProxy(bytes.data(), bytes.size(), read), bytes.size());
    EXPECT_EQ(read, proxy);

    EXPECT_TRUE(EncodeStoredProxy(ProxyValue{0, 1, L"s", L"u", L"p"}).empty());
    EXPECT_EQ(DecodeStoredProxy(nullptr, 0, read), 0u);
    EXPECT_EQ(read, ProxyValue());

    // Every cut of the record, and a server length past the end, read as no record.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_EQ(DecodeStoredProxy(bytes.data(), cut, read), 0u) << cut;
    }
    std::vector<std::uint8_t> lying = bytes;
    lying[4] = 0xFF;
    EXPECT_EQ(DecodeStoredProxy(lying.data(), lying.size(), read), 0u);
}

TEST(ProxyRecords, FramesKeepTheirSlotsAndStopAtABadLength) {
    const ProxyValue a{1, 80, L"a", L"", L""};
    const ProxyValue b{3, 1080, L"b", L"u", L"p"};
    std::vector<std::uint8_t> frames = EncodeProxyFrames({{0, a}, {1, b}, {2, ProxyValue()}});
    auto slots = DecodeProxyFrames(frames.data(), frames.size());
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0], (std::pair<std::uint32_t, ProxyValue>{0, a}));
    EXPECT_EQ(slots[1], (std::pair<std::uint32_t, ProxyValue>{1, b}));

    frames[0] = 0xF0;  // the first frame claims more than there is
    EXPECT_TRUE(DecodeProxyFrames(frames.data(), frames.size()).empty());
}

TEST(ProxyRecords, EngineRecordBounds) {
    EngineProxyRecord record;
    struct Case {
        ProxyValue proxy;
        HRESULT result;
    };
    const std::wstring room(256, L'x');
    const std::wstring over(257, L'x');
    const Case cases[] = {
        {{3, 1, room, room, room}, S_OK},
        {{4, 1, L"s", L"", L""}, kBadProxyType},
        {{1, 1, over, L"", L""}, kServerTooLong},
        {{1, 1, L"s", over, L""}, kUserTooLong},
        {{1, 1, L"s", L"u", over}, kPasswordTooLong},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToEngineProxyRecord(c.proxy, record), c.result);
    }
    ASSERT_EQ(ToEngineProxyRecord({2, 8080, L"srv", L"me", L"pw"}, record), S_OK);
    EXPECT_EQ(record.server_length, 3u);
    EXPECT_EQ(std::memcmp(record.server, "srv", 3), 0);
    EXPECT_EQ(record.port, 8080u);
    EXPECT_EQ(record.password_length, 2u);
}

TEST(UrlRecords, ConversionOrderAndCountedTextsWithinTheirFields) {
    ferrowin::UrlRecord record;
    UrlValue url{L"http", L"u", L"p", L"host", 81, L"/a/b.txt"};
    ASSERT_EQ(ToUrlRecord(url, record), S_OK);
    UrlValue back;
    ASSERT_TRUE(FromUrlRecord(record, back));
    EXPECT_EQ(back.path, L"/a/b.txt");
    EXPECT_EQ(back.port, 81);

    UrlValue bad = url;
    bad.path = std::wstring(1025, L'p');
    bad.host = std::wstring(257, L'h');
    EXPECT_EQ(ToUrlRecord(bad, record), kPathTooLong);  // path is checked first
    bad.path = L"/";
    EXPECT_EQ(ToUrlRecord(bad, record), kHostTooLong);
    bad.host = L"h";
    bad.schema = std::wstring(257, L's');
    EXPECT_EQ(ToUrlRecord(bad, record), kSchemaTooLong);

    ASSERT_EQ(ToUrlRecord(url, record), S_OK);
    record.path_length = 5000;
    std::wstring path;
    EXPECT_FALSE(UrlRecordPath(record, path));
    EXPECT_FALSE(FromUrlRecord(record, back));
    record.path_length = 1;
    record.host_length = 257;
    EXPECT_FALSE(FromUrlRecord(record, back));
}

TEST(ProxyAndUrlObjects, GettersSettersAndOutPointers) {
    CProxyInfo* made = nullptr;
    ASSERT_EQ(CProxyInfo::Create(nullptr, &made), S_OK);
    com_ptr<CProxyInfo> proxy = com_ptr<CProxyInfo>::adopt(made);
    EXPECT_EQ(proxy->SetServer(nullptr), E_INVALIDARG);
    EXPECT_EQ(proxy->SetServer(L"srv"), S_OK);
    EXPECT_EQ(proxy->SetPort(9), S_OK);
    com_ptr<IProxyInfo> asInfo;
    EXPECT_EQ(proxy->QueryInterface(IID_IProxyInfo, asInfo.put_void()), S_OK);
    EXPECT_EQ(Text([&](BSTR* o) { return asInfo->GetServer(o); }), L"srv");
    BSTR held = SysAllocString(L"x");
    EXPECT_EQ(asInfo->GetServer(&held), E_INVALIDARG);
    SysFreeString(held);
    ProxyValue bad{7, 0, L"", L"", L""};
    EXPECT_EQ(CProxyInfo::Create(&bad, &made), kBadProxyType);
    EXPECT_EQ(made, nullptr);
}

// Status detail

TEST(StatusDetail, WriteRulesAndAnswers) {
    com_ptr<CP2spTaskStatusDetail> detail =
        com_ptr<CP2spTaskStatusDetail>::adopt(CP2spTaskStatusDetail::Create());
    EXPECT_TRUE(detail->SetReceiveSize(100, false));
    EXPECT_FALSE(detail->SetReceiveSize(50, false));
    EXPECT_TRUE(detail->SetReceiveSize(50, true));
    EXPECT_TRUE(detail->SetTotalSendSize(7));
    EXPECT_FALSE(detail->SetTotalSendSize(0));
    ULONGLONG size = 0;
    detail->GetReceiveSize(&size);
    EXPECT_EQ(size, 50u);
    detail->GetTotalSendSize(&size);
    EXPECT_EQ(size, 7u);

    EXPECT_EQ(detail->IsFileCreated(), 0);
    detail->SetFileCreated(true);
    EXPECT_EQ(detail->IsFileCreated(), 1);
    EXPECT_EQ(detail->IsCidReceived(), S_FALSE);
    detail->SetFlag(CP2spTaskStatusDetail::kCidReceived, true);
    EXPECT_EQ(detail->IsCidReceived(), S_OK);

    ITask* task = nullptr;
    EXPECT_EQ(detail->GetTask(&task), kDetailNotBound);
    EXPECT_EQ(detail->GetTask(nullptr), E_INVALIDARG);
    ITask* set = reinterpret_cast<ITask*>(detail.get());
    EXPECT_EQ(detail->GetTask(&set), E_INVALIDARG);
}

TEST(TaskCommands, AnswerTheirClassAndTheEngineQueueOnly) {
    TaskEngineCommandPtr command;
    ASSERT_EQ(MakeEngineValueCommand(TaskEngineOp::kPriority, 3, 5, 0, command), S_OK);
    EXPECT_TRUE(command->IsKindOf(TaskEngineClassId(TaskEngineOp::kPriority)));
    EXPECT_TRUE(command->IsKindOf(kEngineQueueId));
    EXPECT_FALSE(command->IsKindOf(kTaskDbQueueId));
    EXPECT_FALSE(command->IsKindOf(TaskEngineClassId(TaskEngineOp::kCookie)));
    // A factory refuses an operation of another shape.
    EXPECT_EQ(MakeEngineValueCommand(TaskEngineOp::kCookie, 3, 5, 0, command), E_INVALIDARG);
    EXPECT_EQ(command, nullptr);
    EXPECT_EQ(MakeEngineTaskCommand(TaskEngineOp::kStartTask, nullptr, 0, 0, command),
              E_INVALIDARG);

    TaskStatementCommand statement;
    EXPECT_TRUE(statement.IsKindOf(TaskStatementCommand::kClassId));
    EXPECT_TRUE(statement.IsKindOf(kTaskDbQueueId));
    std::unique_ptr<TaskDeleteCommand> remove;
    ASSERT_EQ(MakeTaskDeleteCommand(4, remove), S_OK);
    EXPECT_TRUE(remove->IsKindOf(TaskDeleteCommand::kClassId));
}

TEST(FileNames, StayInsideTheirFolder) {
    for (const wchar_t* bad : {L"..", L".", L"", L"..\\x", L"a/b", L"c:x", L"sub\\f.txt"}) {
        EXPECT_FALSE(IsPlainFileName(bad)) << platform::WideToUtf8(bad);
    }
    for (const wchar_t* good : {L"a.txt", L"..a", L"a..b", L".a"}) {
        EXPECT_TRUE(IsPlainFileName(good));
    }
}

// Tasks of a manager

class Events final : public platform::com_object<ITaskEvent, IP2spTaskEvent, ILoadTaskEvent> {
  public:
    STDMETHODIMP StatusChanged(ITask*, ULONG old) override {
        return Add("Status " + std::to_string(old));
    }
    STDMETHODIMP InRecycleStateChanged(ITask*) override { return Add("InRecycle"); }
    STDMETHODIMP CategoryChanged(ITask*) override { return Add("Category"); }
    STDMETHODIMP BackgroundChanged(ITask*) override { return Add("Background"); }
    STDMETHODIMP SavePathChanged(ITask*) override { return Add("SavePath"); }
    STDMETHODIMP NameChanged(ITask*) override { return Add("Name"); }
    STDMETHODIMP DescriptionChanged(ITask*) override { return Add("Description"); }
    STDMETHODIMP ExtraPropertyChanged(ITask*, ULONG id) override {
        return Add("Extra " + std::to_string(id));
    }
    STDMETHODIMP UrlChanged(IP2spTask*) override { return Add("Url"); }
    STDMETHODIMP ExtraPropertyChanged(IP2spTask*, ULONG id) override {
        return Add("P2spExtra " + std::to_string(id));
    }
    STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask* task) override {
        loaded.emplace_back(task);
        return S_OK;
    }
    STDMETHODIMP Complete(ITessary*, HRESULT hr, ULONG) override {
        completeResult = hr;
        complete = true;
        return S_OK;
    }

    std::vector<std::string> lines;
    std::vector<com_ptr<ITask>> loaded;
    HRESULT completeResult = S_OK;
    bool complete = false;

  private:
    HRESULT Add(std::string line) {
        lines.push_back(std::move(line));
        return S_OK;
    }
};

class DownloadTaskTest : public testing::TaskDbTest {
  protected:
    DownloadTaskTest() { Open(); }
    ~DownloadTaskTest() override {
        if (manager_) {
            manager_->Uninitialize(0);
        }
    }

    void Open() {
        com_ptr<IClassFactory> factory;
        EXPECT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()),
                  S_OK);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager_.put_void()), S_OK);
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        events_ = com_ptr<Events>(new Events);
        manager_->AttachEvent(static_cast<ITaskEvent*>(events_.get()));
        manager_->AttachEvent(static_cast<IP2spTaskEvent*>(events_.get()));
        masks_.clear();
        Object().GetCategoryMgrObject()->SetTaskChangeObserver(
            [this](IManagedTask*, ULONG mask) { masks_.push_back(mask); });
    }
    // Every submitted write reaches the file on the way down.
    void Close() {
        manager_->Uninitialize(0);
        manager_.reset();
        // The manager let go of the SQLite binding: bind it again for the raw file.
        testing::UseProgramFolderSqlite();
    }
    void Reopen() {
        Close();
        Open();
    }
    CTessary& Object() { return *static_cast<CTessary*>(manager_.get()); }

    // The loaded tasks by id.
    std::map<LONGLONG, com_ptr<IP2spTask>> Load() {
        com_ptr<Events> sink(new Events);
        EXPECT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
        EXPECT_TRUE(PumpUntil([&] { return sink->complete; }, kWait));
        std::map<LONGLONG, com_ptr<IP2spTask>> tasks;
        for (auto& task : sink->loaded) {
            LONGLONG id = 0;
            task->GetId(&id);
            com_ptr<IP2spTask> p2sp;
            task->QueryInterface(IID_IP2spTask, p2sp.put_void());
            tasks[id] = p2sp;
        }
        return tasks;
    }

    com_ptr<IP2spTask> Create(const wchar_t* name, const wchar_t* url = L"http://h/f") {
        com_ptr<IP2spTask> task;
        EXPECT_EQ(
            manager_->CreateP2spTask(url, L"http://ref", L"C:\\data\\dl", name, L"desc", nullptr,
                                     FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        return task;
    }

    // `count` finished tasks stored through the file's own connection (the manager
    // reopened): names, URLs and every seventh description their own, the rest shared.
    // With `scrambled` the ids are not in row order (the task rows are stored in another
    // order than the P2spTask rows) and a block of task rows in the middle is deleted.
    void StoreManyTasks(int count, bool scrambled = false) {
        Close();
        {
            testing::BoundFile file(HostFile());
            const std::string n = std::to_string(count);
            const std::string rows =
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + n +
                ") ";
            // 7919 is a prime that divides no count used here: the ids are a permutation.
            const std::string id = scrambled ? "((x * 7919) % " + n + " + 1)" : "x";
            ASSERT_TRUE(file.Exec(
                rows + "INSERT INTO " +
                "TaskBase(TaskId,Type,Status,SavePath,Name,Url,ReferenceUrl,Description,"
                "RemovingToRecycleTime,CategoryId,TotalSendSize,TotalUploadSize,NamingType,"
                "SpecialType) SELECT " +
                id + ",1,7,'C:\\data\\dl\\','file-' || " + id + " || '.bin','http://h/' || " + id +
                ",'',CASE WHEN " + id + " % 7 = 0 THEN 'own ' || " + id +
                " ELSE 'shared' END,0,-1,0,0,1,-1 FROM c"));
            ASSERT_TRUE(
                file.Exec(rows + "INSERT INTO P2spTask(TaskId,RetryTime) SELECT x,120 FROM c"));
            if (scrambled) {
                ASSERT_TRUE(file.Exec("DELETE FROM TaskBase WHERE rowid BETWEEN " +
                                      std::to_string(count / 3) + " AND " +
                                      std::to_string(count / 2)));
            }
        }
        Open();
    }

    // Raw rows written through the file's own connection (the manager closed).
    void InsertRow(std::int64_t id, int status, const std::string& name,
                   const std::string& extra = "") {
        testing::BoundFile file(HostFile());
        ASSERT_TRUE(
            file.Exec("INSERT INTO "
                      "TaskBase(TaskId,Type,Status,SavePath,Name,Url,ReferenceUrl,Description,"
                      "RemovingToRecycleTime,CategoryId,TotalSendSize,TotalUploadSize,NamingType,"
                      "SpecialType) VALUES(" +
                      std::to_string(id) + ",1," + std::to_string(status) + ",'C:\\data\\dl\\','" +
                      name + "','http://h/" + std::to_string(id) + "','','',0,-1,0,0,1,-1)"));
        ASSERT_TRUE(file.Exec("INSERT INTO P2spTask(TaskId,RetryTime) VALUES(" +
                              std::to_string(id) + ",120)"));
        if (!extra.empty()) {
            ASSERT_TRUE(file.Exec(extra));
        }
    }

    std::string DlFolder() const { return machine_.DriveC() + "/data/dl"; }
    void WriteHostFile(const std::string& name, const std::string& bytes) {
        std::filesystem::create_directories(DlFolder());
        std::ofstream(DlFolder() + "/" + name, std::ios::binary) << bytes;
    }

    com_ptr<ITessary> manager_;
    com_ptr<Events> events_;
    std::vector<ULONG> masks_;
};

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

// A load of many stored tasks (more than are read in one go) hands every task over once, in
// row order, each with its own values, also where neighbouring rows share a text.
TEST_F(DownloadTaskTest, ManyStoredTasksLoadInRowOrderWithTheirOwnValues) {
    constexpr int kCount = 3000;
    StoreManyTasks(kCount);
    com_ptr<Events> sink(new Events);
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return sink->complete; }, kWait));
    ASSERT_EQ(sink->loaded.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        const int id = i + 1;
        LONGLONG loadedId = 0;
        sink->loaded[i]->GetId(&loadedId);
        ASSERT_EQ(loadedId, id);
        if (id % 250 == 0 || id % 7 == 0 || id % 256 <= 1) {
            com_ptr<IP2spTask> task;
            sink->loaded[i]->QueryInterface(IID_IP2spTask, task.put_void());
            SCOPED_TRACE(id);
            EXPECT_EQ(Text([&](BSTR* o) { return task->GetName(o); }),
                      L"file-" + std::to_wstring(id) + L".bin");
            EXPECT_EQ(Text([&](BSTR* o) { return task->GetUrl(o); }),
                      L"http://h/" + std::to_wstring(id));
            EXPECT_EQ(Text([&](BSTR* o) { return task->GetDescription(o); }),
                      id % 7 == 0 ? L"own " + std::to_wstring(id) : std::wstring(L"shared"));
        }
    }
}

// A large load hands the tasks over in the order of the load's own statement, whatever order
// their ids and row ids are in and wherever rows were deleted, also inside a storage
// transaction.
TEST_F(DownloadTaskTest, ManyStoredTasksLoadInTheStatementsOrder) {
    StoreManyTasks(5000, true);
    Close();
    std::vector<LONGLONG> expected;
    {
        testing::BoundFile file(HostFile());
        for (const auto& row : file.Rows(L"SELECT * FROM TaskBase BaseTask INNER JOIN P2spTask "
                                         L"TaskP2sp ON BaseTask.TaskId = TaskP2sp.TaskId")) {
            expected.push_back(std::stoll(row[0]));
        }
    }
    Open();
    ASSERT_GT(expected.size(), 4000u);
    const auto loadIds = [&] {
        com_ptr<Events> sink(new Events);
        EXPECT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
        EXPECT_TRUE(PumpUntil([&] { return sink->complete; }, kWait));
        EXPECT_EQ(sink->completeResult, S_OK);
        std::vector<LONGLONG> ids;
        for (const auto& task : sink->loaded) {
            ids.push_back(0);
            task->GetId(&ids.back());
        }
        return ids;
    };
    EXPECT_EQ(loadIds(), expected);

    // Inside a transaction the statement reads them.
    Reopen();
    com_ptr<IStorageTransaction> transaction;
    ASSERT_EQ(manager_->CreateStorageTransaction(transaction.put()), S_OK);
    ASSERT_EQ(transaction->Begin(), S_OK);
    EXPECT_EQ(loadIds(), expected);
    EXPECT_EQ(transaction->Rollback(), S_OK);
}

// A manager shut down while it loads many tasks ends the load without leaving anything
// running or held.
TEST_F(DownloadTaskTest, ShutDownDuringALoadOfManyTasks) {
    StoreManyTasks(3000);
    com_ptr<Events> sink(new Events);
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
    Close();
    Open();
    EXPECT_EQ(Load().size(), 3000u);
}

// A load that meets a damaged page in the middle of the file (damaged while the manager
// runs) keeps the file aside, goes on with a new file that holds the tasks still readable,
// and hands those over once each; the next start finds the new file sound and the same tasks.
TEST_F(DownloadTaskTest, ALoadThatMeetsDamageHandsOverTheTasksStillReadable) {
    StoreManyTasks(3000);
    {
        std::fstream file(HostFile(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(0, std::ios::end);
        const std::streamoff size = file.tellg();
        file.seekp((size / 2) / 4096 * 4096 + 100);
        file << std::string(64, 'X');
        // The file change counter moves, so the manager's connection reads the file again.
        file.seekg(24);
        char counter[4] = {};
        file.read(counter, 4);
        counter[3] = static_cast<char>(counter[3] + 1);
        file.seekp(24);
        file.write(counter, 4);
    }
    com_ptr<Events> sink(new Events);
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return sink->complete; }, kWait));
    EXPECT_EQ(sink->completeResult, S_OK);
    std::set<LONGLONG> ids;
    for (const auto& task : sink->loaded) {
        LONGLONG id = 0;
        task->GetId(&id);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), sink->loaded.size());
    EXPECT_GT(ids.size(), 1000u);
    EXPECT_LT(ids.size(), 3000u);
    EXPECT_TRUE(std::filesystem::exists(HostFile() + ".damaged"));
    Close();
    Open();
    EXPECT_EQ(Load().size(), ids.size());
}

TEST_F(DownloadTaskTest, LoadNormalisesStatusRecycleAndSizes) {
    Close();
    InsertRow(10, 4, "started");
    InsertRow(11, 7, "done");
    InsertRow(12, 6, "minus", "UPDATE TaskBase SET RemovingToRecycleTime=-1 WHERE TaskId=12");
    InsertRow(13, 6, "mock",
              "UPDATE TaskBase SET RemovingToRecycleTime=4294967295, CategoryId=4294967295 "
              "WHERE TaskId=13");
    InsertRow(14, 6, "binned",
              "UPDATE TaskBase SET RemovingToRecycleTime=" + std::to_string(5LL << 24) +
                  ", TotalSendSize=5, TotalUploadSize=10 WHERE TaskId=14");
    InsertRow(15, 6, "small",
              "UPDATE TaskBase SET TotalSendSize=9, TotalUploadSize=3 WHERE TaskId=15");
    Open();
    auto tasks = Load();
    ASSERT_EQ(tasks.size(), 6u);
    struct Case {
        LONGLONG id;
        ULONG status;
        HRESULT inRecycle;
        ULONGLONG sent;
    };
    const Case cases[] = {
        {10, TS_Stopped, S_FALSE, 0}, {11, TS_Succeeded, S_FALSE, 0}, {12, TS_Stopped, S_FALSE, 0},
        {13, TS_Stopped, S_FALSE, 0}, {14, TS_Stopped, S_OK, 10},     {15, TS_Stopped, S_FALSE, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        IP2spTask* task = tasks[c.id].get();
        ASSERT_NE(task, nullptr);
        ULONG status = 0;
        task->GetStatus(&status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(task->IsInRecycle(), c.inRecycle);
        EXPECT_EQ(task->IsCommited(), S_OK);
        com_ptr<ITaskStatusDetail> detail;
        ASSERT_EQ(task->GetStatusDetail(detail.put()), S_OK);
        ULONGLONG sent = 0;
        detail->GetTotalSendSize(&sent);
        EXPECT_EQ(sent, c.sent);
    }
    com_ptr<IManagedTask> managed;
    tasks[13]->QueryInterface(IID_IManagedTask, managed.put_void());
    EXPECT_EQ(managed->GetTaskCategoryId(), -1);
    // The loaded tasks are the manager's.
    com_ptr<ITask> looked;
    EXPECT_EQ(manager_->GetTaskFromId(11, 0, looked.put()), S_OK);
    EXPECT_EQ(tasks[10]->RemoveToRecycle(), S_OK);
    ULONG status = 0;
    managed->SetTaskStatus(TS_Started);
    tasks[13]->GetStatus(&status);
    EXPECT_EQ(tasks[13]->RemoveToRecycle(), kTaskStatusRefused);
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

// Rows of an older file get the columns the upgrade adds as NULL: they load as a new task's
// values (a retry time of 0 would fail a slow download at once, special type 0 is a priority).
TEST_F(DownloadTaskTest, ColumnsAddedByTheUpgradeLoadANewTasksValues) {
    const struct {
        const wchar_t* table;
        const wchar_t* column;
        int version;
    } layouts[] = {
        {L"TaskBase", L"SpecialType", 3},
        {L"P2spTask", L"RetryTime", 0},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(platform::WideToUtf8(layout.table));
        Close();
        std::filesystem::remove(HostFile());
        {
            testing::BoundFile file(HostFile());
            for (const wchar_t* table : {L"TaskBase", L"P2spTask"}) {
                const bool older = std::wstring(table) == layout.table;
                ASSERT_TRUE(
                    file.Exec(testing::CreateText(table, table, older ? layout.column : nullptr)));
            }
            ASSERT_TRUE(
                file.Exec("CREATE TABLE Module(Name TEXT,Version INTEGER,"
                          "CompatibleVersion INTEGER)"));
            ASSERT_TRUE(file.Exec("INSERT INTO Module VALUES('" +
                                  platform::WideToUtf8(layout.table) + "'," +
                                  std::to_string(layout.version) + ",0)"));
            ASSERT_TRUE(
                file.Exec("INSERT INTO TaskBase(TaskId,Type,Status,Name) "
                          "VALUES(30,1,6,'old.bin')"));
            ASSERT_TRUE(file.Exec("INSERT INTO P2spTask(TaskId) VALUES(30)"));
        }
        Open();
        auto tasks = Load();
        ASSERT_EQ(tasks.size(), 1u);
        IP2spTask* task = tasks[30].get();
        ASSERT_NE(task, nullptr);
        LONG special = 0;
        ULONG retry = 0;
        EXPECT_EQ(task->GetSpecialType(&special), S_OK);
        EXPECT_EQ(task->GetRetryTime(&retry), S_OK);
        EXPECT_EQ(special, -1);
        EXPECT_EQ(retry, 120u);
    }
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
    EXPECT_EQ(Text([&](BSTR* o) { return Load()[20]->GetName(o); }), L"b.txt");
}

TEST(UserDataTree, SavedFormRoundTripsAndDamageLeavesTheNodeAlone) {
    com_ptr<IZUDataNode> root;
    ASSERT_EQ(CreateZuDataObject(CLSID_ZUDataTree, IID_IZUDataNode, root.put_void()), S_OK);
    auto child = [](IZUDataNode* node, const wchar_t* name) {
        BSTR text = SysAllocString(name);
        VARIANT v;
        VariantInit(&v);
        node->GetChild(text, &v);
        SysFreeString(text);
        com_ptr<IZUDataNode> out;
        v.pdispVal->QueryInterface(IID_IZUDataNode, out.put_void());
        VariantClear(&v);
        return out;
    };
    child(root.get(), L"big")->PutInt64(-0x123456789ALL);
    BSTR text = SysAllocString(L"\u00e9t\u00e9 {1:}");
    child(child(root.get(), L"g\u00e9").get(), L"s")->PutString(text);
    SysFreeString(text);
    LONG narrow = 7;
    EXPECT_EQ(child(root.get(), L"big")->GetInt(&narrow), DISP_E_OVERFLOW);
    EXPECT_EQ(narrow, 0);

    BSTR saved = nullptr;
    ASSERT_EQ(root->SaveToString(&saved), S_OK);
    const std::string bytes(reinterpret_cast<const char*>(saved), SysStringByteLen(saved));
    SysFreeString(saved);

    com_ptr<IZUDataNode> copy;
    ASSERT_EQ(CreateZuDataObject(CLSID_ZUDataTree, IID_IZUDataNode, copy.put_void()), S_OK);
    ASSERT_EQ(copy->LoadFromString(bytes.data(), static_cast<ULONG>(bytes.size())), S_OK);
    LONGLONG wide = 0;
    EXPECT_EQ(child(copy.get(), L"big")->GetInt64(&wide), S_OK);
    EXPECT_EQ(wide, -0x123456789ALL);
    EXPECT_EQ(Text([&](BSTR* o) {
                  return child(child(copy.get(), L"g\u00e9").get(), L"s")->GetString(o);
              }),
              L"\u00e9t\u00e9 {1:}");
    BSTR again = nullptr;
    ASSERT_EQ(copy->SaveToString(&again), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again), SysStringByteLen(again)), bytes);
    SysFreeString(again);

    // Every cut, a length past the end, a bad tag and a nesting beyond 100 levels are refused,
    // and the node keeps what it held.
    std::vector<std::string> damaged;
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        damaged.push_back(bytes.substr(0, cut));
    }
    damaged.push_back("s99:ab0{}");
    damaged.push_back("x0{}");
    damaged.push_back("n1{1:an0{}");
    damaged.push_back("n0{}trailing");
    damaged.push_back("n18446744073709551615{}");
    std::string deep;
    for (int i = 0; i < 102; ++i) {
        deep += "n1{1:a";
    }
    damaged.push_back(deep + "n0{}" + std::string(102, '}'));
    for (const std::string& bad : damaged) {
        EXPECT_EQ(copy->LoadFromString(bad.data(), static_cast<ULONG>(bad.size())), E_INVALIDARG)
            << bad;
    }
    LONG count = 0;
    copy->GetChildCount(&count);
    EXPECT_EQ(count, 2);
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
