// Live update: decides when the outside updater runs (at most once a day, on request, or
// pending from its last run), copies it with its companions into a temporary folder and
// starts it with the product described in a bencoded, Base64 parameter dictionary. The work
// runs on a worker thread of its own, fed by thread messages; requests come from the
// user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32.h"

// Seconds since 1970 (what _time64 answers).
std::int64_t CurrentTime64();

struct CLiveUpdateOptions {
    std::function<std::int64_t()> clock = CurrentTime64;
    // How long Uninit waits for the worker to end by itself before it waits it out.
    DWORD stopTimeoutMs = 5000;
    // Folders of the program (source of the copies) and for the copies, each with a trailing
    // backslash; the application paths' when empty.
    std::wstring programDir;
    std::wstring tempDir;
};

class CLiveUpdateLauncher;

class CLiveUpdate {
  public:
    // The process-wide object, made on first use and destroyed at exit.
    static CLiveUpdate* GetInstance();

    explicit CLiveUpdate(CLiveUpdateOptions options = CLiveUpdateOptions());
    ~CLiveUpdate();
    CLiveUpdate(const CLiveUpdate&) = delete;
    CLiveUpdate& operator=(const CLiveUpdate&) = delete;

    void SetOptions(CLiveUpdateOptions options) { options_ = std::move(options); }

    // Once: makes the launcher. Its worker starts with the first request and first runs an
    // update left pending for start-up. Returns 1.
    int Init();
    // The daily check: 1 when it asked the worker for an "auto" update, else 0. The time of
    // the check is stored before anything is started.
    int DailyCheck();
    // Asks the worker for a "manual" update, whatever the daily rule says.
    void ManualUpdate();
    // Stops the worker and frees the launcher.
    void Uninit();

    bool IsInitialised() const { return initialised_; }

  private:
    CLiveUpdateOptions options_;
    bool initialised_ = false;
    std::unique_ptr<CLiveUpdateLauncher> launcher_;
};

// Whether a full day lies between the last check and now (false when the clock went back).
bool IsLiveUpdateDue(std::int64_t last, std::int64_t now);
