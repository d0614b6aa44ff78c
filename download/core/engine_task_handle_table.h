// Handles of the engine-side task wrappers, each bound once to the engine's task id, so that
// a stale wrapper finds nothing instead of a foreign engine task. One process-wide table,
// used from the user-interface thread and the engine queue's worker.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace download {

class EngineTaskHandleTable {
  public:
    // The engine task id of a handle that is not bound yet.
    static constexpr std::int32_t kUnbound = -12;

    static EngineTaskHandleTable& Instance();

    // A new handle (never reused), not bound yet.
    std::uint32_t Register();
    // True when the handle exists and is not bound yet; it then holds `engineTaskId`.
    bool Bind(std::uint32_t handle, std::int32_t engineTaskId);
    bool Contains(std::uint32_t handle) const;
    // The bound id (kUnbound before Bind) of an existing handle.
    bool Lookup(std::uint32_t handle, std::int32_t& engineTaskId) const;
    bool Remove(std::uint32_t handle);

  private:
    using Entries = std::vector<std::pair<std::uint32_t, std::int32_t>>;
    Entries::const_iterator Find(std::uint32_t handle) const;

    mutable std::mutex lock_;
    Entries entries_;
    std::uint32_t nextHandle_ = 1;
};

}  // namespace download
