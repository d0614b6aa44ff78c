// A manager over a task file whose writes fail on the task-database worker: the fault seam's
// plans for the task file, and a fixture that starts, stops and renews the manager and looks up
// its tasks. Shared by the write-failure test programs (each includes it once).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "download/core/tests/support/tessary_support.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/testing/pump.h"
#include "storage/database.h"
#include "storage/fault_vfs.h"

namespace download::testing {

using platform::com_ptr;
using platform::testing::PumpUntil;

constexpr auto kWait = std::chrono::milliseconds(20000);
constexpr char kNoFault[] = "watch:TaskDb.dat";

// Every kind of fault the seam plays on the task file, with what the caller is told.
struct Fault {
    const char* name;
    const char* plan;
    HRESULT told;
};
const Fault kFaults[] = {
    {"a full disk", "full:TaskDb.dat", storage::kStorageDiskFull},
    {"an I/O error", "ioerr:TaskDb.dat", storage::kStorageWriteFault},
    {"a journal that cannot be made", "nojournal:TaskDb.dat", storage::kStorageCannotOpen},
};

class TaskWriteFailureTest : public TaskDbTest {
  public:
    using TaskDbTest::HostFile;
    TaskWriteFailureTest() {
        EXPECT_TRUE(storage::SetStorageFault(kNoFault));
        EXPECT_EQ(CreateTessary(manager_), S_OK);
    }
    ~TaskWriteFailureTest() override {
        storage::SetStorageFault(kNoFault);
        manager_->Uninitialize(0);
    }

    // A new manager over an empty storage folder.
    void Fresh() {
        const std::string file = HostFile();
        const std::string folder = file.substr(0, file.rfind('/'));
        manager_->Uninitialize(0);
        manager_.reset();
        ASSERT_EQ(CreateTessary(manager_), S_OK);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    // Starts the manager on the storage folder with its category tree loaded.
    void Start(HRESULT expected = S_OK) {
        ASSERT_EQ(manager_->Initialize(kFolder, 0), expected);
        ASSERT_EQ(manager_->GetCategoryMgr(categories_.put()), S_OK);
        ASSERT_EQ(DrainCategories(categories_.get(), kWait), S_OK);
        ASSERT_EQ(categories_->GetRootCategory(root_.put()), S_OK);
    }
    HRESULT Stop() {
        root_.reset();
        categories_.reset();
        return manager_->Uninitialize(0);
    }
    // Pumps until every command submitted so far has been processed.
    void Drain() { ASSERT_EQ(DrainCategories(categories_.get(), kWait), S_OK); }

    com_ptr<IP2spTask> Create(const std::wstring& url) {
        com_ptr<IP2spTask> task;
        EXPECT_EQ(
            manager_->CreateP2spTask(url.c_str(), L"", L"C:\\data\\dl", L"f.bin", L"old", nullptr,
                                     FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        return task;
    }
    com_ptr<IP2spTask> Find(const std::wstring& url) {
        com_ptr<IP2spTask> found;
        manager_->FindTask(0, url.c_str(), nullptr, 0, found.put());
        return found;
    }
    bool Has(const std::wstring& url) { return Find(url).get() != nullptr; }
    // Loads the stored tasks.
    void LoadTasks() {
        bool done = false;
        struct Sink final : platform::com_object<ILoadTaskEvent> {
            explicit Sink(bool& flag) : done(flag) {}
            STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask*) override { return S_OK; }
            STDMETHODIMP Complete(ITessary*, HRESULT, ULONG) override {
                done = true;
                return S_OK;
            }
            bool& done;
        };
        com_ptr<Sink> sink(new Sink(done));
        ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 0), S_OK);
        ASSERT_TRUE(PumpUntil([&] { return done; }, kWait));
    }
    std::wstring Description(const std::wstring& url) {
        com_ptr<IP2spTask> task = Find(url);
        BSTR text = nullptr;
        if (!task || FAILED(task->GetDescription(&text))) {
            return L"<none>";
        }
        std::wstring value = text != nullptr ? text : L"";
        SysFreeString(text);
        return value;
    }
    com_ptr<ICategory> FirstChild() {
        com_ptr<ICategory> child;
        root_->GetChild(0, child.put());
        return child;
    }

    com_ptr<ITessary> manager_;
    com_ptr<ICategoryMgr> categories_;
    com_ptr<ICategory> root_;
};

// The password of a category ("<none>" where it cannot be read).
std::wstring PasswordOf(ICategory* category) {
    BSTR text = nullptr;
    if (category == nullptr || FAILED(category->GetPassword(&text))) {
        return L"<none>";
    }
    std::wstring value = text != nullptr ? text : L"";
    SysFreeString(text);
    return value;
}

}  // namespace download::testing
