// The fields of a packed file's text part: the lines that read as a key and
// a value, as detector software writes them ("wavelength 0.9793",
// "distance=250.0", "Exposure time: 0.5 s").
//
// The grammar, line by line (a line ends at a newline; white space around
// the key and the value, a carriage return included, is dropped):
//   - a line that holds '=' or ':' is a field: the key is the text before
//     the first of them, the value the text after it;
//   - else a line that holds a run of blanks (spaces or tabs) between two
//     non-blank parts is a field: the key is the text before the last such
//     run, the value the text after it;
//   - a line whose key would be empty, or that holds a NUL byte, and any
//     other line, is no field and stays in the text only.
// Values are kept as strings.  A key given twice keeps its first place and
// takes the later value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spot::crunch {

// Calls field(key, value) for each field of text, in the order of their
// keys' first lines.  Allocates nothing.
void for_each_field(std::string_view text,
                    void (*field)(std::string_view key, std::string_view value, void *context),
                    void *context);

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of text, as for_each_field gives them.
inline Fields text_fields(std::string_view text) {
  Fields fields;
  for_each_field(
      text,
      [](std::string_view key, std::string_view value, void *context) {
        static_cast<Fields *>(context)->emplace_back(key, value);
      },
      &fields);
  return fields;
}

} // namespace spot::crunch
