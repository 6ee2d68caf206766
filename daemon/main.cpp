// tavrind, the installation daemon: start-up, then the listener that serves
// each client through its own TNClientConnection, then the run loop for good.
#include "daemon/boot/TNBootTimeWork.h"
#include "daemon/registry/TNDeveloperDiskImageTracker.h"
#include "daemon/service/TNDaemonStartup.h"
#include "platform/memory/AllocatorBounds.h"
#include "platform/runloop/RunLoop.h"

int main() {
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
