// The helper's listener delegate: keeps only connections whose peer holds the
// helper's entitlement with the value true.
#pragma once

#include "platform/ipc/PiporaListener.h"

class TavrinHelperServiceDelegate : public KEPiporaListenerDelegate {
 public:
  bool shouldAcceptNewConnection(KEPiporaListener& listener,
                                 const std::shared_ptr<KEPiporaConnection>& newConnection) override;
};
