// Decoding a packed image on several threads, one vertical strip each, and
// the choice among that, the pipeline of two threads (unpack_pipeline) and
// the streaming decoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace spot::crunch {

class PackedInput;

// How a load may spread over threads.
struct Parallelism {
  unsigned threads = 1;         // at most this many; 1 keeps the streaming decoder
  std::int64_t min_pixels = 0;  // images with fewer pixels stay on the calling thread
  std::int32_t min_strip = 2;   // each thread's strip (of two threads, each row) at least this wide
};

// Images below these stay on one thread (threads would cost more than they
// gain), and no strip is narrower than kMinStrip pixels.
inline constexpr std::int64_t kMinPixels = std::int64_t{1} << 20;
inline constexpr std::int32_t kMinStrip = 512;

// What a host's load may use: one thread, or as many as SPOT_THREADS asks
// for when that holds a positive number, at most as many as the process may
// run on CPUs at once.  One thread is the default: callers that read many
// frames (spotimage's jobs, the Python package's workers, a cluster's
// processes) already keep every core busy with loads side by side, where a
// second thread in each load would only compete.
Parallelism load_parallelism();

// Decodes the packed data at the input's position like unpack_word, the
// image split into vertical strips decoded on as many threads: the pixels
// and the count of pixels held are unpack_word's for every input.  The
// threads are started and joined inside the call.  Returns -1, having read
// nothing, when it does not take the image: parallelism allows one thread,
// the image is below its limits, the input is not a regular file, memory
// is short or no thread can be started.
std::int64_t unpack_strips(PackedInput &input, std::int32_t x, std::int32_t y,
                           std::int16_t *image, const Parallelism &parallelism);

// On three threads or more unpack_strips where it takes the image (the
// pipeline has work for two threads only); else, on two or more and where
// the processor has no wide lanes (wide_rows.hpp), unpack_pipeline for rows
// of min_strip pixels or more; else unpack_word.
std::size_t unpack(PackedInput &input, std::int32_t x, std::int32_t y, std::int16_t *image,
                   const Parallelism &parallelism);

} // namespace spot::crunch
