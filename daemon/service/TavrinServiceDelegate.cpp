// Configures each accepted connection of the daemon and always keeps it.
#include "daemon/service/TavrinServiceDelegate.h"

#include "daemon/service/TNClientConnection.h"

// Wires both directions of a new connection: the client's requests go to a fresh
// TNClientConnection, which also receives the connection itself.
bool TavrinServiceDelegate::shouldAcceptNewConnection(KEPiporaListener&,
                                                      const std::shared_ptr<KEPiporaConnection>& newConnection) {
  newConnection->setExportedInterface(TavrinProtocol::table().interface());
  auto client = std::make_shared<TNClientConnection>();
  newConnection->setExportedObject(client);
  newConnection->setRemoteObjectInterface(TavrinDelegateProtocol::table().interface());
  client->setPiporaConnection(newConnection);
  newConnection->setInterruptionHandler([] {});
  newConnection->setInvalidationHandler([] {});
  // Resumed last, so that no request is delivered before the exported object and both interfaces
  // are in place.
  newConnection->resume();
  return true;
}
