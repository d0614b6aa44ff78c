#include "utility/url.h"

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "utility/base64.h"
#include "utility/text.h"

using zu::win32::net::url_decode;
using zu::win32::net::url_encode;
namespace galdren = zu::product::velmora::galdren_url;

TEST(UrlEncoding, EncodeAndDecode) {
    // The second argument lists characters to leave as they are. With an empty or null list, '~'
    // is escaped as well, and escapes use uppercase hex.
    EXPECT_EQ(url_encode("a b~c", "-_.!~*'()"), "a%20b~c");
    EXPECT_EQ(url_encode("a~", ""), "a%7E");
    EXPECT_EQ(url_encode("\xe4\xb8\xad", nullptr), "%E4%B8%AD");
    EXPECT_EQ(url_encode("", "x"), "");

    struct Case {
        const char* text;
        std::string decoded;
    } cases[] = {
        {"%41b+c", "Ab+c"}, {"abc%4", ""}, {"abc%", ""}, {"%zz", ""}, {"%e4%B8%ad", "\xe4\xb8\xad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url_decode(c.text), c.decoded) << c.text;
    }
}

TEST(GaldrenLinks, RoundTripAndEscapedForms) {
    const char* urls[] = {"http://example.com/a b?x=1&y=2", "ftp://h/\xe4\xb8\xad.zip", "x"};
    for (const char* url : urls) {
        const std::string link = galdren::encode(url);
        ASSERT_EQ(link.rfind("galdren://", 0), 0u);
        EXPECT_TRUE(galdren::is_galdren_url(link.c_str()));
        EXPECT_EQ(galdren::decode(link.c_str()), url);
        // The base64 specials may arrive percent-encoded, and with a trailing slash.
        std::string escaped = link.substr(10);
        escaped = zu::text::replace_all(escaped.c_str(), "+", "%2b", false);
        escaped = zu::text::replace_all(escaped.c_str(), "=", "%3D", false);
        escaped = zu::text::replace_all(escaped.c_str(), "/", "%2F", false);
        escaped = "GALDREN://" + escaped;
        EXPECT_EQ(galdren::decode((escaped + "/").c_str()), url);
    }
    // The last error is cleared first, so the check below shows that encoding an empty URL sets
    // it.
    SetLastError(0);
    EXPECT_EQ(galdren::encode(""), "");
    EXPECT_EQ(GetLastError(), 20100001u);
}

TEST(GaldrenLinks, DecodeRules) {
    std::string text;
    auto link = [](const std::string& plain) {
        std::string encoded;
        zu::crypto::base64::encode_string(plain, encoded);
        return "galdren://" + encoded;
    };
    // The payloads are base64-encoded here so that the rules applied after decoding can be tested:
    // the text must start with "AA", escapes before a "ZZ" marker are resolved, and a wrong
    // scheme, a bare scheme or invalid base64 gives an empty string.
    struct Case {
        std::string link;
        std::string url;
    } cases[] = {
        {link("BBhttp://xZZ"), ""},                      // no leading AA
        {link("AAhttp://x%0Ay%41ZZ"), "http://x%0AyA"},  // control stays escaped
        {link("AAhttp://xZZ/"), "http://x"},             // ZZ and one more character dropped
        {link("AAhttp://x%41"), "http://x%41"},          // no ZZ: taken as is
        {"galdren://", ""},
        {"http://x", ""},
        {"galdren://!!!", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(galdren::decode(c.link.c_str()), c.url) << c.link;
    }
}
