/*
 * Tests the software manager singleton over the seeded storage catalogue. Each test gets the
 * manager from `GetInstance`, which opens `Software.dat` in the data folder given to `SetFolders`.
 * The tests check that requests reach the member window and that version rows loaded on that
 * window become readable through `FindLocalSoftware`. `SetUp` must set the folders before any
 * `GetInstance` call. `TearDown` runs `Exit`, which drops the instance and its catalogue
 * registration, so every test begins with no manager. `Send` calls the message map directly rather
 * than posting, so its result and handled flag can be checked at once.
 */
#include "softmgr/software_mgr.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <thread>

#include "platform/testing/pump.h"
#include "storage/tests/support/catalogue_fixture.h"

namespace {

using storage::testing::CatalogueFixture;
using storage::testing::kCatalogueWait;

// The manager over the small keyed catalogue of the storage tests.
class SoftwareMgrTest : public CatalogueFixture {
  protected:
    // The base fixture creates the catalogue and `Seed` fills it before the manager can open it;
    // the version rows the tests expect for id 12 come from this seed.
    void SetUp() override {
        CatalogueFixture::SetUp();
        Seed();
        // Must come before the first `GetInstance`, since that call opens `dataDir_ +
        // L"\\Software.dat"`.
        CSoftwareMgr::SetFolders(dataDir_, profilesDir_);
    }
    void TearDown() override {
        // `Exit` clears the instance pointer and the storage catalogue manager, as the shutdown
        // test checks, so the next test's `GetInstancePtr` starts at null.
        CSoftwareMgr::Exit();
        // Empty folders leave no path behind from this test's machine for the next one.
        CSoftwareMgr::SetFolders(L"", L"");
        CatalogueFixture::TearDown();
    }
    // `result` starts at -1, so a handler that leaves it alone shows up as -1 rather than a chance
    // 0. The `expectHandled` flag is what the map must report for this message on `mapId`.
    static LRESULT Send(CSoftwareMgr* manager, UINT message, WPARAM wParam, DWORD mapId,
                        BOOL expectHandled = TRUE) {
        LRESULT result = -1;
        EXPECT_EQ(manager->ProcessWindowMessage(manager->GetMessageWindow()->Handle(), message,
                                                wParam, 0, result, mapId),
                  expectHandled);
        return result;
    }
};

// The first `GetInstance` creates the manager, gives it a message window and an open catalogue,
// and registers it with storage. Later calls hand back the same object and the same window.
TEST_F(SoftwareMgrTest, GetInstanceMakesAndStartsOneManager) {
    // `GetInstancePtr` only reads the instance and never creates one, so before the first
    // `GetInstance` it is null.
    EXPECT_EQ(CSoftwareMgr::GetInstancePtr(), nullptr);
    CSoftwareMgr* manager = CSoftwareMgr::GetInstance();
    ASSERT_NE(manager, nullptr);
    const HWND window = manager->GetMessageWindow()->Handle();
    EXPECT_NE(window, nullptr);
    EXPECT_TRUE(manager->CatalogueOpen().opened);
    EXPECT_EQ(manager->CatalogueOpen().path, dataDir_ + L"\\Software.dat");
    EXPECT_EQ(storage::GetCatalogueManager(), manager);

    EXPECT_EQ(CSoftwareMgr::GetInstance(), manager);
    EXPECT_EQ(CSoftwareMgr::GetInstancePtr(), manager);
    EXPECT_EQ(manager->GetMessageWindow()->Handle(), window);

    ISoftwareMgr* asInterface = nullptr;
    ASSERT_EQ(manager->QueryInterface(IID_ISoftwareMgr, reinterpret_cast<void**>(&asInterface)),
              S_OK);
    // Gives back the reference that the successful `QueryInterface` added.
    asInterface->Release();
    void* other = nullptr;
    EXPECT_EQ(manager->QueryInterface(IID_IDispatch, &other), E_NOINTERFACE);
}

TEST_F(SoftwareMgrTest, VersionRowsRequestFillsWhatInstallWorkersRead) {
    CSoftwareMgr* manager = CSoftwareMgr::GetInstance();
    // The list starts with one default record, so the size check below proves that found rows are
    // appended and not assigned.
    SoftwareRecordList rows(1);
    EXPECT_FALSE(manager->FindLocalSoftware(12, rows));
    // The load for version 12 runs on the member window, not in this call, so the rows appear only
    // after messages are pumped.
    manager->PostMessageToMemberWindow(12);
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return manager->FindLocalSoftware(12, rows); },
                                             kCatalogueWait));
    ASSERT_EQ(rows.size(), 2u);  // appended to what the list held
    EXPECT_EQ(rows[1],
              (SoftwareRecord{1, L"file", L"p", L"k", L"e", L"f", L"v", L"op", 2, L"val", 1, 12}));
    // Only version 12 was requested, so version 13 stays absent.
    EXPECT_FALSE(manager->FindLocalSoftware(13, rows));
}

TEST_F(SoftwareMgrTest, MessageMapHandlesRequestsOnMapZeroOnly) {
    CSoftwareMgr* manager = CSoftwareMgr::GetInstance();
    // Another map id handles nothing, not even the requests.
    for (UINT message : {UINT{WM_TIMER}, kSoftMgrLoadSoftverExpBySoftverId,
                         kSoftMgrQuerySoftwareInfoBySoftverId}) {
        // On map id 1 even the manager's own request messages report unhandled.
        Send(manager, message, 12, 1, FALSE);
    }
    EXPECT_EQ(Send(manager, WM_TIMER, 0, 0), 0);
    // Unknown messages go on to the hub, which does not take them either.
    Send(manager, WM_USER + 200, 0, 0, FALSE);
    EXPECT_EQ(Send(manager, kSoftMgrQuerySoftwareInfoBySoftverId, 12, 0), 0);
    EXPECT_EQ(Send(manager, kSoftMgrQuerySoftwareWithVersion, 1, 0), 0);
    EXPECT_EQ(Send(manager, kSoftMgrLoadSoftverExpBySoftwareId, 1, 0), S_OK);
    // The request returns `S_OK` at once, and the rows for version 13 arrive later through the
    // member window.
    EXPECT_EQ(Send(manager, kSoftMgrLoadSoftverExpBySoftverId, 13, 0), S_OK);
    SoftwareRecordList rows;
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return manager->FindLocalSoftware(13, rows); },
                                             kCatalogueWait));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].type, L"reguninst");
}

TEST_F(SoftwareMgrTest, ShutdownWithoutImportWorkersStopsEverything) {
    CSoftwareMgr* manager = CSoftwareMgr::GetInstance();
    // `Shutdown` destroys the message window, so its handle reads null afterwards.
    manager->Shutdown();
    EXPECT_EQ(manager->GetMessageWindow()->Handle(), nullptr);
    // The exit step after an explicit stop runs the stop again harmlessly.
    CSoftwareMgr::Exit();
    EXPECT_EQ(CSoftwareMgr::GetInstancePtr(), nullptr);
    EXPECT_EQ(storage::GetCatalogueManager(), nullptr);
}

TEST_F(SoftwareMgrTest, UnopenableCatalogueFailsInitButKeepsTheManager) {
    // A stored data version of 5 lets the failed open below show that it writes "0" back.
    SetSetting(L"DBDataVersion", L"Version", L"5");
    // The catalogue folder does not exist, so the open inside `GetInstance` fails.
    CSoftwareMgr::SetFolders(dataDir_ + L"\\missing\\folder", profilesDir_);
    CSoftwareMgr* manager = CSoftwareMgr::GetInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_FALSE(manager->CatalogueOpen().opened);
    EXPECT_EQ(Setting(L"DBDataVersion", L"Version"), L"0");
    // The failed open still leaves the instance in place, and a later `GetInstance` returns it
    // rather than building another.
    EXPECT_EQ(CSoftwareMgr::GetInstance(), manager);
}

// A catalogue locked elsewhere at start-up answers with that reason while the lock stands; a
// query then goes on to its batch, which opens the file on the worker once the lock is gone.
TEST_F(SoftwareMgrTest, CatalogueLockedAtStartIsOpenedOnceTheLockIsGone) {
    SetSetting(L"Catalogue", L"BusyWaitMs", L"100");
    // The fixture's own connection holds an exclusive lock, so the manager's open at start-up
    // meets a locked file.
    ASSERT_EQ(sqlite3_exec(database_.Handle(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
              SQLITE_OK);
    CSoftwareMgr* manager = CSoftwareMgr::GetInstance();
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(manager->CatalogueState(), storage::kStorageLocked);
    // The cast reaches `OpenFailure`, which keeps the reason the last open failed.
    auto* catalogue = static_cast<storage::CCatalogueDatabase*>(manager->GetCatalogueDatabase());
    EXPECT_EQ(catalogue->OpenFailure(), storage::kStorageLocked);
    ASSERT_EQ(sqlite3_exec(database_.Handle(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    // Returns `S_OK` at once with no callback. Its batch opens the file on the worker, and the
    // pump below waits for that.
    EXPECT_EQ(manager->LoadDBVersion(nullptr, 0), S_OK);
    ASSERT_TRUE(platform::testing::PumpUntil([&] { return catalogue->OpenFailure() == S_OK; },
                                             kCatalogueWait));
    EXPECT_EQ(manager->UsableCatalogue(), S_OK);
    EXPECT_EQ(manager->CatalogueState(), S_OK);
}

// Install workers read the version rows while the user-interface thread stores more.
TEST_F(SoftwareMgrTest, VersionRowsAreReadSafelyWhileStored) {
    CSoftwareMgr* manager = CSoftwareMgr::GetInstance();
    // The worker probes every 97th id while this thread stores ids 1 to 2000, two default records
    // each. Reads and stores therefore overlap for the whole loop.
    constexpr int kVersions = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    std::thread worker([&] {
        while (!done.load()) {
            for (int id = 1; id <= kVersions; id += 97) {
                SoftwareRecordList rows;
                if (manager->FindLocalSoftware(id, rows)) {
                    ++found;
                }
            }
        }
    });
    for (int id = 1; id <= kVersions; ++id) {
        manager->StoreVersionRules(SoftwareRecordList(2), id);
    }
    // The flag stops the worker loop, and the join makes sure no read is still running before the
    // final check.
    done = true;
    worker.join();
    SoftwareRecordList rows;
    EXPECT_TRUE(manager->FindLocalSoftware(kVersions, rows));
    EXPECT_EQ(rows.size(), 2u);
}

}  // namespace
