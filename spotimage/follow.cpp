#include "spotimage/follow.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>

#include "spotimage/images.hpp"
#include "spotimage/series.hpp"

namespace spot::spotimage {
namespace {

using Clock = std::chrono::steady_clock;

// How often the names are looked at without inotify, and at least with it
// (events wake the look at once).
constexpr auto kLookEvery = std::chrono::milliseconds(250);
constexpr auto kLookAtLeastEvery = std::chrono::milliseconds(1000);

// A name as a look found it: what changes when a file is written, replaced
// or removed.
struct Look {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const Look &) const = default;
};

Look look_at(const std::string &path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  return {true, info.st_dev, info.st_ino, info.st_size,
          std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec};
}

// A frame seen and not handled yet.
struct Waiting {
  Look look;
  Clock::time_point changed;  // when the look last changed
  std::optional<bool> whole;  // of the file as looked at, once asked
};

// inotify's events in the folders of the names watched, which wake the
// wait for the next look; without inotify (or a folder it can watch) the
// wait is a plain sleep.
class Wakeups {
public:
  explicit Wakeups(const std::vector<std::string> &watched) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) return;
    std::set<std::string> folders;
    for (const std::string &name : watched) {
      const std::filesystem::path parent = std::filesystem::path(name).parent_path();
      const std::string folder = parent.empty() ? std::string(".") : parent.string();
      if (folder.find_first_of("*?[") == std::string::npos) folders.insert(folder);
    }
    constexpr std::uint32_t kEvents = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO |
                                      IN_MOVED_FROM | IN_DELETE | IN_ATTRIB;
    for (const std::string &folder : folders) watching_ |= ::inotify_add_watch(fd_, folder.c_str(), kEvents) >= 0;
  }
  ~Wakeups() {
    if (fd_ >= 0) ::close(fd_);
  }
  Wakeups(const Wakeups &) = delete;
  Wakeups &operator=(const Wakeups &) = delete;

  // Waits until something changed in a folder watched, or for the time the
  // look comes round.
  void wait() {
    const auto timeout = watching_ ? kLookAtLeastEvery : kLookEvery;
    if (!watching_) {
      ::usleep(static_cast<useconds_t>(std::chrono::microseconds(timeout).count()));
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
      alignas(inotify_event) char events[4096];
      while (::read(fd_, events, sizeof events) > 0) {
      }
    }
  }

private:
  int fd_;
  bool watching_ = false;
};

// "check: 120 seen, 118 complete, 2 waiting", kept as the last line of
// standard error while it is a terminal.
class StatusLine {
public:
  explicit StatusLine(std::string what) : what_(std::move(what)), on_(::isatty(STDERR_FILENO) == 1) {}
  void show(std::size_t seen, std::size_t complete, std::size_t waiting) {
    if (!on_) return;
    std::fprintf(stderr, "\r%s: following, %zu seen, %zu complete, %zu waiting\033[K", what_.c_str(), seen,
                 complete, waiting);
    std::fflush(stderr);
  }
  void clear() {
    if (on_) std::fputs("\r\033[K", stderr);
  }

private:
  std::string what_;
  bool on_;
};

} // namespace

FollowEnd follow(const std::vector<std::string> &watched, const FollowOptions &options,
                 const std::function<Outcome(const std::string &path)> &handle) {
  const auto idle = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.idle_seconds));
  Wakeups wakeups(watched);
  StatusLine status(options.what);
  std::map<std::string, Waiting> waiting;
  std::vector<std::string> order; // the waiting frames in natural order
  std::set<std::string> handled;
  FollowEnd end;
  std::size_t &whole = end.whole;
  const Clock::time_point start = Clock::now();
  Clock::time_point last_change = start;

  const auto hand = [&](const std::string &path) {
    const Outcome outcome = handle(path);
    status.clear();
    end.output_lost = end.output_lost || !report(outcome);
    end.failed += !outcome.ok;
    end.handled.push_back(path);
    handled.insert(path);
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    for (const std::string &name : watched)
      for (const std::string &path : is_pattern(name) ? expand_pattern(name) : std::vector<std::string>{name}) {
        if (handled.count(path) || waiting.count(path)) continue;
        waiting.emplace(path, Waiting{Look{}, now, std::nullopt});
        order.insert(std::upper_bound(order.begin(), order.end(), path, natural_less), path);
      }
    for (auto &[path, frame] : waiting)
      if (const Look look = look_at(path); !(look == frame.look)) {
        frame = {look, now, std::nullopt};
        last_change = now;
      }
    // Whole frames in order; one that stalled incomplete goes as it stands.
    while (!order.empty() && !end.output_lost) {
      Waiting &head = waiting.at(order.front());
      if (!head.whole && head.look.exists) head.whole = whole_frame(order.front());
      if (!head.whole.value_or(false) && now - head.changed < idle) break;
      whole += head.whole.value_or(false);
      hand(order.front());
      waiting.erase(order.front());
      order.erase(order.begin());
    }
    if (end.output_lost || (options.expect && whole >= *options.expect) || now - last_change >= idle) break;
    status.show(handled.size() + waiting.size(), whole, waiting.size());
    wakeups.wait();
  }
  // The wait is over: what was not whole goes as it stands.
  for (const std::string &path : order) {
    if (end.output_lost) break;
    hand(path);
  }
  status.clear();
  return end;
}

} // namespace spot::spotimage
