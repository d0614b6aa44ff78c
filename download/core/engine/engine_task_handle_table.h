// Handles of the engine-side task wrappers, each bound once to the engine's task id, so that
// a stale wrapper finds nothing instead of a foreign engine task. One process-wide table,
// used from the user-interface thread and the engine queue's worker.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/scoped_lock.h"
#include "platform/thread_annotations.h"

namespace download {

class EngineTaskHandleTable {
  public:
    // The engine task id of a handle that is not bound yet.
    static constexpr std::int32_t kUnbound = -12;

    static EngineTaskHandleTable& Instance();

    // A new handle (never reused), not bound yet.
    std::uint32_t Register() EXCLUDES(lock_);
    // True when the handle exists and is not bound yet; it then holds `engineTaskId`.
    bool Bind(std::uint32_t handle, std::int32_t engineTaskId) EXCLUDES(lock_);
    bool Contains(std::uint32_t handle) const EXCLUDES(lock_);
    // The bound id (kUnbound before Bind) of an existing handle.
    bool Lookup(std::uint32_t handle, std::int32_t& engineTaskId) const EXCLUDES(lock_);
    bool Remove(std::uint32_t handle) EXCLUDES(lock_);

  private:
    using Entries = std::vector<std::pair<std::uint32_t, std::int32_t>>;
    Entries::const_iterator Find(std::uint32_t handle) const REQUIRES(lock_);

    mutable platform::critical_section_object lock_;
    Entries entries_ GUARDED_BY(lock_);
    std::uint32_t nextHandle_ GUARDED_BY(lock_) = 1;
};

}  // namespace download
