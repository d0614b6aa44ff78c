// What the test programs that run a manager in a child process share (the first run killed at
// a point, the next start in a child of its own): the manager, the task's status and name, the
// queues' rest, the pipes and the child's end.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "download/core/tests/support/engine_download_fixture.h"

namespace download::testing {

// A manager of the data folder `data`, its download side up; null on any failure.
inline platform::com_ptr<ITessary> NewChildManager(const wchar_t* data = L"C:\\data") {
    UseProgramFolderSqlite();
    platform::com_ptr<IClassFactory> factory;
    platform::com_ptr<ITessary> manager;
    if (GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()) != S_OK ||
        factory->CreateInstance(nullptr, IID_ITessary, manager.put_void()) != S_OK ||
        manager->Initialize(data, 0) != S_OK || manager->InitializeDownloadInterface() != S_OK) {
        return nullptr;
    }
    return manager;
}

inline ULONG TaskStatus(IP2spTask* task) {
    ULONG status = 0;
    task->GetStatus(&status);
    return status;
}

inline std::wstring TaskName(IP2spTask* task) {
    BSTR name = nullptr;
    task->GetName(&name);
    std::wstring value = name != nullptr ? std::wstring(name, SysStringLen(name)) : L"";
    SysFreeString(name);
    return value;
}

// Both queues of the manager have nothing left to run.
inline bool QueuesQuiet(ITessary* manager) {
    auto& hub = static_cast<CTessary*>(manager)->Hub();
    return platform::testing::PumpUntil(
        [&] {
            return !hub.HasCommandOfKind(kEngineQueueId) && !hub.HasCommandOfKind(kTaskDbQueueId);
        },
        std::chrono::seconds(30));
}

// The end of a next start: starts `task` unless it is finished, waits for it to end and writes
// its status and name to `told`, then ends the process.
[[noreturn]] inline void TellHowTheTaskEnds(ITessary* manager, IP2spTask* task,
                                            const std::string& told) {
    if (TaskStatus(task) != TS_Succeeded && FAILED(task->Start())) {
        _exit(23);
    }
    platform::testing::PumpUntil(
        [&] {
            const ULONG now = TaskStatus(task);
            return now == TS_Succeeded || now == TS_Failed;
        },
        std::chrono::seconds(30));
    if (!QueuesQuiet(manager)) {
        _exit(24);
    }
    const std::wstring name = TaskName(task);
    std::ofstream(told) << TaskStatus(task) << "\n" << std::string(name.begin(), name.end());
    manager->Uninitialize(0);
    _exit(0);
}

// Reads until the writer's end closes (this process's own copy of it closed first).
inline std::string ReadAll(int from, int ownWriteEnd) {
    ::close(ownWriteEnd);
    std::string text;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(from, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(from);
    return text;
}

// The child's exit code, or -1 when it did not end by itself within the deadline (it is then
// killed) or ended otherwise.
inline int WaitForChild(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        ::poll(nullptr, 0, 20);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace download::testing
