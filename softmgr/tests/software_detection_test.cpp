// Detection of catalogue software on the sample catalogue: installed programs given by uninstall
// entries and program files with version resources in the test's machine folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/pe_builder.h"
#include "support/sample_catalogue.h"

namespace {

using softmgr::testing::SampleCatalogueTest;

constexpr wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Lua: every installed event as one line of its values.
constexpr char kInstalledHelpers[] = R"(
loads = {}
completes = {}
function onload(...) loads[#loads + 1] = describe(...) end
function oncomplete(count, list)
  local parts = {tostring(count)}
  for _, o in ipairs(list or {}) do
    parts[#parts + 1] = table.concat({o:GetInstalledSoftVerID(), o:GetInstalledSoftwareID(),
      o:GetInstalledSoftName(), o:GetInstalledSoftVersion(), o:GetInstalledSoftSummmary(),
      o:GetInstalledSoftCategName(), o:GetInstalledSoftUpdateTime(),
      o:GetInstalledSoftUnInstallCmd(), o:GetInstalledSoftRegPath(),
      tostring(o:GetInstalledSoftScore()), tostring(o:GetInstalledSoftSize())}, "|")
  end
  completes[#completes + 1] = table.concat(parts, " ")
end
cookies = {mgr:AttachSoftwareInstalledCallBack("SoftwareInstalledLoad", onload,
                                               1, oncomplete)}
)";

class SoftwareDetectionTest : public SampleCatalogueTest {
  protected:
    void SetUp() override {
        SampleCatalogueTest::SetUp();
        CLuaInstalledSoftwareData::Register(env_);
        ASSERT_TRUE(Run(kInstalledHelpers));
        DetectionTimings fast;
        fast.scanStepMs = 0;
        fast.pollMs = 1;
        fast.idleMs = 1;
        fast.afterItemMs = 0;
        CSoftwareMgr::GetInstance()->SetDetectionTimings(fast);
        // The category names come from the category cache.
        ASSERT_TRUE(Run("mgr:LoadAllSoftwareCategory(answer('categories'), 0)"));
        ASSERT_TRUE(WaitSeen(1));
    }

    void AddEntry(const std::wstring& name, const std::wstring& version = L"") {
        const std::wstring path = std::wstring(kUninstall) + L"\\" + name;
        SetValue(path, L"DisplayName", name);
        SetValue(path, L"UninstallString", L"C:\\Program Files\\" + name + L"\\uninst.exe");
        SetValue(path, L"InstallDate", L"20260102");
        if (!version.empty()) {
            SetValue(path, L"DisplayVersion", version);
        }
    }
    static void SetValue(const std::wstring& path, const std::wstring& name,
                         const std::wstring& text) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    // A program file with a version resource, as the sample's version rules look for it.
    void AddProgram(const std::string& folder, const std::string& file,
                    const std::string& version) {
        platform::testing::PeVersionInfo info;
        info.fileVersion = version;
        platform::testing::BuildPeWithVersion(
            machine_.DriveC() + "/Program Files/" + folder + "/" + file, info);
    }

    int Count(const char* table) {
        lua_getglobal(L_, table);
        const int count = static_cast<int>(lua_objlen(L_, -1));
        lua_pop(L_, 1);
        return count;
    }
    std::vector<std::string> Lines(const char* table) {
        std::vector<std::string> lines;
        lua_getglobal(L_, table);
        for (int i = 1; i <= static_cast<int>(lua_objlen(L_, -1)); ++i) {
            lua_rawgeti(L_, -1, i);
            lines.emplace_back(lua_tostring(L_, -1));
            lua_pop(L_, 1);
        }
        lua_pop(L_, 1);
        return lines;
    }
    bool WaitCompletes(int count) {
        return platform::testing::PumpUntil([&] { return Count("completes") >= count; },
                                            std::chrono::seconds(30));
    }
    // A catalogue round trip after everything asked so far: no late answer of an earlier
    // request is still on its way.
    void Settle() {
        const int before = SeenCount();
        ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('settle'), 0)"));
        ASSERT_TRUE(WaitSeen(before + 1));
    }
};

TEST_F(SoftwareDetectionTest, InstalledProgramsAndUnknownOnes) {
    AddEntry(L"Ambervale Browser", L"3.2.4");
    AddProgram("Ambervale Browser", "ambervale.exe", "3.2.4.0");
    AddEntry(L"Skylark Mail", L"5.0.2");
    AddProgram("Skylark Mail", "skylark.exe", "5.0.2.0");
    AddEntry(L"Puddleby Tool", L"0.3");

    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(1));
    Settle();
    std::vector<std::string> loads = Lines("loads");
    std::sort(loads.begin(), loads.end());
    ASSERT_EQ(loads.size(), 2u);
    // Ambervale Browser's 3.2.4: 15 MiB, revision 4; Skylark Mail's 5.0.2: 8 MiB.
    EXPECT_EQ(loads[0],
              "0 1 1012 101 Ambervale Browser 3.2.4 4 Light web browser with tabs 15728640 8.5 "
              "http://catalogue.example.invalid/icons/101.png Internet "
              "C:\\Program Files\\Ambervale Browser\\uninst.exe 2026-01-02 "
              "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Ambervale Browser "
              "2026-10-05 1 255");
    EXPECT_EQ(loads[1].substr(0, 36), "0 1 1021 102 Skylark Mail 5.0.2 2 Ma");
    const std::vector<std::string> completes = Lines("completes");
    ASSERT_EQ(completes.size(), 1u);
    const std::string& complete = completes[0];
    ASSERT_EQ(complete.substr(0, 3), "1 -") << complete;
    const int id = std::stoi(complete.substr(2));
    EXPECT_EQ(complete, "1 " + std::to_string(id) + "|" + std::to_string(id) +
                            "|Puddleby Tool|0.3|暂无简介|其它|未知|"
                            "C:\\Program Files\\Puddleby Tool\\uninst.exe|"
                            "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Puddleby "
                            "Tool|5|0");

    // A second load gives the unknown program the next lower identifier.
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(2));
    EXPECT_EQ(Lines("completes")[1].substr(0, 2 + std::to_string(id - 1).size() + 1),
              "1 " + std::to_string(id - 1) + "|");
    EXPECT_EQ(Count("loads"), 4);
}

TEST_F(SoftwareDetectionTest, EveryProgramMatchedOrNoneInstalledGivesZero) {
    // Nothing installed: the completion follows the scan, exactly once.
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(1));
    Settle();
    EXPECT_EQ(Lines("completes"), std::vector<std::string>{"0"});
    EXPECT_EQ(Count("loads"), 0);

    AddEntry(L"Ambervale Browser");
    AddProgram("Ambervale Browser", "ambervale.exe", "3.1.0.0");
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(2));
    Settle();
    EXPECT_EQ(Lines("completes"), (std::vector<std::string>{"0", "0"}));
    // Of the two versions only the older file version holds.
    ASSERT_EQ(Count("loads"), 1);
    EXPECT_EQ(Lines("loads")[0].substr(0, 20), "0 1 1011 101 Amberva");
}

TEST_F(SoftwareDetectionTest, SecondLoadDuringAPassCompletesOnce) {
    AddEntry(L"Ambervale Browser");
    AddProgram("Ambervale Browser", "ambervale.exe", "3.2.4.0");
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp(); mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(1));
    // One more load after the first pass started: its threads are stopped and joined.
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(2));
    Settle();
    EXPECT_EQ(Lines("completes"), (std::vector<std::string>{"0", "0"}));
    EXPECT_LE(Count("loads"), 2);
    EXPECT_GE(Count("loads"), 1);
}

// Rules of their own: software 101 has only a rule with an empty value; 102 a failing first
// group and a holding second one; 103 and 104 name the same uninstall entry by display name.
TEST_F(SoftwareDetectionTest, FullScanGroupsEmptyValuesAndClaimedEntries) {
    SetValue(L"SOFTWARE\\Velmora\\Present", L"Mark", L"1");
    AddEntry(L"Shared Tool", L"7.7");
    ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('open'), 1)"));
    ASSERT_TRUE(WaitSeen(2));
    const std::string uninstallAll =
        "'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*'";
    ASSERT_TRUE(Sql(
        "delete from software_expression;"
        "insert into software_expression values "
        "(1, 'reg', 'HKLM\\SOFTWARE\\Velmora\\Present', '', '', '', '', 'regexist', '', 1, 101),"
        "(2, 'reg', 'HKLM\\SOFTWARE\\Velmora\\Missing', '', '', '', '', 'regexist', 'x', 1, 102),"
        "(3, 'reg', 'HKLM\\SOFTWARE\\Velmora\\Present', '', '', '', '', 'regexist', 'x', 2, 102),"
        "(4, 'reguninst', " +
        uninstallAll +
        ", 'DisplayName', '', '', '', 'stringcontain', "
        "'Shared Tool', 1, 103),"
        "(5, 'reguninst', " +
        uninstallAll +
        ", 'displayname', '', '', '', 'stringcontain', "
        "'Shared Tool', 1, 104);"));
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(1));
    Settle();
    const std::map<int, DetectionResultRecord> results =
        CSoftwareMgr::GetInstancePtr()->DetectionResults();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results.count(102), 1u);
    ASSERT_EQ(results.count(103), 1u);
    EXPECT_EQ(results.at(103).display_name, L"Shared Tool");
    // The claimed entry is no longer unknown.
    EXPECT_EQ(Lines("completes"), std::vector<std::string>{"0"});
    // No version file exists: both raise the software alone (second value 0), 103 with the
    // version its uninstall entry gives, 102 (found without an entry) with none.
    std::vector<std::string> loads = Lines("loads");
    std::sort(loads.begin(), loads.end());
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].substr(0, 30), "0 0 1021 102 Skylark Mail   Ma") << loads[0];
    EXPECT_EQ(loads[1].substr(0, 33), "0 0 1032 103 Shared Tool 7.7  Fil") << loads[1];
}

TEST_F(SoftwareDetectionTest, FailedAndEmptyLookupsStillComplete) {
    AddEntry(L"Ambervale Browser");
    AddProgram("Ambervale Browser", "ambervale.exe", "3.2.4.0");
    AddEntry(L"Skylark Mail");
    ASSERT_TRUE(Run("mgr:LoadDBVersion(answer('open'), 1)"));
    ASSERT_TRUE(WaitSeen(2));
    // Software 101 has no catalogue row: the information of its version 1012 finds nothing.
    ASSERT_TRUE(Sql("delete from software where software_id = 101;"));
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(1));
    Settle();
    // Skylark Mail holds with none of its versions and is raised alone.
    ASSERT_EQ(Count("loads"), 1) << ::testing::PrintToString(Lines("loads"));
    EXPECT_EQ(CSoftwareMgr::GetInstancePtr()->PendingSoftverIds(), std::vector<int>{1012});
    EXPECT_EQ(Lines("loads")[0].substr(0, 16), "0 0 1021 102 Sky");

    // Without the versions table the version rows and the top versions fail to load: the
    // pass completes all the same, with the first failure (E_FAIL) in place of the count.
    ASSERT_TRUE(Sql("drop table software_versions;"));
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(2));
    EXPECT_EQ(Lines("completes"), (std::vector<std::string>{"0", std::to_string(E_FAIL)}));
    EXPECT_EQ(Count("loads"), 1);
}

TEST_F(SoftwareDetectionTest, InstalledChecksFromLua) {
    AddEntry(L"Ambervale Browser");
    AddProgram("Ambervale Browser", "ambervale.exe", "3.2.4.0");
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(1));
    ASSERT_TRUE(
        Run("mgr:CheckSoftwareInstalledBySoftverID(1012, answer('v1012'), 1)"
            "mgr:CheckSoftwareInstalledBySoftverID(1011, answer('v1011'), 2)"
            "mgr:CheckSoftwareInstalledBySoftwareID(101, answer('s101'), 3)"
            "mgr:CheckSoftwareInstalledBySoftwareID(102, {QuerySoftverInstalledComplete ="
            " answer('s102')}, 4)"));
    ASSERT_TRUE(WaitSeen(5));
    std::vector<std::string> seen = Seen();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
              (std::vector<std::string>{"v1012: mgr 1 0", "v1011: mgr 2 1", "s101: mgr 3 0",
                                        "s102: mgr 4 1"}));
    // The installed version was kept as pending and its software's rules asked for.
    EXPECT_EQ(CSoftwareMgr::GetInstancePtr()->PendingSoftverIds().back(), 1012);
}

TEST_F(SoftwareDetectionTest, AttachGivesOneCookiePerAttachedPair) {
    ASSERT_TRUE(
        Run("seen[#seen + 1] = describe(#cookies, cookies[1] ~= cookies[2])"
            "seen[#seen + 1] = describe(mgr:AttachSoftwareInstalledCallBack("
            "'SoftwareInstalledLoad', onload) ~= nil)"
            "seen[#seen + 1] = describe(select('#', mgr:AttachSoftwareInstalledCallBack("
            "'SoftwareInstalledLoad', onload, 'NoSuchEvent', onload)))"
            "seen[#seen + 1] = describe(select('#', mgr:AttachSoftwareInstalledCallBack("
            "'NoSuchEvent', onload)))"));
    const std::vector<std::string> seen = Seen();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end()),
              (std::vector<std::string>{"2 true", "true", "1", "0"}));
}

// The group rule and the version detection on small rule sets; each row reads one registry key.
TEST_F(SoftwareDetectionTest, GroupRuleAndVersionOrder) {
    SetValue(L"SOFTWARE\\Velmora\\Present", L"Mark", L"1");
    const std::wstring present = L"HKLM\\SOFTWARE\\Velmora\\Present";
    const std::wstring absent = L"HKLM\\SOFTWARE\\Velmora\\None";
    auto version = [&](bool holds, int group, int softverId) {
        SoftwareRecord row;
        row.type = L"reg";
        row.path = holds ? present : absent;
        row.operation = L"regexist";
        row.value = L"x";
        row.group = group;
        row.softverid = softverId;
        return row;
    };
    CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr();
    struct Case {
        const char* what;
        std::vector<std::pair<bool, int>> rows;  // holds, group
        int installed;
    };
    const Case cases[] = {
        {"first group fails, second holds", {{false, 1}, {true, 2}}, 1},
        {"one failing row fails its group", {{true, 1}, {false, 1}}, 0},
        {"groups in ascending order", {{true, 3}, {false, 1}}, 1},
        {"no rows", {}, 0},
    };
    for (const Case& c : cases) {
        std::vector<Kelvane::tagSoftwareExp> rules;
        std::vector<SoftwareRecord> rows;
        for (const auto& [holds, group] : c.rows) {
            Kelvane::tagSoftwareExp rule;
            rule.type = L"reg";
            rule.path = holds ? present : absent;
            rule.operation = L"regexist";
            rule.value = L"x";
            rule.group = group;
            rule.software_id = 7;
            rules.push_back(rule);
            rows.push_back(version(holds, group, 5));
        }
        EXPECT_EQ(manager->IsSoftwareInstalled(rules), c.installed) << c.what;
        EXPECT_EQ(manager->CheckVersionInstalled(5, rows, 0), c.installed) << c.what;
    }

    // Versions: 31 fails on one row (its other row holds, in another group); 32 and 33 hold.
    const size_t pendingBefore = manager->PendingSoftverIds().size();
    manager->DetectVersionList(9, {version(true, 1, 33), version(true, 1, 32), version(true, 2, 31),
                                   version(false, 1, 31)});
    EXPECT_EQ(manager->PendingSoftverIds().size(), pendingBefore + 1);
    EXPECT_EQ(manager->PendingSoftverIds().back(), 32);
    EXPECT_EQ(manager->VersionToSoftware().at(32), 9);
}

TEST_F(SoftwareDetectionTest, OneVersionCheckReadsTheRegistryWhenAsked) {
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(1));
    // Written after the library read its list.
    AddEntry(L"Late Tool");
    SoftwareRecord row;
    row.type = L"reguninst";
    row.path = std::wstring(L"HKLM\\") + kUninstall + L"\\Late Tool";
    row.key = L"DisplayName";
    row.operation = L"stringcontain";
    row.value = L"Late Tool";
    row.group = 1;
    row.softverid = 77;
    CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr();
    EXPECT_EQ(manager->CheckVersionInstalled(77, {row}, 0), 0);
    EXPECT_EQ(manager->CheckVersionInstalled(77, {row}, 1), 1);
}

TEST_F(SoftwareDetectionTest, VersionInformationValues) {
    ASSERT_TRUE(Run("mgr:LoadSoftwareExp()"));
    ASSERT_TRUE(WaitCompletes(1));
    CSoftwareMgr* manager = CSoftwareMgr::GetInstancePtr();
    struct Case {
        const wchar_t* name;
        long long size;
        int found;
        const char* expected;  // the first six values, or null for no event
    };
    const Case cases[] = {
        {L"Big", 5000000000LL, 1, "0 1 4 3 Big 1.0 r  705032704"},
        {L"", 10, 1, nullptr},
        {L"Lost", 10, 0, nullptr},
    };
    int expectedLoads = 0;
    for (const Case& c : cases) {
        manager->OnSoftwareInfoBySoftverIdResult(c.found, 4, 3, c.name, L"1.0", L"r", L"", c.size,
                                                 2.5, L"", 99, L"", 0, 0);
        if (c.expected != nullptr) {
            ++expectedLoads;
            ASSERT_EQ(Count("loads"), expectedLoads);
            EXPECT_EQ(Lines("loads").back().substr(0, std::string(c.expected).size()), c.expected);
        }
        EXPECT_EQ(Count("loads"), expectedLoads);
    }
}

}  // namespace
