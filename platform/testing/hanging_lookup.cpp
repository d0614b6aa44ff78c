/*
 * Replaces getaddrinfo for the whole process. A name ending in kHangingSuffix blocks on one shared
 * Gate and is counted in waiting until ReleaseHangingLookups bumps generation or a minute passes,
 * and then it fails with EAI_NONAME. Every other name goes to the next getaddrinfo that dlsym
 * finds.
 */
#include "platform/testing/hanging_lookup.h"

#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace platform::testing {

namespace {

// Each waiter remembers the generation it saw, so one release frees only the lookups already
// waiting and later ones block again.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    std::uint64_t generation = 0;
    int waiting = 0;
};

Gate& TheGate() {
    static auto* gate = new Gate;  // lookup threads may still use it at exit
    return *gate;
}

// Example: "a.hang.test" has length 11 and the suffix has length 10, so the compare starts at
// offset 1. The bare suffix also matches, and a null name never does.
bool IsHanging(const char* name) {
    if (name == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(name);
    const std::size_t suffix = sizeof kHangingSuffix - 1;
    return length >= suffix && std::strcmp(name + length - suffix, kHangingSuffix) == 0;
}

}  // namespace

int HangingLookups() {
    Gate& gate = TheGate();
    std::lock_guard<std::mutex> guard(gate.lock);
    return gate.waiting;
}

void ReleaseHangingLookups() {
    Gate& gate = TheGate();
    std::unique_lock<std::mutex> guard(gate.lock);
    ++gate.generation;
    gate.changed.notify_all();
    // The released lookups are gone before the test goes on to count new ones.
    gate.changed.wait_for(guard, std::chrono::seconds(10), [&] { return gate.waiting == 0; });
}

}  // namespace platform::testing

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // Looked up once. Without a next getaddrinfo, every ordinary name fails with EAI_FAIL.
    static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (!platform::testing::IsHanging(node)) {
        return real != nullptr ? real(node, service, hints, result) : EAI_FAIL;
    }
    platform::testing::Gate& gate = platform::testing::TheGate();
    std::unique_lock<std::mutex> guard(gate.lock);
    const std::uint64_t generation = gate.generation;
    ++gate.waiting;
    gate.changed.wait_for(guard, std::chrono::minutes(1),
                          [&] { return gate.generation != generation; });
    --gate.waiting;
    // Wakes ReleaseHangingLookups, which waits up to ten seconds for waiting to reach zero.
    gate.changed.notify_all();
    return EAI_NONAME;
}
