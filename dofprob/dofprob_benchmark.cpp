// ext_dofprob over a realistic mix of inputs, beside the literal
// transcription of the documented steps on the same inputs.
#include <benchmark/benchmark.h>

#include "dofprob/dofprob.h"
#include "dofprob/testing/reference.hpp"
#include "host/testing/host_call.hpp"

using namespace spot::dofprob::testing;

namespace {

const std::vector<std::pair<float, float>> &mix() {
  static const auto pairs = chi2_inputs::realistic(4096, 2024);
  return pairs;
}

void BM_ext_dofprob(benchmark::State &state) {
  const auto &pairs = mix();
  std::size_t k = 0;
  for (auto _ : state) {
    float chi2 = pairs[k].first, dof = pairs[k].second, p = 0.0f;
    spot::host::call(ext_dofprob, chi2, dof, p);
    benchmark::DoNotOptimize(p);
    k = (k + 1) % pairs.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ext_dofprob);

void BM_literal_dofprob(benchmark::State &state) {
  const auto &pairs = mix();
  std::size_t k = 0;
  for (auto _ : state) {
    float p = literal::ext_dofprob(pairs[k].first, pairs[k].second);
    benchmark::DoNotOptimize(p);
    k = (k + 1) % pairs.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_literal_dofprob);

} // namespace
