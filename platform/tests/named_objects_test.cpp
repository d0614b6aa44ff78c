// Named events, mutexes, semaphores and file mappings, within the process and across real
// processes (tests/support/kernel_helper.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/testing/scoped_machine.h"
#include "platform/tests/support/kernel_helper_process.h"
#include "platform/win32.h"

namespace {

// Closes its handle on destruction or Reset. Reset nulls h afterwards, so a later Reset or the
// destructor closes nothing twice. The conversion operator lets a Handle be passed straight to the
// API calls.
struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle = nullptr) : h(handle) {}
    ~Handle() { Reset(); }
    void Reset() {
        if (h) {
            CloseHandle(h);
        }
        h = nullptr;
    }
    operator HANDLE() const { return h; }
};

// A name no other test run uses.
std::wstring UniqueName(const wchar_t* what) {
    // Appends the process id, so two runs in separate processes use separate names; for example,
    // "event" in process 1234 becomes velmora-test-event-1234.
    return std::wstring(L"velmora-test-") + what + L"-" + std::to_wstring(GetCurrentProcessId());
}

// Starts the helper program with the given arguments.
PROCESS_INFORMATION StartHelper(const std::wstring& arguments) {
    // EXPECT rather than ASSERT records a failed start but still returns info, so callers receive
    // null handles.
    const PROCESS_INFORMATION info = platform::testing::StartKernelHelper(arguments);
    EXPECT_NE(info.hProcess, nullptr) << GetLastError();
    return info;
}

// Waits up to 20 s for the child, reads its exit code, and closes both handles. It returns 0 if
// the code cannot be read, and info must not be used afterwards.
DWORD FinishHelper(PROCESS_INFORMATION& info) {
    DWORD code = 0;
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    return code;
}

class NamedObjects : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine;
};

TEST_F(NamedObjects, CreateAndOpenReportAsWindows) {
    const std::wstring name = UniqueName(L"event");
    // An unrelated error is set first, so the check below proves that creating a new object sets
    // ERROR_SUCCESS rather than leaving the old value.
    SetLastError(ERROR_INVALID_DATA);
    Handle first(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    ASSERT_NE(first.h, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));

    Handle second(CreateEventW(nullptr, FALSE, TRUE, (L"Global\\" + name).c_str()));
    ASSERT_NE(second.h, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The same object: the second call's state and reset mode were ignored.
    EXPECT_EQ(WaitForSingleObject(second, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The first creation made a manual-reset event, so it stays signalled through two waits. With
    // the second call's auto-reset mode, the second wait would time out.
    ASSERT_TRUE(SetEvent(first));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);

    Handle opened(OpenEventW(EVENT_ALL_ACCESS, FALSE, (L"Local\\" + name).c_str()));
    EXPECT_NE(opened.h, nullptr);

    // Gone once the last handle is closed.
    first.Reset();
    second.Reset();
    opened.Reset();
    // All three handles are closed, so the name no longer exists and opening it gives
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedObjects, ErrorsOfFailedCallsAreTheirOwn) {
    const std::wstring name = UniqueName(L"kinds");
    Handle semaphore(CreateSemaphoreW(nullptr, 0, 1, name.c_str()));
    ASSERT_NE(semaphore.h, nullptr);
    // Each case calls with the semaphore's name. Creating or opening another kind of object under
    // that name gives ERROR_INVALID_HANDLE, and a backslash after the name gives
    // ERROR_PATH_NOT_FOUND. The lambdas capture nothing, so they convert to the plain function
    // pointer.
    struct Case {
        const char* what;
        HANDLE (*call)(const std::wstring&);
        DWORD error;
    } cases[] = {
        {"mutex over a semaphore",
         [](const std::wstring& n) { return CreateMutexW(nullptr, FALSE, n.c_str()); },
         ERROR_INVALID_HANDLE},
        {"event opened over a semaphore",
         [](const std::wstring& n) { return OpenEventW(SYNCHRONIZE, FALSE, n.c_str()); },
         ERROR_INVALID_HANDLE},
        {"missing mutex",
         [](const std::wstring& n) { return OpenMutexW(SYNCHRONIZE, FALSE, (n + L"x").c_str()); },
         ERROR_FILE_NOT_FOUND},
        {"name in a folder",
         [](const std::wstring& n) {
             return CreateEventW(nullptr, TRUE, FALSE, (n + L"\\x").c_str());
         },
         ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // The error is read right after each call, so each case checks the error of its own
        // failure.
        EXPECT_EQ(c.call(name), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(NamedObjects, EventSetHereWakesAnotherProcess) {
    const std::wstring name = UniqueName(L"wake");
    Handle event(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
    PROCESS_INFORMATION child = StartHelper(L"wait " + name);
    // The child cannot end before the event is set.
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(FinishHelper(child), 0u);

    // A process that opens a name nobody holds fails.
    PROCESS_INFORMATION orphan = StartHelper(L"wait " + name + L"-nobody");
    EXPECT_EQ(FinishHelper(orphan), 3u);
}

TEST_F(NamedObjects, SemaphoreReleasedByAnotherProcess) {
    const std::wstring name = UniqueName(L"semaphore");
    // The count starts at 0 with a maximum of 1, so the wait below succeeds only once the child
    // releases it.
    Handle semaphore(CreateSemaphoreW(nullptr, 0, 1, name.c_str()));
    PROCESS_INFORMATION child = StartHelper(L"release-semaphore " + name);
    EXPECT_EQ(WaitForSingleObject(semaphore, 20000), WAIT_OBJECT_0);
    EXPECT_EQ(FinishHelper(child), 0u);
}

// Thousands of hand-overs between two processes, each side sleeping in a different kind of
// wait in turn while this thread also gets posted messages: a wake-up lost anywhere leaves a
// side asleep until its 20 s time-out and fails the round.
TEST_F(NamedObjects, HandOversBetweenProcessesLoseNoWakeUp) {
    const std::wstring pingName = UniqueName(L"ping");
    const std::wstring pongName = UniqueName(L"pong");
    Handle ping(CreateEventW(nullptr, FALSE, FALSE, pingName.c_str()));
    Handle pong(CreateSemaphoreW(nullptr, 0, 1, pongName.c_str()));
    Handle local(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // The wait kind rotates by round % 3; for example, round 4 uses WaitForMultipleObjects. A
    // failure stops the loop and records the round in failed.
    constexpr int kRounds = 3000;
    PROCESS_INFORMATION child =
        StartHelper(L"echo " + pingName + L" " + pongName + L" " + std::to_wstring(kRounds));

    MSG msg;
    // Creates this thread's message queue before the poster starts; PostThreadMessageW fails for a
    // thread without a queue.
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    const DWORD self = GetCurrentThreadId();
    std::atomic<bool> stop{false};
    std::atomic<int> queued{0};
    // Keeps at most 8 posted messages outstanding. queued rises only on a successful post and
    // falls as this thread removes messages, so the queue stays bounded.
    std::thread poster([&] {
        while (!stop.load()) {
            if (queued.load() < 8 && PostThreadMessageW(self, WM_USER, 0, 0)) {
                ++queued;
            }
            std::this_thread::yield();
        }
    });
    const HANDLE both[] = {local, pong};
    int failed = -1;
    for (int round = 0; round < kRounds && failed < 0; ++round) {
        ASSERT_TRUE(SetEvent(ping));
        DWORD result = 0;
        switch (round % 3) {
            case 0:
                result = WaitForSingleObject(pong, 20000);
                break;
            case 1:
                // local is never signalled, so only pong (index 1) can end the wait. Subtracting 1
                // turns WAIT_OBJECT_0 + 1 into WAIT_OBJECT_0, while a time-out stays different
                // from it.
                result = WaitForMultipleObjects(2, both, FALSE, 20000) - 1;
                break;
            default:
                // Messages wake this wait too; it goes on until the semaphore is released.
                do {
                    // WAIT_OBJECT_0 + 1 means input arrived. The queue is drained and the wait
                    // repeats until pong itself is signalled or the wait fails.
                    result = MsgWaitForMultipleObjects(1, &pong.h, FALSE, 20000, QS_ALLINPUT);
                    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                        --queued;
                    }
                } while (result == WAIT_OBJECT_0 + 1);
                break;
        }
        if (result != WAIT_OBJECT_0) {
            failed = round;
        }
    }
    // The poster is stopped and joined before the std::thread is destroyed, as a joinable thread
    // must not be destroyed.
    stop = true;
    poster.join();
    EXPECT_EQ(failed, -1);
    EXPECT_EQ(FinishHelper(child), 0u);
}

TEST_F(NamedObjects, MutexOfAKilledProcessIsAbandoned) {
    const std::wstring mutexName = UniqueName(L"mutex");
    const std::wstring readyName = UniqueName(L"mutex-ready");
    Handle mutex(CreateMutexW(nullptr, FALSE, mutexName.c_str()));
    Handle ready(CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    PROCESS_INFORMATION child = StartHelper(L"hold-mutex " + mutexName + L" " + readyName);
    // The child signals ready only after taking the mutex, so the checks below see it held by
    // another process.
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);

    EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // This thread does not own the mutex, so the release fails with ERROR_NOT_OWNER.
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));

    // The waiter is woken by the owner's death, not by the end of its time-out.
    Handle waiter(CreateThread(
        nullptr, 0,
        [](LPVOID m) -> DWORD {
            // The thread's exit code carries the wait result. It then releases the mutex it
            // acquired, so this thread can take it afterwards.
            const DWORD result = WaitForSingleObject(static_cast<HANDLE>(m), 20000);
            ReleaseMutex(static_cast<HANDLE>(m));
            return result;
        },
        mutex.h, 0, nullptr));
    // Killing the child while it holds the mutex abandons the mutex, and FinishHelper returns the
    // exit code 9 given here.
    ASSERT_TRUE(TerminateProcess(child.hProcess, 9));
    EXPECT_EQ(FinishHelper(child), 9u);
    ASSERT_EQ(WaitForSingleObject(waiter, 20000), WAIT_OBJECT_0);
    DWORD waitResult = 0;
    GetExitCodeThread(waiter, &waitResult);
    // The waiter got ownership flagged as abandoned, not a time-out.
    EXPECT_EQ(waitResult, WAIT_ABANDONED);

    // Owned normally by this thread afterwards; released when its last holder closes it.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    mutex.Reset();
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, mutexName.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedObjects, InitialOwnerOnlyWhenCreated) {
    const std::wstring name = UniqueName(L"owner");
    // This thread creates the mutex and owns it at once.
    Handle mutex(CreateMutexW(nullptr, TRUE, name.c_str()));
    ASSERT_NE(mutex.h, nullptr);
    DWORD otherWait = 0;
    DWORD otherCreateError = 0;
    std::thread([&] {
        // The name exists, so this call opens the existing mutex without taking it. Its zero wait
        // times out because the creating thread still holds the mutex.
        Handle again(CreateMutexW(nullptr, TRUE, name.c_str()));
        otherCreateError = GetLastError();
        otherWait = WaitForSingleObject(again, 0);
    }).join();
    EXPECT_EQ(otherCreateError, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(otherWait, static_cast<DWORD>(WAIT_TIMEOUT));
    // The release succeeds only because the creating thread still owns the mutex.
    EXPECT_TRUE(ReleaseMutex(mutex));
}

TEST_F(NamedObjects, MappingWrittenByAnotherProcess) {
    const std::wstring name = UniqueName(L"mapping");
    const std::wstring readyName = UniqueName(L"mapping-ready");
    const std::wstring doneName = UniqueName(L"mapping-done");
    Handle ready(CreateEventW(nullptr, TRUE, FALSE, readyName.c_str()));
    Handle done(CreateEventW(nullptr, TRUE, FALSE, doneName.c_str()));
    PROCESS_INFORMATION child =
        StartHelper(L"write-mapping " + name + L" hello-from-child " + readyName + L" " + doneName);
    // The child signals ready after creating the mapping and writing its text.
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);

    // The name exists, so this returns the child's mapping and sets ERROR_ALREADY_EXISTS. A size
    // of 0 in MapViewOfFile maps the whole mapping.
    Handle mapping(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()));
    ASSERT_NE(mapping.h, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_STREQ(view, "hello-from-child");

    Handle opened(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
    ASSERT_NE(opened.h, nullptr);
    // done lets the child exit; this process still holds two handles and a view.
    ASSERT_TRUE(SetEvent(done));
    EXPECT_EQ(FinishHelper(child), 0u);

    // This process still holds the mapping: the bytes outlive their writer.
    EXPECT_STREQ(view, "hello-from-child");
    EXPECT_TRUE(UnmapViewOfFile(view));
    mapping.Reset();
    opened.Reset();
    // Once the view is unmapped and both handles are closed, the name is gone.
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(NamedObjects, MappingViewsAndTheirErrors) {
    Handle mapping(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 3 * 65536, nullptr));
    ASSERT_NE(mapping.h, nullptr);
    auto* first = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    // The mapping is 3 × 65536 = 196608 bytes. This view starts at 65536, so second[i] is the same
    // byte as first[65536 + i].
    auto* second = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 65536, 16));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    second[0] = 'x';
    EXPECT_EQ(first[65536], 'x');  // two views of the same memory
    first[65537] = 'z';            // an all-access view is shared, not copy-on-write
    EXPECT_EQ(second[1], 'z');

    struct Case {
        DWORD offset;
        SIZE_T bytes;
        DWORD error;
    } cases[] = {
        {4096, 0, ERROR_MAPPED_ALIGNMENT},
        {0, 3 * 65536 + 1, ERROR_ACCESS_DENIED},
        {3 * 65536, 0, ERROR_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, c.offset, c.bytes), nullptr) << c.offset;
        EXPECT_EQ(GetLastError(), c.error) << c.offset;
    }
    // A mapping backed by no file needs a nonzero size.
    EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // Views keep the mapping alive after its handle is closed.
    mapping.Reset();
    // Both views keep the memory usable after the mapping's handle is closed.
    first[1] = 'y';
    EXPECT_EQ(first[1], 'y');
    EXPECT_TRUE(UnmapViewOfFile(first));
    EXPECT_TRUE(UnmapViewOfFile(second));
    // The second view is already unmapped, so unmapping it again fails with ERROR_INVALID_ADDRESS.
    EXPECT_FALSE(UnmapViewOfFile(second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_ADDRESS));
}

TEST_F(NamedObjects, MappingOfAFileChangesTheFile) {
    const std::string host = machine.DriveC() + "/data.bin";
    std::ofstream(host) << "hello";
    // Share mode 0 opens the file exclusively.
    Handle file(CreateFileW(L"C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(file.h, INVALID_HANDLE_VALUE);
    // A size of 0 maps the file at its current size of 5 bytes.
    Handle whole(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr));
    ASSERT_NE(whole.h, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(whole, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(view, 5), "hello");
    view[0] = 'j';
    EXPECT_TRUE(UnmapViewOfFile(view));

    // A mapping larger than the file grows it.
    Handle larger(CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 8192, nullptr));
    ASSERT_NE(larger.h, nullptr);
    // The 8192-byte mapping extends the 5-byte file to 8192 bytes.
    EXPECT_EQ(std::filesystem::file_size(host), 8192u);
    larger.Reset();
    whole.Reset();
    file.Reset();
    std::string text;
    // Reading stops at the first NUL, and the bytes added by growing the file are zero, so only
    // the 5 written characters come back.
    std::getline(std::ifstream(host), text, '\0');
    EXPECT_EQ(text, "jello");

    Handle readOnly(CreateFileW(L"C:\\data.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // The file was opened read-only, so a read-write mapping is refused. A read-only mapping then
    // succeeds, but a writable view of it is refused.
    EXPECT_EQ(CreateFileMappingW(readOnly, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    Handle reader(CreateFileMappingW(readOnly, nullptr, PAGE_READONLY, 0, 0, nullptr));
    ASSERT_NE(reader.h, nullptr);
    EXPECT_EQ(MapViewOfFile(reader, FILE_MAP_WRITE, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    auto* readView = static_cast<const char*>(MapViewOfFile(reader, FILE_MAP_READ, 0, 0, 5));
    ASSERT_NE(readView, nullptr);
    EXPECT_EQ(std::string(readView, 5), "jello");
    EXPECT_TRUE(UnmapViewOfFile(readView));
}

TEST_F(NamedObjects, VirtualQueryGivesTheViewsPages) {
    const std::wstring name = UniqueName(L"query");
    Handle mapping(
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4004, name.c_str()));
    ASSERT_NE(mapping.h, nullptr);
    Handle opened(OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()));
    ASSERT_NE(opened.h, nullptr);
    auto* view = static_cast<char*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const SIZE_T page = system.dwPageSize;
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_EQ(VirtualQuery(view + 100, &info, sizeof info), sizeof info);
    EXPECT_EQ(info.AllocationBase, view);
    EXPECT_EQ(info.BaseAddress, view);
    // The region is rounded up to whole pages; with a 4096-byte page, (4004 + 4095) / 4096 × 4096
    // = 4096. The query address view + 100 reports the view's start as its base.
    EXPECT_EQ(info.RegionSize, (4004 + page - 1) / page * page);
    EXPECT_EQ(info.Type, MEM_MAPPED);
    // The view was mapped with FILE_MAP_READ through a handle opened for reading, so its pages are
    // read-only.
    EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READONLY));
    EXPECT_TRUE(UnmapViewOfFile(view));
    // Outside any view.
    int local = 0;
    // A stack variable lies in no view, so the query gives 0 and ERROR_INVALID_PARAMETER.
    EXPECT_EQ(VirtualQuery(&local, &info, sizeof info), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
