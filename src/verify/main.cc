// pm-verify: checks, as a client who trusts nothing but a verifier key, that
// a data point is in the tree a pm-server signed, or that the change log
// grew from the checkpoint this client saved; and makes keys. The forms of
// the command line are verify/command_line.h's, the exit statuses
// verify/run.h's.
#include <iostream>
#include <string_view>
#include <vector>

#include "verify/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  return pm::verify::RunPmVerify(args, std::cout, std::cerr);
}
