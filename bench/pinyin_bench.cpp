// Sorting 100,000 mixed Chinese and ASCII names with ComparePinyin against a plain wcscmp
// sort of the same names in the same run. Prints the pinyin/wcscmp time ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "download/core/views/pinyin.h"
#include "utility/text.h"

namespace {

// Names sorted in each iteration, and also the item count both benchmarks report per iteration.
constexpr int kNames = 100000;

// A character of GB2312 levels 1 and 2 (areas 16 to 87).
wchar_t ChineseCharacter(std::mt19937& random) {
    // The first byte is area plus 160 (176 to 247) and the second is position plus 160 (161 to
    // 249). For example, area 16 and position 1 give the bytes 176 and 161.
    std::uniform_int_distribution<int> area(16, 87);
    std::uniform_int_distribution<int> position(1, 89);
    const char bytes[2] = {static_cast<char>(area(random) + 160),
                           static_cast<char>(position(random) + 160)};
    std::wstring text;
    zu::text::gbk_to_utf16(bytes, 2, text);
    // Only the first UTF-16 unit of the conversion is kept, and '?' stands in when the conversion
    // yields nothing.
    return text.empty() ? L'?' : text[0];
}

// Names of 2 to 12 characters: about half Chinese, some ASCII, some mixed, with shared
// prefixes so that comparisons go past the first character.
const std::vector<std::wstring>& Names() {
    // Built once, on the first call, and shared by both benchmarks. The fixed seed gives every run
    // the same names in the same order.
    static const std::vector<std::wstring> names = [] {
        std::mt19937 random(20240601);
        std::uniform_int_distribution<int> length(2, 12);
        std::uniform_int_distribution<int> kind(0, 3);
        std::uniform_int_distribution<int> letter(0, 61);
        const char* const alphabet =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        const std::vector<std::wstring> prefixes = {L"", L"setup_", L"\u4E2D\u6587", L"Kelvane "};
        std::vector<std::wstring> out;
        out.reserve(kNames);
        for (int i = 0; i < kNames; ++i) {
            // Kinds 0 and 1 give all-Chinese names, which is about half of them. Kind 2 puts a
            // Chinese character at even positions with ASCII between. Kind 3 gives all-ASCII
            // names.
            const int k = kind(random);
            // Prefixes are taken in turn by index, so every fourth name starts the same way (the
            // empty prefix included), and comparisons must run past the prefix.
            std::wstring name = prefixes[static_cast<std::size_t>(i) % prefixes.size()];
            const int n = length(random);
            for (int c = 0; c < n; ++c) {
                // For kind 2 with n = 4, positions 0 and 2 are Chinese and positions 1 and 3 are
                // drawn from the 62-character alphabet.
                const bool chinese = k == 0 || k == 1 || (k == 2 && c % 2 == 0);
                name += chinese ? ChineseCharacter(random)
                                : static_cast<wchar_t>(alphabet[letter(random)]);
            }
            out.push_back(std::move(name));
        }
        return out;
    }();
    return names;
}

// Orders names by raw wchar_t values. Each iteration copies the unsorted names before sorting, so
// both benchmarks pay the same copy inside their timing.
void BM_WcscmpSort(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::wstring> names = Names();
        std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
            return std::wcscmp(a.c_str(), b.c_str()) < 0;
        });
        // Keeps the sorted vector observable so the sort cannot be dropped.
        benchmark::DoNotOptimize(names.data());
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}

// The same copy and sort, ordered by the sign of ComparePinyin.
void BM_PinyinSort(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<std::wstring> names = Names();
        std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
            return download::ComparePinyin(a, b) < 0;
        });
        benchmark::DoNotOptimize(names.data());
    }
    state.SetItemsProcessed(state.iterations() * kNames);
}

BENCHMARK(BM_WcscmpSort)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PinyinSort)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Console output plus the ratio of the pinyin sort's time to the wcscmp sort's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Prints first, then records the adjusted real time of each non-aggregate run under its
    // function name. With repetitions, each repetition overwrites the one before, so the last is
    // kept.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Aggregate) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // operator[] yields 0 for a benchmark that did not run, for example one left out by a
        // filter, and the check below then prints nothing. Times of 20 ms and 90 ms print "4.5x".
        const double plain = times_["BM_WcscmpSort"];
        const double pinyin = times_["BM_PinyinSort"];
        if (plain > 0 && pinyin > 0) {
            std::printf("pinyin/wcscmp sort time: %.1fx\n", pinyin / plain);
        }
    }

  private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Takes the benchmark flags out of argv before the runs. The reporter is then passed as the
    // display reporter.
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
