// The detection library at catalogue scale, on a machine folder made here:
//  - the full uninstall scan over 500, 1000 and 2000 entries, against a plain enumeration that
//    reads the same values through the registry functions;
//  - 5000 detection rows (registry, named and scanned uninstall entries, files, extracts) over
//    the same machines, against reading each row's registry value alone;
//  - both again with a registry write before every pass, so that each pass reads the lists anew.
// Counters give the time per entry and per rule; the ratios are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "detect/expression.h"
#include "detect/local_soft_mgr.h"
#include "detect/registry_value.h"
#include "detect/software_exp.h"
#include "platform/testing/scoped_machine.h"
#include "platform/win32.h"

namespace {

// The row count per pass is fixed whatever the entry count; the per_rule counters divide by it.
constexpr int kRules = 5000;
// This list is enumerated under HKLM by the plain reference, and the constructor also creates it
// empty under HKCU.
const wchar_t kUninstall[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Backslashes and double quotes get a backslash, as quoted registry-file values need; for example,
// C:\Apps becomes C:\\Apps.
std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A machine with `entries` uninstall entries under HKLM, 200 vendor keys and 100 program
// folders, written as a registry file in one go.
class BenchMachine {
  public:
    // The whole registry text is built in one string and written once, instead of through one
    // registry call per value.
    explicit BenchMachine(int entries) : entries_(entries) {
        std::string reg =
            "WINE REGISTRY Version 2\n;; All keys relative to REGISTRY\\\\Machine\n\n"
            "#arch=win64\n\n";
        for (int i = 0; i < entries; ++i) {
            const std::string n = std::to_string(i);
            // Entries are named E0 … E(entries-1); keys and values carry doubled backslashes
            // because the file escapes them.
            reg += "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\E" + n +
                   "] 1700000000\n";
            reg += "\"DisplayName\"=\"Entry " + n + " Suite\"\n";
            reg += "\"UninstallString\"=\"" +
                   Escaped("\"C:\\Apps\\A" + std::to_string(i % 100) + "\\uninst.exe\" /S") +
                   "\"\n";
            // DisplayVersion is 1.(i%10).i; for example, entry 123 gives 1.3.123. Only entry 0
            // gives 1.0.0, the value the named-version rows compare against.
            reg += "\"DisplayVersion\"=\"1." + std::to_string(i % 10) + "." + n + "\"\n";
            reg += "\"InstallDate\"=\"20240101\"\n";
            reg += "\"InstallLocation\"=\"" + Escaped("C:\\Apps\\A" + std::to_string(i % 100)) +
                   "\"\n\n";
        }
        // 200 vendor keys, each with Version 2.v.0 and Path pointing at folder A(v%100), so
        // vendors 5 and 105 share A5.
        for (int v = 0; v < 200; ++v) {
            reg += "[Software\\\\Vendor" + std::to_string(v) + "\\\\App] 1700000000\n";
            reg += "\"Version\"=\"2." + std::to_string(v) + ".0\"\n";
            reg += "\"Path\"=\"" + Escaped("C:\\Apps\\A" + std::to_string(v % 100)) + "\"\n\n";
        }
        // The registry text is written as system.reg in the scoped machine's folder, which
        // machine_ already owns because members are built before the constructor body runs.
        std::ofstream(std::filesystem::path(machine_.Folder()) / "system.reg") << reg;
        // Each of the 100 folders holds uninst.exe and an app.exe of 1000+a bytes. Only A0's
        // app.exe is exactly 1000 bytes.
        for (int a = 0; a < 100; ++a) {
            const auto folder =
                std::filesystem::path(machine_.DriveC()) / ("Apps/A" + std::to_string(a));
            std::filesystem::create_directories(folder);
            std::ofstream(folder / "uninst.exe") << "uninstaller";
            std::ofstream(folder / "app.exe") << std::string(1000 + a, 'x');
        }
        // The HKCU uninstall key is created and left empty, so the user list exists but holds no
        // entries.
        HKEY key = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, kUninstall, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr);
        RegCloseKey(key);
    }

    // The catalogue rows: a mix of the sources and operations.
    std::vector<Kelvane::tagSoftwareExp> Rules() const {
        std::vector<Kelvane::tagSoftwareExp> rules;
        for (int i = 0; i < kRules; ++i) {
            Kelvane::tagSoftwareExp r;
            // e = 7i mod entries spreads the named rows over every entry; with 500 entries, row
            // 100 names E200.
            const int e = (i * 7) % entries_;
            const std::wstring v = std::to_wstring(i % 200);
            const std::wstring a = std::to_wstring(i % 100);
            switch (i % 20) {
                // This is the only row shape with path HKLM\* and no entry name: one row in 20, or
                // 250 of 5000. BM_DetermineExpressionNoScan drops exactly these.
                case 0:  // uninstall scan by display name
                    r = {i,
                         L"reguninst",
                         L"HKLM\\*",
                         L"DisplayName",
                         L"",
                         L"",
                         L"",
                         L"stringequal",
                         L"Entry " + std::to_wstring(e) + L" Suite",
                         0,
                         i};
                    break;
                case 1:
                case 2:
                case 3:
                case 4:
                // Compares with 1.0.0, which only E0 carries, so most of these rows do not hold.
                case 5:  // named uninstall entry, version
                    r = {i,
                         L"reguninst",
                         L"HKLM\\*\\E" + std::to_wstring(e),
                         L"DisplayVersion",
                         L"",
                         L"",
                         L"",
                         L"versionequal",
                         L"1.0.0",
                         0,
                         i};
                    break;
                case 6:
                case 7:
                case 8:
                case 9:  // registry value, version
                    r = {i,
                         L"reg",
                         L"HKLM\\SOFTWARE\\Vendor" + v + L"\\App",
                         L"Version",
                         L"",
                         L"",
                         L"",
                         L"versionequal",
                         L"2." + v + L".0",
                         0,
                         i};
                    break;
                case 10:
                case 11:  // key exists
                    r = {i,
                         L"reg",
                         L"HKLM\\SOFTWARE\\Vendor" + v + L"\\App",
                         L"",
                         L"",
                         L"",
                         L"",
                         L"regexist",
                         L"",
                         0,
                         i};
                    break;
                case 12:
                case 13:
                // The format joins the Path value with app.exe, a file every A folder contains.
                case 14:  // install folder joined with a file name
                    r = {i,
                         L"reg",
                         L"HKLM\\SOFTWARE\\Vendor" + v + L"\\App",
                         L"Path",
                         L"",
                         L"%s\\\\app.exe",
                         L"",
                         L"fileexist",
                         L"",
                         0,
                         i};
                    break;
                case 15:
                // The size of app.exe beside the uninstaller is compared with 1000, which holds
                // only for entries whose folder is A0.
                case 16:  // uninstall program's folder, file size
                    r = {i,
                         L"reguninst",
                         L"HKLM\\*\\E" + std::to_wstring(e),
                         L"UninstallString",
                         L"",
                         L"%s\\..\\app.exe",
                         L"filesize",
                         L"intequal",
                         L"1000",
                         0,
                         i};
                    break;
                // Cases 17 to 19: the extract pattern is applied to DisplayVersion, and the result
                // is compared with 1.(i%100).
                default:  // extract
                    r = {i,
                         L"reguninst",
                         L"HKLM\\*\\E" + std::to_wstring(e),
                         L"DisplayVersion",
                         L"{\\z\\.\\z}",
                         L"",
                         L"",
                         L"stringequal",
                         L"1." + a,
                         0,
                         i};
                    break;
            }
            rules.push_back(r);
        }
        return rules;
    }

  private:
    // Declared before entries_ and built first, so the machine's folder and drive exist when the
    // constructor body writes into them.
    platform::testing::ScopedMachine machine_;
    int entries_;
};

void BM_FullScan(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    BenchMachine machine(entries);
    std::size_t listed = 0;
    for (auto _ : state) {
        // A new manager every pass keeps any earlier listing from carrying over. Only the size
        // from the last pass is kept for the check.
        CLocalSoftMgr mgr;
        mgr.__ParseLocalSoft();
        listed = mgr.GetUnParseSoftwareInfo().size();
    }
    // A scan that lists more or fewer entries than were written is reported as an error rather
    // than as a valid time.
    if (listed != static_cast<std::size_t>(entries)) {
        state.SkipWithError("scan listed a wrong number of entries");
    }
    // A rate per iteration, inverted, gives seconds per entry: 2 ms per pass over 500 entries
    // reads as 4 µs.
    state.counters["per_entry"] = benchmark::Counter(
        entries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Reference: enumerate the same entries and read the same five values, nothing else.
void BM_PlainEnumeration(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    BenchMachine machine(entries);
    for (auto _ : state) {
        vestibar::ScopedKey list;
        list.Open(HKEY_LOCAL_MACHINE, kUninstall);
        std::wstring name;
        // Enumeration stops at the first index for which EnumSubkeyName returns false.
        for (DWORD i = 0; vestibar::EnumSubkeyName(list.get(), i, name); ++i) {
            vestibar::ScopedKey entry;
            // Each entry is opened by its full path from HKLM, not relative to the list key.
            entry.Open(HKEY_LOCAL_MACHINE, (std::wstring(kUninstall) + L"\\" + name).c_str());
            std::wstring value;
            for (const wchar_t* v : {L"UninstallString", L"DisplayName", L"DisplayVersion",
                                     L"InstallDate", L"InstallLocation"}) {
                vestibar::ReadRegString(entry.get(), v, value);
            }
            // The last value read is kept alive so the compiler cannot drop the reads.
            benchmark::DoNotOptimize(value);
        }
    }
    state.counters["per_entry"] = benchmark::Counter(
        entries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DetermineExpression(benchmark::State& state) {
    BenchMachine machine(static_cast<int>(state.range(0)));
    const auto rules = machine.Rules();
    int held = 0;
    for (auto _ : state) {
        // held is reset each pass, so the counter reports how many rows held in one pass, not a
        // sum over all passes.
        held = 0;
        for (const auto& r : rules) {
            // A fresh copy of the row's path is made for every call, so whatever the call does to
            // path never reaches the next pass.
            std::wstring path = r.path;
            std::wstring matched;
            held += DetermineExpression(r.type, path, r.key, r.extract, r.format, r.verb,
                                        r.operation, r.value, matched);
        }
    }
    state.counters["per_rule"] = benchmark::Counter(
        kRules, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["held"] = held;
}

// The same rows without the uninstall scans, whose cost follows the number of entries.
void BM_DetermineExpressionNoScan(benchmark::State& state) {
    BenchMachine machine(static_cast<int>(state.range(0)));
    auto rules = machine.Rules();
    // Drops the 250 whole-list scan rows and keeps 4750. The counter below divides by rules.size()
    // for that reason.
    std::erase_if(rules, [](const Kelvane::tagSoftwareExp& r) { return r.path == L"HKLM\\*"; });
    for (auto _ : state) {
        for (const auto& r : rules) {
            std::wstring path = r.path;
            std::wstring matched;
            benchmark::DoNotOptimize(DetermineExpression(r.type, path, r.key, r.extract, r.format,
                                                         r.verb, r.operation, r.value, matched));
        }
    }
    state.counters["per_rule"] = benchmark::Counter(
        static_cast<double>(rules.size()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Reference: read each row's registry value alone (no scan, no file, no comparison).
void BM_PlainRuleReads(benchmark::State& state) {
    BenchMachine machine(static_cast<int>(state.range(0)));
    const auto rules = machine.Rules();
    for (auto _ : state) {
        for (const auto& r : rules) {
            std::wstring value;
            // The same rows, one value read each, with no scan, file check or comparison.
            benchmark::DoNotOptimize(vestibar::ReadExpressionRegValue(r.path, r.key, value));
        }
    }
    state.counters["per_rule"] = benchmark::Counter(
        kRules, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// A registry write before each pass, so that every pass reads the uninstall lists afresh: the
// cost of the first pass after a change.
void TouchRegistry() {
    // The counter goes up on every call, so each write stores a value the registry did not hold
    // before.
    static DWORD counter = 0;
    ++counter;
    HKEY key = nullptr;
    // Vendor0\App exists on the bench machine, so this opens it. If creation fails, the write is
    // skipped without notice.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor0\\App", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) == ERROR_SUCCESS) {
        RegSetValueExW(key, L"Touched", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&counter),
                       sizeof(counter));
        RegCloseKey(key);
    }
}

void BM_FullScanAfterWrite(benchmark::State& state) {
    const int entries = static_cast<int>(state.range(0));
    BenchMachine machine(entries);
    for (auto _ : state) {
        // The write runs with timing paused, so only the reads that follow it are timed.
        state.PauseTiming();
        TouchRegistry();
        state.ResumeTiming();
        CLocalSoftMgr mgr;
        mgr.__ParseLocalSoft();
        benchmark::DoNotOptimize(mgr.GetUnParseSoftwareInfo().size());
    }
}

void BM_DetermineExpressionAfterWrite(benchmark::State& state) {
    BenchMachine machine(static_cast<int>(state.range(0)));
    const auto rules = machine.Rules();
    for (auto _ : state) {
        state.PauseTiming();
        TouchRegistry();
        state.ResumeTiming();
        for (const auto& r : rules) {
            std::wstring path = r.path;
            std::wstring matched;
            benchmark::DoNotOptimize(DetermineExpression(r.type, path, r.key, r.extract, r.format,
                                                         r.verb, r.operation, r.value, matched));
        }
    }
}

// Three sizes let the growth line compare 500 with 2000 entries.
BENCHMARK(BM_FullScan)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainEnumeration)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetermineExpression)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetermineExpressionNoScan)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRuleReads)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);
// The after-write runs cover only 500 and 2000 entries, the sizes their closing lines read.
BENCHMARK(BM_FullScanAfterWrite)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetermineExpressionAfterWrite)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);

// Collects the real time per iteration of each run (in its unit, ms) for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Stores the adjusted real time per iteration in the run's unit (ms here), keyed by
            // the full name such as BM_FullScan/500. A later run with the same name overwrites an
            // earlier one.
            seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Missing names read as 0, which the guards below use to skip a line.
        auto get = [&](const std::string& name) {
            auto it = seconds_.find(name);
            return it == seconds_.end() ? 0.0 : it->second;
        };
        for (const char* n : {"500", "1000", "2000"}) {
            const std::string arg = std::string("/") + n;
            const double scan = get("BM_FullScan" + arg), plain = get("BM_PlainEnumeration" + arg);
            const double rules = get("BM_DetermineExpression" + arg);
            const double reads = get("BM_PlainRuleReads" + arg);
            const double noScan = get("BM_DetermineExpressionNoScan" + arg);
            // The guard covers the two divisors; a missing scan or rule run prints 0.
            if (plain > 0 && reads > 0) {
                std::printf(
                    "entries %-5s scan/plain enumeration %.2f (goal <= 1.10)  5000 rules %.1f ms "
                    "(goal < 100)  rules/plain reads %.2f  rules without scans/plain reads %.2f\n",
                    n, scan / plain, rules, rules / reads, noScan / reads);
            }
        }
        // 2000/500 = 4, so growth in proportion to the entries gives x4, the stated limit.
        const double s500 = get("BM_FullScan/500"), s2000 = get("BM_FullScan/2000");
        const double r500 = get("BM_DetermineExpression/500");
        const double r2000 = get("BM_DetermineExpression/2000");
        if (s500 > 0 && r500 > 0) {
            std::printf(
                "growth 500 -> 2000 entries: scan x%.2f, 5000 rules x%.2f (goal: linear, <= x4)\n",
                s2000 / s500, r2000 / r500);
        }
        for (const char* n : {"500", "2000"}) {
            const std::string arg = std::string("/") + n;
            const double scan = get("BM_FullScanAfterWrite" + arg);
            // The after-write scan is divided by the plain enumeration without a write at the same
            // size.
            const double plain = get("BM_PlainEnumeration" + arg);
            const double rules = get("BM_DetermineExpressionAfterWrite" + arg);
            if (scan > 0 && plain > 0 && rules > 0) {
                std::printf(
                    "entries %-5s after a registry write: scan/plain enumeration %.2f  5000 rules "
                    "%.1f ms\n",
                    n, scan / plain, rules);
            }
        }
    }

  private:
    // Holds the adjusted real time per benchmark name, in the run's own unit.
    std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
