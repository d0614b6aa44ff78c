/*
 * Exercises the manager object through its COM interface, mostly against one fixture instance per
 * test whose recorder_ is already attached and whose Take() returns and clears the event lines
 * heard so far. Table-driven tests run their rows in order, so later rows depend on the state
 * earlier rows left. Asynchronous work such as task loads and the timer is awaited with PumpUntil,
 * which pumps messages until a predicate holds or kWait runs out. Object() reaches the concrete
 * CTessary behind an interface so tests can install hooks for row handling and ticks, and can call
 * stamp and id generation directly.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "download/core/base/enumerators.h"
#include "download/core/tasks/storage_transaction.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/stub_category.h"
#include "download/core/tests/support/stub_task.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "download/core/tests/support/tessary_fixture.h"
#include "download/core/tests/support/tessary_support.h"
#include "download/core/views/batch_operation_journal.h"
#include "download/core/views/category_mgr.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/debug.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"
#include "storage/sqlite_text.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using Rows = std::vector<std::vector<std::wstring>>;
using testing::FakeView;
using testing::kWait;
using testing::Object;
using testing::Recorder;
using testing::TessaryTest;

TEST_F(TessaryTest, SettersFireTheirPropertyIdsAndRefuseWhatIsUnchanged) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    // Initialize must succeed first; Take() then discards its Initialized event so each row below
    // sees only the events of its own call.
    recorder_->Take();
    // One row per setter call: its expected result and the exact event lines the recorder must
    // hear, empty when nothing fires.
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT expected;
        std::vector<std::string> events;
    };
    // Rows capture the raw interface pointer; manager_ is a fixture member, so it lives for the
    // whole loop.
    ITessary* m = manager_.get();
    // Rows build on each other: each "same" row repeats the row before it, so S_FALSE there means
    // the value is already held. The partner id and download limit expect S_OK and an event even
    // on a repeat, the plugin id changes with no event, and the first journal end returns S_FALSE
    // yet still fires property 16.
    const std::vector<Case> cases = {
        {"version", [m] { return m->SetProductVersion(L"1.2"); }, S_OK, {"PropertyChanged 0"}},
        {"same version", [m] { return m->SetProductVersion(L"1.2"); }, S_FALSE, {}},
        {"null version", [m] { return m->SetProductVersion(nullptr); }, E_INVALIDARG, {}},
        {"flag", [m] { return m->SetProductFlag(4); }, S_OK, {"PropertyChanged 1"}},
        {"same flag", [m] { return m->SetProductFlag(4); }, S_FALSE, {}},
        {"partner", [m] { return m->SetPartnerId(L"p"); }, S_OK, {"PropertyChanged 2"}},
        {"same partner", [m] { return m->SetPartnerId(L"p"); }, S_OK, {"PropertyChanged 2"}},
        {"ports", [m] { return m->SetListenPort(1, 2); }, S_OK, {"PropertyChanged 3"}},
        {"same ports", [m] { return m->SetListenPort(1, 2); }, S_FALSE, {}},
        {"one port", [m] { return m->SetListenPort(1, 3); }, S_OK, {"PropertyChanged 3"}},
        {"language", [m] { return m->SetCurrentLanguage(L"en"); }, S_OK, {"PropertyChanged 7"}},
        {"same language", [m] { return m->SetCurrentLanguage(L"en"); }, S_FALSE, {}},
        {"null language", [m] { return m->SetCurrentLanguage(nullptr); }, E_INVALIDARG, {}},
        {"download", [m] { return m->SetDownloadSpeedLimit(5); }, S_OK, {"PropertyChanged 9"}},
        {"same download", [m] { return m->SetDownloadSpeedLimit(5); }, S_OK, {"PropertyChanged 9"}},
        {"no limit",
         [m] { return m->SetDownloadSpeedLimit(0xFFFFFFFFu); },
         S_OK,
         {"PropertyChanged 9"}},
        {"default upload", [m] { return m->SetUploadSpeedLimit(-1, 0x100000); }, S_FALSE, {}},
        {"upload", [m] { return m->SetUploadSpeedLimit(1, 2); }, S_OK, {"PropertyChanged 10"}},
        {"plugin", [m] { return m->SetPluginId(L"x"); }, S_OK, {}},
        {"null plugin", [m] { return m->SetPluginId(nullptr); }, E_INVALIDARG, {}},
        {"default limit", [m] { return m->SetStartedTaskLimit(5); }, S_FALSE, {}},
        {"limit", [m] { return m->SetStartedTaskLimit(3); }, S_OK, {"PropertyChanged 15"}},
        {"journal", [m] { return m->StartBatchOperationJournal(); }, S_OK, {"PropertyChanged 16"}},
        {"journal again", [m] { return m->StartBatchOperationJournal(); }, S_FALSE, {}},
        {"journal end",
         [m] { return m->EndBatchOperationJournal(); },
         S_FALSE,
         {"PropertyChanged 16"}},
        {"journal end again", [m] { return m->EndBatchOperationJournal(); }, S_FALSE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drains the debug traces left by earlier calls so only this call's traces are filtered
        // below.
        platform::TakeDebugTraces();
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(recorder_->Take(), c.events);
        std::vector<std::wstring> traces;
        // Keeps only the traces written when a property change is fired; any other trace lines of
        // the call are ignored.
        for (const std::wstring& trace : platform::TakeDebugTraces()) {
            if (trace.find(L"FireTessaryPropertyChanged") != std::wstring::npos) {
                traces.push_back(trace);
            }
        }
        // Each fired event must leave exactly one such trace.
        ASSERT_EQ(traces.size(), c.events.size());
        if (!traces.empty()) {
            // substr(16) strips the 16 characters of "PropertyChanged " so only the id remains;
            // for "PropertyChanged 9" the trace must end in "ChangedProperty = 9".
            EXPECT_EQ(traces[0],
                      L"CTessaryEventFirer::FireTessaryPropertyChanged : ChangedProperty = " +
                          platform::Utf8ToWide(c.events[0].substr(16)));
        }
    }

    // The getters read back the state the table left: plugin "x" though its setter fired nothing,
    // ports (1, 3) from the "one port" row, and 0xFFFFFFFF from "no limit".
    BSTR text = nullptr;
    ASSERT_EQ(manager_->GetPluginId(&text), S_OK);
    EXPECT_STREQ(text, L"x");
    SysFreeString(text);
    USHORT first = 0;
    USHORT second = 0;
    ASSERT_EQ(manager_->GetListenPort(&first, &second), S_OK);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 3);
    ULONG limit = 0;
    ASSERT_EQ(manager_->GetDownloadSpeedLimit(&limit), S_OK);
    EXPECT_EQ(limit, 0xFFFFFFFFu);
}

TEST_F(TessaryTest, OutPointersAreCheckedPerSlot) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    // A BSTR slot that already holds text; getters must refuse it and leave it untouched, checked
    // after the loop.
    BSTR filled = SysAllocString(L"held");
    // A non-null IUnknown slot, showing that an out slot must be null on entry, not merely a valid
    // address.
    IUnknown* heldUnknown = manager_.get();
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT expected;
    };
    ITessary* m = manager_.get();
    // Each out parameter is checked on its own: a null pointer, or a pointer whose slot is already
    // filled, yields E_INVALIDARG. Rows that need the held values capture by reference; the rest
    // capture only the interface pointer.
    const std::vector<Case> cases = {
        {"helper null", [m] { return m->GetNetworkSettingAndStatusHelper(nullptr); }, E_INVALIDARG},
        {"helper set", [&] { return m->GetNetworkSettingAndStatusHelper(&heldUnknown); },
         E_INVALIDARG},
        {"helper",
         [m] {
             // With a clean slot the call gets past the argument check and reports E_FAIL instead.
             IUnknown* out = nullptr;
             return m->GetNetworkSettingAndStatusHelper(&out);
         },
         E_FAIL},
        {"path null", [m] { return m->GetStoragePath(nullptr); }, E_INVALIDARG},
        {"version null", [m] { return m->GetProductVersion(nullptr); }, E_INVALIDARG},
        {"version set", [&] { return m->GetProductVersion(&filled); }, E_INVALIDARG},
        {"language set", [&] { return m->GetCurrentLanguage(&filled); }, E_INVALIDARG},
        {"partner set", [&] { return m->GetPartnerId(&filled); }, E_INVALIDARG},
        {"plugin set", [&] { return m->GetPluginId(&filled); }, E_INVALIDARG},
        {"flag null", [m] { return m->GetProductFlag(nullptr); }, E_INVALIDARG},
        {"ports null",
         [m] {
             USHORT port = 0;
             // One good port slot is not enough; the null second slot alone rejects the call.
             return m->GetListenPort(&port, nullptr);
         },
         E_INVALIDARG},
        {"upload null",
         [m] {
             LONG value = 0;
             // Likewise the null first slot rejects the call though the second is valid.
             return m->GetUploadSpeedLimit(nullptr, &value);
         },
         E_INVALIDARG},
        {"download null", [m] { return m->GetDownloadSpeedLimit(nullptr); }, E_INVALIDARG},
        {"limit null", [m] { return m->GetStartedTaskLimit(nullptr); }, E_INVALIDARG},
        {"peer null", [m] { return m->GetPeerId(nullptr); }, E_INVALIDARG},
        {"upload speed",
         [m] {
             ULONG value = 0;
             // A valid slot still gets E_NOTIMPL, so this result is not an argument error.
             return m->GetGlobalUploadSpeed(&value);
         },
         E_NOTIMPL},
        {"refresh", [m] { return m->Refresh(); }, E_NOTIMPL},
        {"parse private null", [m] { return m->ParseGaldrenPrivateUrl(L"galdren://x", nullptr); },
         E_INVALIDARG},
        {"parse private set", [&] { return m->ParseGaldrenPrivateUrl(L"galdren://x", &filled); },
         E_INVALIDARG},
        {"url info null", [m] { return m->CreateUrlInfoSetting(nullptr); }, E_INVALIDARG},
        {"parse url null", [m] { return m->ParseUrl(L"http://a", nullptr); }, E_INVALIDARG},
        {"make url null", [m] { return m->MakeUrl(nullptr, nullptr); }, E_INVALIDARG},
        {"file name set", [&] { return m->ParseFileNameFromUrlPath(L"http://a/b", &filled); },
         E_INVALIDARG},
        {"proxy null", [m] { return m->CreateProxyInfoSetting(nullptr); }, E_INVALIDARG},
        {"create task null",
         [m] {
             IP2spTask* out = nullptr;
             // The out slot here is valid and clean, so the refusal comes from the other
             // arguments.
             return m->CreateP2spTask(L"u", nullptr, L"p", L"n", L"d", L"", 0, 0, 0, nullptr,
                                      nullptr, 0, 0, &out);
         },
         E_INVALIDARG},
        {"find type 1",
         [m] {
             IP2spTask* out = nullptr;
             // Type 1 is refused even with a clean out slot.
             return m->FindTask(1, L"u", nullptr, 0, &out);
         },
         E_INVALIDARG},
        {"find null", [m] { return m->FindTask(0, L"u", nullptr, 0, nullptr); }, E_INVALIDARG},
        {"task from id null", [m] { return m->GetTaskFromId(0, 0, nullptr); }, E_INVALIDARG},
        {"task from unknown id",
         [m] {
             ITask* out = nullptr;
             // Id 5 was never handed out, so the lookup fails with E_FAIL rather than an argument
             // error.
             return m->GetTaskFromId(5, 0, &out);
         },
         E_FAIL},
        {"enum null", [m] { return m->EnumTask(0, nullptr); }, E_INVALIDARG},
        {"enum kind 6",
         [m] {
             IEnumTask* out = nullptr;
             // Kind 6 is refused even with a clean out slot.
             return m->EnumTask(6, &out);
         },
         E_INVALIDARG},
        {"transaction null", [m] { return m->CreateStorageTransaction(nullptr); }, E_INVALIDARG},
        {"category manager null", [m] { return m->GetCategoryMgr(nullptr); }, E_INVALIDARG},
        {"destroy null", [m] { return m->DestroyTask(nullptr, 0); }, E_INVALIDARG},
        {"private null", [m] { return m->IsGaldrenPrivateUrl(nullptr); }, E_INVALIDARG},
        {"private bare", [m] { return m->IsGaldrenPrivateUrl(L"galdren://"); }, S_FALSE},
        {"private", [m] { return m->IsGaldrenPrivateUrl(L"GALDREN://x"); }, S_OK},
        {"schema null", [m] { return m->IsSchemaSupported(nullptr); }, E_INVALIDARG},
        {"attach null", [m] { return m->AttachEvent(nullptr); }, E_INVALIDARG},
        {"detach null", [m] { return m->DetachEvent(nullptr); }, E_INVALIDARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    // None of the refused calls wrote into the held BSTR; it still reads "held" and is freed once
    // here.
    EXPECT_STREQ(filled, L"held");
    SysFreeString(filled);

    ICategoryMgr* categories = nullptr;
    // Once initialised, GetCategoryMgr hands out the same object the CTessary keeps, seen through
    // its ICategoryMgr interface.
    ASSERT_EQ(manager_->GetCategoryMgr(&categories), S_OK);
    EXPECT_EQ(categories, static_cast<ICategoryMgr*>(manager_->GetCategoryMgrObject()));
    // Starts at 1 so the check below proves the call wrote 0.
    ULONG speed = 1;
    EXPECT_EQ(manager_->GetGlobalDownloadSpeed(&speed), S_OK);
    EXPECT_EQ(speed, 0u);
}

TEST(TessaryShell, ClassFactoryAggregationAndModuleLock) {
    com_ptr<IClassFactory> factory;
    // The lock count is sampled after the factory is obtained, so later changes come from
    // instances alone.
    ASSERT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()), S_OK);
    const LONG before = TessaryModuleLockCount();

    // A Recorder serves as the outer object for aggregation; its ITessaryEvent base supplies the
    // IUnknown pointer.
    com_ptr<Recorder> outer(new Recorder);
    IUnknown* outerUnknown = static_cast<ITessaryEvent*>(outer.get());
    void* object = nullptr;
    // Aggregation that asks for anything but IUnknown is refused, and the out pointer is cleared.
    EXPECT_EQ(factory->CreateInstance(outerUnknown, IID_ITessary, &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    // A null out pointer gives E_POINTER even without an outer object.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITessary, nullptr), E_POINTER);

    // Aggregated: the inner unknown answers IUnknown; ITessary's IUnknown goes to the outer.
    com_ptr<IUnknown> inner;
    ASSERT_EQ(factory->CreateInstance(outerUnknown, IID_IUnknown, inner.put_void()), S_OK);
    // The live aggregated instance holds exactly one module lock.
    EXPECT_EQ(TessaryModuleLockCount(), before + 1);
    com_ptr<ITessary> tessary;
    ASSERT_EQ(inner->QueryInterface(IID_ITessary, tessary.put_void()), S_OK);
    com_ptr<IUnknown> identity;
    // Under aggregation ITessary answers IUnknown with the outer object, so the object's identity
    // is the outer's.
    ASSERT_EQ(tessary->QueryInterface(IID_IUnknown, identity.put_void()), S_OK);
    EXPECT_EQ(identity.get(), outerUnknown);
    // Every reference is dropped before the count is read again, so the instance is gone and its
    // lock released.
    tessary.reset();
    identity.reset();
    inner.reset();
    EXPECT_EQ(TessaryModuleLockCount(), before);

    // Plain: IUnknown and ITessary, nothing else.
    com_ptr<ITessary> plain;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, plain.put_void()), S_OK);
    com_ptr<ICategoryMgr> none;
    // The plain object exposes no ICategoryMgr, though GetCategoryMgr hands one out.
    EXPECT_EQ(plain->QueryInterface(IID_ICategoryMgr, none.put_void()), E_NOINTERFACE);
    // A null out pointer to QueryInterface gives E_POINTER.
    EXPECT_EQ(plain->QueryInterface(IID_ITessary, nullptr), E_POINTER);
}

TEST_F(TessaryTest, AttachAndDetachOverTheFiveLists) {
    // A FakeView implements none of the event interfaces, so neither attaching nor detaching finds
    // a list for it.
    com_ptr<FakeView> stranger(new FakeView(1, 1));
    EXPECT_EQ(manager_->AttachEvent(stranger.get()), kNoSinkListConcerned);
    EXPECT_EQ(manager_->DetachEvent(stranger.get()), kNoSinkListConcerned);
    // Twice attached, one entry: one event.
    EXPECT_EQ(manager_->AttachEvent(static_cast<ILoadTaskEvent*>(recorder_.get())), S_OK);
    // Detaching a sink that was never attached still succeeds.
    com_ptr<Recorder> never(new Recorder);
    EXPECT_EQ(manager_->DetachEvent(static_cast<ITessaryEvent*>(never.get())), S_OK);

    // A sink that detaches itself inside Initialized hears that one event only.
    com_ptr<Recorder> leaving(new Recorder);
    // detachFrom makes this Recorder detach itself from the manager while it handles Initialized.
    leaving->detachFrom = manager_.get();
    ASSERT_EQ(manager_->AttachEvent(static_cast<ITessaryEvent*>(leaving.get())), S_OK);
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    // This change fires property 1 after leaving has gone, so only recorder_ hears it.
    ASSERT_EQ(manager_->SetProductFlag(2), S_OK);
    EXPECT_EQ(leaving->Take(), (std::vector<std::string>{"Initialized"}));
    EXPECT_EQ(recorder_->Take(), (std::vector<std::string>{"Initialized", "PropertyChanged 1"}));
}

TEST_F(TessaryTest, LoadTaskReportsCompletionToItsSinkOrToNobody) {
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    // 99 is a sentinel the handler overwrites with the row count; the 0 awaited below shows the
    // load ran and returned no rows.
    std::size_t rows = 99;
    // The hook replaces the manager's handling of loaded rows, so it sees the record set whatever
    // sink was passed.
    Object(manager_).SetTaskRowHandler([&](const storage::RecordSet& set, ILoadTaskEvent*, ULONG) {
        rows = set.RowCount();
        return true;
    });
    // A null sink is accepted and the load still runs; there is nobody to tell when it ends.
    ASSERT_EQ(manager_->LoadTask(nullptr, 5), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return rows == 0; }, kWait));
    com_ptr<FakeView> notASink(new FakeView(1, 1));
    rows = 99;
    // An object that is not an ILoadTaskEvent is treated like no sink at all.
    ASSERT_EQ(manager_->LoadTask(notASink.get(), 5), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return rows == 0; }, kWait));

    com_ptr<Recorder> sink(new Recorder);
    // A real sink hears one Complete line once the pump has run the load; its last number echoes
    // the 9 passed here.
    ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 9), S_OK);
    ASSERT_TRUE(PumpUntil([&] { return !sink->lines.empty(); }, kWait));
    EXPECT_EQ(sink->Take(), (std::vector<std::string>{"Complete 0 9"}));
}

// A load or the category tree's load asked while no session runs (never opened, an opening
// that failed, a session closed) is never run: its caller hears a failure, never a success
// whose Complete never comes.
TEST_F(TessaryTest, ALoadAskedWithoutASessionIsAFailureToItsCaller) {
    // A storage folder that is a file: the opening fails.
    HANDLE file = CreateFileW(L"C:\\plain", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    // The moments run in order on one manager, each leaving it without a session: nothing yet, an
    // Initialize that fails on the file path, then an Initialize undone by Uninitialize.
    const std::vector<std::pair<const char*, std::function<void()>>> moments = {
        {"never opened", [] {}},
        {"opening failed", [&] { ASSERT_TRUE(FAILED(manager_->Initialize(L"C:\\plain", 0))); }},
        {"session closed",
         [&] {
             ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
             ASSERT_EQ(manager_->Uninitialize(0), S_OK);
         }},
    };
    // The category manager is fetched before any session, so its load is tried in every moment
    // through one pointer, released at the end.
    ICategoryMgr* categories = nullptr;
    ASSERT_EQ(manager_->GetCategoryMgr(&categories), S_OK);
    for (const auto& [name, reach] : moments) {
        SCOPED_TRACE(name);
        reach();
        com_ptr<Recorder> sink(new Recorder);
        EXPECT_TRUE(FAILED(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 4)));
        EXPECT_TRUE(
            FAILED(categories->LoadInitiallyAsync(static_cast<ICategoryMgrEvent*>(sink.get()), 5)));
    }
    categories->Release();
}

TEST_F(TessaryTest, TimerRunsTheTick) {
    CTessary& object = Object(manager_);
    ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
    int ticks = 0;
    // The hook counts each call and returns the real tick count, so timing stays normal while the
    // test sees the timer ask for a tick.
    object.SetTickSource([&] {
        ++ticks;
        return GetTickCount();
    });
    // The timer only fires while messages are pumped; one tick after Initialize is enough.
    ASSERT_TRUE(PumpUntil([&] { return ticks >= 1; }, kWait));
}

TEST(TessaryIds, TimeStampsCountWithinASecond) {
    com_ptr<ITessary> manager;
    // A manager that was never initialised is enough for stamp and id generation.
    EXPECT_EQ(testing::CreateTessary(manager), S_OK);
    CTessary& object = Object(manager);
    const std::uint64_t first = object.NextTimeStamp();
    const std::uint64_t second = object.NextTimeStamp();
    // The low 24 bits hold a counter below a part that moves with time: two stamps with the same
    // upper part differ by one in the counter, and a new upper part restarts it at 0.
    if ((first >> 24) == (second >> 24)) {
        EXPECT_EQ(second & 0xFFFFFF, (first & 0xFFFFFF) + 1);
    } else {
        EXPECT_EQ(second & 0xFFFFFF, 0u);
    }
    // Task ids on a fresh object start at 0 and rise by one per call.
    EXPECT_EQ(object.NextTaskId(), 0u);
    EXPECT_EQ(object.NextTaskId(), 1u);
}

}  // namespace
}  // namespace download
