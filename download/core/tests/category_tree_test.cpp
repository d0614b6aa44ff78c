/*
 * Tests for the download manager's category tree, run against the task database set up by the
 * fixture. Each test starts the manager, waits for the first category load, changes the tree
 * through the category interfaces, and waits for pending writes. It then uninitializes and starts
 * again to check what was kept. Some tests hold objects past their category's or manager's end and
 * check that they answer failures. Others attach event handlers that change the tree from inside
 * destroy and task notifications. Start must come before any category call, and Drain before
 * Uninitialize when the restart has to see the writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "download/core/tasks/tessary.h"
#include "download/core/views/category.h"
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
using testing::LoadSink;
using testing::NameOf;

// Upper bound, ten seconds, for each pumped wait, so a load that never finishes fails the
// assertion instead of hanging the run.
constexpr auto kWait = std::chrono::milliseconds(10000);

class CategoryTreeTest : public testing::TaskDbTest {
  protected:
    // The manager is only created here; Initialize and the first load wait for Start, so a test
    // can begin with a fresh session.
    CategoryTreeTest() { EXPECT_EQ(testing::CreateTessary(manager_), S_OK); }
    // Tests that end the manager themselves set manager_ to null, which skips this Uninitialize.
    ~CategoryTreeTest() override {
        if (manager_) {
            manager_->Uninitialize(0);
        }
    }

    // A raw pointer owned by the manager, so it is fetched again after each restart rather than
    // cached.
    ICategoryMgr* Categories() { return manager_->GetCategoryMgrObject(); }

    // Initialize and the initial category load, finished.
    void Start(int* loadedCategories = nullptr) {
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        com_ptr<LoadSink> sink(new LoadSink);
        ASSERT_EQ(
            Categories()->LoadInitiallyAsync(static_cast<ILoadInitiallyEvent*>(sink.get()), 3),
            S_OK);
        // The load reports to the sink asynchronously, so messages are pumped until the sink says
        // done or kWait runs out.
        ASSERT_TRUE(PumpUntil([&] { return sink->done; }, kWait));
        EXPECT_EQ(sink->result, S_OK);
        if (loadedCategories != nullptr) {
            *loadedCategories = sink->categories;
        }
    }
    // Every write submitted so far has run (a load queues behind them).
    void Drain() { ASSERT_EQ(testing::DrainCategories(Categories(), kWait), S_OK); }
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    com_ptr<ICategory> Root() {
        com_ptr<ICategory> root;
        EXPECT_EQ(Categories()->GetRootCategory(root.put()), S_OK);
        return root;
    }
    // Return codes are ignored, so a failing GetChild shows up as a wrong name in the compared
    // vector rather than a separate failure.
    std::vector<std::wstring> ChildNames(ICategory* parent) {
        std::vector<std::wstring> names;
        ULONG count = 0;
        parent->GetChildCount(&count);
        for (ULONG i = 0; i < count; ++i) {
            com_ptr<ICategory> child;
            parent->GetChild(i, child.put());
            names.push_back(NameOf(child.get()));
        }
        return names;
    }
    // Each child is created and then named; a failing SetName stops the loop and leaves an unnamed
    // child behind.
    void MakeChildren(ICategory* parent, const std::vector<std::wstring>& names) {
        for (const auto& name : names) {
            com_ptr<ICategory> child;
            ASSERT_EQ(parent->CreateChild(0xFFFFFFFFu, child.put()), S_OK);
            ASSERT_EQ(child->SetName(name.c_str()), S_OK);
        }
    }

    com_ptr<ITessary> manager_;
};

// Moving b and e out of a,b,c,d,e gives a,c,b,e,d: the moved children end up together between c
// and d, in the order the index array lists them. The array 4,1 gives a,c,e,b,d instead.
TEST_F(CategoryTreeTest, MoveChildGathersAroundTheTargetAndTheOrderSurvivesARestart) {
    struct Case {
        std::vector<ULONG> indices;
        std::vector<std::wstring> expected;
    };
    const Case cases[] = {
        {{1, 4}, {L"a", L"c", L"b", L"e", L"d"}},
        {{4, 1}, {L"a", L"c", L"e", L"b", L"d"}},
    };
    for (const Case& c : cases) {
        // Both cases share one database, so each one clears what the previous case left before
        // making its five children.
        Start();
        com_ptr<ICategory> root = Root();
        ULONG count = 0;
        root->GetChildCount(&count);
        // Destroying index 0 once per counted child works because the remaining children shift
        // down after each destroy.
        while (count-- > 0) {
            ASSERT_EQ(root->DestroyChild(0), S_OK);
        }
        MakeChildren(root.get(), {L"a", L"b", L"c", L"d", L"e"});
        ASSERT_EQ(root->MoveChild(c.indices.data(), 2, 2), S_OK);
        EXPECT_EQ(ChildNames(root.get()), c.expected);
        Drain();
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        int loaded = 0;
        // The reload's category count from the sink must be five, matching the children made
        // above.
        Start(&loaded);
        EXPECT_EQ(loaded, 5);
        EXPECT_EQ(ChildNames(Root().get()), c.expected);
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    }
}

// Moves music under video at index 0, then checks after a restart that both the name lookup and
// the id taken before the restart still find the right categories.
TEST_F(CategoryTreeTest, NestedChildrenKeepTheirIdsAndParentsAcrossARestart) {
    Start();
    com_ptr<ICategory> root = Root();
    MakeChildren(root.get(), {L"music", L"video"});
    com_ptr<ICategory> video;
    ASSERT_EQ(root->GetChild(1, video.put()), S_OK);
    MakeChildren(video.get(), {L"films", L"series"});
    com_ptr<ICategory> music;
    ASSERT_EQ(root->GetChild(0, music.put()), S_OK);
    ICategory* moving[] = {music.get()};
    ASSERT_EQ(video->InsertChild(moving, 1, 0), S_OK);
    ULONG musicId = 0;
    music->GetId(&musicId);
    // After InsertChild, music no longer appears under the root, so the insert moved it rather
    // than copying it.
    EXPECT_EQ(ChildNames(root.get()), std::vector<std::wstring>{L"video"});
    EXPECT_EQ(ChildNames(video.get()), (std::vector<std::wstring>{L"music", L"films", L"series"}));
    Drain();
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);

    Start();
    com_ptr<ICategory> found;
    ASSERT_EQ(Categories()->FindCategory(const_cast<BSTR>(L"video"), found.put()), S_OK);
    EXPECT_EQ(ChildNames(found.get()), (std::vector<std::wstring>{L"music", L"films", L"series"}));
    com_ptr<ICategory> byId;
    ASSERT_EQ(Categories()->GetCategoryFromId(musicId, byId.put()), S_OK);
    EXPECT_EQ(NameOf(byId.get()), L"music");
    com_ptr<ICategoryView> view;
    EXPECT_EQ(byId->GetView(2, view.put()), S_OK);
    // Starts from the value the check rejects, so a GetId that writes nothing fails the test.
    ULONG viewId = 0xFFFFFFFFu;
    view->GetId(&viewId);
    EXPECT_NE(viewId, 0xFFFFFFFFu);
    // A child with children cannot be destroyed.
    EXPECT_EQ(Root()->DestroyChild(0), kChildNotEmpty);
    // The root has a single child, so index 5 is out of range.
    EXPECT_EQ(Root()->DestroyChild(5), kNoSuchChild);
}

// After the restart, the raw file bytes must not contain the password as narrow text or as wide
// text, yet GetPassword must still return it.
TEST_F(CategoryTreeTest, PasswordIsStoredSealedAndReadBack) {
    Start();
    com_ptr<ICategory> root = Root();
    MakeChildren(root.get(), {L"safe"});
    com_ptr<ICategory> safe;
    ASSERT_EQ(root->GetChild(0, safe.put()), S_OK);
    ASSERT_EQ(safe->SetPassword(L"Zq7secretword"), S_OK);
    Drain();
    ASSERT_EQ(manager_->Uninitialize(0), S_OK);
    const std::string bytes = ReadFileBytes();
    EXPECT_EQ(bytes.find("Zq7secretword"), std::string::npos);
    // Searches for the wide string's raw bytes, sizeof(wchar_t) per character, so a plain wide
    // copy in the file is caught too.
    const std::wstring wide = L"Zq7secretword";
    EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(wide.data()),
                                     wide.size() * sizeof(wchar_t))),
              std::string::npos);

    Start();
    com_ptr<ICategory> again;
    ASSERT_EQ(Root()->GetChild(0, again.put()), S_OK);
    BSTR password = nullptr;
    ASSERT_EQ(again->GetPassword(&password), S_OK);
    EXPECT_STREQ(password, L"Zq7secretword");
    // GetPassword hands out a BSTR that the caller frees.
    SysFreeString(password);
}

TEST_F(CategoryTreeTest, ManagerSlotsRefuseBadInput) {
    Start();
    com_ptr<ICategory> out;
    // With nothing set up for a current user, this lookup fails.
    EXPECT_EQ(Categories()->GetCurrentUserCategory(out.put()), E_FAIL);
    EXPECT_EQ(Categories()->FindCategory(const_cast<BSTR>(L"none"), out.put()), E_FAIL);
    EXPECT_EQ(Categories()->CreateAggregateCategoryView(4), E_INVALIDARG);
    EXPECT_EQ(Categories()->CreateAggregateCategoryView(1), S_OK);
    com_ptr<ICategoryView> current;
    // With no current view, the call reports S_FALSE and writes null, not an error.
    EXPECT_EQ(Categories()->GetCurrentCategoryView(current.put()), S_FALSE);
    EXPECT_EQ(current.get(), nullptr);
    ULONG* types1 = nullptr;
    ULONG* types2 = nullptr;
    ULONG count1 = 0;
    ULONG count2 = 0;
    // Hands out two arrays with their counts, which must be given back through
    // ReleaseNecessaryCategoryViewTypeData.
    ASSERT_EQ(Categories()->GetNecessaryCategoryViewType(&types1, &count1, &types2, &count2), S_OK);
    EXPECT_EQ(count1, 4u);
    EXPECT_EQ(count2, 1u);
    ULONG foreign[1] = {0};
    // An array the manager did not hand out is refused; only the returned pair is accepted.
    EXPECT_EQ(Categories()->ReleaseNecessaryCategoryViewTypeData(foreign, nullptr), E_INVALIDARG);
    EXPECT_EQ(Categories()->ReleaseNecessaryCategoryViewTypeData(types1, types2), S_OK);
}

// What a caller still holds after the object it points at went answers failures from then
// on and never reaches freed memory (the sanitizer build sees any such read).
TEST_F(CategoryTreeTest, HeldObjectsOutliveTheObjectsTheyPointedAt) {
    // Whatever a caller might still hold from one case. categoryEnded is false for a view whose
    // owning category is not ended by the case, so GetCategory's result is then not checked.
    struct Held {
        com_ptr<ICategory> category;
        com_ptr<ICategoryView> view;
        com_ptr<ICategoryViewSubsetFilter> filter;
        com_ptr<IP2spTask> task;
        bool categoryEnded = true;
    };
    const auto child = [this](Held& held) {
        ASSERT_EQ(Root()->CreateChild(0, held.category.put()), S_OK);
    };
    // A task that is created and committed, so it can be inserted into a category or destroyed
    // through the manager.
    const auto committedTask = [this](Held& held) {
        ASSERT_EQ(manager_->CreateP2spTask(L"http://h/f", L"http://ref", L"C:\\data\\dl", L"a.bin",
                                           L"", nullptr, FALSE, 0, FALSE, nullptr, nullptr, 0, 0,
                                           held.task.put()),
                  S_OK);
        ASSERT_EQ(held.task->Commit(), S_OK);
    };
    // Dropping the reference makes the loop create a new manager for the next case and makes the
    // fixture destructor skip Uninitialize.
    const auto endManager = [this] {
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        manager_ = nullptr;
    };
    struct Case {
        const char* name;
        std::function<void(Held&)> make;
        std::function<void(Held&)> end;
    };
    const Case cases[] = {
        {"view of a destroyed category",
         [&](Held& held) {
             child(held);
             ASSERT_EQ(held.category->GetView(2, held.view.put()), S_OK);
         },
         [&](Held& held) {
             // Once the child is destroyed, the held pointer can no longer be inserted into the
             // tree; it is then dropped so only the view is checked.
             ASSERT_EQ(Root()->DestroyChild(0), S_OK);
             ICategory* moving[] = {held.category.get()};
             EXPECT_EQ(Root()->InsertChild(moving, 1, 0), E_FAIL);
             held.category = nullptr;
         }},
        {"view destroyed, then its category",
         [&](Held& held) {
             child(held);
             ASSERT_EQ(held.category->CreateView(1, held.view.put()), S_OK);
         },
         [&](Held& held) {
             // The view is destroyed before its category, the reverse of the first case.
             ASSERT_EQ(held.category->DestroyView(1), S_OK);
             ASSERT_EQ(Root()->DestroyChild(0), S_OK);
             held.category = nullptr;
         }},
        {"grandchild and its view after Uninitialize",
         [&](Held& held) {
             com_ptr<ICategory> parent;
             ASSERT_EQ(Root()->CreateChild(0, parent.put()), S_OK);
             ASSERT_EQ(parent->CreateChild(0, held.category.put()), S_OK);
             ASSERT_EQ(held.category->GetView(2, held.view.put()), S_OK);
         },
         [&](Held&) { ASSERT_EQ(manager_->Uninitialize(0), S_OK); }},
        {"category, view, filter and task after the manager is gone",
         [&](Held& held) {
             child(held);
             ASSERT_EQ(held.category->GetView(2, held.view.put()), S_OK);
             ASSERT_EQ(held.view->CreateSubsetFilter(0, L"a", held.filter.put()), S_OK);
             committedTask(held);
             ITask* one[] = {held.task.get()};
             ASSERT_EQ(held.category->InsertTask(one, 1), S_OK);
         },
         [&](Held&) { endManager(); }},
        {"aggregate view destroyed, then the manager",
         [&](Held& held) {
             ASSERT_EQ(Categories()->GetAggregateCategoryView(1, held.view.put()), S_OK);
             // An aggregate view has no category that this case ends.
             held.categoryEnded = false;
         },
         [&](Held&) {
             ASSERT_EQ(Categories()->DestroyAggregateCategoryView(1), S_OK);
             endManager();
         }},
        {"destroyed task after the manager is gone", [&](Held& held) { committedTask(held); },
         [&](Held& held) {
             // The task is destroyed before the manager goes, so the held task points at an object
             // ended twice over.
             ASSERT_EQ(manager_->DestroyTask(held.task.get(), 0), S_OK);
             endManager();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A previous case may have released the manager through endManager.
        if (!manager_) {
            ASSERT_EQ(testing::CreateTessary(manager_), S_OK);
        }
        Start();
        Held held;
        c.make(held);
        // A failed ASSERT inside the lambda only returns from the lambda, so the test stops here
        // rather than running end on a half-made case.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        c.end(held);
        // Every call on the orphaned view must fail with E_FAIL. GetAllTask's result is not
        // checked, but an array it does hand out is freed through the same view.
        if (held.view) {
            com_ptr<ICategory> category;
            const HRESULT owner = held.view->GetCategory(category.put());
            if (held.categoryEnded) {
                EXPECT_EQ(owner, E_FAIL);
            }
            EXPECT_EQ(held.view->SetActive(TRUE), E_FAIL);
            EXPECT_EQ(held.view->SelectTask(0, nullptr, 0), E_FAIL);
            const ULONG keys[] = {1};
            EXPECT_EQ(held.view->SortTaskAsync(keys, 1, nullptr, 0), E_FAIL);
            ITask** tasks = nullptr;
            ULONG count = 0;
            if (SUCCEEDED(held.view->GetAllTask(TRUE, &tasks, &count))) {
                held.view->FreeTaskArray(tasks);
            }
            com_ptr<ICategoryViewSubsetFilter> filter;
            EXPECT_EQ(held.view->CreateSubsetFilter(0, L"a", filter.put()), E_FAIL);
        }
        // Reading and changing calls on the orphaned category must all fail with E_FAIL.
        if (held.category) {
            com_ptr<ICategory> parent;
            EXPECT_EQ(held.category->GetParent(parent.put()), E_FAIL);
            com_ptr<ICategory> made;
            EXPECT_EQ(held.category->CreateChild(0, made.put()), E_FAIL);
            EXPECT_EQ(held.category->SetName(L"late"), E_FAIL);
            ULONG index = 0;
            EXPECT_EQ(held.category->GetIndex(&index), E_FAIL);
            EXPECT_EQ(held.category->DestroyView(1), E_FAIL);
            com_ptr<ICategoryView> view;
            EXPECT_EQ(held.category->CreateView(1, view.put()), E_FAIL);
            ITask** tasks = nullptr;
            ULONG count = 0;
            if (SUCCEEDED(held.category->GetAllTask(TRUE, &tasks, &count))) {
                held.category->FreeTaskArray(tasks);
            }
        }
        if (held.filter) {
            EXPECT_EQ(held.filter->FilterAsync(nullptr, 0), E_FAIL);
        }
        // The task calls' results are not checked; the case passes as long as none of them reads
        // freed memory.
        if (held.task) {
            held.task->Start();
            held.task->Stop();
            held.task->Restart();
            held.task->SetFileName(L"b.bin", 0, FALSE);
            held.task->Commit();
        }
        if (manager_) {
            // S_FALSE when the case closed the session already.
            ASSERT_TRUE(SUCCEEDED(manager_->Uninitialize(0)));
        }
    }
}

// Destroys the view an event names, from inside that event, once per event kind it is armed
// for.
class ViewDestroyingHandler final : public platform::com_object<ICategoryViewEvent> {
  public:
    // The category whose views are destroyed; without it, Destroy does nothing.
    com_ptr<ICategory> category;
    // The two flags arm destruction from TaskInserted and from TaskRemoving respectively.
    bool onInserted = false;
    bool onRemoving = false;
    // Counts views actually destroyed, that is DestroyView calls that returned S_OK.
    int destroyed = 0;
    STDMETHODIMP Initialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitializing(ICategoryView*) override { return S_OK; }
    STDMETHODIMP Uninitialized(ICategoryView*) override { return S_OK; }
    STDMETHODIMP TaskInserted(ICategoryView* view, ITask**, ULONG) override {
        return Destroy(view, onInserted);
    }
    STDMETHODIMP TaskRemoving(ICategoryView* view, ITask**, ULONG) override {
        return Destroy(view, onRemoving);
    }
    STDMETHODIMP TaskRemoved(ICategoryView*, ITask**, ULONG) override { return S_OK; }
    STDMETHODIMP TaskMoving(ICategoryView*, ITask**, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP TaskMoved(ICategoryView*, ITask**, ULONG, ULONG) override { return S_OK; }
    STDMETHODIMP TaskSorted(ICategoryView*, ULONG) override { return S_OK; }
    STDMETHODIMP UnreadTaskCountChanged(ICategoryView*) override { return S_OK; }
    STDMETHODIMP TaskSelectedChanged(ICategoryView*) override { return S_OK; }
    STDMETHODIMP ActiveChanged(ICategoryView*) override { return S_OK; }

  private:
    // Finds the notifying view's type and destroys that type on the category, while the view is
    // still inside its own notification. S_OK is returned either way so the event source sees no
    // failure.
    HRESULT Destroy(ICategoryView* view, bool armed) {
        ULONG type = 0;
        if (armed && category && SUCCEEDED(view->GetType(&type)) &&
            category->DestroyView(type) == S_OK) {
            ++destroyed;
        }
        return S_OK;
    }
};

// A view's handler may destroy that view while the view is telling it about a task: the view
// stays whole until its own call ends and tells nobody more (the sanitizer build sees any
// read of a freed or detached object).
TEST_F(CategoryTreeTest, AViewDestroyedByItsOwnTaskEventEndsItsCallWhole) {
    // One pass destroys views from TaskInserted. The other inserts unarmed and then arms
    // TaskRemoving before destroying the task.
    for (const bool removing : {false, true}) {
        SCOPED_TRACE(removing ? "TaskRemoving" : "TaskInserted");
        Start();
        com_ptr<ViewDestroyingHandler> handler(new ViewDestroyingHandler);
        ASSERT_EQ(Root()->CreateChild(0, handler->category.put()), S_OK);
        // Views of types 0 to 7 are tried and their return codes ignored; the local references are
        // released at the end of each iteration.
        for (ULONG type = 0; type < 8; ++type) {
            com_ptr<ICategoryView> view;
            handler->category->CreateView(type, view.put());
        }
        ASSERT_EQ(Categories()->AttachEvent(static_cast<ICategoryViewEvent*>(handler.get())), S_OK);
        com_ptr<IP2spTask> task;
        ASSERT_EQ(
            manager_->CreateP2spTask(L"http://h/f", L"http://ref", L"C:\\data\\dl", L"a.bin", L"",
                                     nullptr, FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        ASSERT_EQ(task->Commit(), S_OK);
        // Armed only after the task is committed, so TaskInserted fires for the insert into the
        // category below.
        handler->onInserted = !removing;
        ITask* one[] = {task.get()};
        ASSERT_EQ(handler->category->InsertTask(one, 1), S_OK);
        if (removing) {
            handler->onRemoving = true;
            ASSERT_EQ(manager_->DestroyTask(task.get(), 0), S_OK);
        }
        // At least one view must have been destroyed from inside its own event.
        EXPECT_GT(handler->destroyed, 0);
        Categories()->DetachEvent(static_cast<ICategoryViewEvent*>(handler.get()));
        ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        // A fresh manager for the next pass; the fixture destructor ends the last one.
        ASSERT_EQ(testing::CreateTessary(manager_), S_OK);
    }
}

// Runs a call once from inside ChildDestroying or CategoryViewDestroying.
class DestroyingHandler final : public platform::com_object<ICategoryEvent> {
  public:
    // Each slot holds a call that runs from inside the matching destroy event.
    std::function<void()> onChild, onView;
    STDMETHODIMP ChildDestroying(ICategory*, ICategory*) override { return Run(onChild); }
    STDMETHODIMP CategoryViewDestroying(ICategory*, ICategoryView*) override { return Run(onView); }
    STDMETHODIMP Initialized(ICategory*) override { return S_OK; }
    STDMETHODIMP Uninitializing(ICategory*) override { return S_OK; }
    STDMETHODIMP Uninitialized(ICategory*) override { return S_OK; }
    STDMETHODIMP ChildCreated(ICategory*, ICategory*) override { return S_OK; }
    STDMETHODIMP ChildDestroyed(ICategory*, ICategory*) override { return S_OK; }
    STDMETHODIMP ChildInserted(ICategory*, ICategory**, ULONG) override { return S_OK; }
    STDMETHODIMP CategoryViewCreated(ICategory*, ICategoryView*) override { return S_OK; }
    STDMETHODIMP CategoryViewDestroyed(ICategory*, ICategoryView*) override { return S_OK; }
    STDMETHODIMP TaskInserted(ICategory*, ITask**, ULONG) override { return S_OK; }
    STDMETHODIMP TaskRemoving(ICategory*, ITask**, ULONG) override { return S_OK; }
    STDMETHODIMP TaskRemoved(ICategory*, ITask**, ULONG) override { return S_OK; }
    STDMETHODIMP NameChanged(ICategory*) override { return S_OK; }
    STDMETHODIMP DescriptionChanged(ICategory*) override { return S_OK; }
    STDMETHODIMP DefaultPathChanged(ICategory*) override { return S_OK; }
    STDMETHODIMP IconIndexChanged(ICategory*) override { return S_OK; }
    STDMETHODIMP IconPathChanged(ICategory*) override { return S_OK; }

  private:
    // The call is moved out and its slot cleared before it runs. A call that raises the same event
    // again, such as DestroyChild from ChildDestroying, then finds the slot empty and does not
    // recurse, so each call runs at most once.
    static HRESULT Run(std::function<void()>& call) {
        if (call) {
            auto once = std::move(call);
            call = nullptr;
            once();
        }
        return S_OK;
    }
};

// A handler of the destroy events may change the tree: the tree then ends as it does when the
// same call comes just after DestroyChild, in memory and after a restart.
TEST_F(CategoryTreeTest, CallsFromTheDestroyEventsActAsJustAfterDestroyChild) {
    // std::find returns end when the name is absent, so the index equals the child count; for
    // example, b after its destroy gives 2 for a,c, which is out of range.
    const auto indexOf = [this](const wchar_t* name) {
        std::vector<std::wstring> names = ChildNames(Root().get());
        return static_cast<ULONG>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    struct Case {
        const char* name;
        bool fromViewEvent;
        std::function<void()> call;
    };
    // The first four calls run from ChildDestroying; the last two run from CategoryViewDestroying.
    const Case cases[] = {
        {"destroy the sibling before", false, [&] { Root()->DestroyChild(indexOf(L"a")); }},
        {"destroy the last sibling", false, [&] { Root()->DestroyChild(indexOf(L"c")); }},
        {"destroy the same child again", false, [&] { Root()->DestroyChild(indexOf(L"b")); }},
        {"create a child in front", false,
         [&] {
             com_ptr<ICategory> made;
             Root()->CreateChild(0, made.put());
             made->SetName(L"n");
         }},
        {"move the last sibling to the front", true,
         [&] {
             com_ptr<ICategory> last;
             Root()->GetChild(indexOf(L"c"), last.put());
             ICategory* moving[] = {last.get()};
             Root()->InsertChild(moving, 1, 0);
         }},
        {"a view for the child", true,
         [&] {
             com_ptr<ICategory> child;
             // Checked because, depending on the pass, b may already be gone.
             if (SUCCEEDED(Root()->GetChild(indexOf(L"b"), child.put()))) {
                 com_ptr<ICategoryView> view;
                 child->CreateView(1, view.put());
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::wstring> outcomes[2];
        // Pass 0 runs the call just after DestroyChild returns; pass 1 runs it from inside the
        // destroy event. Both must end with the same children, in memory and after a restart.
        for (int inside = 0; inside < 2; ++inside) {
            Start();
            com_ptr<ICategory> root = Root();
            ULONG count = 0;
            root->GetChildCount(&count);
            while (count-- > 0) {
                ASSERT_EQ(root->DestroyChild(0), S_OK);
            }
            MakeChildren(root.get(), {L"a", L"b", L"c"});
            com_ptr<DestroyingHandler> handler(new DestroyingHandler);
            (c.fromViewEvent ? handler->onView : handler->onChild) = c.call;
            ASSERT_EQ(Categories()->AttachEvent(static_cast<ICategoryEvent*>(handler.get())), S_OK);
            // The handler stays attached but empty in pass 0, so both passes notify the same set
            // of handlers.
            if (inside == 0) {
                (c.fromViewEvent ? handler->onView : handler->onChild) = nullptr;
            }
            // Destroys b, the middle of a,b,c.
            ASSERT_EQ(root->DestroyChild(1), S_OK);
            if (inside == 0) {
                c.call();
            }
            Categories()->DetachEvent(static_cast<ICategoryEvent*>(handler.get()));
            outcomes[inside] = ChildNames(root.get());
            Drain();
            ASSERT_EQ(manager_->Uninitialize(0), S_OK);
            Start();
            EXPECT_EQ(ChildNames(Root().get()), outcomes[inside]);
            ASSERT_EQ(manager_->Uninitialize(0), S_OK);
        }
        // The call made from inside the event must leave the same tree as the call made just after
        // DestroyChild.
        EXPECT_EQ(outcomes[1], outcomes[0]);
    }
}

}  // namespace
}  // namespace download
