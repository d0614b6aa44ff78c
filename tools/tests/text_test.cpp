// Base64, the stubs, file-name parts, numbered copies and the UUID text of Halvex.dll.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tools/tests/support/halvex_library.h"

namespace fs = std::filesystem;
using namespace halvex_test;

namespace {

// machine_ is declared before library_, so it is built before the library loads and is destroyed
// only after the library is freed.
class HalvexText : public ::testing::Test {
  protected:
    platform::testing::ScopedMachine machine_;
    HalvexLibrary library_;
};

// Each case starts from a buffer of '#' bytes, so the byte just past the returned count shows that
// no terminator was written; out holds 101 bytes so that byte exists even for a size of 100.
TEST_F(HalvexText, EncodeCopiesAtMostTheOutputSizeWithoutTerminator) {
    auto encode = library_.Get<int (*)(const char*, char*, int)>("EncodeBase64A");
    ASSERT_NE(encode, nullptr);
    struct Case {
        const char* text;
        int size;
        const char* expected;
    } cases[] = {
        {"abc", 2, "YW"},
        {"abc", 100, "YWJj"},
        {"a", 100, "YQ=="},  // needs more than twice the input: the retry
        {"hello world", 8, "aGVsbG8g"},
        {"", 100, ""},
        {nullptr, 100, ""},
    };
    for (const Case& c : cases) {
        char out[101];
        std::memset(out, '#', sizeof out);
        const int written = encode(c.text, out, c.size);
        EXPECT_EQ(written, static_cast<int>(std::strlen(c.expected))) << (c.text ? c.text : "null");
        EXPECT_EQ(std::string(out, written), c.expected);
        EXPECT_EQ(out[written], '#');  // no terminator added
    }
}

// The cases cover cutting to the output size, a length shorter than the text, line breaks skipped
// inside the input, and refusal of misplaced padding, foreign characters and bytes above 127, each
// of which yields an empty result.
TEST_F(HalvexText, DecodeCopiesAtMostTheOutputSizeAndRefusesBadInput) {
    auto decode = library_.Get<int (*)(const char*, int, char*, int)>("DecodeBase64A");
    ASSERT_NE(decode, nullptr);
    struct Case {
        const char* text;
        int length;
        int size;
        const char* expected;
    } cases[] = {
        {"YWJj", 4, 100, "abc"},     {"YWJj", 4, 2, "ab"},
        {"YWJjZGVm", 4, 100, "abc"},  // only the given number of characters
        {"YW\r\nJj", 6, 100, "abc"}, {"YQ==", 4, 100, "a"},
        {nullptr, 4, 100, ""},       {"YWJj", 0, 100, ""},
        {"YWJj", -1, 100, ""},       {"YW=j", 4, 100, ""},  // data after "="
        {"Y===", 4, 100, ""},                               // a third "="
        {"YW*j", 4, 100, ""},                               // outside the alphabet
        {"YW\xC3\xA9", 4, 100, ""},                         // above 127
    };
    for (const Case& c : cases) {
        // Zeroed so that a refused decode, which returns 0, reads back as an empty string.
        char out[101] = {};
        const int written = decode(c.text, c.length, out, c.size);
        EXPECT_EQ(std::string(out, written), c.expected) << (c.text ? c.text : "null");
    }
}

// Each export is called straight from Get; these three give zero whatever their arguments.
TEST_F(HalvexText, UnimplementedExportsGiveZero) {
    wchar_t out[16] = {};
    EXPECT_EQ(
        library_.Get<int (*)(const wchar_t*, wchar_t*, int)>("EncodeBase64W")(L"abc", out, 16), 0);
    EXPECT_EQ(library_.Get<int (*)(const wchar_t*, int, wchar_t*, int)>("DecodeBase64W")(L"YWJj", 4,
                                                                                         out, 16),
              0);
    EXPECT_EQ(library_.Get<BOOL (*)(const wchar_t*, const wchar_t*)>("IsChildFilePath")(
                  L"C:\\a", L"C:\\a\\b"),
              0);
}

// Folder, name and extension start as "unchanged" so a part skipped for length stays visible; in
// the last case the folder passes MAX_PATH while the name and extension still fit.
TEST_F(HalvexText, ParseFileNameSplitsThePathAndSkipsOverLongParts) {
    auto parse = library_.Get<void (*)(const char*, char*, char*, char*)>("ParseFileNameA");
    ASSERT_NE(parse, nullptr);
    struct Case {
        std::string path;
        const char* folder;
        const char* name;
        const char* extension;
    } cases[] = {
        {"C:\\dir\\sub\\setup.tar.gz", "C:\\dir\\sub", "setup.tar", ".gz"},
        {"C:\\dir\\readme", "C:\\dir", "readme", ""},
        {"C:\\file.txt", "C:\\", "file", ".txt"},
        // A folder of more than MAX_PATH characters: that part stays untouched.
        {"C:\\" + std::string(300, 'd') + "\\a.b", "unchanged", "a", ".b"},
    };
    for (const Case& c : cases) {
        char folder[MAX_PATH] = "unchanged";
        char name[MAX_PATH] = "unchanged";
        char extension[MAX_PATH] = "unchanged";
        parse(c.path.c_str(), folder, name, extension);
        EXPECT_STREQ(folder, c.folder) << c.path;
        EXPECT_STREQ(name, c.name) << c.path;
        EXPECT_STREQ(extension, c.extension) << c.path;
    }
    // A null path returns before touching any buffer, so one buffer can serve all three.
    char untouched[MAX_PATH] = "unchanged";
    parse(nullptr, untouched, untouched, untouched);
    EXPECT_STREQ(untouched, "unchanged");
}

// Ten old numbered copies are planted in the target; one call removes every one of them and leaves
// only the new setup_0.exe.
TEST_F(HalvexText, CopyAndRenameReplacesTheNumberedCopies) {
    auto copyW =
        library_.Get<BOOL (*)(const wchar_t*, const wchar_t*, wchar_t*)>("CopyAndRenameFileW");
    auto copyA = library_.Get<BOOL (*)(const char*, const char*, char*, int)>("CopyAndRenameFileA");
    ASSERT_NE(copyW, nullptr);
    ASSERT_NE(copyA, nullptr);
    const fs::path source = fs::path(machine_.DriveC()) / "src";
    const fs::path target = fs::path(machine_.DriveC()) / "target";
    fs::create_directories(source);
    fs::create_directories(target);
    ASSERT_TRUE(WriteHostFile((source / "setup.exe").string(), "new"));
    ASSERT_TRUE(WriteHostFile((source / "setup").string(), "plain"));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(
            WriteHostFile((target / ("setup_" + std::to_string(i) + ".exe")).string(), "old"));
    }
    wchar_t out[MAX_PATH] = L"unchanged";
    EXPECT_EQ(copyW(L"C:\\src\\setup.exe", L"C:\\target", out), 1);
    EXPECT_STREQ(out, L"C:\\target\\setup_0.exe");
    EXPECT_EQ(ReadHostFile((target / "setup_0.exe").string()), "new");
    for (int i = 1; i < 10; ++i) {
        EXPECT_FALSE(fs::exists(target / ("setup_" + std::to_string(i) + ".exe"))) << i;
    }

    // No dot in the name, or no backslash in the path: no copy, the out buffer untouched.
    wchar_t none[MAX_PATH] = L"unchanged";
    // Both calls still return 1 because the export reports success on every path, so only the
    // untouched buffer and the absent file show that nothing was copied.
    EXPECT_EQ(copyW(L"C:\\src\\setup", L"C:\\target", none), 1);
    EXPECT_EQ(copyW(L"setup.exe", L"C:\\target", none), 1);
    EXPECT_STREQ(none, L"unchanged");
    EXPECT_FALSE(fs::exists(target / "setup_0."));

    // The ANSI form honours its size: a result that does not fit writes nothing.
    char small[8] = "small";
    // The result C:\target\setup_0.exe needs 22 bytes with its terminator, more than the 8 given,
    // so the buffer keeps "small".
    EXPECT_EQ(copyA("C:\\src\\setup.exe", "C:\\target", small, sizeof small), 1);
    EXPECT_STREQ(small, "small");
    char big[MAX_PATH] = {};
    EXPECT_EQ(copyA("C:\\src\\setup.exe", "C:\\target", big, sizeof big), 1);
    EXPECT_STREQ(big, "C:\\target\\setup_0.exe");

    // A target folder so deep that the copy's path passes MAX_PATH: it is not written out.
    const std::string deep(250, 'x');
    // The copy's path is 10 plus 250 plus 12 characters, 272, past MAX_PATH, so the bounded copy
    // refuses it and longOut keeps its text.
    fs::create_directories(target / deep);
    wchar_t longOut[MAX_PATH] = L"unchanged";
    const std::wstring deepTarget = L"C:\\target\\" + std::wstring(deep.begin(), deep.end());
    EXPECT_EQ(copyW(L"C:\\src\\setup.exe", deepTarget.c_str(), longOut), 1);
    EXPECT_STREQ(longOut, L"unchanged");
}

TEST_F(HalvexText, UuidIsUnderscoredUpperCaseText) {
    auto uuid = library_.Get<BOOL (*)(char*)>("GetUUID");
    ASSERT_NE(uuid, nullptr);
    char first[64] = {};
    char second[64] = {};
    ASSERT_EQ(uuid(first), 1);
    ASSERT_EQ(uuid(second), 1);
    const std::string text(first);
    // 36 characters of UUID text plus one underscore at each end.
    ASSERT_EQ(text.size(), 38u);
    EXPECT_EQ(text.front(), '_');
    EXPECT_EQ(text.back(), '_');
    for (std::size_t i = 1; i < 37; ++i) {
        const char c = text[i];
        // The hyphens of the bare UUID text sit at 8, 13, 18 and 23; the leading underscore shifts
        // each by one.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            EXPECT_EQ(c, '-') << text;
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text;
        }
    }
    // Two calls must give different text, so the value is generated afresh each time.
    EXPECT_STRNE(first, second);
    EXPECT_EQ(uuid(nullptr), 0);
}

}  // namespace
