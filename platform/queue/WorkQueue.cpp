// Serial queues (one thread each, exiting once the queue is gone and its
// pending blocks have run) and global queues (a thread per block, detached).
#include "platform/queue/WorkQueue.h"

#include <atomic>
#include <system_error>

namespace {

std::atomic<bool> gFailCreation{false};
// Queues are told apart by a number never used twice, not by address: a
// serial queue's thread may outlive its queue, and a new queue can reuse the address.
std::atomic<uint64_t> gNextQueueId{1};
thread_local uint64_t tCurrentQueue = 0;

class SerialQueue final : public WorkQueue {
 public:
  explicit SerialQueue(std::string label) : WorkQueue(std::move(label)) {}
  ~SerialQueue() override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stopping = true;
    }
    state_->cv.notify_all();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
      else thread_.join();
    }
  }

  void start() {
    thread_ = std::thread([state = state_, id = id_] {
      tCurrentQueue = id;
      std::unique_lock<std::mutex> lock(state->mutex);
      for (;;) {
        state->cv.wait(lock, [&] { return state->stopping || !state->blocks.empty(); });
        if (state->blocks.empty()) break;  // stopping and drained
        Block block = std::move(state->blocks.front());
        state->blocks.pop_front();
        lock.unlock();
        block();
        block = nullptr;
        lock.lock();
      }
      tCurrentQueue = 0;
    });
  }

  void async(Block block) override {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->blocks.push_back(std::move(block));
    }
    state_->cv.notify_one();
  }

  void sync(Block block) override {
    if (isCurrent()) {
      block();
      return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    async([&] {
      block();
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }

  bool isCurrent() const override { return tCurrentQueue == id_; }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Block> blocks;
    bool stopping = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

class GlobalQueue final : public WorkQueue {
 public:
  explicit GlobalQueue(std::string label) : WorkQueue(std::move(label)) {}
  void async(Block block) override {
    std::thread([this, block = std::move(block)] {
      tCurrentQueue = id_;
      block();
    }).detach();
  }
  // Runs in place, as a concurrent queue may; the block still sees itself on this queue.
  void sync(Block block) override {
    uint64_t outer = tCurrentQueue;
    tCurrentQueue = id_;
    block();
    tCurrentQueue = outer;
  }
  bool isCurrent() const override { return tCurrentQueue == id_; }
};

}  // namespace

WorkQueue::WorkQueue(std::string label) : label_(std::move(label)), id_(gNextQueueId++) {}

WorkQueue::~WorkQueue() = default;

std::shared_ptr<WorkQueue> WorkQueue::createSerial(const std::string& label) {
  if (gFailCreation.load()) return nullptr;
  auto q = std::make_shared<SerialQueue>(label);
  try {
    q->start();
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: the queue cannot be created
  }
  return q;
}

std::shared_ptr<WorkQueue> WorkQueue::global(QualityOfService qos) {
  // Global queues live for the whole process and are never destroyed.
  static GlobalQueue* queues[] = {
      new GlobalQueue("global.background"), new GlobalQueue("global.utility"),
      new GlobalQueue("global.default"), new GlobalQueue("global.user-initiated"),
      new GlobalQueue("global.user-interactive")};
  GlobalQueue* q = queues[static_cast<int>(qos)];
  return std::shared_ptr<WorkQueue>(q, [](WorkQueue*) {});
}

void WorkQueue::setFailCreationForTesting(bool fail) { gFailCreation.store(fail); }

void CountingSemaphore::signal() {
  // Notified under the lock: a waiter that sees the count may return and
  // destroy the semaphore at once, so nothing may touch it after the unlock.
  std::lock_guard<std::mutex> lock(mutex_);
  ++count_;
  cv_.notify_one();
}

void CountingSemaphore::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return count_ > 0; });
  --count_;
}

bool CountingSemaphore::waitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

void WorkGroup::enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++pending_;
}

void WorkGroup::leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--pending_ <= 0) cv_.notify_all();
}

void WorkGroup::wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  cv_.wait(lock, [&] { return pending_ <= 0; });
}

void WorkGroup::async(const std::shared_ptr<WorkQueue>& queue, WorkQueue::Block block) {
  enter();
  queue->async([this, block = std::move(block)] {
    block();
    leave();
  });
}

void WorkOnce(WorkOnceFlag& flag, const std::function<void()>& block) { std::call_once(flag, block); }
