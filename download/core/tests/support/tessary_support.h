// Support for tests and benchmarks of the download manager and its categories: the manager
// made through its class factory, a sink of the initial category load, the wait for every
// batch submitted so far, and fakes of the tasks the manager keeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "download/core/base/managed_task.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/fake_view_task.h"
#include "download/core/tests/support/stub_task.h"
#include "download/core/views/category_mgr.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/testing/pump.h"

namespace download::testing {

// A manager made through the class factory: S_OK, or the failure of the first step that failed.
inline HRESULT CreateTessary(platform::com_ptr<ITessary>& manager) {
    platform::com_ptr<IClassFactory> factory;
    const HRESULT hr = GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void());
    if (FAILED(hr)) {
        return hr;
    }
    return factory->CreateInstance(nullptr, IID_ITessary, manager.put_void());
}

// The name of a category ("" where it has none).
inline std::wstring NameOf(ICategory* category) {
    BSTR name = nullptr;
    category->GetName(&name);
    std::wstring text = name != nullptr ? name : L"";
    SysFreeString(name);
    return text;
}

// Counts the categories and views of an initial category load and keeps its result.
class LoadSink final : public platform::com_object<ILoadInitiallyEvent> {
  public:
    STDMETHODIMP CategoryLoaded(ICategoryMgr*, ULONG, ICategory*) override {
        ++categories;
        return S_OK;
    }
    STDMETHODIMP CategoryViewLoaded(ICategoryMgr*, ULONG, ICategoryView*) override {
        ++views;
        return S_OK;
    }
    STDMETHODIMP Complete(ICategoryMgr*, HRESULT hr, ULONG) override {
        done = true;
        result = hr;
        return S_OK;
    }
    int categories = 0;
    int views = 0;
    bool done = false;
    HRESULT result = E_PENDING;
};

// Waits until every batch submitted so far has completed (a load queues behind them): S_OK,
// the failure of submitting the load, or ERROR_TIMEOUT where it did not finish within `wait`.
inline HRESULT DrainCategories(ICategoryMgr* categories, std::chrono::milliseconds wait) {
    platform::com_ptr<LoadSink> sink(new LoadSink);
    const HRESULT hr =
        categories->LoadInitiallyAsync(static_cast<ILoadInitiallyEvent*>(sink.get()), 0);
    if (hr != S_OK) {
        return hr;
    }
    return platform::testing::PumpUntil([&] { return sink->done; }, wait)
               ? S_OK
               : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
}

// The references and interfaces of a task as the manager keeps it: the task answers
// IManagedTask, and its public task (every slot unanswered but the id a fake chooses to give)
// shares the task's references.
class ManagedTaskBase : public IManagedTask {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        *object = nullptr;
        if (riid == IID_IUnknown || riid == IID_IManagedTask) {
            *object = static_cast<IManagedTask*>(this);
        } else if (riid == IID_ITask || riid == IID_IP2spTask) {
            *object = static_cast<IP2spTask*>(&public_);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --refs_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    IP2spTask* AsTask() { return &public_; }

  protected:
    ManagedTaskBase() = default;
    virtual ~ManagedTaskBase() = default;
    ManagedTaskBase(const ManagedTaskBase&) = delete;
    ManagedTaskBase& operator=(const ManagedTaskBase&) = delete;

    // The public task's GetId.
    virtual HRESULT PublicId(LONGLONG*) { return E_NOTIMPL; }

  private:
    struct Public final : StubP2spTask {
        explicit Public(ManagedTaskBase* owner) : self(owner) {}
        STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
            return self->QueryInterface(riid, object);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return self->AddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return self->Release(); }
        STDMETHODIMP GetId(LONGLONG* id) override { return self->PublicId(id); }
        ManagedTaskBase* self;
    };

    Public public_{this};
    ULONG refs_ = 0;
};

// A task as the manager and the views see it: every value a plain field.
class ViewedTask final : public ManagedTaskBase {
  public:
    ViewedTask(std::int64_t id, std::wstring name, ULONG status) {
        values.id = id;
        values.name = std::move(name);
        values.status = status;
    }

    std::int64_t GetTaskId() override { return values.id; }
    ULONG GetTaskStatus() override { return values.status; }
    void SetTaskStatus(ULONG status) override { values.status = status; }
    bool IsBackground() override { return false; }
    bool IsDestroyed() override { return destroyed; }
    HRESULT DestroyTask(LONG) override {
        destroyed = true;
        return S_OK;
    }
    std::int32_t GetTaskCategoryId() override {
        return static_cast<std::int32_t>(values.categoryId);
    }
    bool GetTaskUrl(std::wstring&) override { return false; }
    bool GetTaskReferenceUrl(std::wstring&) override { return false; }
    HRESULT StartTask() override { return E_FAIL; }
    HRESULT StopTask() override { return S_OK; }
    void PollTask(bool) override {}
    ULONG GetTaskDownloadSpeed() override { return 0; }
    IViewTask* GetViewTask() override { return &values; }
    void SetTaskCategory(ICategory*, std::int32_t categoryId) override {
        values.categoryId = static_cast<std::uint32_t>(categoryId);
    }
    bool IsTaskUserRead() override { return read; }

    FakeViewTask values;
    bool read = true;
    bool destroyed = false;

  private:
    ~ViewedTask() override = default;
    HRESULT PublicId(LONGLONG* id) override {
        *id = values.id;
        return S_OK;
    }
};

}  // namespace download::testing
