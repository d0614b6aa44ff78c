// A download category: a node of the category tree with its name, description, default save
// path, icon, owning user (a private category) and passwords, its children in sibling order
// and up to four views (one per view type). Every change is written by a command batch on
// the manager's hub and not waited for; the tree in memory is what the program goes by. The
// exceptions ask the store what it holds and wait for its answer: the destroy of a child (its
// rows go only while no task row names it) and HasTask (the rows of tasks not loaded count).
// Passwords are stored sealed. User-interface thread only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "download/core/taskdb/task_db_builders.h"
#include "download/core/views/category_view.h"

namespace download {

// Answers of the category tree.
inline constexpr HRESULT kNoSuchChild = static_cast<HRESULT>(0x8400001Cu);
inline constexpr HRESULT kChildNotEmpty = static_cast<HRESULT>(0x8400001Du);
inline constexpr HRESULT kNoCategoryIdLeft = static_cast<HRESULT>(0x8400001Fu);

class CCategory final : public platform::com_object<ICategory> {
  public:
    static constexpr ULONG kNoId = 0xFFFFFFFFu;

    // A category with `id` under `parent` (not yet listed by it).
    static platform::com_ptr<CCategory> Create(CCategoryMgr* manager, ULONG id, CCategory* parent);

    // ICategory
    STDMETHODIMP GetId(ULONG* id) override;
    STDMETHODIMP GetParent(ICategory** out) override;
    STDMETHODIMP GetIndex(ULONG* index) override;
    STDMETHODIMP CreateChild(ULONG index, ICategory** out) override;
    STDMETHODIMP DestroyChild(ULONG index) override;
    STDMETHODIMP InsertChild(ICategory** categories, LONG count, ULONG index) override;
    STDMETHODIMP GetChild(ULONG index, ICategory** out) override;
    STDMETHODIMP GetChildCount(ULONG* count) override;
    STDMETHODIMP EnumChild(IEnumCategory** out) override;
    STDMETHODIMP MoveChild(const ULONG* indices, LONG count, ULONG target) override;
    STDMETHODIMP CreateView(ULONG type, ICategoryView** out) override;
    STDMETHODIMP DestroyView(ULONG type) override;
    STDMETHODIMP GetView(ULONG type, ICategoryView** out) override;
    STDMETHODIMP EnumView(IEnumCategoryView** out) override;
    STDMETHODIMP InsertTask(ITask** tasks, LONG count) override;
    STDMETHODIMP CreateMovingFileTaskInserter(ITask**, LONG,
                                              ICategoryMovingFileTaskInserter**) override {
        return S_OK;
    }
    STDMETHODIMP HasTask(BOOL includeChildren) override;
    STDMETHODIMP GetAllTask(BOOL includeChildren, ITask*** tasks, ULONG* count) override;
    STDMETHODIMP FreeTaskArray(ITask** tasks) override;
    STDMETHODIMP EnumTask(BOOL includeChildren, IEnumTask** out) override;
    STDMETHODIMP SetName(const wchar_t* name) override;
    STDMETHODIMP GetName(BSTR* out) override { return GetText(name_, out); }
    STDMETHODIMP SetDescription(const wchar_t* text) override;
    STDMETHODIMP GetDescription(BSTR* out) override { return GetText(description_, out); }
    STDMETHODIMP SetDefaultPath(const wchar_t* path) override;
    STDMETHODIMP GetDefaultPath(BSTR* out) override { return GetText(defaultPath_, out); }
    STDMETHODIMP SetIconIndex(LONG index) override;
    STDMETHODIMP GetIconIndex(LONG* out) override;
    STDMETHODIMP SetIconPath(const wchar_t* path) override;
    STDMETHODIMP GetIconPath(BSTR* out) override { return GetText(iconPath_, out); }
    STDMETHODIMP SetUserName(const wchar_t* name) override;
    STDMETHODIMP GetUserName(BSTR* out) override { return GetText(userName_, out); }
    STDMETHODIMP SetPassword(const wchar_t* password) override;
    STDMETHODIMP GetPassword(BSTR* out) override { return GetText(password_, out); }

    ULONG Id() const { return id_; }
    CCategory* Parent() const { return parent_; }
    bool IsPrivate() const { return !userName_.empty(); }
    const std::wstring& Name() const { return name_; }
    const std::wstring& UserName() const { return userName_; }
    const std::string& AccountPassword() const { return accountPassword_; }
    // Compares, stores and writes the account password (no event).
    HRESULT SetAccountPassword(const std::string& password);
    const std::deque<platform::com_ptr<CCategory>>& Children() const { return children_; }
    CCategoryView* View(ULONG type) const { return type < 4 ? views_[type].get() : nullptr; }

    // Creation of the tree: a child appended or put at `index` (no row written), and a view
    // of `type` with `id` (kNoId: the manager's rule) made when the slot is empty.
    void AttachChild(const platform::com_ptr<CCategory>& child, std::size_t index);
    HRESULT MakeView(ULONG type, ULONG id);
    // Values read from the database (no row written, no event).
    void LoadValues(std::wstring name, std::wstring description, std::wstring defaultPath,
                    LONG iconIndex, std::wstring iconPath, std::wstring userName,
                    std::wstring password, std::string accountPassword);
    // Depth first: this category, then the children's subtrees.
    template <class Visit>
    void Walk(Visit&& visit) {
        visit(this);
        for (auto& child : children_) {
            child->Walk(visit);
        }
    }
    // The child list as the row builders read it.
    std::vector<CategoryChild> ChildRecords() const;
    // Takes the child at `index` out of the list and detaches it, with no event and no row
    // written: a child whose making failed before anyone heard of it or its row was queued.
    void DropUntoldChild(std::size_t index);
    // Ends the subtree: children and views hear Uninitializing and Uninitialized, are
    // released and detached, and so is this category.
    void Teardown();
    // The category left the tree for good: its views are detached and released, and it
    // forgets its parent and its manager (its calls that need them then answer E_FAIL).
    void Detach();
    bool IsDetached() const { return manager_ == nullptr; }

  private:
    CCategory(CCategoryMgr* manager, ULONG id, CCategory* parent)
        : id_(id), parent_(parent), manager_(manager) {}
    ~CCategory() override;

    static HRESULT GetText(const std::wstring& value, BSTR* out);
    // Whether this category's values and views can be written: E_FAIL once detached,
    // E_ACCESSDENIED for the root, which has no row to hold them.
    HRESULT Writable() const;
    // Compares, stores and writes a text column (statement `type`); `fire` then runs.
    // Takes a text value and queues its write; `fire` (none: no event) names the change.
    HRESULT SetText(std::wstring& field, const wchar_t* value, std::uint32_t type,
                    const GUID& batch, void (*fire)(ICategoryEvent*, CCategory*));
    // Queues a category event (the manager's hold); nothing once detached.
    template <class Call>
    void FireCategoryEvent(Call call);
    HRESULT CollectTasks(BOOL includeChildren, std::vector<platform::com_ptr<ITask>>& out);
    // Whether a live task is in this category (or, with `includeChildren`, under it).
    bool HasLiveTask(BOOL includeChildren);
    // Deletes the rows of the child at `index` in the store, waited for: only while no task row
    // names it, checked by the delete itself. S_OK: deleted; kChildNotEmpty: a task row names
    // it and nothing was changed; or the failure that kept the delete from running.
    HRESULT DeleteChildRows(std::size_t index);
    // Whether a task row in the store names this category (or, with `includeChildren`, one
    // under it): S_OK, S_FALSE, or the failure of the query.
    HRESULT HasStoredTask(BOOL includeChildren);
    std::int32_t RowId() const { return static_cast<std::int32_t>(id_); }

    ULONG id_;
    LONG iconIndex_ = 0;
    std::wstring name_, description_, defaultPath_, iconPath_, userName_, password_;
    std::string accountPassword_;
    // Not held: the parent holds this category and clears the pointer when it lets go.
    CCategory* parent_;
    std::deque<platform::com_ptr<CCategory>> children_;
    std::array<platform::com_ptr<CCategoryView>, 4> views_;
    // Not held: the category manager detaches the tree when it ends it.
    CCategoryMgr* manager_;
    // DestroyChild has begun on this category: it takes no new view or task.
    bool destroying_ = false;
};

}  // namespace download
