// Accepting or refusing one connection to the helper.
#include "helper/TavrinHelperServiceDelegate.h"

#include "helper/TavrinHelperService.h"
#include "platform/log/Syslane.h"

bool TavrinHelperServiceDelegate::shouldAcceptNewConnection(KEPiporaListener&,
                                                            const std::shared_ptr<KEPiporaConnection>& newConnection) {
  // The helper works as root: a peer given the entitlement with any other
  // value than true (false, a string) was not meant to reach it.
  PlistValue value = newConnection->valueForEntitlement(kTavrinHelperServiceEntitlement);
  if (!value.isBoolean() || !value.boolValue()) {
    TNLog(kSyslaneLevelError, "-[TavrinHelperServiceDelegate listener:shouldAcceptNewConnection:]",
          "connection attempt from pid %d missing entitlement: %@",
          static_cast<int>(newConnection->processIdentifier()), kTavrinHelperServiceEntitlement);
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
