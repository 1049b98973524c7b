// Every entry point, every toolkit routine and the other exported routines
// called from several threads at once, each thread on data of its own: each
// call must give the result of the same call made alone.  Loads that start
// threads of their own run side by side too.  The host may call
// from any thread, and nothing in the libraries may keep state between
// calls or share it between them.  The tsan preset runs this test under
// ThreadSanitizer, which also reports any data race on the way.
//
// What the calls print (file names, optcut's result line, the toolkit's
// error lines) goes to /dev/null: interleaved output is not a result.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

// <cmath> (and <random>, which brings it) cannot stand beside the toolkit's
// float fmax: the data below comes from a generator of its own.
#include "arraykit/arraykit.h"
#include "arraykit/fmax.h"
#include "crunch/crunch.h"
#include "crunch/loader.hpp"
#include "crunch/testing/packer.hpp"
#include "dofprob/dofprob.h"
#include "host/testing/files.hpp"
#include "host/testing/host_call.hpp"
#include "host/testing/stdout.hpp"
#include "nbrsum/nbrsum.h"
#include "optcut/optcut.h"
#include "rawread/rawread.h"

namespace {

// Number of threads, and so of seeds: thread k always runs with seed k, and Files writes one set
// of files for each seed 0 to kThreads - 1. The get_crunch_many task reads the packed file of seed
// (seed + 1) % kThreads, which stays within those files.
constexpr int kThreads = 4;
// Each thread runs the whole task list this many times per pass, so with 4 threads and 4 rounds
// every task runs 16 times at once in each of the two passes.
constexpr int kRounds = 4;

// Results as bit patterns: equal only when every bit is.
class Digest {
public:
  // Stored as its two's-complement bit pattern, one word per value.
  void add(std::int32_t v) { bits_.push_back(static_cast<std::uint32_t>(v)); }
  // Compared by bits, not by ==: a NaN that comes back the same equals itself here, while 0.0 and
  // -0.0 differ.
  void add(float v) { bits_.push_back(std::bit_cast<std::uint32_t>(v)); }
  // Split into two words, low half first, then high half.
  void add(double v) {
    const auto b = std::bit_cast<std::uint64_t>(v);
    bits_.insert(bits_.end(), {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b >> 32)});
  }
  template <class T> void add(const std::vector<T> &values) {
    for (const T &v : values) add(v);
  }
  // The record's shape and elements; it is released.
  void take(Array a) {
    add_shape(a.xsize, a.ysize, a.defined);
    for (int y = 0; a.defined && y < a.ysize; ++y)
      for (int x = 0; x < a.xsize; ++x) add(a.data[y][x]);
    Delete(a);
  }
  // Same as the Array overload, but for float records, released with FDelete.
  void take(FArray a) {
    add_shape(a.xsize, a.ysize, a.defined);
    for (int y = 0; a.defined && y < a.ysize; ++y)
      for (int x = 0; x < a.xsize; ++x) add(a.data[y][x]);
    FDelete(a);
  }
  // Equal only when both hold the same number of words and each word matches.
  bool operator==(const Digest &) const = default;

private:
  void add_shape(int x, int y, int defined) {
    add(x);
    add(y);
    add(defined);
  }
  std::vector<std::uint32_t> bits_;
};

// A small generator (xorshift), one per call, seeded by the thread's number.
class Numbers {
public:
  // Adding 1 keeps seed 0 from giving a zero state, which xorshift would never leave. The
  // multiplier is odd, so its product with any nonzero value is nonzero modulo 2^64.
  explicit Numbers(int seed) : state_(0x9E3779B97F4A7C15u * (static_cast<unsigned>(seed) + 1)) {}
  // Three xorshift steps on the 64-bit state; only the upper 32 bits are returned.
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<std::uint32_t>(state_ >> 32);
  }
  // Inclusive range [lo, hi] by remainder; hi - lo + 1 must be positive. For example, in(-9, 9)
  // with next() = 40 gives -9 + 40 % 19 = -7.
  int in(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<unsigned>(hi - lo + 1)); }
  // The top 24 bits over 2^24 give a fraction in [0, 1 - 2^-24]; with next() >> 8 = 8388608 the
  // result is the midpoint of lo and hi.
  float uniform(float lo, float hi) { return lo + (hi - lo) * static_cast<float>(next() >> 8) / 16777216.0f; }

private:
  std::uint64_t state_;
};

// Fills row by row and consumes r in that order, so equal seeds give equal arrays. The caller owns
// the result and must Delete or take it.
Array random_array(Numbers &r, int xsize, int ysize, int lo, int hi) {
  Array a = CreateArray(xsize, ysize);
  for (int y = 0; y < ysize; ++y)
    for (int x = 0; x < xsize; ++x) a.data[y][x] = r.in(lo, hi);
  return a;
}

// The files of each thread, written before any thread starts.
class Files {
public:
  static constexpr int kX = 96, kY = 64;
  static constexpr std::int32_t kRawValues = 70000; // more than one block

  // Runs in the test's thread before any worker starts, so no thread ever reads a file while it is
  // being written. Each raw byte is the low byte of one next() from that seed's own generator.
  Files() {
    for (int seed = 0; seed < kThreads; ++seed) {
      const std::string file =
          spot::crunch::testing::packed_file(image(seed), kX, kY, "made for a test\n");
      spot::host::write_file(packed(seed), file);
      spot::host::write_file(truncated(seed), file.substr(0, file.size() * 2 / 3));
      Numbers r(seed);
      std::string raw(2 * kRawValues + 1, '\0');
      for (char &c : raw) c = static_cast<char>(r.next());
      // this-> is needed because the local string raw hides the member function raw.
      spot::host::write_file(this->raw(seed), raw);
    }
  }

  // Static and fixed by the seed, so put_crunch and diff_words see the same image the packed file
  // was made from.
  static std::vector<std::int16_t> image(int seed) {
    return spot::crunch::testing::detector_image(kX, kY, 4, static_cast<std::uint32_t>(seed));
  }
  std::string packed(int seed) const { return (dir_ / ("image" + std::to_string(seed))).string(); }
  // One name per seed, so no two threads ever write the same file.
  std::string written(int seed) const { return (dir_ / ("written" + std::to_string(seed))).string(); }
  std::string truncated(int seed) const {
    return (dir_ / ("truncated" + std::to_string(seed))).string();
  }
  std::string raw(int seed) const { return (dir_ / ("raw" + std::to_string(seed))).string(); }
  std::string missing() const { return (dir_ / "no such file").string(); }
  std::string folder() const { return dir_.path().string(); }

private:
  // All paths above lie inside this folder, named "concurrency".
  spot::host::ScratchFolder dir_{"concurrency"};
};

// run must depend on its seed alone: its first result for each seed becomes the expected one.
struct Task {
  const char *name;
  std::function<Digest(int seed)> run;
};

// The lambdas keep a reference to files, so the list must not outlive it; the test declares files
// before the list.
std::vector<Task> tasks(const Files &files) {
  return {
      {"ext_dofprob and the chi-square routines",
       [](int seed) {
         Numbers r(seed);
         Digest d;
         for (int k = 0; k < 40; ++k) {
           // p starts at -2, a value ext_dofprob never writes (it gives a probability or -1), so a
           // call that left p alone shows in the digest.
           float chi2 = r.uniform(0.0f, 300.0f), dof = r.uniform(0.5f, 200.0f), p = -2.0f;
           spot::host::call(ext_dofprob, chi2, dof, p);
           d.add(p);
           d.add(dofprob(chi2, dof));
           d.add(igamma_pdf(dof, chi2));
           d.add(g_series(chi2, dof));
           // The fraction is tried at x = chi2 + dof with a = dof, so x is always at least a. Note
           // that igamma_pdf takes a first while g_series and g_fract take the point first.
           d.add(g_fract(chi2 + dof, dof));
           d.add(gammaln(dof));
         }
         return d;
       }},
      {"optcut",
       [](int seed) {
         Numbers r(seed);
         Digest d;
         for (int k = 0; k < 6; ++k) {
           // print = 1 makes optcut print its result line, which QuietStdout in the test sends to
           // /dev/null.
           int xsize = r.in(5, 13), ysize = r.in(5, 13), n = r.in(20, 200), print = 1;
           std::vector<float> profile(static_cast<std::size_t>(xsize * ysize));
           for (int y = 0; y < ysize; ++y)
             for (int x = 0; x < xsize; ++x) {
               const int dx = x - xsize / 2, dy = y - ysize / 2;
               // A peak of height 1 at the centre that falls off as 1 / (1 + r²), plus noise up to
               // 0.02; at dx = dy = 1 the value is about 1/3.
               profile[static_cast<std::size_t>(y * xsize + x)] =
                   r.uniform(0.0f, 0.02f) + 1.0f / static_cast<float>(1 + dx * dx + dy * dy);
             }
           float m = r.uniform(200.0f, 5000.0f), b = r.uniform(10.0f, 100.0f), z = 0.0f,
                 gb = r.uniform(0.5f, 2.0f), gs = r.uniform(0.5f, 2.0f), cut = -1.0f;
           spot::host::call(optcut, profile, m, n, b, z, gb, gs, print, xsize, ysize, cut);
           d.add(cut);
         }
         return d;
       }},
      {"profile",
       [](int seed) {
         Numbers r(seed);
         int n = 6, nx = 9, ny = 7;
         std::vector<float> adapted(static_cast<std::size_t>(nx * ny), 1.0f), x(n), y(n);
         std::vector<int> stack(static_cast<std::size_t>(n * nx * ny));
         for (int &v : stack) v = r.in(-50, 4000);
         for (int i = 0; i < n; ++i) x[i] = r.uniform(0.0f, 500.0f), y[i] = r.uniform(0.0f, 500.0f);
         float x0 = x[1], y0 = r.uniform(0.0f, 500.0f); // spot 1 at distance |y0 - y[1]|
         spot::host::call(profile, n, adapted, stack, x, y, x0, y0, nx, ny);
         Digest d;
         d.add(adapted);
         return d;
       }},
      {"get_crunch",
       [&files](int seed) {
         Digest d;
         // Prefilled with 7, so the missing-file call that follows shows in the digest if it
         // writes anything.
         std::vector<std::int16_t> image(Files::kX * Files::kY, 7);
         spot::host::TestString name(files.packed(seed)), missing(files.missing());
         spot::host::call(get_crunch, image, name);
         spot::host::call(get_crunch, image, missing); // leaves the image alone
         for (std::int16_t v : image) d.add(std::int32_t{v});
         spot::host::TestString cut(files.truncated(seed));
         // quiet alternates with the seed, so threads 0 and 2 print while 1 and 3 do not, and both
         // paths run at once.
         std::int32_t status = 0, quiet = seed % 2;
         spot::host::call(get_crunch, image, cut, status, quiet);
         d.add(status);
         for (std::int16_t v : image) d.add(std::int32_t{v});
         return d;
       }},
      {"get_crunch_size, crunch_size and crunch_load",
       [&files](int seed) {
         Digest d;
         spot::host::TestString name(files.packed(seed));
         std::vector<std::int32_t> dims(2);
         // status starts at -9 so a call that never sets it is visible.
         std::int32_t status = -9, x = 0, y = 0;
         spot::host::call(get_crunch_size, name, dims, status);
         d.add(dims);
         d.add(status);
         d.add(crunch_size(files.truncated(seed).c_str(), &x, &y));
         d.add(x);
         d.add(y);
         std::vector<std::int16_t> image(Files::kX * Files::kY, 7);
         // The three loads go into the same buffer, in order; whatever a later load leaves
         // untouched keeps the earlier values.
         for (const std::string &file : {files.packed(seed), files.truncated(seed), files.missing()})
           d.add(crunch_load(file.c_str(), image.data(), image.size()));
         for (std::int16_t v : image) d.add(std::int32_t{v});
         return d;
       }},
      {"get_crunch_many",
       [&files](int seed) {
         // Threads of its own, beside the other threads' calls.
         std::vector<std::string> texts = {files.packed(seed), files.truncated(seed), files.missing(),
                                           files.packed((seed + 1) % kThreads)};
         std::vector<HostString> names;
         // Each HostString points into texts, which must not be resized or destroyed while names
         // is in use.
         for (std::string &t : texts) names.push_back({0, t.data()});
         // count matches the four names; threads = 2 makes get_crunch_many start threads of its
         // own inside each worker thread.
         std::int32_t count = 4, threads = 2, used = 0;
         std::vector<std::int32_t> shape = {Files::kX, Files::kY}, statuses(4);
         std::vector<std::int16_t> stack(4 * Files::kX * Files::kY, 7);
         spot::host::call(get_crunch_many, stack, names, count, shape, statuses, threads, used);
         Digest d;
         d.add(statuses);
         d.add(used);
         for (std::int16_t v : stack) d.add(std::int32_t{v});
         return d;
       }},
      {"put_crunch",
       [&files](int seed) {
         // Each thread writes a file of its own and reads it back.
         std::vector<std::int16_t> image = Files::image(seed), back(image.size());
         std::int32_t x = Files::kX, y = Files::kY, status = 1;
         spot::host::TestString name(files.written(seed));
         spot::host::call(put_crunch, image, x, y, name, status);
         spot::host::call(get_crunch, back, name);
         Digest d;
         d.add(status);
         for (std::int16_t v : back) d.add(std::int32_t{v});
         return d;
       }},
      {"diff_words",
       [](int seed) {
         const std::vector<std::int16_t> image = Files::image(seed);
         Digest d;
         d.add(spot::crunch::testing::differences(image, Files::kX, Files::kY));
         return d;
       }},
      {"ii_swap, no_swap and iq_swap",
       [&files](int seed) {
         Digest d;
         spot::host::TestString name(files.raw(seed)), missing(files.missing());
         std::int32_t count = Files::kRawValues, odd = 1, even = 0, one = 1;
         float scale = 0.03125f;
         std::vector<std::int32_t> values(static_cast<std::size_t>(count));
         // Both readers get the same arguments into the same buffer, and each result is added
         // before the next call overwrites it.
         for (HostEntry *reader : {ii_swap, no_swap}) {
           spot::host::call(reader, values, count, name, odd);
           d.add(values);
         }
         spot::host::call(iq_swap, values, count, name, even, scale);
         d.add(values);
         spot::host::call(ii_swap, values, one, missing, even); // reported, the values kept
         d.add(values[0]);
         // With a status, and quiet: a short read, and a folder that cannot be read.
         spot::host::TestString folder(files.folder());
         // more asks for five values beyond what the file holds, giving the short read.
         std::int32_t status = 0, quiet = 1, more = count + 5;
         std::vector<std::int32_t> longer(static_cast<std::size_t>(more));
         spot::host::call(no_swap, longer, more, name, even, status);
         d.add(longer);
         d.add(status);
         spot::host::call(iq_swap, values, count, folder, even, scale, status, quiet);
         d.add(values);
         d.add(status);
         return d;
       }},
      {"records and scalar helpers",
       [](int seed) {
         Numbers r(seed);
         Digest d;
         for (int k = 0; k < 50; ++k) {
           const int a = r.in(-9, 9), b = r.in(-9, 9), c = r.in(-9, 9), e = r.in(-9, 9);
           const float f = r.uniform(-2, 2), g = r.uniform(-2, 2), h = r.uniform(-2, 2);
           d.add(max2(a, b));
           d.add(min2(a, b));
           d.add(min4(a, b, c, e));
           d.add(fmax(f, g));
           d.add(fmin2(f, g));
           d.add(fmin4(f, g, h, f * g));
           d.add(sqr(h));
         }
         // Sizes may be zero, and the next line passes a negative one; take records the resulting
         // shape and defined flag whatever they are.
         d.take(CreateArray(r.in(0, 20), r.in(0, 20)));
         d.take(CreateFArray(r.in(0, 20), r.in(0, 20)));
         d.take(CreateArray(-1, 3));
         return d;
       }},
      {"builders, conversions and printing",
       [](int seed) {
         Numbers r(seed);
         Digest d;
         d.take(Indgen1(r.in(1, 40)));
         d.take(Indgen2(r.in(1, 20), r.in(1, 20)));
         d.take(Replicate(r.in(-5, 5), r.in(1, 30)));
         d.add(FixInt(r.uniform(-1e6f, 1e6f)));
         const Array a = random_array(r, 12, 9, -100, 100);
         // The bounds can fall outside the 12 by 9 source, so edge handling is part of the result
         // too.
         d.take(CopyArray(a, r.in(-3, 5), r.in(6, 15), r.in(-3, 4), r.in(5, 12)));
         FArray f = CreateFArray(12, 9);
         ConvertToFloat(a, f);
         // The scaling makes the values non-integral, so ConvertToArray has to turn fractions into
         // ints on the way back.
         for (int y = 0; y < 9; ++y)
           for (int x = 0; x < 12; ++x) f.data[y][x] *= 0.37f;
         Array back = CreateArray(12, 9);
         ConvertToArray(f, back);
         PrintArray(back);
         PrintFArray(f);
         d.take(f);
         d.take(back);
         // Array{} value-initialises every field, giving a record with zero sizes that is not
         // defined.
         d.take(CopyArray(Array{}, 0, 2, 0, 2)); // reports the undefined source
         PrintArray(Array{});
         // a was never passed to take, so it is released here.
         Delete(a);
         return d;
       }},
      {"selection and sorting",
       [](int seed) {
         Numbers r(seed);
         Digest d;
         const Array a = random_array(r, 15, 12, -20, 20);
         int count = -1;
         const Array where = Where(a, &count);
         d.add(count);
         d.take(ArrayGT(a, r.in(-5, 5)));
         d.take(ArrayEQ(a, r.in(-5, 5)));
         const Array order = IndSort(a);
         // order is read here and by the take below, so it must be taken only after this line; the
         // same holds for where and Wheresub.
         d.take(CopyArrayFromArrayInd(a, order));
         d.take(Wheresub(where, a));
         d.take(order);
         d.take(where);
         d.take(Where(Array{}, &count)); // the error paths print
         d.take(ArrayGT(Array{}, 0));
         d.take(Wheresub(Array{}, a));
         Delete(a);
         return d;
       }},
      {"matrix products and LU decomposition",
       [](int seed) {
         Numbers r(seed);
         Digest d;
         const Array a = random_array(r, 7, 5, -30, 30), b = random_array(r, 4, 7, -30, 30),
                     c = random_array(r, 6, 5, -30, 30);
         d.take(MultiplyArray(a, b));
         d.take(DieseArray(a, c));
         Delete(a);
         Delete(b);
         Delete(c);
         constexpr int n = 6;
         // Rows and columns 1..n; entry 0 of each is unused.
         std::vector<std::vector<float>> m(n + 1, std::vector<float>(n + 1));
         std::vector<float *> rows(n + 1);
         for (int i = 1; i <= n; ++i) {
           rows[i] = m[i].data();
           for (int j = 1; j <= n; ++j) m[i][j] = r.uniform(-1, 1) + (i == j ? 3.0f : 0.0f);
         }
         std::vector<int> pivots(n + 1);
         std::vector<float> rhs(n + 1);
         for (float &v : rhs) v = r.uniform(-5, 5);
         float sign = 0;
         // ludcmp overwrites the rows in place, and lubksb needs those rows and the pivots, so the
         // order of the two calls matters; rhs is overwritten with the answer.
         ludcmp(rows.data(), n, pivots.data(), &sign);
         lubksb(rows.data(), n, pivots.data(), rhs.data());
         d.add(sign);
         d.add(rhs);
         // Each row is added whole, including its unused entry 0.
         for (int i = 1; i <= n; ++i) d.add(m[i]);
         std::vector<std::vector<float>> zero(3, std::vector<float>(3, 0.0f));
         // Rows 1 and 2 of a 2 by 2 zero matrix; entry 0 of the row table is unused, as above.
         float *zero_rows[] = {nullptr, zero[1].data(), zero[2].data()};
         int zero_pivots[3];
         ludcmp(zero_rows, 2, zero_pivots, &sign); // reports the singular matrix
         d.add(sign);
         return d;
       }},
  };
}

// Runs every task on every thread at once, `rounds` times, each thread on
// its own seed; rotated, different routines run side by side, else the same
// one does.  Returns the tasks whose result differed from `expected`.
std::vector<std::string> run_together(const std::vector<Task> &list,
                                      const std::vector<std::vector<Digest>> &expected,
                                      bool rotated) {
  // One list per thread, so no thread writes another's vector and no lock is needed; they are
  // merged only after every join.
  std::vector<std::vector<std::string>> differing(kThreads);
  // Each thread waits here until all have arrived, so the calls start together rather than one
  // thread finishing before the next is created.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int seed = 0; seed < kThreads; ++seed)
    threads.emplace_back([&, seed] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round)
        for (std::size_t i = 0; i < list.size(); ++i) {
          // Thread seed starts seed places along the list; with the 13 tasks here, thread 3 at i =
          // 11 runs task (11 + 3) % 13 = 1, optcut, while thread 0 runs task 11.
          const std::size_t t = rotated ? (i + static_cast<std::size_t>(seed)) % list.size() : i;
          // Compared with the single-threaded result for the same task and seed.
          if (list[t].run(seed) != expected[t][static_cast<std::size_t>(seed)])
            differing[static_cast<std::size_t>(seed)].push_back(
                std::string(list[t].name) + " on thread " + std::to_string(seed));
        }
    });
  // differing is read only after every thread has joined.
  for (std::thread &t : threads) t.join();
  std::vector<std::string> all;
  for (const auto &d : differing) all.insert(all.end(), d.begin(), d.end());
  return all;
}

TEST(Concurrency, EveryRoutineGivesFromManyThreadsWhatItGivesAlone) {
  const Files files;
  const std::vector<Task> list = tasks(files);
  std::vector<std::string> same_routine, side_by_side;
  {
    // Covers the baseline and both threaded passes; it ends before the EXPECTs so their failure
    // messages still reach the output.
    spot::host::QuietStdout quiet;
    std::vector<std::vector<Digest>> expected(list.size());
    // Baseline: every task run alone, once per seed, in the test's own thread.
    for (std::size_t t = 0; t < list.size(); ++t)
      for (int seed = 0; seed < kThreads; ++seed) expected[t].push_back(list[t].run(seed));
    same_routine = run_together(list, expected, false);
    side_by_side = run_together(list, expected, true);
  }
  // Lists the names and threads of the tasks whose results differed.
  EXPECT_TRUE(same_routine.empty()) << testing::PrintToString(same_routine);
  EXPECT_TRUE(side_by_side.empty()) << testing::PrintToString(side_by_side);
}

} // namespace
