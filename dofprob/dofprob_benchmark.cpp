// ext_dofprob over a realistic mix of inputs, beside the literal
// transcription of the documented steps on the same inputs and beside the
// same steps with no term array (the series alone, the bound that matters).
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

float host_dofprob(float chi2, float dof) {
  float p = 0.0f;
  spot::host::call(ext_dofprob, chi2, dof, p);
  return p;
}

template <float (*Dofprob)(float, float)> void BM_Dofprob(benchmark::State &state) {
  const auto &pairs = mix();
  std::size_t k = 0;
  for (auto _ : state) {
    float p = Dofprob(pairs[k].first, pairs[k].second);
    benchmark::DoNotOptimize(p);
    k = (k + 1) % pairs.size();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Dofprob<host_dofprob>)->Name("BM_ext_dofprob");
BENCHMARK(BM_Dofprob<literal::ext_dofprob<literal::g_series_without_array>>)
    ->Name("BM_literal_dofprob_without_array");
BENCHMARK(BM_Dofprob<literal::ext_dofprob<>>)->Name("BM_literal_dofprob");

} // namespace
