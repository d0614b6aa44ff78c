/*
 * Keeps one process-wide list of handle and engine task id pairs behind a lock. Register hands out
 * a new handle with kUnbound as its id, Bind sets the id once, Lookup and Contains read it, and
 * Remove deletes the pair so that a later lookup by the same handle fails.
 */
#include "download/core/engine/engine_task_handle_table.h"

#include <algorithm>

namespace download {

EngineTaskHandleTable& EngineTaskHandleTable::Instance() {
    static EngineTaskHandleTable table;
    return table;
}

EngineTaskHandleTable::Entries::const_iterator EngineTaskHandleTable::Find(
    std::uint32_t handle) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [handle](const auto& entry) { return entry.first == handle; });
}

std::uint32_t EngineTaskHandleTable::Register() {
    platform::object_lock guard(lock_);
    // Handles count up from 1; Remove never lowers the counter.
    const std::uint32_t handle = nextHandle_++;
    entries_.emplace_back(handle, kUnbound);
    return handle;
}

bool EngineTaskHandleTable::Bind(std::uint32_t handle, std::int32_t engineTaskId) {
    platform::object_lock guard(lock_);
    const auto it = Find(handle);
    // A second Bind on the same handle fails because its id is no longer kUnbound.
    if (it == entries_.end() || it->second != kUnbound) {
        return false;
    }
    // Find yields a const_iterator, so the entry is written through its index.
    entries_[static_cast<std::size_t>(it - entries_.begin())].second = engineTaskId;
    return true;
}

bool EngineTaskHandleTable::Contains(std::uint32_t handle) const {
    platform::object_lock guard(lock_);
    return Find(handle) != entries_.end();
}

bool EngineTaskHandleTable::Lookup(std::uint32_t handle, std::int32_t& engineTaskId) const {
    platform::object_lock guard(lock_);
    const auto it = Find(handle);
    if (it == entries_.end()) {
        return false;
    }
    engineTaskId = it->second;
    return true;
}

bool EngineTaskHandleTable::Remove(std::uint32_t handle) {
    platform::object_lock guard(lock_);
    const auto it = Find(handle);
    if (it == entries_.end()) {
        return false;
    }
    entries_.erase(it);
    return true;
}

}  // namespace download
