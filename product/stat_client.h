// The client of the data component (zu_data.dll: a tree of named data nodes) and the
// statistics component (zu_stat_client.dll: reports the collected data), with the counted
// loaders of both modules. Usage figures are recorded under path-like keys
// ("client\\startup"); requests made before the client is ready are queued and replayed.
// The client is used on the thread that initialised it (the user-interface thread); requests
// from other threads after that are dropped. Free of the main program's start-up, so that
// other programs can link it.
#pragma once

#include <deque>
#include <string>

#include "platform/com_ptr.h"
#include "platform/win32.h"
#include "utility/multithread.h"

struct IZUDataNode;
struct IZUStatReport;

// The data component's counted loader: one module handle for the process; a later call only
// raises the use count. True when the module is loaded.
bool LoadStatisticsModule(const wchar_t* path);
// Lowers the use count; the module is freed when it reaches 0.
void ReleaseStatisticsModule();
// Use count of the data component's loader (0 before the first load).
long StatisticsModuleUseCount();
// The data component's module, or null when it was not loaded.
HMODULE StatisticsModuleHandle();

// The same kind of loader for the statistics component.
bool LoadStatReportModule(const wchar_t* path);
void ReleaseStatReportModule();
long StatReportModuleUseCount();

// One queued request.
struct CStatRecord {
    enum Kind { kSetText = 0, kSetInt = 1, kAdd = 2 };
    std::string key;  // segments separated by "\\" (UTF-8)
    std::string text;
    int value = 0;
    int kind = kSetText;
};

struct CStatInitParams {
    // The file whose version is reported; the running program when empty.
    std::wstring programPath;
    // The folder of both components, with a trailing backslash; the running program's folder
    // when empty.
    std::wstring moduleDir;
};

class CStatClient {
  public:
    static CStatClient* GetInstance();

    CStatClient();
    ~CStatClient();
    CStatClient(const CStatClient&) = delete;
    CStatClient& operator=(const CStatClient&) = delete;

    // Loads both components and makes their objects on the calling thread. True when the
    // client is ready afterwards; on failure everything set up is released again.
    bool Init(const CStatInitParams& params = CStatInitParams());
    // Releases both objects and the modules; requests are dropped afterwards.
    void Uninit();

    // Set a text (kind 0), set an integer (kind 1), add to an integer (kind 2). True when the
    // request was applied and committed; false when it was queued or dropped, or the key is
    // empty.
    bool Invoke(const std::string& key, const std::string& text);
    bool InvokeKind1(const std::string& key, int value);
    bool InvokeKind2(const std::string& key, int amount);

    // Applies the queued requests in order and clears the queue. When the client is not
    // ready the queue is only cleared, the client gives up queueing, and the answer is false.
    bool ReplayQueued();
    // Hands the data to the statistics object; with the flag 1 a fresh, empty data object
    // follows. False when the client is not ready or the hand-over failed.
    bool Commit(int flag);

    // Initialised, both objects present, and called on the initialising thread.
    bool IsReady() const;
    std::size_t QueuedCount() const;

  private:
    bool Request(CStatRecord record);
    bool Apply(const CStatRecord& record);
    bool MakeDataObject();
    void Release();

    mutable zu::win32::multithread::critical_section lock_;  // the queue and the state flags
    std::deque<CStatRecord> queue_;
    DWORD threadId_ = 0;  // the initialising thread, 0 before Init succeeded
    bool initialised_ = false;
    bool gaveUp_ = false;  // after a replay without a ready client, or Uninit
    bool holdsData_ = false;
    bool holdsStat_ = false;
    platform::com_ptr<IZUDataNode> data_;
    platform::com_ptr<IZUStatReport> stat_;
};
