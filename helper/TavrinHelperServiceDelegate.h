// The helper's listener delegate and its one gate: a peer is served only while
// it is the daemon, that is a process of the daemon's user (or root) that
// holds the helper's entitlement with the value true. The registry gives that
// entitlement to the daemon's program for the daemon's user, and the service
// layer grants it only to a process that runs that very file (the helper, as
// root, can always look). The gate runs when a connection is offered and again
// for every message, with the identity as it stands for that message: bytes
// another process wrote on the connection, or a peer that has since run
// another program, hold no entitlement and are served nothing.
// The client user ids the daemon then sends are its word, read from its own
// clients' kernel credentials.
#pragma once

#include "platform/ipc/PiporaListener.h"

class TavrinHelperServiceDelegate : public KEPiporaListenerDelegate {
 public:
  enum class PeerCheck { Daemon, NotTheDaemonsUser, NotEntitled };
  // The gate: whether the peer, as it stands now (for the message being
  // served, while one is), is the daemon.
  static PeerCheck checkPeer(const KEPiporaConnection& connection);

  bool shouldAcceptNewConnection(KEPiporaListener& listener,
                                 const std::shared_ptr<KEPiporaConnection>& newConnection) override;
};
