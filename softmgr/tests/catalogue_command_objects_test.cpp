/*
 * Tests the command objects listed in kCatalogueCommandTable and how a command binds a result
 * sink. The first test makes every listed object, checks its command's kind, class id, tag and
 * whether it has a sink, then submits each one to the fixture's hub and waits for all of them to
 * come back. FakeManager and CategorySink count AddRef and Release, so the tests can read how many
 * references a command holds at each step. The later tests trace SetCallback and GetCallback on
 * the category-select command, then run a prepared command over seeded rows and check what its
 * sink hears.
 */
#include "softmgr/catalogue_command_objects.h"

#include <gtest/gtest.h>

#include <memory>

#include "storage/tests/support/catalogue_fixture.h"
#include "support/software_mgr_stub.h"

namespace {

using storage::IID_ICancelableCommand;
using storage::IID_ISerialCommand;
using storage::testing::CatalogueFixture;
using storage::testing::RecordingSink;

// A software manager stand-in that counts its references.
class FakeManager : public SoftwareMgrStub {
  public:
    virtual ~FakeManager() = default;
    // Answers IUnknown and ISoftwareMgr with the same pointer and adds a reference, as a
    // successful COM query must; any other id clears the out pointer and returns E_NOINTERFACE.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown || iid == IID_ISoftwareMgr) {
            *object = static_cast<ISoftwareMgr*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Both methods only count and never delete, so references always shows how many references a
    // command still holds on this object.
    ULONG AddRef() override { return static_cast<ULONG>(++references); }
    ULONG Release() override { return static_cast<ULONG>(--references); }
    int references = 0;
};

// The recording sink that also answers the category query's sink interface.
class CategorySink : public RecordingSink {
  public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        // Only the category sink id is answered here and every other id goes to RecordingSink, so
        // a plain RecordingSink is a sink of another kind that SetCallback has to refuse.
        if (iid == IID_ISoftallCategorySink) {
            *object = static_cast<storage::ICatalogueResultSink*>(this);
            AddRef();
            return S_OK;
        }
        return RecordingSink::QueryInterface(iid, object);
    }
};

using CommandObjectsTest = CatalogueFixture;

TEST_F(CommandObjectsTest, EveryCommandIsSerialAndRunsOnTheSerialQueue) {
    // The table size is pinned at 40, so adding or removing a command means changing this number
    // too.
    ASSERT_EQ(kCatalogueCommandCount, 40u);
    // handedBack_ counts the commands the hub has returned; the wait at the end expects 40 more
    // than this starting value.
    const int before = handedBack_;
    for (std::size_t i = 0; i < kCatalogueCommandCount; ++i) {
        const CatalogueCommandInfo& info = kCatalogueCommandTable[i];
        SCOPED_TRACE(info.name);
        ICatalogueCommandObject* object = info.create();
        ASSERT_NE(object, nullptr);
        storage::CCatalogueDbCommand* command = object->Command();
        EXPECT_TRUE(command->IsKindOf(IID_ISerialCommand));
        EXPECT_FALSE(command->IsKindOf(IID_ICancelableCommand));
        EXPECT_TRUE(command->IsKindOf(*info.classId));
        EXPECT_EQ(command->GetClassId(), *info.classId);
        EXPECT_EQ(command->GetTag(), 0u);
        // With all outputs null, GetCallback returns whether the command has a result sink, which
        // has to match whether the table entry names a sink id.
        EXPECT_EQ(object->GetCallback(nullptr, nullptr, nullptr), info.sinkId != nullptr);
        // A command the free processor took would fail its start instead of coming back.
        ASSERT_EQ(hub_->Submit(command), S_OK);
    }
    // Every submitted command has to come back; the wait fails if even one is kept or lost.
    EXPECT_TRUE(WaitHandedBack(before + static_cast<int>(kCatalogueCommandCount)));
}

TEST_F(CommandObjectsTest, SetCallbackBindsOnlyAnAnsweringSink) {
    FakeManager manager;
    CategorySink sink;
    RecordingSink stranger;  // answers IUnknown only
    std::unique_ptr<CSelectSoftallCategoryCommand> command(
        CSelectSoftallCategoryCommand::CreateInstance());
    ASSERT_NE(command, nullptr);

    // A sink that answers the category sink interface is bound, which takes one reference on the
    // sink and one on the manager.
    EXPECT_EQ(command->SetCallback(static_cast<IUnknown*>(&sink), &manager, 0x52), TRUE);
    EXPECT_EQ(command->Sink(), &sink);
    EXPECT_EQ(sink.references, 1);
    EXPECT_EQ(manager.references, 1);

    IUnknown* gotSink = nullptr;
    IUnknown* gotManager = nullptr;
    DWORD cookie = 0;
    // GetCallback hands out references of its own, which is why both are released right after the
    // checks.
    EXPECT_EQ(command->GetCallback(&gotSink, &gotManager, &cookie), TRUE);
    EXPECT_EQ(gotSink, static_cast<IUnknown*>(&sink));
    EXPECT_EQ(gotManager, static_cast<IUnknown*>(&manager));
    EXPECT_EQ(cookie, 0x52u);
    gotSink->Release();
    gotManager->Release();

    // A sink of another kind: refused, the command goes on without a sink, manager and
    // cookie stay.
    EXPECT_EQ(command->SetCallback(static_cast<IUnknown*>(&stranger), nullptr, 9), FALSE);
    // The refused bind let go of the earlier sink, so its count is back to 0, and the stranger
    // never got a reference; the manager and cookie from the first bind stay.
    EXPECT_EQ(command->Sink(), nullptr);
    EXPECT_EQ(sink.references, 0);
    EXPECT_EQ(stranger.references, 0);
    EXPECT_EQ(command->GetCallback(&gotSink, &gotManager, &cookie), TRUE);
    EXPECT_EQ(gotSink, nullptr);
    EXPECT_EQ(gotManager, static_cast<IUnknown*>(&manager));
    EXPECT_EQ(cookie, 0x52u);
    gotManager->Release();

    // A null sink clears everything.
    EXPECT_EQ(command->SetCallback(nullptr, &manager, 7), TRUE);
    // A null sink drops the manager reference and resets the cookie to 0, even though a manager
    // and 7 were passed in.
    EXPECT_EQ(manager.references, 0);
    EXPECT_EQ(command->GetCallback(&gotSink, &gotManager, &cookie), TRUE);
    EXPECT_EQ(gotSink, nullptr);
    EXPECT_EQ(gotManager, nullptr);
    EXPECT_EQ(cookie, 0u);

    // Commands without a result sink bind nothing.
    std::unique_ptr<CSelectSoftwareInfoBySoftverIdCommand> info(
        CSelectSoftwareInfoBySoftverIdCommand::CreateInstance());
    // A command without a result sink refuses any sink and takes no reference on it.
    EXPECT_EQ(info->SetCallback(static_cast<IUnknown*>(&sink), &manager, 1), FALSE);
    EXPECT_EQ(sink.references, 0);
}

TEST_F(CommandObjectsTest, BoundSinkHearsTheRowsWithManagerAndCookie) {
    Seed();
    FakeManager manager;
    CategorySink sink;
    // The sink is given the manager's ISoftwareMgr pointer and the cookie 0x77 that SetCallback
    // passes below, as the context it expects to be handed.
    sink.expected1 = reinterpret_cast<storage::SinkContext>(static_cast<ISoftwareMgr*>(&manager));
    sink.expected2 = 0x77;
    CSelectSoftallCategoryCommand* command = nullptr;
    // A null out pointer is refused with E_POINTER.
    EXPECT_EQ(CSelectSoftallCategoryCommand::CreateAndPrepare(nullptr), E_POINTER);
    ASSERT_EQ(CSelectSoftallCategoryCommand::CreateAndPrepare(&command), S_OK);
    ASSERT_TRUE(command->SetCallback(static_cast<IUnknown*>(&sink), &manager, 0x77));
    ASSERT_TRUE(Run({command}));
    EXPECT_EQ(sink.calls, (std::vector<std::wstring>{L"category 1 Tools 0 1 3",
                                                     L"category 2 Games 0 2 1", L"complete 0"}));
    // The finished command let go of both.
    EXPECT_EQ(sink.references, 0);
    EXPECT_EQ(manager.references, 0);
}

}  // namespace
