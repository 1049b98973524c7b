// The texts of --help.
#pragma once

namespace spot::spotimage {

extern const char *const kUsage;     // spotimage --help
extern const char *const kJsonHelp;  // the keys of --json, after info's and check's
extern const char *const kInfoHelp;
extern const char *const kCheckHelp;
extern const char *const kUnpackHelp;
extern const char *const kPackHelp;

} // namespace spot::spotimage
