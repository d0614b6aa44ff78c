/*
 * Tests the manager that scans the HKLM and HKCU uninstall keys of a simulated machine into
 * display-name records, filters them, and answers match queries against them. Each fixture test
 * stages registry values and files in DetectMachine, runs __ParseLocalSoft, and inspects the
 * records still unmatched through GetUnParseSoftwareInfo. A matching call given a final 1 claims a
 * record, which then leaves that list until ReInitLocalSoftwareStatus rescans. Black lists are
 * loaded before the scan they filter. The last test drives the exported matcher and the singleton,
 * which stays alive until destroy_instance has run once per InitLocalSoftMgr call.
 */
#include "detect/local_soft_mgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <thread>
#include <type_traits>

#include "detect/expression.h"
#include "support/detect_machine.h"
#include "utility/singleton_ex.h"

namespace {

using detect_testing::DetectMachine;
using detect_testing::kUninstall;

// The manager can be neither copy-constructed nor copy-assigned, so the tests only use it in place
// or through its singleton pointer.
static_assert(!std::is_copy_constructible_v<CLocalSoftMgr>);
static_assert(!std::is_copy_assignable_v<CLocalSoftMgr>);

// Formats the local calendar date as YYYY-MM-DD, e.g. 2024-01-31, the form a scanned date takes
// when it comes from an uninstall program's file. tm_year counts from 1900 and tm_mon from 0,
// hence the offsets; ten characters plus the terminator fit the 16-wide buffer.
std::wstring Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    wchar_t text[16];
    std::swprintf(text, 16, L"%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday);
    return text;
}

// Copies display names in list order, so comparisons check both which records remain and the order
// the scan produced them in.
std::vector<std::wstring> Names(const std::vector<CLocalSoft*>& records) {
    std::vector<std::wstring> names;
    for (const CLocalSoft* record : records) {
        names.push_back(record->displayName);
    }
    return names;
}

// m is declared before mgr, so the simulated machine exists before the manager is built and
// outlives it on teardown.
class LocalSoftMgrTest : public ::testing::Test {
  protected:
    // Searches only the records not yet matched, so it returns nullptr for a name that was
    // filtered out, never scanned or already claimed; callers that dereference without ASSERT_NE
    // rely on the name being present.
    const CLocalSoft* Find(const std::wstring& name) {
        for (const CLocalSoft* record : mgr.GetUnParseSoftwareInfo()) {
            if (record->displayName == name) {
                return record;
            }
        }
        return nullptr;
    }
    DetectMachine m;
    CLocalSoftMgr mgr;
    // An entry's subkey path is prefix plus its subkey name, e.g. kUninstall\A1.
    const std::wstring prefix = std::wstring(kUninstall) + L"\\";
};

// A2 lacks a display name, A3 an uninstall command, and A5's name is a DWORD, so all three are
// dropped. A name holding a closed (KB...) group of letters, digits or hyphens, even an empty one
// as in (KB), is dropped: KB1, KB2, KB3, and KB5 through (KB77). A space inside, as in (KB 5), or
// a missing close keeps the name. HKCU's ALPHA EDITOR is dropped as a case-insensitive duplicate
// of the HKLM record, and HKLM records come before HKCU ones.
TEST_F(LocalSoftMgrTest, ScanKeepsCompleteEntriesOnly) {
    const std::wstring base = prefix;
    m.AddEntry(HKEY_LOCAL_MACHINE, L"A1", L"Alpha Editor", L"C:\\Alpha\\un.exe", L"20240131",
               L"9.9");
    m.SetString(HKEY_LOCAL_MACHINE, base + L"A1", L"InstallLocation", L"C:\\Alpha");
    m.SetString(HKEY_LOCAL_MACHINE, base + L"A1", L"DisplayIcon", L"C:\\Alpha\\a.ico");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"A2", L"", L"C:\\Leftover\\un.exe");  // no display name
    m.AddEntry(HKEY_LOCAL_MACHINE, L"A3", L"Orphan", L"");                // no uninstall command
    m.AddEntry(HKEY_LOCAL_MACHINE, L"A4", L"Beta Tool", L"C:\\Beta\\un.exe", L"2024");
    m.SetDword(HKEY_LOCAL_MACHINE, base + L"A5", L"DisplayName", 5);
    m.SetString(HKEY_LOCAL_MACHINE, base + L"A5", L"UninstallString", L"C:\\x.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"KB1", L"Security Update for Windows (KB123456)", L"x.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"KB2", L"Hotfix (KB-Ab9) and more", L"x.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"KB3", L"Update (KB)", L"x.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"KB4", L"Tool (KB 5)", L"x.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"KB5", L"Pack (KB12 x) (KB77)", L"x.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"KB6", L"Broken (KB12", L"x.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"KB7", L"Two (KB1 2) then (KB", L"x.exe");
    m.AddEntry(HKEY_CURRENT_USER, L"Mine", L"ALPHA EDITOR", L"C:\\Mine\\un.exe");
    m.AddEntry(HKEY_CURRENT_USER, L"Gamma", L"Gamma Viewer", L"C:\\Gamma\\un.exe", L"20230102");

    ASSERT_EQ(mgr.__ParseLocalSoft(), 1);
    EXPECT_EQ(
        Names(mgr.GetUnParseSoftwareInfo()),
        (std::vector<std::wstring>{L"Alpha Editor", L"Beta Tool", L"Tool (KB 5)", L"Broken (KB12",
                                   L"Two (KB1 2) then (KB", L"Gamma Viewer"}));
    const CLocalSoft* alpha = Find(L"Alpha Editor");
    ASSERT_NE(alpha, nullptr);
    EXPECT_FALSE(alpha->matched);
    EXPECT_EQ(alpha->root, L"HKLM");
    EXPECT_EQ(alpha->regName, L"A1");
    EXPECT_EQ(alpha->regPath, base + L"A1");
    EXPECT_EQ(alpha->localVersion, L"9.9");
    EXPECT_EQ(alpha->uninstallString, L"C:\\Alpha\\un.exe");
    // The eight-digit InstallDate 20240131 is reformatted with hyphens as 2024-01-31.
    EXPECT_EQ(alpha->installDate, L"2024-01-31");
    EXPECT_EQ(alpha->installLocation, L"C:\\Alpha");
    EXPECT_EQ(alpha->displayIcon, L"C:\\Alpha\\a.ico");
    const CLocalSoft* beta = Find(L"Beta Tool");
    ASSERT_NE(beta, nullptr);
    // A four-character date such as 2024 is kept verbatim, and the absent DisplayVersion becomes
    // an empty version.
    EXPECT_EQ(beta->installDate, L"2024");
    EXPECT_EQ(beta->localVersion, L"");
    EXPECT_EQ(Find(L"Gamma Viewer")->root, L"HKCU");

    // A second scan only adds names not yet present.
    m.AddEntry(HKEY_CURRENT_USER, L"Delta", L"Delta", L"C:\\Delta\\un.exe");
    // The six survivors plus Delta give seven, so the first scan's records stay alongside the new
    // one.
    ASSERT_EQ(mgr.__ParseLocalSoft(), 1);
    EXPECT_EQ(mgr.GetUnParseSoftwareInfo().size(), 7u);
}

// When an entry has no InstallDate value, its date comes from the uninstall program named by the
// command. A quoted path is taken up to its closing quote, an unquoted one up to the first space,
// and a bare file name is looked up in C:\windows\system32. The files were just written, so the
// expected date is today. A command naming no existing file gives an empty date, and an
// InstallDate that is present but empty (D5) stays empty even though its program exists.
TEST_F(LocalSoftMgrTest, InstallDateFromTheUninstallProgram) {
    m.WriteFile(L"C:\\Apps\\Delta\\uninst.exe", "x");
    m.WriteFile(L"C:\\windows\\system32\\remover.exe", "x");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"D1", L"Quoted", L"\"C:\\Apps\\Delta\\uninst.exe\" /S");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"D2", L"Arguments", L"C:\\Apps\\Delta\\uninst.exe /S /x");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"D3", L"Relative", L"remover.exe /quiet");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"D4", L"Missing", L"C:\\Apps\\Nothing\\uninst.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"D5", L"EmptyDate", L"\"C:\\Apps\\Delta\\uninst.exe\"");
    // HKCU's uninstall key must exist for the scan to report 1, as MissingUninstallKeyFailsTheScan
    // shows.
    m.CreateKey(HKEY_CURRENT_USER, kUninstall);
    m.SetString(HKEY_LOCAL_MACHINE, prefix + L"D5", L"InstallDate", L"");

    ASSERT_EQ(mgr.__ParseLocalSoft(), 1);
    const std::wstring today = Today();
    EXPECT_EQ(Find(L"Quoted")->installDate, today);
    EXPECT_EQ(Find(L"Arguments")->installDate, today);
    EXPECT_EQ(Find(L"Relative")->installDate, today);
    EXPECT_EQ(Find(L"Missing")->installDate, L"");
    EXPECT_EQ(Find(L"EmptyDate")->installDate, L"");
}

// The scan reports 0 if either uninstall key is missing, yet the HKLM records it did read are
// kept.
TEST_F(LocalSoftMgrTest, MissingUninstallKeyFailsTheScan) {
    EXPECT_EQ(mgr.__ParseLocalSoft(), 0);
    m.AddEntry(HKEY_LOCAL_MACHINE, L"A", L"Alpha", L"a.exe");
    EXPECT_EQ(mgr.__ParseLocalSoft(), 0);  // no uninstall key for the current user
    EXPECT_EQ(Names(mgr.GetUnParseSoftwareInfo()), std::vector<std::wstring>{L"Alpha"});
}

// Each __LoadBlackList call adds to one shared list, and names match exactly, case included, so
// other app does not block Other App. The missing file and the malformed one add nothing, so
// broken.xml's Other App is not blocked. The CDATA item blocks the name with angle brackets, and
// the entity file's item blocks none of the three names.
TEST_F(LocalSoftMgrTest, BlackListIsExactAndAppends) {
    m.AddEntry(HKEY_LOCAL_MACHINE, L"A", L"Blocked App", L"a.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"B", L"Other App", L"b.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"C", L"Third <App>", L"c.exe");
    m.CreateKey(HKEY_CURRENT_USER, kUninstall);
    m.WriteFile(L"C:\\lists\\black.xml",
                "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<list>\n  <item>Blocked App</item>\n"
                "  <item>other app</item>\n  <item><![CDATA[Third <App>]]></item>\n</list>\n");
    m.WriteFile(L"C:\\lists\\broken.xml", "<list><item>Other App</item>");
    m.WriteFile(L"C:\\lists\\entity.xml",
                "<?xml version=\"1.0\"?><!DOCTYPE list [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
                "<list><item>&x;</item></list>");
    mgr.__LoadBlackList(L"C:\\lists\\missing.xml");
    mgr.__LoadBlackList(L"C:\\lists\\broken.xml");
    mgr.__LoadBlackList(L"C:\\lists\\entity.xml");
    mgr.__LoadBlackList(L"C:\\lists\\black.xml");
    ASSERT_EQ(mgr.__ParseLocalSoft(), 1);
    EXPECT_EQ(Names(mgr.GetUnParseSoftwareInfo()), std::vector<std::wstring>{L"Other App"});
}

// A black list past the cap of a whole-file read (here a sparse one) is refused as a list that
// cannot be read: it blocks nothing, and the load ends without reading it.
TEST_F(LocalSoftMgrTest, OversizedBlackListIsRefused) {
    m.AddEntry(HKEY_LOCAL_MACHINE, L"A", L"Blocked App", L"a.exe");
    m.CreateKey(HKEY_CURRENT_USER, kUninstall);
    const std::string list = "<list><item>Blocked App</item></list>";
    m.WriteFile(L"C:\\lists\\large.xml", list);
    // Extends the file to 32 MiB plus one byte (33,554,433), one byte over the cap, with the list
    // text followed by zeros.
    ASSERT_EQ(truncate(m.Host(L"C:\\lists\\large.xml").c_str(), (std::int64_t{32} << 20) + 1), 0);
    mgr.__LoadBlackList(L"C:\\lists\\large.xml");
    ASSERT_EQ(mgr.__ParseLocalSoft(), 1);
    EXPECT_EQ(Names(mgr.GetUnParseSoftwareInfo()), std::vector<std::wstring>{L"Blocked App"});
}

// CheckUnInstallReg with a final 1 claims the first unmatched record that fits, so repeated calls
// hand out each HKLM Tool record once and then return 0. The ASSERT_LE stops the loop if a claim
// ever failed to take effect. stringcontain ignores case, so TOOL finds Tool, and HKLM\* leaves
// out HKCU's Tool Three.
TEST_F(LocalSoftMgrTest, MatchingMarksEntriesUntilRescan) {
    m.AddEntry(HKEY_LOCAL_MACHINE, L"T1", L"Tool One", L"1.exe", L"20200101");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"T2", L"Tool Two", L"2.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"X", L"Unrelated", L"x.exe");
    m.AddEntry(HKEY_CURRENT_USER, L"T3", L"Tool Three", L"3.exe");
    ASSERT_EQ(mgr.__ParseLocalSoft(), 1);

    std::wstring uninstall, date, keyPath, name;
    std::vector<std::wstring> claimed;
    while (mgr.CheckUnInstallReg(L"HKLM\\*", L"DisplayName", L"", L"", L"", L"stringcontain",
                                 L"TOOL", uninstall, date, keyPath, name, 1)) {
        claimed.push_back(name);
        ASSERT_LE(claimed.size(), 2u);
    }
    EXPECT_EQ(claimed, (std::vector<std::wstring>{L"Tool One", L"Tool Two"}));
    EXPECT_EQ(Names(mgr.GetUnParseSoftwareInfo()),
              (std::vector<std::wstring>{L"Unrelated", L"Tool Three"}));

    // Without marking, matched entries still answer; the entry name must match exactly.
    EXPECT_EQ(mgr.CheckUnInstallReg(L"HKLM\\*\\T1", L"", L"", L"", L"", L"", L"tool one", uninstall,
                                    date, keyPath, name, 0),
              1);
    // The outputs come from T1's record: its command, its date in reformatted form and its full
    // subkey path. The value tool one matched Tool One despite its case.
    EXPECT_EQ(uninstall, L"1.exe");
    EXPECT_EQ(date, L"2020-01-01");
    EXPECT_EQ(keyPath, prefix + L"T1");
    // The entry name in the path must match the subkey's case, so t1 misses T1.
    EXPECT_EQ(mgr.CheckUnInstallReg(L"HKLM\\*\\t1", L"", L"", L"", L"", L"", L"tool one", uninstall,
                                    date, keyPath, name, 0),
              0);
    // stringnocontain picks the first HKLM record whose name lacks tool in any case. Both Tool
    // records contain it, claimed or not, which leaves Unrelated.
    EXPECT_EQ(mgr.CheckUnInstallReg(L"HKLM\\*", L"", L"", L"", L"", L"stringnocontain", L"tool",
                                    uninstall, date, keyPath, name, 0),
              1);
    EXPECT_EQ(name, L"Unrelated");
    // A bare HKLM, the long root name and lowercase hklm each find nothing, even for a name that
    // exists; these tests only get matches from the HKLM\* form.
    for (const wchar_t* path : {L"HKLM", L"HKEY_LOCAL_MACHINE\\*", L"hklm\\*"}) {
        EXPECT_EQ(mgr.CheckUnInstallReg(path, L"", L"", L"", L"", L"", L"Unrelated", uninstall,
                                        date, keyPath, name, 0),
                  0)
            << path;
    }
    // With versionequal the display name alone does not produce a match.
    EXPECT_EQ(mgr.CheckUnInstallReg(L"HKLM\\*", L"", L"", L"", L"", L"versionequal", L"Unrelated",
                                    uninstall, date, keyPath, name, 0),
              0);

    // Pointers from before the rescan are gone; every flag is clear again.
    mgr.ReInitLocalSoftwareStatus();
    // All four records, HKCU's Tool Three included, are back in the unmatched list.
    EXPECT_EQ(mgr.GetUnParseSoftwareInfo().size(), 4u);
}

// A rule list matches only a record that satisfies every rule at once, so foo and pro select Foo
// Player Pro rather than the first Foo record.
TEST_F(LocalSoftMgrTest, RuleListMatchesOneRecordByEveryRule) {
    m.AddEntry(HKEY_LOCAL_MACHINE, L"P1", L"Foo Player", L"1.exe");
    m.AddEntry(HKEY_LOCAL_MACHINE, L"P2", L"Foo Player Pro", L"2.exe");
    m.CreateKey(HKEY_CURRENT_USER, kUninstall);
    ASSERT_EQ(mgr.__ParseLocalSoft(), 1);
    auto rule = [](const wchar_t* path, const wchar_t* operation, const wchar_t* value) {
        Kelvane::tagSoftwareExp exp;
        exp.path = path;
        exp.operation = operation;
        exp.value = value;
        return exp;
    };
    std::wstring uninstall, date, keyPath, name;
    const std::vector<Kelvane::tagSoftwareExp> rules = {rule(L"HKLM\\*", L"stringcontain", L"foo"),
                                                        rule(L"HKLM\\*", L"stringcontain", L"pro")};
    EXPECT_EQ(mgr.CheckUnInstallReg(rules, uninstall, date, keyPath, name, 1), 1);
    EXPECT_EQ(name, L"Foo Player Pro");
    // The first call claimed Foo Player Pro, so the same list finds nothing this time.
    EXPECT_EQ(mgr.CheckUnInstallReg(rules, uninstall, date, keyPath, name, 1), 0);
    // An empty rule list matches nothing.
    EXPECT_EQ(mgr.CheckUnInstallReg({}, uninstall, date, keyPath, name, 0), 0);
    // One malformed path, the bare HKLM, fails the whole list even though the other rule fits Foo
    // Player.
    EXPECT_EQ(mgr.CheckUnInstallReg({rule(L"HKLM\\*", L"", L"Foo Player"), rule(L"HKLM", L"", L"")},
                                    uninstall, date, keyPath, name, 0),
              0);
    // stringequal ignores case here, and the path names subkey P1, so this claims the last
    // unmatched record and the list is then empty.
    EXPECT_EQ(mgr.CheckUnInstallReg({rule(L"HKLM\\*\\P1", L"stringequal", L"foo player")},
                                    uninstall, date, keyPath, name, 1),
              1);
    EXPECT_TRUE(mgr.GetUnParseSoftwareInfo().empty());

    // A copy of a rule equals its source and outlives it.
    auto source = std::make_unique<Kelvane::tagSoftwareExp>(rule(L"HKLM\\*", L"x", L"y"));
    source->id = 4;
    source->group = 2;
    source->software_id = 99;
    source->format = L"%s\\a.exe";
    const Kelvane::tagSoftwareExp copy = *source;
    source.reset();
    EXPECT_EQ(copy.id, 4);
    EXPECT_EQ(copy.group, 2);
    EXPECT_EQ(copy.software_id, 99);
    EXPECT_EQ(copy.path, L"HKLM\\*");
    EXPECT_EQ(copy.format, L"%s\\a.exe");
}

// VisitRecords hands the callback the live record vector, so the pushed record appears in later
// queries after Alpha, and the caller never deletes it.
TEST_F(LocalSoftMgrTest, VisitorSharesTheListUnderTheLock) {
    m.AddEntry(HKEY_LOCAL_MACHINE, L"A", L"Alpha", L"a.exe");
    m.CreateKey(HKEY_CURRENT_USER, kUninstall);
    ASSERT_EQ(mgr.__ParseLocalSoft(), 1);
    mgr.VisitRecords([](std::vector<CLocalSoft*>& records) {
        auto* own = new CLocalSoft;
        own->displayName = L"Added By Caller";
        own->root = L"HKLM";
        records.push_back(own);
    });
    EXPECT_EQ(Names(mgr.GetUnParseSoftwareInfo()),
              (std::vector<std::wstring>{L"Alpha", L"Added By Caller"}));
    // The manager frees appended records like its own (the leak checker would tell).
}

// Three threads claim and read records while a fourth rescans thirty times, and then all are
// joined. The test expects no crash or hang, and a final rescan rebuilds all 40 records with no
// claims left.
TEST_F(LocalSoftMgrTest, RecordsAreSafeAcrossThreads) {
    for (int i = 0; i < 40; ++i) {
        m.AddEntry(HKEY_LOCAL_MACHINE, L"E" + std::to_wstring(i), L"Entry " + std::to_wstring(i),
                   L"e.exe", L"20240101");
    }
    m.CreateKey(HKEY_CURRENT_USER, kUninstall);
    ASSERT_EQ(mgr.__ParseLocalSoft(), 1);
    // Set once the rescans finish; the matchers loop until they see it, so their calls overlap
    // every rescan.
    std::atomic<bool> stop{false};
    std::thread rescanner([&] {
        for (int i = 0; i < 30; ++i) {
            mgr.ReInitLocalSoftwareStatus();
        }
        stop = true;
    });
    std::vector<std::thread> matchers;
    for (int t = 0; t < 3; ++t) {
        matchers.emplace_back([&] {
            std::wstring uninstall, date, keyPath, name;
            while (!stop) {
                mgr.CheckUnInstallReg(L"HKLM\\*", L"", L"", L"", L"", L"stringcontain", L"39",
                                      uninstall, date, keyPath, name, 1);
                mgr.GetUnParseSoftwareInfo();
            }
        });
    }
    rescanner.join();
    for (auto& thread : matchers) {
        thread.join();
    }
    // Matchers may claim Entry 39 after the thread's last rescan, so one more rescan clears that
    // claim before counting.
    mgr.ReInitLocalSoftwareStatus();
    EXPECT_EQ(mgr.GetUnParseSoftwareInfo().size(), 40u);
}

// The exported matcher answers from the singleton's records when told not to read the registry.
TEST(LocalSoftMgrSingletonTest, ExportedMatcherUsesTheRecords) {
    DetectMachine m;
    m.AddEntry(HKEY_LOCAL_MACHINE, L"S1", L"Solo App", L"C:\\Solo\\un.exe", L"20220304");
    m.CreateKey(HKEY_CURRENT_USER, kUninstall);
    std::wstring uninstall, date, keyPath, name;
    // Before InitLocalSoftMgr there is no instance, and the exported matcher returns 0 even though
    // the registry holds a match.
    ASSERT_EQ(CLocalSoftMgr::GetInstance(), nullptr);
    EXPECT_EQ(CheckUnInstallReg(L"HKLM\\*", L"DisplayName", L"", L"", L"", L"", L"Solo App",
                                uninstall, date, keyPath, name, 0, 0),
              0);

    InitLocalSoftMgr();
    CLocalSoftMgr* mgr = CLocalSoftMgr::GetInstance();
    ASSERT_NE(mgr, nullptr);
    // A second InitLocalSoftMgr keeps the same instance, and it needs a second destroy_instance
    // below to balance it.
    InitLocalSoftMgr();
    EXPECT_EQ(CLocalSoftMgr::GetInstance(), mgr);
    // Init and Uninit both report 1, and the records are filled by the explicit scan that follows.
    EXPECT_EQ(mgr->Init(), 1);
    EXPECT_EQ(mgr->Uninit(), 1);
    ASSERT_EQ(mgr->__ParseLocalSoft(), 1);
    // Records: formatted date; registry: the stored text.
    EXPECT_EQ(CheckUnInstallReg(L"HKLM\\*", L"displayNAME", L"", L"", L"", L"", L"solo app",
                                uninstall, date, keyPath, name, 0, 1),
              1);
    // The key name displayNAME and the value solo app still matched Solo App, and the final 1
    // claimed it for the next call.
    EXPECT_EQ(date, L"2022-03-04");
    EXPECT_EQ(CheckUnInstallReg(L"HKLM\\*", L"DisplayName", L"", L"", L"", L"", L"solo app",
                                uninstall, date, keyPath, name, 0, 1),
              0);  // already claimed
    // With the next-to-last argument 1 the registry is read instead. It still finds the claimed
    // app and returns InstallDate unchanged.
    EXPECT_EQ(CheckUnInstallReg(L"HKLM\\*", L"DisplayName", L"", L"", L"", L"stringequal",
                                L"solo app", uninstall, date, keyPath, name, 1, 1),
              1);
    EXPECT_EQ(date, L"20220304");

    // The first destroy_instance undoes only one of the two InitLocalSoftMgr calls, so the
    // instance survives; the second clears it.
    zu::design_pattern::singleton_ex<CLocalSoftMgr>::destroy_instance();
    EXPECT_EQ(CLocalSoftMgr::GetInstance(), mgr);
    zu::design_pattern::singleton_ex<CLocalSoftMgr>::destroy_instance();
    EXPECT_EQ(CLocalSoftMgr::GetInstance(), nullptr);
}

}  // namespace
