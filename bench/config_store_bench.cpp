// zu::config::config: 100 section removals (and 100 item removals) in a store of 1,000,000
// sections, against the same removals from a std::map of the same names, the floor any index
// pays. The ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "utility/config.h"

namespace {

// A million sections make every removal search a large index; the map benchmark below holds the
// same million names, so the printed ratio shows what the store adds on top of a keyed erase.
constexpr int kSections = 1000000;
constexpr int kRemovals = 100;

std::wstring SectionName(int i) {
    return L"section" + std::to_wstring(i);
}

// The names removed in one iteration, spread over the whole store.
std::vector<std::wstring> Victims() {
    std::vector<std::wstring> names;
    for (int i = 0; i < kRemovals; ++i) {
        // The step is kSections / kRemovals = 10000, giving section7, section10007, …
        // section990007, all below a million. Every removal therefore hits an existing section.
        names.push_back(SectionName(i * (kSections / kRemovals) + 7));
    }
    return names;
}

void BM_RemoveSections_Store(benchmark::State& state) {
    zu::config::config store;
    for (int i = 0; i < kSections; ++i) {
        store.set_string(SectionName(i), L"key", L"value");
    }
    const std::vector<std::wstring> names = Victims();
    // Only the removals are timed. The re-inserts run with timing paused, so each iteration starts
    // again from the full store of a million sections.
    for (auto _ : state) {
        for (const std::wstring& name : names) {
            benchmark::DoNotOptimize(store.del_section(name));
        }
        state.PauseTiming();
        for (const std::wstring& name : names) {
            store.set_string(name, L"key", L"value");
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoveSections_Store)->Unit(benchmark::kMillisecond);

void BM_RemoveItems_Store(benchmark::State& state) {
    zu::config::config store;
    for (int i = 0; i < kSections; ++i) {
        // Every key sits in the single section "one", so each del_item searches a million items
        // inside one section rather than a million sections.
        store.set_string(L"one", SectionName(i), L"value");
    }
    const std::vector<std::wstring> names = Victims();
    for (auto _ : state) {
        for (const std::wstring& name : names) {
            benchmark::DoNotOptimize(store.del_item(L"one", name));
        }
        state.PauseTiming();
        for (const std::wstring& name : names) {
            store.set_string(L"one", name, L"value");
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoveItems_Store)->Unit(benchmark::kMillisecond);

void BM_RemoveSections_Map(benchmark::State& state) {
    // Each name maps to one string, so erase here pays only for the ordered lookup and node
    // removal, with no section or item structure.
    std::map<std::wstring, std::wstring> map;
    for (int i = 0; i < kSections; ++i) {
        map.emplace(SectionName(i), L"key=value");
    }
    const std::vector<std::wstring> names = Victims();
    for (auto _ : state) {
        for (const std::wstring& name : names) {
            benchmark::DoNotOptimize(map.erase(name));
        }
        state.PauseTiming();
        for (const std::wstring& name : names) {
            map.emplace(name, L"key=value");
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoveSections_Map)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double store = reporter.times["BM_RemoveSections_Store"];
    const double items = reporter.times["BM_RemoveItems_Store"];
    const double map = reporter.times["BM_RemoveSections_Map"];
    // The ratio line is printed only when the map run gave a positive time, so the division never
    // sees zero.
    if (map > 0) {
        std::printf("store sections / map = %.1f, store items / map = %.1f\n", store / map,
                    items / map);
    }
    benchmark::Shutdown();
    return 0;
}
