// Owners of handles, COM references and critical sections.
#include <gtest/gtest.h>

#include <thread>

#include "platform/com_ptr.h"
#include "platform/scoped_lock.h"
#include "platform/unique_handle.h"
#include "platform/win32.h"

// These tests take critical sections recursively and try them from other threads on purpose,
// which the lock analysis cannot follow.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
#endif

namespace {

// Counts its own references; answers IUnknown and nothing else.
struct CountedObject : IUnknown {
    // Starts at one for the test's own stack instance, so the counts checked below are that base
    // plus each holder.
    ULONG refs = 1;
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Only decrements and never frees: the object lives on the test's stack and its count is
    // merely observed.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

TEST(UniqueHandle, ClosesOnceAndMovesOwnership) {
    // Manual-reset event, created unsignaled.
    platform::unique_handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(event.valid());
    const HANDLE raw = event.get();
    platform::unique_handle moved(std::move(event));
    EXPECT_FALSE(event.valid());
    EXPECT_EQ(moved.get(), raw);
    moved.reset();
    EXPECT_FALSE(moved);
    // The event is closed: waiting on the stale value fails.
    EXPECT_EQ(WaitForSingleObject(raw, 0), WAIT_FAILED);
}

TEST(UniqueHandle, FileHolderTreatsInvalidHandleValueAsEmpty) {
    platform::unique_file none;
    EXPECT_EQ(none.get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(none.valid());
    // The folder does not exist, so CreateFileW yields INVALID_HANDLE_VALUE, which this holder
    // treats as empty.
    platform::unique_file missing(CreateFileW(L"C:\\no\\such\\folder\\file.txt", GENERIC_READ, 0,
                                              nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(missing.valid());
    HANDLE released = missing.release();
    EXPECT_EQ(released, INVALID_HANDLE_VALUE);
}

TEST(ComPtr, CountsReferencesThroughCopiesQueriesAndAdoption) {
    CountedObject object;
    {
        // Count trace: 1 base, +1 here, +1 copy, +1 query gives 4; the refused query adds nothing.
        platform::com_ptr<IUnknown> first(&object);
        EXPECT_EQ(object.refs, 2u);
        platform::com_ptr<IUnknown> copy = first;
        EXPECT_EQ(object.refs, 3u);
        platform::com_ptr<IUnknown> queried;
        ASSERT_EQ(first.query(IID_IUnknown, queried), S_OK);
        EXPECT_EQ(object.refs, 4u);
        platform::com_ptr<IUnknown> refused;
        EXPECT_EQ(first.query(IID_IDispatch, refused), E_NOINTERFACE);
        EXPECT_FALSE(refused);
        // The manual AddRef makes 5, and adopt takes that reference without adding one; detach
        // plus Release drops back to 4, and the three remaining holders release at scope end,
        // leaving 1.
        object.AddRef();
        auto adopted = platform::com_ptr<IUnknown>::adopt(&object);
        EXPECT_EQ(object.refs, 5u);
        IUnknown* detached = adopted.detach();
        detached->Release();
    }
    EXPECT_EQ(object.refs, 1u);
    platform::com_ptr<IUnknown> empty;
    platform::com_ptr<IUnknown> out;
    // Querying through an empty pointer fails with E_POINTER rather than calling into anything.
    EXPECT_EQ(empty.query(IID_IUnknown, out), E_POINTER);
}

TEST(ScopedLock, ExcludesOtherThreadsUntilTheScopeEnds) {
    platform::critical_section_object cs;
    // Starts true, so a false after the join shows the other thread really tried and failed.
    bool entered = true;
    {
        platform::object_lock hold(cs);
        // Another thread cannot enter while hold owns the section, even though its owner could
        // re-enter.
        std::thread([&] { entered = TryEnterCriticalSection(&cs.native()) != FALSE; }).join();
    }
    EXPECT_FALSE(entered);
    std::thread([&] {
        entered = TryEnterCriticalSection(&cs.native()) != FALSE;
        if (entered) {
            // Leave again so the exiting thread does not keep the section owned.
            LeaveCriticalSection(&cs.native());
        }
    }).join();
    EXPECT_TRUE(entered);
}

}  // namespace
