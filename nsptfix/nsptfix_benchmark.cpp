// nsptfix beside `cat FILE > /dev/null` and beside the literal fgets/sscanf/
// printf program, on a generated 200 MB reflection list with 1% NSPT records.
// The goal is nsptfix within 3 x cat.  The machine is shared and noisy, so
// each iteration runs cat and then nsptfix, and the counter x_cat is the
// ratio of their times within the run; cat_ms is cat's time per iteration.
//   build/bench/nsptfix_benchmark --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "host/testing/files.hpp"
#include "nsptfix/testing/literal_nsptfix.hpp"

using namespace spot::nsptfix::testing;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kListBytes = 200'000'000;

// Integration-style lines: indices, positions, intensity, sigma, flags;
// every hundredth line on average an NSPT record, the count at the end.
void write_list(const fs::path &path) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> index(-40, 40), percent(0, 99), flag(0, 3);
  std::uniform_real_distribution<double> pos(0.0, 3000.0), intensity(-50.0, 90000.0);
  std::FILE *f = std::fopen(path.c_str(), "w");
  std::fprintf(f, "REFLECTION LIST generated for the benchmark\n");
  std::size_t bytes = 0;
  long lines = 0;
  while (bytes < kListBytes) {
    int n = percent(rng) == 0
                ? std::fprintf(f, "NSPT %d %d %d %d %d\n", 0, index(rng) + 40, flag(rng), 7, 9)
                : std::fprintf(f, "%4d%4d%4d%9.2f%9.2f%11.1f%9.1f%3d\n", index(rng), index(rng),
                               index(rng), pos(rng), pos(rng), intensity(rng),
                               intensity(rng) / 300.0, flag(rng));
    bytes += n;
    ++lines;
  }
  std::fprintf(f, "REFLECTION COUNT %ld\n", lines);
  std::fclose(f);
}

using spot::host::read_file;

std::string program_command(const fs::path &list) {
  return NSPTFIX_PROGRAM " '" + list.string() + "'";
}

// The list, generated once per run in a folder removed at exit, after a check that
// nsptfix, given the file or a pipe, writes exactly what the literal program
// writes.
class BenchList {
public:
  static const fs::path &path() {
    static BenchList list;
    return list.path_;
  }

private:
  BenchList() {
    write_list(path_);
    const fs::path ours = folder_ / "list.nsptfix", literal = folder_ / "list.literal";
    std::FILE *out = std::fopen(literal.c_str(), "w");
    literal_nsptfix(path_.c_str(), out);
    std::fclose(out);
    const std::string expected = read_file(literal);
    bool same = true;
    for (const std::string &command :
         {program_command(path_), "cat '" + path_.string() + "' | " NSPTFIX_PROGRAM " -"}) {
      int status = std::system((command + " > '" + ours.string() + "'").c_str());
      same = same && status == 0 && read_file(ours) == expected;
    }
    if (!same) {
      std::fprintf(stderr, "nsptfix and the literal program disagree on %s\n", path_.c_str());
      std::exit(1);
    }
  }

  spot::host::ScratchFolder folder_{"nsptfix-bench"};
  fs::path path_ = folder_ / "list.txt";
};

double seconds_to_run(const std::string &command) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(std::system(command.c_str()));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The command's time, measured right after cat's on the same list.
void run_against_cat(benchmark::State &state, const std::string &command) {
  const std::string cat = "cat '" + BenchList::path().string() + "' > /dev/null";
  double cat_total = 0, command_total = 0;
  for (auto _ : state) {
    cat_total += seconds_to_run(cat);
    const double seconds = seconds_to_run(command);
    command_total += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["cat_ms"] =
      benchmark::Counter(cat_total * 1e3, benchmark::Counter::kAvgIterations);
  state.counters["x_cat"] = command_total / cat_total;
  state.SetBytesProcessed(state.iterations() * fs::file_size(BenchList::path()));
}

void BM_nsptfix(benchmark::State &state) {
  run_against_cat(state, program_command(BenchList::path()) + " > /dev/null");
}

// The same list through a pipe: read once and kept in a temporary file.
void BM_nsptfix_pipe(benchmark::State &state) {
  run_against_cat(state,
                  "cat '" + BenchList::path().string() + "' | " NSPTFIX_PROGRAM " - > /dev/null");
}

void BM_literal_nsptfix(benchmark::State &state) {
  const fs::path &list = BenchList::path();
  std::FILE *null = std::fopen("/dev/null", "w");
  for (auto _ : state) benchmark::DoNotOptimize(literal_nsptfix(list.c_str(), null));
  std::fclose(null);
  state.SetBytesProcessed(state.iterations() * fs::file_size(list));
}

BENCHMARK(BM_nsptfix)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_nsptfix_pipe)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_literal_nsptfix)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
