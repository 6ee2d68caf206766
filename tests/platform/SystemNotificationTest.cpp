// The system-wide notification stand-in: posts are kept in order below the
// device root, one line each, also from other processes.
#include "platform/notify/SystemNotification.h"

#include <sys/wait.h>
#include <unistd.h>

#include "tests/TestSupport.h"

namespace {

// Posts of this process and of a child arrive in order; a name with a line
// break stays one record.
TEST(SystemNotificationTest, PostsAreRecordedInOrder) {
  ScopedDeviceRoot root;
  EXPECT_TRUE(SystemNotificationPostedNames().empty());
  SystemNotificationPost("com.example.first");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SystemNotificationPost("com.example.from-child");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  SystemNotificationPost("com.example.two\nlines");
  std::vector<std::string> names = SystemNotificationPostedNames();
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "com.example.first");
  EXPECT_EQ(names[1], "com.example.from-child");
  EXPECT_NE(names[2].find("two"), std::string::npos);
  EXPECT_NE(names[2].find("lines"), std::string::npos);
}

}  // namespace
