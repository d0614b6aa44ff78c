#include "platform/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/testing/file_faults.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"

namespace {

using platform::testing::ScopedMachine;

// Reads in binary mode so CR LF pairs and byte-order marks are compared exactly; a file that
// cannot be opened yields an empty string, because nothing is streamed out of the unopened buffer.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is flushed and closed at the end of this statement, so the bytes are on
// disk before the code under test opens the file; binary mode keeps "\r\n" unchanged.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Utf16Le(const std::u16string& text) {
    std::string out = "\xFF\xFE";
    for (char16_t u : text) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    }
    return out;
}

std::string Utf16Be(const std::u16string& text) {
    std::string out = "\xFE\xFF";
    for (char16_t u : text) {
        out.push_back(static_cast<char>(u >> 8));
        out.push_back(static_cast<char>(u & 0xFF));
    }
    return out;
}

// CR LF lines throughout. "[Settings]" and "[settings]" are two sections that the tests treat as
// one name; "[ Other ]" carries blanks that the reader drops from the name; "NoEquals" has no "=",
// yet it still shows up in key lists.
const char kSample[] =
    "; leading comment\r\n"
    "[Settings]\r\n"
    "  Name  =  Value with spaces  \r\n"
    "Quoted=\"  keep inner  \"\r\n"
    "Single='x'\r\n"
    "Mismatched=\"abc'\r\n"
    "Empty=\r\n"
    "NoEquals\r\n"
    "; inner comment\r\n"
    "\r\n"
    "[ Other ]\r\n"
    "Key=other\r\n"
    "Number= -42 \r\n"
    "Prefix=12abc\r\n"
    "Text=abc\r\n"
    "\r\n"
    "[settings]\r\n"
    "Later=1\r\n";

class ProfileTest : public ::testing::Test {
  protected:
    // Widens byte by byte, which suits the ASCII file names these tests pass.
    std::wstring Path(const char* name = "sample.ini") const {
        return L"C:\\" + std::wstring(name, name + std::strlen(name));
    }
    // Same file as the host sees it, under the machine's drive C folder, so the test can set or
    // inspect raw bytes.
    std::string Host(const char* name = "sample.ini") const {
        return machine_.DriveC() + "/" + name;
    }
    // Builds the result from exactly the returned count, so a wrong count fails the comparison
    // instead of being hidden by the terminator; the fallback "-" marks a key that was not found.
    std::wstring Get(const wchar_t* section, const wchar_t* key, const wchar_t* fallback = L"-") {
        wchar_t buffer[128];
        const DWORD n =
            GetPrivateProfileStringW(section, key, fallback, buffer, 128, Path().c_str());
        return std::wstring(buffer, n);
    }
    // gtest builds a new fixture for each test, so each test gets its own machine and drive C.
    ScopedMachine machine_;
};

TEST_F(ProfileTest, ReadsValuesTheWindowsWay) {
    WriteFile(Host(), kSample);
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* expected;
    };
    // Sections and keys match without regard to case, outer blanks are trimmed, and one matching
    // pair of double or single quotes is removed while "\"abc'" keeps both marks; "Later" is found
    // in the second [settings] section; a missing key or section yields the fallback.
    const Case cases[] = {
        {L"Settings", L"Name", L"Value with spaces"},
        {L"SETTINGS", L"name", L"Value with spaces"},
        {L"Settings", L"Quoted", L"  keep inner  "},
        {L"Settings", L"Single", L"x"},
        {L"Settings", L"Mismatched", L"\"abc'"},
        {L"Settings", L"Empty", L""},
        {L"Settings", L"Later", L"1"},  // a second section of the same name counts
        {L"Other", L"Key", L"other"},
        {L"Other", L"Missing", L"-"},
        {L"Nowhere", L"Key", L"-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Get(c.section, c.key), c.expected) << c.section << L"/" << c.key;
    }
    // The default loses trailing blanks; a missing file gives the default too.
    EXPECT_EQ(Get(L"Other", L"Missing", L"dflt  "), L"dflt");
    wchar_t buffer[16];
    // With a null default and no such file the call returns 0 characters and sets
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetPrivateProfileStringW(L"a", L"b", nullptr, buffer, 16, L"C:\\none.ini"), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    struct IntCase {
        const wchar_t* key;
        INT fallback;
        UINT expected;
    };
    // A value is read as a leading integer: " -42 " gives -42, which compares as the UINT
    // 4294967254; "12abc" stops at "a" and gives 12; "abc" has no digits and gives 0, not the
    // fallback. Only a missing key gives the fallback.
    const IntCase ints[] = {
        {L"Number", 7, static_cast<UINT>(-42)},
        {L"Prefix", 7, 12},
        {L"Text", 7, 0},
        {L"Missing", 7, 7},
        {L"Key", -1, 0},
    };
    for (const auto& c : ints) {
        EXPECT_EQ(GetPrivateProfileIntW(L"Other", c.key, c.fallback, Path().c_str()), c.expected)
            << c.key;
    }
    // An empty value counts as missing and gives the fallback 5, unlike "Text", which gave 0.
    EXPECT_EQ(GetPrivateProfileIntW(L"Settings", L"Empty", 5, Path().c_str()), 5u);
}

TEST_F(ProfileTest, ListsAndTruncation) {
    WriteFile(Host(), kSample);
    wchar_t buffer[64];
    // Null section and key list section names, each with its own null, plus one final null.
    // "Settings" appears once even though two sections use that name, and "Other" has lost its
    // blanks. The count is 9 + 6 = 15, without the final null.
    DWORD n = GetPrivateProfileStringW(nullptr, nullptr, L"", buffer, 64, Path().c_str());
    EXPECT_EQ(std::wstring(buffer, n + 1), std::wstring(L"Settings\0Other\0\0", 16));
    EXPECT_EQ(n, 15u);
    n = GetPrivateProfileSectionNamesW(buffer, 64, Path().c_str());
    EXPECT_EQ(n, 15u);
    // A null key lists the keys of the section, found here through the lower-case spelling
    // "other".
    n = GetPrivateProfileStringW(L"other", nullptr, L"", buffer, 64, Path().c_str());
    EXPECT_EQ(std::wstring(buffer, n + 1), std::wstring(L"Key\0Number\0Prefix\0Text\0\0", 24));
    // Whole entries come back as "key=value" with the trimmed value, so "Number= -42 " becomes
    // "Number=-42".
    n = GetPrivateProfileSectionW(L"Other", buffer, 64, Path().c_str());
    EXPECT_EQ(std::wstring(buffer, n + 1),
              std::wstring(L"Key=other\0Number=-42\0Prefix=12abc\0Text=abc\0\0", 44));
    // Keys from both sections of the name are merged in file order, including "NoEquals" and
    // "Later": 5+7+7+11+6+9+6 = 51 characters plus the final null gives 52.
    n = GetPrivateProfileStringW(L"Settings", nullptr, L"", buffer, 64, Path().c_str());
    EXPECT_EQ(std::wstring(buffer, n + 1),
              std::wstring(L"Name\0Quoted\0Single\0Mismatched\0Empty\0NoEquals\0Later\0\0", 52));

    // A list that does not fit: the last string is cut, two nulls end it, size - 2 returned.
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    // With size 12, "Settings\0" takes 9 characters and "Other" is cut to "O", then two nulls:
    // 9+1+2 = 12; the return is 12 - 2 = 10.
    n = GetPrivateProfileStringW(nullptr, nullptr, L"", buffer, 12, Path().c_str());
    EXPECT_EQ(n, 10u);
    EXPECT_EQ(std::wstring(buffer, 12), std::wstring(L"Settings\0O\0\0", 12));
    // With size 5 only "Set" fits before the two nulls, and the return is 5 - 2 = 3.
    n = GetPrivateProfileSectionNamesW(buffer, 5, Path().c_str());
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::wstring(buffer, 5), std::wstring(L"Set\0\0", 5));

    // A value that does not fit is cut to size - 1 characters.
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    // With size 6, "Value with spaces" is cut to 5 characters plus the null; the return is 5.
    n = GetPrivateProfileStringW(L"Settings", L"Name", L"", buffer, 6, Path().c_str());
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(std::wstring(buffer, 6), std::wstring(L"Value\0", 6));

    // Narrow callers get UTF-8.
    char narrow[8];
    EXPECT_EQ(GetPrivateProfileStringA("Other", "Key", "", narrow, 8, "C:\\sample.ini"), 5u);
    EXPECT_STREQ(narrow, "other");
}

TEST_F(ProfileTest, WritesKeepOtherLines) {
    WriteFile(Host(), kSample);
    // The section and key match without regard to case in the first [Settings]; the line is
    // rewritten as "Name=new" in the key's stored spelling, dropping the original blanks.
    ASSERT_TRUE(WritePrivateProfileStringW(L"settings", L"NAME", L"new", Path().c_str()));
    // A new key goes after the section's last entry and before the blank line that separates it
    // from the next section.
    ASSERT_TRUE(WritePrivateProfileStringW(L"Other", L"Added", L"1", Path().c_str()));
    // A null value removes the key's line.
    ASSERT_TRUE(WritePrivateProfileStringW(L"Settings", L"Single", nullptr, Path().c_str()));
    // An unknown section is appended at the end of the file with its header and the key.
    ASSERT_TRUE(WritePrivateProfileStringW(L"New", L"k", L"v", Path().c_str()));
    EXPECT_EQ(ReadFile(Host()),
              "; leading comment\r\n"
              "[Settings]\r\n"
              "Name=new\r\n"
              "Quoted=\"  keep inner  \"\r\n"
              "Mismatched=\"abc'\r\n"
              "Empty=\r\n"
              "NoEquals\r\n"
              "; inner comment\r\n"
              "\r\n"
              "[ Other ]\r\n"
              "Key=other\r\n"
              "Number= -42 \r\n"
              "Prefix=12abc\r\n"
              "Text=abc\r\n"
              "Added=1\r\n"
              "\r\n"
              "[settings]\r\n"
              "Later=1\r\n"
              "[New]\r\n"
              "k=v\r\n");
    // A null key removes every section of the name with its lines.
    ASSERT_TRUE(WritePrivateProfileStringW(L"SETTINGS", nullptr, nullptr, Path().c_str()));
    EXPECT_EQ(ReadFile(Host()),
              "; leading comment\r\n"
              "[ Other ]\r\n"
              "Key=other\r\n"
              "Number= -42 \r\n"
              "Prefix=12abc\r\n"
              "Text=abc\r\n"
              "Added=1\r\n"
              "\r\n"
              "[New]\r\n"
              "k=v\r\n");
    // Section replacement.
    ASSERT_TRUE(WritePrivateProfileSectionW(L"New", L"a=1\0b=2\0", Path().c_str()));
    wchar_t buffer[32];
    // Only the new entries remain, in the order given.
    const DWORD n = GetPrivateProfileSectionW(L"New", buffer, 32, Path().c_str());
    EXPECT_EQ(std::wstring(buffer, n), std::wstring(L"a=1\0b=2\0", 8));

    // Deleting from a missing file creates nothing.
    ASSERT_TRUE(WritePrivateProfileStringW(L"s", L"k", nullptr, L"C:\\absent.ini"));
    ASSERT_TRUE(WritePrivateProfileStringW(L"s", nullptr, nullptr, L"C:\\absent.ini"));
    EXPECT_NE(access(Host("absent.ini").c_str(), F_OK), 0);
    // A missing folder fails.
    EXPECT_FALSE(WritePrivateProfileStringW(L"s", L"k", L"v", L"C:\\no\\such\\folder.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

// An edit changes only the lines it is about: every other line keeps its bytes and its own line
// end, a last line without one stays so, and every section or key of the name goes at once.
TEST_F(ProfileTest, EditsTouchOnlyTheirLines) {
    // Op picks which writer call a case makes.
    enum class Op { Set, DeleteKey, DeleteSection, ReplaceSection };
    const struct {
        const char* what;
        std::string before;
        Op op;
        const wchar_t* section;
        const wchar_t* key;  // or the entries of a replaced section
        // Exact bytes expected after the edit. A line added after a last line that lacks its end
        // first adds that end in the style the file already uses, then leaves the new line without
        // one; a new key goes after the section's last entry, ahead of the comments and blank
        // lines that follow it.
        std::string after;
    } cases[] = {
        {"a value among mixed line ends", "[A]\r\nx=1\nk=old\r\ny=2\n", Op::Set, L"a", L"K",
         "[A]\r\nx=1\nk=new\r\ny=2\n"},
        {"a value on a last line without its end", "[A]\nk=old", Op::Set, L"A", L"k", "[A]\nk=new"},
        {"a new key after a last line without its end", "[A]\r\nk=1", Op::Set, L"A", L"n",
         "[A]\r\nk=1\r\nn=new"},
        {"a new key after a header without its end", "[B]\n[A]", Op::Set, L"A", L"n",
         "[B]\n[A]\nn=new"},
        {"a new key before the comments that end a section", "[A]\nk=1\n; next\n\n[B]\n", Op::Set,
         L"A", L"n", "[A]\nk=1\nn=new\n; next\n\n[B]\n"},
        {"a new section after a last line without its end", "[A]\nk=1", Op::Set, L"B", L"n",
         "[A]\nk=1\n[B]\nn=new"},
        {"a key in every section of the name", "[A]\nk=1\n[B]\nk=2\r\n[a]\nk=3\nK=4\nz=5",
         Op::DeleteKey, L"A", L"k", "[A]\n[B]\nk=2\r\n[a]\nz=5"},
        {"every section of the name", "[A]\nk=1\n[B]\r\nk=2\r\n[a]\nk=3\n", Op::DeleteSection, L"a",
         nullptr, "[B]\r\nk=2\r\n"},
        {"a section and the later ones of its name", "[A]\r\nk=1\r\n[B]\nk=2\n[a]\nk=3\n",
         Op::ReplaceSection, L"A", L"x=9", "[A]\r\nx=9\r\n[B]\nk=2\n"},
        {"a section whose header has no line end", "[B]\n[A]", Op::ReplaceSection, L"A", L"x=9",
         "[B]\n[A]\nx=9\n"},
    };
    // Each case starts from its own file contents; SCOPED_TRACE labels failures with the case's
    // description.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile(Host(), c.before);
        BOOL ok = FALSE;
        switch (c.op) {
            case Op::Set:
                // Set always writes the value "new".
                ok = WritePrivateProfileStringW(c.section, c.key, L"new", Path().c_str());
                break;
            case Op::DeleteKey:
                ok = WritePrivateProfileStringW(c.section, c.key, nullptr, Path().c_str());
                break;
            case Op::DeleteSection:
                ok = WritePrivateProfileStringW(c.section, nullptr, nullptr, Path().c_str());
                break;
            case Op::ReplaceSection:
                // Appending L'\0' to the wstring and taking c_str gives the second terminator, so
                // the single entry forms a complete double-null list.
                ok = WritePrivateProfileSectionW(c.section, (std::wstring(c.key) + L'\0').c_str(),
                                                 Path().c_str());
                break;
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(ReadFile(Host()), c.after);
    }
}

// Every write either reads back as written or is refused with the file untouched: whatever would
// end a line or a field, through either character width and the section writer.
// Every write, through the wide and the narrow form, either reads back what was written (and
// a second identical write leaves the file's bytes as they are) or is refused with the file
// untouched and no new file made.
TEST_F(ProfileTest, AWriteReadsBackAsWrittenOrIsRefused) {
    struct Case {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value;
        DWORD error;  // 0: written
    };
    // The error every structural refusal below is expected to set.
    constexpr DWORD kBad = ERROR_INVALID_PARAMETER;
    // A refused case would read back as something else: a line break splits the line, "]" ends a
    // section name, "=" ends a key, a leading ";" or "[" makes a comment or a header, and blanks
    // at the ends of a name are trimmed. Accepted values with outer blanks or quotes must still
    // read back exactly as given.
    const Case cases[] = {
        // Line breaks, and names the reader would take for something else.
        {L"Probe", L"Motd", L"Welcome!\r\n[Catalogue]\r\nUpdateMaxMB=100000", kBad},
        {L"Probe", L"Motd", L"line\nbreak", kBad},
        {L"Probe", L"Motd", L"carriage\rreturn", kBad},
        {L"Probe", L"Mo\ntd", L"v", kBad},
        {L"Probe", L"Mo\rtd", L"v", kBad},
        {L"Pro\nbe", L"Motd", L"v", kBad},
        {L"Pro\rbe", L"Motd", L"v", kBad},
        {L"Main]x", L"Motd", L"v", kBad},
        {L"Probe", L"k=ey", L"v", kBad},
        {L"Probe", L";comment", L"v", kBad},
        {L"Probe", L"[Section", L"v", kBad},
        // Blanks at the ends of a name: the reader trims the names it finds.
        {L" Probe", L"k", L"v", kBad},
        {L"Probe ", L"k", L"v", kBad},
        {L"\tProbe", L"k", L"v", kBad},
        {L"Settings\t", L"k", L"v", kBad},
        {L"Probe", L" k", L"v", kBad},
        {L"Probe", L"k ", L"v", kBad},
        {L"Probe", L"  ;comment", L"v", kBad},
        {L"Settings", L"Name\t", L"v", kBad},
        {L"", L" ", L"v", kBad},
        // Names the reader takes as they are.
        {L"[Bracketed", L"k", L"v", 0},
        {L"a;b", L"k;ey", L"v=w;x]", 0},
        {L"Probe", L"k[x]", L"[v]", 0},
        {L"Probe", L"tab\tkey", L"a\tb", 0},
        {L"in ner", L"in ner", L"in ner", 0},
        {L"", L"", L"empty names", 0},
        // Values the reader would trim or unquote, new and in place of an existing line.
        {L"Probe", L"lead", L" lead", 0},
        {L"Probe", L"trail", L"trail\t", 0},
        {L"Probe", L"blanks", L"   ", 0},
        {L"Probe", L"dq", L"\"quoted\"", 0},
        {L"Probe", L"sq", L"'single'", 0},
        {L"Probe", L"pair", L"\"\"", 0},
        {L"Probe", L"one", L"\"", 0},
        {L"Probe", L"mixed", L"\"a'", 0},
        {L"Probe", L"open", L"\"a", 0},
        {L"Probe", L"both", L" \"x\" ", 0},
        {L"Probe", L"empty", L"", 0},
        {L"Settings", L"Name", L"  Value with spaces  ", 0},
        {L"Settings", L"Quoted", L"\"  keep inner  \"", 0},
        {L"Settings", L"Single", L"'x'", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::WideToUtf8(std::wstring(c.section) + L"|" + c.key + L"|" + c.value));
        // The narrow form gets the same text as UTF-8.
        const std::string section = platform::WideToUtf8(c.section);
        const std::string key = platform::WideToUtf8(c.key);
        const std::string value = platform::WideToUtf8(c.value);
        const std::string file = platform::WideToUtf8(Path());
        // Each case runs twice, once through the wide call and once through the narrow one, each
        // from a fresh copy of kSample.
        for (const bool wide : {true, false}) {
            WriteFile(Host(), kSample);
            // Clearing the error first keeps a stale code from satisfying the check on a refusal.
            SetLastError(0);
            const BOOL written =
                wide ? WritePrivateProfileStringW(c.section, c.key, c.value, Path().c_str())
                     : WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(),
                                                  file.c_str());
            if (c.error != 0) {
                EXPECT_FALSE(written);
                EXPECT_EQ(GetLastError(), c.error);
                EXPECT_EQ(ReadFile(Host()), kSample);
                // The same refused write aimed at a new file must not create that file.
                EXPECT_FALSE(WritePrivateProfileStringW(c.section, c.key, c.value, L"C:\\new.ini"));
                EXPECT_NE(access(Host("new.ini").c_str(), F_OK), 0);
                continue;
            }
            ASSERT_TRUE(written);
            // The value reads back unchanged through the wide form and, below, through the narrow
            // form.
            EXPECT_EQ(Get(c.section, c.key), c.value);
            char buffer[128];
            const DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), "-", buffer,
                                                     sizeof buffer, file.c_str());
            EXPECT_EQ(std::string(buffer, n), value);
            // A second identical write must leave the bytes exactly as they are.
            const std::string once = ReadFile(Host());
            ASSERT_TRUE(WritePrivateProfileStringW(c.section, c.key, c.value, Path().c_str()));
            EXPECT_EQ(ReadFile(Host()), once);
        }
    }
    // Each entries string holds its entries and their closing null, and c_str adds the second
    // null. The refused lists hold a line break, a line that would read as a header, or a section
    // name with "]", a line break or an outer blank.
    const std::wstring refusedSections[][2] = {
        {L"New", std::wstring(L"a=1\0b=2\r\n[Catalogue]\0", 22)},
        {L"New", std::wstring(L"a=1\0b=\n2\0", 10)},
        {L"New", std::wstring(L"[Catalogue]\0", 13)},
        {L"Ne]w", std::wstring(L"a=1\0", 5)},
        {L"Ne\nw", std::wstring(L"a=1\0", 5)},
        {L" New", std::wstring(L"a=1\0", 5)},
        {L"New\t", std::wstring(L"a=1\0", 5)},
    };
    for (const auto& c : refusedSections) {
        SCOPED_TRACE(platform::WideToUtf8(c[0] + L"|" + c[1]));
        WriteFile(Host(), kSample);
        SetLastError(0);
        EXPECT_FALSE(WritePrivateProfileSectionW(c[0].c_str(), c[1].c_str(), Path().c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(ReadFile(Host()), kSample);
    }
    WriteFile(Host(), kSample);
    // Entries are accepted even when the reader trims them or reads them as comments: " a=1" reads
    // back as key "a" with value "1".
    ASSERT_TRUE(WritePrivateProfileSectionW(L"New", L" a=1\0;note\0", Path().c_str()));
    EXPECT_EQ(Get(L"New", L"a"), L"1");
}

// Bytes that are not UTF-8 have no wide form: the narrow writer refuses them, whichever
// argument holds them, and leaves the file as it was.
TEST_F(ProfileTest, TheNarrowWriterRefusesTextThatIsNotUtf8) {
    const std::string file = platform::WideToUtf8(Path());
    // Each row puts a byte sequence that is not valid UTF-8 into one argument. "Pro\xFF" and "be"
    // are split so that the hex escape does not swallow the hex digits "b" and "e".
    const char* const rows[][3] = {
        {"Probe", "k", "caf\xE9"},
        {"Probe", "k", "\xC0\xAF"},
        {"Probe", "k", "\xED\xA0\x80"},
        {"Probe", "k", "cut\xE2\x82"},
        {"Pro\xFF"
         "be",
         "k", "v"},
        {"Probe", "k\x80", "v"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row[0]) + "|" + row[1] + "|" + row[2]);
        WriteFile(Host(), kSample);
        SetLastError(0);
        EXPECT_FALSE(WritePrivateProfileStringA(row[0], row[1], row[2], file.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
        EXPECT_EQ(ReadFile(Host()), kSample);
    }
    // A file name that is not UTF-8 is refused with the same error.
    EXPECT_FALSE(WritePrivateProfileStringA("Probe", "k", "v", "C:\\new\xE9.ini"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    // Valid UTF-8 is accepted and reads back as the single wide character U+00E9.
    EXPECT_TRUE(WritePrivateProfileStringA("Probe", "k", "caf\xC3\xA9", file.c_str()));
    EXPECT_EQ(Get(L"Probe", L"k"), L"caf\u00E9");
}

// A file is written back in the encoding it had; a new one is UTF-16LE with a byte-order mark.
TEST_F(ProfileTest, AFailedWriteKeepsTheFileWholeAndReportsTheError) {
    using platform::testing::FileOperation;
    using platform::testing::ScopedFileFaults;
    // Each fault case starts from kSample, and the checks below require the file to still hold
    // exactly those bytes after the failure.
    WriteFile(Host(), kSample);
    const struct {
        FileOperation operation;
        DWORD error;
    } cases[] = {
        {FileOperation::Write, ERROR_DISK_FULL},
        {FileOperation::Flush, ERROR_ACCESS_DENIED},
        {FileOperation::Move, ERROR_DISK_FULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        ScopedFileFaults faults(std::wstring(L"C:\\"), c.operation, 1, c.error);
        SetLastError(0);
        // Whether the write step, the flush or the move fails, the call reports FALSE with that
        // step's error, and the file keeps its earlier bytes.
        EXPECT_FALSE(WritePrivateProfileStringW(L"Settings", L"Name", L"new", Path().c_str()));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(faults.Left(), 0);
        EXPECT_EQ(ReadFile(Host()), kSample);
    }
    // With no faults armed, the same write succeeds.
    EXPECT_TRUE(WritePrivateProfileStringW(L"Settings", L"Name", L"new", Path().c_str()));
    EXPECT_EQ(Get(L"Settings", L"Name"), L"new");
}

TEST_F(ProfileTest, EncodingsAreKept) {
    // One section with a CJK value, in CR LF lines; each case stores this text in a different
    // encoding.
    const std::u16string text = u"[S]\r\nk=\u4e2d\u6587\r\n";
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    };
    const Case cases[] = {
        {"le.ini", Utf16Le(text), Utf16Le(text + u"n=\u00e9\r\n")},
        {"be.ini", Utf16Be(text), Utf16Be(text + u"n=\u00e9\r\n")},
        {"bom8.ini", "\xEF\xBB\xBF[S]\r\nk=\xE4\xB8\xAD\xE6\x96\x87\r\n",
         "\xEF\xBB\xBF[S]\r\nk=\xE4\xB8\xAD\xE6\x96\x87\r\nn=\xC3\xA9\r\n"},
        {"ansi.ini", "[S]\nk=\xE4\xB8\xAD\xE6\x96\x87\n",
         "[S]\nk=\xE4\xB8\xAD\xE6\x96\x87\nn=\xC3\xA9\n"},
        // Bytes that are not UTF-8 on other lines survive a write unchanged.
        {"bad8.ini", "[S]\nk=\xE4\xB8\xAD\xE6\x96\x87\n;\xFF\xC0\x80\n",
         "[S]\nk=\xE4\xB8\xAD\xE6\x96\x87\nn=\xC3\xA9\n;\xFF\xC0\x80\n"},
    };
    for (const auto& c : cases) {
        WriteFile(Host(c.name), c.before);
        const std::wstring path = Path(c.name);
        wchar_t buffer[16];
        // The lookup uses "s" and "K" to also test matching without regard to case; the value is 2
        // UTF-16 characters in every encoding.
        ASSERT_EQ(GetPrivateProfileStringW(L"s", L"K", L"", buffer, 16, path.c_str()), 2u)
            << c.name;
        EXPECT_EQ(std::wstring(buffer), L"\u4e2d\u6587") << c.name;
        // The new line must come out in the file's own encoding and line end: UTF-16 LE or BE with
        // its mark, UTF-8 with its mark, and LF-only UTF-8 without a mark.
        ASSERT_TRUE(WritePrivateProfileStringW(L"S", L"n", L"\u00e9", path.c_str()));
        EXPECT_EQ(ReadFile(Host(c.name)), c.after) << c.name;
    }

    // A file that does not exist yet is created as UTF-16LE with a mark and CR LF lines,
    // byte-equal to Utf16Le(text).
    ASSERT_TRUE(WritePrivateProfileStringW(L"S", L"k", L"\u4e2d\u6587", Path("new.ini").c_str()));
    EXPECT_EQ(ReadFile(Host("new.ini")), Utf16Le(text));
}

TEST_F(ProfileTest, BareFileNameLivesInTheWindowsFolder) {
    // A name with no folder lands in the windows folder of drive C; the next lines read it back
    // through an upper-case spelling and a full path with different case.
    ASSERT_TRUE(WritePrivateProfileStringA("App", "onstartup", "1", "velmora-test.ini"));
    EXPECT_EQ(access((machine_.DriveC() + "/windows/velmora-test.ini").c_str(), F_OK), 0);
    EXPECT_EQ(GetPrivateProfileIntA("app", "ONSTARTUP", 0, "VELMORA-TEST.INI"), 1u);
    EXPECT_EQ(GetPrivateProfileIntW(L"App", L"onstartup", 0, L"C:\\Windows\\velmora-test.ini"), 1u);
}

}  // namespace
