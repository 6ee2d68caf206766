// Accepting or refusing one connection to the helper.
#include "helper/TavrinHelperServiceDelegate.h"

#include "library/base/TNGlobalConfiguration.h"
#include "helper/TavrinHelperService.h"
#include "platform/log/Syslane.h"

namespace {

constexpr const char* kFunction = "-[TavrinHelperServiceDelegate listener:shouldAcceptNewConnection:]";

// A flood of refused peers costs one line per user and minute.
PiporaRefusalLog& refusals() {
  static auto* log = new std::shared_ptr<PiporaRefusalLog>(PiporaRefusalLog::create(kFunction, "connection attempts"));
  return **log;
}

}  // namespace

bool TavrinHelperServiceDelegate::shouldAcceptNewConnection(KEPiporaListener&,
                                                            const std::shared_ptr<KEPiporaConnection>& newConnection) {
  const uid_t uid = newConnection->effectiveUserIdentifier();
  const int pid = static_cast<int>(newConnection->processIdentifier());
  const uid_t daemonUser = TNGlobalConfiguration::sharedInstance()->uid();
  if (uid != daemonUser && uid != 0) {
    refusals().refuse(uid, TNFormat("connection attempt from pid %d of uid %u, which is not the daemon's user %u",
                                    pid, static_cast<unsigned>(uid), static_cast<unsigned>(daemonUser)));
    return false;
  }
  // The helper works as root: a peer given the entitlement with any other
  // value than true (false, a string) was not meant to reach it.
  PlistValue value = newConnection->valueForEntitlement(kTavrinHelperServiceEntitlement);
  if (!value.isBoolean() || !value.boolValue()) {
    refusals().refuse(uid, TNFormat("connection attempt from pid %d missing entitlement: %@", pid,
                                    kTavrinHelperServiceEntitlement));
    return false;
  }
  newConnection->setExportedInterface(TavrinHelperServiceProtocol::table().interface());
  auto service = std::make_shared<TavrinHelperService>();
  newConnection->setExportedObject(service);
  service->setPiporaConnection(newConnection);
  newConnection->setInterruptionHandler([] {});
  newConnection->setInvalidationHandler([] {});
  newConnection->resume();
  return true;
}
