// tavrind, the installation daemon: start-up, then the listener that serves
// each client through its own TNClientConnection, then the run loop for good.
#include "daemon/boot/TNBootTimeWork.h"
#include "daemon/registry/TNDeveloperDiskImageTracker.h"
#include "daemon/service/TNDaemonStartup.h"
#include "platform/foundation/ProgramInfo.h"
#include "platform/memory/AllocatorBounds.h"
#include "platform/runloop/RunLoop.h"

namespace {

const char* const kUsage =
    "usage: tavrind [--help | --version]\n"
    "\n"
    "The installation daemon: serves com.corvane.mobile.tavrind to entitled clients\n"
    "(installs, uninstalls, the registry's requests) until it is stopped. It takes\n"
    "no arguments; started by the service manager, or by hand on a device root.\n"
    "\n"
    "Environment:\n"
    "  TAVRIN_DEVICE_ROOT                   the folder every fixed path lies below (default /)\n"
    "  TAVRIN_DAEMON_UID, TAVRIN_DAEMON_GID the daemon's own user and group (default: the user it runs as)\n"
    "  TAVRIN_STARTUP_HELPER_TIME_LIMIT_MS  how long start-up waits for each helper call\n"
    "  PIPORA_SERVICE_NAME, PIPORA_READY_FD the name to serve, and a descriptor that gets one\n"
    "                                       byte once it listens\n"
    "  LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES  sockets handed over by systemd\n";

}  // namespace

int main(int argc, char** argv) {
  if (TNAnswerHelpOrVersion(argc, argv, "tavrind", kUsage)) return 0;
  // Before any thread: freed memory stays in a few arenas, not one per thread.
  TNBoundAllocatorArenas();
  (void)TNRaiseDescriptorLimit();
  TNReadClockConversion();
  URL logFile = TNDaemonLogFileURL();
  TNBootTimeWorkBeforeLog();
  TNHandTransactionLogItsHandle();
  TNOpenDaemonLog(logFile);
  TNBootTimeWorkAfterLog();

  std::shared_ptr<WorkQueue> eventQueue = TNCreatePlatformEventQueue();
  if (!eventQueue) return -1;
  TNRegisterPlatformEventHandler(eventQueue);

  // The registry requests reach the developer-disk-image tracker through its
  // shared instance, which exists once made.
  (void)TNDeveloperDiskImageTracker::sharedTracker();

  // Nothing else would tell anyone that this daemon serves nobody.
  std::shared_ptr<KEPiporaListener> listener = TNStartDaemonListener(nullptr);
  if (!listener) return 1;
  RunLoopRun();
  return 0;
}
