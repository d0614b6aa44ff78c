// The one rule of a download's names, as the download manager (wide text) and the download
// engine (UTF-8) both ask it: they agree on every name, every name they accept leaves room for
// the engine's files beside it, and names made from URLs or numbered are names they accept.
#include "utility/download_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        {" lead.bin", NameCheck::kGood},
        {"f" + kAccent + ".bin", NameCheck::kGood},
        {"", NameCheck::kNotAName},
        {".", NameCheck::kNotAName},
        {"..", NameCheck::kNotAName},
        {"...", NameCheck::kNotAName},
        {" . ", NameCheck::kNotAName},
        // The target system drops trailing dots and blanks from a file's name.
        {"a..", NameCheck::kNotAName},
        {"a.b.c.d.", NameCheck::kNotAName},
        {"u.bin.", NameCheck::kNotAName},
        {"x.bin ", NameCheck::kNotAName},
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

// Both sides' free names: the first numbered name the caller takes, never the name itself, each
// one a download's name (shortened to fit), and none past the last number.
TEST(DownloadFilesTest, FirstFreeNameIsTheFirstNumberedNameTaken) {
    using zu::download_files::FirstFreeName;
    using zu::download_files::kFreeNameNumbers;
    std::vector<std::string> asked;
    const auto freeFrom = [&asked](int first) {
        return [&asked, first](const std::string& name) {
            asked.push_back(name);
            return static_cast<int>(asked.size()) >= first;
        };
    };
    EXPECT_EQ(FirstFreeName(std::string_view("a.tar.gz"), freeFrom(1)), "a.tar (1).gz");
    asked.clear();
    EXPECT_EQ(FirstFreeName(std::string_view("a.bin"), freeFrom(3)), "a (3).bin");
    EXPECT_EQ(asked, (std::vector<std::string>{"a (1).bin", "a (2).bin", "a (3).bin"}));
    asked.clear();
    EXPECT_EQ(FirstFreeName(std::string_view("a.bin"), freeFrom(kFreeNameNumbers + 1)), "");
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(kFreeNameNumbers));
    EXPECT_EQ(asked.back(), "a (" + std::to_string(kFreeNameNumbers) + ").bin");
    // A name as long as a name may be gives numbered names that fit too.
    const std::string longest = Repeat(kHan, 78) + ".bin";
    const std::wstring wide =
        FirstFreeName(platform::Utf8ToWide(longest), [](const std::wstring&) { return true; });
    EXPECT_EQ(CheckName(wide), NameCheck::kGood);
    EXPECT_NE(wide.find(L" (1).bin"), std::wstring::npos);
}

// What a download's record tells of a file found at one of its names, by the identity it names.
TEST(DownloadFilesTest, RecordTellsByTheIdentityItNames) {
    using zu::download_files::Recorded;
    using zu::download_files::RecordTells;
    using zu::download_files::RecordVouches;
    EXPECT_EQ(RecordTells("1-2-3-4-5", "1-2-3-4-5"), Recorded::kIt);
    EXPECT_EQ(RecordTells("1-2-3-4-5", "1-2-3-4-6"), Recorded::kNotIt);
    EXPECT_EQ(RecordTells("1-2-3-4-5", ""), Recorded::kNotIt);
    EXPECT_EQ(RecordTells("", "1-2-3-4-5"), Recorded::kUntold);
    // A record naming no file vouches for what lies beside it; one naming a file found at none of
    // the places is another download's.
    EXPECT_TRUE(RecordVouches("", {}));
    EXPECT_FALSE(RecordVouches("1-2-3-4-5", {}));
    EXPECT_FALSE(RecordVouches("1-2-3-4-5", {L""}));
    EXPECT_EQ(zu::download_files::WholePathBeside(L"C:\\d\\f.bin", "g.bin"), L"C:\\d\\g.bin");
    EXPECT_EQ(zu::download_files::WholePathBeside(L"C:\\d\\f.bin", ""), L"");
}

}  // namespace
