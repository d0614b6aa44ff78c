// A category and a category view whose slots all answer E_NOTIMPL: the bases of fakes that
// stand in for them where only their identity or a few slots matter.
#pragma once

#include "download/core/base/tessary_interfaces.h"

namespace download::testing {

// Every slot returns E_NOTIMPL without touching its arguments, so out-parameters such as the ULONG
// of GetId or the BSTR of GetName keep whatever the caller put there. A fake derives from this
// class and overrides only the slots its test needs. The class declares no QueryInterface, AddRef
// or Release of its own.
class StubCategory : public ICategory {
  public:
    STDMETHODIMP GetId(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetParent(ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIndex(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP CreateChild(ULONG, ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP DestroyChild(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP InsertChild(ICategory**, LONG, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetChild(ULONG, ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP GetChildCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP EnumChild(IEnumCategory**) override { return E_NOTIMPL; }
    STDMETHODIMP MoveChild(const ULONG*, LONG, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP CreateView(ULONG, ICategoryView**) override { return E_NOTIMPL; }
    STDMETHODIMP DestroyView(ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetView(ULONG, ICategoryView**) override { return E_NOTIMPL; }
    STDMETHODIMP EnumView(IEnumCategoryView**) override { return E_NOTIMPL; }
    // InsertTask and CreateMovingFileTaskInserter neither read the task array nor take any
    // reference to the tasks passed in.
    STDMETHODIMP InsertTask(ITask**, LONG) override { return E_NOTIMPL; }
    STDMETHODIMP CreateMovingFileTaskInserter(ITask**, LONG,
                                              ICategoryMovingFileTaskInserter**) override {
        return E_NOTIMPL;
    }
    // HasTask has no out-parameter, so its whole answer is the HRESULT, and E_NOTIMPL is a failure
    // code, neither S_OK nor S_FALSE.
    STDMETHODIMP HasTask(BOOL) override { return E_NOTIMPL; }
    // GetAllTask hands out no array and FreeTaskArray frees none, so a fake that returns an array
    // from one needs a matching override of the other.
    STDMETHODIMP GetAllTask(BOOL, ITask***, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP FreeTaskArray(ITask**) override { return E_NOTIMPL; }
    STDMETHODIMP EnumTask(BOOL, IEnumTask**) override { return E_NOTIMPL; }
    STDMETHODIMP SetName(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDescription(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDescription(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetDefaultPath(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetDefaultPath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetIconIndex(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetIconIndex(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetIconPath(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetIconPath(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetUserName(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetUserName(BSTR*) override { return E_NOTIMPL; }
    // The setters store nothing, so a later GetPassword or GetUserName still returns E_NOTIMPL and
    // leaves the caller's BSTR unset.
    STDMETHODIMP SetPassword(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPassword(BSTR*) override { return E_NOTIMPL; }
};

// The view follows the same pattern as StubCategory: every slot fails with E_NOTIMPL and writes no
// out-parameter, so GetTaskCount, for example, leaves the caller's count as it was.
class StubCategoryView : public ICategoryView {
  public:
    STDMETHODIMP GetId(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetType(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCategory(ICategory**) override { return E_NOTIMPL; }
    STDMETHODIMP GetTask(ULONG, ITask**) override { return E_NOTIMPL; }
    STDMETHODIMP GetTaskCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetUserUnreadTaskCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetTaskIndex(ITask*, ULONG*) override { return E_NOTIMPL; }
    // The GetAllTask, GetTaskSortProperty and GetTaskSelected arrays are never allocated, and the
    // matching free slots release nothing.
    STDMETHODIMP GetAllTask(BOOL, ITask***, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP FreeTaskArray(ITask**) override { return E_NOTIMPL; }
    STDMETHODIMP EnumTask(BOOL, IEnumTask**) override { return E_NOTIMPL; }
    STDMETHODIMP MoveTask(const ULONG*, ULONG, ULONG) override { return E_NOTIMPL; }
    // SortTaskAsync accepts an IUnknown but never calls or keeps it, so no completion ever reaches
    // that object.
    STDMETHODIMP SortTaskAsync(const ULONG*, ULONG, IUnknown*, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetTaskSortProperty(ULONG**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP FreeArray(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SelectTask(ULONG, const ULONG*, ULONG) override { return E_NOTIMPL; }
    STDMETHODIMP GetTaskSelected(ULONG**, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP FreeSelectedArray(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetActive(BOOL) override { return E_NOTIMPL; }
    // IsActive and IsTaskSelected answer only through the HRESULT, so a caller testing for S_OK
    // sees neither true nor false here.
    STDMETHODIMP IsActive() override { return E_NOTIMPL; }
    STDMETHODIMP CreateSubsetFilter(ULONG, const wchar_t*, ICategoryViewSubsetFilter**) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP GetActiveTaskCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSeletedTaskCount(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP IsTaskSelected(ULONG) override { return E_NOTIMPL; }
};

}  // namespace download::testing

// The stubs answer their interface's id (for com_object over a stub).
VELMORA_DECLARE_IID(download::testing::StubCategory, download::IID_ICategory);
VELMORA_DECLARE_IID(download::testing::StubCategoryView, download::IID_ICategoryView);
