// Packing a 3000 x 3000 detector image: its size in bits per pixel and the
// time it takes, against the test packer's greedy layout and against zstd
// (levels 3 and 19) on the raw pixels, all in one run.
#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/encoder.hpp"
#include "crunch/testing/collect.hpp"
#include "crunch/testing/packer.hpp"

namespace {

constexpr int kX = 3000;
constexpr int kY = 3000;
constexpr std::size_t kPixels = std::size_t{kX} * kY;

const std::vector<std::int16_t> &image() {
  static const std::vector<std::int16_t> pixels =
      spot::crunch::testing::detector_image(kX, kY, 400, 2024);
  return pixels;
}

void report(benchmark::State &state, std::size_t bytes) {
  state.counters["bits_per_pixel"] = 8.0 * static_cast<double>(bytes) / kPixels;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
}

void BM_Pack(benchmark::State &state) {
  image(); // made outside the timed loop
  // The bytes are kept from one pass to the next: memory allocated once.
  spot::crunch::testing::Collected out;
  for (auto _ : state) {
    out.all.clear();
    spot::crunch::pack_image(image().data(), kX, kY, out);
    benchmark::ClobberMemory();
  }
  report(state, out.all.size());
}

// The whole crunch_save: header, packing, a new file in the temporary
// folder (page cache) and the rename.
void BM_CrunchSave(benchmark::State &state) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("crunch_save_bench_" + std::to_string(getpid()) + ".pck"))
                               .string();
  for (auto _ : state) {
    if (crunch_save(path.c_str(), image().data(), kX, kY) != 0) state.SkipWithError("crunch_save failed");
  }
  report(state, std::filesystem::file_size(path));
  std::filesystem::remove(path);
}

void BM_GreedyPacker(benchmark::State &state) {
  std::size_t size = 0;
  for (auto _ : state) {
    const std::vector<std::uint8_t> packed = spot::crunch::testing::pack_image(image(), kX, kY);
    size = packed.size();
    benchmark::DoNotOptimize(packed.data());
  }
  report(state, size);
}

// zstd at `level` on the raw pixels (2 bytes each).
void BM_Zstd(benchmark::State &state) {
  const int level = static_cast<int>(state.range(0));
  const std::size_t raw = kPixels * sizeof(std::int16_t);
  std::vector<char> out(ZSTD_compressBound(raw));
  ZSTD_CCtx *context = ZSTD_createCCtx();
  std::size_t size = 0;
  for (auto _ : state) {
    size = ZSTD_compressCCtx(context, out.data(), out.size(), image().data(), raw, level);
    if (ZSTD_isError(size)) state.SkipWithError(ZSTD_getErrorName(size));
    benchmark::ClobberMemory();
  }
  ZSTD_freeCCtx(context);
  report(state, size);
}

BENCHMARK(BM_Pack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrunchSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GreedyPacker)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zstd)->Arg(3)->Unit(benchmark::kMillisecond);
// Level 19 is for the size; one pass takes seconds.
BENCHMARK(BM_Zstd)->Arg(19)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
