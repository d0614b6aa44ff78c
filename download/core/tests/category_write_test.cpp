// Every category write the manager answers S_OK for reaches the task file, whichever road it
// comes by: in the first session, in a session after Uninitialize and Initialize again in
// the same process, and from a handler of the events that end a batch; a write that cannot
// be queued (a task file opened for queries only) fails its call and leaves the file as it
// was.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/tessary_fixture.h"
#include "download/core/views/category_mgr.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/testing/pump.h"
#include "support/task_db_fixture.h"
#include "support/tessary_support.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using Rows = std::vector<std::vector<std::wstring>>;
using testing::FakeTask;
using testing::FakeView;
using testing::kWait;
using testing::LoadSink;

// These are the ways a write can reach the manager. Only kReadOnlyFile expects the write to fail.
enum class Road { kFirstSession, kAfterReinitialize, kBatchEnd, kReadOnlyFile };

// Gives the road's name for the generated test names. Values outside the enum get an empty name.
const char* RoadName(Road road) {
    switch (road) {
        case Road::kFirstSession:
            return "FirstSession";
        case Road::kAfterReinitialize:
            return "AfterReinitialize";
        case Road::kBatchEnd:
            return "BatchEnd";
        case Road::kReadOnlyFile:
            return "ReadOnlyFile";
    }
    return "";
}

// A write on the tree "a", "b" under the root, with "c" under "a" (ids 0, 1, 2); `categories`
// is what the Category table then holds (CategoryId, ParentId, NextId, Name, IconIndex) and
// `views` the categories' views of other types than 2 (Type, CategoryId).
struct Write {
    // Name of the write, appended to the test name.
    const char* name;
    // Performs the write on the root and returns the first failing result or the last one.
    std::function<HRESULT(ICategory* root)> run;
    // Category rows expected in the file after the write, ordered by CategoryId.
    Rows categories;
    // CategoryView rows of a type other than 2 expected after the write.
    Rows views;
};

// MakeTree leaves these rows. Root children have parent -1, a links to b through NextId, and -1
// ends a sibling chain.
const Rows kTree = {{L"0", L"-1", L"1", L"a", L"0"},
                    {L"1", L"-1", L"-1", L"b", L"0"},
                    {L"2", L"0", L"-1", L"c", L"0"}};

// A failed GetChild fails the test through EXPECT_EQ, but the function still returns, possibly
// with a null child.
com_ptr<ICategory> Child(ICategory* parent, ULONG index) {
    com_ptr<ICategory> child;
    EXPECT_EQ(parent->GetChild(index, child.put()), S_OK);
    return child;
}

const Write kWrites[] = {
    {"CreateChild",
     [](ICategory* root) {
         // Index 1 puts the new category between a and b. The expected rows show a's NextId
         // becoming the new id 3, and 3 linking on to b.
         com_ptr<ICategory> made;
         const HRESULT hr = root->CreateChild(1, made.put());
         // SetName runs only if the create succeeded, so on the read-only road the first failure
         // is the one returned.
         return FAILED(hr) ? hr : made->SetName(L"n");
     },
     {{L"0", L"-1", L"3", L"a", L"0"},
      {L"1", L"-1", L"-1", L"b", L"0"},
      {L"2", L"0", L"-1", L"c", L"0"},
      {L"3", L"-1", L"1", L"n", L"0"}},
     {}},
    {"DestroyChild",
     [](ICategory* root) { return root->DestroyChild(1); },
     {{L"0", L"-1", L"-1", L"a", L"0"}, {L"2", L"0", L"-1", L"c", L"0"}},
     {}},
    {"InsertChild",
     [](ICategory* root) {
         // This is c, a's only child. Inserting it at root position 0 gives it parent -1 and
         // NextId 0, ahead of a.
         com_ptr<ICategory> c = Child(Child(root, 0).get(), 0);
         ICategory* moved[] = {c.get()};
         return root->InsertChild(moved, 1, 0);
     },
     {{L"0", L"-1", L"1", L"a", L"0"},
      {L"1", L"-1", L"-1", L"b", L"0"},
      {L"2", L"-1", L"0", L"c", L"0"}},
     {}},
    {"MoveChild",
     [](ICategory* root) {
         // Moving index 0 to 1 gives the order b, a: b now links to 0, and a ends the chain.
         const ULONG first[] = {0};
         return root->MoveChild(first, 1, 1);
     },
     {{L"0", L"-1", L"-1", L"a", L"0"},
      {L"1", L"-1", L"0", L"b", L"0"},
      {L"2", L"0", L"-1", L"c", L"0"}},
     {}},
    {"SetName",
     [](ICategory* root) { return Child(root, 1)->SetName(L"renamed"); },
     {{L"0", L"-1", L"1", L"a", L"0"},
      {L"1", L"-1", L"-1", L"renamed", L"0"},
      {L"2", L"0", L"-1", L"c", L"0"}},
     {}},
    {"SetIconIndex",
     [](ICategory* root) { return Child(root, 1)->SetIconIndex(4); },
     {{L"0", L"-1", L"1", L"a", L"0"},
      {L"1", L"-1", L"-1", L"b", L"4"},
      {L"2", L"0", L"-1", L"c", L"0"}},
     {}},
    {"CreateView",
     [](ICategory* root) {
         com_ptr<ICategoryView> view;
         // Only this write adds a view row, (type 1, category 1); the category rows stay as in
         // kTree.
         return Child(root, 1)->CreateView(1, view.put());
     },
     kTree,
     {{L"1", L"1"}}},
};

// Each parameter pairs a road with an index into kWrites.
class CategoryWriteTest : public testing::TessaryTest,
                          public ::testing::WithParamInterface<std::tuple<Road, int>> {
  protected:
    ICategoryMgr* Categories() { return manager_->GetCategoryMgrObject(); }
    com_ptr<ICategory> Root() {
        com_ptr<ICategory> root;
        EXPECT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
        return root;
    }
    // Initialize and the initial category load, finished.
    void StartSession(HRESULT opened = S_OK) {
        ASSERT_EQ(manager_->Initialize(kFolder, 0), opened);
        com_ptr<LoadSink> sink(new LoadSink);
        ASSERT_EQ(
            Categories()->LoadInitiallyAsync(static_cast<ILoadInitiallyEvent*>(sink.get()), 3),
            S_OK);
        ASSERT_TRUE(PumpUntil([&] { return sink->done; }, kWait));
        ASSERT_EQ(sink->result, S_OK);
    }
    // Index 0xFFFFFFFF appends a and then b under the root, and c is created at index 0 under a.
    // This gives the ids 0, 1, 2 of kTree.
    void MakeTree() {
        com_ptr<ICategory> root = Root();
        for (const wchar_t* name : {L"a", L"b"}) {
            com_ptr<ICategory> child;
            ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, child.put()), S_OK);
            ASSERT_EQ(child->SetName(name), S_OK);
        }
        com_ptr<ICategory> c;
        ASSERT_EQ(Child(root.get(), 0)->CreateChild(0, c.put()), S_OK);
        ASSERT_EQ(c->SetName(L"c"), S_OK);
    }
    // Reads the task file through its own BoundFile, so the rows are what was stored, not what the
    // manager holds in memory.
    Rows StoredCategories() {
        testing::BoundFile file(HostFile());
        return file.Rows(
            L"SELECT CategoryId,ParentId,NextId,Name,IconIndex FROM Category ORDER BY 1");
    }
    Rows StoredViews() {
        testing::BoundFile file(HostFile());
        // The categories' own views besides the one of type 2 each is made with.
        return file.Rows(
            L"SELECT Type,CategoryId FROM CategoryView WHERE CategoryId>=0 AND Type<>2 "
            L"ORDER BY 1,2");
    }
    std::wstring TaskFile() const { return std::wstring(kFolder) + L"\\TaskDb.dat"; }
};

// Runs the write from the handler of a view's TaskInserted that ends a batch.
class BatchEndHandler final : public platform::com_object<ICategoryViewEvent> {
  public:
    explicit BatchEndHandler(std::function<void()> run) : run_(std::move(run)) {}
    STDMETHODIMP TaskInserted(ICategoryView*, ITask**, ULONG) override {
        if (run_) {
            // std::exchange clears run_ before the call, so the write runs once even if
            // TaskInserted comes again.
            std::exchange(run_, nullptr)();
        }
        return S_OK;
    }
    STDMETHODIMP Initialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitializing(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP TaskRemoving(ICategoryView*, ITask**, ULONG) override { return S_OK; }
    STDMETHODIMP TaskRemoved(ICategoryView*, ITask**, ULONG) override { return S_OK; }
    STDMETHODIMP TaskMoving(ICategoryView*, ITask**, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP TaskMoved(ICategoryView*, ITask**, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP TaskSorted(ICategoryView*, ULONG) override { return S_OK; }
    STDMETHODIMP UnreadTaskCountChanged(ICategoryView*) override { return S_OK; }
    STDMETHODIMP TaskSelectedChanged(ICategoryView*) override { return S_OK; }
    STDMETHODIMP ActiveChanged(ICategoryView*) override { return S_OK; }

  private:
    std::function<void()> run_;
};

TEST_P(CategoryWriteTest, AnAnsweredWriteReachesTheFile) {
    const auto [road, index] = GetParam();
    const Write& write = kWrites[index];
    StartSession();
    MakeTree();
    // The tree is made in the first session, then the manager is closed and opened again, so the
    // write runs in the second session.
    if (road == Road::kAfterReinitialize) {
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        StartSession();
    }
    if (road == Road::kReadOnlyFile) {
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        // The file is made read-only while closed, so the next Initialize opens it for queries
        // only.
        ASSERT_TRUE(SetFileAttributesW(TaskFile().c_str(), FILE_ATTRIBUTE_READONLY));
        StartSession(kTaskDbReadOnly);
    }
    HRESULT hr = E_UNEXPECTED;
    if (road == Road::kBatchEnd) {
        com_ptr<BatchEndHandler> handler(
            new BatchEndHandler([&] { hr = write.run(Root().get()); }));
        ASSERT_EQ(Categories()->AttachEvent(static_cast<ICategoryViewEvent*>(handler.get())), S_OK);
        // The notice is made inside a journal, so it reaches the handler as part of the batch's
        // end.
        ASSERT_EQ(manager_->StartBatchOperationJournal(), S_OK);
        com_ptr<FakeView> view(new FakeView(7, 1));
        com_ptr<FakeTask> task(new FakeTask(0, L"u"));
        ITask* tasks[] = {task->AsTask()};
        Categories()->NotifyViewTaskInserted(view.get(), tasks, 1);
        ASSERT_EQ(manager_->EndBatchOperationJournal(), S_OK);
        // Detaching stops the handler from seeing notices in later sessions of this test.
        Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(handler.get()));
    } else {
        hr = write.run(Root().get());
    }
    if (road == Road::kReadOnlyFile) {
        // Nothing can be queued: the call says so, and the file keeps the tree.
        EXPECT_EQ(hr, E_ACCESSDENIED);
        manager_->Uninitialize(0);
        // The attribute is cleared and the file opened normally, only to read what it still holds.
        ASSERT_TRUE(SetFileAttributesW(TaskFile().c_str(), FILE_ATTRIBUTE_NORMAL));
        StartSession();
        EXPECT_EQ(StoredCategories(), kTree);
        EXPECT_EQ(StoredViews(), Rows{});
        return;
    }
    ASSERT_EQ(hr, S_OK);
    // The session is closed and reopened before reading, so the expected rows must survive a full
    // close.
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    StartSession();
    EXPECT_EQ(StoredCategories(), write.categories);
    EXPECT_EQ(StoredViews(), write.views);
}

// Makes one test per road and write, named Road_Write, over all entries of kWrites.
INSTANTIATE_TEST_SUITE_P(
    Roads, CategoryWriteTest,
    ::testing::Combine(::testing::Values(Road::kFirstSession, Road::kAfterReinitialize,
                                         Road::kBatchEnd, Road::kReadOnlyFile),
                       ::testing::Range(0, static_cast<int>(std::size(kWrites)))),
    [](const auto& info) {
        return std::string(RoadName(std::get<0>(info.param))) + "_" +
               kWrites[std::get<1>(info.param)].name;
    });

}  // namespace
}  // namespace download
