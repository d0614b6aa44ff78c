// The one rule of a download's names, as the download manager (wide text) and the download
// engine (UTF-8) both ask it: they agree on every name, every name they accept leaves room for
// the engine's files beside it, and names made from URLs or numbered are names they accept.
#include "utility/download_files.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf.h"

namespace {

using zu::download_files::CheckName;
using zu::download_files::NameCheck;

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

const std::string kHan = "\xE4\xB8\xAD";       // one character, 3 bytes, 1 UTF-16 unit
const std::string kFace = "\xF0\x9F\x98\x80";  // one character, 4 bytes, 2 UTF-16 units
const std::string kAccent = "\xC3\xA9";        // one character, 2 bytes, 1 UTF-16 unit

// The longest name an engine's file beside it still fits with (".part.info.new99").
bool CompanionsFit(const std::string& name) {
    const std::wstring wide = platform::Utf8ToWide(name);
    return name.size() + 16 <= 255 && platform::Utf16Length(wide) + 16 <= 255;
}

TEST(DownloadFilesTest, OneNameRuleForBothSides) {
    struct Case {
        std::string name;
        NameCheck want;
    } cases[] = {
        {"setup.exe", NameCheck::kGood},
        {"v1..2.zip", NameCheck::kGood},
        {"Wait... what.bin", NameCheck::kGood},
        {"..hidden", NameCheck::kGood},
        {"a..", NameCheck::kGood},
        {"f" + kAccent + ".bin", NameCheck::kGood},
        {"", NameCheck::kNotAName},
        {".", NameCheck::kNotAName},
        {"..", NameCheck::kNotAName},
        {"...", NameCheck::kNotAName},
        {" . ", NameCheck::kNotAName},
        {"..\\evil.bin", NameCheck::kNotAName},
        {"a/b", NameCheck::kNotAName},
        {"C:evil.bin", NameCheck::kNotAName},
        {"a*b", NameCheck::kNotAName},
        {"a?b", NameCheck::kNotAName},
        {"a\"b", NameCheck::kNotAName},
        {"a<b", NameCheck::kNotAName},
        {"a>b", NameCheck::kNotAName},
        {"a|b", NameCheck::kNotAName},
        {"a\nb", NameCheck::kNotAName},
        {"a\x1f"
         "b",
         NameCheck::kNotAName},
        // 255 bytes a name on the host, the engine's longest file beside it 16 more.
        {Repeat("a", 235) + ".bin", NameCheck::kGood},
        {Repeat("a", 236) + ".bin", NameCheck::kTooLong},
        {Repeat(kHan, 78) + ".bin", NameCheck::kGood},
        {Repeat(kHan, 79) + ".bin", NameCheck::kTooLong},
        {Repeat(kHan, 80) + ".bin", NameCheck::kTooLong},
        {Repeat(kHan, 84) + ".bin", NameCheck::kTooLong},
        {Repeat(kFace, 58) + ".bin", NameCheck::kGood},
        {Repeat(kFace, 59) + ".bin", NameCheck::kTooLong},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckName(std::string_view(c.name)), c.want) << c.name;
        EXPECT_EQ(CheckName(std::wstring_view(platform::Utf8ToWide(c.name))), c.want) << c.name;
        if (c.want == NameCheck::kGood) {
            EXPECT_TRUE(CompanionsFit(c.name)) << c.name;
        }
    }
}

TEST(DownloadFilesTest, NamesFromUrlsKeepTheirDotsAndExtensionAndFit) {
    struct Case {
        std::string text;
        std::string want;  // empty: only that it is a good name, ending as `ends`
        std::string ends;
    } cases[] = {
        {"v1..2.zip", "v1..2.zip", ""},
        {"Wait... what.bin", "Wait... what.bin", ""},
        {"a/../..\\b.bin", "a....b.bin", ""},
        {"  x.bin. . ", "x.bin", ""},
        {"f\n\x7f:*?\"<>|.bin", "f.bin", ""},
        {"..", "", ""},
        {"...", "", ""},
        {Repeat("a", 300) + ".tar.gz", "", ".tar.gz"},
        {Repeat(kHan, 100) + ".bin", "", ".bin"},
        {Repeat(kFace, 100) + ".iso", "", ".iso"},
        {Repeat("a", 300), "", "a"},
        {Repeat("a", 300) + "." + Repeat("b", 60), "", "a"},
    };
    for (const Case& c : cases) {
        const std::string made = zu::download_files::NameFrom(c.text);
        if (!c.want.empty() || c.ends.empty()) {
            EXPECT_EQ(made, c.want) << c.text;
        }
        if (!c.ends.empty()) {
            EXPECT_TRUE(made.ends_with(c.ends)) << made;
            EXPECT_EQ(CheckName(std::string_view(made)), NameCheck::kGood) << made;
            EXPECT_EQ(platform::WideToUtf8(platform::Utf8ToWide(made)), made)
                << "cut in a character";
        }
    }
}

TEST(DownloadFilesTest, NumberedNamesFitAndKeepTheirExtension) {
    struct Case {
        std::string name;
        int number;
        std::string want;  // empty: shortened, checked below
    } cases[] = {
        {"setup.exe", 1, "setup (1).exe"},     {"data", 2, "data (2)"},
        {".profile", 3, ".profile (3)"},       {"v1..2.zip", 1, "v1..2 (1).zip"},
        {Repeat("a", 235) + ".bin", 9999, ""}, {Repeat(kHan, 78) + ".bin", 12, ""},
    };
    for (const Case& c : cases) {
        const std::string numbered = zu::download_files::NumberedName(c.name, c.number);
        if (!c.want.empty()) {
            EXPECT_EQ(numbered, c.want);
        } else {
            EXPECT_TRUE(numbered.ends_with(" (" + std::to_string(c.number) + ").bin")) << numbered;
            EXPECT_EQ(CheckName(std::string_view(numbered)), NameCheck::kGood) << numbered;
        }
        EXPECT_EQ(zu::download_files::NumberedName(platform::Utf8ToWide(c.name), c.number),
                  platform::Utf8ToWide(numbered));
    }
}

TEST(DownloadFilesTest, CompanionNames) {
    using namespace zu::download_files;
    EXPECT_EQ(PartialPath(L"C:\\d\\f.bin"), L"C:\\d\\f.bin.part");
    EXPECT_EQ(SidecarPath(L"C:\\d\\f.bin"), L"C:\\d\\f.bin.part.info");
    EXPECT_EQ(NewTextPath(L"C:\\d\\f.bin.part.info", 0), L"C:\\d\\f.bin.part.info.new");
    EXPECT_EQ(NewTextPath(L"C:\\d\\f.bin.part.info", kNewTextNumbers - 1),
              L"C:\\d\\f.bin.part.info.new99");
    EXPECT_EQ(std::wstring(kSidecarSuffix).size() + std::wstring(kNewTextSuffix).size() + 2,
              kLongestCompanion);
    EXPECT_TRUE(TempFilesOf(L"").empty());
    EXPECT_EQ(IdentityText(1, 2, 3, 4, 5), "1-2-3-4-5");
    EXPECT_LE(IdentityText(~0u, ~0u, ~0u, ~0u, ~0u).size(), kIdentityTextMax);
}

}  // namespace
