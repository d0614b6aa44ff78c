/*
 * Checks the base64 codec: padded encoding with round trips, the size protocol of the raw encode
 * and decode calls, rejection of malformed text, and the alphabet test. The raw calls take an
 * in-out size: when it is too small they return -16 and set it to the size needed, and on success
 * they return 0 and set it to the length produced.
 */
#include "utility/base64.h"

#include <gtest/gtest.h>

namespace b64 = zu::crypto::base64;

TEST(Base64, EncodesWithPadding) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {std::string(1, '\0'), "AA=="},   {"ab", "YWI="}, {"abc", "YWJj"}, {"Man is", "TWFuIGlz"},
        {"\xff\xfe\xfd\xfc", "//79/A=="},
    };
    // Each pair is encoded and then decoded back, so both directions are checked against the same
    // bytes and text.
    for (const auto& c : cases) {
        std::string text;
        ASSERT_TRUE(b64::encode_string(c.bytes, text));
        EXPECT_EQ(text, c.text);
        std::string back;
        ASSERT_TRUE(b64::decode_string(text, back));
        EXPECT_EQ(back, c.bytes);
    }
    EXPECT_EQ(b64::encode_to_wstring("abc", 3), L"YWJj");
    EXPECT_EQ(b64::encode_to_wstring(nullptr, 0), L"");
    std::string unused;
    // Empty input makes encode_string report failure, while encode_to_wstring with null and zero
    // just gives an empty string.
    EXPECT_FALSE(b64::encode_string("", unused));
}

TEST(Base64, EncodeBufferSizes) {
    char out[5];
    std::size_t size = 4;  // one short of the terminator
    // One byte needs four characters plus the terminator, so the call fails and raises size from 4
    // to 5.
    EXPECT_EQ(b64::encode(out, size, reinterpret_cast<const unsigned char*>("a"), 1), -16);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(b64::encode(out, size, reinterpret_cast<const unsigned char*>("a"), 1), 0);
    // On success size holds the text length without the terminator.
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(out, "YQ==");
    // Null input of length zero also returns -16, whatever size is offered.
    EXPECT_EQ(b64::encode(out, size, nullptr, 0), -16);
}

TEST(Base64, DecodeValidation) {
    struct Case {
        std::string text;
        int result;
        std::string bytes;
    } cases[] = {
        {"YWJj", 0, "abc"},    {"YW\r\nJj\n", 0, "abc"},
        {"\r\n\n", 0, ""},                                // only line breaks: success, nothing out
        {"YW\rJj", -18, ""},                              // a lone carriage return
        {"QQ==QQ==", -18, ""},                            // data after a pad
        {"Q===", -18, ""},                                // three pads
        {"YW*j", -18, ""},     {"YW\xc3\xa9j", -18, ""},  // above 127
        {"YWJjZA", 0, "abc"},                             // an incomplete last group gives nothing
        {"", -18, ""},
    };
    for (const auto& c : cases) {
        unsigned char out[64];
        std::size_t size = sizeof out;
        // Inputs expected to fail return -18 and their output is not looked at; the others must
        // decode to exactly size bytes.
        EXPECT_EQ(b64::decode(out, size, c.text.data(), c.text.size()), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size), c.bytes) << c.text;
        }
    }
}

TEST(Base64, DecodeBufferOneShortReportsTheNeed) {
    unsigned char out[8];
    std::size_t size = 2;  // "YWI=" counts 4 characters: need (4*6+7)/8 = 3
    EXPECT_EQ(b64::decode(out, size, "YWI=", 4), -16);
    EXPECT_EQ(size, 3u);
    // With size 3 the call succeeds but writes only 2 bytes: the estimate counts the pad
    // character, the decoded output does not.
    EXPECT_EQ(b64::decode(out, size, "YWI=", 4), 0);
    EXPECT_EQ(size, 2u);
}

TEST(Base64, Alphabet) {
    EXPECT_TRUE(b64::is_base64_char(L'A'));
    EXPECT_TRUE(b64::is_base64_char(L'+'));
    EXPECT_TRUE(b64::is_base64_char(L'/'));
    // The pad sign is not counted as an alphabet character, and neither is the minus of the
    // URL-safe alphabet.
    EXPECT_FALSE(b64::is_base64_char(L'='));
    EXPECT_FALSE(b64::is_base64_char(L'-'));
}
