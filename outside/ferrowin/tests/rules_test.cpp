// The rules the URL library and the engine share, tested on their own.
#include <gtest/gtest.h>

#include "ferrowin_rules.h"

namespace {

TEST(RulesTest, RedactUrlMasksTheWholePassword) {
    const struct {
        const char* url;
        const char* redacted;
    } cases[] = {
        {"http://user:pw@host/f", "http://user:***@host/f"},
        // The parser takes the last '@' of the authority, so the mask must too.
        {"http://user:p@ss@host/f", "http://user:***@host/f"},
        {"ftp://user:a@b@c@host:21/x?y=@z", "ftp://user:***@host:21/x?y=@z"},
        // An '@' in the path is no user information.
        {"http://host/a@b", "http://host/a@b"},
        {"http://user@host/f", "http://user@host/f"},
        // Not a URL the parser takes: nothing up to the last '@' of the authority stays.
        {"1http://user:p@ss@host/f", "***@host/f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ferrowin::RedactUrl(c.url), c.redacted) << c.url;
    }
}

}  // namespace
