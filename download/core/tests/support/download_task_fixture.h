// A download manager with its task file for the download task tests, an events sink of tasks
// and loads, and raw rows written through the file's own connection.
#pragma once

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "download/core/tasks/p2sp_task.h"
#include "download/core/tasks/proxy_info.h"
#include "download/core/tasks/speed_meter.h"
#include "download/core/tasks/task_commands.h"
#include "download/core/tasks/task_status_detail.h"
#include "download/core/tasks/tessary.h"
#include "download/core/tasks/zu_data_module.h"
#include "download/core/tests/support/task_db_fixture.h"
#include "platform/com_object.h"
#include "platform/com_ptr.h"
#include "platform/machine.h"
#include "platform/testing/pump.h"
#include "platform/utf.h"

namespace download::testing {

// The data component's stand-in is taken from the program folder.
[[maybe_unused]] const bool kZuDataFolder = [] {
    // Runs once per translation unit that includes this header, during static initialization, so
    // it runs before any manager is created.
    SetZuDataDllFolder(platform::FromHostPath(VELMORA_PROGRAM_HOST_DIR));
    return true;
}();

using platform::com_ptr;
using platform::testing::PumpUntil;

// The bound for Load's wait on the load's Complete.
constexpr auto kWait = std::chrono::milliseconds(10000);

// Frees the BSTR it is given. A null gives an empty string, and the length comes from
// SysStringLen, so embedded nulls are kept.
inline std::wstring Take(BSTR text) {
    std::wstring value = text != nullptr ? std::wstring(text, SysStringLen(text)) : L"";
    SysFreeString(text);
    return value;
}

template <class Getter>
inline std::wstring Text(Getter getter) {
    BSTR out = nullptr;
    // The getter's result is ignored; if it fails and leaves out null, the text is empty.
    getter(&out);
    return Take(out);
}

// Task and P2sp events become lines; load events fill loaded and complete instead.
class Events final : public platform::com_object<ITaskEvent, IP2spTaskEvent, ILoadTaskEvent> {
  public:
    STDMETHODIMP StatusChanged(ITask*, ULONG old) override {
        // The line carries the status value passed in the event. A value of 6 records "Status 6".
        return Add("Status " + std::to_string(old));
    }
    STDMETHODIMP InRecycleStateChanged(ITask*) override { return Add("InRecycle"); }
    STDMETHODIMP CategoryChanged(ITask*) override { return Add("Category"); }
    STDMETHODIMP BackgroundChanged(ITask*) override { return Add("Background"); }
    STDMETHODIMP SavePathChanged(ITask*) override { return Add("SavePath"); }
    STDMETHODIMP NameChanged(ITask*) override { return Add("Name"); }
    STDMETHODIMP DescriptionChanged(ITask*) override { return Add("Description"); }
    STDMETHODIMP ExtraPropertyChanged(ITask*, ULONG id) override {
        return Add("Extra " + std::to_string(id));
    }
    STDMETHODIMP UrlChanged(IP2spTask*) override { return Add("Url"); }
    // The prefix tells the two overloads apart: the same id 3 records "Extra 3" or "P2spExtra 3".
    STDMETHODIMP ExtraPropertyChanged(IP2spTask*, ULONG id) override {
        return Add("P2spExtra " + std::to_string(id));
    }
    STDMETHODIMP ItemLoaded(ITessary*, ULONG, ITask* task) override {
        // Holding a reference keeps each loaded task alive after the load ends.
        loaded.emplace_back(task);
        return S_OK;
    }
    STDMETHODIMP Complete(ITessary*, HRESULT hr, ULONG) override {
        // Load waits on complete but does not check completeResult.
        completeResult = hr;
        complete = true;
        return S_OK;
    }

    std::vector<std::string> lines;
    std::vector<com_ptr<ITask>> loaded;
    HRESULT completeResult = S_OK;
    bool complete = false;

  private:
    HRESULT Add(std::string line) {
        lines.push_back(std::move(line));
        return S_OK;
    }
};

class DownloadTaskTest : public testing::TaskDbTest {
  protected:
    DownloadTaskTest() { Open(); }
    ~DownloadTaskTest() override {
        // Close resets manager_, so a test that closed without reopening leaves it null here.
        if (manager_) {
            manager_->Uninitialize(0);
        }
    }

    void Open() {
        com_ptr<IClassFactory> factory;
        EXPECT_EQ(GetTessaryClassObject(CLSID_Tessary, IID_IClassFactory, factory.put_void()),
                  S_OK);
        EXPECT_EQ(factory->CreateInstance(nullptr, IID_ITessary, manager_.put_void()), S_OK);
        ASSERT_EQ(manager_->Initialize(kFolder, 0), S_OK);
        // A fresh sink on each Open, so lines recorded before a reopen are dropped.
        events_ = com_ptr<Events>(new Events);
        // Only the task and P2sp interfaces are attached; load events go to the per-call sink in
        // Load.
        manager_->AttachEvent(static_cast<ITaskEvent*>(events_.get()));
        manager_->AttachEvent(static_cast<IP2spTaskEvent*>(events_.get()));
        masks_.clear();
        // The observer captures this, and masks_ collects every change mask from the reopen on.
        Object().GetCategoryMgrObject()->SetTaskChangeObserver(
            [this](IManagedTask*, ULONG mask) { masks_.push_back(mask); });
    }
    // Every submitted write reaches the file on the way down.
    void Close() {
        manager_->Uninitialize(0);
        // Resetting releases the manager before the raw file is opened by anyone else.
        manager_.reset();
        // The manager let go of the SQLite binding: bind it again for the raw file.
        testing::UseProgramFolderSqlite();
    }
    void Reopen() {
        Close();
        Open();
    }
    CTessary& Object() { return *static_cast<CTessary*>(manager_.get()); }

    // The loaded tasks by id.
    std::map<LONGLONG, com_ptr<IP2spTask>> Load() {
        // A separate sink keeps load results apart from events_; 1 is the load's cookie.
        com_ptr<Events> sink(new Events);
        EXPECT_EQ(manager_->LoadTask(static_cast<ILoadTaskEvent*>(sink.get()), 1), S_OK);
        // If the wait times out, the map holds only the tasks loaded so far.
        EXPECT_TRUE(PumpUntil([&] { return sink->complete; }, kWait));
        std::map<LONGLONG, com_ptr<IP2spTask>> tasks;
        for (auto& task : sink->loaded) {
            LONGLONG id = 0;
            task->GetId(&id);
            com_ptr<IP2spTask> p2sp;
            // A task without IP2spTask gets a null entry, and a duplicate id keeps the last task.
            task->QueryInterface(IID_IP2spTask, p2sp.put_void());
            tasks[id] = p2sp;
        }
        return tasks;
    }

    com_ptr<IP2spTask> Create(const wchar_t* name, const wchar_t* url = L"http://h/f") {
        com_ptr<IP2spTask> task;
        EXPECT_EQ(
            manager_->CreateP2spTask(url, L"http://ref", L"C:\\data\\dl", name, L"desc", nullptr,
                                     FALSE, 0, FALSE, nullptr, nullptr, 0, 0, task.put()),
            S_OK);
        // No Commit is called here; the task is returned as created.
        return task;
    }

    // `count` finished tasks stored through the file's own connection (the manager
    // reopened): names, URLs and every seventh description their own, the rest shared.
    // With `scrambled` the ids are not in row order (the task rows are stored in another
    // order than the P2spTask rows) and a block of task rows in the middle is deleted.
    void StoreManyTasks(int count, bool scrambled = false) {
        // The manager is closed so the raw connection writes alone; the scope below closes it
        // before Open.
        Close();
        {
            testing::BoundFile file(HostFile());
            const std::string n = std::to_string(count);
            const std::string rows =
                "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + n +
                ") ";
            // 7919 is a prime that divides no count used here: the ids are a permutation.
            const std::string id = scrambled ? "((x * 7919) % " + n + " + 1)" : "x";
            ASSERT_TRUE(file.Exec(
                rows + "INSERT INTO " +
                "TaskBase(TaskId,Type,Status,SavePath,Name,Url,ReferenceUrl,Description,"
                "RemovingToRecycleTime,CategoryId,TotalSendSize,TotalUploadSize,NamingType,"
                "SpecialType) SELECT " +
                id + ",1,7,'C:\\data\\dl\\','file-' || " + id + " || '.bin','http://h/' || " + id +
                ",'',CASE WHEN " + id + " % 7 = 0 THEN 'own ' || " + id +
                " ELSE 'shared' END,0,-1,0,0,1,-1 FROM c"));
            // P2spTask rows use x rather than the id, so under scrambling their order differs from
            // TaskBase while both cover ids 1 to count.
            ASSERT_TRUE(
                file.Exec(rows + "INSERT INTO P2spTask(TaskId,RetryTime) SELECT x,120 FROM c"));
            if (scrambled) {
                // BETWEEN is inclusive: count 30 deletes rowids 10 to 15. The matching P2spTask
                // rows stay.
                ASSERT_TRUE(file.Exec("DELETE FROM TaskBase WHERE rowid BETWEEN " +
                                      std::to_string(count / 3) + " AND " +
                                      std::to_string(count / 2)));
            }
        }
        Open();
    }

    // Raw rows written through the file's own connection (the manager closed).
    void InsertRow(std::int64_t id, int status, const std::string& name,
                   const std::string& extra = "") {
        testing::BoundFile file(HostFile());
        // The manager must already be closed, as it is after Close or StoreManyTasks.
        ASSERT_TRUE(
            file.Exec("INSERT INTO "
                      "TaskBase(TaskId,Type,Status,SavePath,Name,Url,ReferenceUrl,Description,"
                      "RemovingToRecycleTime,CategoryId,TotalSendSize,TotalUploadSize,NamingType,"
                      "SpecialType) VALUES(" +
                      std::to_string(id) + ",1," + std::to_string(status) + ",'C:\\data\\dl\\','" +
                      name + "','http://h/" + std::to_string(id) + "','','',0,-1,0,0,1,-1)"));
        ASSERT_TRUE(file.Exec("INSERT INTO P2spTask(TaskId,RetryTime) VALUES(" +
                              std::to_string(id) + ",120)"));
        // Extra SQL runs after both rows exist, so it can refer to this id; an empty string runs
        // nothing.
        if (!extra.empty()) {
            ASSERT_TRUE(file.Exec(extra));
        }
    }

    // The host path of C:\data\dl, the save folder Create uses.
    std::string DlFolder() const { return machine_.DriveC() + "/data/dl"; }
    void WriteHostFile(const std::string& name, const std::string& bytes) {
        // Creates the folders first; binary mode writes the bytes unchanged.
        std::filesystem::create_directories(DlFolder());
        std::ofstream(DlFolder() + "/" + name, std::ios::binary) << bytes;
    }

    com_ptr<ITessary> manager_;
    com_ptr<Events> events_;
    // Each change mask reported by the category manager since the last Open, in order.
    std::vector<ULONG> masks_;
};

}  // namespace download::testing
