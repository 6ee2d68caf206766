// The console table, plus each benchmark's median real time per iteration,
// so that a benchmark can print its ratio to a reference measured in the same
// run; and the default flags under which both are taken interleaved.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchratio {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !r.error_occurred)
        times_[r.run_name.str()].push_back(r.GetAdjustedRealTime());
  }
  // The median real time per iteration of a benchmark (its full run name), 0 when it did not run.
  double median(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  size_t samples(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0 : it->second.size();
  }
  // "  what: 123.4 ms, find 61.7 ms (medians of 5 and 5): 2.00x (goal <= 2.0x)",
  // or why not; a goal of 0 prints none. measured and reference are full run names.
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

// Runs the benchmarks with repetitions interleaved at random, so that each
// figure and its reference are taken under the same load; flags given on the
// command line come later and win. Then calls ratios with the reporter.
template <class F>
int RunWithRatios(int argc, char** argv, const char* repetitions, F&& ratios) {
  std::vector<char*> args = {argv[0]};
  std::string reps = std::string("--benchmark_repetitions=") + repetitions,
              interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(reps.data());
  args.push_back(interleave.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("\nRatios, from the medians of this run (real time per iteration):\n");
  ratios(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchratio
