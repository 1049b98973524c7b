// spotimage check, info and info --header-only over 100 detector frames of
// 3000 x 3000 in the page cache, with one job and with two.  The frames are
// written into a scratch folder under the temporary folder before the timing
// (four different images, each copied 25 times) and removed at the end.
// info decodes as check does and adds a pass for the pixel range; compare
// them in one run with --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/testing/packer.hpp"
#include "host/testing/files.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kFrames = 100;
constexpr int kImages = 4;
constexpr int kX = 3000, kY = 3000;

class Frames {
public:
  Frames() {
    for (int i = 0; i < kImages; ++i) {
      const std::vector<std::int16_t> image = spot::crunch::testing::detector_image(kX, kY, 400, i + 1);
      if (crunch_save(frame(i).c_str(), image.data(), kX, kY) != 0) std::abort();
    }
    for (int i = kImages; i < kFrames; ++i) fs::copy_file(frame(i % kImages), frame(i));
    for (int i = 0; i < kFrames; ++i) names_.append(1, ' ').append(frame(i));
  }

  // "spotimage COMMAND -j JOBS" over every frame, quiet.
  std::string command(const char *command, int jobs) const {
    return std::string(SPOTIMAGE_PROGRAM) + " " + command + " -j " + std::to_string(jobs) + names_ +
           " >/dev/null 2>&1";
  }

private:
  std::string frame(int i) const { return (dir_ / ("frame_" + std::to_string(i) + ".pck")).string(); }

  spot::host::ScratchFolder dir_{"spotimage-bench"};
  std::string names_;
};

const Frames &frames() {
  static const Frames made;
  return made;
}

void run_over_frames(benchmark::State &state, const char *what) {
  const std::string command = frames().command(what, static_cast<int>(state.range(0)));
  if (std::system(command.c_str()) != 0) state.SkipWithError("spotimage failed"); // into the cache
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("spotimage failed");
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(kFrames), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Check(benchmark::State &state) { run_over_frames(state, "check"); }
void BM_Info(benchmark::State &state) { run_over_frames(state, "info"); }
void BM_InfoHeaderOnly(benchmark::State &state) { run_over_frames(state, "info --header-only"); }

BENCHMARK(BM_Check)->ArgName("jobs")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Info)->ArgName("jobs")->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InfoHeaderOnly)->ArgName("jobs")->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
