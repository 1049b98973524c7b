// The statuses' phrases, from the one list in crunch.h.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crunch/crunch.h"
#include "host/host.h"

namespace {

// One status value with its phrase for reading calls and its phrase for writing calls; a null
// phrase is skipped by the lookup.
struct StatusText {
  int32_t status;
  const char *reading, *writing;
};

constexpr StatusText kStatusTexts[] = {
#define CRUNCH_STATUS_ROW(name, value, reading, writing) {value, reading, writing},
    CRUNCH_STATUS_LIST(CRUNCH_STATUS_ROW)
#undef CRUNCH_STATUS_ROW
};

} // namespace

// Scans the rows in list order and returns the first phrase for this kind of call whose value
// matches; null when no row has one.
const char *crunch_status_text(int32_t status, int writing) {
  for (const StatusText &s : kStatusTexts) {
    const char *text = writing ? s.writing : s.reading;
    if (s.status == status && text) return text;
  }
  return nullptr;
}

int get_crunch_status_text(int argc, void *argv[]) {
  using namespace spot::host;
  // argv holds the status, the writing flag, the output char array and its capacity, in that
  // order; fewer than four is an error.
  if (argc < 4) return -1;
  const char *text = crunch_status_text(scalar<std::int32_t>(argv[0]), scalar<std::int32_t>(argv[1]));
  const std::int32_t capacity = scalar<std::int32_t>(argv[3]);
  // A capacity of 0 or less writes nothing, not even the terminator.
  if (capacity <= 0) return 0;
  // Copies at most capacity - 1 bytes and always terminates, so capacity 5 keeps 4 bytes; a status
  // without a phrase writes the empty string.
  const std::size_t n = std::min(text ? std::strlen(text) : 0, static_cast<std::size_t>(capacity) - 1);
  char *out = array<char>(argv[2]);
  if (n) std::memcpy(out, text, n);
  out[n] = '\0';
  return 0;
}
