/*
 * Largest file size this process may write: the RLIMIT_FSIZE soft limit, or ~0 when unlimited or
 * unknown.
 */
#include "platform/file_limits.h"

#include <sys/resource.h>

namespace platform {

unsigned long long LargestFileSize() {
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return ~0ULL;
    }
    return static_cast<unsigned long long>(limit.rlim_cur);
}

}  // namespace platform
