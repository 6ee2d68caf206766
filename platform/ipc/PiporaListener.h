// Stands in for the platform's service listeners: a named listener that a
// daemon starts (resume returns) and the service listener of a program started
// on demand (resume serves for good). Each accepted connection is offered to
// the delegate, which configures and resumes it and answers YES to keep it.
// It does not do: check anything about the peer itself; the delegate or the
// exported object decides (peer facts come from the kernel and the registry).
// Failure: resume gives false and an error value when the service's socket
// cannot be had (name taken by a live listener, untrusted runtime directory).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/ipc/PiporaConnection.h"

class KEPiporaListener;

class KEPiporaListenerDelegate {
 public:
  virtual ~KEPiporaListenerDelegate() = default;
  // Runs on the listener's thread, one connection at a time.
  virtual bool shouldAcceptNewConnection(KEPiporaListener& listener,
                                         const std::shared_ptr<KEPiporaConnection>& newConnection) = 0;
};

class KEPiporaListener : public std::enable_shared_from_this<KEPiporaListener> {
 public:
  static std::shared_ptr<KEPiporaListener> initWithMachServiceName(const std::string& name);
  // The listener of the service this program serves (see
  // PiporaServiceNameOfThisProcess); its resume does not return while it serves.
  static std::shared_ptr<KEPiporaListener> serviceListener();
  ~KEPiporaListener();

  const std::string& serviceName() const { return name_; }
  // The listener keeps its delegate.
  void setDelegate(std::shared_ptr<KEPiporaListenerDelegate> delegate);
  std::shared_ptr<KEPiporaListenerDelegate> delegate() const;

  // Named listener: starts accepting on a thread of its own and returns true.
  // Service listener: accepts on the calling thread and returns only on failure.
  [[nodiscard]] bool resume(TNErrorRef* error = nullptr);
  // Stops accepting; connections already accepted go on.
  void invalidate();
  size_t connectionCountForTesting() const;

 private:
  KEPiporaListener(std::string name, bool serviceMode) : name_(std::move(name)), serviceMode_(serviceMode) {}
  void acceptLoop();
  void offer(int fd);

  std::string name_;
  bool serviceMode_;
  mutable std::mutex mutex_;
  std::shared_ptr<KEPiporaListenerDelegate> delegate_;
  int listenFd_ = -1;
  int lockFd_ = -1;
  bool resumed_ = false;
  std::thread thread_;
  std::unordered_map<KEPiporaConnection*, std::shared_ptr<KEPiporaConnection>> connections_;
};
