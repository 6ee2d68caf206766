// Work queues: serial order and exclusion, sync on the own queue, destruction
// with pending work, global queues, semaphores, once-initialisation and the
// factory's failure switch. Every wait is on an event, never on a timer.
#include "platform/queue/WorkQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// Blocks run in the order they were queued, never two at once, on the queue.
TEST(WorkQueue, SerialOrderAndExclusion) {
  auto q = WorkQueue::createSerial("test.serial");
  ASSERT_TRUE(q);
  std::vector<int> order;
  std::atomic<int> active{0}, maxActive{0};
  std::atomic<bool> allOnQueue{true};
  constexpr int kBlocks = 200;
  for (int i = 0; i < kBlocks; ++i) {
    q->async([&, i] {
      int now = ++active;
      maxActive = std::max(maxActive.load(), now);
      if (!q->isCurrent()) allOnQueue = false;
      order.push_back(i);  // unguarded: the queue is the only writer
      --active;
    });
  }
  q->sync([] {});  // runs after every block queued before it
  ASSERT_EQ(order.size(), static_cast<size_t>(kBlocks));
  for (int i = 0; i < kBlocks; ++i) EXPECT_EQ(order[i], i);
  EXPECT_EQ(maxActive.load(), 1);
  EXPECT_TRUE(allOnQueue.load());
  EXPECT_FALSE(q->isCurrent());
}

// Blocks queued from several threads at once all run, each thread's in order.
TEST(WorkQueue, SerialFromManyThreads) {
  auto q = WorkQueue::createSerial("test.many");
  std::vector<std::vector<int>> seen(4);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) q->async([&, t, i] { seen[t].push_back(i); });
    });
  for (auto& p : producers) p.join();
  q->sync([] {});
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(seen[t].size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

// sync from the queue's own thread runs in place instead of deadlocking.
TEST(WorkQueue, SyncFromOwnQueue) {
  auto q = WorkQueue::createSerial("test.reentrant");
  std::vector<std::string> steps;
  q->sync([&] {
    steps.push_back("outer");
    q->sync([&] { steps.push_back("inner"); });
    steps.push_back("after");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after"}));
}

// A queue released with blocks pending runs them all before its thread ends.
TEST(WorkQueue, DestructionRunsPendingWork) {
  auto q = WorkQueue::createSerial("test.dying");
  CountingSemaphore gate(0), started(0);
  std::atomic<int> ran{0};
  q->async([&] {
    started.signal();
    gate.wait();
    ++ran;
  });
  for (int i = 0; i < 10; ++i) q->async([&] { ++ran; });
  started.wait();
  // The release waits for the pending blocks, so it happens on another thread
  // while this one opens the gate.
  std::thread releaser([q = std::move(q)]() mutable { q.reset(); });
  gate.signal();
  releaser.join();
  EXPECT_EQ(ran.load(), 11);
}

// The last reference may go away inside one of the queue's own blocks; the
// blocks after it still run.
TEST(WorkQueue, LastReferenceDroppedOnItsOwnQueue) {
  auto q = WorkQueue::createSerial("test.self");
  CountingSemaphore done(0);
  std::atomic<int> ran{0};
  std::shared_ptr<WorkQueue> keep = q;
  q->async([keep = std::move(keep)]() mutable { keep.reset(); });
  q->async([&] {
    ++ran;
    done.signal();
  });
  q.reset();  // only the first block holds the queue now
  done.wait();
  EXPECT_EQ(ran.load(), 1);
}

// Blocks on a global queue run at once: two blocks that each wait for the
// other finish only when they run side by side.
TEST(WorkQueue, GlobalQueuesRunConcurrently) {
  auto g = WorkQueue::global(QualityOfService::Utility);
  CountingSemaphore a(0), b(0);
  WorkGroup group;
  std::atomic<bool> onQueue{true};
  group.async(g, [&] {
    a.signal();
    b.wait();
    if (!g->isCurrent()) onQueue = false;
  });
  group.async(g, [&] {
    b.signal();
    a.wait();
  });
  group.wait();
  EXPECT_TRUE(onQueue.load());
}

// One global queue per class, the same each time it is asked for.
TEST(WorkQueue, GlobalQueuesByClass) {
  QualityOfService classes[] = {QualityOfService::Background, QualityOfService::Utility,
                                QualityOfService::Default, QualityOfService::UserInitiated,
                                QualityOfService::UserInteractive};
  for (auto a : classes) {
    EXPECT_EQ(WorkQueue::global(a).get(), WorkQueue::global(a).get());
    for (auto b : classes)
      if (a != b) {
        EXPECT_NE(WorkQueue::global(a).get(), WorkQueue::global(b).get());
      }
  }
  auto g = WorkQueue::global(QualityOfService::UserInitiated);
  bool inside = false;
  g->sync([&] { inside = g->isCurrent(); });
  EXPECT_TRUE(inside);
  EXPECT_FALSE(g->isCurrent());
}

// A semaphore of N lets N holders in at once and no more.
TEST(WorkQueue, CountingSemaphoreLimits) {
  CountingSemaphore limit(3);
  std::atomic<int> inside{0}, maxInside{0};
  WorkGroup group;
  auto g = WorkQueue::global(QualityOfService::Default);
  for (int i = 0; i < 24; ++i) {
    group.async(g, [&] {
      limit.wait();
      int now = ++inside;
      int seen = maxInside.load();
      while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {}
      --inside;
      limit.signal();
    });
  }
  group.wait();
  EXPECT_LE(maxInside.load(), 3);
  EXPECT_GE(maxInside.load(), 1);
  // The count is back where it started: three waits pass, a fourth would not.
  for (int i = 0; i < 3; ++i) limit.wait();
  EXPECT_FALSE(limit.waitFor(std::chrono::nanoseconds(0)));
}

// A waiter blocked on an empty semaphore wakes on a signal from another thread.
TEST(WorkQueue, SemaphoreWakesWaiter) {
  CountingSemaphore sem(0);
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    sem.wait();
    woke = true;
  });
  sem.signal();
  waiter.join();
  EXPECT_TRUE(woke.load());
}

// The once-block runs exactly once however many threads race for it, and
// every caller returns only after it has finished.
TEST(WorkQueue, OnceInitialisation) {
  WorkOnceFlag flag;
  std::atomic<int> runs{0};
  std::atomic<bool> finished{false};
  std::atomic<int> sawUnfinished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      WorkOnce(flag, [&] {
        ++runs;
        finished = true;
      });
      if (!finished) ++sawUnfinished;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(sawUnfinished.load(), 0);
}

// The factory can be made to fail, and works again once the switch is off.
TEST(WorkQueue, FactoryFailureSwitch) {
  WorkQueue::setFailCreationForTesting(true);
  EXPECT_EQ(WorkQueue::createSerial("test.fail"), nullptr);
  WorkQueue::setFailCreationForTesting(false);
  auto q = WorkQueue::createSerial("test.ok");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->label(), "test.ok");
}
