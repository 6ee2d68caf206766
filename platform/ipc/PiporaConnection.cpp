// Connections over the process's event loop. Whoever holds a connection's
// reader role (a pool thread woken by the loop, or a thread waiting on its own
// synchronous call) reads the socket and turns whole frames into blocks on the
// connection's serial queue, which it then runs itself when the queue was idle.
// The socket stays in the loop's set, edge-triggered, from resume() to the
// teardown: an event that comes while another thread holds the reader role
// only tells that thread to read once more, and a pool thread reads until the
// kernel says the socket is empty, which each read learns in the same call.
// Writes go straight to the socket from the sending thread and, when the socket
// is full, from a pool thread once it drains. One teardown path fails what is
// pending and runs the handlers.
#include "platform/ipc/PiporaConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/ipc/PiporaLoop.h"
#include "platform/ipc/PiporaPeer.h"
#include "platform/ipc/PiporaService.h"

namespace {

// Above this many bytes waiting to be written the peer is taken as stuck.
constexpr size_t kMaxOutgoingBytes = 2 * kPiporaMaxFrameBytes;
// Reading stops while this many messages wait to be served.
constexpr size_t kMaxQueuedIncoming = 256;
// What a connection this process made may hold in unserved replies and callbacks.
constexpr size_t kClientConnectionBudget = 1024u * 1024 * 1024;
constexpr size_t kFirstReadBuffer = 4096;
constexpr size_t kReadGrowthStep = 1024 * 1024;
// A read buffer larger than this is given back once it is empty.
constexpr size_t kKeptReadBuffer = 64 * 1024;
// Reads per turn of a pool thread, so that one busy peer does not hold it.
constexpr int kReadsPerTurn = 16;

uint32_t readLength(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The message being served on this thread, so that the peer's entitlements are
// judged for the process that sent it, once per message.
struct MessageContext {
  const void* connection;
  bool fromPeer;
  enum class Verdict { Unknown, Holds, HoldsNothing } verdict = Verdict::Unknown;
};
thread_local MessageContext* tMessage = nullptr;

TNErrorRef interruptedError() {
  return PiporaMakeError(kPiporaErrorConnectionInterrupted, "the connection to the peer was interrupted");
}

}  // namespace

bool PiporaUserBudget::take(size_t n) {
  size_t current = used.load();
  do {
    if (n > limit || current > limit - n) return false;
  } while (!used.compare_exchange_weak(current, current + n));
  return true;
}

size_t PiporaUserBudget::takeUpTo(size_t n) {
  size_t current = used.load();
  size_t taken;
  do {
    taken = current < limit ? std::min(n, limit - current) : 0;
    if (taken == 0) return 0;
  } while (!used.compare_exchange_weak(current, current + taken));
  return taken;
}

struct KEPiporaConnection::Impl : PiporaLoopSource, std::enable_shared_from_this<KEPiporaConnection::Impl> {
  struct Outgoing {
    PlistData frame;
    std::function<void(TNErrorRef)> onFailure;  // one-way messages only
    size_t offset = 0;                         // bytes already written
  };
  struct Waiter {
    uint64_t identifier = 0;
    bool done = false;
  };
  struct Pending {
    size_t replyCount = 0;
    std::function<void(PiporaArguments)> reply;
    std::function<void(TNErrorRef)> errorHandler;
    std::shared_ptr<Waiter> waiter;
  };
  enum class ReadEnd { Drained, More, Paused, Closed, Malformed };

  std::string serviceName;
  int fd = -1;
  bool accepted = false;
  // Each message's sender is looked at, and so the socket is asked for it
  // (set before this side's hello, never after).
  bool checksSenders = false;
  PiporaServingLimits limits;
  PiporaPeerCredentials peer;
  std::shared_ptr<PiporaSerialQueue> queue;
  std::weak_ptr<KEPiporaConnection> owner;
  PlistData nonce;

  std::once_flag identityOnce;
  bool identityRead = false;
  PiporaPeerIdentity identity;
  PlistDictionary entitlements;
  // For a peer that holds entitlements: its /proc directory, which takes the
  // place of its pidfd (so it costs no descriptor more) and through which each
  // look at its executable goes. -1 otherwise.
  int processDirectory = -1;

  mutable std::mutex mutex;
  mutable std::condition_variable stateCv;  // replies done, reader free, resumed, peer closed
  bool resumed = false;
  bool invalidating = false;  // invalidate() was called
  bool closed = false;        // nothing more is sent
  bool peerClosed = false;    // torn down
  bool readerBusy = false;
  bool readerIsLoop = false;  // the role is a pool thread's (not a waiting caller's)
  bool readPending = false;   // an event came that the role's holder has not read after
  bool hangupSeen = false;    // an event told of a hang-up or error: read on to the end
  bool writerBusy = false;
  PiporaLoopRegistration registration;
  bool peerHello = false;  // the peer's hello was read (and acknowledged)
  bool peerAcked = false;  // the peer acknowledged ours: its messages count from now
  bool gateOpen = false;   // our acknowledgement went out: so may everything else
  std::shared_ptr<KEPiporaInterface> exportedInterface, remoteInterface;
  std::shared_ptr<PiporaExportedObject> exportedObject;
  std::function<void()> interruptionHandler, invalidationHandler, closedHook;
  std::deque<Outgoing> outgoing, held;
  size_t outgoingBytes = 0;
  std::unordered_map<uint64_t, Pending> pending;
  size_t unwaited = 0;  // pending calls whose caller does not read its own reply
  bool peerCloseWatched = false;
  uint64_t nextIdentifier = 1;
  size_t queuedCount = 0;
  size_t queuedCharge = 0;

  // The reader role's own: only its holder touches these.
  std::vector<uint8_t> in;
  size_t inStart = 0, inEnd = 0;
  uint64_t streamAt = 0;  // stream offset of in[inStart]
  std::deque<std::pair<uint64_t, uint64_t>> foreign;  // stream ranges another process wrote
  size_t inCharged = 0;

  ~Impl() override {
    if (limits.userBudget && inCharged) limits.userBudget->give(inCharged);
    registration.remove();
    if (fd >= 0) close(fd);
    if (processDirectory >= 0) close(processDirectory);
  }

  size_t budget() const { return accepted ? limits.connectionBudget : kClientConnectionBudget; }
  size_t maxFrame() const { return accepted ? limits.maxFrameBytes : kPiporaMaxFrameBytes; }

  // ---- identity ----

  // Everything that reads the peer's pidfd or process directory comes here
  // first, so that it sees them as this left them.
  void captureIdentity() {
    std::call_once(identityOnce, [this] {
      identityRead = PiporaReadPeerIdentity(peer, &identity);
      if (identityRead) entitlements = PiporaCopyEntitlementsForPeer(identity);
      if (!identityRead || entitlements.empty()) return;
      processDirectory = PiporaOpenPeerProcessDirectory(peer);
      if (processDirectory >= 0 && peer.pidfd >= 0) {
        close(peer.pidfd);
        peer.pidfd = -1;
      }
    });
  }

  // The entitlements as they stand for the message being served (or, outside
  // one, for the peer): none for another sender, an ended peer or a peer that
  // now runs something else.
  // A message is judged once, at the first look its handler takes: the peer
  // wrote it before that look, so a look that finds the peer running the
  // executable it connected with tells what ran when it wrote, as well as any
  // later look could, and an exec after it is a matter for the next message,
  // which that look then finds. Each look reads /proc (two calls through the
  // peer's directory), only for a peer that holds entitlements and a message
  // whose handler asks.
  PlistDictionary currentEntitlements() {
    MessageContext* message = tMessage && tMessage->connection == this ? tMessage : nullptr;
    if (message && !message->fromPeer) return {};
    captureIdentity();
    if (!identityRead || entitlements.empty()) return {};
    using Verdict = MessageContext::Verdict;
    Verdict verdict = message ? message->verdict : Verdict::Unknown;
    if (verdict == Verdict::Unknown) {
      const bool same = processDirectory >= 0 ? PiporaPeerRunsExecutableOf(processDirectory, identity)
                                              : PiporaPeerRunsExecutableOf(peer, identity);
      verdict = same ? Verdict::Holds : Verdict::HoldsNothing;
      if (message) message->verdict = verdict;
    }
    return verdict == Verdict::Holds ? entitlements : PlistDictionary();
  }

  // ---- the loop registration ----

  bool readingPausedLocked() const { return queuedCount >= kMaxQueuedIncoming || queuedCharge >= budget(); }

  // Whether the loop must read for this connection. A connection this process
  // made, with nothing exported, no handlers and only synchronous calls, is
  // read by its callers alone: the loop then leaves it out of the set.
  bool loopReadsLocked() const {
    return accepted || exportedObject || unwaited > 0 || (!gateOpen && !held.empty()) || interruptionHandler ||
           invalidationHandler || closedHook || peerCloseWatched;
  }

  uint32_t desiredEventsLocked() const {
    if (!resumed || peerClosed) return 0;
    uint32_t events = 0;
    // A closing connection reads on regardless, to see its end. While a pool
    // thread reads, the set still reports new bytes (to tell it to read once
    // more); while a waiting caller reads for itself, the set leaves the
    // socket alone, and looks at it again once the caller is done.
    if ((!readerBusy || readerIsLoop) && loopReadsLocked() && (closed || invalidating || !readingPausedLocked()))
      events |= EPOLLIN;
    if (!writerBusy && !closed && !outgoing.empty()) events |= EPOLLOUT;
    return events;
  }

  void updateLocked() {
    if (!resumed) return;  // not in the loop yet
    if (registration.update(desiredEventsLocked())) return;
    // The loop could not take the descriptor (out of memory): drop the connection.
    if (!closed) {
      closed = true;
      shutdown(fd, SHUT_RDWR);
    }
    queue->async([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->teardown(false);
    });
  }

  // ---- writing ----

  // Sends what is queued as far as the socket takes it without waiting; the
  // lock is let go while a frame is written.
  void flushLocked(std::unique_lock<std::mutex>& lock) {
    while (resumed && !writerBusy && !closed && !outgoing.empty()) {
      Outgoing item = std::move(outgoing.front());
      outgoing.pop_front();
      writerBusy = true;
      lock.unlock();
      ssize_t n;
      do {
        n = ::send(fd, item.frame.data() + item.offset, item.frame.size() - item.offset,
                   MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      int err = errno;
      lock.lock();
      writerBusy = false;
      if (n > 0) {
        item.offset += static_cast<size_t>(n);
        outgoingBytes -= static_cast<size_t>(n);
      }
      bool complete = item.offset == item.frame.size();
      if (peerClosed) {
        // The teardown ran while this thread wrote; it could not see this frame.
        if (!complete && item.onFailure) {
          auto onFailure = std::move(item.onFailure);
          queue->async([onFailure] { onFailure(interruptedError()); });
        }
        break;
      }
      if (complete) continue;
      outgoing.push_front(std::move(item));
      if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
        // Broken: the teardown reports what is left.
        closed = true;
        shutdown(fd, SHUT_RDWR);
      }
      break;
    }
    // invalidate(): everything sent before it is written; now close.
    if (invalidating && !closed && !writerBusy && outgoing.empty() && (gateOpen || held.empty())) {
      closed = true;
      shutdown(fd, SHUT_RDWR);
    }
    updateLocked();
  }

  // Queues a frame and writes what it can. Frames other than the handshake's
  // wait until this side has acknowledged the peer's hello.
  void pushOutgoingLocked(std::unique_lock<std::mutex>& lock, PlistData frame,
                          std::function<void(TNErrorRef)> onFailure, bool handshake = false) {
    size_t size = frame.size();
    Outgoing o{std::move(frame), std::move(onFailure), 0};
    if (!gateOpen && !handshake) {
      held.push_back(std::move(o));
    } else {
      outgoing.push_back(std::move(o));
    }
    outgoingBytes += size;
    if (outgoingBytes > kMaxOutgoingBytes) {
      // The peer reads nothing; rather than grow without end, give it up.
      closed = true;
      shutdown(fd, SHUT_RDWR);
      updateLocked();
      return;
    }
    flushLocked(lock);
  }

  // Replies and failures; after invalidate, or on a closed connection, there
  // is no one to tell.
  void sendFrame(PiporaMessage message) {
    PlistData frame;
    const PiporaMessage::Type type = message.type;
    const uint64_t identifier = message.identifier;
    if (!PiporaEncodeFrame(std::move(message), &frame, nullptr)) {
      if (type != PiporaMessage::Type::Reply) return;
      PiporaMessage failure;
      failure.type = PiporaMessage::Type::Failure;
      failure.identifier = identifier;
      failure.error = PiporaMakeError(kPiporaErrorReplyInvalid, "the reply could not be encoded");
      if (!PiporaEncodeFrame(failure, &frame, nullptr)) return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (!closed && !invalidating) pushOutgoingLocked(lock, std::move(frame), nullptr);
  }

  void sendFailure(uint64_t identifier, int64_t code, const std::string& why) {
    PiporaMessage m;
    m.type = PiporaMessage::Type::Failure;
    m.identifier = identifier;
    m.error = PiporaMakeError(code, why);
    sendFrame(std::move(m));
  }

  // ---- reading (the reader role's holder only) ----

  void chargeReadBuffer(size_t newSize) {
    if (newSize > inCharged) {
      if (limits.userBudget && !limits.userBudget->take(newSize - inCharged)) throw std::bad_alloc();
    } else if (limits.userBudget) {
      limits.userBudget->give(inCharged - newSize);
    }
    inCharged = newSize;
  }

  void releaseReadBuffer() {
    std::vector<uint8_t>().swap(in);
    inStart = inEnd = 0;
    if (limits.userBudget && inCharged) limits.userBudget->give(inCharged);
    inCharged = 0;
  }

  // Room for the next read: the rest of a frame that has begun, within reason.
  void makeRoom() {
    if (inStart == inEnd) {
      inStart = inEnd = 0;
      if (in.size() > kKeptReadBuffer) releaseReadBuffer();
    } else if (inStart > 0 && (inStart >= in.size() / 2 || in.size() - inEnd < kFirstReadBuffer)) {
      memmove(in.data(), in.data() + inStart, inEnd - inStart);
      inEnd -= inStart;
      inStart = 0;
    }
    size_t want = kFirstReadBuffer;
    if (inEnd - inStart >= 4) {
      size_t frame = 4 + static_cast<size_t>(readLength(in.data() + inStart));
      size_t missing = frame > inEnd - inStart ? frame - (inEnd - inStart) : 0;
      want = std::clamp(missing, kFirstReadBuffer, kReadGrowthStep);
    }
    if (in.size() - inEnd >= std::min(want, kFirstReadBuffer) && in.size() - inEnd >= want / 2) return;
    size_t newSize = std::max(in.size() * 2, inEnd + want);
    newSize = std::min(newSize, inEnd + std::max(want, kFirstReadBuffer));
    chargeReadBuffer(newSize);
    in.resize(newSize);
  }

  bool overlapsForeign(uint64_t from, uint64_t to) {
    while (!foreign.empty() && foreign.front().second <= from) foreign.pop_front();
    return !foreign.empty() && foreign.front().first < to;
  }

  // Charges a message about to wait on the queue, first from what its
  // decoding holds of its user's budget (*reserved, lessened by what it
  // uses); false when its user has no room for it.
  bool chargeQueued(size_t charge, size_t* reserved) {
    if (limits.userBudget) {
      const size_t fromReserve = std::min(charge, *reserved);
      if (charge > fromReserve && !limits.userBudget->take(charge - fromReserve)) return false;
      *reserved -= fromReserve;
    }
    std::lock_guard<std::mutex> lock(mutex);
    ++queuedCount;
    queuedCharge += charge;
    return true;
  }

  void unchargeQueued(size_t charge) {
    if (limits.userBudget) limits.userBudget->give(charge);
    std::lock_guard<std::mutex> lock(mutex);
    bool wasPaused = readingPausedLocked();
    --queuedCount;
    queuedCharge -= charge;
    if (wasPaused && !readingPausedLocked()) {
      updateLocked();
      stateCv.notify_all();
    }
  }

  // Acts on one decoded message, charging it first from *reserved (see
  // chargeQueued); false for a breach of the handshake.
  bool take(PiporaMessage m, bool fromPeer, bool* claimed, size_t* reserved) {
    auto self = shared_from_this();
    switch (m.type) {
      case PiporaMessage::Type::Hello: {
        std::unique_lock<std::mutex> lock(mutex);
        if (peerHello) return false;
        peerHello = true;
        PiporaMessage ack;
        ack.type = PiporaMessage::Type::Acknowledgement;
        ack.nonce = std::move(m.nonce);
        PlistData frame;
        if (!PiporaEncodeFrame(ack, &frame, nullptr)) return false;
        if (closed) return true;  // nothing more goes out; the end is near
        pushOutgoingLocked(lock, std::move(frame), nullptr, true);
        gateOpen = true;
        while (!held.empty()) {
          outgoing.push_back(std::move(held.front()));
          held.pop_front();
        }
        flushLocked(lock);
        return true;
      }
      case PiporaMessage::Type::Acknowledgement: {
        std::lock_guard<std::mutex> lock(mutex);
        if (!peerHello || peerAcked || m.nonce != nonce) return false;
        peerAcked = true;
        return true;
      }
      case PiporaMessage::Type::Call: {
        if (!peerAcked) return false;
        size_t charge = PiporaReckonedSize(m);
        if (!chargeQueued(charge, reserved)) return false;
        *claimed |= queue->enqueueAndClaim([self, charge, fromPeer, m = std::move(m)]() mutable {
          self->deliverCall(std::move(m), fromPeer);
          self->unchargeQueued(charge);
        });
        return true;
      }
      case PiporaMessage::Type::Reply:
      case PiporaMessage::Type::Failure: {
        if (!peerAcked) return false;
        Pending p;
        {
          std::lock_guard<std::mutex> lock(mutex);
          auto it = pending.find(m.identifier);
          if (it == pending.end()) return true;  // a reply to nothing asked: ignore
          p = std::move(it->second);
          pending.erase(it);
          if (!p.waiter) --unwaited;
        }
        size_t charge = PiporaReckonedSize(m);
        if (!chargeQueued(charge, reserved)) {
          // Put back, so that the teardown fails it.
          std::lock_guard<std::mutex> lock(mutex);
          if (!p.waiter) ++unwaited;
          pending.emplace(m.identifier, std::move(p));
          return false;
        }
        *claimed |= queue->enqueueAndClaim([self, charge, p = std::move(p), m = std::move(m)]() mutable {
          self->deliverReply(std::move(p), std::move(m));
          self->unchargeQueued(charge);
        });
        return true;
      }
    }
    return false;
  }

  ReadEnd takeFrames(bool* claimed) {
    while (inEnd - inStart >= 4) {
      size_t length = readLength(in.data() + inStart);
      bool handshaking;
      {
        std::lock_guard<std::mutex> lock(mutex);
        handshaking = !peerAcked;
      }
      if (length == 0 || length > (handshaking ? kPiporaMaxHandshakeFrameBytes : maxFrame()))
        return ReadEnd::Malformed;
      if (inEnd - inStart < 4 + length) break;
      bool fromPeer = !overlapsForeign(streamAt, streamAt + 4 + length);
      // What the decoding may spend (no more than a frame of its length can
      // cost) is taken from the user's budget while it runs, so that a user's
      // frames decoded at once share one budget; the message then keeps what
      // it is charged of that, and the rest goes back.
      size_t room = std::min(budget(), PiporaFrameDecodeCost(length));
      if (limits.userBudget) {
        room = limits.userBudget->takeUpTo(room);
        if (room == 0) return ReadEnd::Malformed;
      }
      const size_t decodeRoom = room;
      std::optional<PiporaMessage> m;
      try {
        m = PiporaDecodeFrameBody(in.data() + inStart + 4, length, nullptr, PiporaFrameDecodeLimits(length, decodeRoom));
      } catch (const std::bad_alloc&) {
      }
      inStart += 4 + length;
      streamAt += 4 + length;
      bool taken = m && take(std::move(*m), fromPeer, claimed, &room);
      if (limits.userBudget && room) limits.userBudget->give(room);
      if (!taken) return ReadEnd::Malformed;
    }
    return ReadEnd::Drained;
  }

  // Takes in n bytes just read at in[inEnd] with their control messages:
  // descriptors a peer slipped in are closed, and bytes another process wrote
  // are marked as such. True when descriptors came (a read ends after them).
  bool takeReceived(const msghdr& msg, size_t n) {
    bool descriptors = (msg.msg_flags & MSG_CTRUNC) != 0;
    const ucred* sender = nullptr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS) sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      if (c->cmsg_type == SCM_RIGHTS) {
        descriptors = true;
        // Descriptors are not part of the protocol: close what a peer slipped in.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int passed;
          memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
          close(passed);
        }
      }
    }
    if (checksSenders && !(sender && sender->pid == peer.pid && sender->uid == peer.uid)) {
      uint64_t from = streamAt + (inEnd - inStart);
      foreign.emplace_back(from, from + static_cast<uint64_t>(n));
    }
    inEnd += n;
    return descriptors;
  }

  // One socket read of at most `room` bytes at in[inEnd]; the control data
  // (credentials, descriptors) goes to `control`.
  static void prepareRead(msghdr* msg, iovec* iov, uint8_t* at, size_t room, char* control, size_t controlSize) {
    *iov = iovec{at, room};
    *msg = msghdr{};
    msg->msg_iov = iov;
    msg->msg_iovlen = 1;
    msg->msg_control = control;
    msg->msg_controllen = controlSize;
  }

  static constexpr size_t kControlBytes = CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int));

  // Reads what the socket has and delivers whole frames, for at most
  // *rounds reads. Drained: the kernel said the socket was empty (but a read
  // that waited, for a caller, ends after its first bytes); More: the rounds
  // ran out first. untilEnd (after a hang-up): read on until the end shows.
  ReadEnd readAvailable(bool* claimed, int* rounds, bool waitFirst = false, bool untilEnd = false) {
    try {
      for (bool first = true; *rounds > 0; first = false) {
        --*rounds;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (readingPausedLocked() && !closed && !invalidating) return ReadEnd::Paused;
        }
        makeRoom();
        alignas(cmsghdr) char control[2][kControlBytes];
        if (first && waitFirst) {
          // A caller waiting for its reply: wait in the read itself (an end or
          // a shutdown by invalidate() ends it too).
          msghdr msg;
          iovec iov;
          prepareRead(&msg, &iov, in.data() + inEnd, in.size() - inEnd, control[0], sizeof control[0]);
          ssize_t n;
          do {
            n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
          } while (n < 0 && errno == EINTR);
          if (n <= 0) return ReadEnd::Closed;
          (void)takeReceived(msg, static_cast<size_t>(n));
          if (takeFrames(claimed) == ReadEnd::Malformed) return ReadEnd::Malformed;
          if (static_cast<size_t>(n) < iov.iov_len) return ReadEnd::Drained;
          continue;
        }
        const size_t room = in.size() - inEnd;
        if (!checksSenders) {
          // Without each message's sender, the kernel joins all bytes in one
          // read: a read shorter than its room found the socket empty, unless
          // descriptors ended it, or an out-of-band mark (which only holds up
          // the connection of the peer that sent it, until it writes again).
          msghdr msg;
          iovec iov;
          prepareRead(&msg, &iov, in.data() + inEnd, room, control[0], sizeof control[0]);
          ssize_t n;
          do {
            n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
          } while (n < 0 && errno == EINTR);
          if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::Drained : ReadEnd::Closed;
          if (n == 0) return ReadEnd::Closed;
          const bool descriptors = takeReceived(msg, static_cast<size_t>(n));
          if (takeFrames(claimed) == ReadEnd::Malformed) return ReadEnd::Malformed;
          if (static_cast<size_t>(n) < room && !descriptors && !untilEnd) return ReadEnd::Drained;
          continue;
        }
        // Two reads in one call: the first takes what the socket has, up to a
        // writer's boundary (the kernel never joins two writers' bytes in one
        // read); the second goes on past it or, finding the socket empty, says
        // so without a call of its own.
        const size_t firstRoom = room > 1 ? room / 2 : room;
        mmsghdr msgs[2] = {};
        iovec iovs[2];
        prepareRead(&msgs[0].msg_hdr, &iovs[0], in.data() + inEnd, firstRoom, control[0], sizeof control[0]);
        prepareRead(&msgs[1].msg_hdr, &iovs[1], in.data() + inEnd + firstRoom, room - firstRoom, control[1],
                    sizeof control[1]);
        const unsigned slots = room > firstRoom ? 2 : 1;
        int got;
        do {
          got = recvmmsg(fd, msgs, slots, MSG_DONTWAIT | MSG_CMSG_CLOEXEC, nullptr);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::Drained : ReadEnd::Closed;
        const size_t n0 = msgs[0].msg_len;
        if (n0 == 0) return ReadEnd::Closed;
        (void)takeReceived(msgs[0].msg_hdr, n0);
        const size_t n1 = got == 2 ? msgs[1].msg_len : 0;
        if (n1 > 0) {
          // The first read stopped short at a boundary: close the gap.
          if (n0 < firstRoom) memmove(in.data() + inEnd, in.data() + inEnd - n0 + firstRoom, n1);
          (void)takeReceived(msgs[1].msg_hdr, n1);
        }
        if (takeFrames(claimed) == ReadEnd::Malformed) return ReadEnd::Malformed;
        if (got == 2 && n1 == 0) return ReadEnd::Closed;  // the end, right after these bytes
        // The second read found nothing (or an error it leaves to the next
        // read, which a hang-up makes sure there is): the socket is empty.
        if (got < static_cast<int>(slots) && !untilEnd) return ReadEnd::Drained;
      }
      return ReadEnd::More;
    } catch (const std::bad_alloc&) {
      return ReadEnd::Malformed;  // over its user's budget, or out of memory: drop the peer
    }
  }

  // What a reader does once it has read.
  enum class After { Released, ReadAgain, TearDown };

  // Gives the reader role back, unless the reader must read again (an event
  // came while it read) or tear down (it keeps the role then). *untilEnd is
  // set for a read again after a hang-up.
  After finishRead(ReadEnd end, bool* untilEnd = nullptr) {
    bool releaseBuffer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if ((end == ReadEnd::Closed || end == ReadEnd::Malformed) && !peerClosed) return After::TearDown;
      const bool paused = readingPausedLocked() && !closed && !invalidating;
      // A pool thread reads on while the set told of bytes after its last
      // read began, or while what paused it has passed already (no event
      // would tell of bytes that were there all along).
      if (readerIsLoop && !peerClosed && untilEnd &&
          ((end == ReadEnd::Drained && readPending) || (end == ReadEnd::Paused && !paused))) {
        readPending = false;
        *untilEnd = hangupSeen;
        return After::ReadAgain;
      }
      // Stopped with bytes perhaps left: another turn reads them.
      if (end == ReadEnd::More && readerIsLoop) registration.redeliver();
      readerBusy = false;
      readerIsLoop = false;
      releaseBuffer = peerClosed;
      updateLocked();
      stateCv.notify_all();
    }
    if (releaseBuffer) releaseReadBuffer();
    return After::Released;
  }

  void handleLoopEvents(uint32_t events) override {
    auto self = shared_from_this();
    bool untilEnd;
    {
      std::unique_lock<std::mutex> lock(mutex);
      if (peerClosed) return;
      if (events & EPOLLOUT) flushLocked(lock);
      if (events & (EPOLLHUP | EPOLLERR)) hangupSeen = true;
      if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readPending = true;
      // Whoever holds the reader role reads once more when it is done; a
      // paused reader is resumed by updateLocked() asking the set again.
      if (!readPending || readerBusy || peerClosed || (readingPausedLocked() && !closed && !invalidating)) return;
      readerBusy = true;
      readerIsLoop = true;
      readPending = false;
      untilEnd = hangupSeen;
    }
    bool claimed = false;
    int rounds = kReadsPerTurn;
    for (;;) {
      ReadEnd end = readAvailable(&claimed, &rounds, false, untilEnd);
      After after = finishRead(end, &untilEnd);
      if (after == After::ReadAgain) continue;
      if (after == After::TearDown) teardown(end == ReadEnd::Malformed, true);
      break;
    }
    // Served here, without handing the set to another thread first: the
    // loop's watch does that should it take long.
    if (claimed) queue->drain();
  }

  // The synchronous caller's wait: it reads the socket itself while no one
  // else does, and runs what it reads when the queue is idle, its reply
  // included. It waits in poll only while its reply is still to be read: once
  // another reader took it, that reader's queue finishes it.
  void waitForReply(const std::shared_ptr<Waiter>& waiter, bool holdsReader) {
    // A pool thread that waits leaves its set to another thread meanwhile.
    PiporaLoop::shared().willRunWork();
    // Just sent: the reply cannot be there yet, so the first look is a poll.
    bool justSent = holdsReader;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (waiter->done) {
        if (holdsReader) {
          lock.unlock();
          (void)finishRead(ReadEnd::Drained);  // Drained never tears down
        }
        return;
      }
      if (!holdsReader) {
        if (!resumed || readerBusy || peerClosed || readingPausedLocked() || !pending.count(waiter->identifier)) {
          stateCv.wait(lock);
          continue;
        }
        readerBusy = true;
        holdsReader = true;
        updateLocked();
      }
      lock.unlock();
      bool claimed = false;
      auto readSome = [&](bool waitFirst) {
        int rounds = kReadsPerTurn;
        return readAvailable(&claimed, &rounds, waitFirst);
      };
      ReadEnd end = justSent ? ReadEnd::Drained : readSome(false);
      justSent = false;
      while ((end == ReadEnd::Drained || end == ReadEnd::More) && !claimed) {
        lock.lock();
        bool unread = !waiter->done && pending.count(waiter->identifier);
        bool wantOut = !outgoing.empty() && !writerBusy && !closed;
        lock.unlock();
        if (!unread) break;
        if (!wantOut) {
          // Nothing of ours to write: wait in the read itself (an end or a
          // shutdown by invalidate() ends it too).
          end = readSome(true);
          continue;
        }
        pollfd p{fd, static_cast<short>(POLLIN | POLLOUT), 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) {
          end = ReadEnd::Closed;
          break;
        }
        if (p.revents & POLLOUT) {
          lock.lock();
          flushLocked(lock);
          lock.unlock();
        }
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) end = readSome(false);
      }
      holdsReader = false;
      if (finishRead(end) == After::TearDown) teardown(end == ReadEnd::Malformed, true);
      if (claimed) queue->drain();
      lock.lock();
    }
  }

  void finishWaiter(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard<std::mutex> lock(mutex);
    waiter->done = true;
    stateCv.notify_all();
  }

  // ---- teardown ----

  // callerReads: the caller holds the reader role (and so the read buffer).
  void teardown(bool malformed, bool callerReads = false) {
    std::vector<std::function<void(TNErrorRef)>> oneWayFailures;
    std::vector<Pending> calls;
    bool local;
    bool releaseBuffer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (peerClosed) return;
      closed = true;
      peerClosed = true;
      registration.remove();
      shutdown(fd, SHUT_RDWR);
      for (std::deque<Outgoing>* q : {&outgoing, &held}) {
        for (Outgoing& o : *q)
          if (o.onFailure) oneWayFailures.push_back(std::move(o.onFailure));
        q->clear();
      }
      outgoingBytes = 0;
      for (auto& [id, p] : pending) calls.push_back(std::move(p));
      pending.clear();
      unwaited = 0;
      local = invalidating;
      // Nobody reads from now on; the buffer goes here unless another reader still has it.
      releaseBuffer = callerReads || !readerBusy;
      readerBusy = true;
      stateCv.notify_all();
    }
    if (releaseBuffer) releaseReadBuffer();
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
        if (p.waiter) self->finishWaiter(p.waiter);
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

  // ---- delivery (on the queue) ----

  void deliverReply(Pending p, PiporaMessage m) {
    if (m.type == PiporaMessage::Type::Failure) {
      if (p.errorHandler) p.errorHandler(m.error);
    } else if (m.arguments.size() != p.replyCount) {
      if (p.errorHandler)
        p.errorHandler(PiporaMakeError(kPiporaErrorReplyInvalid, "the reply has the wrong number of values"));
    } else if (p.reply) {
      p.reply(std::move(m.arguments));
    }
    if (p.waiter) finishWaiter(p.waiter);
  }

  void deliverCall(PiporaMessage m, bool fromPeer) {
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
            self->sendFrame(std::move(r));
          },
          [weak, id] {
            if (auto self = weak.lock())
              self->sendFailure(id, kPiporaErrorReplyInvalid, "the peer never replied");
          });
    }
    MessageContext context{this, fromPeer};
    MessageContext* outer = tMessage;
    tMessage = &context;
    try {
      object->handleInvocation(*connection, *selector, std::move(m.arguments), std::move(reply));
    } catch (...) {
      // The exported object's own frame is meant to catch; this keeps the
      // process serving other peers when one does not. The reply, if still
      // unsent, is failed when its last copy goes.
    }
    tMessage = outer;
  }
};

std::shared_ptr<KEPiporaConnection> KEPiporaConnection::initWithServiceName(const std::string& name,
                                                                            TNErrorRef* error) {
  int fd = PiporaConnectToService(name, error);
  if (fd < 0) return nullptr;
  std::shared_ptr<KEPiporaConnection> connection = connectionWithSocket(fd, name, error);
  if (!connection) close(fd);
  return connection;
}

std::shared_ptr<KEPiporaConnection> KEPiporaConnection::connectionWithSocket(int fd, std::string serviceName,
                                                                             TNErrorRef* error) {
  return make(fd, std::move(serviceName), false, PiporaServingLimits{}, error);
}

std::shared_ptr<KEPiporaConnection> KEPiporaConnection::acceptedConnectionWithSocket(int fd, std::string serviceName,
                                                                                     PiporaServingLimits limits,
                                                                                     TNErrorRef* error) {
  return make(fd, std::move(serviceName), true, std::move(limits), error);
}

std::shared_ptr<KEPiporaConnection> KEPiporaConnection::make(int fd, std::string serviceName, bool accepted,
                                                             PiporaServingLimits limits, TNErrorRef* error) {
  try {
    // Nothing is made for a peer that cannot be read (out of descriptors for
    // its pidfd, say); the socket stays the caller's.
    PiporaPeerCredentials peer;
    if (!PiporaReadPeerCredentials(fd, &peer, error)) return nullptr;
    PlistData nonce(kPiporaNonceBytes);
    if (getrandom(nonce.data(), nonce.size(), 0) != static_cast<ssize_t>(nonce.size())) {
      TNSetError(error, TNError::posix(errno, "getrandom failed"));
      return nullptr;
    }
    auto impl = std::make_shared<Impl>();
    impl->serviceName = std::move(serviceName);
    impl->accepted = accepted;
    impl->limits = std::move(limits);
    impl->peer = std::move(peer);
    impl->nonce = std::move(nonce);
    impl->queue = PiporaSerialQueue::create("pipora." + impl->serviceName);
    impl->fd = fd;
    std::shared_ptr<KEPiporaConnection> connection(new KEPiporaConnection(impl));
    impl->owner = connection;
    return connection;
  } catch (const std::bad_alloc&) {
    TNSetError(error, TNError::posix(ENOMEM, "no memory for the connection"));
    return nullptr;
  }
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
  if (impl_->peerClosed) return;
  impl_->exportedObject = std::move(object);
  impl_->updateLocked();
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
  if (impl_->peerClosed) return;
  impl_->interruptionHandler = std::move(handler);
  impl_->updateLocked();
}
void KEPiporaConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->peerClosed) return;
  impl_->invalidationHandler = std::move(handler);
  impl_->updateLocked();
}
void KEPiporaConnection::setClosedHookForListener(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->closedHook = std::move(hook);
  impl_->updateLocked();
}

int KEPiporaConnection::duplicatePeerProcessDescriptor() const {
  impl_->captureIdentity();
  if (impl_->peer.pidfd >= 0) return fcntl(impl_->peer.pidfd, F_DUPFD_CLOEXEC, 0);
  if (impl_->processDirectory >= 0)
    return PiporaOpenPidfdOfProcessDirectory(impl_->processDirectory, impl_->peer.pid);
  // Without SO_PEERPIDFD: the pid, opened now, names the peer unless it has
  // ended and its pid was given to another process since.
  return static_cast<int>(syscall(SYS_pidfd_open, impl_->peer.pid, 0));
}

void KEPiporaConnection::resume() {
  // Who the peer is gets settled before our hello goes out: what it writes in
  // answer comes from the process read here, or counts as another's.
  if (impl_->accepted) impl_->captureIdentity();
  PiporaMessage hello;
  hello.type = PiporaMessage::Type::Hello;
  hello.nonce = impl_->nonce;
  PlistData frame;
  if (!PiporaEncodeFrame(hello, &frame, nullptr)) return;
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (impl_->resumed || impl_->peerClosed) return;
  if (impl_->accepted) {
    // Every message then carries its sender's credentials where the peer holds
    // entitlements. Where it holds none, whoever writes on its connection is
    // served with none either, so the kernel need not name each message's
    // writer (a reference to it taken for every message, both ways). Only
    // bytes written after our hello count, and they are written after this.
    impl_->checksSenders = impl_->identityRead && !impl_->entitlements.empty();
    int on = impl_->checksSenders ? 1 : 0;
    // Should turning it on fail, messages come without a sender and count as
    // another's; should turning it off fail, they come with one, which is
    // then looked at as well (and reads end at each writer's bytes).
    if (setsockopt(impl_->fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) impl_->checksSenders = true;
  }
  impl_->resumed = true;
  impl_->registration.bind(impl_->fd, impl_->weak_from_this());
  impl_->outgoing.push_front(Impl::Outgoing{std::move(frame), nullptr, 0});
  impl_->outgoingBytes += impl_->outgoing.front().frame.size();
  impl_->flushLocked(lock);
  impl_->stateCv.notify_all();
}

void KEPiporaConnection::invalidate() {
  bool neverStarted;
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (impl_->invalidating) return;
    impl_->invalidating = true;
    impl_->interruptionHandler = nullptr;
    impl_->invalidationHandler = nullptr;
    neverStarted = !impl_->resumed;
    if (!neverStarted) impl_->flushLocked(lock);
  }
  // Not in the loop: there is no reader to see the end, so tear down here.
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

PlistDictionary KEPiporaConnection::entitlements() const { return impl_->currentEntitlements(); }

PlistValue KEPiporaConnection::valueForEntitlement(const std::string& entitlement) const {
  PlistDictionary all = entitlements();
  const PlistValue* v = all.find(entitlement);
  return v ? *v : PlistValue();
}

std::shared_ptr<WorkQueue> KEPiporaConnection::queue() const { return impl_->queue; }

void KEPiporaConnection::waitUntilPeerClosedForTesting() const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->peerCloseWatched = true;
  impl_->updateLocked();
  impl_->stateCv.wait(lock, [&] { return impl_->peerClosed; });
}

void KEPiporaConnection::waitUntilReadingPausedForTesting() const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->stateCv.wait(lock, [&] { return impl_->peerClosed || (impl_->readingPausedLocked() && !impl_->readerBusy); });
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
  if (!PiporaEncodeFrame(std::move(m), &frame, &encodeError)) {
    fail(encodeError);
    return;
  }
  std::shared_ptr<Impl::Waiter> waiter = synchronous && reply ? std::make_shared<Impl::Waiter>() : nullptr;
  if (waiter) waiter->identifier = m.identifier;
  bool queued = true;
  bool locallyInvalidated = false;
  bool holdsReader = false;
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
        if (!waiter) ++impl_->unwaited;
        impl_->pending.emplace(m.identifier, std::move(p));
      }
      // The caller that will wait reads its own reply: it takes the socket
      // from the loop before its request goes out.
      if (waiter && impl_->resumed && !impl_->readerBusy && !impl_->peerClosed) {
        impl_->readerBusy = true;
        holdsReader = true;
      }
      impl_->pushOutgoingLocked(lock, std::move(frame), m.identifier ? nullptr : errorHandler);
    }
  }
  if (!queued) {
    fail(locallyInvalidated
             ? PiporaMakeError(kPiporaErrorConnectionInvalid, "the connection was invalidated")
             : interruptedError());
    return;
  }
  if (waiter) impl_->waitForReply(waiter, holdsReader);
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
