/*
 * Exercises the platform registry layer through the Win32-style registry calls it provides. Each
 * test runs inside a ScopedMachine whose folder holds the hive files user.reg and system.reg.
 * Small helpers open a key, do one read, write or enumeration, and close it again, so each check
 * starts from a fresh handle. The tests compare API results with the text written to those files,
 * or with hand-written files placed there. Some tests fork child processes or inject file faults
 * to check that writes to the shared files are not lost, that a failed rewrite leaves the hive as
 * it was, and that a damaged file is reported and left alone.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/debug.h"
#include "platform/registry_snapshot.h"
#include "platform/testing/file_faults.h"
#include "platform/testing/scoped_machine.h"

namespace {

using platform::testing::ScopedMachine;

// Reads the whole file as raw bytes, without any newline translation, so the text can be compared
// byte for byte with what the registry wrote.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file with exactly these bytes. The temporary stream is flushed and closed at the
// end of the statement, before the next registry call reads the file.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Copies size raw bytes, embedded zeros included, so binary values and DWORDs compare exactly.
std::string Bytes(const void* data, std::size_t size) {
    return std::string(static_cast<const char*>(data), size);
}

// Gives the in-memory bytes of the wide string, sizeof(wchar_t) per character. A terminator is
// included only when the wstring was built with an explicit length that counts it, as in
// std::wstring(L"hello", 6).
std::string WideData(const std::wstring& text) {
    return Bytes(text.data(), text.size() * sizeof(wchar_t));
}

// Reads a value: its type and the bytes a W caller gets.
LSTATUS Query(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD& type,
              std::string& data) {
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(root, subKey, 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    // The first call passes a null buffer and only learns the byte size. The second call fills a
    // buffer of that size, and the resize trims it to the count reported back.
    DWORD size = 0;
    rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    // On any failure, including a missing value on an existing key, data is left as it was, so
    // callers must check the status before using it.
    if (rc == ERROR_SUCCESS) {
        data.assign(size, '\0');
        rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                              &size);
        data.resize(size);
    }
    RegCloseKey(key);
    return rc;
}

// Creates every missing key along subKey before writing, so a test can set a value under a fresh
// path in one call. A null name writes the key's default value.
LSTATUS Set(HKEY root, const wchar_t* subKey, const wchar_t* name, DWORD type,
            const std::string& data) {
    HKEY key = nullptr;
    LSTATUS rc =
        RegCreateKeyExW(root, subKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        return rc;
    }
    rc = RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
    RegCloseKey(key);
    return rc;
}

// Lists the subkey names in the order RegEnumKeyExW gives them by index. A key that cannot be
// opened gives an empty list.
std::vector<std::wstring> SubkeyNames(HKEY root, const wchar_t* subKey) {
    HKEY key = nullptr;
    std::vector<std::wstring> names;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    // Walks indices from 0 and stops at the first failure. That is ERROR_NO_MORE_ITEMS at the end,
    // but any other error would also end the list early.
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // 256 characters fit a 255-character name plus its terminator. The call sets count to the
        // name length without the terminator.
        DWORD count = 256;
        if (RegEnumKeyExW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(name, count);
    }
    RegCloseKey(key);
    return names;
}

// Same index walk as SubkeyNames, over the value names of the key.
std::vector<std::wstring> ValueNames(HKEY root, const wchar_t* subKey) {
    HKEY key = nullptr;
    std::vector<std::wstring> names;
    if (RegOpenKeyExW(root, subKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return names;
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD count = 256;
        if (RegEnumValueW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        names.emplace_back(name, count);
    }
    RegCloseKey(key);
    return names;
}

// One value for the round-trip test: its name (null for the default value), its type, its bytes,
// and the exact text line the hive file should hold for it.
struct TypeCase {
    const wchar_t* name;
    DWORD type;
    std::string data;      // as a W caller writes and reads it
    const char* fileLine;  // the line expected in the file, or null
};

// Covers each way a value can appear in the file. These are quoted strings with escapes; strings
// stored as hex(1) when they lack a terminator or have an odd byte count; the str(2) and str(7)
// forms; dword only for exactly four bytes; and hex(n) for other types and sizes.
std::vector<TypeCase> TypeCases() {
    std::string odd = WideData(L"ab");
    odd += std::string("\x41\0", 2);  // an odd stored byte: half a wchar_t
    // A hundred bytes is too long for one file line, so the writer must wrap it. Its exact layout
    // is not pinned, hence a null fileLine, and the wrap is checked separately.
    std::string longBinary;
    for (int i = 0; i < 100; ++i) {
        longBinary.push_back(static_cast<char>(i * 7));
    }
    // Non-ASCII characters are expected as \x escapes of UTF-16 units, so the single wchar_t of
    // the Emoji case becomes two escapes. The Multi data ends with an empty string whose
    // terminator does not appear in the file. Custom shows an unknown type number written in
    // hex(...).
    return {
        {L"Text", REG_SZ, WideData(std::wstring(L"hello", 6)), "\"Text\"=\"hello\""},
        {nullptr, REG_SZ, WideData(std::wstring(L"default", 8)), "@=\"default\""},
        {L"Escapes", REG_SZ, WideData(std::wstring(L"a\\b\"c\nd\te\0f", 12)),
         "\"Escapes\"=\"a\\\\b\\\"c\\nd\\te\\0f\""},
        {L"Chinese", REG_SZ, WideData(std::wstring(L"\u4e2d\u6587a1 \u00e9", 7)),
         "\"Chinese\"=\"\\x4e2d\\x6587a1 \\xe9\""},
        {L"Emoji", REG_SZ, WideData(std::wstring(L"\U0001F600", 2)),
         "\"Emoji\"=\"\\xd83d\\xde00\""},
        {L"NoTerminator", REG_SZ, WideData(L"abc"), "\"NoTerminator\"=hex(1):61,00,62,00,63,00"},
        {L"OddLength", REG_SZ, odd, "\"OddLength\"=hex(1):61,00,62,00,41"},
        {L"Expand", REG_EXPAND_SZ, WideData(std::wstring(L"%PATH%\\x", 9)),
         "\"Expand\"=str(2):\"%PATH%\\\\x\""},
        {L"Multi", REG_MULTI_SZ, WideData(std::wstring(L"a\0bc\0\0", 6)),
         "\"Multi\"=str(7):\"a\\0bc\\0\""},
        {L"Dword", REG_DWORD, std::string("\x2a\0\0\0", 4), "\"Dword\"=dword:0000002a"},
        {L"ShortDword", REG_DWORD, std::string("\x01\x02\x03", 3),
         "\"ShortDword\"=hex(4):01,02,03"},
        {L"Qword", REG_QWORD, std::string("\x01\0\0\0\0\0\0\x80", 8),
         "\"Qword\"=hex(b):01,00,00,00,00,00,00,80"},
        {L"Empty", REG_BINARY, std::string(), "\"Empty\"=hex:"},
        {L"LongBinary", REG_BINARY, longBinary, nullptr},
        {L"None", REG_NONE, std::string("\xff", 1), "\"None\"=hex(0):ff"},
        {L"Custom", 0x1234, std::string("\x10\x20", 2), "\"Custom\"=hex(1234):10,20"},
        {L"\u540d\u524d \"q\"", REG_SZ, WideData(std::wstring(L"x", 2)),
         "\"\\x540d\\x524d \\\"q\\\"\"=\"x\""},
    };
}

// Every value kind written through the API lands in the file in its documented form and reads
// back with the same type and bytes from a different machine folder holding only that file.
TEST(Registry, ValueTypesRoundTripThroughTheFile) {
    // The file text is read inside the scope, while the writing machine still exists, and is kept
    // for the second half of the test.
    const auto cases = TypeCases();
    std::string fileText;
    {
        ScopedMachine machine;
        for (const auto& c : cases) {
            ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Round", c.name, c.type, c.data),
                      ERROR_SUCCESS);
        }
        fileText = ReadFile(machine.Folder() + "/user.reg");
    }
    // rfind with position 0 checks that the text starts with the header line.
    ASSERT_EQ(fileText.rfind("WINE REGISTRY Version 2\n", 0), 0u);
    EXPECT_NE(fileText.find("#arch=win64"), std::string::npos);
    // A key header is the escaped path in brackets followed by a space, after which its timestamp
    // follows.
    EXPECT_NE(fileText.find("\n[Software\\\\Round] "), std::string::npos);
    for (const auto& c : cases) {
        if (c.fileLine != nullptr) {
            // Each expected line is searched with newlines on both sides, so a longer line that
            // merely contains it does not match.
            EXPECT_NE(fileText.find(std::string("\n") + c.fileLine + "\n"), std::string::npos)
                << c.fileLine;
        }
    }
    // Long data wraps with a trailing backslash.
    EXPECT_NE(fileText.find(",\\\n  "), std::string::npos);

    // A second machine whose folder has only the captured file, so every value must come back from
    // parsing that text.
    ScopedMachine other;
    WriteFile(other.Folder() + "/user.reg", fileText);
    for (const auto& c : cases) {
        DWORD type = 0;
        std::string data;
        ASSERT_EQ(Query(HKEY_CURRENT_USER, L"Software\\Round", c.name, type, data), ERROR_SUCCESS);
        // The default value has a null name and is printed as @, matching the file's notation.
        EXPECT_EQ(type, c.type) << (c.name ? c.name : L"@");
        EXPECT_EQ(data, c.data) << (c.name ? c.name : L"@");
    }
}

// A file as another writer would produce it: escapes, continued hex lines, meta lines, implied
// parent keys and upper-case hex. Meta lines survive a rewrite.
TEST(Registry, AFailedRewriteKeepsTheHiveWholeAndReportsTheFailure) {
    using platform::testing::FileOperation;
    using platform::testing::ScopedFileFaults;
    // Writes Old first so that the hive file exists and its bytes can serve as the baseline every
    // faulted write is compared against.
    ScopedMachine machine;
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Kept", L"Old", REG_SZ, WideData(L"one")),
              ERROR_SUCCESS);
    const std::string path = machine.Folder() + "/user.reg";
    const std::string before = ReadFile(path);
    const struct {
        FileOperation operation;
        DWORD error;
    } cases[] = {
        {FileOperation::Write, ERROR_DISK_FULL},
        {FileOperation::Flush, ERROR_DISK_FULL},
        {FileOperation::Move, ERROR_ACCESS_DENIED},
    };
    // Each case fails one step of the rewrite: writing the new text, flushing it, or moving it
    // over the hive.
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.operation));
        // Arms one fault of this kind in the machine folder. The object ends with the loop body,
        // so the fault applies to this iteration only.
        ScopedFileFaults faults(machine.Folder(), c.operation, 1, c.error);
        EXPECT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Kept", L"New", REG_SZ, WideData(L"two")),
                  ERROR_REGISTRY_IO_FAILED);
        // No armed fault is left over, which shows that the Set actually reached the failing step.
        EXPECT_EQ(faults.Left(), 0);
        EXPECT_EQ(ReadFile(path), before);
        DWORD type = 0;
        std::string data;
        // The failed write must not linger in memory either: New is absent, while Old still reads.
        EXPECT_EQ(Query(HKEY_CURRENT_USER, L"Software\\Kept", L"New", type, data),
                  ERROR_FILE_NOT_FOUND);
        EXPECT_EQ(Query(HKEY_CURRENT_USER, L"Software\\Kept", L"Old", type, data), ERROR_SUCCESS);
    }
    // Nothing is left beside the hive, and the next write goes through.
    std::vector<std::string> names;
    // Any name starting with user.reg. would be a temporary file of a rewrite, left behind by one
    // of the failed attempts.
    for (const auto& entry : std::filesystem::directory_iterator(machine.Folder())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const std::string& n) { return n.rfind("user.reg.", 0) == 0; }),
              0);
    // With the faults gone, the same write succeeds, so the failures left no lasting state that
    // blocks the hive.
    EXPECT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Kept", L"New", REG_SZ, WideData(L"two")),
              ERROR_SUCCESS);
}

TEST(Registry, ReadsAHandWrittenFile) {
    ScopedMachine machine;
    // Uses CRLF line endings, a comment line, meta lines under a key header, a quoted default
    // value, and the str(2) and str(7) forms. It also has upper-case hex digits in dword and
    // hex(b), and a hex value continued over three lines with trailing backslashes.
    const std::string file =
        "WINE REGISTRY Version 2\r\n"
        ";; All keys relative to \\\\Machine\r\n"
        "\r\n"
        "#arch=win64\r\n"
        "\r\n"
        "[Software\\\\Vendor\\\\App] 1700000000\r\n"
        "#time=1da0b0c0d0e0f00\r\n"
        "#class=\"AppClass\"\r\n"
        "@=\"default text\"\r\n"
        "\"Path\"=str(2):\"%ProgramFiles%\\\\App\"\r\n"
        "\"List\"=str(7):\"one\\0two\\0\"\r\n"
        "\"Count\"=dword:0000FFFF\r\n"
        "\"Escaped\"=\"\\x4e2d\\x6587a1\\t\\\"\\u\"\r\n"
        "\"Utf8\"=\"\xe4\xb8\xad\"\r\n"
        "\"Blob\"=hex:00,01,02,\\\r\n"
        "  03,04,\\\r\n"
        "  05\r\n"
        "\"Big\"=hex(b):ff,ff,ff,ff,ff,ff,ff,7F\r\n"
        "\r\n"
        "[Software\\\\Vendor\\\\Link] 1700000001\r\n"
        "#link\r\n"
        "\"SymbolicLinkValue\"=hex(6):41,00\r\n";
    // Only system.reg is written, so everything read here comes from HKEY_LOCAL_MACHINE's file.
    WriteFile(machine.Folder() + "/system.reg", file);

    struct Expect {
        const wchar_t* name;
        DWORD type;
        std::string data;
    };
    const Expect expects[] = {
        {nullptr, REG_SZ, WideData(std::wstring(L"default text", 13))},
        {L"PATH", REG_EXPAND_SZ, WideData(std::wstring(L"%ProgramFiles%\\App", 19))},
        {L"List", REG_MULTI_SZ, WideData(std::wstring(L"one\0two\0\0", 9))},
        {L"Count", REG_DWORD, std::string("\xff\xff\0\0", 4)},
        {L"Escaped", REG_SZ, WideData(std::wstring(L"\u4e2d\u6587a1\t\"u", 8))},
        {L"Utf8", REG_SZ, WideData(std::wstring(L"\u4e2d", 2))},
        {L"Blob", REG_BINARY, std::string("\0\1\2\3\4\5", 6)},
        {L"Big", REG_QWORD, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)},
    };
    for (const auto& e : expects) {
        DWORD type = 0;
        std::string data;
        // The key path is spelled in another case on purpose, since lookups are expected to ignore
        // case.
        ASSERT_EQ(Query(HKEY_LOCAL_MACHINE, L"software\\VENDOR\\app", e.name, type, data),
                  ERROR_SUCCESS)
            << (e.name ? e.name : L"@");
        EXPECT_EQ(type, e.type) << (e.name ? e.name : L"@");
        EXPECT_EQ(data, e.data) << (e.name ? e.name : L"@");
    }
    // The App and Link sections imply Vendor and Software, which have no section of their own, and
    // Software's only child is Vendor.
    EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE, L"Software"), std::vector<std::wstring>{L"Vendor"});

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Vendor\\App", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    wchar_t keyClass[32];
    DWORD classCount = 32;
    FILETIME written{};
    // The #class and #time meta lines supply the class string and last-write time that
    // RegQueryInfoKeyW reports.
    ASSERT_EQ(RegQueryInfoKeyW(key, keyClass, &classCount, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, &written),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(keyClass, classCount), L"AppClass");
    // The #time hex splits into the FILETIME halves: the low eight digits, 0d0e0f00, are
    // dwLowDateTime, and the rest, 1da0b0c, is dwHighDateTime.
    EXPECT_EQ(written.dwHighDateTime, 0x1da0b0cu);
    EXPECT_EQ(written.dwLowDateTime, 0x0d0e0f00u);
    RegCloseKey(key);

    // Writing an unrelated key forces system.reg to be rewritten. The checks below expect the
    // comment, the meta lines and the untouched key's header timestamp to be carried over, now
    // with LF endings.
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\Other", L"x", REG_DWORD, std::string(4, '\0')),
              ERROR_SUCCESS);
    const std::string rewritten = ReadFile(machine.Folder() + "/system.reg");
    EXPECT_NE(rewritten.find(";; All keys relative to \\\\Machine\n"), std::string::npos);
    EXPECT_NE(rewritten.find("\n#class=\"AppClass\"\n"), std::string::npos);
    EXPECT_NE(rewritten.find("\n#link\n"), std::string::npos);
    EXPECT_NE(rewritten.find("\n#time=1da0b0c0d0e0f00\n"), std::string::npos);
    EXPECT_NE(rewritten.find("[Software\\\\Vendor\\\\App] 1700000000\n"), std::string::npos);
}

TEST(Registry, EnumeratesInCaseInsensitiveOrderAndMatchesNamesIgnoringCase) {
    ScopedMachine machine;
    // Each name becomes both a subkey and a value of Sorted, inserted in a scrambled order.
    for (const wchar_t* name : {L"b", L"_x", L"C", L"a2", L"A"}) {
        std::wstring path = std::wstring(L"Software\\Sorted\\") + name;
        ASSERT_EQ(Set(HKEY_CURRENT_USER, path.c_str(), name, REG_SZ, WideData(L"v")),
                  ERROR_SUCCESS);
        ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Sorted", name, REG_SZ, WideData(L"v")),
                  ERROR_SUCCESS);
    }
    // Order ignores case, so A sorts before a2, and b before C. _x is expected after every letter.
    const std::vector<std::wstring> sorted{L"A", L"a2", L"b", L"C", L"_x"};
    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER, L"SOFTWARE\\sorted"), sorted);
    EXPECT_EQ(ValueNames(HKEY_CURRENT_USER, L"software\\Sorted"), sorted);

    // A name in another case is the same key and value; the first spelling is kept.
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"SOFTWARE\\SORTED\\B", L"B", REG_SZ, WideData(L"w")),
              ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER, L"Software\\Sorted"), sorted);
    DWORD type = 0;
    std::string data;
    // Lower-case names find the value written as B, and its data is the new w, so the second Set
    // replaced the value rather than adding one.
    ASSERT_EQ(Query(HKEY_CURRENT_USER, L"software\\sorted\\b", L"b", type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, WideData(L"w"));
}

// One handle walked by index again and again sees every change made in between: by another
// handle, by another process, and in the merged view of HKEY_CLASSES_ROOT.
TEST(Registry, EnumerationByIndexFollowsChangesOnTheSameHandle) {
    ScopedMachine machine;
    // Reads names by index on the same open handle until the call fails. Any failure other than
    // ERROR_NO_MORE_ITEMS is flagged, and the names gathered so far are returned.
    auto walk = [](HKEY key, bool values) {
        std::vector<std::wstring> names;
        for (DWORD i = 0;; ++i) {
            wchar_t name[64];
            DWORD count = 64;
            const LSTATUS rc =
                values ? RegEnumValueW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr)
                       : RegEnumKeyExW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr);
            if (rc != ERROR_SUCCESS) {
                EXPECT_EQ(rc, ERROR_NO_MORE_ITEMS);
                return names;
            }
            names.emplace_back(name, count);
        }
    };
    // Sets up keys b and d, each holding a value of the same name, plus values b and d on Walk
    // itself.
    for (const wchar_t* name : {L"b", L"d"}) {
        ASSERT_EQ(Set(HKEY_CURRENT_USER, (std::wstring(L"Software\\Walk\\") + name).c_str(), name,
                      REG_SZ, WideData(L"v")),
                  ERROR_SUCCESS);
        ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Walk", name, REG_SZ, WideData(L"v")),
                  ERROR_SUCCESS);
    }
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Walk", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(walk(key, false), (std::vector<std::wstring>{L"b", L"d"}));
    EXPECT_EQ(walk(key, true), (std::vector<std::wstring>{L"b", L"d"}));

    // Midway through a walk, a key sorting first appears: the next index reads the new order.
    wchar_t name[64];
    DWORD count = 64;
    // Index 0 is read first so that the handle has started a walk before a sorts in front. Index 1
    // then returns b, not d, because indices follow the current order.
    ASSERT_EQ(RegEnumKeyExW(key, 0, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Walk\\a", L"a", REG_SZ, WideData(L"v")),
              ERROR_SUCCESS);
    count = 64;
    ASSERT_EQ(RegEnumKeyExW(key, 1, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::wstring(name, count), L"b");

    // The key is removed by path and the value through a second handle, which is closed before the
    // first handle walks again.
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Walk\\b"), ERROR_SUCCESS);
    HKEY writer = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Walk", 0, KEY_ALL_ACCESS, &writer),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(writer, L"d"), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(writer), ERROR_SUCCESS);
    // Keys are now a and d; the values are only b, since d was deleted.
    EXPECT_EQ(walk(key, false), (std::vector<std::wstring>{L"a", L"d"}));
    EXPECT_EQ(walk(key, true), (std::vector<std::wstring>{L"b"}));

    // The forked child adds key c. _exit skips the child's exit handlers and static destructors,
    // and its status reports whether the Set succeeded.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const bool ok = Set(HKEY_CURRENT_USER, L"Software\\Walk\\c", L"c", REG_SZ,
                            WideData(L"v")) == ERROR_SUCCESS;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's still-open handle sees c sorted between a and d.
    EXPECT_EQ(walk(key, false), (std::vector<std::wstring>{L"a", L"c", L"d"}));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // The merged view: a machine key joins the user's between two walks of the root.
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Classes\\.u", L"", REG_SZ, WideData(L"v")),
              ERROR_SUCCESS);
    // A null subkey opens the root itself.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
    const std::vector<std::wstring> before = walk(key, false);
    EXPECT_NE(std::find(before.begin(), before.end(), L".u"), before.end());
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.m", L"", REG_SZ, WideData(L"v")),
              ERROR_SUCCESS);
    const std::vector<std::wstring> after = walk(key, false);
    EXPECT_EQ(after.size(), before.size() + 1);
    EXPECT_NE(std::find(after.begin(), after.end(), L".m"), after.end());
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST(Registry, ErrorCodes) {
    ScopedMachine machine;
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Creating Child also creates Errors, so the second create of Errors reports it as already
    // existing.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Errors\\Child", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Errors", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    // Seven wide characters, terminator included, so the stored size is 7 * sizeof(wchar_t).
    const std::string text = WideData(std::wstring(L"abcdef", 7));
    ASSERT_EQ(RegSetValueExW(key, L"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                             static_cast<DWORD>(text.size())),
              ERROR_SUCCESS);

    HKEY missing = nullptr;
    // Each operation on a missing name reports ERROR_FILE_NOT_FOUND, whether the missing name is a
    // key or a value.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\NoSuchKey", 0, KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegQueryValueExW(key, L"NoSuchValue", nullptr, nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, L"NoSuchValue"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(key, L"NoSuchKey"), ERROR_FILE_NOT_FOUND);

    // Size query, then a buffer one byte short.
    DWORD size = 0;
    DWORD type = 0;
    ASSERT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, text.size());
    std::string buffer(size, '\0');
    // One byte short of the stored size: the call fails with ERROR_MORE_DATA and writes the needed
    // size back into shortSize.
    DWORD shortSize = size - 1;
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                               &shortSize),
              ERROR_MORE_DATA);
    EXPECT_EQ(shortSize, size);
    // A data buffer without a size pointer is refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(RegQueryValueExW(key, L"Text", nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                               nullptr),
              ERROR_INVALID_PARAMETER);

    // Enumeration ends; a key with subkeys resists RegDeleteKeyW.
    wchar_t name[8];
    DWORD count = 8;
    // Errors has one subkey and one value, so index 1 is past the end for both.
    EXPECT_EQ(RegEnumKeyExW(key, 1, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    count = 5;  // "Child" needs 6 with its terminator
    EXPECT_EQ(RegEnumKeyExW(key, 0, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    count = 8;
    EXPECT_EQ(RegEnumValueW(key, 1, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    // Errors still has Child, so RegDeleteKeyW refuses with ERROR_ACCESS_DENIED instead of
    // deleting recursively.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Errors"), ERROR_ACCESS_DENIED);

    // Read-only handles cannot write; HKEY_USERS has nothing and takes nothing.
    HKEY readOnly = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Errors", 0, KEY_READ, &readOnly),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegSetValueExW(readOnly, L"x", 0, REG_DWORD, reinterpret_cast<const BYTE*>("1234"), 4),
        ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(readOnly, L"Text"), ERROR_ACCESS_DENIED);
    HKEY users = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_USERS, L"Someone", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &users, nullptr),
              ERROR_ACCESS_DENIED);

    // A key deleted under an open handle; closed and bogus handles.
    ASSERT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Errors"), ERROR_SUCCESS);
    // readOnly was opened before the tree was deleted. Using it now reports ERROR_KEY_DELETED
    // rather than not found.
    EXPECT_EQ(RegQueryValueExW(readOnly, L"Text", nullptr, nullptr, nullptr, &size),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_SUCCESS);
    // A second close of the same handle is ERROR_INVALID_HANDLE, and so is any later use of it.
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(readOnly, L"Text", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    // A made-up handle value, returned by no open, is rejected the same way.
    EXPECT_EQ(RegOpenKeyExW(reinterpret_cast<HKEY>(0x12345678), L"x", 0, KEY_READ, &missing),
              ERROR_INVALID_HANDLE);
    RegCloseKey(key);
}

// Windows creates no key whose name (one part of the path) is over 255 characters, whatever
// call makes it: no enumeration could name it.
TEST(Registry, KeyNamesOver255CharactersAreRefused) {
    ScopedMachine machine;
    // 255 characters is the longest accepted component, and 256 is one over.
    const std::wstring longest(255, L'k');
    const std::wstring over(256, L'k');
    // The cases cover the limit exactly, one over as the last component, one over in the middle of
    // a deeper path, and a name far over the limit.
    const struct {
        std::wstring path;
        LSTATUS expected;
    } cases[] = {
        {L"Software\\Names\\" + longest, ERROR_SUCCESS},
        {L"Software\\Names\\" + over, ERROR_INVALID_PARAMETER},
        {L"Software\\Names\\" + over + L"\\Below", ERROR_INVALID_PARAMETER},
        {L"Software\\Names\\" + std::wstring(1100, L'x'), ERROR_INVALID_PARAMETER},
    };
    // The first case also creates Software\Names, which the count at the end relies on.
    for (const auto& c : cases) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  c.expected)
            << c.path.size();
        // key is set only on success, so only the accepted case needs closing.
        if (key != nullptr) {
            RegCloseKey(key);
        }
    }
    HKEY key = nullptr;
    // The narrow form is held to the same limit when the 256-character name arrives as narrow
    // text.
    EXPECT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("Software\\Names\\" + std::string(256, 'a')).c_str(),
                        0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_INVALID_PARAMETER);
    // Nothing of a refused path was made; the longest name is listed.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Names", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD subkeys = 0;
    EXPECT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    // Exactly one subkey, the 255-character one: none of the refused paths left a partial key,
    // such as the component above Below.
    EXPECT_EQ(subkeys, 1u);
    RegCloseKey(key);
}

TEST(Registry, DeleteKeyTreeAndInfo) {
    ScopedMachine machine;
    // Builds Tree with subkeys A (holding Deep) and LongerName, and a single value n on Tree
    // itself.
    ASSERT_EQ(
        Set(HKEY_CURRENT_USER, L"Software\\Tree\\A\\Deep", L"v", REG_DWORD, std::string(4, '\1')),
        ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Tree\\LongerName", L"LongValueName", REG_SZ,
                  WideData(std::wstring(L"12345", 6))),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Tree", L"n", REG_SZ, WideData(L"x")),
              ERROR_SUCCESS);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tree", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD subkeys = 0, maxSubkey = 0, values = 0, maxName = 0, maxData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &maxSubkey, nullptr,
                               &values, &maxName, &maxData, nullptr, nullptr),
              ERROR_SUCCESS);
    // Counts look one level down: two direct subkeys and one value. maxSubkey is 10, the length of
    // LongerName without terminator. maxName is 1, for n. maxData is one wchar_t because x was
    // stored without a terminator.
    EXPECT_EQ(subkeys, 2u);
    EXPECT_EQ(maxSubkey, 10u);
    EXPECT_EQ(values, 1u);
    EXPECT_EQ(maxName, 1u);
    EXPECT_EQ(maxData, sizeof(wchar_t));
    RegCloseKey(key);

    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Tree\\LongerName"), ERROR_SUCCESS);
    // A still holds Deep, so plain RegDeleteKeyW refuses it.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Tree\\A"), ERROR_ACCESS_DENIED);
    // RegDeleteTreeW without a subkey empties the key and keeps it.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tree", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTreeW(key, nullptr), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(SubkeyNames(HKEY_CURRENT_USER, L"Software\\Tree").empty());
    EXPECT_TRUE(ValueNames(HKEY_CURRENT_USER, L"Software\\Tree").empty());
    // Tree itself survives the emptying and is still Software's only subkey.
    EXPECT_EQ(SubkeyNames(HKEY_CURRENT_USER, L"Software"), std::vector<std::wstring>{L"Tree"});
    EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Nothing"), ERROR_FILE_NOT_FOUND);

    // An empty key still exists after a reload from the file.
    ScopedMachine copy;
    // Copies the current user.reg into a second machine folder, to check that the now-empty Tree
    // key was written to the file.
    WriteFile(copy.Folder() + "/user.reg", ReadFile(machine.Folder() + "/user.reg"));
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Tree", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(Registry, ClassesRootMergesUserOverMachineAndWritesToMachine) {
    ScopedMachine machine;
    // The machine side has .txt with a default, the value Only and the subkey MachineSub. The user
    // side spells the key .TXT and sets its own default. UserSub is then added under .txt, which
    // reuses .TXT.
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.txt", nullptr, REG_SZ,
                  WideData(std::wstring(L"machine", 8))),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.txt", L"Only", REG_DWORD,
                  std::string(4, '\7')),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\Classes\\.txt\\MachineSub", L"x", REG_DWORD,
                  std::string(4, '\0')),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Classes\\.TXT", nullptr, REG_SZ,
                  WideData(std::wstring(L"user", 5))),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Classes\\.txt\\UserSub", L"x", REG_DWORD,
                  std::string(4, '\0')),
              ERROR_SUCCESS);

    DWORD type = 0;
    std::string data;
    // The user's default wins over the machine's, while Only, set only on the machine side, still
    // shows through.
    ASSERT_EQ(Query(HKEY_CLASSES_ROOT, L".txt", nullptr, type, data), ERROR_SUCCESS);
    EXPECT_EQ(data, WideData(std::wstring(L"user", 5)));
    ASSERT_EQ(Query(HKEY_CLASSES_ROOT, L".txt", L"Only", type, data), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    // Subkeys from both sides are merged into one sorted list.
    EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT, L".txt"),
              (std::vector<std::wstring>{L"MachineSub", L"UserSub"}));
    // The root lists the key once, with the user side's spelling .TXT.
    EXPECT_EQ(SubkeyNames(HKEY_CLASSES_ROOT, nullptr), std::vector<std::wstring>{L".TXT"});

    // CLSID\{x} exists on neither side, and a write through HKEY_CLASSES_ROOT creates it under the
    // machine's Software\Classes only.
    ASSERT_EQ(Set(HKEY_CLASSES_ROOT, L"CLSID\\{x}", L"Server", REG_SZ, WideData(L"s")),
              ERROR_SUCCESS);
    EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID\\{x}", L"Server", type, data),
              ERROR_SUCCESS);
    EXPECT_EQ(Query(HKEY_CURRENT_USER, L"Software\\Classes\\CLSID\\{x}", L"Server", type, data),
              ERROR_FILE_NOT_FOUND);
}

TEST(Registry, SubkeysWithTheirValuesReadAsTheSingleCallsGiveThem) {
    ScopedMachine machine;
    // Binary data with an embedded zero, checked to come back byte for byte.
    const std::string odd("a\0b", 3);
    // The subkey names differ in case, and the value names differ in case from the ones asked for.
    // Gamma has no values of its own, only a deeper subkey.
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\List\\beta", L"Name", REG_SZ,
                  WideData(std::wstring(L"Beta", 5))),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\List\\Alpha", L"name", REG_EXPAND_SZ,
                  WideData(std::wstring(L"%x%", 4))),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\List\\Alpha", L"Odd", REG_BINARY, odd),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\List\\Gamma\\Deeper", L"x", REG_DWORD,
                  std::string(4, '\1')),
              ERROR_SUCCESS);

    std::vector<platform::RegSnapshotSubkey> entries;
    // Asks, in one call, for three named values of every direct subkey. The names are matched
    // ignoring case, and Missing exists nowhere.
    ASSERT_EQ(platform::ReadRegistrySubkeys(HKEY_LOCAL_MACHINE, L"SOFTWARE\\list",
                                            {L"NAME", L"Odd", L"Missing"}, entries),
              ERROR_SUCCESS);
    // Entries come in case-insensitive order, each with its stored spelling: Alpha, beta, Gamma.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, L"Alpha");
    EXPECT_EQ(entries[1].name, L"beta");
    EXPECT_EQ(entries[2].name, L"Gamma");
    // Each value as RegQueryValueExW gives it on a key opened by the entry's name.
    for (const auto& entry : entries) {
        // values lines up by index with the requested names, holding an empty optional where the
        // value does not exist.
        ASSERT_EQ(entry.values.size(), 3u);
        const std::wstring path = L"Software\\List\\" + entry.name;
        const wchar_t* names[] = {L"NAME", L"Odd", L"Missing"};
        for (std::size_t i = 0; i < 3; ++i) {
            DWORD type = 0;
            std::string data;
            // The single-value query is the reference: a found value must match in type and bytes,
            // and a missing one must be empty. So all three of Gamma's slots are empty.
            if (Query(HKEY_LOCAL_MACHINE, path.c_str(), names[i], type, data) == ERROR_SUCCESS) {
                ASSERT_TRUE(entry.values[i].has_value()) << entry.name << " " << names[i];
                EXPECT_EQ(entry.values[i]->type, type);
                EXPECT_EQ(entry.values[i]->data, data);
            } else {
                EXPECT_FALSE(entry.values[i].has_value()) << entry.name << " " << names[i];
            }
        }
    }
    // Spot checks: beta's NAME is the Name value with its terminator, and Alpha's Odd keeps its
    // embedded zero.
    EXPECT_EQ(entries[1].values[0]->data, WideData(std::wstring(L"Beta", 5)));
    EXPECT_EQ(entries[0].values[1]->data, odd);

    // The merged view of the classes root, and the open errors.
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Kinds\\One", L"v", REG_SZ,
                  WideData(std::wstring(L"machine", 8))),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Classes\\Kinds\\one", L"v", REG_SZ,
                  WideData(std::wstring(L"user", 5))),
              ERROR_SUCCESS);
    ASSERT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\Classes\\Kinds\\Two", L"w", REG_SZ,
                  WideData(std::wstring(L"two", 4))),
              ERROR_SUCCESS);
    // Kinds has One on the machine side and one on the user side, which merge into a single entry
    // whose v comes from the user. w exists only under Two.
    ASSERT_EQ(platform::ReadRegistrySubkeys(HKEY_CLASSES_ROOT, L"Kinds", {L"v", L"w"}, entries),
              ERROR_SUCCESS);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].values[0]->data, WideData(std::wstring(L"user", 5)));
    EXPECT_FALSE(entries[0].values[1].has_value());
    EXPECT_EQ(entries[1].values[1]->data, WideData(std::wstring(L"two", 4)));
    // A missing key fails with ERROR_FILE_NOT_FOUND and leaves entries empty, even though it held
    // two entries from the call before.
    EXPECT_EQ(platform::ReadRegistrySubkeys(HKEY_LOCAL_MACHINE, L"Software\\Nothing", {}, entries),
              ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(entries.empty());
    // An invalid root handle is rejected with ERROR_INVALID_HANDLE.
    EXPECT_EQ(platform::ReadRegistrySubkeys(reinterpret_cast<HKEY>(0x7777), nullptr, {}, entries),
              ERROR_INVALID_HANDLE);
}

TEST(Registry, GetValueAndShellHelpers) {
    ScopedMachine machine;
    // The variable is set in upper case but referenced in lower case below, so expansion is
    // expected to match names ignoring case.
    setenv("VELMORA_REG_TEST_VAR", "expanded", 1);
    // 37 wchar_t units: 36 characters of text plus the terminator.
    ASSERT_EQ(SHSetValueW(HKEY_CURRENT_USER, L"Software\\Shell", L"Exp", REG_EXPAND_SZ,
                          L"<%velmora_reg_test_var%|%NoSuchVar%>", 37 * sizeof(wchar_t)),
              ERROR_SUCCESS);
    const std::string raw = WideData(L"abc");  // stored without a terminator
    ASSERT_EQ(SHSetValueW(HKEY_CURRENT_USER, L"Software\\Shell", L"Raw", REG_SZ, raw.data(),
                          static_cast<DWORD>(raw.size())),
              ERROR_SUCCESS);
    ASSERT_EQ(
        SHSetValueW(HKEY_CURRENT_USER, L"Software\\Shell", L"Bin4", REG_BINARY, "\1\0\0\0", 4),
        ERROR_SUCCESS);

    wchar_t text[64];
    DWORD size = sizeof text;
    DWORD type = 0;
    // SHGetValueW expands the REG_EXPAND_SZ value and reports it as REG_SZ. %NoSuchVar% names no
    // variable and is left as written.
    ASSERT_EQ(SHGetValueW(HKEY_CURRENT_USER, L"Software\\Shell", L"Exp", &type, text, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::wstring(text), L"<expanded|%NoSuchVar%>");
    // 23 units: the 22 characters of the expanded text plus its terminator.
    EXPECT_EQ(size, 23 * sizeof(wchar_t));

    struct Case {
        const wchar_t* name;
        DWORD flags;
        LSTATUS rc;
        DWORD type;
        std::string data;
    };
    // RRF_RT_* flags restrict the accepted types. Raw comes back with a terminator added, four
    // characters for three stored. Asking for REG_EXPAND_SZ without RRF_NOEXPAND is
    // ERROR_INVALID_PARAMETER. A four-byte REG_BINARY passes the RRF_RT_DWORD filter and keeps its
    // type, while a string under a DWORD-only filter is ERROR_UNSUPPORTED_TYPE.
    const Case cases[] = {
        {L"Raw", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ, WideData(std::wstring(L"abc", 4))},
        {L"Exp", RRF_RT_REG_SZ, ERROR_SUCCESS, REG_SZ,
         WideData(std::wstring(L"<expanded|%NoSuchVar%>", 23))},
        {L"Exp", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, ERROR_SUCCESS, REG_EXPAND_SZ,
         WideData(std::wstring(L"<%velmora_reg_test_var%|%NoSuchVar%>", 37))},
        {L"Exp", RRF_RT_REG_EXPAND_SZ, ERROR_INVALID_PARAMETER, 0, {}},
        {L"Bin4", RRF_RT_DWORD, ERROR_SUCCESS, REG_BINARY, std::string("\1\0\0\0", 4)},
        {L"Raw", RRF_RT_REG_DWORD, ERROR_UNSUPPORTED_TYPE, 0, {}},
        {L"Missing", RRF_RT_ANY, ERROR_FILE_NOT_FOUND, 0, {}},
    };
    for (const auto& c : cases) {
        char buffer[256];
        // bytes starts as the buffer size and receives the byte count returned, which is what gets
        // compared.
        DWORD bytes = sizeof buffer;
        DWORD got = 0;
        ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Shell", c.name, c.flags, &got, buffer,
                               &bytes),
                  c.rc)
            << c.name << " " << c.flags;
        if (c.rc == ERROR_SUCCESS) {
            EXPECT_EQ(got, c.type) << c.name;
            EXPECT_EQ(Bytes(buffer, bytes), c.data) << c.name;
        }
    }

    // A second delete of the same value reports it gone.
    EXPECT_EQ(SHDeleteValueW(HKEY_CURRENT_USER, L"Software\\Shell", L"Raw"), ERROR_SUCCESS);
    EXPECT_EQ(SHDeleteValueW(HKEY_CURRENT_USER, L"Software\\Shell", L"Raw"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(SHSetValueW(HKEY_CURRENT_USER, L"Software\\Shell\\Sub\\Deeper", L"x", REG_DWORD,
                          "\0\0\0\0", 4),
              ERROR_SUCCESS);
    // SHDeleteKeyW removes Shell together with Sub and Deeper, unlike RegDeleteKeyW on a key that
    // has subkeys.
    EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Shell"), ERROR_SUCCESS);
    EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Shell"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SHGetValueW(HKEY_CURRENT_USER, L"Software\\Shell", L"Exp", nullptr, nullptr, nullptr),
              ERROR_FILE_NOT_FOUND);

    // The narrow forms speak UTF-8.
    char narrow[32];
    DWORD narrowSize = sizeof narrow;
    const std::string utf8 = "\xe4\xb8\xad!";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Narrow", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts the trailing zero: four bytes of UTF-8 text plus one.
    ASSERT_EQ(RegSetValueExA(key, "N", 0, REG_SZ, reinterpret_cast<const BYTE*>(utf8.c_str()),
                             static_cast<DWORD>(utf8.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The value name is looked up in lower case. The narrow read returns the same UTF-8 bytes and
    // trailing zero it was given.
    ASSERT_EQ(SHGetValueA(HKEY_CURRENT_USER, "Software\\Narrow", "n", &type, narrow, &narrowSize),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(narrow, narrowSize), utf8 + std::string(1, '\0'));
    DWORD wideType = 0;
    std::string wide;
    ASSERT_EQ(Query(HKEY_CURRENT_USER, L"Software\\Narrow", L"N", wideType, wide), ERROR_SUCCESS);
    // Read wide, the three UTF-8 bytes of the first character become a single wchar_t, followed by
    // ! and the terminator.
    EXPECT_EQ(wide, WideData(std::wstring(L"\u4e2d!", 3)));
}

// Two processes write different keys at once; every write of each lands in the file, and a
// process that loaded the file earlier sees the others' writes.
TEST(Registry, ConcurrentWritersFromTwoProcessesLoseNothing) {
    ScopedMachine machine;
    // Start is written before forking, so the parent has already loaded the hive, and its later
    // reads test that it picks up the children's writes.
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\Race", L"Start", REG_DWORD, std::string(4, 0)),
              ERROR_SUCCESS);
    constexpr int kWrites = 60;
    std::vector<pid_t> children;
    // Each child writes kWrites keys under its own P0 or P1 branch, so the two never touch the
    // same key, and a missing key shows one process's write was dropped.
    for (int child = 0; child < 2; ++child) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kWrites; ++i) {
                const std::wstring key =
                    L"Software\\Race\\P" + std::to_wstring(child) + L"\\K" + std::to_wstring(i);
                const DWORD number = static_cast<DWORD>(i);
                failures += Set(HKEY_CURRENT_USER, key.c_str(), L"N", REG_DWORD,
                                Bytes(&number, 4)) != ERROR_SUCCESS;
            }
            // _exit keeps the child from running the test framework's and other static teardown.
            // The exit status carries whether every Set succeeded.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // All 2 * 60 keys must read back, each holding its index as the DWORD.
    for (int child = 0; child < 2; ++child) {
        for (int i = 0; i < kWrites; ++i) {
            const std::wstring key =
                L"Software\\Race\\P" + std::to_wstring(child) + L"\\K" + std::to_wstring(i);
            DWORD type = 0;
            std::string data;
            ASSERT_EQ(Query(HKEY_CURRENT_USER, key.c_str(), L"N", type, data), ERROR_SUCCESS)
                << child << " " << i;
            const DWORD number = static_cast<DWORD>(i);
            EXPECT_EQ(data, Bytes(&number, 4));
        }
    }
    DWORD type = 0;
    std::string data;
    // Start, written before the children ran, must survive their rewrites.
    EXPECT_EQ(Query(HKEY_CURRENT_USER, L"Software\\Race", L"Start", type, data), ERROR_SUCCESS);
}

// A writer killed between writing its temporary file and renaming it leaves the file behind;
// the next writer of that hive removes it, and nothing else of the folder.
TEST(Registry, NextWriterRemovesTemporaryFilesLeftBehind) {
    ScopedMachine machine;
    const std::string folder = machine.Folder() + "/";
    // Leftovers are the hive name, a dot and six letters or digits. The kept names differ from
    // that by suffix length (three or seven) or by hive, and must not be removed.
    const char* leftovers[] = {"user.reg.a1B2c3", "user.reg.ZZZZZZ"};
    const char* kept[] = {"user.reg.bak", "user.reg.a1B2c3d", "system.reg.a1B2c3"};
    for (const char* name : leftovers) {
        WriteFile(folder + name, "WINE REGISTRY Version 2\n");
    }
    for (const char* name : kept) {
        WriteFile(folder + name, "x");
    }
    // Writing to user.reg is what triggers the cleanup.
    ASSERT_EQ(Set(HKEY_CURRENT_USER, L"Software\\A", L"N", REG_DWORD, std::string(4, 0)),
              ERROR_SUCCESS);
    for (const char* name : leftovers) {
        // access returns non-zero when the file no longer exists.
        EXPECT_NE(access((folder + name).c_str(), F_OK), 0) << name;
    }
    for (const char* name : kept) {
        EXPECT_EQ(ReadFile(folder + name), "x") << name;
    }
}

// A file that does not parse whole is never rewritten; the trace names the file and line, and
// standard error says it once.
TEST(Registry, DamagedFileIsLeftUntouched) {
    struct Case {
        const char* text;
        const char* line;
    };
    const Case cases[] = {
        {"WINE REGISTRY Version 2\n[Software\\\\A] 1\n\"Good\"=dword:00000001\n\"Bad\"=dword:xyz\n",
         "line 4"},
        {"WINE REGISTRY Version 2\n[Software\\\\A] 1\n\"Good\"=dword:00000001\n\"Cut\"=hex:01,\\\n",
         "line 4"},
        {"WINE REGISTRY Version 2\n[Software\\\\A] 1\n\"Good\"=dword:00000001\n\"Open\"=\"abc\n",
         "line 4"},
        {"REGEDIT4\n[Software\\\\A]\n", "line 1"},
    };
    for (const auto& c : cases) {
        ScopedMachine machine;
        const std::string path = machine.Folder() + "/system.reg";
        WriteFile(path, c.text);
        // Drains traces left by earlier cases, so only this case's traces are searched.
        platform::TakeDebugTraces();
        ::testing::internal::CaptureStderr();
        // Two attempts, so that the single mention on standard error checked below shows the
        // report is not repeated per write.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(Set(HKEY_LOCAL_MACHINE, L"Software\\A", L"New", REG_DWORD, std::string(4, 0)),
                      ERROR_REGISTRY_CORRUPT)
                << c.text;
        }
        // Said once on standard error, debug output or not.
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(path), std::string::npos) << said;
        EXPECT_NE(said.find(c.line), std::string::npos) << said;
        // The first and last occurrences of the path coincide only when it appears once.
        EXPECT_EQ(said.find(path), said.rfind(path)) << said;
        // The file bytes are unchanged after both refused writes.
        EXPECT_EQ(ReadFile(path), c.text);
        bool named = false;
        for (const auto& trace : platform::TakeDebugTraces()) {
            // Each wide character is narrowed one by one, so the trace can be searched with the
            // narrow path and line text.
            const std::string utf8(trace.begin(), trace.end());
            named = named || (utf8.find(path) != std::string::npos &&
                              utf8.find(c.line) != std::string::npos);
        }
        EXPECT_TRUE(named) << c.text;
        if (std::string(c.line) != "line 1") {
            // What parsed stays readable.
            DWORD type = 0;
            std::string data;
            EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, L"Software\\A", L"Good", type, data),
                      ERROR_SUCCESS);
        }
        // The other hive is unaffected.
        EXPECT_EQ(Set(HKEY_CURRENT_USER, L"Software\\A", L"New", REG_DWORD, std::string(4, 0)),
                  ERROR_SUCCESS);
    }
}

}  // namespace
