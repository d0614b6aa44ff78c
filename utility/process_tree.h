// The processes below a process (its children, theirs, ...), followed across several looks.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/unique_handle.h"
#include "platform/win32.h"

namespace zu::process {

// The processes below `known` (its first entry is the root) that still run, opened for waiting,
// at most `limit` of them. Every process found joins `known`: a caller that keeps it from one
// look to the next still finds a grandchild whose parent ended in between. Looks taken while
// the root's work starts see the short-lived links of a chain.
std::vector<platform::unique_handle> RunningDescendants(std::vector<DWORD>& known,
                                                        std::size_t limit);

}  // namespace zu::process
