// Accepting connections and keeping them until they end.
#include "platform/ipc/PiporaListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ipc/PiporaService.h"
#include "platform/ipc/Transaction.h"

std::shared_ptr<KEPiporaListener> KEPiporaListener::initWithMachServiceName(const std::string& name) {
  return std::shared_ptr<KEPiporaListener>(new KEPiporaListener(name, false));
}

std::shared_ptr<KEPiporaListener> KEPiporaListener::serviceListener() {
  return std::shared_ptr<KEPiporaListener>(new KEPiporaListener(PiporaServiceNameOfThisProcess(), true));
}

KEPiporaListener::~KEPiporaListener() {
  invalidate();
  if (lockFd_ >= 0) close(lockFd_);
}

void KEPiporaListener::setDelegate(std::shared_ptr<KEPiporaListenerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<KEPiporaListenerDelegate> KEPiporaListener::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_;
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
    resumed_ = true;
  }
  KEPiporaTransaction::deferTerminationWhileTransactionsOpen();
  PiporaSignalServiceReady(name_);
  if (serviceMode_) {
    acceptLoop();
    TNSetError(error, TNError::posix(EBADF, "the service's socket was closed"));
    return false;
  }
  // The thread holds the listener only weakly through `this`; invalidate joins it.
  thread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void KEPiporaListener::invalidate() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = listenFd_;
    listenFd_ = -1;
  }
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
  if (fd >= 0) close(fd);
}

size_t KEPiporaListener::connectionCountForTesting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

void KEPiporaListener::acceptLoop() {
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = listenFd_;
  }
  for (;;) {
    int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: give the connections that end a moment to free some.
        usleep(10000);
        continue;
      }
      return;  // the listener was invalidated
    }
    offer(c);
  }
}

void KEPiporaListener::offer(int fd) {
  std::shared_ptr<KEPiporaConnection> connection = KEPiporaConnection::connectionWithSocket(fd, name_);
  if (!connection) {
    close(fd);
    return;
  }
  // Read the peer's entitlements now, while the process that connected surely runs.
  (void)connection->entitlements();
  KEPiporaConnection* key = connection.get();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace(key, connection);
  }
  std::weak_ptr<KEPiporaListener> weak = weak_from_this();
  connection->setClosedHookForListener([weak, key] {
    std::shared_ptr<KEPiporaConnection> last;
    if (auto self = weak.lock()) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      auto it = self->connections_.find(key);
      if (it != self->connections_.end()) {
        last = std::move(it->second);
        self->connections_.erase(it);
      }
    }
    // `last` goes out of scope outside the listener's lock.
  });
  std::shared_ptr<KEPiporaListenerDelegate> d = delegate();
  bool accepted = d && d->shouldAcceptNewConnection(*this, connection);
  if (!accepted) connection->invalidate();
}
