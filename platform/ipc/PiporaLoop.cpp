// The pool: shards, each an epoll set with its own threads, so that busy
// threads do not queue on one set, and two per processor. Every thread loops over "run a queue that
// is ready, else wait on the set if no other thread does, else park". The
// thread that takes an event from the set handles it itself and does not wake
// another one to wait in its place: a connection's next message mostly comes
// when its last one was answered, and then finds the same thread back on the
// set (woken on the processor that sent it, or not put to sleep at all),
// where a second waiter would be woken for it elsewhere, only to have the
// first one go to sleep. A set left without a waiter for long gets one back
// from the watch. An eventfd per shard wakes the waiting thread for ready
// queues, a timerfd runs delayed blocks. Every descriptor is in its set
// edge-triggered, so that nothing is asked of the set again after an event.
#include "platform/ipc/PiporaLoop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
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
// How often the watch looks at the sets while they are busy: a set whose
// thread serves one event across a whole interval gets another waiter.
constexpr auto kWatchInterval = std::chrono::milliseconds(1);
// Intervals without any event after which the watch sleeps until the next.
constexpr int kQuietIntervalsBeforeSleep = 8;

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
  std::condition_variable spares;  // parked threads wait here
  std::deque<std::shared_ptr<PiporaSerialQueue>> runnable;
  size_t threads = 0;
  size_t maxThreads = 16;
  size_t parked = 0;
  size_t released = 0;   // parked threads told to go on that have not yet
  bool waiting = false;  // a thread waits on the set (or is about to)
  bool wakePending = false;
  // Events taken from the set, for the watch to tell a long one from the next.
  uint64_t departures = 0;

  std::mutex sourcesMutex;
  std::unordered_map<uint64_t, std::weak_ptr<PiporaLoopSource>> sources;
  std::atomic<size_t> sourceCount{0};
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

  // Caller holds mutex. Wakes the thread that waits on the set.
  void wakeWaiterLocked() {
    if (wakePending) return;
    wakePending = true;
    uint64_t one = 1;
    ssize_t n;
    do {
      n = write(wakefd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
  }

  // Caller holds mutex. A thread that cannot be had is simply not added.
  void spawnLocked();

  // Caller holds mutex. A queue is ready: a parked thread runs it, else the
  // waiting one, else a new one.
  void runReadyLocked() {
    if (parked > released) {
      ++released;
      spares.notify_one();
    } else if (waiting) {
      wakeWaiterLocked();
    } else {
      spawnLocked();
    }
  }

  // Caller holds mutex. Makes sure a thread waits on the set: a parked one,
  // else a new one.
  void handOverLocked() {
    if (waiting) return;
    if (parked > released) {
      ++released;
      spares.notify_one();
    } else {
      spawnLocked();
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

  // The watch: one thread for the process that, while the sets are busy,
  // looks at them every interval, and otherwise sleeps until an event is
  // taken from one of them.
  std::once_flag watchOnce;
  std::atomic<bool> watchRunning{false};
  std::atomic<bool> watchAsleep{false};
  std::mutex watchMutex;
  std::condition_variable watchCv;

  PiporaLoopShard& pickShard() { return *shards[nextShard.fetch_add(1, std::memory_order_relaxed) % shards.size()]; }

  // The set with the fewest descriptors (ties in turn).
  PiporaLoopShard& leastLoadedShard() {
    const size_t start = nextShard.fetch_add(1, std::memory_order_relaxed);
    PiporaLoopShard* best = nullptr;
    size_t bestCount = 0;
    for (size_t i = 0; i < shards.size(); ++i) {
      PiporaLoopShard* shard = shards[(start + i) % shards.size()].get();
      size_t count = shard->sourceCount.load(std::memory_order_relaxed);
      if (!best || count < bestCount) {
        best = shard;
        bestCount = count;
      }
    }
    return *best;
  }

  void startWatch() {
    std::call_once(watchOnce, [this] {
      try {
        std::thread([this] { watch(); }).detach();
        watchRunning.store(true);
      } catch (const std::system_error&) {
        // Without the watch every event hands its set over (see run()).
      }
    });
  }

  // An event was taken from a set: a sleeping watch looks again.
  void noteDeparture() {
    if (!watchAsleep.load()) return;
    std::lock_guard<std::mutex> lock(watchMutex);
    watchAsleep.store(false);
    watchCv.notify_one();
  }

  void watch() {
    std::vector<uint64_t> last(shards.size(), 0);  // departures at the last look
    std::vector<bool> unwatched(shards.size(), false);  // no waiter at the last look
    int quiet = 0;
    for (;;) {
      std::this_thread::sleep_for(kWatchInterval);
      bool active = false;
      for (size_t i = 0; i < shards.size(); ++i) {
        PiporaLoopShard& shard = *shards[i];
        std::lock_guard<std::mutex> lock(shard.mutex);
        const bool without = shard.threads > 0 && !shard.waiting;
        // The same event served since the last look, and no thread on the
        // set all along: another one takes the set.
        if (without && unwatched[i] && shard.departures == last[i]) shard.handOverLocked();
        if (without || shard.departures != last[i]) active = true;
        unwatched[i] = without;
        last[i] = shard.departures;
      }
      if (active) {
        quiet = 0;
        continue;
      }
      if (++quiet < kQuietIntervalsBeforeSleep) continue;
      // Asleep first, then one more look: an event taken meanwhile either
      // shows here or finds the watch asleep and wakes it.
      watchAsleep.store(true);
      bool moved = false;
      for (size_t i = 0; i < shards.size(); ++i) {
        std::lock_guard<std::mutex> lock(shards[i]->mutex);
        if (shards[i]->departures != last[i] || (shards[i]->threads > 0 && !shards[i]->waiting)) moved = true;
      }
      if (moved) {
        watchAsleep.store(false);
        quiet = 0;
        continue;
      }
      std::unique_lock<std::mutex> lock(watchMutex);
      watchCv.wait(lock, [this] { return !watchAsleep.load(); });
      quiet = 0;
    }
  }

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

void PiporaLoopShard::spawnLocked() {
  if (threads >= maxThreads) return;
  try {
    std::thread([self = shared_from_this()] { self->run(); }).detach();
    ++threads;
  } catch (const std::system_error&) {
    return;
  }
  loop->startWatch();
}

void PiporaLoopShard::run() {
  tShard = this;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (!runnable.empty()) {
      std::shared_ptr<PiporaSerialQueue> queue = std::move(runnable.front());
      runnable.pop_front();
      if (!runnable.empty()) runReadyLocked();
      lock.unlock();
      queue->drain();
      queue.reset();
      lock.lock();
      continue;
    }
    if (waiting) {
      // Another thread waits on the set: this one is a spare until a queue or
      // the watch asks for it.
      ++parked;
      spares.wait(lock);
      --parked;
      if (released > 0) --released;
      continue;
    }
    waiting = true;
    lock.unlock();
    epoll_event ev{};
    int n = epoll_wait(epfd, &ev, 1, -1);
    lock.lock();
    waiting = false;
    if (n <= 0) continue;
    if (ev.data.u64 == kWakeToken) {
      uint64_t value;
      (void)!read(wakefd, &value, sizeof value);
      wakePending = false;
      continue;
    }
    ++departures;
    // Without the watch nothing would notice an event that takes long: hand
    // the set over at once.
    if (!loop->watchRunning.load(std::memory_order_relaxed)) handOverLocked();
    lock.unlock();
    loop->noteDeparture();
    if (ev.data.u64 == kTimerToken) {
      loop->runTimers();
    } else {
      std::shared_ptr<PiporaLoopSource> source;
      {
        std::lock_guard<std::mutex> sourcesLock(sourcesMutex);
        auto it = sources.find(ev.data.u64);
        if (it != sources.end()) source = it->second.lock();
      }
      // A source that went away meanwhile left a stale event: nothing to do.
      if (source) source->handleLoopEvents(ev.events);
    }
    lock.lock();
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
  // Two sets per processor: one thread waits on each, so a wake-up finds the
  // thread that waits there (as a thread blocked on its own socket would),
  // and up to twice as many busy connections as processors each have a set,
  // and so a thread, of their own rather than one serving two of them in
  // turn while a processor is free. Sets without descriptors cost two
  // descriptors and no thread.
  const size_t count = std::clamp<size_t>(2 * processors(), 2, 64);
  const size_t perShard = std::clamp<size_t>(128 / count, 4, 16);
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
  shard->handOverLocked();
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
  shard.runReadyLocked();
}

// ---- registrations ----

PiporaLoopRegistration::~PiporaLoopRegistration() { remove(); }

void PiporaLoopRegistration::bind(int fd, std::weak_ptr<PiporaLoopSource> source) {
  remove();  // a registration bound before starts over
  fd_ = fd;
  source_ = std::move(source);
  removed_ = false;
}

bool PiporaLoopRegistration::attach() {
  // A descriptor that the loop never watches (a connection read only by
  // its own callers) takes no set and starts no thread.
  std::shared_ptr<PiporaLoopState> state = PiporaLoop::shared().state_;
  std::shared_ptr<PiporaLoopShard> shard = state->leastLoadedShard().shared_from_this();
  {
    // A set gets its first thread with its first descriptor.
    std::lock_guard<std::mutex> lock(shard->mutex);
    if (shard->threads == 0) shard->spawnLocked();
  }
  std::lock_guard<std::mutex> lock(shard->sourcesMutex);
  try {
    token_ = shard->nextToken++;
    shard->sources.emplace(token_, source_);
  } catch (const std::bad_alloc&) {
    token_ = 0;
    return false;
  }
  shard->sourceCount.fetch_add(1, std::memory_order_relaxed);
  shard_ = std::move(shard);
  return true;
}

bool PiporaLoopRegistration::update(uint32_t events) {
  if (fd_ < 0 || removed_) return events == 0;
  if (events == 0) {
    // Out of the set, since it would still report a hang-up.
    if (inSet_) epoll_ctl(shard_->epfd, EPOLL_CTL_DEL, fd_, nullptr);
    inSet_ = false;
    armed_ = 0;
    return true;
  }
  if (inSet_ && armed_ == events) return true;
  if (!shard_ && !attach()) return false;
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
  removed_ = true;
  source_.reset();
  if (!shard_) return;
  if (inSet_ && fd_ >= 0) epoll_ctl(shard_->epfd, EPOLL_CTL_DEL, fd_, nullptr);
  inSet_ = false;
  armed_ = 0;
  std::shared_ptr<PiporaLoopShard> shard = std::move(shard_);
  std::lock_guard<std::mutex> lock(shard->sourcesMutex);
  shard->sources.erase(token_);
  shard->sourceCount.fetch_sub(1, std::memory_order_relaxed);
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
  PiporaLoop::shared().willRunWork();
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
