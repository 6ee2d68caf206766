// Connections: a reader thread turns frames into work on the connection's
// serial queue, a writer thread drains the outgoing queue, and one teardown
// path (the reader's end) fails what is pending and runs the handlers.
#include "platform/ipc/PiporaConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/ipc/PiporaPeer.h"
#include "platform/ipc/PiporaService.h"

namespace {
// Above this many bytes waiting to be written the peer is taken as stuck.
constexpr size_t kMaxOutgoingBytes = 2 * kPiporaMaxFrameBytes;
// The reader stops taking frames while this many, or this many bytes, wait on the queue.
constexpr size_t kMaxQueuedIncoming = 256;
constexpr size_t kMaxQueuedIncomingBytes = kPiporaMaxFrameBytes;

struct SyncWaiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return done; });
  }
};
}  // namespace

struct KEPiporaConnection::Impl : std::enable_shared_from_this<KEPiporaConnection::Impl> {
  struct Outgoing {
    PlistData frame;
    std::function<void(TNErrorRef)> onFailure;  // one-way messages only
    size_t offset = 0;                         // bytes already written
  };
  struct Pending {
    size_t replyCount = 0;
    std::function<void(PiporaArguments)> reply;
    std::function<void(TNErrorRef)> errorHandler;
    std::shared_ptr<SyncWaiter> waiter;
  };

  std::string serviceName;
  int fd = -1;
  PiporaPeerCredentials peer;
  std::shared_ptr<WorkQueue> queue;
  std::weak_ptr<KEPiporaConnection> owner;

  mutable std::once_flag entitlementsOnce;
  mutable PlistDictionary entitlements;

  mutable std::mutex mutex;
  bool resumed = false;
  bool invalidating = false;  // invalidate() was called
  bool closed = false;        // the socket is done; nothing more is sent
  bool peerClosed = false;    // the reader has ended
  bool writing = false;       // a thread is writing to the socket
  mutable std::condition_variable peerClosedCv;
  std::shared_ptr<KEPiporaInterface> exportedInterface, remoteInterface;
  std::shared_ptr<PiporaExportedObject> exportedObject;
  std::function<void()> interruptionHandler, invalidationHandler, closedHook;

  std::deque<Outgoing> outgoing;
  size_t outgoingBytes = 0;
  std::condition_variable writerCv;
  std::unordered_map<uint64_t, Pending> pending;
  uint64_t nextIdentifier = 1;
  size_t queuedIncoming = 0;
  size_t queuedIncomingBytes = 0;
  std::condition_variable incomingCv;

  ~Impl() {
    if (fd >= 0) close(fd);
  }

  void start() {
    auto self = shared_from_this();
    std::thread([self] { self->readLoop(); }).detach();
    std::thread([self] { self->writeLoop(); }).detach();
  }

  // Sends a frame; the caller holds the mutex and has checked `closed`. When
  // nothing is queued ahead and the socket takes the frame without waiting, it
  // is written at once from the caller's thread, one thread hop fewer per
  // message; otherwise it waits for the writer thread.
  void pushOutgoing(std::unique_lock<std::mutex>& lock, PlistData frame,
                    std::function<void(TNErrorRef)> onFailure) {
    size_t offset = 0;
    if (resumed && !writing && outgoing.empty()) {
      writing = true;
      lock.unlock();
      ssize_t n;
      do {
        n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      int err = errno;
      lock.lock();
      writing = false;
      if (n == static_cast<ssize_t>(frame.size())) {
        writerCv.notify_all();
        return;
      }
      if (peerClosed) {
        // The teardown ran while this thread wrote; it could not see this frame.
        if (onFailure) {
          TNErrorRef error = PiporaMakeError(kPiporaErrorConnectionInterrupted,
                                             "the connection to the peer was interrupted");
          queue->async([onFailure, error] { onFailure(error); });
        }
        return;
      }
      if (n > 0) {
        offset = static_cast<size_t>(n);
      } else if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
        // Broken: the reader's teardown reports this frame's failure.
        outgoing.push_front(Outgoing{std::move(frame), std::move(onFailure), 0});
        closed = true;
        shutdown(fd, SHUT_RDWR);
        writerCv.notify_all();
        return;
      }
      // What other threads queued meanwhile comes after the rest of this frame.
      outgoingBytes += frame.size() - offset;
      outgoing.push_front(Outgoing{std::move(frame), std::move(onFailure), offset});
    } else {
      outgoingBytes += frame.size();
      outgoing.push_back(Outgoing{std::move(frame), std::move(onFailure), 0});
    }
    if (outgoingBytes > kMaxOutgoingBytes) {
      // The peer reads nothing; rather than grow without end, give it up.
      closed = true;
      shutdown(fd, SHUT_RDWR);
    }
    writerCv.notify_all();
  }

  void writeLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      writerCv.wait(lock, [&] {
        return closed || (resumed && !writing && !outgoing.empty()) ||
               (invalidating && !writing && outgoing.empty());
      });
      if (closed) return;
      if (outgoing.empty()) {
        // invalidate(): everything sent before it is written; now close.
        closed = true;
        shutdown(fd, SHUT_RDWR);
        return;
      }
      Outgoing& item = outgoing.front();
      writing = true;
      lock.unlock();
      bool ok = PiporaWriteAll(fd, item.frame.data() + item.offset, item.frame.size() - item.offset, nullptr);
      lock.lock();
      writing = false;
      if (!ok) {
        closed = true;
        shutdown(fd, SHUT_RDWR);
        return;
      }
      outgoingBytes -= item.frame.size() - item.offset;
      outgoing.pop_front();
      writerCv.notify_all();
    }
  }

  void readLoop() {
    bool malformed = false;
    for (;;) {
      PiporaMessage message;
      size_t bytes = 0;
      PiporaReadResult r = PiporaReadMessage(fd, &message, nullptr, &bytes);
      if (r != PiporaReadResult::Message) {
        malformed = r == PiporaReadResult::Malformed;
        break;
      }
      {
        std::unique_lock<std::mutex> lock(mutex);
        incomingCv.wait(lock, [&] {
          return (queuedIncoming < kMaxQueuedIncoming && queuedIncomingBytes < kMaxQueuedIncomingBytes) || closed;
        });
        if (closed) break;
        ++queuedIncoming;
        queuedIncomingBytes += bytes;
      }
      auto self = shared_from_this();
      queue->async([self, bytes, m = std::move(message)]() mutable {
        self->deliver(std::move(m));
        std::lock_guard<std::mutex> lock(self->mutex);
        --self->queuedIncoming;
        self->queuedIncomingBytes -= bytes;
        self->incomingCv.notify_one();
      });
    }
    teardown(malformed);
  }

  void teardown(bool malformed) {
    std::vector<std::function<void(TNErrorRef)>> oneWayFailures;
    std::vector<Pending> calls;
    bool local;
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      peerClosed = true;
      peerClosedCv.notify_all();
      writerCv.notify_all();
      incomingCv.notify_all();
      shutdown(fd, SHUT_RDWR);
      for (Outgoing& o : outgoing)
        if (o.onFailure) oneWayFailures.push_back(std::move(o.onFailure));
      outgoing.clear();
      outgoingBytes = 0;
      for (auto& [id, p] : pending) calls.push_back(std::move(p));
      pending.clear();
      local = invalidating;
    }
    TNErrorRef error =
        local ? PiporaMakeError(kPiporaErrorConnectionInvalid, "the connection was invalidated")
              : PiporaMakeError(kPiporaErrorConnectionInterrupted,
                                malformed ? "the peer sent a malformed message"
                                          : "the connection to the peer was interrupted");
    auto self = shared_from_this();
    queue->async([self, error, local, oneWayFailures = std::move(oneWayFailures),
                  calls = std::move(calls)]() mutable {
      for (auto& f : oneWayFailures) f(error);
      for (Pending& p : calls) {
        if (p.errorHandler) p.errorHandler(error);
        if (p.waiter) p.waiter->finish();
      }
      std::function<void()> interruption, invalidation, hook;
      std::shared_ptr<PiporaExportedObject> object;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        interruption = std::move(self->interruptionHandler);
        invalidation = std::move(self->invalidationHandler);
        hook = std::move(self->closedHook);
        object = std::move(self->exportedObject);
        self->interruptionHandler = nullptr;
        self->invalidationHandler = nullptr;
        self->closedHook = nullptr;
      }
      if (!local) {
        if (interruption) interruption();
        if (invalidation) invalidation();
      }
      interruption = nullptr;
      invalidation = nullptr;
      object.reset();
      if (hook) hook();
    });
  }

  // Replies and failures; after invalidate, or on a closed connection, there
  // is no one to tell.
  void sendFrame(const PiporaMessage& message) {
    PlistData frame;
    if (!PiporaEncodeFrame(message, &frame, nullptr)) {
      if (message.type != PiporaMessage::Type::Reply) return;
      PiporaMessage failure;
      failure.type = PiporaMessage::Type::Failure;
      failure.identifier = message.identifier;
      failure.error = PiporaMakeError(kPiporaErrorReplyInvalid, "the reply could not be encoded");
      if (!PiporaEncodeFrame(failure, &frame, nullptr)) return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!closed && !invalidating) pushOutgoing(lock, std::move(frame), nullptr);
  }

  void sendFailure(uint64_t identifier, int64_t code, const std::string& why) {
    PiporaMessage m;
    m.type = PiporaMessage::Type::Failure;
    m.identifier = identifier;
    m.error = PiporaMakeError(code, why);
    sendFrame(m);
  }

  void deliver(PiporaMessage m) {
    switch (m.type) {
      case PiporaMessage::Type::Call: deliverCall(std::move(m)); break;
      case PiporaMessage::Type::Reply:
      case PiporaMessage::Type::Failure: deliverReply(std::move(m)); break;
    }
  }

  void deliverReply(PiporaMessage m) {
    Pending p;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = pending.find(m.identifier);
      if (it == pending.end()) return;  // a reply to nothing asked: ignore
      p = std::move(it->second);
      pending.erase(it);
    }
    if (m.type == PiporaMessage::Type::Failure) {
      if (p.errorHandler) p.errorHandler(m.error);
    } else if (m.arguments.size() != p.replyCount) {
      if (p.errorHandler)
        p.errorHandler(PiporaMakeError(kPiporaErrorReplyInvalid, "the reply has the wrong number of values"));
    } else if (p.reply) {
      p.reply(std::move(m.arguments));
    }
    if (p.waiter) p.waiter->finish();
  }

  void deliverCall(PiporaMessage m) {
    std::shared_ptr<KEPiporaInterface> interface;
    std::shared_ptr<PiporaExportedObject> object;
    {
      std::lock_guard<std::mutex> lock(mutex);
      interface = exportedInterface;
      object = exportedObject;
    }
    std::shared_ptr<KEPiporaConnection> connection = owner.lock();
    const PiporaSelector* selector = interface ? interface->protocol().find(m.selector) : nullptr;
    bool wantsReply = m.identifier != 0;
    if (!selector || !object || !connection || selector->hasReply != wantsReply ||
        selector->arguments.size() != m.arguments.size()) {
      if (wantsReply)
        sendFailure(m.identifier, kPiporaErrorReplyInvalid,
                    "the peer does not export " + m.selector + " with these arguments");
      return;
    }
    PiporaReply reply;
    if (wantsReply) {
      std::weak_ptr<Impl> weak = shared_from_this();
      uint64_t id = m.identifier;
      size_t count = selector->replyArguments.size();
      reply = PiporaReply(
          [weak, id, count](PiporaArguments args) {
            auto self = weak.lock();
            if (!self) return;
            args.resize(count);
            PiporaMessage r;
            r.type = PiporaMessage::Type::Reply;
            r.identifier = id;
            r.arguments = std::move(args);
            self->sendFrame(r);
          },
          [weak, id] {
            if (auto self = weak.lock())
              self->sendFailure(id, kPiporaErrorReplyInvalid, "the peer never replied");
          });
    }
    try {
      object->handleInvocation(*connection, *selector, std::move(m.arguments), std::move(reply));
    } catch (...) {
      // The exported object's own frame is meant to catch; this keeps the
      // process serving other peers when one does not. The reply, if still
      // unsent, is failed when its last copy goes.
    }
  }
};

std::shared_ptr<KEPiporaConnection> KEPiporaConnection::initWithServiceName(const std::string& name,
                                                                            TNErrorRef* error) {
  int fd = PiporaConnectToService(name, error);
  if (fd < 0) return nullptr;
  return connectionWithSocket(fd, name, error);
}

std::shared_ptr<KEPiporaConnection> KEPiporaConnection::connectionWithSocket(int fd, std::string serviceName,
                                                                             TNErrorRef* error) {
  auto impl = std::make_shared<Impl>();
  impl->fd = fd;
  impl->serviceName = std::move(serviceName);
  if (!PiporaReadPeerCredentials(fd, &impl->peer, error)) return nullptr;
  impl->queue = WorkQueue::createSerial("pipora." + impl->serviceName);
  if (!impl->queue) {
    TNSetError(error, PiporaMakeError(kPiporaErrorConnectionInvalid, "no queue for the connection"));
    return nullptr;
  }
  std::shared_ptr<KEPiporaConnection> connection(new KEPiporaConnection(impl));
  impl->owner = connection;
  return connection;
}

KEPiporaConnection::~KEPiporaConnection() { invalidate(); }

const std::string& KEPiporaConnection::serviceName() const { return impl_->serviceName; }

void KEPiporaConnection::setExportedInterface(std::shared_ptr<KEPiporaInterface> interface) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->exportedInterface = std::move(interface);
}
std::shared_ptr<KEPiporaInterface> KEPiporaConnection::exportedInterface() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->exportedInterface;
}
void KEPiporaConnection::setExportedObject(std::shared_ptr<PiporaExportedObject> object) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->closed) impl_->exportedObject = std::move(object);
}
std::shared_ptr<PiporaExportedObject> KEPiporaConnection::exportedObject() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->exportedObject;
}
void KEPiporaConnection::setRemoteObjectInterface(std::shared_ptr<KEPiporaInterface> interface) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->remoteInterface = std::move(interface);
}
std::shared_ptr<KEPiporaInterface> KEPiporaConnection::remoteObjectInterface() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->remoteInterface;
}
void KEPiporaConnection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->closed) impl_->interruptionHandler = std::move(handler);
}
void KEPiporaConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->closed) impl_->invalidationHandler = std::move(handler);
}
void KEPiporaConnection::setClosedHookForListener(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->closedHook = std::move(hook);
}

void KEPiporaConnection::resume() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->resumed || impl_->closed) return;
  impl_->resumed = true;
  impl_->start();
  impl_->writerCv.notify_one();
}

void KEPiporaConnection::invalidate() {
  bool neverStarted;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->invalidating) return;
    impl_->invalidating = true;
    impl_->interruptionHandler = nullptr;
    impl_->invalidationHandler = nullptr;
    neverStarted = !impl_->resumed;
    impl_->writerCv.notify_all();
  }
  // Without threads there is no reader to end, so tear down here.
  if (neverStarted) impl_->teardown(false);
}

bool KEPiporaConnection::isValid() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return !impl_->closed && !impl_->invalidating;
}

std::shared_ptr<KEPiporaProxy> KEPiporaConnection::remoteObjectProxyWithErrorHandler(
    std::function<void(TNErrorRef)> handler) {
  return std::make_shared<KEPiporaProxy>(shared_from_this(), false, std::move(handler));
}

std::shared_ptr<KEPiporaProxy> KEPiporaConnection::synchronousRemoteObjectProxyWithErrorHandler(
    std::function<void(TNErrorRef)> handler) {
  return std::make_shared<KEPiporaProxy>(shared_from_this(), true, std::move(handler));
}

pid_t KEPiporaConnection::processIdentifier() const { return impl_->peer.pid; }
uid_t KEPiporaConnection::effectiveUserIdentifier() const { return impl_->peer.uid; }
gid_t KEPiporaConnection::effectiveGroupIdentifier() const { return impl_->peer.gid; }

PlistDictionary KEPiporaConnection::entitlements() const {
  std::call_once(impl_->entitlementsOnce, [this] {
    std::string path;
    if (!PiporaCopyExecutablePath(impl_->peer.pid, &path, nullptr)) return;
    // The path read must still belong to the process that connected.
    if (!impl_->peer.processStillRuns()) return;
    impl_->entitlements = PiporaCopyEntitlementsForExecutable(path);
  });
  return impl_->entitlements;
}

PlistValue KEPiporaConnection::valueForEntitlement(const std::string& entitlement) const {
  PlistDictionary all = entitlements();
  const PlistValue* v = all.find(entitlement);
  return v ? *v : PlistValue();
}

std::shared_ptr<WorkQueue> KEPiporaConnection::queue() const { return impl_->queue; }

void KEPiporaConnection::waitUntilPeerClosedForTesting() const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->peerClosedCv.wait(lock, [&] { return impl_->peerClosed; });
}

void KEPiporaConnection::send(const PiporaSelector* selector, const std::string& name,
                              PiporaArguments arguments, std::function<void(PiporaArguments)> reply,
                              std::function<void(TNErrorRef)> errorHandler, bool synchronous) {
  auto fail = [&](TNErrorRef error) {
    if (!errorHandler) return;
    if (synchronous) errorHandler(error);
    else impl_->queue->async([errorHandler, error] { errorHandler(error); });
  };
  if (!selector) {
    std::shared_ptr<KEPiporaInterface> remote = remoteObjectInterface();
    selector = remote ? remote->protocol().find(name) : nullptr;
    if (!selector) {
      fail(PiporaMakeError(kPiporaErrorReplyInvalid, "the remote interface has no " + name));
      return;
    }
  }
  if (selector->arguments.size() != arguments.size() || selector->hasReply != static_cast<bool>(reply)) {
    fail(PiporaMakeError(kPiporaErrorReplyInvalid, "wrong arguments for " + selector->name));
    return;
  }
  if (synchronous && impl_->queue->isCurrent()) {
    fail(PiporaMakeError(kPiporaErrorReplyInvalid,
                         "a synchronous call cannot wait on its own connection's queue"));
    return;
  }
  PiporaMessage m;
  m.type = PiporaMessage::Type::Call;
  m.selector = selector->name;
  m.arguments = std::move(arguments);
  if (reply) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    m.identifier = impl_->nextIdentifier++;
  }
  PlistData frame;
  TNErrorRef encodeError;
  if (!PiporaEncodeFrame(m, &frame, &encodeError)) {
    fail(encodeError);
    return;
  }
  std::shared_ptr<SyncWaiter> waiter = synchronous && reply ? std::make_shared<SyncWaiter>() : nullptr;
  bool queued = true;
  bool locallyInvalidated = false;
  {
    // The closed check, the pending entry and the queued frame go together, so
    // the teardown either finds the call pending or the call finds it closed.
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (impl_->closed || impl_->invalidating) {
      queued = false;
      locallyInvalidated = impl_->invalidating;
    } else {
      if (reply) {
        Impl::Pending p;
        p.replyCount = selector->replyArguments.size();
        p.reply = std::move(reply);
        p.errorHandler = errorHandler;
        p.waiter = waiter;
        impl_->pending.emplace(m.identifier, std::move(p));
      }
      impl_->pushOutgoing(lock, std::move(frame), m.identifier ? nullptr : errorHandler);
    }
  }
  if (!queued) {
    fail(locallyInvalidated
             ? PiporaMakeError(kPiporaErrorConnectionInvalid, "the connection was invalidated")
             : PiporaMakeError(kPiporaErrorConnectionInterrupted, "the connection to the peer was interrupted"));
    return;
  }
  if (waiter) waiter->wait();
}

void KEPiporaProxy::invoke(const PiporaSelector& selector, PiporaArguments arguments,
                           std::function<void(PiporaArguments)> reply) {
  connection_->send(&selector, selector.name, std::move(arguments), std::move(reply), errorHandler_,
                    synchronous_);
}

void KEPiporaProxy::invoke(const std::string& selector, PiporaArguments arguments,
                           std::function<void(PiporaArguments)> reply) {
  connection_->send(nullptr, selector, std::move(arguments), std::move(reply), errorHandler_,
                    synchronous_);
}
