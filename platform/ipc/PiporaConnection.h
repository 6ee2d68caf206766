// Stands in for the platform's inter-process service connection: one stream
// socket to a peer, with an exported interface and object (what the peer may
// call here), a remote interface (what this side calls there) and proxies.
// Guarantees: requests of one connection run one at a time, in order, on the
// connection's own serial queue; different connections run at once. Replies and
// the peer's calls are delivered on that queue in the order they were sent, so
// callbacks sent before a reply run before it. An asynchronous proxy queues a
// message without waiting; a synchronous proxy returns only after exactly one of
// the reply callback or the error handler ran, also when the peer dies mid-call.
// Threads: a connection has none of its own. Its socket sits in the process's
// event loop (PiporaLoop.h) and its queue runs on the loop's pool; a call is
// read and served by the pool thread that saw it arrive, and the thread that
// waits on a synchronous call reads (and finishes) its own reply.
// Identity: the peer is whoever the kernel says connected (SO_PEERCRED, its
// pidfd, its executable as PiporaPeer.h reads it), read once before this side's
// hello goes out and never raised afterwards. On a connection a listener
// accepted from a peer that holds entitlements, every message carries its
// sender's credentials (SCM_CREDENTIALS); while a message of another process
// than the one that connected is served, or once the connected process runs
// another executable or has ended, the peer holds no entitlement
// (valueForEntitlement gives nil). A message is judged once, the first time
// the service asks for an entitlement while serving it; for a peer that holds
// nothing, nothing is looked at.
// Bounds: a frame is at most kPiporaMaxRequestFrameBytes from a peer a listener
// accepted (kPiporaMaxFrameBytes otherwise) and decodes within a budget; the
// connection stops reading while its delivered-but-unserved messages hold its
// budget, and a peer whose frames would take its user past the user's budget
// is dropped. A failed allocation drops the connection, not the process.
// It does not do: reconnect after the peer went away (the connection is then
// invalid), or move descriptors or shared memory.
// Failure: a peer that goes away, a malformed frame, a broken handshake, a
// budget overrun or a full outgoing queue closes this connection only; pending
// calls get an error of the general domain (kPiporaErrorConnectionInterrupted /
// kPiporaErrorConnectionInvalid); the layer itself logs nothing about it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "platform/ipc/PiporaInterface.h"
#include "platform/ipc/PiporaMessage.h"
#include "platform/queue/WorkQueue.h"

class KEPiporaConnection;

// What the connections of one user may hold at once in frames being read and
// messages waiting to be served (shared by a listener's connections of that user).
struct PiporaUserBudget {
  explicit PiporaUserBudget(size_t limitBytes) : limit(limitBytes) {}
  const size_t limit;
  std::atomic<size_t> used{0};
  // Takes n bytes; false (nothing taken) when that would pass the limit.
  bool take(size_t n);
  // Takes n bytes, or what is left below the limit when that is less; what it took.
  size_t takeUpTo(size_t n);
  void give(size_t n) { used.fetch_sub(n); }
};

// How a listener's connection reads its peer.
struct PiporaServingLimits {
  size_t maxFrameBytes = kPiporaMaxRequestFrameBytes;
  // Reckoned size of delivered messages not yet served, per connection.
  size_t connectionBudget = 32u * 1024 * 1024;
  std::shared_ptr<PiporaUserBudget> userBudget;
};

class KEPiporaProxy {
 public:
  // Sends the selector's message. A reply callback is required exactly when
  // the selector has a reply. Failures reach the proxy's error handler.
  void invoke(const PiporaSelector& selector, PiporaArguments arguments,
              std::function<void(PiporaArguments)> reply = nullptr);
  // The same by name, looked up in the connection's remote interface.
  void invoke(const std::string& selector, PiporaArguments arguments,
              std::function<void(PiporaArguments)> reply = nullptr);
  const std::shared_ptr<KEPiporaConnection>& connection() const { return connection_; }

  KEPiporaProxy(std::shared_ptr<KEPiporaConnection> connection, bool synchronous,
                std::function<void(TNErrorRef)> errorHandler)
      : connection_(std::move(connection)), synchronous_(synchronous),
        errorHandler_(std::move(errorHandler)) {}

 private:
  std::shared_ptr<KEPiporaConnection> connection_;
  bool synchronous_;
  std::function<void(TNErrorRef)> errorHandler_;
};

class KEPiporaConnection : public std::enable_shared_from_this<KEPiporaConnection> {
 public:
  // A connection to the named service, which is started on demand; nullptr
  // (and the reason in *error) when it cannot be made.
  static std::shared_ptr<KEPiporaConnection> initWithServiceName(const std::string& name,
                                                                 TNErrorRef* error = nullptr);
  // A connection over an already connected stream socket (taken over).
  static std::shared_ptr<KEPiporaConnection> connectionWithSocket(int fd, std::string serviceName,
                                                                  TNErrorRef* error = nullptr);
  ~KEPiporaConnection();
  KEPiporaConnection(const KEPiporaConnection&) = delete;
  KEPiporaConnection& operator=(const KEPiporaConnection&) = delete;

  const std::string& serviceName() const;

  void setExportedInterface(std::shared_ptr<KEPiporaInterface> interface);
  std::shared_ptr<KEPiporaInterface> exportedInterface() const;
  void setExportedObject(std::shared_ptr<PiporaExportedObject> object);
  std::shared_ptr<PiporaExportedObject> exportedObject() const;
  void setRemoteObjectInterface(std::shared_ptr<KEPiporaInterface> interface);
  std::shared_ptr<KEPiporaInterface> remoteObjectInterface() const;
  // Run on the connection's queue when the peer goes away: the interruption
  // handler first, then the invalidation handler. Neither runs after invalidate.
  void setInterruptionHandler(std::function<void()> handler);
  void setInvalidationHandler(std::function<void()> handler);

  // Starts delivering messages. Messages sent before are queued.
  void resume();
  // Closes the connection once what was already sent is written; the handlers
  // run no more. Pending calls end with their error handlers.
  void invalidate();
  bool isValid() const;

  std::shared_ptr<KEPiporaProxy> remoteObjectProxyWithErrorHandler(
      std::function<void(TNErrorRef)> handler);
  std::shared_ptr<KEPiporaProxy> synchronousRemoteObjectProxyWithErrorHandler(
      std::function<void(TNErrorRef)> handler);

  // Peer facts, from the kernel at connection time.
  pid_t processIdentifier() const;
  uid_t effectiveUserIdentifier() const;
  gid_t effectiveGroupIdentifier() const;
  // The peer program's registered value, or nil. While a message is served on
  // the connection's queue, nil unless that message came from the peer itself
  // and the peer still runs the program it ran when it connected.
  PlistValue valueForEntitlement(const std::string& entitlement) const;
  // The peer's whole entitlements dictionary as valueForEntitlement judges it
  // (empty when it holds none).
  PlistDictionary entitlements() const;

  // The serial queue on which this connection's messages are delivered.
  std::shared_ptr<WorkQueue> queue() const;

  // Blocks until the peer's side has closed (for tests that must act after a
  // client went away while a request of it still runs on the queue).
  void waitUntilPeerClosedForTesting() const;
  // Blocks until this side has stopped reading the peer because the messages
  // it delivered and has not served yet fill what it may hold (or the peer
  // went away), for tests of how reading goes on.
  void waitUntilReadingPausedForTesting() const;

  struct Impl;

 private:
  friend class KEPiporaProxy;
  friend class KEPiporaListener;
  explicit KEPiporaConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // A connection a listener accepted: frames read within limits, and every
  // message judged by its sender's credentials.
  static std::shared_ptr<KEPiporaConnection> acceptedConnectionWithSocket(int fd, std::string serviceName,
                                                                          PiporaServingLimits limits,
                                                                          TNErrorRef* error);
  static std::shared_ptr<KEPiporaConnection> make(int fd, std::string serviceName, bool accepted,
                                                  PiporaServingLimits limits, TNErrorRef* error);
  void send(const PiporaSelector* selector, const std::string& name, PiporaArguments arguments,
            std::function<void(PiporaArguments)> reply, std::function<void(TNErrorRef)> errorHandler,
            bool synchronous);
  void setClosedHookForListener(std::function<void()> hook);
  // A new pidfd of the peer (close-on-exec), or -1 with errno (ESRCH: it has ended).
  int duplicatePeerProcessDescriptor() const;
  std::shared_ptr<Impl> impl_;
};

namespace pipora_detail {
template <size_t I, class All, class Arg>
void packOne(PiporaArguments& wire, std::function<void(PiporaArguments)>& reply, Arg&& arg) {
  using T = std::tuple_element_t<I, All>;
  if constexpr (ReplyTraits<T>::isReply) {
    reply = ReplyBridge<T>::fromTyped(T(std::forward<Arg>(arg)));
  } else {
    wire.push_back(PiporaArgTraits<T>::toValue(T(std::forward<Arg>(arg))));
  }
}
}  // namespace pipora_detail

// A typed call of operation M through a proxy, e.g.
// PiporaCall<&TavrinHelperServiceProtocol::wipeStagingRoot>(*proxy, reply).
// The protocol class provides `static const PiporaProtocolTable<P>& table()`.
template <auto M, class... A>
void PiporaCall(KEPiporaProxy& proxy, A&&... args) {
  using Traits = pipora_detail::MethodTraits<decltype(M)>;
  using P = typename Traits::Class;
  using All = typename Traits::All;
  static_assert(sizeof...(A) == Traits::count, "wrong number of arguments");
  const PiporaSelector& selector = P::table().template selectorFor<M>();
  PiporaArguments wire;
  std::function<void(PiporaArguments)> reply;
  auto tuple = std::forward_as_tuple(std::forward<A>(args)...);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (pipora_detail::packOne<I, All>(wire, reply, std::get<I>(std::move(tuple))), ...);
  }(std::make_index_sequence<Traits::count>{});
  proxy.invoke(selector, std::move(wire), std::move(reply));
}
