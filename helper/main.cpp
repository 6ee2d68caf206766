// TavrinHelperService, the daemon's privileged helper: its log, then the
// service listener, which serves each connection until the platform ends us.
#include <cstdio>

#include "library/base/TNGlobalConfiguration.h"
#include "library/helperclient/TavrinHelperServiceProtocol.h"
#include "helper/TNHUserFolders.h"
#include "helper/TavrinHelperServiceDelegate.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/log/Syslane.h"

int main() {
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
  TNErrorRef error;
  if (!listener->resume(&error)) {
    TNLog(kSyslaneLevelError, "main", "Failed to serve %s: %@", kTavrinHelperServiceName, error);
    if (gLogHandle) gLogHandle->flush();
    return 1;
  }
  return 0;
}
