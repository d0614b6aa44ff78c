/*
 * Tests how the emulated registry loads and saves its hive file, system.reg in the folder of a
 * fresh ScopedMachine. Each test puts bytes in that file or creates keys through the API, then
 * reads back through HKEY_LOCAL_MACHINE with Reg* calls and compares names, values, captured
 * stderr and the file's bytes. Names() enumerates subkeys or values by index. SavedAs() rewrites a
 * file image the way an editor might save it. The tests cover damaged lines, depth and size
 * limits, hand edits, and key names that hold "]".
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"

namespace {

using platform::testing::ScopedMachine;

// Binary read of the whole hive file; it is empty if the file cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Enumerates subkey or value names by index until any code other than ERROR_SUCCESS, which
// normally means no more items. A key that cannot be opened yields an empty list. The
// 256-character buffer holds names of at most 255 characters, and count comes back as the name's
// length without its null.
std::vector<std::wstring> Names(const wchar_t* subKey, bool values) {
    HKEY key = nullptr;
    std::vector<std::wstring> names;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD count = 256;
        const LSTATUS rc =
            values ? RegEnumValueW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr)
                   : RegEnumKeyExW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(name, count);
    }
    RegCloseKey(key);
    return names;
}

// A bad line never hides what follows it: a key section that cannot be read is skipped up to the
// next key, any other bad line alone. The hive still counts as damaged and is never written.
TEST(RegistryFile, ADamagedLineHidesNothingAfterIt) {
    // Each damage text is placed between the Alpha and Zeta key sections, so both must still load
    // with only their own values; "Stray" after a bad key line must not join Alpha.
    const struct {
        const char* what;
        std::string damage;
    } cases[] = {
        {"key name not UTF-8", "[Software\\\\List\\\\Caf\xe9] 1\n\"Stray\"=dword:00000002\n"},
        {"empty key name", "[Software\\\\List\\\\\\\\Empty] 1\n\"Stray\"=dword:00000002\n"},
        {"key line without ']'", "[Software\\\\List\\\\Open 1\n\"Stray\"=dword:00000002\n"},
        {"bad key stamp", "[Software\\\\List\\\\Stamp] x1\n\"Stray\"=dword:00000002\n"},
        {"key too deep", "[Software" +
                             [] {
                                 // Appends 600 "\\d" levels; in the file a doubled backslash reads
                                 // as one separator, so the key is far deeper than the 512 levels
                                 // the limit test accepts.
                                 std::string deep;
                                 for (int i = 0; i < 600; ++i) {
                                     deep += "\\\\d";
                                 }
                                 return deep;
                             }() +
                             "] 1\n\"Stray\"=dword:00000002\n"},
        {"bad dword", "\"Bad\"=dword:xyz\n"},
        {"text after a dword", "\"Bad\"=dword:0000002a x\n"},
        {"dword too long", "\"Bad\"=dword:1234567890 ;c\n"},
        {"text after closing quote", "\"Bad\"=\"abc\" x ; c\n"},
        {"text after hex data", "\"Bin\"=hex:01,02 x\n"},
        {"bad hex data", "\"Bin\"=hex:01,zz,02\n"},
        {"bad continued hex", "\"Bin\"=hex:01,\\\n  zz,02\n"},
        {"value name not UTF-8", "\"Caf\xe9\"=dword:00000002\n"},
        {"unclosed text", "\"Open\"=\"abc\n"},
        {"unknown value kind", "\"Kind\"=float:1\n"},
        {"bad #time line", "#time=zz\n"},
        {"unexpected text", "garbage\n"},
    };
    for (const auto& c : cases) {
        ScopedMachine machine;
        const std::string path = machine.Folder() + "/system.reg";
        // Header line, then Alpha, then the damage, then a blank line and Zeta.
        const std::string text =
            "WINE REGISTRY Version 2\n[Software\\\\List\\\\Alpha] 1\n"
            "\"A\"=dword:00000001\n" +
            c.damage + "\n[Software\\\\List\\\\Zeta] 1\n\"Z\"=dword:00000003\n";
        std::ofstream(path, std::ios::binary) << text;
        ::testing::internal::CaptureStderr();
        // Both siblings are listed and each holds only its own value, so neither the bad line nor
        // anything after it is lost.
        EXPECT_EQ(Names(L"Software\\List", false), (std::vector<std::wstring>{L"Alpha", L"Zeta"}))
            << c.what;
        EXPECT_EQ(Names(L"Software\\List\\Alpha", true), std::vector<std::wstring>{L"A"}) << c.what;
        EXPECT_EQ(Names(L"Software\\List\\Zeta", true), std::vector<std::wstring>{L"Z"}) << c.what;
        HKEY key = nullptr;
        // A damaged hive is never written, so creating a new key fails with
        // ERROR_REGISTRY_CORRUPT.
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\New", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_REGISTRY_CORRUPT)
            << c.what;
        const std::string said = ::testing::internal::GetCapturedStderr();
        // The loader reports the damage on stderr.
        EXPECT_NE(said.find("is damaged"), std::string::npos) << c.what;
        // The file's bytes are unchanged after the failed write.
        EXPECT_EQ(ReadFile(path), text) << c.what;
    }
}

// A write that the hive could not hold and read back is refused, and the hive stays as it was.
TEST(RegistryFile, WritesBeyondTheHiveLimitsAreRefused) {
    // "Software\Deep" counts as 2 levels and each "\k" adds one, so path(512) has 2 + 510 = 512
    // levels.
    auto path = [](int levels) {
        std::wstring p = L"Software\\Deep";
        for (int i = 2; i < levels; ++i) {
            p += L"\\k";
        }
        return p;
    };
    const struct {
        const char* what;
        std::wstring key;
        std::size_t valueBytes;  // a REG_BINARY written in `key`, when not 0
        LSTATUS expected;
    } cases[] = {
        {"512 levels", path(512), 0, ERROR_SUCCESS},
        {"513 levels", path(513), 0, ERROR_INVALID_PARAMETER},
        {"5,000 levels", path(5000), 0, ERROR_INVALID_PARAMETER},
        {"a large value", L"Software\\Big", std::size_t{1} << 20, ERROR_SUCCESS},
        {"a value past the read limit", L"Software\\Big", std::size_t{11} << 20, ERROR_OUTOFMEMORY},
    };
    ScopedMachine machine;
    const std::string file = machine.Folder() + "/system.reg";
    HKEY key = nullptr;
    // Software\Big exists before the cases run, so every case can check afterwards that the hive
    // still opens it.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Big", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    for (const auto& c : cases) {
        // A snapshot taken before each case, to show a refused write leaves the file byte for byte
        // as it was.
        const std::string before = ReadFile(file);
        key = nullptr;
        LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.key.c_str(), 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &key, nullptr);
        // The value is written only when the key was opened and the case names a size.
        if (rc == ERROR_SUCCESS && c.valueBytes != 0) {
            const std::string data(c.valueBytes, '\x5a');
            rc = RegSetValueExW(key, L"Data", 0, REG_BINARY,
                                reinterpret_cast<const BYTE*>(data.data()),
                                static_cast<DWORD>(data.size()));
        }
        // On failure the key handle can stay null, so it is closed only when set.
        if (key != nullptr) {
            RegCloseKey(key);
        }
        EXPECT_EQ(rc, c.expected) << c.what;
        // Only refused cases compare bytes; accepted ones change the file.
        if (c.expected != ERROR_SUCCESS) {
            EXPECT_EQ(ReadFile(file), before) << c.what;
        }
        // The hive still reads whole.
        EXPECT_EQ(Names(L"Software\\Big", false).size(), 0u) << c.what;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Big", 0, KEY_READ, &key),
                  ERROR_SUCCESS)
            << c.what;
        RegCloseKey(key);
    }
    // Only the 1 MiB value written in the accepted case remains; the refused 11 MiB write added
    // nothing.
    EXPECT_EQ(Names(L"Software\\Big", true), std::vector<std::wstring>{L"Data"});
}

// The whole file as an editor saves it.
enum class Saved { AsIs, Utf16Le, Utf16Be, CrOnly };

// CrOnly turns every LF into CR, so it suits texts written with LF only; the cases that use it
// pass LF-only text. For the UTF-16 forms the text goes from UTF-8 to wide to UTF-16 bytes behind
// an FF FE mark, and big-endian swaps every byte pair, which also turns the mark into FE FF.
std::string SavedAs(Saved form, const std::string& text) {
    std::string bytes;
    switch (form) {
        case Saved::AsIs:
            return text;
        case Saved::CrOnly:
            bytes = text;
            std::replace(bytes.begin(), bytes.end(), '\n', '\r');
            return bytes;
        case Saved::Utf16Le:
        case Saved::Utf16Be:
            bytes = "\xFF\xFE" + platform::WideToUtf16Bytes(platform::Utf8ToWide(text));
            if (form == Saved::Utf16Be) {
                for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
                    std::swap(bytes[i], bytes[i + 1]);
                }
            }
            return bytes;
    }
    // Reached only for a value outside the enum.
    return text;
}

// What an editor or a hand makes of the file reads as written: a UTF-8 or UTF-16 byte-order mark,
// any line end, blank lines and comments before the header, lines led by blanks, blanks around "="
// and comments led by blanks or after a value leave the hive whole and writable; it is written back
// in UTF-8.
TEST(RegistryFile, HandEditsReadAsWritten) {
    // Each case writes before + header + lines in the chosen form, and expects the value "Text" to
    // read as text; the defaults cover most cases.
    const struct {
        const char* what;
        std::string before;  // put before the header
        std::string lines;   // the key's lines
        Saved form = Saved::AsIs;
        const wchar_t* text = L"abc";  // the value "Text"
        std::string header = "WINE REGISTRY Version 2\n";
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF", "[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n"},
        {"mark and CR LF", "\xEF\xBB\xBF", "[Software\\\\Hand] 1\r\n\"Text\"=\"abc\"\r\n"},
        {"indented key line", "", "  [Software\\\\Hand] 1\n\"Text\"=\"abc\"\n"},
        {"indented value", "", "[Software\\\\Hand] 1\n    \"Text\"=\"abc\"\n"},
        {"tab-indented value", "", "[Software\\\\Hand] 1\n\t\"Text\"=\"abc\"\n"},
        {"blanks around =", "", "[Software\\\\Hand] 1\n\"Text\" = \"abc\"\n"},
        {"tab before =", "", "[Software\\\\Hand] 1\n\"Text\"\t=\t\"abc\"\n"},
        {"blanks around = of the default", "",
         "[Software\\\\Hand] 1\n@ = \"dflt\"\n\"Text\"=\"abc\"\n"},
        {"blanks around = of a dword", "",
         "[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n\"N\" = dword:0000002a\n"},
        {"blanks around = of hex", "",
         "[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n\"B\" =  hex:01,02,\\\n   03\n"},
        {"blanks around = of str(2)", "", "[Software\\\\Hand] 1\n\"Text\" = str(2):\"abc\"\n"},
        {"indented comment", "", "[Software\\\\Hand] 1\n   ; a note\n\"Text\"=\"abc\"\n"},
        {"tab-indented comment", "", "\t;; notes\n[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n"},
        {"indented #time", "", "[Software\\\\Hand] 1\n  #time=1d0a0b0c0d0e0f0\n\"Text\"=\"abc\"\n"},
        {"#time with blanks and a comment after it", "",
         "[Software\\\\Hand] 1\n#time=1d0a0b0c0d0e0f0 \t; set by hand\n\"Text\"=\"abc\"\n"},
        {"blanks after the header", "", "[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n", Saved::AsIs,
         L"abc", "WINE REGISTRY Version 2  \n"},
        {"comment after the header", "", "[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n", Saved::AsIs,
         L"abc", "WINE REGISTRY Version 2 ; hand\n"},
        {"comment right after the header", "", "[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n",
         Saved::AsIs, L"abc", "WINE REGISTRY Version 2;hand\r\n"},
        {"comment holding a key line after a key line", "",
         "[Software\\\\Hand] 1700000000 ; was [Software\\\\B]\n\"Text\"=\"abc\"\n"},
        {"comment holding ']' after an unstamped key line", "",
         "[Software\\\\Hand] ; [x] 2\n\"Text\"=\"abc\"\n"},
        {"comment after a value", "", "[Software\\\\Hand] 1\n\"Text\"=\"abc\"  ; a note\n"},
        {"comment after a key line", "", "[Software\\\\Hand] 1 ;mine\n\"Text\"=\"abc\"\n"},
        {"blank after dword: and a comment", "",
         "[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n\"N\"=dword: 0000002a\t;answer\n"},
        {"comments after hex data", "",
         "[Software\\\\Hand] 1\n\"B\"=hex:01,\\ ; more\n  02 ;end\n\"Text\"=\"abc\"\n"},
        {"blank after str(2): and a comment", "",
         "[Software\\\\Hand] 1\n\"Text\"=str(2): \"abc\" ;x\n"},
        {"UTF-16 little-endian with its mark", "", "[Software\\\\Hand] 1\r\n\"Text\"=\"中文😀\"\r\n",
         Saved::Utf16Le, L"中文😀"},
        {"UTF-16 big-endian with its mark", "", "[Software\\\\Hand] 1\n\"Text\"=\"é€\"\n",
         Saved::Utf16Be, L"é€"},
        {"CR alone ends lines", "", "[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n", Saved::CrOnly},
        {"a comment before the header", ";; notes\n", "[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n"},
        {"blank lines before the header", "\n  \r\n", "[Software\\\\Hand] 1\n\"Text\"=\"abc\"\n"},
        {"UTF-16, a comment and blank lines before the header", "\r\n; mine\r\n\r\n",
         "[Software\\\\Hand] 1\r\n\"Text\"=\"abc\"\r\n", Saved::Utf16Le},
    };
    for (const auto& c : cases) {
        ScopedMachine machine;
        const std::string path = machine.Folder() + "/system.reg";
        // SavedAs applies the form to the whole image, including any text placed before the
        // header.
        std::ofstream(path, std::ios::binary) << SavedAs(c.form, c.before + c.header + c.lines);
        ::testing::internal::CaptureStderr();
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Hand", 0, KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS)
            << c.what;
        wchar_t text[16] = {};
        // The size is in bytes: 16 wide characters are 32 bytes.
        DWORD size = sizeof text;
        DWORD type = 0;
        EXPECT_EQ(
            RegQueryValueExW(key, L"Text", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS)
            << c.what;
        EXPECT_EQ(std::wstring(text), c.text) << c.what;
        // Only cases whose description names str(2) store an expandable string; all the others
        // store a plain string.
        EXPECT_EQ(type, std::string(c.what).find("str(2)") != std::string::npos
                            ? static_cast<DWORD>(REG_EXPAND_SZ)
                            : static_cast<DWORD>(REG_SZ))
            << c.what;
        const DWORD number = 7;
        // Setting a value makes the hive write itself back, and the checks below read that output.
        EXPECT_EQ(RegSetValueExW(key, L"Stored", 0, REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&number), sizeof number),
                  ERROR_SUCCESS)
            << c.what;
        RegCloseKey(key);
        // A hand-edited but valid file must load without any complaint on stderr.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
        const std::string written = ReadFile(path);
        // Whatever mark, encoding, line end or header comment the input had, the output starts
        // with the plain header and LF, which shows it was written back as UTF-8 without a mark.
        EXPECT_EQ(written.rfind("WINE REGISTRY Version 2\n", 0), 0u) << c.what;
        EXPECT_NE(written.find("\"Stored\"=dword:00000007"), std::string::npos) << c.what;
        EXPECT_NE(written.find("\"Text\"="), std::string::npos) << c.what;
        // A comment before the header is kept.
        const std::size_t note = c.before.find(';');
        if (note != std::string::npos) {
            const std::string comment =
                c.before.substr(note, c.before.find_first_of("\r\n", note) - note);
            EXPECT_NE(written.find(comment), std::string::npos) << c.what;
        }
    }
    // Values whose "=" is led by blanks keep their data.
    ScopedMachine machine;
    // Indented values with blanks around "=" and trailing comments: N is hex 2a, so 42; B
    // continues across the line break to 01, 02, 03; the default value is "dflt".
    std::ofstream(machine.Folder() + "/system.reg", std::ios::binary)
        << "WINE REGISTRY Version 2\n[Software\\\\Hand] 1\n  @ = \"dflt\" ; d\n"
           "  \"N\" = dword: 0000002a ; answer\n  \"B\" =  hex:01,02,\\ ; more\n   03 ;end\n";
    DWORD number = 0;
    DWORD size = sizeof number;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Hand", L"N", RRF_RT_REG_DWORD, nullptr,
                           &number, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(number, 42u);
    BYTE bytes[8] = {};
    size = sizeof bytes;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Hand", L"B", RRF_RT_REG_BINARY, nullptr,
                           bytes, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + size), (std::vector<BYTE>{1, 2, 3}));
    wchar_t text[8] = {};
    size = sizeof text;
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Hand", nullptr, RRF_RT_REG_SZ, nullptr,
                           text, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(text), L"dflt");
}

// A key name holding "]" is written so that the reader ends the name where the writer did, also
// when what follows the "]" looks like a stamp or a comment.
TEST(RegistryFile, KeyNamesHoldingABracketReadBack) {
    // Each name holds "]"; the first also has text after it that looks like a stamp and a comment.
    const std::wstring names[] = {L"Software\\Br] 5 ; [x", L"Software\\a]b", L"Software\\end]",
                                  L"Software\\]]"};
    std::string written;
    {
        // This first machine creates the keys through the API, and its hive is read while the
        // machine still exists.
        ScopedMachine machine;
        DWORD number = 0;
        for (const auto& name : names) {
            ++number;
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr),
                      ERROR_SUCCESS);
            EXPECT_EQ(RegSetValueExW(key, L"N", 0, REG_DWORD,
                                     reinterpret_cast<const BYTE*>(&number), sizeof number),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
        written = ReadFile(machine.Folder() + "/system.reg");
    }
    // A second machine loads those bytes from scratch, so every name has to come back through the
    // file reader.
    ScopedMachine machine;
    std::ofstream(machine.Folder() + "/system.reg", std::ios::binary) << written;
    ::testing::internal::CaptureStderr();
    DWORD expected = 0;
    for (const auto& name : names) {
        ++expected;
        DWORD number = 0;
        DWORD size = sizeof number;
        EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, name.c_str(), L"N", RRF_RT_REG_DWORD, nullptr,
                               &number, &size),
                  ERROR_SUCCESS)
            << platform::WideToUtf8(name);
        EXPECT_EQ(number, expected) << platform::WideToUtf8(name);
    }
    // Only names holding "]" are kept and sorted: "B" (0x42) sorts before "]" (0x5D), which sorts
    // before "a" and "e", giving the expected order.
    std::vector<std::wstring> bracketed = Names(L"Software", false);
    std::erase_if(bracketed, [](const std::wstring& n) { return n.find(L']') == n.npos; });
    std::sort(bracketed.begin(), bracketed.end());
    EXPECT_EQ(bracketed, (std::vector<std::wstring>{L"Br] 5 ; [x", L"]]", L"a]b", L"end]"}));
    // Reading the written names must produce no damage report.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
