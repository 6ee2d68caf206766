// TavrinHelperService, the daemon's privileged helper: its log, then the
// service listener, which serves each connection until the helper has been
// idle for a while or the daemon it serves has ended.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "library/base/TNGlobalConfiguration.h"
#include "library/helperclient/TavrinHelperServiceProtocol.h"
#include "helper/TNHUserFolders.h"
#include "helper/TavrinHelperServiceDelegate.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/foundation/ProgramInfo.h"
#include "platform/log/Syslane.h"
#include "platform/memory/AllocatorBounds.h"

namespace {

// How long the helper waits without a connection before it exits:
// $TAVRIN_HELPER_IDLE_EXIT_MS, or a minute. Whoever connects next starts it again.
std::chrono::milliseconds idleExitDelay() {
  constexpr std::chrono::milliseconds kDefault{60000};
  const char* value = getenv("TAVRIN_HELPER_IDLE_EXIT_MS");
  if (!value || !*value) return kDefault;
  char* end = nullptr;
  errno = 0;
  long long ms = strtoll(value, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0) return kDefault;
  return std::chrono::milliseconds(ms);
}

const char* const kUsage =
    "usage: TavrinHelperService [--help | --version]\n"
    "\n"
    "The installation daemon's privileged helper: serves com.corvane.TavrinHelperService\n"
    "to the daemon alone. It takes no arguments; the service layer starts it on demand\n"
    "from its service registry entry.\n"
    "\n"
    "Environment:\n"
    "  TAVRIN_DEVICE_ROOT                   the folder every fixed path lies below (default /)\n"
    "  TAVRIN_DAEMON_USER                   the daemon's user, by name or number\n"
    "  TAVRIN_DAEMON_UID, TAVRIN_DAEMON_GID the daemon's user and group, before TAVRIN_DAEMON_USER\n"
    "  TAVRIN_MOBILE_USER                   the user the mobile-user work runs as (default mobile)\n"
    "  TAVRIN_HELPER_IDLE_EXIT_MS           how long it waits without a connection before it exits\n"
    "  PIPORA_SERVICE_NAME, PIPORA_READY_FD the name to serve, and a descriptor that gets one\n"
    "                                       byte once it listens\n"
    "  LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES  sockets handed over by systemd\n";

}  // namespace

int main(int argc, char** argv) {
  if (TNAnswerHelpOrVersion(argc, argv, "TavrinHelperService", kUsage)) return 0;
  // Before any thread: freed memory stays in a few arenas, not one per thread.
  TNBoundAllocatorArenas();
  // Before the log: a log folder the helper made as root would be closed to the daemon.
  TNHPrepareUserFolders();
  URL logFile = TNGlobalConfiguration::sharedInstance()->logDirectory().URLByAppendingPathComponent(
      "tavrin_helper.log", false);
  std::shared_ptr<SyslaneHandle> handle = SyslaneHandle::open(kTavrinHelperServiceName, kSyslaneLevelNotice);
  if (!handle)
    SyslaneSystemLog(kSyslaneLevelError, "TavrinHelperService",
                     TNFormat("Failed to set up rotating logs at path %s", logFile.path()));
  gLogHandle = handle;
  size_t fileCount = SentiqGetBoolAnswer("InternalBuild") ? 4 : 1;
  // Without its file the handle writes to standard error; the helper serves all the same.
  (void)SyslaneEnableDiskLogging(handle, logFile.path(), fileCount, 262144, 0);
  TNLog(kSyslaneLevelDebug, "main", "%@ built at %s %s started", kTavrinHelperServiceName, __DATE__, __TIME__);

  std::shared_ptr<KEPiporaListener> listener = KEPiporaListener::serviceListener();
  listener->setDelegate(std::make_shared<TavrinHelperServiceDelegate>());
  // The daemon's user, whom alone (with root) the helper serves, keeps its
  // part of the descriptors however many others knock.
  listener->reserveDescriptorsForUser(TNGlobalConfiguration::sharedInstance()->uid());
  listener->setIdleExitDelay(idleExitDelay());
  TNErrorRef error;
  if (!listener->resume(&error)) {
    TNLog(kSyslaneLevelError, "main", "Failed to serve %s: %@", kTavrinHelperServiceName, error);
    if (gLogHandle) gLogHandle->flush();
    return 1;
  }
  TNLog(kSyslaneLevelDebug, "main", "%@ has no connection left to serve; exiting", kTavrinHelperServiceName);
  if (gLogHandle) gLogHandle->flush();
  return 0;
}
