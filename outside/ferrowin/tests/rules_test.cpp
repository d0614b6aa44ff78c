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
        // A scheme-relative URL's authority starts after its leading "//".
        {"//user:pw@host/f", "***@host/f"},
        {"//host/a@b", "//host/a@b"},
        // One slash, backslashes or both after the scheme, or starting the text, start the
        // authority as well. A backslash does not end it, as ParseUrl reads it.
        {"http:/user:pw@host/f", "***@host/f"},
        {"http:\\\\user:pw@host\\f", "***@host\\f"},
        {"http:/\\user:pw@host/f", "***@host/f"},
        {"\\\\user:pw@host/f", "***@host/f"},
        {"http://u:p\\x@host/f", "http://u:***@host/f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ferrowin::RedactUrl(c.url), c.redacted) << c.url;
    }
}

// Log lines keep no user information of any URL in them, user name included.
TEST(RulesTest, MaskUserInfoMasksEveryUrlsUserWhole) {
    const struct {
        const char* text;
        const char* masked;
    } cases[] = {
        {"url=https://TOKEN@host/f ref=", "url=https://***@host/f ref="},
        {"url=http://user:p@ss@host/f", "url=http://***@host/f"},
        {"a=ftp://u@h b=http://v:w@k:80?q=@x", "a=ftp://***@h b=http://***@k:80?q=@x"},
        // A blank inside the user name does not end the authority.
        {"url=http://to ken@host/", "url=http://***@host/"},
        {"url=http://host/a@b", "url=http://host/a@b"},
        {"no url at all @ here", "no url at all @ here"},
        // What follows the authority is masked too when it looks like one.
        {"url=http://a://b@host/", "url=http://a://***@host/"},
        {"url=http://tok@host", "url=http://***@host"},
        // Scheme-relative URLs and upper-case schemes alike.
        {"ref=//u:p@host/page folder=x", "ref=//***@host/page folder=x"},
        {"//TOKEN@host", "//***@host"},
        {"url=HTTP://TOKEN@host/", "url=HTTP://***@host/"},
        // One slash, backslashes or both start an authority too; a backslash does not end it,
        // so what either reading takes for user information is masked.
        {"ref=http:/t:s@host/p x", "ref=http:/***@host/p x"},
        {"ref=http:\\\\t:s@host\\p", "ref=http:\\\\***@host\\p"},
        {"ref=http:/\\t:s@host/p", "ref=http:/\\***@host/p"},
        {"ref=\\\\t:s@host/p", "ref=\\\\***@host/p"},
        {"\\t:s@host/p", "\\***@host/p"},
        {"url=http://host\\a@b", "url=http://***@b"},
        {"dir=C:\\data\\dl url=http://host/a@b", "dir=C:\\data\\dl url=http://host/a@b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ferrowin::MaskUserInfo(c.text), c.masked) << c.text;
    }
}

}  // namespace
