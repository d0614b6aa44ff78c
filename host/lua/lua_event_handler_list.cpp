/*
 * Keeps attached Lua handlers in attach order with increasing cookies, plus a cursor for
 * Reset/Next enumeration. Remove adjusts the cursor so that an enumeration in progress neither
 * skips nor repeats an entry. Handlers gives a snapshot for callers that run handlers that may
 * change the list.
 */
#include "lua/lua_event_handler_list.h"

#include <algorithm>

void CLuaEventHandlerList::Reset() {
    m_cursor = 0;
}

HRESULT CLuaEventHandlerList::Next(CLuaEvent** handler) {
    // Past the end, Next returns S_FALSE and sets the out pointer to null.
    if (m_cursor >= m_entries.size()) {
        if (handler != nullptr) {
            *handler = nullptr;
        }
        return S_FALSE;
    }
    if (handler != nullptr) {
        *handler = m_entries[m_cursor].handler.get();
    }
    ++m_cursor;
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
    // Cookies start at 1 and are never reused, even after Remove.
    const int cookie = ++m_lastCookie;
    m_entries.push_back({cookie, std::move(handler)});
    return cookie;
}

bool CLuaEventHandlerList::Remove(int cookie) {
    const auto it = std::find_if(m_entries.begin(), m_entries.end(),
                                 [cookie](const Entry& e) { return e.cookie == cookie; });
    if (it == m_entries.end()) {
        return false;
    }
    const auto position = static_cast<std::size_t>(it - m_entries.begin());
    // Removing an entry before the cursor moves the cursor back one, so the next call to Next
    // gives the entry that followed.
    if (position < m_cursor) {
        --m_cursor;
    }
    // A handler that is running holds its own share; the reference goes when that call ends.
    it->handler->Clear();
    m_entries.erase(it);
    return true;
}

void CLuaEventHandlerList::Clear() {
    for (Entry& entry : m_entries) {
        // References are released here, so a snapshot copy from Handlers keeps an object whose
        // state is null.
        entry.handler->Clear();
    }
    m_entries.clear();
    m_cursor = 0;
}

// Copies the shared pointers, so callers can iterate while handlers are attached or removed.
std::vector<std::shared_ptr<CLuaEvent>> CLuaEventHandlerList::Handlers() const {
    std::vector<std::shared_ptr<CLuaEvent>> handlers;
    handlers.reserve(m_entries.size());
    for (const Entry& entry : m_entries) {
        handlers.push_back(entry.handler);
    }
    return handlers;
}
