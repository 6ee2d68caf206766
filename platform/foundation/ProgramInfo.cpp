// The version and the --help/--version answers shared by every program.
#include "platform/foundation/ProgramInfo.h"

#include <cstdio>
#include <string>

#ifndef TN_VERSION
#error "TN_VERSION must be set by the build (the project's version)"
#endif

const char* TNProgramVersion() { return TN_VERSION; }

bool TNAnswerHelpOrVersion(int argc, char** argv, std::string_view name, std::string_view usage) {
  if (argc < 2 || !argv[1]) return false;
  std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    fwrite(usage.data(), 1, usage.size(), stdout);
    if (!usage.empty() && usage.back() != '\n') fputc('\n', stdout);
  } else if (first == "--version") {
    printf("%.*s %s\n", static_cast<int>(name.size()), name.data(), TN_VERSION);
  } else {
    return false;
  }
  fflush(stdout);
  return true;
}
