// spotimage COMMAND [OPTION]... FILE...
// Inspects, checks and converts packed detector images; `spotimage --help`
// and each command's --help (help.cpp) say how.  Exit status 0 when every
// file succeeded, 1 when any failed, 2 for a usage error.
#include <cstdio>
#include <string>
#include <string_view>

#include "spotimage/cli.hpp"

int main(int argc, char **argv) {
  using namespace spot::spotimage;
  try {
    const Options o = parse(argc, argv);
    return o.command->run(o);
  } catch (const UsageError &e) {
    std::string help = "spotimage";
    for (const Command &c : commands())
      if (argc >= 2 && argv[1] == c.name) help += " " + std::string(c.name);
    std::fprintf(stderr, "spotimage: %s\nTry '%s --help'.\n", e.what(), help.c_str());
    return 2;
  } catch (const Failure &e) {
    std::fprintf(stderr, "spotimage: %s\n", e.what());
    return 1;
  }
}
