// The helper's request frame and the run-as worker.
#include "helper/TavrinHelperService.h"

#include <cstring>

#include "library/base/TNErrors.h"
#include "library/base/TNRequestFrame.h"
#include "helper/TNHRunAsWorkers.h"
#include "helper/TNHThreadFunctionParams.h"
#include "helper/TNHUserFolders.h"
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

namespace {

constexpr const char* kAsUserFunction = "-[TavrinHelperService _asUser:runSyncBlock:]";

// The run-as error of a worker's outcome: nothing when the block ran.
TNErrorRef runAsError(uint32_t uid, TNHRunAsWorkers::Outcome outcome, int threadError) {
  switch (outcome) {
    case TNHRunAsWorkers::Outcome::NoThread:
      return _CreateAndLogError(kAsUserFunction, __LINE__, TNInstallerErrorDomain, 108, nullptr, nullptr,
                                "pthread_create for user: %u failed: %s", uid, strerror(threadError));
    case TNHRunAsWorkers::Outcome::NoIdentity:
      return _CreateAndLogError(kAsUserFunction, __LINE__, TNInstallerErrorDomain, 108, nullptr, nullptr,
                                "Running block as user: %u failed", uid);
    case TNHRunAsWorkers::Outcome::Ran:
      break;
  }
  return nullptr;
}

// The user's primary group is looked up by the caller, once for a batch.
std::shared_ptr<TNHThreadFunctionParams> paramsFor(uint32_t uid, uint32_t gid, std::function<void()> block) {
  auto params = std::make_shared<TNHThreadFunctionParams>();
  params->setBlock(std::move(block));
  params->setUid(uid);
  params->setGid(gid);
  return params;
}

// Runs block on a worker of the user and group and waits for it (see _asUser).
TNErrorRef runAs(uint32_t uid, uint32_t gid, const std::function<void()>& block) {
  std::shared_ptr<TNHThreadFunctionParams> params = paramsFor(uid, gid, block);
  int threadError = 0;
  TNErrorRef error = runAsError(uid, TNHRunAsWorkers::shared().run(params, &threadError), threadError);
  if (error) return error;
  if (params->exception()) std::rethrow_exception(params->exception());
  return nullptr;
}

TNErrorRef noMobileUserError(const char* function) {
  return _CreateAndLogError(function, __LINE__, TNInstallerErrorDomain, 108, nullptr, nullptr,
                            "Cannot run as the mobile user: no user named \"%s\" exists", TNHMobileUserName().c_str());
}

}  // namespace

TNErrorRef TavrinHelperService::_asUser(uint32_t uid, const std::function<void()>& block) {
  return runAs(uid, TNHPrimaryGroupOf(uid), block);
}

std::vector<TNErrorRef> TavrinHelperService::_asMobileUserEach(const char* function,
                                                               const std::vector<std::function<TNErrorRef()>>& works) {
  std::optional<uint32_t> mobileUID = getCurrentMobileUserId();
  std::vector<TNErrorRef> errors(works.size());
  if (!mobileUID) {
    for (TNErrorRef& error : errors) error = noMobileUserError(function);
    return errors;
  }
  const uint32_t mobileGroup = TNHPrimaryGroupOf(*mobileUID);
  TNHPrepareSharedDataAreas(mobileGroup);
  std::vector<TNErrorRef> workErrors(works.size());
  std::vector<std::shared_ptr<TNHThreadFunctionParams>> params;
  params.reserve(works.size());
  for (size_t i = 0; i < works.size(); ++i)
    params.push_back(paramsFor(*mobileUID, mobileGroup, [&, i] { workErrors[i] = works[i](); }));
  std::vector<int> threadErrors;
  std::vector<TNHRunAsWorkers::Outcome> outcomes = TNHRunAsWorkers::shared().runEach(params, &threadErrors);
  for (size_t i = 0; i < works.size(); ++i) {
    if (params[i]->exception()) std::rethrow_exception(params[i]->exception());
    TNErrorRef runAs = runAsError(*mobileUID, outcomes[i], threadErrors[i]);
    errors[i] = workErrors[i] ? workErrors[i] : runAs;
  }
  return errors;
}

TNErrorRef TavrinHelperService::_asMobileUser(const char* function, const std::function<TNErrorRef()>& work) {
  std::optional<uint32_t> mobileUID = getCurrentMobileUserId();
  if (!mobileUID) return noMobileUserError(function);
  // The work writes data containers as that user: their areas must be open to it.
  const uint32_t mobileGroup = TNHPrimaryGroupOf(*mobileUID);
  TNHPrepareSharedDataAreas(mobileGroup);
  TNErrorRef workError;
  TNErrorRef runAsError = runAs(*mobileUID, mobileGroup, [&] { workError = work(); });
  return workError ? workError : runAsError;
}
