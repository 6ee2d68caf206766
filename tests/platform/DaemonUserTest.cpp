// The daemon's user from its settings: numbers, a user's name, and the
// process's own user when nothing (or nothing usable) is set.
#include "platform/root/DaemonUser.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/TestSupport.h"

namespace {

// Each row sets the three settings (nullopt: unset) and gives the ids.
TEST(DaemonUser, FromTheSettings) {
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr) << "the test needs the user nobody";
  const uint32_t self = geteuid(), selfGroup = getegid();
  const std::string nobodyID = std::to_string(nobody->pw_uid);
  struct Case {
    const char* what;
    std::optional<std::string> uid, gid, user;
    uint32_t expectedUID, expectedGID;
  } cases[] = {
      {"nothing set: the process's own", std::nullopt, std::nullopt, std::nullopt, self, selfGroup},
      {"both ids", "4242", "4243", std::nullopt, 4242, 4243},
      {"ids before a name", "4242", "4243", "nobody", 4242, 4243},
      {"a name: its id and primary group", std::nullopt, std::nullopt, "nobody", nobody->pw_uid, nobody->pw_gid},
      {"a name's group under a set user id", "4242", std::nullopt, "nobody", 4242, nobody->pw_gid},
      {"a known number as the name", std::nullopt, std::nullopt, nobodyID, nobody->pw_uid, nobody->pw_gid},
      {"an unknown number as the name: the number twice", std::nullopt, std::nullopt, "4244", 4244, 4244},
      {"an unknown name: the process's own", std::nullopt, std::nullopt, "tn-no-such-user-xyz", self, selfGroup},
      {"ids that are no numbers: the process's own", "33x", "-1", std::nullopt, self, selfGroup},
      {"an id out of range", "4294967295", std::nullopt, std::nullopt, self, selfGroup},
      {"empty settings", "", "", "", self, selfGroup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnvironmentVariable uid("TAVRIN_DAEMON_UID", c.uid);
    ScopedEnvironmentVariable gid("TAVRIN_DAEMON_GID", c.gid);
    ScopedEnvironmentVariable user("TAVRIN_DAEMON_USER", c.user);
    TNDaemonUserIdentity identity = TNDaemonUser();
    EXPECT_EQ(identity.uid, c.expectedUID);
    EXPECT_EQ(identity.gid, c.expectedGID);
  }
}

}  // namespace
