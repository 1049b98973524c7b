// Following a series while the detector writes it: names and patterns
// looked at again and again, each frame handled once, when it is whole, in
// natural order.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "spotimage/batch.hpp"

namespace spot::spotimage {

struct FollowOptions {
  std::optional<std::size_t> expect; // stop once this many frames were whole
  double idle_seconds = 30;          // stop once nothing changed for this long
  std::string what;                  // the command, for the status line
};

struct FollowEnd {
  std::size_t whole = 0;  // frames handled whole
  std::size_t failed = 0;
  bool output_lost = false;
  std::vector<std::string> handled; // the frames handled, in the order handled
};

// Watches `watched` (names of files, which need not exist yet, and
// patterns, expanded at every look) through inotify where the system has
// it, else by looking every few tenths of a second.  Each frame is handed
// to handle once, its outcome written: when it is whole (whole_frame), in
// natural order (a frame that sorts before one handled already is handled
// when it is whole); a frame that stays incomplete and unchanged for
// idle_seconds is handled as it stands, so that one stalled frame holds up
// the series for that long at most.  The wait ends when `expect` frames
// were whole, or when no frame changed for idle_seconds; frames not
// handled by then are handled as they stand.  While standard error is a
// terminal a status line says how many frames were seen, are complete and
// are waiting.
FollowEnd follow(const std::vector<std::string> &watched, const FollowOptions &options,
                 const std::function<Outcome(const std::string &path)> &handle);

} // namespace spot::spotimage
