// Stands in for the platform's service listeners: a named listener that a
// daemon starts (resume returns) and the service listener of a program started
// on demand or by systemd (resume serves until the listener stops). Each
// accepted connection is offered to the delegate, which configures and resumes
// it and answers YES to keep it.
// Lifetime: a service listener may stop once it has had no connection for a
// while (setIdleExitDelay), or once a process it was bound to has ended
// (stopWhenPeerProcessEnds). It then takes no new connection: a socket of its
// own is given up at once, so that the next client starts a new instance
// (those already waiting on it are served, or, after the bound process ended,
// refused), while a socket systemd handed over stays systemd's, which starts
// the next instance once this one has ended. Its resume returns true when the
// last connection has ended.
// Accepting runs on the event loop's pool (PiporaLoop.h), one connection at a
// time per listener; there is no thread per connection.
// Bounds: connections together leave an eighth of the process's descriptors
// (at least 64) to its own work. Of the connections the rest allows, an eighth
// is kept for the reserved users: root, the service's own user and any named
// with reserveDescriptorsForUser. The other users share what is left, each
// holding at most an eighth of it, so that a few users, or eight at their
// share, cannot keep the reserved ones out. Every user may hold only so many
// open connections to one listener besides (setMaximumConnectionsPerUser,
// default $PIPORA_MAX_CONNECTIONS_PER_USER or 256), and its connections
// together only so much in frames being read and messages waiting. A
// connection past any of these is closed at once. One descriptor is kept in
// reserve besides, so that should the process run out of them a waiting peer
// is still taken off the backlog and told no by a close. Every refusal is
// logged, at most one line per user and minute and a summary.
// It does not do: check anything about the peer itself beyond those bounds;
// the delegate or the exported object decides (peer facts come from the kernel
// and the registry).
// Failure: resume gives false and an error value when the service's socket
// cannot be had (name taken by a live listener, untrusted runtime directory).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ipc/PiporaConnection.h"
#include "platform/ipc/PiporaLoop.h"
#include "platform/ipc/PiporaRefusalLog.h"

class KEPiporaListener;

class KEPiporaListenerDelegate {
 public:
  virtual ~KEPiporaListenerDelegate() = default;
  // Runs on a pool thread, one connection of this listener at a time.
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
  // The most connections one user may hold, whatever the descriptors allow.
  void setMaximumConnectionsPerUser(size_t count);
  // Gives uid a part in the descriptors kept for root and the service's own user.
  void reserveDescriptorsForUser(uid_t uid);

  // A service listener stops once no connection was open for this long (0,
  // the default: it never stops for that).
  void setIdleExitDelay(std::chrono::milliseconds delay);
  // Binds the listener to the process behind connection (the first call
  // binds, later ones change nothing): once that process has ended, the
  // listener stops. Without a pidfd for the peer (older kernels) it is not bound.
  void stopWhenPeerProcessEnds(const KEPiporaConnection& connection);

  // Named listener: starts accepting on the event loop and returns true.
  // Service listener: serves until it stops (true, once its last connection
  // has ended) or is invalidated (false at once), or fails.
  [[nodiscard]] bool resume(TNErrorRef* error = nullptr);
  // Stops accepting; connections already accepted go on.
  void invalidate();
  size_t connectionCountForTesting() const;

 private:
  struct Acceptor;
  struct PeerWatch;
  enum class Backlog { Serve, Refuse };
  struct User {
    size_t connections = 0;
    std::shared_ptr<PiporaUserBudget> budget;
  };
  KEPiporaListener(std::string name, bool serviceMode);
  void acceptReady();
  void rearmLater();
  void refuseWithReserveLocked();
  void offer(int fd);
  void offerOne(int fd);
  bool idleLocked() const;
  void becameIdleLocked();
  void idleTimerFired();
  void boundProcessEnded();
  // The connections still waiting on the socket, to be offered (Serve).
  std::vector<int> retireLocked(Backlog backlog);

  std::string name_;
  bool serviceMode_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::mutex offerMutex_;  // one delegate call at a time
  std::shared_ptr<KEPiporaListenerDelegate> delegate_;
  int listenFd_ = -1;
  int lockFd_ = -1;
  int reserveFd_ = -1;
  bool resumed_ = false;
  bool invalidated_ = false;
  bool retiring_ = false;  // stopped accepting for good; serving what is left
  size_t offering_ = 0;    // accepted, not yet kept or refused
  std::chrono::milliseconds idleExitDelay_{0};
  std::chrono::steady_clock::time_point idleSince_;
  bool idleTimerArmed_ = false;
  std::shared_ptr<PeerWatch> boundWatch_;
  PiporaLoopRegistration boundRegistration_;
  int boundPidfd_ = -1;
  size_t maxPerUser_;
  std::vector<uid_t> reservedUsers_;
  std::shared_ptr<Acceptor> acceptor_;
  PiporaLoopRegistration registration_;
  std::shared_ptr<PiporaRefusalLog> refusals_;
  std::unordered_map<KEPiporaConnection*, std::shared_ptr<KEPiporaConnection>> connections_;
  std::map<uid_t, User> users_;
};
