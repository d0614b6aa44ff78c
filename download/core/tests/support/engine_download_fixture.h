// A download task driven end to end: the manager binds the stand-in engine and URL library
// copied beside the program, downloads from a loopback server and maps the engine's answers
// onto the task through its own 500 ms tick while the test pumps messages. Shared by the
// engine download test programs (each includes it once).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "download/core/engine/engine_api.h"
#include "download/core/taskdb/command_hub.h"
#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"

namespace download::testing {

// The machine of the test program, with the stand-in engine and URL library in its program
// folder.
class StandInEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        machine = std::make_unique<platform::testing::ScopedMachine>();
        const std::string folder = machine->DriveC() + "/program";
        std::filesystem::create_directories(folder);
        for (const char* name : {"Strathmere.dll", "Ferrowin.dll"}) {
            std::filesystem::copy_file(std::string(STANDIN_HOST_DIR) + "/" + name,
                                       folder + "/" + name);
        }
        std::filesystem::create_directories(machine->DriveC() + "/data");
        SetEngineLibraryFolder(L"C:\\program");
    }
    void TearDown() override { machine.reset(); }
    static inline std::unique_ptr<platform::testing::ScopedMachine> machine;
};

[[maybe_unused]] inline const auto* const kStandInEnvironment =
    ::testing::AddGlobalTestEnvironment(new StandInEnvironment);

inline std::string Body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        body[i] = static_cast<char>('a' + i % 23);
    }
    return body;
}

// The head of an answer that closes its connection: the status line and `fields` (each line
// ending in CRLF).
inline std::string ClosingHead(const std::string& status, const std::string& fields) {
    return "HTTP/1.1 " + status + "\r\n" + fields + "Connection: close\r\n\r\n";
}

inline std::string ReadHostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class EngineDownloadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UseProgramFolderSqlite();
        platform::com_ptr<IClassFactory> factory;
        ASSERT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()),
                  S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager_.put_void()), S_OK);
        ASSERT_EQ(manager_->Initialize(L"C:\\data", 0), S_OK);
        ASSERT_EQ(manager_->InitializeDownloadInterface(), S_OK);
    }
    void TearDown() override {
        if (manager_) {
            manager_->Uninitialize(0);
        }
    }
    CTessary& Object() { return *static_cast<CTessary*>(manager_.get()); }
    platform::com_ptr<IP2spTask> Create(const std::string& url, const wchar_t* name) {
        const std::wstring wide(url.begin(), url.end());
        platform::com_ptr<IP2spTask> task;
        EXPECT_EQ(manager_->CreateP2spTask(wide.c_str(), L"", L"C:\\data\\dl", name, L"", nullptr,
                                           FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
                  S_OK);
        EXPECT_EQ(task->Commit(), S_OK);
        return task;
    }
    static ULONG StatusOf(IP2spTask* task) {
        ULONG status = 0;
        task->GetStatus(&status);
        return status;
    }
    bool WaitForStatus(IP2spTask* task, ULONG status) {
        return platform::testing::PumpUntil([&] { return StatusOf(task) == status; },
                                            std::chrono::seconds(30));
    }
    // The task ended: finished or failed.
    bool Ends(IP2spTask* task) {
        return platform::testing::PumpUntil(
            [&] {
                const ULONG status = StatusOf(task);
                return status == TS_Succeeded || status == TS_Failed;
            },
            std::chrono::seconds(30));
    }
    static std::wstring NameOf(IP2spTask* task) { return TextBy(task, &IP2spTask::GetName); }
    static std::wstring SavePathOf(IP2spTask* task) {
        return TextBy(task, &IP2spTask::GetSavePath);
    }
    template <class Getter>
    static std::wstring TextBy(IP2spTask* task, Getter get) {
        BSTR text = nullptr;
        (task->*get)(&text);
        std::wstring value = text != nullptr ? std::wstring(text, SysStringLen(text)) : L"";
        SysFreeString(text);
        return value;
    }
    static std::string HostFile(const std::string& name) {
        return StandInEnvironment::machine->DriveC() + "/data/dl/" + name;
    }
    // Whether every engine command submitted so far (starts, stops, polls, releases, file
    // deletes) has been answered and its answer applied, and every write too (a finished
    // task's engine task is released once its status is written).
    bool EngineAnswered() {
        return !Object().Hub().HasCommandOfKind(kEngineQueueId) &&
               !Object().Hub().HasCommandOfKind(kTaskDbQueueId);
    }
    // Nothing more is on its way: the engine's answers still due are applied, then one tick of
    // the manager runs (it polls the running tasks and starts waiting ones) and its answers,
    // and what they asked of the engine in turn, are applied too. An answer submits its
    // follow-up before it is taken off the queue, so an empty engine queue is a quiet one.
    bool Settle() {
        const auto quiet = [&] {
            return platform::testing::PumpUntil([&] { return EngineAnswered(); },
                                                std::chrono::seconds(30));
        };
        if (!quiet()) {
            return false;
        }
        Object().Tick();
        return quiet();
    }

    platform::com_ptr<ITessary> manager_;
};

// The tasks a task load hands over, by id.
class TaskLoadSink final : public platform::com_object<ILoadTaskEvent> {
  public:
    STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask* task) override {
        LONGLONG id = 0;
        task->GetId(&id);
        task->QueryInterface(IID_IP2spTask, tasks[id].put_void());
        return S_OK;
    }
    STDMETHODIMP Complete(ITessary*, HRESULT, ULONG) override {
        complete = true;
        return S_OK;
    }
    std::map<LONGLONG, platform::com_ptr<IP2spTask>> tasks;
    bool complete = false;
};

// Calls the function once, from inside the first StatusChanged to TS_Succeeded.
class SucceededHandler final : public platform::com_object<ITaskEvent> {
  public:
    explicit SucceededHandler(std::function<void(IP2spTask*)> call) : call_(std::move(call)) {}
    STDMETHODIMP StatusChanged(ITask* task, ULONG) override {
        ULONG status = 0;
        task->GetStatus(&status);
        platform::com_ptr<IP2spTask> p2sp;
        if (status == TS_Succeeded && call_ &&
            SUCCEEDED(task->QueryInterface(IID_IP2spTask, p2sp.put_void()))) {
            auto call = std::move(call_);
            call_ = nullptr;
            call(p2sp.get());
        }
        return S_OK;
    }
    STDMETHODIMP InRecycleStateChanged(ITask*) override { return S_OK; }
    STDMETHODIMP CategoryChanged(ITask*) override { return S_OK; }
    STDMETHODIMP BackgroundChanged(ITask*) override { return S_OK; }
    STDMETHODIMP SavePathChanged(ITask*) override { return S_OK; }
    STDMETHODIMP NameChanged(ITask*) override { return S_OK; }
    STDMETHODIMP DescriptionChanged(ITask*) override { return S_OK; }
    STDMETHODIMP ExtraPropertyChanged(ITask*, ULONG) override { return S_OK; }

  private:
    std::function<void(IP2spTask*)> call_;
};

}  // namespace download::testing
