/*
 * Drives the detection expressions end to end on a DetectMachine, a simulated machine whose
 * registry and files each fixture seeds in SetUp. Most tests are tables of Row, each one rule's
 * fields fed to DetermineExpression together with the 0 or 1 it must give. RunTable reports every
 * failing row with all its fields. The fixtures cover registry values, formats and piece
 * selectors, file attributes and content ids, uninstall-list scans with CheckUnInstallReg and
 * GetSoftwareDefaultVersion, version resources in built executables, and desktop shortcuts.
 * Expected digests come from OpenSSL called directly.
 */
#include "detect/expression.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "detect/file_info.h"
#include "platform/testing/pe_builder.h"
#include "support/detect_machine.h"

namespace {

using detect_testing::DetectMachine;
using detect_testing::kUninstall;
using detect_testing::PatternBytes;

// One rule's eight text fields in DetermineExpression's argument order, with the result the rule
// must give.
struct Row {
    const wchar_t* type;
    const wchar_t* path;
    const wchar_t* key;
    const wchar_t* extract;
    const wchar_t* format;
    const wchar_t* verb;
    const wchar_t* operation;
    const wchar_t* value;
    int expected;
};

// Forty upper-case hex digits of a 20-byte digest; the rows compare it with stringequal, which
// ignores Latin case, so the letter case does not decide.
std::wstring Hex(const unsigned char* digest) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring text;
    for (int i = 0; i < 20; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 15];
    }
    return text;
}

// Reference SHA-1 over the given byte runs.
std::wstring Sha1Of(const std::vector<std::string_view>& runs) {
    // OpenSSL is called directly, not through the library's sha1_context, so expected ids do not
    // come from the code under test. Each run is a separate update, which gives the digest of the
    // runs laid end to end.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    for (const auto& run : runs) {
        EVP_DigestUpdate(ctx, run.data(), run.size());
    }
    unsigned char digest[20];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    EVP_MD_CTX_free(ctx);
    return Hex(digest);
}

class ExpressionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::wstring foo = L"SOFTWARE\\Foo";
        m.SetString(HKEY_LOCAL_MACHINE, foo, L"Version", L"2.5.1");
        // An empty value name is the key's default value, read by rows whose key field is empty.
        m.SetString(HKEY_LOCAL_MACHINE, foo, L"", L"default text");
        m.SetString(HKEY_LOCAL_MACHINE, foo, L"Banner", L"Foo Player 2.5.1 build 77");
        m.SetString(HKEY_LOCAL_MACHINE, foo, L"InstallDir", L"C:\\Program Files\\Foo");
        // Stored as REG_EXPAND_SZ; the rows show the text comes back unexpanded.
        m.SetString(HKEY_LOCAL_MACHINE, foo, L"Expand", L"%ProgramFiles%\\Foo", REG_EXPAND_SZ);
        // DWORD and multi-string types are not strings to the reader, so regexist reports them as
        // absent.
        m.SetDword(HKEY_LOCAL_MACHINE, foo, L"Dword", 7);
        m.SetString(HKEY_LOCAL_MACHINE, foo, L"Multi", L"a", REG_MULTI_SZ);
        // Odd stored length, no terminator, and the length limit counted in UTF-16 units.
        m.SetRaw(HKEY_LOCAL_MACHINE, foo, L"Odd", REG_SZ, L"ab", 2 * sizeof(wchar_t) + 1);
        m.SetRaw(HKEY_LOCAL_MACHINE, foo, L"NoTerm", REG_SZ, L"ab", 2 * sizeof(wchar_t));
        // 1023 characters plus terminator fill the 1024-unit limit exactly; 1024 characters go one
        // unit past it.
        m.SetString(HKEY_LOCAL_MACHINE, foo, L"Long1023", std::wstring(1023, L'x'));
        m.SetString(HKEY_LOCAL_MACHINE, foo, L"Long1024", std::wstring(1024, L'x'));
        // Each character lies outside the basic plane and takes two UTF-16 units, so 600 of them
        // exceed the limit although 601 characters alone would not.
        m.SetString(HKEY_LOCAL_MACHINE, foo, L"Astral", std::wstring(600, L'\U0001F600'));
        m.SetString(HKEY_LOCAL_MACHINE, L"Vendor", L"Edition", L"Pro");
        m.SetString(HKEY_CURRENT_USER, L"Software\\Foo", L"Skin", L"Dark");
        m.SetString(HKEY_CLASSES_ROOT, L".foo", L"", L"Foo.Document");

        m.WriteFile(L"C:\\Program Files\\Foo\\foo.exe", "program");
        m.WriteFile(L"C:\\Program Files\\Foo\\uninst.exe", "uninstaller");
        // Sizes straddle 61440, three samples of 20480 bytes: below it the content id hashes the
        // whole file, at or above it three samples, as FileAttributes checks.
        m.WriteFile(L"C:\\Program Files\\Foo\\small.bin", PatternBytes(61439));
        m.WriteFile(L"C:\\Program Files\\Foo\\edge.bin", PatternBytes(61440));
        m.WriteFile(L"C:\\Program Files\\Foo\\large.bin", PatternBytes(100000));
        m.WriteFile(L"C:\\Program Files\\Foo\\empty.bin", "");
        const std::wstring paths = L"SOFTWARE\\Paths";
        // Command lines and paths that the format and piece-selector rows take apart; Quoted is
        // the program path in quotes followed by a switch.
        m.SetString(HKEY_LOCAL_MACHINE, paths, L"Quoted",
                    L"\"C:\\Program Files\\Foo\\foo.exe\" /S");
        m.SetString(HKEY_LOCAL_MACHINE, paths, L"Uninst", L"C:\\Program Files\\Foo\\uninst.exe");
        m.SetString(HKEY_LOCAL_MACHINE, paths, L"TwoQuoted",
                    L"\"C:\\Program Files\\Foo\\uninst.exe\" \"C:\\Program Files\\Foo\\foo.exe\"");
        m.SetString(
            HKEY_LOCAL_MACHINE, paths, L"Switch",
            L"\"C:\\Program Files\\Foo\\uninst.exe\" \"/U:C:\\Program Files\\Foo\\foo.exe\"");
        m.SetString(HKEY_LOCAL_MACHINE, paths, L"Colons",
                    L"C:\\Program Files\\Foo\\uninst.exe /U:C:\\Program Files\\Foo\\foo.exe");
        // One value per test file, each naming C:\Program Files\Foo\<name>.bin; missing.bin is
        // never written.
        for (const wchar_t* name : {L"small", L"edge", L"large", L"empty", L"missing"}) {
            m.SetString(HKEY_LOCAL_MACHINE, paths, name,
                        std::wstring(L"C:\\Program Files\\Foo\\") + name + L".bin");
        }
    }

    // path is copied because DetermineExpression takes it by reference and can rewrite it, as the
    // uninstall tests show; matched is not checked here.
    static int Evaluate(const Row& row) {
        std::wstring path = row.path;
        std::wstring matched = L"untouched";
        return DetermineExpression(row.type, path, row.key, row.extract, row.format, row.verb,
                                   row.operation, row.value, matched);
    }

  public:
    // Static and public so the other fixtures reuse this table runner.
    static void RunTable(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            EXPECT_EQ(Evaluate(row), row.expected)
                << "type=" << row.type << " path=" << row.path << " key=" << row.key
                << " extract=" << row.extract << " format=" << row.format << " verb=" << row.verb
                << " op=" << row.operation << " value=" << row.value;
        }
    }

  protected:
    DetectMachine m;
};

TEST_F(ExpressionTest, RegistrySourceAndOperations) {
    // Type, root and operation names match exactly: "Reg" gives 0 and "registry" reads as empty
    // text, lower-case hklm opens no key, and an empty or unknown operation gives 0. Empty text
    // still answers the text operations, so stringnocontain "x" and stringequal "" hold.
    // stringequal ignores case, so "pro" matches Pro, and a doubled backslash after the root is
    // accepted. The extract field pulls a group out of the banner before comparing: {\z\.\z\.\z}
    // yields 2.5.1.
    RunTable({
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Version", L"", L"", L"", L"versionequal", L"2.5.1", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Version", L"", L"", L"", L"versionequal", L"2.5.2", 0},
        {L"reg", L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Foo", L"Version", L"", L"", L"", L"versionequal",
         L"2.5.1", 1},
        {L"reg", L"hklm\\SOFTWARE\\Foo", L"Version", L"", L"", L"", L"stringnocontain", L"x", 1},
        {L"reg", L"hklm\\SOFTWARE\\Foo", L"Version", L"", L"", L"", L"versionequal", L"2.5.1", 0},
        {L"reg", L"HKLM\\\\Vendor", L"Edition", L"", L"", L"", L"stringequal", L"pro", 1},
        {L"reg", L"HKCU\\Software\\Foo", L"Skin", L"", L"", L"", L"stringequal", L"DARK", 1},
        {L"reg", L"HKEY_CURRENT_USER\\Software\\Foo", L"Skin", L"", L"", L"", L"stringequal",
         L"Dark", 1},
        {L"reg", L"HKCR\\.foo", L"", L"", L"", L"", L"stringequal", L"Foo.Document", 1},
        {L"reg", L"HKEY_CLASSES_ROOT\\.foo", L"", L"", L"", L"", L"stringequal", L"Foo.Document",
         1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"", L"", L"", L"", L"stringequal", L"Default Text", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Banner", L"", L"", L"", L"stringcontain", L"PLAYER", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Banner", L"", L"", L"", L"stringnocontain", L"player",
         0},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Banner", L"", L"", L"", L"multicontain", L"Foo*2.5*77",
         1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Banner", L"", L"", L"", L"multicontain", L"77*Foo", 0},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Banner", L"", L"", L"", L"multicontainnoorder",
         L"77*Foo", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Banner", L"{\\z\\.\\z\\.\\z}", L"", L"", L"versionequal",
         L"2.5.1", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Banner", L"build {\\z}", L"", L"", L"intequal", L"0", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Expand", L"", L"", L"", L"stringequal",
         L"%ProgramFiles%\\Foo", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Version", L"", L"", L"", L"", L"2.5.1", 0},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Version", L"", L"", L"", L"greaterthan", L"1", 0},
        {L"Reg", L"HKLM\\SOFTWARE\\Foo", L"Version", L"", L"", L"", L"versionequal", L"2.5.1", 0},
        {L"registry", L"HKLM\\SOFTWARE\\Foo", L"Version", L"", L"", L"", L"stringequal", L"", 1},
    });
}

TEST_F(ExpressionTest, UnreadableValuesAndRegExist) {
    // regexist needs no type. With an empty name it asks whether the key opens; with a name,
    // whether the value passes the string reader. DWORD, multi-string, odd length, missing
    // terminator, 1024 characters and the astral text all count as absent, while 1023 characters
    // and REG_EXPAND_SZ count as present. A bare root, or a root with nothing after its backslash,
    // fails.
    RunTable({
        {L"", L"HKLM\\SOFTWARE\\Foo", L"", L"", L"", L"", L"regexist", L"", 1},
        {L"", L"HKLM\\SOFTWARE\\Foo", L"Version", L"", L"", L"", L"regexist", L"", 1},
        {L"", L"HKLM\\SOFTWARE\\Foo", L"Missing", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"HKLM\\SOFTWARE\\Nothing", L"", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"HKLM\\", L"", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"HKLM", L"", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"hklm\\SOFTWARE\\Foo", L"", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"HKLM\\SOFTWARE\\Foo", L"Dword", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"HKLM\\SOFTWARE\\Foo", L"Multi", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"HKLM\\SOFTWARE\\Foo", L"Odd", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"HKLM\\SOFTWARE\\Foo", L"NoTerm", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"HKLM\\SOFTWARE\\Foo", L"Long1023", L"", L"", L"", L"regexist", L"", 1},
        {L"", L"HKLM\\SOFTWARE\\Foo", L"Long1024", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"HKLM\\SOFTWARE\\Foo", L"Astral", L"", L"", L"", L"regexist", L"", 0},
        {L"", L"HKLM\\SOFTWARE\\Foo", L"Expand", L"", L"", L"", L"regexist", L"", 1},
        // An unreadable value reads as empty text.
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Odd", L"", L"", L"", L"stringequal", L"", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Long1024", L"", L"", L"", L"stringequal", L"", 1},
    });
}

// "%s" stands for the value read. A name without "%s" is still joined under the value, a single or
// a doubled backslash both join, ".." climbs from the file named by the value to its folder, and a
// drive-letter path replaces the value outright. The size 7 of Quoted is the byte count of
// "program" in foo.exe.
TEST_F(ExpressionTest, FormatsQuotesAndPieceSelector) {
    const wchar_t* paths = L"HKLM\\SOFTWARE\\Paths";
    // A format ending in a space and [n] picks the nth piece, counting from 1. Quoted pieces come
    // out without their quotes, and Colons splits into the uninst.exe path with its trailing
    // space, then "U", then the foo.exe path. TwoQuoted [1] with filesize gives 11, the size of
    // "uninstaller". A selector can follow a join format, as "%s\..\foo.exe [1]" shows.
    RunTable({
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"InstallDir", L"", L"%s\\\\foo.exe", L"", L"fileexist",
         L"", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"InstallDir", L"", L"%s\\foo.exe", L"", L"fileexist", L"",
         1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"InstallDir", L"", L"foo.exe", L"", L"fileexist", L"", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"InstallDir", L"", L"%s\\bar.exe", L"", L"fileexist", L"",
         0},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"InstallDir", L"", L"%s\\foo.exe", L"", L"stringequal",
         L"C:\\Program Files\\Foo\\foo.exe", 1},
        {L"reg", paths, L"Uninst", L"", L"%s\\..\\foo.exe", L"", L"stringequal",
         L"C:\\Program Files\\Foo\\foo.exe", 1},
        {L"reg", paths, L"Uninst", L"", L"%s\\..\\foo.exe", L"", L"fileexist", L"", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"InstallDir", L"", L"D:\\Other\\x.exe", L"",
         L"stringequal", L"D:\\Other\\x.exe", 1},
        // Quotes go only when a verb is given.
        {L"reg", paths, L"Quoted", L"", L"", L"", L"fileexist", L"", 0},
        {L"reg", paths, L"Quoted", L"", L"", L"filesize", L"intequal", L"7", 1},
        {L"reg", paths, L"Quoted", L"", L"", L"notaverb", L"stringequal",
         L"C:\\Program Files\\Foo\\foo.exe", 1},
        // Piece selectors: quoted pieces, "/U:" removal, drive-letter pieces.
        {L"reg", paths, L"TwoQuoted", L"", L" [2]", L"", L"stringequal",
         L"C:\\Program Files\\Foo\\foo.exe", 1},
        {L"reg", paths, L"TwoQuoted", L"", L" [2]", L"", L"fileexist", L"", 1},
        {L"reg", paths, L"TwoQuoted", L"", L" [1]", L"filesize", L"intequal", L"11", 1},
        {L"reg", paths, L"Switch", L"", L" [2]", L"", L"stringequal",
         L"C:\\Program Files\\Foo\\foo.exe", 1},
        {L"reg", paths, L"Colons", L"", L" [3]", L"", L"stringequal",
         L"C:\\Program Files\\Foo\\foo.exe", 1},
        {L"reg", paths, L"Colons", L"", L" [1]", L"", L"stringequal",
         L"C:\\Program Files\\Foo\\uninst.exe ", 1},
        {L"reg", paths, L"Colons", L"", L" [2]", L"", L"stringequal", L"U", 1},
        {L"reg", paths, L"Colons", L"", L"%s\\..\\foo.exe [1]", L"", L"fileexist", L"", 1},
        // No such piece: the expression does not hold whatever the operation.
        {L"reg", paths, L"TwoQuoted", L"", L" [3]", L"", L"stringnocontain", L"zzz", 0},
        {L"reg", paths, L"TwoQuoted", L"", L" [0]", L"", L"stringnocontain", L"zzz", 0},
        {L"reg", paths, L"TwoQuoted", L"", L" [x]", L"", L"stringnocontain", L"zzz", 0},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"Version", L"", L" [1]", L"", L"stringnocontain", L"zzz",
         0},
        // Without the space it is no selector, just a name to join.
        {L"reg", paths, L"Uninst", L"", L"[1]", L"", L"stringequal",
         L"C:\\Program Files\\Foo\\uninst.exe\\[1]", 1},
    });
}

TEST_F(ExpressionTest, FileAttributes) {
    const std::string small = PatternBytes(61439);
    const std::string edge = PatternBytes(61440);
    const std::string large = PatternBytes(100000);
    // Below 61440 bytes the id is the SHA-1 of the whole file.
    const std::wstring smallId = Sha1Of({small});
    // At 61440 bytes the three 20480-byte samples at 0, 20480 and 40960 cover the file end to end.
    const std::wstring edgeId = Sha1Of({std::string_view(edge).substr(0, 20480),
                                        std::string_view(edge).substr(20480, 20480),
                                        std::string_view(edge).substr(40960, 20480)});
    // For 100000 bytes the samples start at 0, at 100000 / 3 (33333) and 20480 bytes before the
    // end (79520).
    const std::wstring largeId = Sha1Of({std::string_view(large).substr(0, 20480),
                                         std::string_view(large).substr(100000 / 3, 20480),
                                         std::string_view(large).substr(100000 - 20480, 20480)});
    // The sampled id must differ from a whole-file digest, or the large row could not tell the two
    // methods apart.
    ASSERT_NE(largeId, Sha1Of({large}));
    const wchar_t* paths = L"HKLM\\SOFTWARE\\Paths";
    // A missing or empty file reads as forty zeros.
    const std::wstring zeros(40, L'0');
    // The verbs filecid and filesize ignore case. filesize gives -1 for a missing file and for a
    // folder such as InstallDir. Path text compared with intequal 0 holds. For a file without a
    // version resource, fileversion gives empty text, while company in either case leaves the path
    // as the value.
    RunTable({
        {L"reg", paths, L"small", L"", L"", L"filecid", L"stringequal", smallId.c_str(), 1},
        {L"reg", paths, L"edge", L"", L"", L"FileCID", L"stringequal", edgeId.c_str(), 1},
        {L"reg", paths, L"large", L"", L"", L"filecid", L"stringequal", largeId.c_str(), 1},
        {L"reg", paths, L"missing", L"", L"", L"filecid", L"stringequal", zeros.c_str(), 1},
        {L"reg", paths, L"empty", L"", L"", L"filecid", L"stringequal", zeros.c_str(), 1},
        {L"reg", paths, L"small", L"", L"", L"filesize", L"intequal", L"61439", 1},
        {L"reg", paths, L"large", L"", L"", L"FILESIZE", L"intequal", L"100000", 1},
        {L"reg", paths, L"missing", L"", L"", L"filesize", L"intequal", L"-1", 1},
        {L"reg", L"HKLM\\SOFTWARE\\Foo", L"InstallDir", L"", L"", L"filesize", L"intequal", L"-1",
         1},
        {L"reg", paths, L"small", L"", L"", L"", L"intequal", L"0", 1},
        {L"reg", paths, L"small", L"", L"", L"filesize", L"stringequal",
         L"C:\\Program Files\\Foo\\small.bin", 1},
        {L"reg", paths, L"missing", L"", L"", L"", L"fileexist", L"", 0},
        {L"reg", paths, L"small", L"", L"", L"", L"fileexist", L"", 1},
        // No version resource: the version is empty, the strings leave the path.
        {L"reg", paths, L"small", L"", L"", L"fileversion", L"stringequal", L"", 1},
        {L"reg", paths, L"small", L"", L"", L"company", L"stringequal",
         L"C:\\Program Files\\Foo\\small.bin", 1},
        {L"reg", paths, L"small", L"", L"", L"Company", L"stringequal",
         L"C:\\Program Files\\Foo\\small.bin", 1},
    });
}

// ReadFileForId returns -1 for an empty path, a null buffer or a length below 20, -2 for a file
// that does not exist, -3 for an empty file, and 0 on success. On success, length is cut to the 20
// bytes written even when the buffer is larger.
TEST_F(ExpressionTest, ContentIdReadsAtMostThreeSamples) {
    unsigned char digest[20];
    int length = 20;
    EXPECT_EQ(vestibar::ReadFileForId(L"", digest, length), -1);
    EXPECT_EQ(vestibar::ReadFileForId(L"C:\\x", nullptr, length), -1);
    length = 19;
    EXPECT_EQ(vestibar::ReadFileForId(L"C:\\Program Files\\Foo\\small.bin", digest, length), -1);
    length = 20;
    EXPECT_EQ(vestibar::ReadFileForId(L"C:\\Program Files\\Foo\\none.bin", digest, length), -2);
    EXPECT_EQ(vestibar::ReadFileForId(L"C:\\Program Files\\Foo\\empty.bin", digest, length), -3);
    length = 64;
    EXPECT_EQ(vestibar::ReadFileForId(L"C:\\Program Files\\Foo\\large.bin", digest, length), 0);
    EXPECT_EQ(length, 20);
}

// Three uninstall entries, two under HKLM and one under HKCU. From the rows, AddEntry's later
// arguments become DisplayName, UninstallString, the install date (empty for Beta) and
// DisplayVersion.
class UninstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m.AddEntry(HKEY_LOCAL_MACHINE, L"Alpha", L"Alpha Editor",
                   L"\"C:\\Program Files\\Alpha\\uninst.exe\"", L"20240131", L"1.2.3");
        m.AddEntry(HKEY_LOCAL_MACHINE, L"Beta", L"Beta Tool", L"C:\\Beta\\remove.exe", L"", L"4.0");
        m.AddEntry(HKEY_CURRENT_USER, L"Gamma", L"Gamma Viewer", L"C:\\Gamma\\un.exe", L"20230102",
                   L"0.9");
    }
    DetectMachine m;
    // Key path of an entry relative to its root, before the entry name.
    const std::wstring prefix = std::wstring(kUninstall) + L"\\";
};

// With "*" the entries under one root are scanned. On a match, matched receives the entry's key
// path without the root and path is left alone; on no match, matched stays untouched. Alpha lives
// under HKLM, so the HKCU scan misses it. Here the type also matches as RegUninst, and a doubled
// backslash after the root works.
TEST_F(UninstallTest, ScanOfOneRootFillsTheMatchedPath) {
    std::wstring path = L"HKCU\\*";
    std::wstring matched = L"untouched";
    EXPECT_EQ(DetermineExpression(L"reguninst", path, L"DisplayName", L"", L"", L"",
                                  L"stringcontain", L"viewer", matched),
              1);
    EXPECT_EQ(matched, prefix + L"Gamma");
    EXPECT_EQ(path, L"HKCU\\*");

    matched = L"untouched";
    EXPECT_EQ(DetermineExpression(L"reguninst", path, L"DisplayName", L"", L"", L"", L"stringequal",
                                  L"Alpha Editor", matched),
              0);
    EXPECT_EQ(matched, L"untouched");

    path = L"HKLM\\\\*";
    EXPECT_EQ(DetermineExpression(L"RegUninst", path, L"DisplayVersion", L"", L"", L"",
                                  L"versionequal", L"4.0", matched),
              1);
    EXPECT_EQ(matched, prefix + L"Beta");
}

TEST_F(UninstallTest, NamedEntryRewritesThePath) {
    // A name after "*" rewrites path to the root, kUninstall and the name, and matched gets the
    // rewritten path with its root, unlike a scan.
    for (const wchar_t* given : {L"HKLM\\*\\Alpha", L"HKLM\\\\*\\Alpha"}) {
        std::wstring path = given;
        std::wstring matched;
        EXPECT_EQ(DetermineExpression(L"reguninst", path, L"DisplayVersion", L"", L"", L"",
                                      L"versionequal", L"1.2.3", matched),
                  1)
            << given;
        EXPECT_EQ(path, L"HKLM\\" + prefix + L"Alpha");
        EXPECT_EQ(matched, path);
    }
    // Only that entry under that root is read.
    std::wstring path = L"HKLM\\*\\Gamma";
    std::wstring matched;
    EXPECT_EQ(DetermineExpression(L"reguninst", path, L"DisplayVersion", L"", L"", L"",
                                  L"versionequal", L"0.9", matched),
              0);
    // The rewrite happens even when the entry is missing.
    EXPECT_EQ(path, L"HKLM\\" + prefix + L"Gamma");

    // Another path is read as it stands and copied to the matched path.
    path = L"HKCU\\" + prefix + L"Gamma";
    matched.clear();
    EXPECT_EQ(DetermineExpression(L"reguninst", path, L"DisplayVersion", L"", L"", L"",
                                  L"versionequal", L"0.9", matched),
              1);
    EXPECT_EQ(matched, path);

    // A path without a root fails even for stringnocontain.
    path = L"Gamma";
    EXPECT_EQ(DetermineExpression(L"reguninst", path, L"DisplayVersion", L"", L"", L"",
                                  L"stringnocontain", L"zzz", matched),
              0);
}

// Scans keep what they read of a list only until the next registry write, whoever makes it.
TEST_F(UninstallTest, ScansAnswerAsAFreshScanAfterEveryWrite) {
    auto scanFinds = [](const std::wstring& name) {
        std::wstring path = L"HKLM\\*";
        std::wstring matched;
        return DetermineExpression(L"reguninst", path, L"DisplayName", L"", L"", L"",
                                   L"stringequal", name, matched) == 1;
    };
    // The same question through CheckUnInstallReg, which also reports the matching entry's key
    // path.
    auto checkFinds = [](const std::wstring& name, std::wstring& keyPath) {
        std::wstring uninstall, date, displayName;
        return CheckUnInstallReg(L"HKLM\\*", L"DisplayName", L"", L"", L"", L"stringequal", name,
                                 uninstall, date, keyPath, displayName, 1, 0) == 1;
    };
    std::wstring keyPath;
    ASSERT_TRUE(scanFinds(L"Alpha Editor"));
    ASSERT_TRUE(checkFinds(L"Alpha Editor", keyPath));

    // Two writes of the same size in quick succession: the second is seen.
    m.SetString(HKEY_LOCAL_MACHINE, prefix + L"Alpha", L"DisplayName", L"Alpha Studio1");
    m.SetString(HKEY_LOCAL_MACHINE, prefix + L"Alpha", L"DisplayName", L"Alpha Studio2");
    // Only the latest name, Alpha Studio2, may be found; the earlier one and the original are
    // gone.
    EXPECT_FALSE(scanFinds(L"Alpha Editor"));
    EXPECT_FALSE(scanFinds(L"Alpha Studio1"));
    EXPECT_TRUE(scanFinds(L"Alpha Studio2"));
    EXPECT_TRUE(checkFinds(L"Alpha Studio2", keyPath));

    // Entries added and removed.
    m.AddEntry(HKEY_LOCAL_MACHINE, L"Delta", L"Delta Suite", L"C:\\Delta\\un.exe");
    EXPECT_TRUE(scanFinds(L"Delta Suite"));
    EXPECT_TRUE(checkFinds(L"Delta Suite", keyPath));
    EXPECT_EQ(keyPath, prefix + L"Delta");
    // Deletes through the registry API directly rather than DetectMachine's helpers.
    ASSERT_EQ(RegDeleteTreeW(HKEY_LOCAL_MACHINE, (prefix + L"Delta").c_str()), ERROR_SUCCESS);
    EXPECT_FALSE(scanFinds(L"Delta Suite"));
    EXPECT_FALSE(checkFinds(L"Delta Suite", keyPath));

    // Another process replaces the registry file.
    const std::string file = m.Folder() + "/system.reg";
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::size_t at = text.find("Alpha Studio2");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 13, "Omega Studio2");
    std::ofstream(file + ".other", std::ios::binary) << text;
    std::filesystem::rename(file + ".other", file);
    EXPECT_FALSE(scanFinds(L"Alpha Studio2"));
    EXPECT_TRUE(scanFinds(L"Omega Studio2"));
    EXPECT_TRUE(checkFinds(L"Omega Studio2", keyPath));
}

TEST_F(UninstallTest, CheckUnInstallRegFromTheRegistry) {
    // Outputs start as "keep" so any output the call leaves alone shows.
    std::wstring uninstall = L"keep", date = L"keep", keyPath = L"keep", name = L"keep";
    // A scan fills the uninstall string, key path and display name of the entry whose DisplayName
    // contains "tool"; Beta has no install date, so date keeps its old text.
    EXPECT_EQ(CheckUnInstallReg(L"HKLM\\*", L"DisplayName", L"", L"", L"", L"stringcontain",
                                L"tool", uninstall, date, keyPath, name, 1, 0),
              1);
    EXPECT_EQ(uninstall, L"C:\\Beta\\remove.exe");
    EXPECT_EQ(date, L"keep");  // the entry has no install date
    EXPECT_EQ(keyPath, prefix + L"Beta");
    EXPECT_EQ(name, L"Beta Tool");

    EXPECT_EQ(CheckUnInstallReg(L"HKLM\\*\\Alpha", L"DisplayVersion", L"", L"", L"",
                                L"versionequal", L"1.2.3", uninstall, date, keyPath, name, 1, 0),
              1);
    EXPECT_EQ(date, L"20240131");
    EXPECT_EQ(name, L"Alpha Editor");
    EXPECT_EQ(keyPath, prefix + L"Alpha");

    // Only the two short roots, and a named entry must exist under that root.
    for (const wchar_t* path : {L"HKEY_LOCAL_MACHINE\\*", L"hklm\\*", L"HKLM", L"HKLM\\",
                                L"HKLM\\*\\Gamma", L"HKCU\\*\\Alpha"}) {
        // Long or lower-case roots, a bare root and a root with nothing after it give 0 even for
        // stringnocontain, while the same rule on HKCU\* holds below.
        EXPECT_EQ(CheckUnInstallReg(path, L"DisplayName", L"", L"", L"", L"stringnocontain", L"zzz",
                                    uninstall, date, keyPath, name, 1, 0),
                  0)
            << path;
    }
    EXPECT_EQ(CheckUnInstallReg(L"HKCU\\*", L"DisplayName", L"", L"", L"", L"stringnocontain",
                                L"zzz", uninstall, date, keyPath, name, 1, 0),
              1);
    EXPECT_EQ(name, L"Gamma Viewer");
}

TEST_F(UninstallTest, DefaultVersion) {
    // GetSoftwareDefaultVersion reads the named entry's value and runs it through extract: {\w}
    // takes Alpha from Alpha Editor.
    EXPECT_EQ(GetSoftwareDefaultVersion(L"reguninst", L"HKLM\\*\\Alpha", L"DisplayVersion", L"",
                                        L"", L"", L""),
              L"1.2.3");
    EXPECT_EQ(GetSoftwareDefaultVersion(L"reguninst", L"HKEY_LOCAL_MACHINE\\*\\Alpha",
                                        L"DisplayName", L"{\\w}", L"", L"", L""),
              L"Alpha");
    // A key path replaces the entry name but the root still counts.
    EXPECT_EQ(GetSoftwareDefaultVersion(L"reguninst", L"HKCU\\*\\Nothing", L"DisplayVersion", L"",
                                        L"", L"", prefix + L"Gamma"),
              L"0.9");
    // Somewhere is no root, so even a valid key path yields nothing.
    EXPECT_EQ(GetSoftwareDefaultVersion(L"reguninst", L"Somewhere\\*\\Nothing", L"DisplayVersion",
                                        L"", L"", L"", prefix + L"Gamma"),
              L"");
    // Only the exact type reguninst with a short root and a named entry is read: reg, RegUninst, a
    // scan path, a bare root, no root or lower-case hklm all give empty text.
    for (const auto& [type, path] : std::vector<std::pair<const wchar_t*, const wchar_t*>>{
             {L"reg", L"HKLM\\*\\Alpha"},
             {L"RegUninst", L"HKLM\\*\\Alpha"},
             {L"reguninst", L"HKLM\\*"},
             {L"reguninst", L"HKLM\\"},
             {L"reguninst", L"Alpha"},
             {L"reguninst", L"hklm\\*\\Alpha"}}) {
        EXPECT_EQ(GetSoftwareDefaultVersion(type, path, L"DisplayVersion", L"", L"", L"", L""), L"")
            << type << L" " << path;
    }
    // An unquoted command with arguments names no file; no version resource gives nothing.
    EXPECT_EQ(GetSoftwareDefaultVersion(L"reguninst", L"HKLM\\*\\Beta", L"UninstallString", L"",
                                        L"", L"", L""),
              L"");
}

class VersionResourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Builds executables with version resources at host paths: app.exe with a file version and
        // three strings, uninst.exe with only a file version.
        platform::testing::PeVersionInfo app;
        app.fileVersion = "3.4.5.6";
        app.strings = {{"CompanyName", "Foo Corp"},
                       {"ProductName", "Foo Player"},
                       {"ProductVersion", "3.4 beta"}};
        platform::testing::BuildPeWithVersion(m.Host(L"C:\\Program Files\\Foo\\app.exe"), app);
        platform::testing::PeVersionInfo uninstaller;
        uninstaller.fileVersion = "1.0.0.7";
        platform::testing::BuildPeWithVersion(m.Host(L"C:\\Program Files\\Foo\\uninst.exe"),
                                              uninstaller);
        m.WriteFile(L"C:\\Program Files\\Foo\\plain.txt", "no resource");
        // App names app.exe in quotes followed by an argument; the entries hold a quoted command
        // with a switch, an unquoted one, and one with an unclosed quote.
        m.SetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Foo", L"App",
                    L"\"C:\\Program Files\\Foo\\app.exe\" --run");
        m.AddEntry(HKEY_LOCAL_MACHINE, L"Quoted", L"Foo Player",
                   L"\"C:\\Program Files\\Foo\\uninst.exe\" /S");
        m.AddEntry(HKEY_LOCAL_MACHINE, L"Bare", L"Foo Bare", L"C:\\Program Files\\Foo\\app.exe /S");
        m.AddEntry(HKEY_LOCAL_MACHINE, L"Open", L"Foo Open", L"\"C:\\Program Files\\Foo\\app.exe");
    }
    DetectMachine m;
};

TEST_F(VersionResourceTest, FileSourceAndVersionVerbs) {
    const wchar_t* app = L"C:\\Program Files\\Foo\\app.exe";
    const wchar_t* reg = L"HKLM\\SOFTWARE\\Foo";
    // The file source reads the version resource only with key "version" and type "file", both in
    // lower case. A file without a resource gives empty text, and extract applies to the version,
    // so {\z\.\z} gives 3.4. Through a registry value, the verbs fileversion, company, productname
    // and productversion read the file the value names once quotes and arguments are dropped. They
    // match in lower case only, since Company and PRODUCTNAME leave the path. A format applied
    // first lets fileversion read uninst.exe.
    ExpressionTest::RunTable({
        {L"file", app, L"version", L"", L"", L"", L"versionequal", L"3.4.5.6", 1},
        {L"file", app, L"version", L"", L"", L"", L"versionequal", L"3.4.5.7", 0},
        {L"file", app, L"Version", L"", L"", L"", L"versionequal", L"3.4.5.6", 0},
        {L"File", app, L"version", L"", L"", L"", L"versionequal", L"3.4.5.6", 0},
        {L"file", L"C:\\Program Files\\Foo\\plain.txt", L"version", L"", L"", L"", L"stringequal",
         L"", 1},
        {L"file", app, L"version", L"{\\z\\.\\z}", L"", L"", L"versionequal", L"3.4", 1},
        {L"reg", reg, L"App", L"", L"", L"fileversion", L"versionequal", L"3.4.5.6", 1},
        {L"reg", reg, L"App", L"", L"", L"company", L"stringequal", L"foo corp", 1},
        {L"reg", reg, L"App", L"", L"", L"productname", L"multicontain", L"Foo*Player", 1},
        {L"reg", reg, L"App", L"", L"", L"productversion", L"stringequal", L"3.4 beta", 1},
        {L"reg", reg, L"App", L"", L"", L"Company", L"stringequal", app, 1},
        {L"reg", reg, L"App", L"", L"", L"PRODUCTNAME", L"stringequal", app, 1},
        {L"reg", reg, L"App", L"", L"%s\\..\\uninst.exe", L"fileversion", L"versionequal",
         L"1.0.0.7", 1},
    });
}

TEST_F(VersionResourceTest, DefaultVersionFromTheUninstallProgram) {
    // Asks for the version of the file named by the entry's UninstallString, with the value name
    // given in lower case.
    auto version = [](const wchar_t* path, const wchar_t* format) {
        return GetSoftwareDefaultVersion(L"reguninst", path, L"uninstallstring", L"", format, L"",
                                         L"");
    };
    EXPECT_EQ(version(L"HKLM\\*\\Quoted", L""), L"1.0.0.7");
    // The format is applied to the uninstall path first, so ..\app.exe with or without %s reaches
    // app.exe beside uninst.exe.
    EXPECT_EQ(version(L"HKLM\\*\\Quoted", L"%s\\..\\app.exe"), L"3.4.5.6");
    EXPECT_EQ(version(L"HKLM\\*\\Quoted", L"..\\app.exe"), L"3.4.5.6");
    // An unquoted command with arguments names no file, yet a format that puts a full path after
    // %s reaches uninst.exe.
    EXPECT_EQ(version(L"HKLM\\*\\Bare", L""), L"");
    EXPECT_EQ(version(L"HKLM\\*\\Bare", L"%s\\C:\\Program Files\\Foo\\uninst.exe"), L"1.0.0.7");
    EXPECT_EQ(version(L"HKLM\\*\\Open", L""), L"");  // the cut keeps the lone quote
    EXPECT_EQ(version(L"HKLM\\*\\Missing", L""), L"");
}

class ShortcutTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // COM is initialised for the shell-link objects MakeLink creates.
        CoInitialize(nullptr);
        platform::testing::PeVersionInfo app;
        app.fileVersion = "2.0.0.1";
        platform::testing::BuildPeWithVersion(m.Host(L"C:\\Apps\\Foo\\foo.exe"), app);
        // Foo.lnk exists on both desktops with different targets; Mine.lnk exists only on the
        // user's desktop.
        MakeLink(CSIDL_COMMON_DESKTOPDIRECTORY, L"Foo.lnk", L"C:\\Apps\\Foo\\foo.exe");
        MakeLink(CSIDL_DESKTOPDIRECTORY, L"Foo.lnk", L"C:\\Apps\\Other\\other.exe");
        MakeLink(CSIDL_DESKTOPDIRECTORY, L"Mine.lnk", L"C:\\Apps\\Mine\\mine.exe");
    }
    // Writes a shortcut to target into a special folder, creating the folder if needed, through
    // IShellLinkW and its IPersistFile.
    void MakeLink(int folderId, const std::wstring& name, const std::wstring& target) {
        WCHAR folder[MAX_PATH] = {};
        ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, folder, folderId, TRUE));
        IShellLinkW* link = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)),
                  S_OK);
        link->SetPath(target.c_str());
        IPersistFile* persist = nullptr;
        ASSERT_EQ(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist)), S_OK);
        const std::wstring file = std::wstring(folder) + L"\\" + name;
        EXPECT_EQ(persist->Save(file.c_str(), TRUE), S_OK);
        persist->Release();
        link->Release();
    }
    DetectMachine m;
};

TEST_F(ShortcutTest, DesktopShortcutTargets) {
    // [%DESKTOP%] followed by a backslash names a file on the desktops. Key "path" gives the
    // shortcut's target, which verbs and fileexist then treat as a path. A lower-case placeholder,
    // a missing backslash, a missing shortcut, key "target" or type Shortcut all give empty text.
    ExpressionTest::RunTable({
        // The all-users desktop comes first.
        {L"shortcut", L"[%DESKTOP%]\\Foo.lnk", L"path", L"", L"", L"", L"stringequal",
         L"C:\\Apps\\Foo\\foo.exe", 1},
        {L"shortcut", L"[%DESKTOP%]\\Mine.lnk", L"path", L"", L"", L"", L"stringequal",
         L"C:\\Apps\\Mine\\mine.exe", 1},
        {L"shortcut", L"[%DESKTOP%]\\Foo.lnk", L"path", L"", L"", L"fileversion", L"versionequal",
         L"2.0.0.1", 1},
        {L"shortcut", L"[%DESKTOP%]\\Foo.lnk", L"path", L"", L"", L"", L"fileexist", L"", 1},
        {L"shortcut", L"[%DESKTOP%]\\Foo.lnk", L"target", L"", L"", L"", L"stringequal", L"", 1},
        {L"shortcut", L"[%desktop%]\\Foo.lnk", L"path", L"", L"", L"", L"stringequal", L"", 1},
        {L"shortcut", L"[%DESKTOP%]Foo.lnk", L"path", L"", L"", L"", L"stringequal", L"", 1},
        {L"shortcut", L"[%DESKTOP%]\\None.lnk", L"path", L"", L"", L"", L"stringequal", L"", 1},
        {L"Shortcut", L"[%DESKTOP%]\\Foo.lnk", L"path", L"", L"", L"", L"stringequal", L"", 1},
    });
}

}  // namespace
