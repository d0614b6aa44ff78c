// Test support: name lookups that hang. Linking this in (by calling any function below) puts a
// getaddrinfo in front of the C library's for the whole test process: a host name ending in
// kHangingSuffix waits until the test lets it go (or a minute passes) and then fails as an
// unknown name; every other name resolves as usual. Nothing on the machine is changed.
#pragma once

namespace platform::testing {

inline constexpr char kHangingSuffix[] = ".hang.test";

// Lookups of hanging names that are waiting now.
int HangingLookups();
// Lets every lookup waiting now fail at once and waits until they have; later lookups hang
// again.
void ReleaseHangingLookups();

// Releases the hanging lookups when it goes, so that no lookup outlives the test by long.
class ScopedHangingLookups {
  public:
    ScopedHangingLookups() = default;
    ~ScopedHangingLookups() { ReleaseHangingLookups(); }
    ScopedHangingLookups(const ScopedHangingLookups&) = delete;
    ScopedHangingLookups& operator=(const ScopedHangingLookups&) = delete;
};

}  // namespace platform::testing
