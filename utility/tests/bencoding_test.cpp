/*
 * Exercises the bencoding value type var: writing each kind through operator<<, reading through
 * operator>> including lenient forms, refusing malformed or too deeply nested input while setting
 * the Windows last error, and deep copies. Every value is inspected through its encoded text, so
 * encoded() is the single way results are compared. A failed read leaves in the target what had
 * been parsed before the error, which the rejection cases record kind by kind.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "platform/win32.h"
#include "utility/bencoding.h"

namespace {

using zu::encoding::bencoding::var;

// Streams the value into a string; a var of kind none writes nothing at all.
std::string encoded(const var& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(BencodingTest, WritesEachKind) {
    var negative;
    negative.assign_int64(-42);
    var zero;
    zero.assign_int64(0);
    var max32;
    max32.assign_uint32(4294967295u);
    var min64;
    // INT64_MIN is the one int64 whose magnitude has no positive counterpart, so it checks the
    // sign and digits are written without negating the value.
    min64.assign_int64(INT64_MIN);
    var empty_text;
    // Assigning an empty std::string still gives a string kind, written as its length form 0:.
    empty_text = std::string();
    var binary;
    // The explicit length keeps the embedded NUL and the high byte, which a C string would cut
    // short.
    binary.assign_string("a\0\xff", 3);
    var list;
    list.push_back(negative);
    list.push_back(empty_text);
    var empty_dict;
    // Calling as_dictionary on a value of kind none turns it into an empty dictionary, written de.
    empty_dict.as_dictionary();

    EXPECT_EQ(encoded(negative), "i-42e");
    EXPECT_EQ(encoded(zero), "i0e");
    EXPECT_EQ(encoded(max32), "i4294967295e");
    EXPECT_EQ(encoded(min64), "i-9223372036854775808e");
    EXPECT_EQ(encoded(empty_text), "0:");
    EXPECT_EQ(encoded(binary), std::string("3:a\0\xff", 5));
    EXPECT_EQ(encoded(list), "li-42e0:e");
    EXPECT_EQ(encoded(empty_dict), "de");
    EXPECT_EQ(encoded(var()), "");
}

TEST(BencodingTest, DictionaryKeysAreWrittenInUnsignedByteOrder) {
    var dict;
    dict["zz"] = 1u;
    dict["a"] = 2u;
    dict["b"] = 3u;
    dict["ab"] = 4u;
    dict[std::string("\xff")] = 5u;
    dict[std::string("\x01")] = 6u;
    // \x01 comes first and \xff last, so keys compare as unsigned bytes; "a" precedes "ab", which
    // precedes "b", as in plain byte-wise ordering.
    EXPECT_EQ(encoded(dict), "d1:\x01i6e1:ai2e2:abi4e1:bi3e2:zzi1e1:\xffi5ee");
}

// A member or element of kind none would leave a key without a value; it is left out.
TEST(BencodingTest, MembersOfKindNoneAreLeftOut) {
    var dict;
    dict["a"] = "x";
    // Indexing alone creates a member of kind none, which the writer drops together with its key.
    dict["missing"];
    // The first list element stays of kind none and is dropped, so only the 7 appears in the list.
    dict["list"].push_back(var());
    dict["list"].push_back(var());
    dict["list"].as_list()[1] = 7u;
    EXPECT_EQ(encoded(dict), "d1:a1:x4:listli7eee");
}

TEST(BencodingTest, RoundTripsNestedValues) {
    var root;
    root["name"] = "live update";
    root["version"].assign_int64(-123456789012345LL);
    root["bytes"].assign_string(std::string("\0\r\n e:", 6));
    var inner;
    inner["k"] = 1u;
    root["items"].push_back(inner);
    root["items"].push_back(var());
    root["items"].as_list().back() = "two";
    root["items"].push_back(root["name"]);

    const std::string text = encoded(root);
    std::istringstream in(text);
    var parsed;
    ASSERT_TRUE(in >> parsed);
    // Nothing is left in the stream after the value: the reader takes exactly the encoded text.
    EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
    EXPECT_EQ(parsed.kind(), var::kind_dictionary);
    EXPECT_EQ(parsed["version"].as_integer(), -123456789012345LL);
    EXPECT_EQ(parsed["bytes"].as_string(), std::string("\0\r\n e:", 6));
    EXPECT_EQ(parsed["items"].as_list().size(), 3u);
    // Encoding the parsed value gives the same text, so key order, nesting and the binary byte
    // string survived.
    EXPECT_EQ(encoded(parsed), text);
}

TEST(BencodingTest, ReadsLenientForms) {
    struct reading {
        std::string input;
        std::string rewritten;
    };
    const reading cases[] = {
        {"i12e", "i12e"},
        {"i-0e", "i0e"},
        {"i007e", "i7e"},
        {" \t\ni5e", "i5e"},
        {"4: ab ", "4: ab "},  // white space inside a byte string is data
        {"l i1e  1:xe", "li1e1:xe"},
        {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee"},  // keys in any order
        {"d1:ai1e1:ai2ee", "d1:ai1ee"},        // a repeated key keeps its first value
        {"le", "le"},
        {"0:", "0:"},
    };
    // Leading zeros and minus zero are normalised on rewrite, white space between tokens is
    // skipped but kept inside a byte string, and a repeated key keeps its first value.
    for (const reading& r : cases) {
        SCOPED_TRACE(r.input);
        std::istringstream in(r.input);
        var value;
        ASSERT_TRUE(in >> value);
        EXPECT_EQ(encoded(value), r.rewritten);
    }
}

TEST(BencodingTest, RejectsMalformedInputWithItsCode) {
    struct rejection {
        std::string input;
        var::kind_type kind_after;
        std::string partial;  // what the target holds afterwards, written out
        DWORD code;
    };
    const rejection cases[] = {
        {"", var::kind_none, "", 25000017},
        {"x", var::kind_none, "", 25000017},
        {"e", var::kind_none, "", 25000017},
        {"-3:abc", var::kind_none, "", 25000017},
        {"3abc", var::kind_none, "", 25000017},
        {"2147483648:x", var::kind_none, "", 25000017},
        {"5:abc", var::kind_none, "", 25000005},
        {"2000000000:short", var::kind_none, "", 25000005},
        {"i12", var::kind_integer, "i0e", 25000004},
        {"i12x", var::kind_integer, "i0e", 25000004},
        {"ie", var::kind_integer, "i0e", 25000004},
        {"i99999999999999999999e", var::kind_integer, "i0e", 25000004},
        {"li1e1:a", var::kind_list, "li1e1:ae", 25000017},
        {"li1ei2x", var::kind_list, "li1ee", 25000004},
        {"d1:ai1e1:b", var::kind_dictionary, "d1:ai1ee", 25000017},
        {"d-1:ai1ee", var::kind_dictionary, "de", 25000017},
        {"di1ei2ee", var::kind_dictionary, "de", 25000017},
        {"d1:a9:xe", var::kind_dictionary, "de", 25000005},
    };
    for (const rejection& r : cases) {
        SCOPED_TRACE(r.input);
        std::istringstream in(r.input);
        var value;
        // Starting from a string shows that a failed read replaces the old content rather than
        // leaving it in place.
        value = "previous";
        // Clearing the last error first proves the code checked below was set by this read.
        SetLastError(0);
        in >> value;
        EXPECT_TRUE(in.fail());
        EXPECT_EQ(GetLastError(), r.code);
        EXPECT_EQ(value.kind(), r.kind_after);
        EXPECT_EQ(encoded(value), r.partial);
    }
}

TEST(BencodingTest, NestingDeeperThanTheLimitIsRefused) {
    // depth containers, the innermost empty.
    auto nested = [](const std::string& open, std::size_t depth) {
        std::string text;
        for (std::size_t i = 1; i < depth; ++i) {
            text += open;
        }
        return text + open[0] + 'e' + std::string(depth - 1, 'e');
    };
    // Exactly max_depth levels still read; one more level, or a million, fails with the same code
    // used for other malformed input.
    const std::size_t limit = var::max_depth;
    for (const std::string open : {"l", "d1:k"}) {
        SCOPED_TRACE(open);
        {
            std::istringstream in(nested(open, limit));
            var value;
            EXPECT_TRUE(in >> value);
        }
        for (std::size_t depth : {limit + 1, std::size_t{1000000}}) {
            std::istringstream in(nested(open, depth));
            var value;
            SetLastError(0);
            EXPECT_FALSE(in >> value);
            EXPECT_EQ(GetLastError(), 25000017u);
        }
    }
}

TEST(BencodingTest, StreamAlreadyFailedReadsNothing) {
    std::istringstream in("i5e");
    in.setstate(std::ios::failbit);
    var value;
    value = 3u;
    in >> value;
    // With failbit already set, the target is reset to kind none and nothing is taken from the
    // stream, as the peek after clear() shows.
    EXPECT_EQ(value.kind(), var::kind_none);
    in.clear();
    EXPECT_EQ(in.peek(), 'i');
}

TEST(BencodingTest, TypedAccessConvertsAndCopiesAreDeep) {
    var text;
    text = "abc";
    EXPECT_EQ(text.kind(), var::kind_string);
    // as_integer on a string converts the value in place: it returns 0 and the kind becomes
    // integer.
    EXPECT_EQ(text.as_integer(), 0);
    EXPECT_EQ(text.kind(), var::kind_integer);

    var original;
    original["list"].push_back(text);
    var copy = original;
    copy["list"].as_list()[0].assign_int64(9);
    copy["extra"] = "x";
    // The copy is deep: changing its list element and adding a key leaves the original as it was,
    // still holding the converted 0.
    EXPECT_EQ(encoded(original), "d4:listli0eee");
    EXPECT_EQ(encoded(copy), "d5:extra1:x4:listli9eee");

    var& same = copy;
    // Self-assignment through a reference leaves the content intact.
    copy = same;
    EXPECT_EQ(encoded(copy), "d5:extra1:x4:listli9eee");
    copy.clear();
    EXPECT_EQ(copy.kind(), var::kind_none);
}

}  // namespace
