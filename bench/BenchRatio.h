// Shared by the benchmarks that measure against a reference tool in the same
// run: repetitions interleaved by default, so that a figure and its reference
// are taken under the same conditions on a machine whose load swings, and the
// median real time of each benchmark for the ratio printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tn_bench {

// Shows the usual table and keeps each repetition's real time per iteration.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0 || r.error_occurred) continue;
      times_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
    }
  }
  // The median of the benchmark's repetitions, in its time unit; 0 when it did not run.
  double median(const std::string& function) const {
    auto it = times_.find(function);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

// Runs the benchmarks, 9 repetitions of at least 0.5 s each, interleaved,
// unless flags on the command line say otherwise; then prints the ratios.
inline int RunWithRatios(int argc, char** argv, const std::function<void(const MedianReporter&)>& printRatios) {
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=9", interleave = "--benchmark_enable_random_interleaving=true",
              minTime = "--benchmark_min_time=0.5";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  args.push_back(minTime.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);  // later flags win
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printRatios(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace tn_bench
