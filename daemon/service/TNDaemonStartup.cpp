// Start-up steps of the daemon.
#include "daemon/service/TNDaemonStartup.h"

#include <sys/resource.h>

#include "library/base/TNGlobalConfiguration.h"
#include "daemon/service/TavrinProtocol.h"
#include "daemon/service/TavrinServiceDelegate.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/installlog/InstallTransactionLog.h"
#include "platform/log/Syslane.h"

uint64_t TNRaiseDescriptorLimit() {
  struct rlimit limit {};
  // A return of 0 means the limit could not be read.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The raised value is adopted only if the system accepts it: with soft 256 and hard 4096 the
    // result is 4096, or 256 on refusal.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

URL TNDaemonLogFileURL() {
  return TNGlobalConfiguration::sharedInstance()->logDirectory().URLByAppendingPathComponent(
      kTNDaemonLogFileName, false);
}

void TNHandTransactionLogItsHandle() {
  InstallTransactionLog::setLogHandle(
      std::make_shared<SyslaneSystemLogHandle>(kTNInstallationLogSubsystem, kTNInstallationLogCategory));
}

void TNOpenDaemonLog(const URL& logFile) {
  std::shared_ptr<SyslaneHandle> handle = SyslaneHandle::open(kTavrinServiceName, kSyslaneLevelNotice);
  if (!handle)
    SyslaneSystemLog(kSyslaneLevelError, "tavrind",
                     TNFormat("Failed to set up rotating logs at path %s", logFile.path()));
  gLogHandle = handle;
  size_t fileCount = SentiqGetBoolAnswer("InternalBuild") ? 4 : 1;
  // A handle without its file still writes, to standard error; and without a
  // handle lines go to the facility directly. Either way the daemon serves.
  (void)SyslaneEnableDiskLogging(handle, logFile.path(), fileCount, 262144, 0);
}

std::shared_ptr<WorkQueue> TNCreatePlatformEventQueue() {
  std::shared_ptr<WorkQueue> queue = WorkQueue::createSerial(kTNPlatformEventQueueLabel);
  if (!queue) TNLog(kSyslaneLevelError, "main", "Can't create dispatch queue.");
  return queue;
}

std::shared_ptr<KEPiporaListener> TNStartDaemonListener(TNErrorRef* error) {
  std::shared_ptr<KEPiporaListener> listener = KEPiporaListener::initWithMachServiceName(kTavrinServiceName);
  listener->setDelegate(std::make_shared<TavrinServiceDelegate>());
  // Root and the daemon's user keep their part of the descriptors however
  // many other users hold connections (when the daemon runs as another user).
  listener->reserveDescriptorsForUser(TNGlobalConfiguration::sharedInstance()->uid());
  TNErrorRef resumeError;
  if (!listener->resume(&resumeError)) {
    TNLog(kSyslaneLevelError, "main", "Failed to listen on %s: %@", kTavrinServiceName, resumeError);
    TNSetError(error, resumeError);
    return nullptr;
  }
  return listener;
}
