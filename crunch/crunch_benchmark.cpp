// Loading a 3000 x 3000 detector image: the whole get_crunch, the bound set
// by the prediction recurrence alone, and a literal transcription of the
// format (getc per byte, 32-bit accumulator, prediction chosen per pixel).
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crunch/crunch.h"
#include "crunch/loader.hpp"
#include "crunch/packed_input.hpp"
#include "crunch/testing/packer.hpp"
#include "crunch/testing/reference_decoder.hpp"
#include "host/testing/host_call.hpp"
#include "host/testing/stdout.hpp"

namespace {

constexpr int kX = 3000;
constexpr int kY = 3000;
constexpr std::size_t kPixels = std::size_t{kX} * kY;

// The packed file (in the page cache once written) and its differences.
struct Input {
  std::filesystem::path path;
  std::vector<std::int32_t> differences;

  Input() : path(std::filesystem::temp_directory_path() / ("crunch_bench_" + std::to_string(getpid()) + ".pck")) {
    const std::vector<std::int16_t> image = spot::crunch::testing::detector_image(kX, kY, 400, 2024);
    spot::crunch::testing::write_packed_file(path, image, kX, kY, "detector image\nbenchmark\n");
    differences = spot::crunch::testing::differences(image, kX, kY);
  }
  ~Input() { std::filesystem::remove(path); }
};

const Input &input() {
  static const Input in;
  return in;
}

// The loaders print the file name on every call; the timed runs send it to
// /dev/null rather than into the report.
void per_pixel(benchmark::State &state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
}

void BM_GetCrunch(benchmark::State &state) {
  std::vector<std::int16_t> image(kPixels);
  spot::host::TestString name(input().path.string());
  spot::host::QuietStdout quiet;
  for (auto _ : state) {
    spot::host::call(get_crunch, image, name);
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  per_pixel(state);
}

// Pixels from differences already in memory: no bits to read, only the
// chain of each pixel on its left neighbour.
void BM_RecurrenceBound(benchmark::State &state) {
  const std::int32_t *d = input().differences.data();
  std::vector<std::int16_t> image(kPixels);
  for (auto _ : state) {
    std::int16_t *p = image.data();
    std::int32_t left = 0;
    std::size_t i = 0;
    for (; i <= kX; ++i) p[i] = static_cast<std::int16_t>(left = static_cast<std::int16_t>(left + d[i]));
    for (; i < kPixels; ++i) {
      left = static_cast<std::int16_t>((p[i - kX - 1] + p[i - kX] + p[i - kX + 1] + left + 2) / 4 + d[i]);
      p[i] = static_cast<std::int16_t>(left);
    }
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  per_pixel(state);
}

// The loader as the format describes it, byte by byte through stdio.  The
// header line is found by the library's own search (a few dozen bytes beside
// the data), and the data read from the byte after it.
void literal_load(const char *path, std::int16_t *image) {
  std::FILE *file = std::fopen(path, "rb");
  if (!file) return;
  std::printf("Filename = %s\n", path);
  spot::crunch::Header header;
  {
    spot::crunch::PackedInput input(file);
    header = spot::crunch::find_header(input);
    std::fseek(file, static_cast<long>(input.offset()), SEEK_SET);
  }
  if (header.status == 0)
    spot::crunch::testing::reference_unpack(
        [&] {
          const int b = std::getc(file);
          return b == EOF ? 0xFF : b;
        },
        header.dims.x, header.dims.y, image);
  std::fclose(file);
}

void BM_LiteralTranscription(benchmark::State &state) {
  std::vector<std::int16_t> image(kPixels);
  const std::string path = input().path.string();
  spot::host::QuietStdout quiet;
  for (auto _ : state) {
    literal_load(path.c_str(), image.data());
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  per_pixel(state);
}

// A host runs threads of its own, and once a process has a second thread
// glibc's stdio locks the stream on every getc.  These run last: the locks
// stay on for the rest of the process.
class SecondThread {
public:
  SecondThread()
      : idle_([this] {
          std::unique_lock lock(mutex_);
          done_.wait(lock, [this] { return stop_; });
        }) {}
  ~SecondThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    done_.notify_one();
    idle_.join();
  }

private:
  std::mutex mutex_;
  std::condition_variable done_;
  bool stop_ = false;
  std::thread idle_;
};

void BM_GetCrunchThreadedHost(benchmark::State &state) {
  SecondThread host_thread;
  BM_GetCrunch(state);
}

void BM_LiteralTranscriptionThreadedHost(benchmark::State &state) {
  SecondThread host_thread;
  BM_LiteralTranscription(state);
}

BENCHMARK(BM_GetCrunch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecurrenceBound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralTranscription)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCrunchThreadedHost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralTranscriptionThreadedHost)->Unit(benchmark::kMillisecond);

} // namespace
