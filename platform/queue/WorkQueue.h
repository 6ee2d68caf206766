// Stands in for the platform's work queues: serial queues, global queues by
// quality-of-service class, counting semaphores and once-initialisation, on std::thread.
// It does not do: thread-pool sizing by load, timers, queue suspension, target queues.
// Failure: createSerial returns nullptr when no thread can be had or creation
// is made to fail for tests; a global queue that cannot start a thread ends the process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

enum class QualityOfService { Background, Utility, Default, UserInitiated, UserInteractive };

class WorkQueue : public std::enable_shared_from_this<WorkQueue> {
 public:
  using Block = std::function<void()>;

  // A new serial queue: blocks run one at a time, in order, on the queue's own thread.
  static std::shared_ptr<WorkQueue> createSerial(const std::string& label);
  // The process-wide concurrent queue of a class: each block may run at once.
  static std::shared_ptr<WorkQueue> global(QualityOfService qos);

  // Makes createSerial return nullptr (for tests of start-up failure paths).
  static void setFailCreationForTesting(bool fail);

  // A serial queue that goes away with blocks still pending runs them all
  // first (the last reference may be dropped from one of its own blocks).
  virtual ~WorkQueue();
  virtual void async(Block block) = 0;
  // Runs block on the queue and waits for it. Calling sync on a serial queue
  // from that queue's own thread runs the block in place instead of deadlocking.
  virtual void sync(Block block) = 0;
  // True when the caller runs on this queue.
  virtual bool isCurrent() const = 0;
  const std::string& label() const { return label_; }

 protected:
  explicit WorkQueue(std::string label);
  std::string label_;
  const uint64_t id_;  // unique for the life of the process
};

// A counting semaphore with the platform's signal/wait interface.
class CountingSemaphore {
 public:
  explicit CountingSemaphore(long initial) : count_(initial) {}
  void signal();
  // Waits forever.
  void wait();
  // False when the time-out passed first.
  bool waitFor(std::chrono::nanoseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long count_;
};

// A group of blocks to wait on together.
class WorkGroup {
 public:
  void enter();
  void leave();
  void wait();
  void async(const std::shared_ptr<WorkQueue>& queue, WorkQueue::Block block);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long pending_ = 0;
};

// Once-initialisation: block runs exactly once per flag; concurrent callers
// wait until it has finished.
using WorkOnceFlag = std::once_flag;
void WorkOnce(WorkOnceFlag& flag, const std::function<void()>& block);
