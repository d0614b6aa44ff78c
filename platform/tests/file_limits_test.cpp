#include "platform/file_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

// The size limit a file of this process may reach is the host's, read at every call.
TEST(LargestFileSize, FollowsTheLimitTheProcessRunsUnder) {
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &original), 0);
    const unsigned long long before = platform::LargestFileSize();
    EXPECT_EQ(before, original.rlim_cur == RLIM_INFINITY
                          ? ~0ULL
                          : static_cast<unsigned long long>(original.rlim_cur));
    rlimit lowered = original;
    lowered.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
    EXPECT_EQ(platform::LargestFileSize(), 4096u);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &original), 0);
    EXPECT_EQ(platform::LargestFileSize(), before);
}
