// A console reporter that also keeps the real time of each benchmark run by name, so a
// benchmark program can print the ratio of its own path to its reference after the runs.
// With --benchmark_repetitions the median of the repetitions stands for the benchmark, so a
// ratio taken on a busy machine can be steadied by running with, for example,
// --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (auto& run : runs) {
            if (run.run_type != Run::RT_Aggregate) {
                times[run.benchmark_name()] = run.GetAdjustedRealTime();
            } else if (run.aggregate_name == "median") {
                // Reported after the repetitions it sums up, so it replaces the last one.
                times[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace bench
