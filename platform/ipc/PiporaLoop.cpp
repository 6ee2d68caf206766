// The pool: shards, each an epoll set with its own threads, so that busy
// threads do not queue on one set. Every thread loops over "run a queue that
// is ready, else wait in epoll_wait for one event". An eventfd per shard wakes
// a waiting thread for ready queues, a timerfd runs delayed blocks. Every
// descriptor is in its set edge-triggered, so that nothing is asked of the set
// again after an event.
#include "platform/ipc/PiporaLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr uint64_t kWakeToken = 1;
constexpr uint64_t kTimerToken = 2;
constexpr uint64_t kFirstSourceToken = 16;
// A queue gives its thread back after this many blocks when others wait.
constexpr int kFairShare = 64;

unsigned processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 4;
}

thread_local uint64_t tCurrentPoolQueue = 0;

}  // namespace

struct PiporaLoopShard : std::enable_shared_from_this<PiporaLoopShard> {
  PiporaLoopState* loop = nullptr;  // lives for the process
  bool timers = false;              // this shard's set holds the timer
  int epfd = -1;
  int wakefd = -1;

  std::mutex mutex;
  std::deque<std::shared_ptr<PiporaSerialQueue>> runnable;
  size_t threads = 0;
  size_t idle = 0;
  size_t maxThreads = 16;
  bool wakePending = false;

  std::mutex sourcesMutex;
  std::unordered_map<uint64_t, std::weak_ptr<PiporaLoopSource>> sources;
  uint64_t nextToken = kFirstSourceToken;

  // The shard's own descriptors (its wake-up, the timer), edge-triggered:
  // whoever gets the event reads the descriptor empty, and a later write or
  // expiry reports it again.
  void add(int fd, uint64_t token) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLET;
    ev.data.u64 = token;
    epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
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

  void run();
};

thread_local PiporaLoopShard* tShard = nullptr;

struct PiporaLoopState {
  std::vector<std::shared_ptr<PiporaLoopShard>> shards;
  std::atomic<size_t> nextShard{0};
  int timerfd = -1;
  std::mutex timerMutex;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers;

  PiporaLoopShard& pickShard() { return *shards[nextShard.fetch_add(1, std::memory_order_relaxed) % shards.size()]; }

  void setTimerLocked() {
    itimerspec setting{};
    if (!timers.empty()) {
      auto when = timers.begin()->first.time_since_epoch();
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(when);
      setting.it_value.tv_sec = secs.count();
      setting.it_value.tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(when - secs).count();
      if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0) setting.it_value.tv_nsec = 1;
    }
    // steady_clock is CLOCK_MONOTONIC on Linux.
    timerfd_settime(timerfd, TFD_TIMER_ABSTIME, &setting, nullptr);
  }

  void runTimers() {
    uint64_t expirations;
    (void)!read(timerfd, &expirations, sizeof expirations);
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(timerMutex);
      auto now = std::chrono::steady_clock::now();
      while (!timers.empty() && timers.begin()->first <= now) {
        due.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
      setTimerLocked();
    }
    for (auto& block : due) {
      try {
        block();
      } catch (...) {
      }
    }
  }
};

void PiporaLoopShard::run() {
  tShard = this;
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
      std::lock_guard<std::mutex> lock(mutex);
      wakePending = false;
      continue;
    }
    if (ev.data.u64 == kTimerToken) {
      loop->runTimers();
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

namespace {

std::mutex gLoopMutex;
std::atomic<PiporaLoop*> gLoop{nullptr};
std::once_flag gAtForkOnce;

}  // namespace

PiporaLoop& PiporaLoop::shared() {
  if (PiporaLoop* loop = gLoop.load(std::memory_order_acquire)) return *loop;
  std::call_once(gAtForkOnce, [] {
    // A forked child has none of the pool's threads: it starts a loop of its own.
    pthread_atfork([] { gLoopMutex.lock(); }, [] { gLoopMutex.unlock(); },
                   [] {
                     gLoop.store(nullptr);
                     gLoopMutex.unlock();
                   });
  });
  std::lock_guard<std::mutex> lock(gLoopMutex);
  // Lives for the process; pool threads use it to the end.
  if (!gLoop.load()) gLoop.store(new PiporaLoop(), std::memory_order_release);
  return *gLoop.load();
}

PiporaLoop::PiporaLoop() : state_(std::make_shared<State>()) {
  State& s = *state_;
  // A set per processor: few threads wait on each, so a wake-up finds one
  // thread that waits there (as a thread blocked on its own socket would) and
  // busy threads do not queue on one set's lock.
  const size_t count = std::clamp<size_t>(processors(), 1, 32);
  const size_t perShard = std::clamp<size_t>(64 / count, 4, 16);
  s.timerfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  for (size_t i = 0; i < count; ++i) {
    auto shard = std::make_shared<PiporaLoopShard>();
    shard->loop = &s;
    shard->timers = i == 0;
    shard->epfd = epoll_create1(EPOLL_CLOEXEC);
    shard->wakefd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    shard->maxThreads = perShard;
    shard->add(shard->wakefd, kWakeToken);
    if (shard->timers) shard->add(s.timerfd, kTimerToken);
    s.shards.push_back(shard);
  }
  // Threads come with the first use of a set (see bind, schedule, runAfter).
}

void PiporaLoop::willRunWork() {
  PiporaLoopShard* shard = tShard;
  if (!shard) return;  // not a pool thread: it blocks nobody's events
  std::lock_guard<std::mutex> lock(shard->mutex);
  if (shard->idle == 0) shard->spawnLocked();
}

void PiporaLoop::runAfter(std::chrono::steady_clock::duration delay, std::function<void()> block) {
  State& s = *state_;
  {
    PiporaLoopShard& timers = *s.shards[0];
    std::lock_guard<std::mutex> lock(timers.mutex);
    if (timers.threads == 0) timers.spawnLocked();
  }
  std::lock_guard<std::mutex> lock(s.timerMutex);
  auto when = std::chrono::steady_clock::now() + delay;
  bool earliest = s.timers.empty() || when < s.timers.begin()->first;
  s.timers.emplace(when, std::move(block));
  if (earliest) s.setTimerLocked();
}

size_t PiporaLoop::threadCountForTesting() const {
  size_t total = 0;
  for (const auto& shard : state_->shards) {
    std::lock_guard<std::mutex> lock(shard->mutex);
    total += shard->threads;
  }
  return total;
}

void PiporaLoop::schedule(std::shared_ptr<PiporaSerialQueue> queue) {
  // The shard of the scheduling pool thread keeps the work close; others spread it.
  PiporaLoopShard& shard = tShard && tShard->loop == state_.get() ? *tShard : state_->pickShard();
  std::lock_guard<std::mutex> lock(shard.mutex);
  shard.runnable.push_back(std::move(queue));
  if (shard.idle > 0) shard.wakeLocked();
  else shard.spawnLocked();
}

// ---- registrations ----

PiporaLoopRegistration::~PiporaLoopRegistration() { remove(); }

void PiporaLoopRegistration::bind(int fd, std::weak_ptr<PiporaLoopSource> source) {
  std::shared_ptr<PiporaLoopState> state = PiporaLoop::shared().state_;
  shard_ = state->pickShard().shared_from_this();
  {
    // A set gets its first thread with its first descriptor.
    std::lock_guard<std::mutex> lock(shard_->mutex);
    if (shard_->threads == 0) shard_->spawnLocked();
  }
  fd_ = fd;
  std::lock_guard<std::mutex> lock(shard_->sourcesMutex);
  token_ = shard_->nextToken++;
  shard_->sources.emplace(token_, std::move(source));
}

bool PiporaLoopRegistration::update(uint32_t events) {
  if (fd_ < 0 || token_ == 0) return events == 0;
  if (events == 0) {
    // Out of the set, since it would still report a hang-up.
    if (inSet_) epoll_ctl(shard_->epfd, EPOLL_CTL_DEL, fd_, nullptr);
    inSet_ = false;
    armed_ = 0;
    return true;
  }
  if (inSet_ && armed_ == events) return true;
  epoll_event ev{};
  ev.events = events | EPOLLET;
  ev.data.u64 = token_;
  int op = inSet_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  int rc = epoll_ctl(shard_->epfd, op, fd_, &ev);
  if (rc != 0 && errno == (inSet_ ? ENOENT : EEXIST))
    rc = epoll_ctl(shard_->epfd, inSet_ ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd_, &ev);
  if (rc != 0) {
    inSet_ = false;
    armed_ = 0;
    return false;
  }
  inSet_ = true;
  armed_ = events;
  return true;
}

void PiporaLoopRegistration::redeliver() {
  if (!inSet_ || fd_ < 0 || token_ == 0) return;
  // A change of the registration, even to what it was, makes the set look at
  // the descriptor and report it when it is ready.
  epoll_event ev{};
  ev.events = armed_ | EPOLLET;
  ev.data.u64 = token_;
  epoll_ctl(shard_->epfd, EPOLL_CTL_MOD, fd_, &ev);
}

void PiporaLoopRegistration::remove() {
  if (token_ == 0) return;
  if (inSet_ && fd_ >= 0) epoll_ctl(shard_->epfd, EPOLL_CTL_DEL, fd_, nullptr);
  inSet_ = false;
  armed_ = 0;
  std::lock_guard<std::mutex> lock(shard_->sourcesMutex);
  shard_->sources.erase(token_);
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
  if (enqueueAndClaim(std::move(block)))
    PiporaLoop::shared().schedule(std::static_pointer_cast<PiporaSerialQueue>(shared_from_this()));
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
