// Detection of installed catalogue software: from the Lua call LoadSoftwareExp until
// "SoftwareInstalledLoadComplete" has run, with the detection's waits at 0, against the same
// rules evaluated in one plain loop through the detection library (rescan of the uninstall
// entries, each software's rules, then each found software's version rows). 1,000 catalogue
// programs, three rules each and two versions of two rules each; 2,000 uninstall entries of
// which 100 belong to catalogue programs. The wall time of one pass with the designed waits is
// reported once.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "detect/expression.h"
#include "detect/local_soft_mgr.h"
#include "platform/testing/pump.h"
#include "platform/testing/scoped_machine.h"
#include "platform/utf.h"
#include "platform/win32.h"
#include "softmgr/lua_data_classes.h"
#include "softmgr/lua_zu_software_mgr.h"
#include "softmgr/software_mgr.h"
#include "storage/import/catalogue_builder.h"
#include "storage/import/tests/zip_writer.h"
#include "zulrt.h"

namespace {

constexpr char kKey[] = "{C4D19E27-5A3B-4e8d-9F06-71B2A8E3D45C}";
// Catalogue ids run from SoftwareId(0) = 1000 to SoftwareId(999) = 1999.
constexpr int kPrograms = 1000;
constexpr int kEntries = 2000;
// Uninstall entries 0 to 99 carry catalogue names and markers. Entries 100 to 1999 are other
// tools.
constexpr int kInstalled = 100;
// The rules' form of the uninstall root, with its HKLM prefix. SetValue writes the same keys
// through HKEY_LOCAL_MACHINE, with the prefix left off.
const std::string kUninstall = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Lines numbered from 1, each ended by "$$$", as the catalogue builder's input files are.
std::string Rows(int count, const std::function<std::string(int)>& row) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += std::to_string(i + 1) + "\t" + row(i) + "$$$\n";
    }
    return text;
}
std::string Name(int i) {
    return "Program " + std::to_string(i);
}
int SoftwareId(int i) {
    return 1000 + i;
}

// Creates the key if it is missing and writes a REG_SZ. The size counts the terminator in bytes,
// so "1.2" takes 8 bytes. An empty name sets the key's default value.
void SetValue(const std::wstring& path, const std::wstring& name, const std::wstring& text) {
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

struct World {
    platform::testing::ScopedMachine machine;
    ZULRT_ENV env = nullptr;
    ZULRT_RUNTIME runtime = nullptr;
    lua_State* L = nullptr;
    std::vector<Kelvane::tagSoftwareExp> rules;
    // Four rows per software: two versions, each with two rules.
    std::map<int, std::vector<SoftwareRecord>> versionRows;  // by software id

    World() {
        const std::wstring dataDir = platform::FromHostPath(machine.DriveC() + "/Data");
        const std::wstring profiles = platform::FromHostPath(machine.DriveC() + "/Profiles");
        SHCreateDirectoryExW(nullptr, dataDir.c_str(), nullptr);
        SHCreateDirectoryExW(nullptr, profiles.c_str(), nullptr);
        storage::testing::ZipEntries entries;
        // One category row, which every generated program names.
        entries.emplace_back("insert_all_softall_category.txt", "1\t1\tAll\t0\t1\t1\t1000$$$\n");
        entries.emplace_back(
            "insert_all_software.txt", Rows(kPrograms, [](int i) {
                return std::to_string(SoftwareId(i)) + "\t" + Name(i) +
                       "\t1033\t0\t1\tP\t0\treguninst\t" + kUninstall + Name(i) +
                       "\tDisplayVersion\t\t\t\t\tSummary\tHelp\t1\t1\t1\t\t\t\t\t" +
                       "http://x.invalid/i.png\t1\t1";
            }));
        entries.emplace_back(
            "insert_all_software_version.txt", Rows(2 * kPrograms, [](int n) {
                const int i = n / 2;
                // Version ids are SoftwareId * 10 + 1 or + 2. For n = 3, i = 1 gives software
                // 1001, version id 10012 and version text "1.1".
                const int v = SoftwareId(i) * 10 + n % 2 + 1;
                return std::to_string(v) + "\t" + std::to_string(SoftwareId(i)) + "\t" + Name(i) +
                       "\tRelease\t0\t1." + std::to_string(n % 2) + "\t0\t1\t255\tcid\t1000\t1\t" +
                       "http://x.invalid/s.exe\t2026-10-01\tsetup.exe\tsetup.exe /S\t1";
            }));
        std::string softwareRules;
        std::string versionRules;
        int ruleId = 0;
        int versionRuleId = 0;
        for (int i = 0; i < kPrograms; ++i) {
            const std::string id = std::to_string(SoftwareId(i));
            const std::string entry = kUninstall + Name(i);
            const std::string marker = "HKLM\\SOFTWARE\\Bench\\" + Name(i);
            // Three rules in group 1 per program: the uninstall entry's DisplayName contains the
            // name, the marker key exists, and DisplayVersion contains "1.".
            const std::string three[] = {
                "reguninst\t" + entry + "\tDisplayName\t\t\t\tstringcontain\t" + Name(i),
                "reg\t" + marker + "\t\t\t\t\tregexist\tx",
                "reguninst\t" + entry + "\tDisplayVersion\t\t\t\tstringcontain\t1.",
            };
            for (const std::string& rule : three) {
                ++ruleId;
                softwareRules += std::to_string(ruleId) + "\t" + std::to_string(ruleId) + "\t" +
                                 rule + "\t1\t" + id + "\t1$$$\n";
            }
            for (int k = 1; k <= 2; ++k) {
                // Uses the same ids, SoftwareId * 10 + k, as the version rows above, so version
                // k's rules belong to version row 10 * id + k.
                const std::string v = std::to_string(SoftwareId(i) * 10 + k);
                // Version k needs the key marker\vk to exist and the marker's Version to equal
                // "1.k".
                const std::string two[] = {
                    "reg\t" + marker + "\\v" + std::to_string(k) + "\t\t\t\t\tregexist\tx",
                    "reg\t" + marker + "\tVersion\t\t\t\tstringequal\t1." + std::to_string(k),
                };
                for (const std::string& row : two) {
                    ++versionRuleId;
                    versionRules += std::to_string(versionRuleId) + "\t" +
                                    std::to_string(versionRuleId) + "\t" + v + "\t" + row +
                                    "\t1\t0\t1$$$\n";
                }
            }
        }
        entries.emplace_back("insert_all_software_expression.txt", softwareRules);
        entries.emplace_back("insert_all_software_version_expression.txt", versionRules);
        const std::wstring zip = platform::FromHostPath(machine.DriveC() + "/catalogue.zip");
        storage::testing::WriteZip(zip, entries);
        std::wstring message;
        if (storage::RunCatalogueBuild(dataDir, kKey, zip, 1, message) != 0) {
            std::fprintf(stderr, "catalogue build failed: %s\n",
                         platform::WideToUtf8(message).c_str());
        }
        // The machine: catalogue programs 0..99 installed at version 1.2, then other programs.
        const std::wstring uninstall = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
        // Every entry gets DisplayName, UninstallString and DisplayVersion "1.2". Only entries
        // below kInstalled use a catalogue name.
        for (int e = 0; e < kEntries; ++e) {
            const std::wstring name =
                platform::Utf8ToWide(e < kInstalled ? Name(e) : "Other tool " + std::to_string(e));
            SetValue(uninstall + name, L"DisplayName", name);
            SetValue(uninstall + name, L"UninstallString", L"C:\\x\\uninst.exe");
            SetValue(uninstall + name, L"DisplayVersion", L"1.2");
            // The Version "1.2" and the \v2 key satisfy version 2's rules. With no \v1 key,
            // version 1 fails.
            if (e < kInstalled) {
                const std::wstring marker = L"SOFTWARE\\Bench\\" + name;
                SetValue(marker, L"Version", L"1.2");
                SetValue(marker + L"\\v2", L"", L"x");
            }
        }
        // The plain loop's copy of the rules, as the catalogue holds them.
        for (int i = 0; i < kPrograms; ++i) {
            const std::wstring entry = platform::Utf8ToWide(kUninstall + Name(i));
            const std::wstring marker = platform::Utf8ToWide("HKLM\\SOFTWARE\\Bench\\" + Name(i));
            const std::wstring name = platform::Utf8ToWide(Name(i));
            auto add = [&](const wchar_t* type, const std::wstring& path, const wchar_t* key,
                           const wchar_t* operation, const std::wstring& value) {
                Kelvane::tagSoftwareExp rule;
                rule.type = type;
                rule.path = path;
                rule.key = key;
                rule.operation = operation;
                rule.value = value;
                rule.group = 1;
                rule.software_id = SoftwareId(i);
                rules.push_back(rule);
            };
            add(L"reguninst", entry, L"DisplayName", L"stringcontain", name);
            add(L"reg", marker, L"", L"regexist", L"x");
            add(L"reguninst", entry, L"DisplayVersion", L"stringcontain", L"1.");
            for (int k = 1; k <= 2; ++k) {
                // r = 0 builds the key-exists rule and r = 1 the Version equality rule, in the
                // same order as the catalogue file.
                for (int r = 0; r < 2; ++r) {
                    SoftwareRecord row;
                    row.type = L"reg";
                    row.path = r == 0 ? marker + L"\\v" + std::to_wstring(k) : marker;
                    row.key = r == 0 ? L"" : L"Version";
                    row.operation = r == 0 ? L"regexist" : L"stringequal";
                    row.value = r == 0 ? L"x" : L"1." + std::to_wstring(k);
                    row.group = 1;
                    row.softverid = SoftwareId(i) * 10 + k;
                    versionRows[SoftwareId(i)].push_back(row);
                }
            }
        }

        CSoftwareMgr::SetFolders(dataDir, profiles);
        env = ZULRT_GetEnv(nullptr);
        runtime = ZULRT_GetRuntime(env, nullptr);
        L = ZULRT_GetLuaState(runtime);
        CLuaZuSoftwareMgr::Register(env);
        // Registered before the script, which looks up the manager and attaches the two callbacks.
        CLuaInstalledSoftwareData::Register(env);
        // The first callback counts loads. The second counts finished detections in done and keeps
        // its count argument in the global others.
        Run(R"(
mgr = ZUGetObject("Velmora.ZuSoftwareMgr")
loads, done = 0, 0
mgr:AttachSoftwareInstalledCallBack(0, function() loads = loads + 1 end,
                                    1, function(count) done = done + 1; others = count end)
)");
    }
    // Releases in reverse order of setup: the manager first, then the runtime and the environment.
    ~World() {
        CSoftwareMgr::Exit();
        ZULRT_ReleaseRunTime(runtime);
        ZULRT_ReleaseEnv(env);
    }

    void Run(const char* text) {
        luaL_loadstring(L, text);
        ZULRT_LuaCall(L, 0, 0, L"bench");
        lua_settop(L, 0);
    }
    // lua_tointeger gives 0 for a global that is still nil, such as others before the first
    // completion.
    int Global(const char* name) {
        lua_getglobal(L, name);
        const int value = static_cast<int>(lua_tointeger(L, -1));
        lua_pop(L, 1);
        return value;
    }
    // One pass from the Lua call to its completion; false when it did not complete.
    bool Pass() {
        // loads is reset on every pass, so the "installed" counter reflects only the last pass.
        // Waiting on done growing past its earlier value ends the wait at this pass's completion.
        const int before = Global("done");
        Run("loads = 0; mgr:LoadSoftwareExp()");
        return platform::testing::PumpUntil([&] { return Global("done") > before; },
                                            std::chrono::seconds(600));
    }
};

World& TheWorld() {
    static World world;
    return world;
}

// A default DetectionTimings carries the designed waits. Passing false zeroes the four waits
// before they are handed to the manager.
void SetWaits(bool designed) {
    DetectionTimings timings;
    if (!designed) {
        timings.scanStepMs = 0;
        timings.pollMs = 0;
        timings.idleMs = 0;
        timings.afterItemMs = 0;
    }
    CSoftwareMgr::GetInstance()->SetDetectionTimings(timings);
}

void BM_LoadSoftwareExp(benchmark::State& state) {
    World& world = TheWorld();
    // Zero waits, so the timing measures the detection work and not its pauses.
    SetWaits(false);
    for (auto _ : state) {
        if (!world.Pass()) {
            state.SkipWithError("the detection did not complete");
            return;
        }
    }
    // Read after the last pass. "installed" can be set beside BM_PlainLoop's count, which is 100
    // when all entries 0 to 99 are found.
    state.counters["installed"] = world.Global("loads");
    state.counters["others"] = world.Global("others");
}
BENCHMARK(BM_LoadSoftwareExp)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same work in one loop: rescan, every software's rules (uninstall-entry rules by display
// name together, the others one by one), then each found software's versions.
void BM_PlainLoop(benchmark::State& state) {
    World& world = TheWorld();
    CLocalSoftMgr* library = CLocalSoftMgr::GetInstance();
    int found = 0;
    for (auto _ : state) {
        // The rescan of the uninstall entries runs inside the timing on every iteration, as the
        // Lua path's pass also rescans.
        library->ReInitLocalSoftwareStatus();
        // Groups the rules by software id. The ordered map visits ids from 1000 upward.
        std::map<int, std::vector<const Kelvane::tagSoftwareExp*>> bySoftware;
        for (const auto& rule : world.rules) {
            bySoftware[rule.software_id].push_back(&rule);
        }
        found = 0;
        for (const auto& [softwareId, rules] : bySoftware) {
            std::vector<Kelvane::tagSoftwareExp> byName;
            // Starts true, so a software with no per-rule checks goes straight to the batched
            // DisplayName check.
            bool holds = true;
            std::wstring uninstall, date, keyPath, display;
            for (const auto* rule : rules) {
                // DisplayName rules are collected and checked together through the library after
                // the others.
                if (rule->type == L"reguninst" && rule->key == L"DisplayName") {
                    byName.push_back(*rule);
                    continue;
                }
                // Every other rule is checked on its own, and the first one that fails ends this
                // software's checks.
                if (rule->type == L"reguninst") {
                    holds = CheckUnInstallReg(rule->path, rule->key, rule->extract, rule->format,
                                              rule->verb, rule->operation, rule->value, uninstall,
                                              date, keyPath, display, 0, 1) == 1;
                } else {
                    // A mutable copy is passed, so whatever the call does to its path argument
                    // leaves the stored rule as it was.
                    std::wstring path = rule->path;
                    std::wstring matched;
                    holds = DetermineExpression(rule->type, path, rule->key, rule->extract,
                                                rule->format, rule->verb, rule->operation,
                                                rule->value, matched) == 1;
                }
                if (!holds) {
                    break;
                }
            }
            // The software counts as found only if its own rules held and the batched name check
            // returns 1.
            if (!holds ||
                library->CheckUnInstallReg(byName, uninstall, date, keyPath, display, 1) != 1) {
                continue;
            }
            ++found;
            // Groups version rows by version id. The ordered map tries 10 * id + 1 before 10 * id
            // + 2.
            std::map<int, std::vector<const SoftwareRecord*>> versions;
            for (const auto& row : world.versionRows[softwareId]) {
                versions[row.softverid].push_back(&row);
            }
            // For an installed program, version 10 * id + 1 fails on its missing \v1 key, and 10 *
            // id + 2 matches.
            for (const auto& [softverId, rows] : versions) {
                bool all = true;
                for (const auto* row : rows) {
                    std::wstring path = row->path;
                    std::wstring matched;
                    all = DetermineExpression(row->type, path, row->key, row->extract, row->format,
                                              row->verb, row->operation, row->value, matched) == 1;
                    if (!all) {
                        break;
                    }
                }
                // The first version whose rules all hold is taken, and the rest are skipped.
                if (all) {
                    benchmark::DoNotOptimize(softverId);
                    break;
                }
            }
        }
        // Called at the end of every iteration, so its cost is timed as well.
        library->GetUnParseSoftwareInfo();
    }
    // The count from the last iteration.
    state.counters["installed"] = found;
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass with the designed waits (2 ms per software scanned, 80 ms per software taken).
void BM_LoadSoftwareExpDesignedWaits(benchmark::State& state) {
    World& world = TheWorld();
    // Restores the designed waits for this pass alone.
    SetWaits(true);
    for (auto _ : state) {
        if (!world.Pass()) {
            state.SkipWithError("the detection did not complete");
            return;
        }
    }
    // Zeroes the waits again so any later pass runs without them.
    SetWaits(false);
}
// A single pass, because every wait makes one pass long.
BENCHMARK(BM_LoadSoftwareExpDesignedWaits)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
