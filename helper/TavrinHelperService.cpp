// The helper's request frame and the run-as worker.
#include "helper/TavrinHelperService.h"

#include <cstring>

#include "library/base/TNErrors.h"
#include "library/base/TNRequestFrame.h"
#include "helper/TNHRunAsWorkers.h"
#include "helper/TNHThreadFunctionParams.h"
#include "helper/TavrinHelperServiceDelegate.h"
#include "platform/ipc/PiporaRefusalLog.h"
#include "platform/log/Syslane.h"

void TavrinHelperService::handleInvocation(KEPiporaConnection& connection, const PiporaSelector& selector,
                                           PiporaArguments arguments, PiporaReply reply) {
  const auto* handler = TavrinHelperServiceProtocol::table().handlerFor(selector.name);
  if (!handler) return;  // the exported interface lets only the table's selectors through
  if (TavrinHelperServiceDelegate::checkPeer(connection) != TavrinHelperServiceDelegate::PeerCheck::Daemon) {
    // Written by another process than the one accepted, or by that process
    // after it ran another program: the connection is no longer the daemon's.
    // It is closed unanswered, as a refused connection is.
    static auto* refusals = new std::shared_ptr<PiporaRefusalLog>(
        PiporaRefusalLog::create("-[TavrinHelperService handleInvocation]", "requests refused"));
    (*refusals)->refuse(connection.effectiveUserIdentifier(),
                        TNFormat("request %@ on the connection of pid %d refused: its sender is not the daemon "
                                 "that connected, or no longer runs the daemon's program",
                                 selector.name, static_cast<int>(connection.processIdentifier())));
    connection.invalidate();
    return;
  }
  TNRunRequestBody("-[TavrinHelperService " + selector.name + "]",
                   [&] { (*handler)(*this, arguments, reply); },
                   [&](const TNErrorRef& error) {
                     // A body that replied before it threw has had its one reply.
                     if (reply && !reply.replied()) reply(TNErrorOnlyReply(selector, error));
                   });
}

TNErrorRef TavrinHelperService::_asUser(uint32_t uid, const std::function<void()>& block) {
  static const char* kFunction = "-[TavrinHelperService _asUser:runSyncBlock:]";
  auto params = std::make_shared<TNHThreadFunctionParams>();
  params->setBlock(block);
  params->setUid(uid);
  int threadError = 0;
  switch (TNHRunAsWorkers::shared().run(params, &threadError)) {
    case TNHRunAsWorkers::Outcome::NoThread:
      return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 108, nullptr, nullptr,
                                "pthread_create for user: %u failed: %s", uid, strerror(threadError));
    case TNHRunAsWorkers::Outcome::NoIdentity:
      return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 108, nullptr, nullptr,
                                "Running block as user: %u failed", uid);
    case TNHRunAsWorkers::Outcome::Ran:
      break;
  }
  if (params->exception()) std::rethrow_exception(params->exception());
  return nullptr;
}

TNErrorRef TavrinHelperService::_asMobileUser(const char* function, const std::function<TNErrorRef()>& work) {
  std::optional<uint32_t> mobileUID = getCurrentMobileUserId();
  if (!mobileUID) {
    return _CreateAndLogError(function, __LINE__, TNInstallerErrorDomain, 108, nullptr, nullptr,
                              "Cannot run as the mobile user: no user named \"%s\" exists",
                              TNHMobileUserName().c_str());
  }
  TNErrorRef workError;
  TNErrorRef runAsError = _asUser(*mobileUID, [&] { workError = work(); });
  return workError ? workError : runAsError;
}
