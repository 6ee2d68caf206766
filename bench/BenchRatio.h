// Shared by the benchmarks that measure against a reference tool in the same
// run: repetitions interleaved by default, so that a figure and its reference
// are taken under the same conditions on a machine whose load swings, and the
// median real time of each benchmark for the ratio printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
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
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  size_t samples(const std::string& function) const {
    auto it = times_.find(function);
    return it == times_.end() ? 0 : it->second.size();
  }
  // "  what: 123.4 ms, find 61.7 ms (medians of 5 and 5): 2.00x (goal <= 2.0x)",
  // or why not; a goal of 0 prints none. Both benchmarks in milliseconds.
  void printRatio(const std::string& what, const std::string& measured, const std::string& referenceLabel,
                  const std::string& reference, double goal = 0) const {
    double ours = median(measured), ref = median(reference);
    if (ours <= 0 || ref <= 0) {
      printf("  %s: no ratio, a benchmark did not run\n", what.c_str());
      return;
    }
    printf("  %s: %.1f ms, %s %.1f ms (medians of %zu and %zu): %.2fx", what.c_str(), ours, referenceLabel.c_str(),
           ref, samples(measured), samples(reference), ours / ref);
    if (goal > 0) printf(" (goal <= %.1fx)", goal);
    printf("\n");
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

// Runs the benchmarks, 9 repetitions (or as many as given) of at least 0.5 s
// each, interleaved, unless flags on the command line say otherwise; then
// prints the ratios.
inline int RunWithRatios(int argc, char** argv, const std::function<void(const MedianReporter&)>& printRatios,
                         int repetitionCount = 9) {
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=" + std::to_string(repetitionCount), interleave = "--benchmark_enable_random_interleaving=true",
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
