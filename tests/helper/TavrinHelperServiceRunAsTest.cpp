// The run-as worker thread in this process: the thread, and only the thread,
// takes the user's id as user and group id; a thread that cannot take it does
// not run the work; an exception of the work reaches the caller.
#include <sys/syscall.h>
#include <unistd.h>

#include <stdexcept>

#include "library/base/TNErrors.h"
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
// no longer is root) fails with 108 and does not run the work.
TEST(TavrinHelperServiceRunAsTest, FailedIdentitySwitchRunsNothing) {
  TavrinHelperService service;
  bool innerRan = false;
  TNErrorRef inner;
  auto attempt = [&] { inner = service._asUser(0, [&] { innerRan = true; }); };
  ScopedLogCapture log;
  if (geteuid() == 0) {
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

}  // namespace
