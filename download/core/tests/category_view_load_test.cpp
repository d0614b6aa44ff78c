/*
 * Tests that the category tree, its views and task membership survive a restart, and that damaged
 * stored data loads as far as it can. One test substitutes an AccountOwner through SetOwner to
 * drive per-user private categories guarded by a password. The other tests cover view ids per type
 * across Uninitialize and Start, tasks rejoining their categories whichever of LoadTask and
 * LoadInitiallyAsync finishes first, and hand-written Category and CategoryView rows with missing
 * parents, broken sibling links and bad owners. Each restart detaches the recorder before
 * Uninitialize.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "download/core/taskdb/command_hub.h"
#include "download/core/taskdb/task_db_command.h"
#include "download/core/tasks/storage_transaction.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/category_view_fixture.h"
#include "download/core/tests/support/fake_view_task.h"
#include "download/core/tests/support/stub_task.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "download/core/tests/support/tessary_support.h"
#include "download/core/views/batch_operation_journal.h"
#include "download/core/views/category_mgr.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"

namespace download {
namespace {

using platform::com_ptr;
using platform::testing::PumpUntil;
using testing::AccountOwner;
using testing::CategoryViewTest;
using testing::kWait;
using testing::LoadSink;
using testing::NameOf;
using testing::ViewedTask;

TEST_F(CategoryViewTest, PrivateCategoryIsMadeOnceHiddenAndGuardedByTheAccountPassword) {
    Start();
    ITessaryInternal* realOwner = Categories()->Owner();
    AccountOwner owner(Object());
    Categories()->SetOwner(&owner);
    // Restore's destructor runs on every exit from the test, including an ASSERT that returns
    // early. That way the manager never keeps a pointer to the local AccountOwner after it is
    // destroyed.
    struct Restore {
        CCategoryMgr* categories;
        ITessaryInternal* owner;
        ~Restore() { categories->SetOwner(owner); }
    } restore{Categories(), realOwner};
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    com_ptr<ICategory> shown;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, shown.put()), S_OK);
    ASSERT_EQ(shown->SetName(L"Private"), S_OK);

    com_ptr<ICategory> none;
    // With no user set, nothing is made, so the root still has only the public child.
    EXPECT_EQ(Categories()->GetCurrentUserCategory(none.put()), E_FAIL);  // no user
    ULONG children = 0;
    root->GetChildCount(&children);
    EXPECT_EQ(children, 1u);

    owner.user = L"ann";
    // Once a user is set, the private category is made even though the call fails, as the child
    // count rising to 2 shows.
    EXPECT_EQ(Categories()->GetCurrentUserCategory(none.put()), E_FAIL);  // no password: made
    root->GetChildCount(&children);
    EXPECT_EQ(children, 2u);
    owner.password = "Pw9-account";
    // The category keeps the password it was made with (none).
    EXPECT_EQ(Categories()->GetCurrentUserCategory(none.put()), E_FAIL);

    // A new user with a password gets a category made with that password. Repeat calls return the
    // same object and add only one child, giving 3.
    owner.user = L"bob";
    com_ptr<ICategory> mine;
    ASSERT_EQ(Categories()->GetCurrentUserCategory(mine.put()), S_OK);
    com_ptr<ICategory> again;
    ASSERT_EQ(Categories()->GetCurrentUserCategory(again.put()), S_OK);
    EXPECT_EQ(mine.get(), again.get());
    root->GetChildCount(&children);
    EXPECT_EQ(children, 3u);
    EXPECT_EQ(NameOf(mine.get()), L"Private");
    // The private category carries exactly one view, of type 0, because a second Next fetches
    // nothing.
    ULONG types = 0;
    com_ptr<IEnumCategoryView> views;
    ASSERT_EQ(mine->EnumView(views.put()), S_OK);
    com_ptr<ICategoryView> only;
    ULONG fetched = 0;
    ASSERT_EQ(views->Next(1, only.put(), &fetched), S_OK);
    only->GetType(&types);
    EXPECT_EQ(types, 0u);
    only = nullptr;
    EXPECT_NE(views->Next(1, only.put(), &fetched), S_OK);

    // FindCategory finds the public one of the same name; EnumChild skips the private ones.
    com_ptr<ICategory> found;
    ASSERT_EQ(Categories()->FindCategory(const_cast<BSTR>(L"Private"), found.put()), S_OK);
    EXPECT_EQ(found.get(), shown.get());
    com_ptr<IEnumCategory> list;
    ASSERT_EQ(root->EnumChild(list.put()), S_OK);
    ULONG listed = 0;
    // Only the public category is listed; both private ones are skipped.
    list->GetCount(&listed);
    EXPECT_EQ(listed, 1u);
    // After the public one is renamed the lookup fails, so FindCategory does not fall back to a
    // private category of that name.
    ASSERT_EQ(shown->SetName(L"other"), S_OK);
    found = nullptr;
    EXPECT_EQ(Categories()->FindCategory(const_cast<BSTR>(L"Private"), found.put()), E_FAIL);

    // A wrong password gives E_FAIL and leaves the out pointer null.
    owner.password = "wrong";
    com_ptr<ICategory> refused;
    EXPECT_EQ(Categories()->GetCurrentUserCategory(refused.put()), E_FAIL);
    EXPECT_EQ(refused.get(), nullptr);

    // After a restart the same category answers the right password, and the file holds it
    // sealed only.
    Drain();
    Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(recorder_.get()));
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    // The stored file is read as raw bytes, and the plain password text must not appear anywhere
    // in it.
    EXPECT_EQ(ReadFileBytes().find("Pw9-account"), std::string::npos);
    Start();
    // With the right password restored, the reloaded category answers, and the child count staying
    // at 3 shows nothing new was made.
    owner.password = "Pw9-account";
    com_ptr<ICategory> reloaded;
    ASSERT_EQ(Categories()->GetCurrentUserCategory(reloaded.put()), S_OK);
    root = nullptr;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    root->GetChildCount(&children);
    EXPECT_EQ(children, 3u);
}

TEST_F(CategoryViewTest, ViewsOfEveryTypeComeBackWithTheirIdsAfterARestart) {
    Start();
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    com_ptr<ICategory> parent;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, parent.put()), S_OK);
    com_ptr<ICategory> child;
    ASSERT_EQ(parent->CreateChild(0xFFFFFFFFu, child.put()), S_OK);
    ULONG childId = 0;
    child->GetId(&childId);
    // The ids start at 0xFFFFFFFF, so each check below shows that GetId wrote a different value
    // for its type.
    std::vector<ULONG> ids(4, 0xFFFFFFFFu);
    for (ULONG type = 0; type < 4; ++type) {
        com_ptr<ICategoryView> view;
        ASSERT_EQ(child->CreateView(type, view.put()), S_OK);
        view->GetId(&ids[type]);
        EXPECT_NE(ids[type], 0xFFFFFFFFu);
    }
    // Type 1 is destroyed before the restart; afterwards GetView(1) fails, showing the removal was
    // stored.
    ASSERT_EQ(child->DestroyView(1), S_OK);
    Drain();
    Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(recorder_.get()));
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);

    Start();
    com_ptr<ICategory> again;
    ASSERT_EQ(Categories()->GetCategoryFromId(childId, again.put()), S_OK);
    for (ULONG type = 0; type < 4; ++type) {
        com_ptr<ICategoryView> view;
        if (type == 1) {
            EXPECT_EQ(again->GetView(type, view.put()), E_FAIL);
            continue;
        }
        ASSERT_EQ(again->GetView(type, view.put()), S_OK) << type;
        ULONG id = 0;
        view->GetId(&id);
        EXPECT_EQ(id, ids[type]) << type;
        com_ptr<ICategoryView> byId;
        // Lookup by id must return the same object as the category's GetView, not a second
        // instance.
        ASSERT_EQ(Categories()->GetCategoryViewFromId(id, byId.put()), S_OK);
        EXPECT_EQ(byId.get(), view.get());
    }
}

// Load sink that ignores each loaded item and only records that Complete was called, so the test
// can pump until then.
class TaskLoadSink final : public platform::com_object<ILoadTaskEvent> {
  public:
    STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask*) override { return S_OK; }
    STDMETHODIMP Complete(ITessary*, HRESULT, ULONG) override {
        done = true;
        return S_OK;
    }
    bool done = false;
};

TEST_F(CategoryViewTest, CommittedTasksComeBackInTheirCategoriesWhicheverLoadEndsFirst) {
    Start();
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    com_ptr<ICategory> music;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, music.put()), S_OK);
    com_ptr<ICategory> rock;
    ASSERT_EQ(music->CreateChild(0xFFFFFFFFu, rock.put()), S_OK);
    for (ICategory* category : {music.get(), rock.get()}) {
        com_ptr<ICategoryView> all;
        ASSERT_EQ(category->CreateView(0, all.put()), S_OK);
    }
    ULONG musicId = 0;
    ULONG rockId = 0;
    music->GetId(&musicId);
    rock->GetId(&rockId);
    // c.txt goes into no category, so it shows up only in the aggregate count of 3.
    const struct {
        const wchar_t* name;
        ICategory* category;
    } made[] = {{L"a.mp3", rock.get()}, {L"b.mp3", music.get()}, {L"c.txt", nullptr}};
    for (const auto& m : made) {
        com_ptr<IP2spTask> task;
        ASSERT_EQ(
            manager_->CreateP2spTask(L"http://h/f", L"http://ref", L"C:\\data\\dl", m.name, L"",
                                     nullptr, FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        ASSERT_EQ(task->Commit(), S_OK);
        if (m.category != nullptr) {
            ITask* one[] = {task.get()};
            ASSERT_EQ(m.category->InsertTask(one, 1), S_OK);
        }
    }
    Drain();

    // Collects the names in a category's type 0 view and sorts them, so the comparison ignores
    // view order. Each BSTR from GetName is freed after copying.
    const auto namesOfView = [](ICategory* category) {
        std::vector<std::wstring> names;
        com_ptr<ICategoryView> view;
        EXPECT_EQ(category->GetView(0, view.put()), S_OK);
        ULONG count = 0;
        view->GetTaskCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            com_ptr<ITask> task;
            view->GetTask(i, task.put());
            com_ptr<IP2spTask> p2sp;
            task->QueryInterface(IID_IP2spTask, p2sp.put_void());
            BSTR name = nullptr;
            p2sp->GetName(&name);
            names.emplace_back(name != nullptr ? name : L"");
            SysFreeString(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // Each pass restarts with Initialize rather than Start, so the order of the two loads can be
    // chosen. On the true pass tasks load first; on the false pass the tree loads first.
    for (const bool tasksFirst : {true, false}) {
        Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(recorder_.get()));
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        com_ptr<TaskLoadSink> tasks(new TaskLoadSink);
        com_ptr<LoadSink> tree(new LoadSink);
        if (tasksFirst) {
            ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(tasks.get()), 1), S_OK);
            // Pumping until Complete lets the first load finish before the second one begins.
            ASSERT_TRUE(PumpUntil([&] { return tasks->done; }, kWait));
        }
        ASSERT_EQ(
            Categories()->LoadInitiallyAsync(static_cast<ILoadInitiallyEvent*>(tree.get()), 2),
            S_OK);
        ASSERT_TRUE(PumpUntil([&] { return tree->done; }, kWait));
        if (!tasksFirst) {
            ASSERT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(tasks.get()), 1), S_OK);
            ASSERT_TRUE(PumpUntil([&] { return tasks->done; }, kWait));
        }
        com_ptr<ICategory> loadedMusic;
        com_ptr<ICategory> loadedRock;
        ASSERT_EQ(Categories()->GetCategoryFromId(musicId, loadedMusic.put()), S_OK);
        ASSERT_EQ(Categories()->GetCategoryFromId(rockId, loadedRock.put()), S_OK);
        EXPECT_EQ(namesOfView(loadedRock.get()), std::vector<std::wstring>{L"a.mp3"}) << tasksFirst;
        EXPECT_EQ(namesOfView(loadedMusic.get()), std::vector<std::wstring>{L"b.mp3"})
            << tasksFirst;
        ULONG count = 0;
        Aggregate(0)->GetTaskCount(&count);
        EXPECT_EQ(count, 3u) << tasksFirst;
        com_ptr<ICategoryView> view;
        // The task's GetCategory must return the reloaded rock object, so membership is rebuilt in
        // both directions.
        ASSERT_EQ(loadedRock->GetView(0, view.put()), S_OK);
        com_ptr<ITask> task;
        ASSERT_EQ(view->GetTask(0, task.put()), S_OK);
        com_ptr<ICategory> holder;
        ASSERT_EQ(task->GetCategory(holder.put()), S_OK);
        EXPECT_EQ(holder.get(), loadedRock.get());
        // The recorder detached at the top of the pass is attached again before the next pass
        // detaches it.
        ASSERT_EQ(Categories()->AttachEvent(static_cast<ICategoryViewEvent*>(recorder_.get())),
                  S_OK);
    }
}

TEST_F(CategoryViewTest, BrokenRowsLoadAsWellAsTheyCan) {
    Start();
    Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(recorder_.get()));
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    {
        // The stored file is opened directly while the manager is down so its rows can be
        // rewritten. The file object goes out of scope before Start runs.
        testing::UseProgramFolderSqlite();
        testing::BoundFile file(HostFile());
        ASSERT_TRUE(file.Exec("DELETE FROM CategoryView; DELETE FROM Category;"));
        // 10 -> 12 -> 99 (missing); 11 under 10; 13 under a missing parent.
        ASSERT_TRUE(file.Exec(
            "INSERT INTO Category(CategoryId,ParentId,NextId,Name) VALUES"
            "(12,-1,99,'twelve'),(11,10,-1,'eleven'),(13,50,-1,'thirteen'),(10,-1,12,'ten');"));
        // Row 200 has type 4 and category -1. Row 201 points at category 77, which does not exist.
        // Rows 202 and 203 belong to category 10.
        ASSERT_TRUE(
            file.Exec("INSERT INTO CategoryView(CategoryViewId,Type,CategoryId,SortProperty) VALUES"
                      "(200,4,-1,-1),(201,0,77,-1),(202,0,10,-1),(203,2,10,-1);"));
    }
    Start();
    com_ptr<ICategory> root;
    ASSERT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
    std::vector<std::wstring> top;
    ULONG count = 0;
    root->GetChildCount(&count);
    for (ULONG i = 0; i < count; ++i) {
        com_ptr<ICategory> child;
        root->GetChild(i, child.put());
        top.push_back(NameOf(child.get()));
    }
    // Top-level order follows the NextId chain from ten to twelve, and the link to the missing 99
    // ends it. Thirteen, whose parent 50 is missing, comes at the top after them.
    EXPECT_EQ(top, (std::vector<std::wstring>{L"ten", L"twelve", L"thirteen"}));
    com_ptr<ICategory> ten;
    ASSERT_EQ(Categories()->GetCategoryFromId(10, ten.put()), S_OK);
    com_ptr<ICategory> eleven;
    // Eleven hangs under ten through its ParentId.
    ASSERT_EQ(ten->GetChild(0, eleven.put()), S_OK);
    EXPECT_EQ(NameOf(eleven.get()), L"eleven");

    com_ptr<ICategoryView> view;
    // Rows 200 and 201 are dropped rather than loaded, while 202 loads with its type and its
    // owner, ten.
    EXPECT_EQ(Categories()->GetCategoryViewFromId(200, view.put()), E_FAIL);
    EXPECT_EQ(Categories()->GetCategoryViewFromId(201, view.put()), E_FAIL);
    ASSERT_EQ(Categories()->GetCategoryViewFromId(202, view.put()), S_OK);
    // The type starts at 9, so reading 0 shows that GetType wrote it.
    ULONG type = 9;
    view->GetType(&type);
    EXPECT_EQ(type, 0u);
    com_ptr<ICategory> owner;
    ASSERT_EQ(view->GetCategory(owner.put()), S_OK);
    EXPECT_EQ(owner.get(), ten.get());
    view = nullptr;
    // Ten's type 2 view is row 203, found by type.
    ASSERT_EQ(ten->GetView(2, view.put()), S_OK);
    ULONG id = 0;
    view->GetId(&id);
    EXPECT_EQ(id, 203u);
    // New ids start above every stored one.
    com_ptr<ICategory> made;
    ASSERT_EQ(root->CreateChild(0xFFFFFFFFu, made.put()), S_OK);
    ULONG madeId = 0;
    made->GetId(&madeId);
    // The highest stored category id is 13, so the next new one is 14, and new view ids likewise
    // go above 203.
    EXPECT_EQ(madeId, 14u);
    view = nullptr;
    ASSERT_EQ(made->GetView(2, view.put()), S_OK);
    view->GetId(&id);
    EXPECT_GT(id, 203u);
}

}  // namespace
}  // namespace download
