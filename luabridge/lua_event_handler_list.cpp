/*
 * Keeps handlers as cookie and shared-pointer pairs in attachment order, with a cursor for Reset
 * and Next enumeration. Remove moves the cursor so that an enumeration in progress neither skips
 * nor repeats an entry, and Handlers hands out shared copies so that callers can run them while
 * the list changes.
 */
#include "luabridge/lua_event_handler_list.h"

#include <algorithm>

void CLuaEventHandlerList::Reset() {
    cursor_ = 0;
}

HRESULT CLuaEventHandlerList::Next(CLuaEvent** handler) {
    if (cursor_ >= entries_.size()) {
        if (handler != nullptr) {
            *handler = nullptr;
        }
        return S_FALSE;
    }
    if (handler != nullptr) {
        *handler = entries_[cursor_].handler.get();
    }
    ++cursor_;
    return S_OK;
}

CLuaEventHandlerList* CLuaEventHandlerList::GetEnumerator() {
    Reset();
    return this;
}

int CLuaEventHandlerList::Attach(lua_State* L, int index) {
    auto handler = std::make_shared<CLuaEvent>();
    if (FAILED(handler->Set(L, index))) {
        return 0;
    }
    // Cookies start at 1 and are not reused, not even after Clear, so 0 stays free to mean
    // failure.
    const int cookie = ++lastCookie_;
    entries_.push_back({cookie, std::move(handler)});
    return cookie;
}

bool CLuaEventHandlerList::Remove(int cookie) {
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [cookie](const Entry& e) { return e.cookie == cookie; });
    if (it == entries_.end()) {
        return false;
    }
    const auto position = static_cast<std::size_t>(it - entries_.begin());
    // Keeps Next on the same entry: with the cursor at 2, removing entry 0 moves the cursor to 1,
    // which is the same handler as before.
    if (position < cursor_) {
        --cursor_;
    }
    // A handler that is running holds its own share; the reference goes when that call ends.
    it->handler->Clear();
    entries_.erase(it);
    return true;
}

void CLuaEventHandlerList::Clear() {
    for (Entry& entry : entries_) {
        entry.handler->Clear();
    }
    entries_.clear();
    cursor_ = 0;
}

std::vector<std::shared_ptr<CLuaEvent>> CLuaEventHandlerList::Handlers() const {
    std::vector<std::shared_ptr<CLuaEvent>> handlers;
    handlers.reserve(entries_.size());
    for (const Entry& entry : entries_) {
        handlers.push_back(entry.handler);
    }
    return handlers;
}
