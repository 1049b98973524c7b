// The raw readers on a 3000 x 3000 image in the page cache, next to the
// floor they are held to: a plain block fread and a simple widening loop.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "host/testing/files.hpp"
#include "host/testing/host_call.hpp"
#include "host/testing/stdout.hpp"
#include "rawread/rawread.h"

namespace {

constexpr std::int32_t kSide = 3000;
constexpr std::int32_t kPixels = kSide * kSide;
constexpr std::int32_t kHeaderBytes = 512; // skipped through the offset
constexpr std::int32_t kBlockValues = 65536;

// The image file, written once, removed at exit.  Pixels are a noisy
// background with about one in a hundred anywhere up to 65535.
class Image {
public:
  Image() {
    std::mt19937 gen(7);
    std::string bytes(kHeaderBytes + 2 * std::size_t{kPixels}, '\0');
    for (std::int32_t i = 0; i < kPixels; ++i) {
      const std::uint32_t v = gen() % 100 ? 100 + gen() % 200 : gen() % 65536;
      bytes[kHeaderBytes + 2 * i] = static_cast<char>(v & 0xFF);
      bytes[kHeaderBytes + 2 * i + 1] = static_cast<char>(v >> 8);
    }
    spot::host::write_file(path(), bytes);
  }
  std::string path() const { return (folder_ / "image.raw").string(); }

private:
  spot::host::ScratchFolder folder_{"rawread-bench"};
};

const Image &image() {
  static const Image instance;
  return instance;
}

void report(benchmark::State &state) {
  state.SetItemsProcessed(state.iterations() * kPixels);
  state.SetBytesProcessed(state.iterations() * kPixels * std::int64_t{2});
}

void raw_reader(benchmark::State &state, HostEntry *reader, float scale) {
  spot::host::TestString name(image().path());
  std::vector<std::int32_t> out(kPixels);
  std::int32_t count = kPixels, offset = kHeaderBytes;
  spot::host::QuietStdout quiet; // each call names its file
  for (auto _ : state) {
    if (reader == iq_swap)
      spot::host::call(iq_swap, out, count, name, offset, scale);
    else
      spot::host::call(reader, out, count, name, offset);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

// The floor: the same file, blocks and writes, with the machine's own byte
// order and nothing but a widening copy.
void fread_and_widen(benchmark::State &state) {
  const std::string path = image().path();
  std::vector<std::int32_t> out(kPixels);
  std::vector<std::uint16_t> buffer(kBlockValues);
  for (auto _ : state) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    std::fseek(file, kHeaderBytes, SEEK_SET);
    for (std::int32_t k = 0; k < kPixels; k += kBlockValues) {
      const std::int32_t n = std::min(kPixels - k, kBlockValues);
      std::fread(buffer.data(), 2, n, file);
      for (std::int32_t i = 0; i < n; ++i)
        out[k + i] = buffer[i];
    }
    std::fclose(file);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  report(state);
}

BENCHMARK(fread_and_widen)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_reader, ii_swap, ii_swap, 0.0f)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_reader, no_swap, no_swap, 0.0f)->Unit(benchmark::kMillisecond);
// Scale 0.5 keeps every product inside int32; at 1.0 the bright pixels
// saturate and every value goes through the saturating conversion.
BENCHMARK_CAPTURE(raw_reader, iq_swap_in_range, iq_swap, 0.5f)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_reader, iq_swap_saturating, iq_swap, 1.0f)->Unit(benchmark::kMillisecond);

} // namespace
