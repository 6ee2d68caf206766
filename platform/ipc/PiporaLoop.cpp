// The pool: every thread loops over "run a queue that is ready, else wait in
// epoll_wait for one event". An eventfd wakes a waiting thread for ready
// queues, a timerfd runs delayed blocks.
#include "platform/ipc/PiporaLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace {

constexpr uint64_t kWakeToken = 1;
constexpr uint64_t kTimerToken = 2;
constexpr uint64_t kFirstSourceToken = 16;
constexpr size_t kInitialThreads = 2;
// A queue gives its thread back after this many blocks when others wait.
constexpr int kFairShare = 64;

size_t maximumThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(2 * static_cast<size_t>(n ? n : 4), 16, 64);
}

thread_local uint64_t tCurrentPoolQueue = 0;

}  // namespace

struct PiporaLoop::State : std::enable_shared_from_this<PiporaLoop::State> {
  int epfd = -1;
  int wakefd = -1;
  int timerfd = -1;

  std::mutex mutex;
  std::deque<std::shared_ptr<PiporaSerialQueue>> runnable;
  size_t threads = 0;
  size_t idle = 0;
  size_t maxThreads = maximumThreads();
  bool wakePending = false;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;

  std::mutex sourcesMutex;
  std::unordered_map<uint64_t, std::weak_ptr<PiporaLoopSource>> sources;
  uint64_t nextToken = kFirstSourceToken;

  void arm(int fd, uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = token;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0) epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  }

  // Caller holds mutex.
  void wakeLocked() {
    if (wakePending) return;
    wakePending = true;
    uint64_t one = 1;
    ssize_t n;
    do {
      n = write(wakefd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  // Caller holds mutex. A thread that cannot be had is simply not added.
  void spawnLocked() {
    if (threads >= maxThreads) return;
    try {
      std::thread([self = shared_from_this()] { self->run(); }).detach();
      ++threads;
    } catch (const std::system_error&) {
    }
  }

  void setTimerLocked() {
    itimerspec spec{};
    if (!timers.empty()) {
      auto when = timers.begin()->first.time_since_epoch();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(when);
      spec.it_value.tv_sec = secs.count();
      spec.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(when - secs).count();
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    // steady_clock is CLOCK_MONOTONIC on Linux.
    timerfd_settime(timerfd, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void runTimers() {
    uint64_t expirations;
    (void)!read(timerfd, &expirations, sizeof expirations);
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto now = std::chrono::steady_clock::now();
      while (!timers.empty() && timers.begin()->first <= now) {
        due.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
      setTimerLocked();
    }
    arm(timerfd, kTimerToken);
    for (auto& block : due) {
      try {
        block();
      } catch (...) {
      }
    }
  }

  void run() {
    for (;;) {
      std::shared_ptr<PiporaSerialQueue> queue;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!runnable.empty()) {
          queue = std::move(runnable.front());
          runnable.pop_front();
          if (!runnable.empty() && idle > 0) wakeLocked();
          if (idle == 0) spawnLocked();
        } else {
          ++idle;
        }
      }
      if (queue) {
        queue->drain();
        continue;
      }
      epoll_event ev{};
      int n = epoll_wait(epfd, &ev, 1, -1);
      {
        std::lock_guard<std::mutex> lock(mutex);
        --idle;
      }
      if (n <= 0) continue;
      if (ev.data.u64 == kWakeToken) {
        uint64_t value;
        (void)!read(wakefd, &value, sizeof value);
        {
          std::lock_guard<std::mutex> lock(mutex);
          wakePending = false;
        }
        arm(wakefd, kWakeToken);
        continue;
      }
      if (ev.data.u64 == kTimerToken) {
        runTimers();
        continue;
      }
      std::shared_ptr<PiporaLoopSource> source;
      {
        std::lock_guard<std::mutex> lock(sourcesMutex);
        auto it = sources.find(ev.data.u64);
        if (it != sources.end()) source = it->second.lock();
      }
      // A source that went away meanwhile left a stale event: nothing to do.
      if (source) source->handleLoopEvents(ev.events);
    }
  }
};

namespace {

std::mutex gLoopMutex;
PiporaLoop* gLoop = nullptr;
std::once_flag gAtForkOnce;

}  // namespace

PiporaLoop& PiporaLoop::shared() {
  std::call_once(gAtForkOnce, [] {
    // A forked child has none of the pool's threads: it starts a loop of its own.
    pthread_atfork([] { gLoopMutex.lock(); }, [] { gLoopMutex.unlock(); },
                   [] {
                     gLoop = nullptr;
                     gLoopMutex.unlock();
                   });
  });
  std::lock_guard<std::mutex> lock(gLoopMutex);
  if (!gLoop) gLoop = new PiporaLoop();  // lives for the process; pool threads use it to the end
  return *gLoop;
}

PiporaLoop::PiporaLoop() : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.epfd = epoll_create1(EPOLL_CLOEXEC);
  s.wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  s.arm(s.wakefd, kWakeToken);
  s.arm(s.timerfd, kTimerToken);
  std::lock_guard<std::mutex> lock(s.mutex);
  for (size_t i = 0; i < kInitialThreads; ++i) s.spawnLocked();
}

void PiporaLoop::willRunWork() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->idle == 0) state_->spawnLocked();
}

void PiporaLoop::runAfter(std::chrono::steady_clock::duration delay, std::function<void()> block) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto when = std::chrono::steady_clock::now() + delay;
  bool earliest = state_->timers.empty() || when < state_->timers.begin()->first;
  state_->timers.emplace(when, std::move(block));
  if (earliest) state_->setTimerLocked();
}

size_t PiporaLoop::threadCountForTesting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threads;
}

void PiporaLoop::schedule(std::shared_ptr<PiporaSerialQueue> queue) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->runnable.push_back(std::move(queue));
  if (state_->idle > 0) state_->wakeLocked();
  else state_->spawnLocked();
}

// ---- registrations ----

PiporaLoopRegistration::~PiporaLoopRegistration() { remove(); }

void PiporaLoopRegistration::bind(int fd, std::weak_ptr<PiporaLoopSource> source) {
  PiporaLoop::State& s = *PiporaLoop::shared().state_;
  fd_ = fd;
  std::lock_guard<std::mutex> lock(s.sourcesMutex);
  token_ = s.nextToken++;
  s.sources.emplace(token_, std::move(source));
}

bool PiporaLoopRegistration::update(uint32_t events) {
  if (fd_ < 0 || token_ == 0) return false;
  PiporaLoop::State& s = *PiporaLoop::shared().state_;
  if (events == 0) {
    // Out of the set: an armed descriptor would still report a hang-up.
    if (inSet_) epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd_, nullptr);
    inSet_ = false;
    armed_ = 0;
    return true;
  }
  if (inSet_ && armed_ == events) return true;
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = token_;
  int op = inSet_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int rc = epoll_ctl(s.epfd, op, fd_, &ev);
  if (rc != 0 && errno == (inSet_ ? ENOENT : EEXIST))
    rc = epoll_ctl(s.epfd, inSet_ ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd_, &ev);
  if (rc != 0) {
    inSet_ = false;
    armed_ = 0;
    return false;
  }
  inSet_ = true;
  armed_ = events;
  return true;
}

void PiporaLoopRegistration::remove() {
  if (token_ == 0) return;
  PiporaLoop::State& s = *PiporaLoop::shared().state_;
  if (inSet_ && fd_ >= 0) epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd_, nullptr);
  inSet_ = false;
  armed_ = 0;
  std::lock_guard<std::mutex> lock(s.sourcesMutex);
  s.sources.erase(token_);
  token_ = 0;
}

// ---- serial queues on the pool ----

std::shared_ptr<PiporaSerialQueue> PiporaSerialQueue::create(std::string label) {
  return std::make_shared<PiporaSerialQueue>(std::move(label));
}

bool PiporaSerialQueue::enqueueAndClaim(Block block) {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.push_back(std::move(block));
  if (active_) return false;
  active_ = true;
  return true;
}

void PiporaSerialQueue::async(Block block) {
  if (enqueueAndClaim(std::move(block))) PiporaLoop::shared().schedule(std::static_pointer_cast<PiporaSerialQueue>(shared_from_this()));
}

void PiporaSerialQueue::sync(Block block) {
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

bool PiporaSerialQueue::isCurrent() const { return tCurrentPoolQueue == id_; }

void PiporaSerialQueue::drain() {
  auto self = std::static_pointer_cast<PiporaSerialQueue>(shared_from_this());
  const uint64_t outer = tCurrentPoolQueue;
  tCurrentPoolQueue = id_;
  for (int ran = 0;; ++ran) {
    Block block;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (blocks_.empty()) {
        active_ = false;
        break;
      }
      if (ran == kFairShare) {
        // Still claimed: the pool goes on with it after the others.
        tCurrentPoolQueue = outer;
        PiporaLoop::shared().schedule(self);
        return;
      }
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    try {
      block();
    } catch (...) {
      // A block's own frame is meant to catch; the pool thread serves on.
    }
    block = nullptr;
  }
  tCurrentPoolQueue = outer;
}
