// The run-as workers in this process: the worker, and only the worker, takes
// the user's id as user and group id; a thread that cannot take it does not
// run the work; an exception of the work reaches the caller; workers are kept
// per identity and shared out to calls at the same time.
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "library/base/TNErrors.h"
#include "helper/TNHRunAsWorkers.h"
#include "helper/TavrinHelperService.h"
#include "tests/TestSupport.h"

namespace {

struct ThreadIds {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::vector<gid_t> groups;
};

// Read straight from the kernel for the calling thread.
ThreadIds currentThreadIds() {
  ThreadIds ids;
  syscall(SYS_getresuid, &ids.ruid, &ids.euid, &ids.suid);
  syscall(SYS_getresgid, &ids.rgid, &ids.egid, &ids.sgid);
  long n = syscall(SYS_getgroups, 0, nullptr);
  ids.groups.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) syscall(SYS_getgroups, n, ids.groups.data());
  return ids;
}

TEST(TavrinHelperServiceRunAsTest, WorkerThreadTakesTheIdentityAndOnlyIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change a thread's user id";
  TavrinHelperService service;
  const ThreadIds before = currentThreadIds();
  ThreadIds inside;
  TNErrorRef error = service._asUser(4321, [&] { inside = currentThreadIds(); });
  EXPECT_FALSE(error);
  EXPECT_EQ(inside.ruid, 4321u);
  EXPECT_EQ(inside.euid, 4321u);
  EXPECT_EQ(inside.suid, 4321u);
  EXPECT_EQ(inside.rgid, 4321u);
  EXPECT_EQ(inside.egid, 4321u);
  EXPECT_EQ(inside.sgid, 4321u);
  EXPECT_EQ(inside.groups, std::vector<gid_t>{4321});
  const ThreadIds after = currentThreadIds();
  EXPECT_EQ(after.euid, before.euid);
  EXPECT_EQ(after.egid, before.egid);
  EXPECT_EQ(after.groups, before.groups);
}

// A worker that cannot take the identity (here one started from a thread that
// no longer is root) fails with 108 and does not run the work, even while a
// worker that took that identity earlier is kept for the next call.
TEST(TavrinHelperServiceRunAsTest, FailedIdentitySwitchRunsNothing) {
  TavrinHelperService service;
  bool innerRan = false;
  TNErrorRef inner;
  auto attempt = [&] { inner = service._asUser(0, [&] { innerRan = true; }); };
  ScopedLogCapture log;
  if (geteuid() == 0) {
    ASSERT_FALSE(service._asUser(0, [] {}));
    ASSERT_GE(TNHRunAsWorkers::shared().idleWorkersForTesting(0), 1u);
    ASSERT_FALSE(service._asUser(4321, attempt));
  } else {
    attempt();  // an unprivileged process cannot take root's identity either
  }
  EXPECT_FALSE(innerRan);
  EXPECT_THAT(inner, HasCode(108));
  EXPECT_THAT(inner, HasDescription("Running block as user: 0 failed"));
  bool logged = false;
  for (const auto& line : log.lines()) logged |= line.message.rfind("pthread_setugid_np failed (", 0) == 0;
  EXPECT_TRUE(logged);
}

// An exception the work lets out is rethrown on the calling thread, where the
// operation's frame turns it into its reply.
TEST(TavrinHelperServiceRunAsTest, ExceptionOfTheWorkReachesTheCaller) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change a thread's user id";
  TavrinHelperService service;
  EXPECT_THROW((void)service._asUser(4321, [] { throw std::runtime_error("boom"); }), std::runtime_error);
}

// Calls one after another run on one kept worker of their identity, none on
// a thread started for it; calls at the same time run on workers of their own;
// no more than a few idle workers are kept per identity.
TEST(TavrinHelperServiceRunAsTest, WorkersAreKeptPerIdentityAndSharedOutAtOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change a thread's user id";
  TavrinHelperService service;
  auto tid = [] { return static_cast<pid_t>(syscall(SYS_gettid)); };
  pid_t first = 0, second = 0, other = 0;
  ASSERT_FALSE(service._asUser(4322, [&] { first = tid(); }));
  ASSERT_FALSE(service._asUser(4322, [&] { second = tid(); }));
  ThreadIds otherIds;
  ASSERT_FALSE(service._asUser(4323, [&] {
    other = tid();
    otherIds = currentThreadIds();
  }));
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  EXPECT_EQ(otherIds.euid, 4323u);
  EXPECT_EQ(otherIds.groups, std::vector<gid_t>{4323});

  // Each block waits until all of them run: they can only end if each has a
  // worker of its own at the same time.
  const size_t many = TNHRunAsWorkers::kIdleWorkersPerIdentity + 2;
  std::vector<pid_t> tids(many);
  std::vector<ThreadIds> ids(many);
  std::mutex mutex;
  std::condition_variable allStarted;
  size_t started = 0;
  std::vector<std::shared_ptr<TNHThreadFunctionParams>> params;
  for (size_t i = 0; i < many; ++i) {
    auto p = std::make_shared<TNHThreadFunctionParams>();
    p->setUid(4324);
    p->setGid(4324);
    p->setBlock([&, i] {
      tids[i] = tid();
      ids[i] = currentThreadIds();
      std::unique_lock<std::mutex> lock(mutex);
      if (++started == many) allStarted.notify_all();
      allStarted.wait(lock, [&] { return started == many; });
    });
    params.push_back(p);
  }
  std::vector<int> threadErrors;
  for (TNHRunAsWorkers::Outcome outcome : TNHRunAsWorkers::shared().runEach(params, &threadErrors))
    EXPECT_EQ(outcome, TNHRunAsWorkers::Outcome::Ran);
  EXPECT_EQ(std::set<pid_t>(tids.begin(), tids.end()).size(), many);
  for (const ThreadIds& id : ids) EXPECT_EQ(id.euid, 4324u);
  EXPECT_EQ(TNHRunAsWorkers::shared().idleWorkersForTesting(4324), TNHRunAsWorkers::kIdleWorkersPerIdentity);
}

}  // namespace
