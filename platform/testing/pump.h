// Test support: runs the calling thread's message loop until a condition holds.
#pragma once

#include <chrono>
#include <functional>

namespace platform::testing {

// Dispatches the calling thread's messages (sent, posted and timer messages) until `condition`
// returns true or `timeout` passes. Returns whether the condition held. A WM_QUIT message is
// put back for the caller's own loop and ends the pumping.
bool PumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace platform::testing
