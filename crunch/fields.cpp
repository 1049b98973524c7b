#include "crunch/fields.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "crunch/crunch.h"
#include "crunch/loader.hpp"
#include "crunch/owned.hpp"
#include "host/host.h"

namespace spot::crunch {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kWhite = " \t\r\v\f";

// s[from, to), unchecked: string_view's substr checks, and may throw.
std::string_view slice(std::string_view s, std::size_t from, std::size_t to) {
  return {s.data() + from, to - from};
}

std::string_view trimmed(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kWhite);
  if (first == s.npos) return {};
  return slice(s, first, s.find_last_not_of(kWhite) + 1);
}

struct Field {
  std::string_view key, value; // an empty key: no field
};

Field field_of(std::string_view line) {
  // A NUL byte would end the key or the value where a C string is read.
  if (line.find('\0') != line.npos) return {};
  line = trimmed(line);
  if (const std::size_t mark = line.find_first_of("=:"); mark != line.npos)
    return {trimmed(slice(line, 0, mark)), trimmed(slice(line, mark + 1, line.size()))};
  const std::size_t value = line.find_last_of(kBlanks);
  if (value == line.npos) return {};
  return {trimmed(slice(line, 0, value)), slice(line, value + 1, line.size())};
}

// The lines of a text, one after the other.
class Lines {
public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view &line) {
    if (at_ >= text_.size()) return false;
    const std::size_t end = std::min(text_.find('\n', at_), text_.size());
    line = slice(text_, at_, end);
    at_ = end + 1;
    return true;
  }

private:
  std::string_view text_;
  std::size_t at_ = 0;
};

} // namespace

void for_each_field(std::string_view text,
                    void (*field)(std::string_view key, std::string_view value, void *context),
                    void *context) {
  // Each key at its first line, with the value of its last: a few dozen
  // lines, searched again for each.
  std::string_view line;
  for (Lines lines(text); lines.next(line);) {
    const Field f = field_of(line);
    if (f.key.empty()) continue;
    bool earlier = false;
    std::string_view value = f.value, other;
    const auto at = static_cast<std::size_t>(line.data() - text.data());
    Lines before(slice(text, 0, at));
    while (!earlier && before.next(other)) earlier = field_of(other).key == f.key;
    if (earlier) continue;
    Lines after(slice(text, at + line.size(), text.size()));
    while (after.next(other))
      if (const Field later = field_of(other); later.key == f.key) value = later.value;
    field(f.key, value, context);
  }
}

} // namespace spot::crunch

namespace {

// Writes "key\0value\0" for each field, after each other, into out when
// not null; counts the bytes.
struct FieldBytes {
  char *out = nullptr;
  std::size_t size = 0;
  void put(std::string_view part) {
    if (out) {
      std::memcpy(out + size, part.data(), part.size());
      out[size + part.size()] = '\0';
    }
    size += part.size() + 1;
  }
  static void field(std::string_view key, std::string_view value, void *context) {
    static_cast<FieldBytes *>(context)->put(key);
    static_cast<FieldBytes *>(context)->put(value);
  }
};

// The fields' bytes, into out when all of them fit in capacity bytes; their
// length.
int64_t field_bytes(std::string_view text, char *out, std::size_t capacity) {
  FieldBytes count;
  spot::crunch::for_each_field(text, FieldBytes::field, &count);
  if (out && count.size <= capacity) {
    FieldBytes write{out};
    spot::crunch::for_each_field(text, FieldBytes::field, &write);
  }
  return static_cast<int64_t>(count.size);
}

} // namespace

int64_t crunch_text_fields(const char *text, size_t length, char *out, size_t capacity) {
  if (!text && length) return -1;
  return field_bytes({text ? text : "", text ? length : 0}, out, capacity);
}

int get_crunch_fields(int argc, void *argv[]) {
  using namespace spot::host;
  if (argc < 4) return -1; // a host call short of arguments has nowhere to put the length
  spot::crunch::PackedFile file(text_of(argv[0]), false);
  const std::int32_t capacity = scalar<std::int32_t>(argv[2]);
  std::int64_t length = file.is_open() ? file.text(nullptr, 0) : std::int64_t{CRUNCH_UNREADABLE};
  if (length >= 0) {
    const auto size = static_cast<std::size_t>(length);
    const spot::crunch::Owned<char> text = spot::crunch::allocate<char>(size ? size : 1);
    length = !text ? std::int64_t{CRUNCH_UNREADABLE} : file.text(text.get(), size);
    if (length >= 0)
      length = field_bytes({text.get(), size}, array<char>(argv[1]),
                           capacity > 0 ? static_cast<std::size_t>(capacity) : 0);
  }
  scalar<std::int32_t>(argv[3]) = static_cast<std::int32_t>(
      std::min<std::int64_t>(length, std::numeric_limits<std::int32_t>::max()));
  return 0;
}
