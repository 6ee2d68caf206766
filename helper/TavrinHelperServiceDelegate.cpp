// Accepting or refusing one connection to the helper, and the gate every
// message passes.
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

TavrinHelperServiceDelegate::PeerCheck TavrinHelperServiceDelegate::checkPeer(const KEPiporaConnection& connection) {
  const uid_t uid = connection.effectiveUserIdentifier();
  if (uid != TNGlobalConfiguration::sharedInstance()->uid() && uid != 0) return PeerCheck::NotTheDaemonsUser;
  // The helper works as root: a peer given the entitlement with any other
  // value than true (false, a string) was not meant to reach it.
  PlistValue value = connection.valueForEntitlement(kTavrinHelperServiceEntitlement);
  if (!value.isBoolean() || !value.boolValue()) return PeerCheck::NotEntitled;
  return PeerCheck::Daemon;
}

bool TavrinHelperServiceDelegate::shouldAcceptNewConnection(KEPiporaListener& listener,
                                                            const std::shared_ptr<KEPiporaConnection>& newConnection) {
  const uid_t uid = newConnection->effectiveUserIdentifier();
  const int pid = static_cast<int>(newConnection->processIdentifier());
  switch (checkPeer(*newConnection)) {
    case PeerCheck::NotTheDaemonsUser:
      refusals().refuse(uid, TNFormat("connection attempt from pid %d of uid %u, which is not the daemon's user %u",
                                      pid, static_cast<unsigned>(uid),
                                      static_cast<unsigned>(TNGlobalConfiguration::sharedInstance()->uid())));
      return false;
    case PeerCheck::NotEntitled:
      refusals().refuse(uid, TNFormat("connection attempt from pid %d missing entitlement: %@", pid,
                                      kTavrinHelperServiceEntitlement));
      return false;
    case PeerCheck::Daemon:
      break;
  }
  // The helper serves one daemon: the first it serves, the one that started
  // it or that systemd started it for. Once that process has ended the helper
  // takes no new connection and exits after its last, so that a later daemon,
  // perhaps with other settings, gets a helper of its own.
  listener.stopWhenPeerProcessEnds(*newConnection);
  newConnection->setExportedInterface(TavrinHelperServiceProtocol::table().interface());
  auto service = std::make_shared<TavrinHelperService>();
  newConnection->setExportedObject(service);
  service->setPiporaConnection(newConnection);
  newConnection->setInterruptionHandler([] {});
  newConnection->setInvalidationHandler([] {});
  newConnection->resume();
  return true;
}
