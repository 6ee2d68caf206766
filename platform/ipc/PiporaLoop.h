// The threads of the service layer: two epoll sets per processor, each
// served by a small pool of threads. One thread of a set waits on it at a time and
// handles the event it gets itself, so that a request is read, served and
// answered on the thread that saw it arrive, and the next one finds that
// thread waiting again: no other thread is woken for it. The set's other
// threads are spares, parked until a ready queue needs one or the set is left
// without a waiter for long. Connections have no thread of their own: their
// serial queues run on whichever pool thread is free. A set gets its first
// thread with its first descriptor that the loop must watch, and more (to a
// fixed cap) only while its threads are busy: at once for a thread that is
// about to block (willRunWork), and otherwise when a watch that looks at the
// sets every millisecond, while they are busy, finds one whose thread has
// served the same event since its last look; so work that blocks or runs long
// keeps the set's other connections waiting for a millisecond or two at most.
// It does not do: priorities, or shrink the pool once it grew.
// Failure: a thread that cannot be created leaves the pool as it is (without
// the watch, every event hands the set to another thread as it is served); a
// descriptor that cannot be added to the set is reported to its caller, which
// drops that connection. Nothing here ends the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/queue/WorkQueue.h"

struct PiporaLoopState;
struct PiporaLoopShard;

// Something with a descriptor in the set.
class PiporaLoopSource {
 public:
  virtual ~PiporaLoopSource() = default;
  // Runs on a pool thread, and for one source on two threads at once when a
  // new event comes while the last one is still being handled: the source
  // sorts out between them who reads.
  virtual void handleLoopEvents(uint32_t events) = 0;
};

// One descriptor's place in the set. Events are edge-triggered: the set
// reports the descriptor each time something new makes it ready for what was
// asked (bytes arrived, room to write came back, the peer hung up), and stays
// asked between events, so that serving a message costs no call on the set.
// So the owner reads until the kernel says there is nothing more, or calls
// redeliver() for whatever it leaves. The owner calls update() and
// redeliver() under its own lock.
class PiporaLoopRegistration {
 public:
  PiporaLoopRegistration() = default;
  PiporaLoopRegistration(const PiporaLoopRegistration&) = delete;
  PiporaLoopRegistration& operator=(const PiporaLoopRegistration&) = delete;
  ~PiporaLoopRegistration();

  // Binds the registration to fd and its owner; no event is asked for yet,
  // and the descriptor takes a set (the least loaded) only once it is.
  void bind(int fd, std::weak_ptr<PiporaLoopSource> source);
  // Makes the set report `events` (EPOLLIN, EPOLLOUT) from now on; 0 takes the
  // descriptor out of the set. A change looks at the descriptor at once: what
  // it is ready for already is reported. Asking for what is asked already
  // costs nothing. False when the set refused the descriptor.
  [[nodiscard]] bool update(uint32_t events);
  // Reports the descriptor again if it is ready for what is asked, as if it
  // had just become so (for an owner that stopped before it had read all).
  void redeliver();
  // Out of the set for good (before the descriptor is closed).
  void remove();

 private:
  [[nodiscard]] bool attach();
  std::shared_ptr<PiporaLoopShard> shard_;
  std::weak_ptr<PiporaLoopSource> source_;
  int fd_ = -1;
  uint64_t token_ = 0;
  uint32_t armed_ = 0;
  bool inSet_ = false;
  bool removed_ = false;
};

// A serial queue whose blocks run on the pool, one at a time and in order.
class PiporaSerialQueue final : public WorkQueue {
 public:
  static std::shared_ptr<PiporaSerialQueue> create(std::string label);
  explicit PiporaSerialQueue(std::string label) : WorkQueue(std::move(label)) {}

  void async(Block block) override;
  void sync(Block block) override;
  bool isCurrent() const override;

  // Adds a block. True when the queue was idle: the caller now owns it and
  // must call drain() itself (on the thread it likes) instead of the pool.
  [[nodiscard]] bool enqueueAndClaim(Block block);
  // Runs the queue's blocks on the calling thread (its owner's); after a
  // fair share the rest goes back to the pool.
  void drain();

 private:
  std::mutex mutex_;
  std::deque<Block> blocks_;
  bool active_ = false;  // claimed: queued on the pool or being drained
};

class PiporaLoop {
 public:
  // The process's loop (a new one in a forked child).
  static PiporaLoop& shared();

  // The calling pool thread is about to block (or run work that takes a
  // while): make sure another thread waits on its set meanwhile.
  void willRunWork();
  // Runs block once on a pool thread after the delay.
  void runAfter(std::chrono::steady_clock::duration delay, std::function<void()> block);
  size_t threadCountForTesting() const;

 private:
  friend class PiporaLoopRegistration;
  friend class PiporaSerialQueue;
  using State = PiporaLoopState;
  PiporaLoop();
  void schedule(std::shared_ptr<PiporaSerialQueue> queue);
  std::shared_ptr<State> state_;
};
