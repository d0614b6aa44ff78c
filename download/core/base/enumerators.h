// Enumerators of tasks, categories and category views: a snapshot list of interface
// pointers (one reference each) with a cursor. The creator appends the items in order.
// User-interface thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <new>
#include <vector>

#include "download/core/base/tessary_interfaces.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"

namespace download {

// Enumerator `Interface` handing out `Item` (asked from each entry through QueryInterface).
template <class Interface, class Item, class Derived>
class EnumeratorBase : public platform::com_object<Interface> {
  public:
    // An empty enumerator with one reference for the caller; null when it cannot be made.
    static platform::com_ptr<Derived> Create() {
        Derived* made = new (std::nothrow) Derived();
        return platform::com_ptr<Derived>(made);
    }

    // Appends `item` with a reference.
    void Append(IUnknown* item) {
        items_.push_back(platform::com_ptr<IUnknown>(item));
        ++count_;
    }

    STDMETHODIMP GetCount(ULONG* count) override {
        if (count == nullptr) {
            return E_INVALIDARG;
        }
        *count = count_;
        return S_OK;
    }

    STDMETHODIMP Next(ULONG count, Item** items, ULONG* fetched) override {
        if (count == 0 || items == nullptr || fetched == nullptr) {
            return E_INVALIDARG;
        }
        for (ULONG i = 0; i < count; ++i) {
            if (items[i] != nullptr) {
                return E_INVALIDARG;
            }
        }
        *fetched = 0;
        auto it = Cursor();
        while (*fetched < count && it != items_.end()) {
            platform::com_ptr<Item> out;
            if (SUCCEEDED((*it)->QueryInterface(VELMORA_UUIDOF(Item), out.put_void())) && out) {
                items[(*fetched)++] = out.detach();
            }
            ++it;
        }
        SetCursor(it);
        return *fetched == count ? S_OK : kEnumEnd;
    }

    STDMETHODIMP Skip(ULONG count) override {
        auto it = Cursor();
        for (ULONG i = 0; i < count; ++i) {
            if (it == items_.end()) {
                SetCursor(it);
                return kEnumEnd;
            }
            ++it;
        }
        SetCursor(it);
        return S_OK;
    }

    STDMETHODIMP Reset() override {
        position_ = 0;
        return S_OK;
    }

    STDMETHODIMP Clone(Interface** out) override {
        if (out == nullptr || *out != nullptr) {
            return E_INVALIDARG;
        }
        platform::com_ptr<Derived> copy = Create();
        if (!copy) {
            return E_FAIL;
        }
        for (const auto& item : items_) {
            copy->Append(item.get());
        }
        copy->position_ = position_;
        *out = copy.detach();
        return S_OK;
    }

  private:
    using List = std::list<platform::com_ptr<IUnknown>>;

    // The cursor is kept as a position: the list never changes after creation.
    typename List::iterator Cursor() {
        auto it = items_.begin();
        std::advance(it, position_);
        return it;
    }
    void SetCursor(typename List::iterator it) {
        position_ = static_cast<std::size_t>(std::distance(items_.begin(), it));
    }

    List items_;
    ULONG count_ = 0;
    std::size_t position_ = 0;
};

class CEnumTask final : public EnumeratorBase<IEnumTask, ITask, CEnumTask> {};

// The tasks of a category or view handed out as an array the caller frees with delete[] (their
// FreeTaskArray slots); nothing is handed out for no tasks. `outOfMemory` is answered when the
// array cannot be made.
inline HRESULT HandOutTaskArray(std::vector<platform::com_ptr<ITask>>& list, ITask*** tasks,
                                ULONG* count, HRESULT outOfMemory) {
    *count = static_cast<ULONG>(list.size());
    if (list.empty()) {
        return S_OK;
    }
    *tasks = new (std::nothrow) ITask*[list.size()];
    if (*tasks == nullptr) {
        *count = 0;
        return outOfMemory;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        (*tasks)[i] = list[i].detach();
    }
    return S_OK;
}

// A task enumerator over `list`, answered in `*out`.
inline HRESULT MakeTaskEnumerator(const std::vector<platform::com_ptr<ITask>>& list,
                                  IEnumTask** out) {
    platform::com_ptr<CEnumTask> made = CEnumTask::Create();
    if (!made) {
        return E_OUTOFMEMORY;
    }
    for (const auto& task : list) {
        made->Append(task.get());
    }
    *out = made.detach();
    return S_OK;
}
class CEnumCategory final : public EnumeratorBase<IEnumCategory, ICategory, CEnumCategory> {};
class CEnumCategoryView final
    : public EnumeratorBase<IEnumCategoryView, ICategoryView, CEnumCategoryView> {};

}  // namespace download
