// The main message loop of the user-interface thread: filters and idle handlers (none are
// added by this program), registered per thread in the module's loop table.
#pragma once

#include <functional>
#include <vector>

#include "platform/win32.h"

class CMessageLoop {
  public:
    using Filter = std::function<bool(MSG&)>;
    using IdleHandler = std::function<bool(int)>;  // true while there is more idle work

    void AddMessageFilter(Filter filter) { filters_.push_back(std::move(filter)); }
    void AddIdleHandler(IdleHandler handler) { idleHandlers_.push_back(std::move(handler)); }

    // Runs until WM_QUIT; returns its wParam.
    int Run();

    // The module's table of loops, keyed by thread id (guarded by the module's lock).
    static bool AddMessageLoop(CMessageLoop* loop);
    static bool RemoveMessageLoop();
    static CMessageLoop* GetMessageLoop();

  private:
    static bool IsIdleNeutral(UINT message);
    bool OnIdle(int count);

    std::vector<Filter> filters_;
    std::vector<IdleHandler> idleHandlers_;
    MSG msg_ = {};
};
