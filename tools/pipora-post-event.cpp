// pipora-post-event: posts one event to an event stream of the service layer.
//   pipora-post-event STREAM NAME [KEY=VALUE ...]
// e.g. pipora-post-event com.corvane.cryerd.matching com.corvane.mobile.disk_image_mounted
//      DiskImageMountPath=/Developer
// The KEY=VALUE pairs become the event's "UserInfo" strings.
#include <cstdio>
#include <string>

#include "platform/foundation/ProgramInfo.h"
#include "platform/ipc/PiporaEvents.h"

static const char* const kUsage =
    "usage: pipora-post-event STREAM NAME [KEY=VALUE ...]\n"
    "Posts one event to an event stream of the service layer below $TAVRIN_DEVICE_ROOT;\n"
    "the KEY=VALUE pairs become the event's \"UserInfo\" strings.\n";

int main(int argc, char** argv) {
  if (TNAnswerHelpOrVersion(argc, argv, "pipora-post-event", kUsage)) return 0;
  if (argc < 3) {
    fputs(kUsage, stderr);
    return 64;
  }
  PlistDictionary userInfo;
  for (int i = 3; i < argc; ++i) {
    std::string pair = argv[i];
    size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      fprintf(stderr, "pipora-post-event: not KEY=VALUE: %s\n", argv[i]);
      return 64;
    }
    userInfo.set(pair.substr(0, eq), pair.substr(eq + 1));
  }
  TNErrorRef error;
  if (!PiporaPostEvent(argv[1], argv[2], userInfo, &error)) {
    fprintf(stderr, "pipora-post-event: %s\n", error->description().c_str());
    return 1;
  }
  return 0;
}
