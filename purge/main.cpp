// PurganaFolivo: registers the book library's callbacks with the
// cache-deletion service and parks the main thread; the calls arrive on the
// service layer's own threads.
#include "platform/foundation/ProgramInfo.h"
#include "platform/memory/AllocatorBounds.h"
#include "platform/runloop/RunLoop.h"
#include "purge/LVPurgana.h"

namespace {

const char* const kUsage =
    "usage: PurganaFolivo [--help | --version]\n"
    "\n"
    "The book library's purge service: serves the cache-deletion callbacks under\n"
    "com.corvane.mobile.purgana_folivo (callers need the entitlement\n"
    "com.corvane.private.purgana.caller) until it is stopped. It takes no\n"
    "arguments; the service layer starts it on demand from its registry entry.\n"
    "\n"
    "Environment:\n"
    "  TAVRIN_DEVICE_ROOT                   the folder every fixed path lies below (default /)\n"
    "  PIPORA_SERVICE_NAME, PIPORA_READY_FD the name to serve, and a descriptor that gets one\n"
    "                                       byte once it listens\n"
    "  LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES  sockets handed over by systemd\n";

}  // namespace

int main(int argc, char** argv) {
  if (TNAnswerHelpOrVersion(argc, argv, "PurganaFolivo", kUsage)) return 0;
  // Before any thread: freed memory stays in a few arenas, not one per thread.
  TNBoundAllocatorArenas();
  // The service keeps no state and reports nothing of its own: a failed
  // registration leaves a program that is simply never called.
  (void)LVPurganaRegisterCallbacks();
  RunLoopRun();
  return 0;
}
