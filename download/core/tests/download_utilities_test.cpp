#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/core/base/content_id.h"
#include "download/core/engine/engine_task_handle_table.h"
#include "download/core/tasks/text_utilities.h"
#include "download/core/tasks/zu_data_module.h"
#include "download/core/views/pinyin.h"
#include "platform/machine.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "utility/base64.h"

namespace download {
namespace {

std::wstring Link(const std::string& plain, const std::wstring& tail = L"") {
    std::string body;
    EXPECT_TRUE(zu::crypto::base64::encode_string(plain, body));
    return L"galdren://" + platform::Utf8ToWide(body) + tail;
}

TEST(ContentIdTest, AssignHashTextAndEquality) {
    const std::vector<std::uint8_t> nineteen(19, 0x11);
    const ContentId shortId(nineteen.data(), nineteen.size());
    EXPECT_TRUE(shortId.IsZero());
    EXPECT_EQ(shortId.Hash(), 0u);
    EXPECT_EQ(ContentId(nullptr, 20), ContentId());

    std::vector<std::uint8_t> bytes(21, 0);
    bytes[0] = 1;
    const ContentId id(bytes.data(), bytes.size());
    // 31^20 + 31^19 in 32 bits, as a signed value made positive.
    std::uint32_t expected = 1;
    for (int i = 0; i < 20; ++i) {
        expected = expected * 31u + bytes[static_cast<std::size_t>(i)];
    }
    expected = static_cast<std::int32_t>(expected) < 0 ? 0u - expected : expected;
    EXPECT_EQ(id.Hash(), expected);
    EXPECT_EQ(id.ToString(), L"0100000000000000000000000000000000000000");

    const std::uint8_t pair[] = {0x0A, 0xFF};
    EXPECT_EQ(BytesToHexText(pair, 2), L"0AFF");
    EXPECT_EQ(BytesToHexText(nullptr, 3), L"");
    EXPECT_EQ(BytesToHexText(pair, 0), L"");

    // Equal hashes with different bytes: {0, 31} and {1, 0} hash alike.
    std::vector<std::uint8_t> a(20, 0);
    std::vector<std::uint8_t> b(20, 0);
    a[18] = 1;
    b[19] = 31;
    const ContentId ida(a.data(), 20);
    const ContentId idb(b.data(), 20);
    ASSERT_EQ(ida.Hash(), idb.Hash());
    EXPECT_FALSE(ida == idb);
    EXPECT_TRUE(ida == ContentId(a.data(), 20));
}

TEST(PrivateLinkTest, DecodesBodiesWithOrWithoutPadding) {
    const struct {
        const char* what;
        std::wstring link;
        bool decoded;
        std::wstring url;
    } cases[] = {
        {"percent escapes decoded", Link("AAa%2Fb%20cZZ"), true, L"a/b c"},
        {"no AA marker", Link("xy"), false, L""},
        {"two padding characters kept", Link("AAhttp://abZZ"), true, L"http://ab"},
        {"two padding characters lost",
         Link("AAhttp://abZZ").substr(0, Link("AAhttp://abZZ").size() - 2), true, L"http://ab"},
        {"one padding character lost",
         Link("AAhttp://a/xZZ").substr(0, Link("AAhttp://a/xZZ").size() - 1), true, L"http://a/x"},
        {"no padding needed", Link("AAhttp://a/bcZZ"), true, L"http://a/bc"},
        {"escaped padding",
         [] {
             std::wstring l = Link("AAhttp://abZZ");
             return l.substr(0, l.size() - 2) + L"%3d%3D";
         }(),
         true, L"http://ab"},
        {"trailing separators", Link("AAhttp://abZZ", L"/\\\\"), true, L"http://ab"},
        {"trailing slash", Link("AAhttp://a/bcZZ", L"/"), true, L"http://a/bc"},
        {"without ZZ kept as is", Link("AAhttp://x%20y"), true, L"http://x%20y"},
        {"Chinese text", Link("AA\xe4\xb8\xad.txtZZ"), true, L"\u4e2d.txt"},
        {"prefix only", L"galdren://", false, L""},
        {"other scheme", L"http://example", false, L""},
    };
    for (const auto& c : cases) {
        std::wstring url = L"unchanged";
        EXPECT_EQ(DecodeGaldrenPrivateUrl(c.link.c_str(), url), c.decoded) << c.what;
        EXPECT_EQ(url, c.decoded ? c.url : L"unchanged") << c.what;
    }
    EXPECT_TRUE(IsGaldrenPrivateUrl(L"GALDREN://x"));
    EXPECT_FALSE(IsGaldrenPrivateUrl(L"galdren://"));
    EXPECT_FALSE(IsGaldrenPrivateUrl(nullptr));
    EXPECT_EQ(ParseGaldrenUrl(nullptr), "");
    EXPECT_EQ(ParseGaldrenUrl(Link("AAa%2Fb%20cZZ").c_str()), "a/b c");
}

TEST(TextUtilitiesTest, MultiByteToWideStringEdges) {
    wchar_t buffer[8];
    EXPECT_EQ(MultiByteToWideString("abc", 0, buffer, 8), nullptr);
    EXPECT_EQ(MultiByteToWideString(nullptr, 3, buffer, 8), nullptr);
    EXPECT_EQ(MultiByteToWideString("abc", -2, buffer, 8), nullptr);
    EXPECT_EQ(MultiByteToWideString("abc", 3, buffer, 0), nullptr);
    ASSERT_EQ(MultiByteToWideString("abc", 3, buffer, 8), buffer);
    EXPECT_STREQ(buffer, L"abc");
    ASSERT_EQ(MultiByteToWideString("\xe4\xb8\xad", -1, buffer, 8), buffer);
    EXPECT_STREQ(buffer, L"\u4e2d");
    // The terminator always fits: a full buffer is never written past.
    buffer[4] = L'#';
    wchar_t* result = MultiByteToWideString("abcdefgh", 8, buffer, 4);
    EXPECT_EQ(buffer[4], L'#');
    if (result != nullptr) {
        EXPECT_EQ(buffer[3], L'\0');
    }
}

TEST(TextUtilitiesTest, NormalizeTrailingBackslash) {
    const struct {
        const wchar_t* path;
        bool keepOne;
        const wchar_t* expected;
    } cases[] = {
        {L"", true, L""},
        {L"", false, L""},
        {L"C:\\a", true, L"C:\\a\\"},
        {L"C:\\a\\\\\\", true, L"C:\\a\\"},
        {L"C:\\a\\\\", false, L"C:\\a"},
        {L"C:\\a", false, L"C:\\a"},
        {L"\\\\", true, L"\\"},
    };
    for (const auto& c : cases) {
        std::wstring path = c.path;
        NormalizeTrailingBackslash(path, c.keepOne);
        EXPECT_EQ(path, c.expected) << platform::WideToUtf8(c.path) << " " << c.keepOne;
    }
}

TEST(EngineTaskHandleTableTest, HandlesBindOnceAndVanishOnRemove) {
    EngineTaskHandleTable& table = EngineTaskHandleTable::Instance();
    const std::uint32_t first = table.Register();
    EXPECT_EQ(first, 1u);
    std::int32_t id = 0;
    ASSERT_TRUE(table.Lookup(first, id));
    EXPECT_EQ(id, EngineTaskHandleTable::kUnbound);
    EXPECT_TRUE(table.Bind(first, 7));
    EXPECT_FALSE(table.Bind(first, 8));
    ASSERT_TRUE(table.Lookup(first, id));
    EXPECT_EQ(id, 7);
    EXPECT_FALSE(table.Bind(999, 1));
    const std::uint32_t second = table.Register();
    EXPECT_TRUE(table.Remove(first));
    EXPECT_FALSE(table.Remove(first));
    EXPECT_FALSE(table.Lookup(first, id));
    EXPECT_FALSE(table.Contains(first));
    EXPECT_TRUE(table.Contains(second));

    // Two threads registering and binding at once get distinct handles, never reused.
    std::vector<std::uint32_t> handles[2];
    std::vector<std::thread> threads;
    for (auto& mine : handles) {
        threads.emplace_back([&table, &mine] {
            for (int i = 0; i < 500; ++i) {
                const std::uint32_t h = table.Register();
                table.Bind(h, i);
                mine.push_back(h);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    std::set<std::uint32_t> all(handles[0].begin(), handles[0].end());
    all.insert(handles[1].begin(), handles[1].end());
    EXPECT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.count(first), 0u);
    EXPECT_EQ(all.count(second), 0u);
    for (std::uint32_t h : all) {
        EXPECT_TRUE(table.Lookup(h, id));
        EXPECT_NE(id, EngineTaskHandleTable::kUnbound);
    }
}

TEST(PinyinTest, InitialsOfGb2312Text) {
    const struct {
        const char* what;
        std::string text;
        std::string initials;
    } cases[] = {
        {"empty", "", ""},
        {"ASCII copied", "ab 1.Z", "ab 1.Z"},
        {"first level-1 character", "\xB0\xA1", "a"},
        {"level-1 characters", "\xD6\xD0\xCE\xC4", "zw"},
        {"last level-1 character", "\xD7\xF9", "z"},
        {"first level-2 character", "\xD8\xA1", "C"},
        {"last level-2 character", "\xF7\xFE", "Z"},
        {"area-1 symbol copied", "\xA1\xA2", "\xA1\xA2"},
        {"beyond level 2 copied", "\xF8\xA1", "\xF8\xA1"},
        {"lone lead byte at the end", "a\xB0", "a\xB0"},
        {"mixed", "A\xB0\xA1-\xD8\xA1", "Aa-C"},
    };
    for (const auto& c : cases) {
        std::string initials = "stale";
        EXPECT_TRUE(GetPinyinInitials(c.text, initials));
        EXPECT_EQ(initials, c.initials) << c.what;
    }
}

TEST(PinyinTest, ComparesByInitialsThenCodeUnit) {
    const auto sign = [](int value) { return (value > 0) - (value < 0); };
    const struct {
        std::wstring a;
        std::wstring b;
        int order;
    } cases[] = {
        // li (L) before zhang (Z), although U+674E is above U+5F20.
        {L"\u674E", L"\u5F20", -1},
        // zhou and zhang share their initial: code unit order.
        {L"\u5468", L"\u5F20", -1},
        // A level-2 initial (upper case) against a level-1 one (lower case): same initial.
        {L"\u4E8D", L"\u624D", -1},
        {L"abc", L"abcd", -1},
        {L"ABC", L"abc", 0},
        {L"abC", L"ABd", -1},
        {L"a", L"\u4E2D", -1},
        {L"\u4E2D\u6587", L"\u4E2D\u6587", 0},
        {L"", L"a", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(ComparePinyin(c.a, c.b)), c.order) << platform::WideToUtf8(c.a);
        EXPECT_EQ(sign(ComparePinyin(c.b, c.a)), -c.order) << platform::WideToUtf8(c.a);
    }
    std::vector<std::wstring> names = {L"\u5F20\u4E09", L"\u674E\u56DB", L"abc",
                                       L"Abd",          L"\u738B\u4E94", L"abcd"};
    std::sort(names.begin(), names.end(),
              [](const std::wstring& a, const std::wstring& b) { return ComparePinyin(a, b) < 0; });
    const std::vector<std::wstring> expected = {L"abc",          L"abcd",         L"Abd",
                                                L"\u674E\u56DB", L"\u738B\u4E94", L"\u5F20\u4E09"};
    EXPECT_EQ(names, expected);
}

// The data component is loaded once; a missing one is never looked for again.
TEST(ZuDataModuleTest, LoadsOnceAndNeverRetries) {
    platform::testing::ScopedMachine machine;
    const std::filesystem::path stand_in =
        std::filesystem::path(VELMORA_PROGRAM_HOST_DIR) / "zu_data.dll";
    ASSERT_TRUE(std::filesystem::exists(stand_in));
    const std::filesystem::path present = std::filesystem::path(machine.DriveC()) / "present";
    const std::filesystem::path missing = std::filesystem::path(machine.DriveC()) / "missing";
    std::filesystem::create_directories(present);
    std::filesystem::create_directories(missing);
    std::filesystem::copy_file(stand_in, present / "zu_data.dll");

    ZuDataModule loaded(L"C:\\present\\");
    ASSERT_TRUE(loaded.Ensure());
    const HMODULE module = loaded.Module();
    EXPECT_NE(module, nullptr);
    std::filesystem::remove(present / "zu_data.dll");
    EXPECT_TRUE(loaded.Ensure());
    EXPECT_EQ(loaded.Module(), module);

    ZuDataModule absent(L"C:\\missing");
    EXPECT_FALSE(absent.Ensure());
    std::filesystem::copy_file(stand_in, missing / "zu_data.dll");
    EXPECT_FALSE(absent.Ensure());
    EXPECT_EQ(absent.Module(), nullptr);
}

}  // namespace
}  // namespace download
