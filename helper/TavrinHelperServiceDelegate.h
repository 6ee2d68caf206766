// The helper's listener delegate: keeps only connections of the daemon, that
// is a peer of the daemon's user (or root) that holds the helper's entitlement
// with the value true. The registry gives that entitlement to the daemon's
// program for the daemon's user, and the service layer grants it only to a
// process that runs that very file (the helper, as root, can always look).
// The client user ids the daemon then sends are its word, read from its own
// clients' kernel credentials.
#pragma once

#include "platform/ipc/PiporaListener.h"

class TavrinHelperServiceDelegate : public KEPiporaListenerDelegate {
 public:
  bool shouldAcceptNewConnection(KEPiporaListener& listener,
                                 const std::shared_ptr<KEPiporaConnection>& newConnection) override;
};
