// The description of a view (ids, type and user name, without holding the view) and the
// subset filters: the tasks of a view whose name holds a pattern, found by a query on the
// hub, and the filter made from a description, filled only by unions. User-interface thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "download/core/views/category_view.h"
#include "platform/com_object.h"

namespace download {

class CCategoryViewDescription final : public platform::com_object<ICategoryViewDescription> {
  public:
    static platform::com_ptr<CCategoryViewDescription> Create(CCategoryMgr* manager);

    STDMETHODIMP GetViewId(ULONG* id) override { return Get(viewId_, id); }
    STDMETHODIMP SetViewId(ULONG id) override { return Set(viewId_, id); }
    STDMETHODIMP GetCategoryId(ULONG* id) override { return Get(categoryId_, id); }
    STDMETHODIMP SetCategoryId(ULONG id) override { return Set(categoryId_, id); }
    STDMETHODIMP GetViewType(ULONG* type) override { return Get(viewType_, type); }
    STDMETHODIMP SetViewType(ULONG type) override { return Set(viewType_, type); }
    STDMETHODIMP GetCategoryUserName(BSTR* out) override;
    STDMETHODIMP SetCategoryUserName(const wchar_t* name) override;
    STDMETHODIMP CreateSubsetFilter(ULONG flags, BSTR pattern,
                                    ICategoryViewSubsetFilter2** out) override;
    CCategoryMgr* Manager() const { return manager_; }
    // Made in a session (or between two) that has ended since: every method answers E_FAIL.
    bool Ended() const;

  private:
    explicit CCategoryViewDescription(CCategoryMgr* manager);
    HRESULT Get(ULONG value, ULONG* out) const {
        return Ended() ? E_FAIL : out == nullptr ? E_INVALIDARG : (*out = value, S_OK);
    }
    HRESULT Set(ULONG& field, ULONG value) const {
        return Ended() ? E_FAIL : (field = value, S_OK);
    }

    ULONG viewId_ = 0xFFFFFFFFu;
    ULONG categoryId_ = 0xFFFFFFFFu;
    ULONG viewType_ = 0;
    std::wstring userName_;
    CCategoryMgr* manager_;
    std::uint64_t session_;
};

class CCategoryViewSubsetFilter final : public platform::com_object<ICategoryViewSubsetFilter> {
  public:
    struct Entry {
        std::int64_t taskId = 0;
        platform::com_ptr<IManagedTask> task;
        ULONG viewIndex = 0xFFFFFFFFu;
    };

    static platform::com_ptr<CCategoryViewSubsetFilter> Create(CCategoryView* view, ULONG flags,
                                                               const wchar_t* pattern);

    STDMETHODIMP GetView(ICategoryView** out) override;
    STDMETHODIMP FilterAsync(IUnknown* sink, ULONG cookie) override;
    STDMETHODIMP GetTaskCount(ULONG* count) override;
    STDMETHODIMP GetTaskViewIndex(ULONG index, ULONG* viewIndex) override;
    STDMETHODIMP EnumTask(IEnumTask** out) override;
    STDMETHODIMP UnionSubset(ICategoryViewSubsetFilter* other) override;

    // The search's task ids, in row order (owner thread).
    void OnFound(const std::vector<std::int64_t>& taskIds);
    CCategoryView* View() const { return view_.get(); }

  private:
    CCategoryViewSubsetFilter() = default;

    platform::com_ptr<CCategoryView> view_;
    ULONG flags_ = 0;
    std::wstring pattern_;
    std::vector<Entry> entries_;
    ULONG categoryId_ = 0xFFFFFFFFu;
};

class CCategoryViewSubsetFilter2 final : public platform::com_object<ICategoryViewSubsetFilter2> {
  public:
    static platform::com_ptr<CCategoryViewSubsetFilter2> Create(
        CCategoryViewDescription* description, ULONG flags, const wchar_t* pattern);

    STDMETHODIMP GetViewDescription(ICategoryViewDescription** out) override;
    STDMETHODIMP FilterAsync(BOOL, IUnknown*, ULONG) override {
        return description_->Ended() ? E_FAIL : E_NOTIMPL;
    }
    STDMETHODIMP GetTaskCount(ULONG* count) override;
    STDMETHODIMP EnumTask(IEnumTask** out) override;
    STDMETHODIMP UnionSubset(ICategoryViewSubsetFilter2* other) override;

  private:
    CCategoryViewSubsetFilter2() = default;

    platform::com_ptr<CCategoryViewDescription> description_;
    ULONG flags_ = 0;
    std::wstring pattern_;
    std::vector<platform::com_ptr<ITask>> tasks_;
};

}  // namespace download
