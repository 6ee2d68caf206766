// The daemon listener's delegate: every accepted connection gets its own
// TNClientConnection; each request checks its own entitlement.
#pragma once

#include "platform/ipc/PiporaListener.h"

class TavrinServiceDelegate : public KEPiporaListenerDelegate {
 public:
  bool shouldAcceptNewConnection(KEPiporaListener& listener,
                                 const std::shared_ptr<KEPiporaConnection>& newConnection) override;
};
