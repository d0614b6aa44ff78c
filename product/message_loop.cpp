/*
 * Keeps one message loop per thread in a table keyed by thread id, under a single lock. The table
 * is built on first use and never destroyed. Run pumps the thread's queue: while the queue is
 * empty it calls the idle handlers with a rising count until all of them report no more work. Each
 * message goes through the filters, newest first, and is translated and dispatched unless a filter
 * consumes it.
 */
#include "product/message_loop.h"

#include <map>

#include "platform/scoped_lock.h"

namespace {

struct LoopTable {
    platform::critical_section_object lock;
    std::map<DWORD, CMessageLoop*> loops GUARDED_BY(lock);
};

LoopTable& Table() {
    static LoopTable* table = new LoopTable();  // used until the process ends
    return *table;
}

}  // namespace

bool CMessageLoop::AddMessageLoop(CMessageLoop* loop) {
    LoopTable& table = Table();
    platform::object_lock guard(table.lock);
    // The second member is false when this thread already has a loop; the earlier entry stays.
    return table.loops.emplace(GetCurrentThreadId(), loop).second;
}

bool CMessageLoop::RemoveMessageLoop() {
    LoopTable& table = Table();
    platform::object_lock guard(table.lock);
    return table.loops.erase(GetCurrentThreadId()) > 0;
}

CMessageLoop* CMessageLoop::GetMessageLoop() {
    LoopTable& table = Table();
    platform::object_lock guard(table.lock);
    const auto it = table.loops.find(GetCurrentThreadId());
    return it == table.loops.end() ? nullptr : it->second;
}

bool CMessageLoop::IsIdleNeutral(UINT message) {
    return message == WM_PAINT || message == 0x0118 || message == WM_MOUSEMOVE ||
           message == WM_NCMOUSEMOVE;
}

bool CMessageLoop::OnIdle(int count) {
    bool more = false;
    for (const IdleHandler& handler : idleHandlers_) {
        // The handler is called before the "or", so every handler runs even after one has asked
        // for more.
        more = handler(count) || more;
    }
    return more;
}

int CMessageLoop::Run() {
    bool idle = true;
    int idleCount = 0;
    for (;;) {
        // PM_NOREMOVE only looks at the queue; GetMessageW below takes the message.
        while (idle && !PeekMessageW(&msg_, nullptr, 0, 0, PM_NOREMOVE)) {
            if (!OnIdle(idleCount++)) {
                idle = false;
            }
        }
        const BOOL got = GetMessageW(&msg_, nullptr, 0, 0);
        // GetMessageW returns -1 on error; the loop simply waits again.
        if (got == -1) {
            continue;
        }
        if (got == 0) {
            return static_cast<int>(msg_.wParam);
        }
        bool consumed = false;
        // The last filter added sees the message first, and the first one that returns true ends
        // the chain.
        for (auto it = filters_.rbegin(); it != filters_.rend() && !consumed; ++it) {
            consumed = (*it)(msg_);
        }
        if (!consumed) {
            TranslateMessage(&msg_);
            DispatchMessageW(&msg_);
        }
        // Any message outside the neutral list restarts the idle phase at count 0.
        if (!IsIdleNeutral(msg_.message)) {
            idle = true;
            idleCount = 0;
        }
    }
}
