// The strip decoder: a packed image decoded on T threads, thread k taking
// the k-th of T vertical strips of every row.
//
// Pixel (r, c) is predicted from (r, c-1), (r-1, c-1), (r-1, c) and
// (r-1, c+1).  A strip of row r needs its own strip of row r-1, one pixel
// on either side of it in row r-1, and the pixel on its left in row r,
// the last of the strip on the left (for the first strip, the last pixel
// of row r-1).  That last one is not known when the strip begins, so the
// strip's first pixel is predicted by a guess, the pixel above.  An error
// in a left neighbour reaches the next pixel divided by four, so the
// guessed pixels agree with the true ones after a few pixels.  Once the
// strip on its left is final, the thread repairs its strip: it decodes it
// again from its first pixel with the true neighbours until a pixel comes
// out equal to the one already there; from there on the strip was right.
// A strip never reads pixels that are not final, so a guess never spreads
// down the image.
//
// Strips become final in the order of the pixels.  Each thread tells the
// others through its Edge: how many rows of its strip are final, and the
// pixels at both ends of the last one, the only pixels of its strip that
// another strip reads.  A thread waits twice per row, for the strip on its
// right (before its own last pixel) and for the strip on its left (before
// its repair); apart from the edges, the threads touch no cache line of
// each other's.
//
// The last pixel of a row is predicted from the row's own first pixel (its
// above-right neighbour wraps), so it is decoded with the repair of the
// last strip.
//
// First the calling thread reads the data and walks the chunk headers,
// noting the bit at which every strip of every row begins and, by the
// streaming decoder's own rule, where the file's data ends.  Meanwhile
// thread 1 decodes whole rows in order, each as soon as the walk has
// passed it, the first row among them (it is predicted from the left
// alone, where a guess would never be corrected).  The strips begin after
// those rows and end at the last row the file holds whole; the pixels it
// holds after that are decoded in order, on the calling thread, once the
// threads are done.
#include "crunch/strips.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "crunch/bit_reader.hpp"
#include "crunch/format.hpp"
#include "crunch/packed_input.hpp"
#include "crunch/threads.hpp"
#include "crunch/wide_rows.hpp"

namespace spot::crunch {
namespace {

// What the thread of a strip tells the others: how many rows of the strip
// are final, and the two pixels on the edges of the last of them, which are
// all that the other strips read of it.  A thread reading another's pixels
// costs a transfer of their cache line; these come with the count.
class alignas(64) Edge {
public:
  void publish(std::uint32_t rows, std::int16_t first, std::int16_t last) {
    atomic(cpu_).store(current_cpu(), std::memory_order_relaxed);
    std::atomic_ref<std::int16_t>(first_).store(first, std::memory_order_relaxed);
    std::atomic_ref<std::int16_t>(last_).store(last, std::memory_order_relaxed);
    rows_.raise_to(rows);
  }
  // On a loaded machine the scheduler may put two strips' threads on one
  // CPU; the one waiting then gives way at once.
  void wait_rows(std::uint32_t rows) {
    const std::uint32_t cpu = atomic(cpu_).load(std::memory_order_relaxed);
    rows_.wait_for(rows, cpu != kNoCpu && cpu == current_cpu());
  }
  // The edges of the last final row.  They cannot change under a reader
  // that waited for that row: the strip's next row becomes final only
  // after the reader's strip of the same row (for the strip on the
  // reader's left) or of the next row (for the one on its right).
  std::int16_t first() { return std::atomic_ref<std::int16_t>(first_).load(std::memory_order_relaxed); }
  std::int16_t last() { return std::atomic_ref<std::int16_t>(last_).load(std::memory_order_relaxed); }

private:
  Counter rows_;
  std::uint32_t cpu_ = kNoCpu; // where the owner last published
  std::int16_t first_ = 0, last_ = 0;
};

// ---- Memory ----------------------------------------------------------------

// A block of memory kept from one load to the next.  Every page of a fresh
// block costs a fault the first time it is touched, and a large image's
// data spans thousands of pages: the block of the last load is kept for the
// next (the library frees it when it is unloaded).
class Scratch {
public:
  // A block of at least n bytes, aligned for any object; null if memory is
  // short.
  void *take(std::size_t n) {
    Header *h = kept_.exchange(nullptr, std::memory_order_acquire);
    if (h && h->bytes < n) {
      std::free(h);
      h = nullptr;
    }
    if (!h) {
      h = static_cast<Header *>(std::malloc(sizeof(Header) + n));
      if (!h) return nullptr;
      h->bytes = n;
    }
    return h + 1;
  }
  void give_back(void *block) {
    if (block) std::free(kept_.exchange(static_cast<Header *>(block) - 1, std::memory_order_acq_rel));
  }
  ~Scratch() { std::free(kept_.exchange(nullptr)); }

private:
  struct alignas(alignof(std::max_align_t)) Header {
    std::size_t bytes;
  };
  std::atomic<Header *> kept_{nullptr};
};
Scratch scratch;

// ---- The data -------------------------------------------------------------

// The packed data, read from the file into one buffer as the walk asks for
// it.  The buffer is sized from the file's size when the load begins, with
// room for growth; a file that grows beyond that during the load is read as
// if it ended there.
class Data {
public:
  // Bytes the decoders may read past the last bit they use: a refill reads
  // 8 bytes from at most 8 bytes past the bit position.
  static constexpr std::size_t kLookahead = 24;
  static constexpr std::size_t kBlock = std::size_t{1} << 18;

  explicit Data(PackedInput &input) : input_(input) {}

  // The buffer for up to file_bytes of the file: buffer_bytes(file_bytes)
  // bytes at `at`.
  static std::size_t buffer_bytes(std::size_t file_bytes) { return file_bytes + kLookahead; }
  void use(void *at, std::size_t file_bytes) {
    bytes_ = static_cast<std::uint8_t *>(at);
    capacity_ = buffer_bytes(file_bytes);
  }

  const std::uint8_t *bytes() const { return bytes_; }

  // Whether the file holds its first `bits` bits; reads on as needed.
  // Either way the bytes up to kLookahead past them are readable.
  bool holds(std::uint64_t bits) {
    const std::uint64_t bytes = (bits + 7) / 8;
    if (bytes + kLookahead > filled_) reach(bytes + kLookahead);
    return bytes <= filled_;
  }
  std::uint64_t file_bits() const { return std::uint64_t{filled_} * 8; }

private:
  void reach(std::uint64_t n) {
    while (!ended_ && filled_ < n) {
      const std::size_t room = capacity_ - kLookahead - filled_;
      const std::size_t want =
          std::min(room, std::max(kBlock, static_cast<std::size_t>(n - filled_)));
      const std::size_t got = want ? input_.read(bytes_ + filled_, want) : 0;
      filled_ += got;
      if (got < want || want == 0) ended_ = true;
    }
    if (ended_ && !filled_past_end_) {
      std::memset(bytes_ + filled_, PackedInput::kFill, kLookahead);
      filled_past_end_ = true;
    }
  }

  PackedInput &input_;
  std::uint8_t *bytes_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0; // the file's bytes read so far
  bool ended_ = false;
  bool filled_past_end_ = false;
};

// ---- Decoding ------------------------------------------------------------

// The part of the current chunk not yet decoded.
struct Chunk {
  unsigned pending = 0;
  unsigned width_code = 0;
};

// Where a stretch of pixels begins in the data: the bit of its first field,
// or of a chunk header when pending is 0, and what is left of its chunk.
struct Start {
  std::uint64_t bit = 0;
  Chunk chunk;
};

// A reader and its chunk at a start.
struct Cursor {
  BitReader bits;
  Chunk chunk;

  Cursor(const std::uint8_t *data, const Start &start)
      : bits(BitReader::at(data, start.bit)), chunk(start.chunk) {}

  // Reads the next chunk's header when the current one is used up.
  void next_chunk() {
    if (chunk.pending) return;
    bits.refill();
    const unsigned h = bits.chunk_header();
    chunk = {1u << (h & 7), h >> 3};
  }

  // The next difference, whatever its width: for the few pixels decoded one
  // by one.
  std::int32_t next_difference() {
    next_chunk();
    bits.refill(); // 56 bits or more: the widest field
    --chunk.pending;
    const unsigned width = bitdecode[chunk.width_code];
    if (width == 0) return 0;
    const auto field = static_cast<std::uint32_t>(bits.bitbuf) & (0xFFFFFFFFu >> (32 - width));
    bits.skip(width);
    const std::uint32_t sign = 1u << (width - 1);
    return static_cast<std::int32_t>((field ^ sign) - sign);
  }
};

// decode_run for pixels that are neither the first of a row nor in the first
// row, with a shorter chain from one pixel to the next: for a neighbour sum
// of 0 or more the quotient is a shift, and for a result within 16 bits the
// truncation to 16 bits is nothing, so the chain is an add, a shift and an
// add; the rare pixels outside both take the exact steps.  The three pixels
// above slide along in registers.
template <unsigned W>
void decode_interior(BitReader &reader, std::int16_t *out, unsigned n, std::ptrdiff_t x,
                     std::int32_t &left) {
  const std::int16_t *above = out - x;
  std::int32_t above_left = above[-1], up = above[0];
  for_each_field<W>(reader, n, [&](std::int32_t d) {
    const std::int32_t above_right = above[1];
    const std::int32_t sum = above_left + up + above_right + left + 2;
    auto pixel = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum >> 2) +
                                           static_cast<std::uint32_t>(d));
    if (sum < 0 || static_cast<std::uint32_t>(pixel) + 32768u > 65535u) [[unlikely]]
      pixel = add_difference(sum / 4, d);
    left = pixel;
    *out++ = static_cast<std::int16_t>(pixel);
    ++above;
    above_left = up;
    up = above_right;
  });
}

void decode_interior(unsigned width_code, BitReader &bits, std::int16_t *out, unsigned n,
                     std::ptrdiff_t x, std::int32_t &left) {
  with_width(width_code, [&]<unsigned W>() { decode_interior<W>(bits, out, n, x, left); });
}

// Decodes pixels [i, end) of an image x wide in order, every one exact, as
// the streaming decoder does; pixels before i are decoded.
void decode_in_order(Cursor &cursor, std::int16_t *image, std::size_t i, std::size_t end,
                     std::uint32_t x) {
  while (i < end) {
    cursor.next_chunk();
    // Pixels 0 to x are predicted from the left alone.
    const std::size_t run_end = i <= x ? std::min<std::size_t>(end, x + std::size_t{1}) : end;
    const auto n = static_cast<unsigned>(std::min<std::size_t>(cursor.chunk.pending, run_end - i));
    const std::int32_t left = i ? image[i - 1] : 0;
    if (i <= x)
      decode_run<LeftPrediction>(cursor.chunk.width_code, cursor.bits, image + i, n, x, left);
    else
      decode_run<FourNeighbourPrediction>(cursor.chunk.width_code, cursor.bits, image + i, n, x,
                                          left);
    cursor.chunk.pending -= n;
    i += n;
  }
}

// ---- The strips ----------------------------------------------------------

constexpr unsigned kMaxThreads = 64;

class Strips {
public:
  Strips(PackedInput &input, std::int32_t x, std::int32_t y, std::int16_t *image,
         unsigned threads)
      : data_(input), x_(static_cast<std::uint32_t>(x)), y_(static_cast<std::uint32_t>(y)),
        image_(image), threads_(threads), total_(static_cast<std::size_t>(pixel_count(x, y))),
        held_(total_) {}
  ~Strips() { scratch.give_back(starts_); }
  Strips(const Strips &) = delete;
  Strips &operator=(const Strips &) = delete;

  // Memory for the starts of the strips and for the data, up to file_bytes.
  bool allocate(std::size_t file_bytes) {
    const std::size_t starts = sizeof(Start) * y_ * threads_;
    starts_ = static_cast<Start *>(scratch.take(starts + Data::buffer_bytes(file_bytes)));
    if (!starts_) return false;
    data_.use(reinterpret_cast<std::uint8_t *>(starts_) + starts, file_bytes);
    return true;
  }

  // Strips for this many threads, if fewer than asked for could start.
  void use_threads(unsigned threads) { threads_ = threads; }

  // The calling thread's part: the walk, then strip 0.
  void lead() {
    walk();
    strip_rows(0, first_strip_row());
  }

  // The part of thread k > 0.  Thread 1 decodes whole rows meanwhile, as the
  // walk finds them, and stops when the walk is done; the strips begin
  // after the rows it decoded.
  void follow(unsigned k) {
    if (k == 1) rows_in_order();
    strip_rows(k, first_strip_row());
  }

  // After every thread is done: the pixels the file holds beyond the whole
  // rows, then zeros.  Returns the pixels held.
  std::size_t finish() {
    const std::size_t from = std::size_t{rows_} * x_;
    if (held_ > from) {
      Cursor cursor(data_.bytes(), from ? start(rows_, 0) : Start{});
      decode_in_order(cursor, image_, from, held_, x_);
    }
    std::fill(image_ + held_, image_ + total_, std::int16_t{0});
    return held_;
  }

private:
  // Strip k covers columns [column(k), column(k + 1)).
  std::uint32_t column(unsigned k) const {
    return static_cast<std::uint32_t>(std::uint64_t{x_} * k / threads_);
  }
  Start &start(std::uint32_t r, unsigned k) { return starts_[std::size_t{r} * threads_ + k]; }

  // Walks the chunk headers from the first: notes where each strip of each
  // row the file holds begins, the start of the row in which the file ends,
  // and how many pixels it holds.
  void walk() {
    std::uint64_t bit = 0;
    std::size_t pixel = 0; // the first pixel of the chunk at bit
    std::uint32_t r = 0;
    unsigned k = 0;
    std::size_t next = 0; // the first pixel of strip (r, k)
    // Whole rows are published to thread 1 every kPublishRows rows.
    const std::size_t publish_every = std::size_t{kPublishRows} * x_;
    std::size_t publish_at = publish_every;
    auto note_starts = [&](std::size_t end, const Chunk &chunk, unsigned width) {
      for (; r < y_ && next < end; next = std::size_t{r} * x_ + column(k)) {
        start(r, k) = next == pixel
                          ? Start{bit, {}}
                          : Start{bit + kChunkHeaderBits + (next - pixel) * width,
                                  {chunk.pending - static_cast<unsigned>(next - pixel),
                                   chunk.width_code}};
        if (++k == threads_) k = 0, ++r;
      }
    };
    for (;;) {
      if (!data_.holds(bit + kChunkHeaderBits)) {
        held_ = pixel;
        break;
      }
      const auto h = static_cast<unsigned>(load_le64(data_.bytes() + bit / 8) >> (bit % 8)) &
                     ((1u << kChunkHeaderBits) - 1);
      const Chunk chunk{1u << (h & 7), h >> 3};
      const unsigned width = bitdecode[chunk.width_code];
      const std::size_t needed = std::min<std::size_t>(chunk.pending, total_ - pixel);
      const std::uint64_t fields = bit + kChunkHeaderBits;
      if (!data_.holds(fields + std::uint64_t{needed} * width)) {
        held_ = pixel + static_cast<std::size_t>((data_.file_bits() - fields) / width);
        note_starts(held_, chunk, width);
        break;
      }
      note_starts(pixel + needed, chunk, width);
      bit = fields + std::uint64_t{chunk.pending} * width;
      pixel += needed;
      if (pixel == total_) break;
      if (pixel >= publish_at) {
        walked_.raise_to(static_cast<std::uint32_t>(pixel / x_));
        publish_at = (pixel / publish_every + 1) * publish_every;
      }
    }
    rows_ = static_cast<std::uint32_t>(held_ / x_);
    walked_.raise_to(kWalkDone | rows_);
  }

  // Thread 1 while the walk goes on: whole rows in order, each as soon as
  // the walk has passed it, until the walk is done.  Then it publishes how
  // many it decoded and the edges of the last of them.
  void rows_in_order() {
    std::uint32_t r = 0;
    for (;;) {
      const std::uint32_t walked = walked_.value();
      const bool done = walked & kWalkDone;
      // The first row at least, unless the file holds none.
      if (done && r >= 1) break;
      if (r == (walked & ~kWalkDone)) {
        if (done) break;
        walked_.wait_for(r + 1);
        continue;
      }
      decode_row(r++);
    }
    if (r > 0) {
      const std::int16_t *row = image_ + std::size_t{r - 1} * x_;
      for (unsigned k = 0; k < threads_; ++k)
        edges_[k].publish(r, row[column(k)], row[column(k + 1) - 1]);
    }
    in_order_.raise_to(r + 1);
  }

  // Decodes row r, the rows above it decoded.
  void decode_row(std::uint32_t r) {
    Cursor cursor(data_.bytes(), start(r, 0));
    if (r == 0) return decode_in_order(cursor, image_, 0, x_, x_);
    const auto x = static_cast<std::ptrdiff_t>(x_);
    std::int16_t *row = image_ + std::size_t{r} * x_;
    // Pixel x, the first of row 1, is predicted from the left alone.
    const std::int32_t prediction =
        r == 1 ? row[-1] : four_neighbour(row[-x - 1], row[-x], row[-x + 1], row[-1]);
    std::int32_t left = add_difference(prediction, cursor.next_difference());
    row[0] = static_cast<std::int16_t>(left);
    decode_between(cursor, row, 1, x_, left);
  }

  // Decodes pixels [m, end) of row (neither the first of the row nor in the
  // first row), given the pixel before them.
  void decode_between(Cursor &cursor, std::int16_t *row, std::uint32_t m, std::uint32_t end,
                      std::int32_t &left) {
    while (m < end) {
      cursor.next_chunk();
      const unsigned n = std::min(cursor.chunk.pending, end - m);
      decode_interior(cursor.chunk.width_code, cursor.bits, row + m, n, x_, left);
      cursor.chunk.pending -= n;
      m += n;
    }
  }

  // The first row decoded in strips: the row after those that thread 1
  // decoded in order (at least the first).
  std::uint32_t first_strip_row() {
    in_order_.wait_for(1);
    return std::max(in_order_.value() - 1, 1u);
  }

  // What a thread knows of its strip and of the pixels next to it.
  struct Strip {
    unsigned k;
    std::uint32_t first; // its first column
    std::uint32_t end;   // and the end of the columns decoded before the repair
    bool last;           // the last strip, which decodes the row's last pixel
    Edge *left_edge;     // the strip on the left, or for strip 0 the last strip
    Edge *right_edge;    // the strip on the right, if any
    // Of the row being decoded: the pixels above the strip's first one to
    // the left and above its last one to the right, and the difference of
    // the row's last pixel.
    std::int32_t above_left = 0, above_right = 0, last_difference = 0;
  };

  // Rows `from` to the last whole one of strip k, each decoded below final
  // pixels from a guess, then repaired once the strip on its left is final.
  void strip_rows(unsigned k, std::uint32_t from) {
    if (from >= rows_) return;
    const bool last = k + 1 == threads_;
    Strip strip{k, column(k), last ? x_ - 1 : column(k + 1), last,
                &edges_[k ? k - 1 : threads_ - 1], last ? nullptr : &edges_[k + 1]};
    // Above-left of the strip's first pixel: for strip 0 the last pixel of
    // the row two above (unused in row 1), else the last pixel of the strip
    // on the left in the row above.
    const std::int16_t *above = image_ + std::size_t{from - 1} * x_;
    if (k) strip.above_left = above[strip.first - 1];
    else if (from >= 2) strip.above_left = above[-1];
    for (std::uint32_t r = from; r < rows_; ++r) {
      decode_guessed(strip, r);
      repair(strip, r);
    }
  }

  // Decodes strip (r, k) below final pixels, its first pixel predicted by
  // the pixel above.
  void decode_guessed(Strip &strip, std::uint32_t r) {
    std::int16_t *row = image_ + std::size_t{r} * x_;
    const std::int16_t *above = row - x_;
    Cursor cursor(data_.bytes(), start(r, strip.k));
    std::int32_t left = add_difference(above[strip.first], cursor.next_difference());
    row[strip.first] = static_cast<std::int16_t>(left);
    if (strip.last) {
      decode_between(cursor, row, strip.first + 1, strip.end, left);
      strip.last_difference = cursor.next_difference();
      return;
    }
    // The strip's last pixel needs the first of the strip on the right,
    // above.
    const std::uint32_t last = strip.end - 1;
    decode_between(cursor, row, strip.first + 1, last, left);
    strip.right_edge->wait_rows(r);
    strip.above_right = strip.right_edge->first();
    row[last] = add_difference(four_neighbour(above[last - 1], above[last], strip.above_right, left),
                               cursor.next_difference());
  }

  // Once the pixel on the left of strip (r, k) is final, decodes the strip
  // again from its first pixel with the true neighbours up to the first
  // pixel that comes out the same, and with the last strip the row's last
  // pixel; then publishes the strip's edges.
  void repair(Strip &strip, std::uint32_t r) {
    std::int16_t *row = image_ + std::size_t{r} * x_;
    const std::int16_t *above = row - x_;
    auto above_at = [&](std::uint32_t m) -> std::int32_t {
      return m == strip.end && !strip.last ? strip.above_right : above[m];
    };
    strip.left_edge->wait_rows(strip.k ? r + 1 : r);
    const std::int32_t left = strip.left_edge->last();
    std::int32_t prediction =
        strip.k == 0 && r == 1 ? left // pixel x of the image: from the left alone
                               : four_neighbour(strip.above_left, above[strip.first],
                                                above_at(strip.first + 1), left);
    strip.above_left = left; // for the row below
    Cursor cursor(data_.bytes(), start(r, strip.k));
    for (std::uint32_t m = strip.first; m < strip.end;) {
      const std::int16_t pixel = add_difference(prediction, cursor.next_difference());
      if (pixel == row[m]) break;
      row[m] = pixel;
      if (++m < strip.end) prediction = four_neighbour(above[m - 1], above[m], above_at(m + 1), pixel);
    }
    std::uint32_t end_pixel = strip.end - 1;
    if (strip.last) {
      end_pixel = x_ - 1;
      row[end_pixel] = add_difference(
          four_neighbour(above[x_ - 2], above[x_ - 1], edges_[0].first(), row[x_ - 2]),
          strip.last_difference);
    }
    edges_[strip.k].publish(r + 1, row[strip.first], row[end_pixel]);
  }

  Data data_;
  const std::uint32_t x_, y_;
  std::int16_t *const image_;
  unsigned threads_;
  const std::size_t total_;
  std::size_t held_;       // pixels the file holds
  std::uint32_t rows_ = 0; // rows it holds whole
  Start *starts_ = nullptr;
  // The rows whose strips are all known, with kWalkDone once the walk is.
  static constexpr std::uint32_t kWalkDone = 1u << 31;
  static constexpr std::uint32_t kPublishRows = 8;
  alignas(64) Counter walked_;
  alignas(64) Counter in_order_; // 1 + the rows decoded in order, once known
  Edge edges_[kMaxThreads];
};

struct Follower {
  Strips *strips;
  unsigned k;
  pthread_t thread;
};

void *follow(void *follower) {
  const auto *f = static_cast<Follower *>(follower);
  f->strips->follow(f->k);
  return nullptr;
}

unsigned available_cpus() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

// The bytes of the file from the input's position on, when it is a regular
// file; anything else (a pipe, a terminal) is left to the streaming decoder.
bool regular_file_bytes(PackedInput &input, std::size_t &bytes) {
  struct stat st;
  if (fstat(fileno(input.file()), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t offset = input.offset();
  const std::uint64_t rest = size > offset ? size - offset : 0;
  if (rest > std::numeric_limits<std::size_t>::max() / 2) return false;
  bytes = static_cast<std::size_t>(rest);
  return true;
}

} // namespace

Parallelism load_parallelism() {
  unsigned threads = 1;
  if (const char *wanted = std::getenv("SPOT_THREADS")) {
    char *end = nullptr;
    const long n = std::strtol(wanted, &end, 10);
    if (end != wanted && *end == '\0' && n > 0)
      threads = std::min(available_cpus(), static_cast<unsigned>(std::min<long>(n, kMaxThreads)));
  }
  return {threads, kMinPixels, kMinStrip};
}

std::int64_t unpack_strips(PackedInput &input, std::int32_t x, std::int32_t y,
                           std::int16_t *image, const Parallelism &parallelism) {
  const std::int64_t total = pixel_count(x, y);
  // An image without pixels (a dimension 0 or less) is left to the
  // streaming decoder, which reads nothing.
  if (total == 0) return -1;
  // A strip is 2 pixels wide at least (its first pixel is guessed, the
  // next ones repair it); with one row there is nothing to follow.
  const auto widest = static_cast<unsigned>(x / std::max(2, parallelism.min_strip));
  const unsigned wanted = std::min({parallelism.threads, widest, kMaxThreads});
  if (wanted < 2 || y < 2 || total < parallelism.min_pixels) return -1;
  std::size_t file_bytes = 0;
  if (!regular_file_bytes(input, file_bytes)) return -1;
  // The most the pixels can take (single-value chunks of 32-bit fields),
  // else the file as it is now and room for it to grow meanwhile.
  const auto most = static_cast<std::uint64_t>(total) * (kChunkHeaderBits + 32) / 8 + 1;
  const std::uint64_t room = std::uint64_t{file_bytes} + file_bytes / 8 + (std::uint64_t{1} << 20);
  Strips strips(input, x, y, image, wanted);
  if (!strips.allocate(static_cast<std::size_t>(std::min(most, room)))) return -1;
  // The threads that start take the strips; they wait for the walk, which
  // shares the image out among them.
  Follower followers[kMaxThreads];
  unsigned threads = 1;
  for (; threads < wanted; ++threads) {
    followers[threads] = {&strips, threads, {}};
    if (!start_thread(followers[threads].thread, follow, &followers[threads])) break;
  }
  if (threads == 1) return -1;
  strips.use_threads(threads);
  strips.lead();
  for (unsigned k = 1; k < threads; ++k) pthread_join(followers[k].thread, nullptr);
  return static_cast<std::int64_t>(strips.finish());
}

std::size_t unpack(PackedInput &input, std::int32_t x, std::int32_t y, std::int16_t *image,
                   const Parallelism &parallelism) {
  std::int64_t held = parallelism.threads > 2 ? unpack_strips(input, x, y, image, parallelism) : -1;
  // With the wide lanes one thread loads faster than the pipeline, whose
  // cutting thread waits for every line of differences to cross between
  // the cores.
  if (held < 0 && parallelism.threads >= 2 && !WideRows::available() &&
      x >= parallelism.min_strip && pixel_count(x, y) >= parallelism.min_pixels)
    held = unpack_pipeline(input, x, y, image);
  return held >= 0 ? static_cast<std::size_t>(held) : unpack_word(input, x, y, image);
}

} // namespace spot::crunch
