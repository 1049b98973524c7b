// optcut per call on spot boxes of the usual sizes, beside the literal
// transcription of the documented steps on the same spots.
#include <benchmark/benchmark.h>

#include <map>

#include "host/testing/host_call.hpp"
#include "optcut/optcut.h"
#include "optcut/testing/reference.hpp"

using namespace spot::optcut::testing;

namespace {

// A fixed set of spots of one box size, so that every run sees the same
// mixture of scan lengths.
std::vector<spots::Spot> &spots_of_side(int side) {
  static std::map<int, std::vector<spots::Spot>> cache;
  auto &set = cache[side];
  if (set.empty()) {
    std::mt19937 rng(static_cast<unsigned>(side));
    for (int k = 0; k < 64; ++k) set.push_back(spots::make(side, side, rng));
  }
  return set;
}

void BM_optcut(benchmark::State &state) {
  auto &set = spots_of_side(static_cast<int>(state.range(0)));
  std::size_t k = 0;
  for (auto _ : state) {
    spots::Spot &s = set[k]; // optcut only reads the profile
    int print = 0;
    float cutoff = 0.0f;
    spot::optcut::SpotModel &m = s.model;
    spot::host::call(optcut, s.profile, m.peak, m.background_pixels, m.background, m.zero,
               m.background_factor, m.signal_factor, print, s.xsize, s.ysize, cutoff);
    benchmark::DoNotOptimize(cutoff);
    k = (k + 1) % set.size();
  }
}
BENCHMARK(BM_optcut)->Arg(15)->Arg(31)->Arg(61);

void BM_literal_optcut(benchmark::State &state) {
  const auto &set = spots_of_side(static_cast<int>(state.range(0)));
  std::size_t k = 0;
  for (auto _ : state) {
    const spots::Spot &s = set[k];
    const spot::optcut::SpotModel &m = s.model;
    spot::optcut::Choice c = literal::optcut(s.profile.data(), m.peak, m.background_pixels,
                                       m.background, m.zero, m.background_factor,
                                       m.signal_factor, s.xsize, s.ysize);
    benchmark::DoNotOptimize(c);
    k = (k + 1) % set.size();
  }
}
BENCHMARK(BM_literal_optcut)->Arg(15)->Arg(31)->Arg(61);

} // namespace
