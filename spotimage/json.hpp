// JSON text for the records spotimage prints with --json.
#pragma once

#include <string>
#include <string_view>

namespace spot::spotimage {

// bytes as a quoted JSON string.  Valid UTF-8 is copied as it stands; '"',
// '\' and the control characters are escaped (\n, \t and the like, else
// \u00XX); a byte that is not part of valid UTF-8 is written as \u00XX, the
// character of the byte's value (its Latin-1 reading), so that text from
// older detector software stays readable and every line parses.
std::string json_string(std::string_view bytes);

} // namespace spot::spotimage
