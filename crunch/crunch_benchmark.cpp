// Loading 3000 x 3000 frames: the prediction recurrence alone as one chain
// of pixels (the bound of a decoder that takes the pixels one after the
// other; the kernels run four chains side by side, 8, 16 or 32), a literal
// transcription of the format (getc per byte, 32-bit accumulator, prediction
// chosen per pixel), then the whole get_crunch with the kernel chosen
// (SPOT_DISABLE_CPU_FEATURES steers it) and with each kernel the processor
// runs, beside what other ways of storing the same pixels cost to load: an
// LZ4 file of the raw pixels (fopen, fread, decompress) and the raw 16-bit
// file itself (fopen, fread).  BM_Layout is the matrix of frame kinds and
// chunk layouts, each load timed beside the LZ4 load and the fread of the
// same pixels in every iteration; BM_ChunkCost the writer's layouts for
// each cost per chunk.  Every file is read from the page cache.
#include <benchmark/benchmark.h>

#include <ctime>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef SPOT_HAVE_LZ4
#include <lz4.h>
#endif

#include "crunch/crunch.h"
#include "crunch/encoder.hpp"
#include "crunch/testing/collect.hpp"
#include "crunch/format.hpp"
#include "crunch/kernels/kernels.hpp"
#include "crunch/loader.hpp"
#include "crunch/packed_input.hpp"
#include "crunch/testing/packer.hpp"
#include "crunch/testing/reference_decoder.hpp"
#include "host/testing/files.hpp"
#include "host/testing/host_call.hpp"
#include "host/testing/stdout.hpp"

namespace {

constexpr int kX = 3000;
constexpr int kY = 3000;
constexpr std::size_t kPixels = std::size_t{kX} * kY;

// The image as the packed file, the raw 16-bit file and an LZ4 file of the
// raw pixels (in the page cache once written, in a scratch folder removed at
// the end), and its differences.
struct Input {
  spot::host::ScratchFolder folder{"crunch-bench"};
  std::filesystem::path path = folder / "image.pck";
  std::filesystem::path raw_path = folder / "image.raw";
  std::filesystem::path lz4_path = folder / "image.lz4";
  std::vector<std::int32_t> differences;

  Input() {
    const std::vector<std::int16_t> image = spot::crunch::testing::detector_image(kX, kY, 400, 2024);
    spot::crunch::testing::write_packed_file(path, image, kX, kY, "detector image\nbenchmark\n");
    const std::string_view raw(reinterpret_cast<const char *>(image.data()), kPixels * 2);
    spot::crunch::testing::write_file(raw_path, raw);
#ifdef SPOT_HAVE_LZ4
    std::string compressed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
    compressed.resize(static_cast<std::size_t>(LZ4_compress_default(
        raw.data(), compressed.data(), static_cast<int>(raw.size()), static_cast<int>(compressed.size()))));
    spot::crunch::testing::write_file(lz4_path, compressed);
#endif
    differences = spot::crunch::testing::differences(image, kX, kY);
  }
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

void load_packed_image(benchmark::State &state) {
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

std::size_t bytes_in(const std::filesystem::path &path) {
  return static_cast<std::size_t>(std::filesystem::file_size(path));
}

void BM_GetCrunch(benchmark::State &state) {
  state.counters["file_MB"] = static_cast<double>(bytes_in(input().path)) / 1e6;
  state.SetLabel(spot::crunch::chosen_kernel().name);
  load_packed_image(state);
}

// The cost of the checksum: the frame as our writer writes it, sealed by
// its checksum line (range(0) 1), against the same bytes with that line
// turned into a plain line of text of its length (range(0) 0), whose data
// is not verified; both files written alike, in one piece.
void BM_Sealed(benchmark::State &state) {
  static const std::pair<std::filesystem::path, std::filesystem::path> files = [] {
    const std::vector<std::int16_t> image = spot::crunch::testing::detector_image(kX, kY, 400, 2024);
    const std::filesystem::path sealed = input().folder / "sealed.pck", open = input().folder / "open.pck";
    if (crunch_save(sealed.c_str(), image.data(), kX, kY) != 0) return std::pair(sealed, open);
    const std::string bytes = spot::host::read_file(sealed);
    const std::size_t line = bytes.find('\n');
    spot::crunch::testing::write_file(sealed, bytes);
    spot::crunch::testing::write_file(open, std::string(line, 'x') + bytes.substr(line));
    return std::pair(sealed, open);
  }();
  const std::filesystem::path &path = state.range(0) ? files.first : files.second;
  state.SetLabel(state.range(0) ? "sealed" : "no checksum line");
  std::vector<std::int16_t> image(kPixels);
  for (auto _ : state) {
    if (crunch_load(path.c_str(), image.data(), image.size()) != static_cast<std::int32_t>(kPixels))
      state.SkipWithError("load");
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  per_pixel(state);
}

// Makes kernel number range(0) of those the processor runs the one loads
// use, while the result lives, and labels the benchmark with it.
spot::crunch::ForcedKernel force_kernel(benchmark::State &state) {
  const spot::crunch::Kernel &kernel =
      spot::crunch::kernels_here()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(kernel.name);
  return spot::crunch::ForcedKernel(kernel);
}

// The same with kernel number range(0).
void BM_GetCrunchKernel(benchmark::State &state) {
  const spot::crunch::ForcedKernel forced = force_kernel(state);
  load_packed_image(state);
}

// Narrow images of about 2^20 pixels (at most 9999 rows), range(1) pixels
// wide, loaded with kernel number range(0): with WideRows::kMinPixels
// lowered, where the wide lanes begin to pay.
void BM_RowWidth(benchmark::State &state) {
  const auto x = static_cast<int>(state.range(1));
  const int y = (1 << 20) / x;
  static std::map<int, std::filesystem::path> paths;
  if (!paths.count(x)) {
    paths[x] = input().folder / ("narrow" + std::to_string(x) + ".pck");
    spot::crunch::testing::write_packed_file(
        paths[x], spot::crunch::testing::detector_image(x, y, 40, 7), x, y, "");
  }
  const spot::crunch::ForcedKernel forced = force_kernel(state);
  std::vector<std::int16_t> image(static_cast<std::size_t>(x) * y);
  for (auto _ : state) {
    if (crunch_load(paths[x].c_str(), image.data(), image.size()) != static_cast<std::int32_t>(image.size()))
      state.SkipWithError("load");
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * image.size()));
}

// fopen and fread of the whole raw file into the image: what reading the
// pixels costs when they are not packed at all.
void BM_RawFread(benchmark::State &state) {
  std::vector<std::int16_t> image(kPixels);
  const std::string path = input().raw_path.string();
  for (auto _ : state) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file || std::fread(image.data(), 2, kPixels, file) != kPixels) state.SkipWithError("raw read");
    if (file) std::fclose(file);
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  per_pixel(state);
}

#ifdef SPOT_HAVE_LZ4
// fopen, fread of the LZ4 file into a buffer of its size, and decompression
// into the image.
void BM_Lz4Load(benchmark::State &state) {
  std::vector<std::int16_t> image(kPixels);
  const std::string path = input().lz4_path.string();
  const std::size_t size = bytes_in(input().lz4_path);
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  for (auto _ : state) {
    std::FILE *file = std::fopen(path.c_str(), "rb");
    const std::unique_ptr<char[]> compressed(new char[size]);
    const bool read = file && std::fread(compressed.get(), 1, size, file) == size;
    if (file) std::fclose(file);
    if (!read || LZ4_decompress_safe(compressed.get(), reinterpret_cast<char *>(image.data()),
                                     static_cast<int>(size), static_cast<int>(kPixels * 2)) !=
                     static_cast<int>(kPixels * 2))
      state.SkipWithError("LZ4 load");
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
  }
  per_pixel(state);
}
#endif

// ---- Frame kinds and chunk layouts ----------------------------------------

enum Frame { kDetector, kPhotonCounting, kPoisson50, kFrames };
constexpr const char *kFrameNames[] = {"detector", "photon-counting", "Poisson-50"};

std::vector<std::int16_t> make_frame(Frame frame) {
  using namespace spot::crunch::testing;
  switch (frame) {
  case kDetector: return detector_image(kX, kY, 400, 2024);
  case kPhotonCounting: return photon_counting_image(kX, kY, 400, 2025);
  default: return poisson_image(kX, kY, 50.0, 2026);
  }
}

// The ways of cutting a frame's differences into chunks: the test packer's
// greedy one (the longest chunks that cost little), the library's writer,
// and two legal layouts another packer may choose.
enum Layout { kGreedy, kWriter, kEight, kSingle, kLayouts };
constexpr const char *kLayoutNames[] = {"greedy", "writer", "every 8 values",
                                        "every value its own"};

std::vector<std::uint8_t> write_with_cost(const std::vector<std::int16_t> &pixels,
                                          unsigned chunk_cost) {
  spot::crunch::testing::Collected out;
  spot::crunch::pack_image(pixels.data(), kX, kY, out, {.chunk_cost = chunk_cost});
  return out.all;
}

// Chunks of 2^exponent values each, every one as wide as its values need.
std::vector<std::uint8_t> pack_in_chunks_of(const std::vector<std::int32_t> &values,
                                            unsigned exponent) {
  using namespace spot::crunch::testing;
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < values.size(); i += std::size_t{1} << exponent) {
    unsigned code = 0;
    for (std::size_t k = i; k < std::min(values.size(), i + (std::size_t{1} << exponent)); ++k)
      code = std::max(code, narrowest_width_code(values[k]));
    chunks.push_back({exponent, code});
  }
  return pack_chunks(values, chunks);
}

std::vector<std::uint8_t> pack_layout(const std::vector<std::int16_t> &pixels, Layout layout) {
  using namespace spot::crunch::testing;
  if (layout == kWriter) return write_with_cost(pixels, spot::crunch::PackOptions{}.chunk_cost);
  const std::vector<std::int32_t> values = differences(pixels, kX, kY);
  if (layout == kGreedy) return pack(values);
  return pack_in_chunks_of(values, layout == kEight ? 3 : 0);
}

// Chunks in packed data of n values: headers walked, fields skipped.
std::size_t chunks_in(const std::vector<std::uint8_t> &data, std::size_t n) {
  std::size_t chunks = 0;
  std::uint64_t bit = 0;
  for (std::size_t i = 0; i < n; ++chunks) {
    const unsigned h = (data[bit / 8] | (bit / 8 + 1 < data.size() ? data[bit / 8 + 1] << 8 : 0)) >>
                           (bit % 8) & 63;
    const spot::crunch::Chunk chunk = spot::crunch::chunk_of_header(h);
    bit += spot::crunch::kChunkHeaderBits + chunk.pending * spot::crunch::bitdecode[chunk.width_code];
    i += chunk.pending;
  }
  return chunks;
}

// A frame's pixels as a raw 16-bit file and an LZ4 file, and packed files.
struct FrameFiles {
  std::filesystem::path raw, lz4;
  std::vector<std::int16_t> pixels;
};

struct PackedFrame {
  std::filesystem::path path;
  double bits_per_pixel, values_per_chunk;
};

const FrameFiles &frame_files(Frame frame) {
  static std::map<Frame, FrameFiles> files;
  if (!files.count(frame)) {
    FrameFiles f;
    f.pixels = make_frame(frame);
    const std::string name = "frame" + std::to_string(frame);
    f.raw = input().folder / (name + ".raw");
    f.lz4 = input().folder / (name + ".lz4");
    const std::string_view raw(reinterpret_cast<const char *>(f.pixels.data()), kPixels * 2);
    spot::crunch::testing::write_file(f.raw, raw);
#ifdef SPOT_HAVE_LZ4
    std::string compressed(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
    compressed.resize(static_cast<std::size_t>(LZ4_compress_default(
        raw.data(), compressed.data(), static_cast<int>(raw.size()), static_cast<int>(compressed.size()))));
    spot::crunch::testing::write_file(f.lz4, compressed);
#endif
    files[frame] = std::move(f);
  }
  return files[frame];
}

PackedFrame write_packed_frame(const std::string &name, const std::vector<std::uint8_t> &data) {
  PackedFrame packed{input().folder / (name + ".pck"), 8.0 * static_cast<double>(data.size()) / kPixels,
                     static_cast<double>(kPixels) / static_cast<double>(chunks_in(data, kPixels))};
  std::string file = spot::crunch::testing::header_line(kX, kY);
  file.append(data.begin(), data.end());
  spot::crunch::testing::write_file(packed.path, file);
  return packed;
}

// The time this thread has run, in the kernel too (page-cache reads): on a
// machine shared with other work it moves far less than the wall clock, and
// on a quiet one it is the same.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// fopen and fread of a whole file into memory.
void fread_whole(const std::filesystem::path &path, void *into, std::size_t size,
                 benchmark::State &state) {
  std::FILE *file = std::fopen(path.c_str(), "rb");
  if (!file || std::fread(into, 1, size, file) != size) state.SkipWithError("fread");
  if (file) std::fclose(file);
}

// Times the whole load of a packed frame with the kernel chosen, and in the
// same iteration the LZ4 load and the fread of the raw file of the same
// pixels, each by the time the thread ran; x_lz4 and x_fread are the load's
// time over theirs.  The pixels
// loaded are checked once.
void time_against_lz4(benchmark::State &state, const FrameFiles &frame, const PackedFrame &packed,
                      const std::string &what) {
  std::vector<std::int16_t> image(kPixels), raw(kPixels);
  if (crunch_load(packed.path.c_str(), image.data(), kPixels) != static_cast<std::int32_t>(kPixels) ||
      image != frame.pixels)
    state.SkipWithError("the packed frame does not load back");
  state.SetLabel(std::string(spot::crunch::chosen_kernel().name) + ", " + what);
  double load_total = 0, lz4_total = 0, fread_total = 0;
#ifdef SPOT_HAVE_LZ4
  const std::size_t lz4_size = bytes_in(frame.lz4);
  const std::unique_ptr<char[]> compressed(new char[lz4_size]);
#endif
  for (auto _ : state) {
#ifdef SPOT_HAVE_LZ4
    const double start = thread_seconds();
    fread_whole(frame.lz4, compressed.get(), lz4_size, state);
    if (LZ4_decompress_safe(compressed.get(), reinterpret_cast<char *>(raw.data()),
                            static_cast<int>(lz4_size), static_cast<int>(kPixels * 2)) !=
        static_cast<int>(kPixels * 2))
      state.SkipWithError("LZ4 load");
    benchmark::ClobberMemory();
    lz4_total += thread_seconds() - start;
#endif
    const double fread_start = thread_seconds();
    fread_whole(frame.raw, raw.data(), kPixels * 2, state);
    benchmark::ClobberMemory();
    fread_total += thread_seconds() - fread_start;

    const double load_start = thread_seconds();
    crunch_load(packed.path.c_str(), image.data(), kPixels);
    benchmark::DoNotOptimize(image.data());
    benchmark::ClobberMemory();
    const double seconds = thread_seconds() - load_start;
    load_total += seconds;
    state.SetIterationTime(seconds);
  }
  if (lz4_total > 0) state.counters["x_lz4"] = load_total / lz4_total;
  state.counters["x_fread"] = load_total / fread_total;
  state.counters["bits_per_pixel"] = packed.bits_per_pixel;
  state.counters["values_per_chunk"] = packed.values_per_chunk;
  per_pixel(state);
}

// Frame kind range(0) in chunk layout range(1).
void BM_Layout(benchmark::State &state) {
  const auto frame = static_cast<Frame>(state.range(0));
  const auto layout = static_cast<Layout>(state.range(1));
  static std::map<std::pair<Frame, Layout>, PackedFrame> packed;
  const FrameFiles &files = frame_files(frame);
  if (!packed.count({frame, layout}))
    packed[{frame, layout}] = write_packed_frame(
        "layout" + std::to_string(frame) + "_" + std::to_string(layout),
        pack_layout(files.pixels, layout));
  time_against_lz4(state, files, packed[{frame, layout}],
                   std::string(kFrameNames[frame]) + ", " + kLayoutNames[layout]);
}

// Frame kind range(0) as the writer packs it with range(1) bits a chunk.
void BM_ChunkCost(benchmark::State &state) {
  const auto frame = static_cast<Frame>(state.range(0));
  const auto cost = static_cast<unsigned>(state.range(1));
  static std::map<std::pair<Frame, unsigned>, PackedFrame> packed;
  const FrameFiles &files = frame_files(frame);
  if (!packed.count({frame, cost}))
    packed[{frame, cost}] = write_packed_frame(
        "cost" + std::to_string(frame) + "_" + std::to_string(cost),
        write_with_cost(files.pixels, cost));
  time_against_lz4(state, files, packed[{frame, cost}], kFrameNames[frame]);
}

void name_layout_args(benchmark::internal::Benchmark *b) {
  for (int frame = 0; frame < kFrames; ++frame)
    for (int layout = 0; layout < kLayouts; ++layout) b->Args({frame, layout});
}

// Pixels from differences already in memory, in order: no bits to read,
// only the chain of each pixel on its left neighbour.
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
// glibc's stdio locks the stream on every getc.  The loads with one run
// last (the locks stay on for the rest of the process); the load is timed
// again beside it.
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
  load_packed_image(state);
}

void BM_LiteralTranscriptionThreadedHost(benchmark::State &state) {
  SecondThread host_thread;
  BM_LiteralTranscription(state);
}

// The literal transcription first: once a process has had a second thread,
// stdio locks every getc.  Then side by side: the load with the kernel
// chosen and with each kernel, the LZ4 load and the raw fread.  The
// threaded-host ones last.
BENCHMARK(BM_RecurrenceBound)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralTranscription)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCrunch)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sealed)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCrunchKernel)
    ->ArgName("kernel")
    ->DenseRange(0, static_cast<std::int64_t>(spot::crunch::kernels_here().size()) - 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowWidth)
    ->ArgNames({"kernel", "x"})
    ->ArgsProduct({benchmark::CreateDenseRange(
                       0, static_cast<std::int64_t>(spot::crunch::kernels_here().size()) - 1, 1),
                   {128, 256, 512, 1024}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
#ifdef SPOT_HAVE_LZ4
BENCHMARK(BM_Lz4Load)->UseRealTime()->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_RawFread)->UseRealTime()->Unit(benchmark::kMillisecond);
// frame: 0 detector, 1 photon-counting, 2 Poisson 50; layout: 0 greedy,
// 1 writer, 2 every 8 values, 3 every value its own chunk.
BENCHMARK(BM_Layout)
    ->ArgNames({"frame", "layout"})
    ->Apply(name_layout_args)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkCost)
    ->ArgNames({"frame", "cost"})
    ->ArgsProduct({{kDetector, kPhotonCounting, kPoisson50}, {0, 2, 3, 4, 6, 8, 12, 16, 24, 32}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetCrunchThreadedHost)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiteralTranscriptionThreadedHost)->Unit(benchmark::kMillisecond);

} // namespace
