// What the benchmarks that compare pairs share: a reporter that keeps each
// benchmark's time (the median when repeated), and a private home for the
// settings they write.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/TempDir.hpp"

namespace tavelo::bench {

class PairedRuns : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (run.error_occurred || run.iterations == 0) continue;
      const double perUnit = run.time_unit == benchmark::kMicrosecond   ? 1e3
                             : run.time_unit == benchmark::kMillisecond ? 1e6
                                                                        : 1.0;
      nanoseconds_[run.run_name.function_name] = run.GetAdjustedRealTime() * perUnit;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Both times of a pair, or false when one of them did not run.
  bool pair(const std::string& first, const std::string& second, double& firstNs, double& secondNs) const {
    const auto a = nanoseconds_.find(first);
    const auto b = nanoseconds_.find(second);
    if (a == nanoseconds_.end() || b == nanoseconds_.end()) return false;
    firstNs = a->second;
    secondNs = b->second;
    return true;
  }

 private:
  std::map<std::string, double> nanoseconds_;
};

// Runs the benchmarks the command line selects through `reporter`, then
// leaves a blank line before the comparisons.
inline void runBenchmarks(int& argc, char** argv, PairedRuns& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("\n");
}

// A fresh home and configuration folder for this process and its children,
// removed when it goes.
inline std::unique_ptr<testing::TempDir> privateHome() {
  auto home = std::make_unique<testing::TempDir>();
  ::setenv("HOME", home->path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home->path() / ".config").c_str(), 1);
  return home;
}

}  // namespace tavelo::bench
