// Accepting connections on the event loop, within per-user bounds, and keeping
// them until they end.
#include "platform/ipc/PiporaListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/foundation/Format.h"
#include "platform/ipc/PiporaService.h"
#include "platform/ipc/Transaction.h"

namespace {

constexpr size_t kDefaultMaxConnectionsPerUser = 256;
// What one user's connections may hold together in frames being read, being
// decoded and waiting to be served: four requests of the largest size.
constexpr size_t kUserBudgetBytes = 4 * kPiporaMaxRequestFrameBytes;
// Connections taken off the backlog per turn of a pool thread.
constexpr int kAcceptsPerTurn = 64;
// Descriptors a served connection holds: its socket and its peer's pidfd (or,
// for a peer that holds entitlements, its /proc directory instead).
constexpr size_t kDescriptorsPerConnection = 2;
// Users other than the reserved ones share what is left after the reserve:
// this many of them at their share take it all.
constexpr size_t kSharingUsers = 8;

// Connections served by every listener of the process.
std::atomic<size_t> gServedConnections{0};

// What the process's descriptor limit leaves to connections. An eighth of the
// limit (and at least 64) stays the process's own, for the files its requests
// open and for taking refused peers off a backlog; of the connections the rest
// allows, an eighth is kept for the reserved users (root and the service's
// own), and each other user may hold an eighth of what remains.
struct ConnectionBounds {
  size_t all = SIZE_MAX;
  size_t shared = SIZE_MAX;
  size_t perUser = SIZE_MAX;
};

ConnectionBounds connectionBounds() {
  struct rlimit limit {};
  ConnectionBounds bounds;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return bounds;
  const size_t cap = static_cast<size_t>(limit.rlim_cur);
  const size_t headroom = std::max<size_t>(64, cap / 8);
  bounds.all = cap > headroom ? (cap - headroom) / kDescriptorsPerConnection : 0;
  bounds.shared = bounds.all - bounds.all / 8;
  bounds.perUser = std::max<size_t>(1, bounds.shared / kSharingUsers);
  return bounds;
}

// Takes one of the process's connection slots while fewer than limit are taken.
bool takeConnectionSlot(size_t limit) {
  size_t current = gServedConnections.load();
  do {
    if (current >= limit) return false;
  } while (!gServedConnections.compare_exchange_weak(current, current + 1));
  return true;
}

size_t configuredMaxPerUser() {
  const char* text = getenv("PIPORA_MAX_CONNECTIONS_PER_USER");
  if (!text || !*text) return kDefaultMaxConnectionsPerUser;
  char* end = nullptr;
  unsigned long long n = strtoull(text, &end, 10);
  return *end == 0 && n > 0 ? static_cast<size_t>(n) : kDefaultMaxConnectionsPerUser;
}

bool peerUser(int fd, uid_t* uid, pid_t* pid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = cred.uid;
  *pid = cred.pid;
  return true;
}

}  // namespace

struct KEPiporaListener::Acceptor : PiporaLoopSource {
  std::weak_ptr<KEPiporaListener> listener;
  void handleLoopEvents(uint32_t) override {
    if (auto l = listener.lock()) l->acceptReady();
  }
};

// The pidfd of the process a listener serves for: readable once it has ended.
struct KEPiporaListener::PeerWatch : PiporaLoopSource {
  std::weak_ptr<KEPiporaListener> listener;
  void handleLoopEvents(uint32_t) override {
    if (auto l = listener.lock()) l->boundProcessEnded();
  }
};

KEPiporaListener::KEPiporaListener(std::string name, bool serviceMode)
    : name_(std::move(name)), serviceMode_(serviceMode), maxPerUser_(configuredMaxPerUser()),
      reservedUsers_({0, geteuid()}) {
  refusals_ = PiporaRefusalLog::create("-[KEPiporaListener accept]", "connection attempts");
}

std::shared_ptr<KEPiporaListener> KEPiporaListener::initWithMachServiceName(const std::string& name) {
  return std::shared_ptr<KEPiporaListener>(new KEPiporaListener(name, false));
}

std::shared_ptr<KEPiporaListener> KEPiporaListener::serviceListener() {
  return std::shared_ptr<KEPiporaListener>(new KEPiporaListener(PiporaServiceNameOfThisProcess(), true));
}

KEPiporaListener::~KEPiporaListener() {
  invalidate();
  if (lockFd_ >= 0) close(lockFd_);
  std::lock_guard<std::mutex> lock(mutex_);
  boundRegistration_.remove();
  if (boundPidfd_ >= 0) close(boundPidfd_);
}

void KEPiporaListener::setDelegate(std::shared_ptr<KEPiporaListenerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<KEPiporaListenerDelegate> KEPiporaListener::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
}

void KEPiporaListener::setMaximumConnectionsPerUser(size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxPerUser_ = count ? count : 1;
}

void KEPiporaListener::reserveDescriptorsForUser(uid_t uid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::find(reservedUsers_.begin(), reservedUsers_.end(), uid) == reservedUsers_.end())
    reservedUsers_.push_back(uid);
}

void KEPiporaListener::setIdleExitDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  idleExitDelay_ = delay.count() > 0 ? delay : std::chrono::milliseconds(0);
}

void KEPiporaListener::stopWhenPeerProcessEnds(const KEPiporaConnection& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (boundWatch_ || retiring_ || listenFd_ < 0) return;
  boundWatch_ = std::make_shared<PeerWatch>();
  boundWatch_->listener = weak_from_this();
  int pidfd = connection.duplicatePeerProcessDescriptor();
  if (pidfd < 0) {
    // Ended already (or, on a kernel without pidfds, not to be watched).
    if (errno == ESRCH) (void)retireLocked(Backlog::Refuse);
    return;
  }
  boundPidfd_ = pidfd;
  boundRegistration_.bind(boundPidfd_, boundWatch_);
  (void)boundRegistration_.update(EPOLLIN);  // a set that cannot take it leaves the listener as it was
}

bool KEPiporaListener::resume(TNErrorRef* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (resumed_) return true;
    if (name_.empty()) {
      TNSetError(error, TNError::posix(ENOENT, "this program was not started for a known service"));
      return false;
    }
    int lockFd = -1;
    listenFd_ = PiporaListenForService(name_, &lockFd, error);
    if (listenFd_ < 0) return false;
    lockFd_ = lockFd;
    // Accepting never waits; accepted sockets inherit the credentials option,
    // so that even what a peer wrote before it was accepted carries its sender.
    fcntl(listenFd_, F_SETFL, fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
    reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    acceptor_ = std::make_shared<Acceptor>();
    acceptor_->listener = weak_from_this();
    registration_.bind(listenFd_, acceptor_);
    if (!registration_.update(EPOLLIN)) {
      TNSetError(error, TNError::posix(errno ? errno : ENOMEM, "the event loop cannot take the service's socket"));
      registration_.remove();
      close(listenFd_);
      listenFd_ = -1;
      return false;
    }
    resumed_ = true;
  }
  KEPiporaTransaction::deferTerminationWhileTransactionsOpen();
  PiporaSignalServiceReady(name_);
  if (serviceMode_) {
    std::unique_lock<std::mutex> lock(mutex_);
    becameIdleLocked();
    stopped_.wait(lock, [&] { return invalidated_ || (retiring_ && idleLocked()); });
    if (!invalidated_) return true;
    TNSetError(error, TNError::posix(EBADF, "the service's socket was closed"));
    return false;
  }
  return true;
}

void KEPiporaListener::invalidate() {
  std::lock_guard<std::mutex> lock(mutex_);
  invalidated_ = true;
  registration_.remove();
  if (listenFd_ >= 0) close(listenFd_);
  listenFd_ = -1;
  if (reserveFd_ >= 0) close(reserveFd_);
  reserveFd_ = -1;
  stopped_.notify_all();
}

bool KEPiporaListener::idleLocked() const { return connections_.empty() && offering_ == 0; }

// No connection is open or being offered: from now on the idle time runs.
// One timer at a time looks whether it has run out.
void KEPiporaListener::becameIdleLocked() {
  stopped_.notify_all();
  idleSince_ = std::chrono::steady_clock::now();
  if (!serviceMode_ || idleExitDelay_.count() == 0 || idleTimerArmed_ || retiring_ || listenFd_ < 0) return;
  idleTimerArmed_ = true;
  std::weak_ptr<KEPiporaListener> weak = weak_from_this();
  PiporaLoop::shared().runAfter(idleExitDelay_, [weak] {
    if (auto self = weak.lock()) self->idleTimerFired();
  });
}

void KEPiporaListener::idleTimerFired() {
  std::vector<int> backlog;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idleTimerArmed_ = false;
    if (retiring_ || listenFd_ < 0 || !idleLocked()) return;  // busy: the next idle time arms it again
    auto idleFor = std::chrono::steady_clock::now() - idleSince_;
    if (idleFor < idleExitDelay_) {
      // Busy for a while since this timer was set: wait for the rest.
      idleTimerArmed_ = true;
      std::weak_ptr<KEPiporaListener> weak = weak_from_this();
      PiporaLoop::shared().runAfter(idleExitDelay_ - idleFor, [weak] {
        if (auto self = weak.lock()) self->idleTimerFired();
      });
      return;
    }
    backlog = retireLocked(Backlog::Serve);
  }
  for (int c : backlog) offer(c);
}

void KEPiporaListener::boundProcessEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  boundRegistration_.remove();
  if (boundPidfd_ >= 0) close(boundPidfd_);
  boundPidfd_ = -1;
  (void)retireLocked(Backlog::Refuse);
}

// Stops accepting for good. A socket of this process's own is given up so
// that a new instance can take the name at once: the lock first, then no new
// connect reaches this socket, and whoever connected before is taken off the
// backlog (served, or refused when they may be a later client that the new
// instance should have). A socket systemd handed over stays systemd's, which
// holds what arrives until it starts the next instance.
std::vector<int> KEPiporaListener::retireLocked(Backlog backlog) {
  std::vector<int> waiting;
  if (retiring_ || invalidated_ || listenFd_ < 0) return waiting;
  retiring_ = true;
  registration_.remove();
  if (lockFd_ >= 0) {
    close(lockFd_);
    lockFd_ = -1;
    shutdown(listenFd_, SHUT_RD);
    for (;;) {
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        if (backlog == Backlog::Serve) waiting.push_back(c);
        else close(c);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
  }
  close(listenFd_);
  listenFd_ = -1;
  if (reserveFd_ >= 0) close(reserveFd_);
  reserveFd_ = -1;
  offering_ += waiting.size();
  stopped_.notify_all();
  return waiting;
}

size_t KEPiporaListener::connectionCountForTesting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

// Out of descriptors: the reserve makes room for one, the waiting peer is
// taken off the backlog and closed, and the reserve is taken again.
void KEPiporaListener::refuseWithReserveLocked() {
  if (reserveFd_ < 0) return;
  close(reserveFd_);
  reserveFd_ = -1;
  int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c >= 0) {
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    (void)peerUser(c, &uid, &pid);
    close(c);
    refusals_->refuse(uid, TNFormat("Refused a connection to %@ from uid %u (pid %d): out of descriptors", name_,
                                    static_cast<unsigned>(uid), static_cast<int>(pid)));
  }
  reserveFd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void KEPiporaListener::rearmLater() {
  std::weak_ptr<KEPiporaListener> weak = weak_from_this();
  PiporaLoop::shared().runAfter(std::chrono::milliseconds(10), [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Back in the set, which looks at the backlog at once.
    if (self->listenFd_ >= 0) (void)self->registration_.update(EPOLLIN);
  });
}

void KEPiporaListener::acceptReady() {
  std::vector<int> accepted;
  bool later = false;
  bool more = true;  // the turn's share ran out before the backlog did
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFd_ < 0) return;
    for (int i = 0; i < kAcceptsPerTurn; ++i) {
      int c = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        accepted.push_back(c);
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        bool hadReserve = reserveFd_ >= 0;
        refuseWithReserveLocked();
        // Without a reserve the backlog waits until descriptors come back.
        if (!hadReserve || reserveFd_ < 0) later = true;
        if (later) break;
        continue;
      }
      // ENOBUFS, ENOMEM: nothing can be taken now; try again in a moment.
      if (errno == ENOBUFS || errno == ENOMEM) later = true;
      more = false;  // EAGAIN: the backlog is empty
      break;
    }
    // Waiting for a moment, the socket is out of the set, so that the
    // connections arriving meanwhile do not each wake a thread for nothing.
    if (later) (void)registration_.update(0);
    else if (more) registration_.redeliver();
    offering_ += accepted.size();
  }
  if (later) rearmLater();
  for (int c : accepted) offer(c);
}

void KEPiporaListener::offer(int fd) {
  offerOne(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  --offering_;
  if (idleLocked()) becameIdleLocked();
}

void KEPiporaListener::offerOne(int fd) {
  uid_t uid;
  pid_t pid;
  if (!peerUser(fd, &uid, &pid)) {
    close(fd);
    return;
  }
  {
    // The bound process ended before its end was seen: this may be a later
    // client, which is not to be served here.
    std::lock_guard<std::mutex> lock(mutex_);
    pollfd ended{boundPidfd_, POLLIN, 0};
    if (boundPidfd_ >= 0 && poll(&ended, 1, 0) > 0) {
      (void)retireLocked(Backlog::Refuse);
      close(fd);
      return;
    }
  }
  // Other users share what the reserve leaves, each within a share of it;
  // root and the service's own users may take the rest too.
  const ConnectionBounds bounds = connectionBounds();
  enum class Refusal { None, Descriptors, Reserve, UserLimit } refusal = Refusal::None;
  PiporaServingLimits limits;
  size_t open = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool reserved = std::find(reservedUsers_.begin(), reservedUsers_.end(), uid) != reservedUsers_.end();
    auto found = users_.find(uid);
    open = found == users_.end() ? 0 : found->second.connections;
    if (open >= (reserved ? maxPerUser_ : std::min(maxPerUser_, bounds.perUser))) {
      refusal = Refusal::UserLimit;
    } else if (!takeConnectionSlot(reserved ? bounds.all : bounds.shared)) {
      refusal = reserved || gServedConnections.load() >= bounds.all ? Refusal::Descriptors : Refusal::Reserve;
    } else {
      User& user = users_[uid];
      ++user.connections;
      if (!user.budget) user.budget = std::make_shared<PiporaUserBudget>(kUserBudgetBytes);
      limits.userBudget = user.budget;
    }
  }
  if (refusal != Refusal::None) {
    close(fd);
    const std::string why = refusal == Refusal::UserLimit ? TNFormat("it holds %zu already", open)
                            : refusal == Refusal::Reserve ? "the descriptors left are kept for root and the service's own user"
                                                          : "the descriptors left are the service's own";
    refusals_->refuse(uid, TNFormat("Refused a connection to %@ from uid %u (pid %d): %@", name_,
                                    static_cast<unsigned>(uid), static_cast<int>(pid), why));
    return;
  }
  std::weak_ptr<KEPiporaListener> weak = weak_from_this();
  auto forget = [weak, uid](KEPiporaConnection* key) {
    --gServedConnections;
    std::shared_ptr<KEPiporaConnection> last;
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      if (key) {
        auto it = self->connections_.find(key);
        if (it != self->connections_.end()) {
          last = std::move(it->second);
          self->connections_.erase(it);
        }
      }
      auto u = self->users_.find(uid);
      if (u != self->users_.end() && --u->second.connections == 0) self->users_.erase(u);
      if (self->idleLocked()) self->becameIdleLocked();
    }
    // `last` goes out of scope outside the listener's lock.
  };
  std::shared_ptr<KEPiporaConnection> connection;
  try {
    connection = KEPiporaConnection::acceptedConnectionWithSocket(fd, name_, limits, nullptr);
  } catch (const std::bad_alloc&) {
  }
  if (!connection) {
    close(fd);
    forget(nullptr);
    return;
  }
  // From here the connection owns the socket.
  try {
    KEPiporaConnection* key = connection.get();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      connections_.emplace(key, connection);
    }
    connection->setClosedHookForListener([forget, key] { forget(key); });
  } catch (const std::bad_alloc&) {
    connection->invalidate();
    forget(nullptr);
    return;
  }
  bool keep = false;
  {
    std::lock_guard<std::mutex> offerLock(offerMutex_);
    std::shared_ptr<KEPiporaListenerDelegate> d = delegate();
    try {
      keep = d && d->shouldAcceptNewConnection(*this, connection);
    } catch (...) {
      keep = false;  // a delegate that throws keeps nothing, and the listener serves on
    }
  }
  if (!keep) connection->invalidate();
}
