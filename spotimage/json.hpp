// JSON text for the records spotimage prints with --json.
#pragma once

#include <string>
#include <string_view>

namespace spot::spotimage {

// bytes as a quoted JSON string.  Valid UTF-8 is copied as it stands; '"',
// '\' and the control characters are escaped (\n, \t and the like, else
// \u00XX); a byte XX that is not part of valid UTF-8 is written as the lone
// surrogate \udcXX, as Python's surrogateescape decodes it, so that every
// line parses and the bytes of a name or a text can be had back
// (os.fsencode in Python).
std::string json_string(std::string_view bytes);

} // namespace spot::spotimage
