// The statuses' one list: every status has one phrase for each kind of call
// that returns it, and the host gets the same phrases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crunch/crunch.h"
#include "host/testing/host_call.hpp"

namespace {

struct Row {
  const char *name;
  int32_t value;
  const char *reading, *writing;
};

// One row per list entry, its name stringified for SCOPED_TRACE; the vector is built on the first
// call and shared after.
const std::vector<Row> &rows() {
  static const std::vector<Row> all = {
#define CRUNCH_STATUS_TEST_ROW(name, value, reading, writing) {#name, value, reading, writing},
      CRUNCH_STATUS_LIST(CRUNCH_STATUS_TEST_ROW)
#undef CRUNCH_STATUS_TEST_ROW
  };
  return all;
}

TEST(Statuses, EachHasOnePhraseForEachKindOfCall) {
  for (const Row &row : rows()) {
    SCOPED_TRACE(row.name);
    // Every status must be negative and have a phrase for at least one kind of call.
    EXPECT_LT(row.value, 0);
    EXPECT_TRUE(row.reading || row.writing);
    for (const int writing : {0, 1}) {
      const char *phrase = writing ? row.writing : row.reading;
      if (!phrase) continue;
      EXPECT_STREQ(crunch_status_text(row.value, writing), phrase);
      // No other row with the same value may carry a phrase for the same kind, since the lookup
      // returns only the first match and would hide it.
      for (const Row &other : rows()) {
        if (&other != &row && other.value == row.value) {
          EXPECT_EQ(writing ? other.writing : other.reading, nullptr) << other.name;
        }
      }
    }
  }
  // Values absent from the list give null for both kinds.
  for (const int32_t none : {0, 1, 12345, -42})
    for (const int writing : {0, 1}) EXPECT_EQ(crunch_status_text(none, writing), nullptr) << none;
  EXPECT_EQ(crunch_status_text(CRUNCH_NO_HEADER, 1), nullptr); // a write never has no header
}

TEST(Statuses, TheHostGetsTheSamePhrasesCutToFit) {
  for (const Row &row : rows())
    for (std::int32_t writing : {0, 1}) {
      std::int32_t status = row.value, capacity = 200;
      // Prefilled with '?' so that a missing terminator would show in the comparison.
      std::vector<char> text(200, '?');
      spot::host::call(get_crunch_status_text, status, writing, text, capacity);
      const char *phrase = crunch_status_text(row.value, writing);
      EXPECT_STREQ(text.data(), phrase ? phrase : "") << row.name;
    }
  // Capacity 5 keeps four bytes of the phrase, then '\0'; the '?' at index 5 shows nothing was
  // written past the terminator.
  std::int32_t status = CRUNCH_NO_HEADER, writing = 0, capacity = 5;
  std::vector<char> text(8, '?');
  spot::host::call(get_crunch_status_text, status, writing, text, capacity);
  EXPECT_EQ(std::string(text.data(), 6), std::string("no p\0?", 6));
}

} // namespace
