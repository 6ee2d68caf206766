// The crash annotation: the stored message and the report file it writes.
#include "platform/crash/CrashAnnotation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tests/TestSupport.h"

namespace {
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

// The report goes below the device root, named after the program and process.
TEST(CrashAnnotation, DefaultReportPath) {
  ScopedDeviceRoot root;
  CrashAnnotationSetReportPathForTesting("");
  EXPECT_EQ(CrashAnnotationReportPath(), root.path() + "/private/var/mobile/Library/Logs/CrashReporter/" +
                                             program_invocation_short_name + "-" +
                                             std::to_string(getpid()) + ".crash");
}

// Setting the message keeps a copy of it and writes it, with a final
// newline, to the report file (folders created, an old report replaced).
TEST(CrashAnnotation, MessageAndReportFile) {
  ScopedDeviceRoot root;
  std::string path = root.path() + "/deep/er/report.crash";
  CrashAnnotationSetReportPathForTesting(path);
  std::string first = "** INTERNAL ERROR: Uncaught Exception **\nException: first";
  CrashAnnotationSetMessage(first);
  EXPECT_STREQ(CrashAnnotationMessage(), first.c_str());
  EXPECT_EQ(readAll(path), first + "\n");
  CrashAnnotationSetMessage("second");
  EXPECT_STREQ(CrashAnnotationMessage(), "second");
  EXPECT_EQ(readAll(path), "second\n");
  CrashAnnotationSetReportPathForTesting("");
}

// A report file that cannot be written is skipped; the message is still kept.
TEST(CrashAnnotation, UnwritableReportFile) {
  ScopedDeviceRoot root;
  std::string target = root.path() + "/target";
  ASSERT_EQ(symlink(target.c_str(), (root.path() + "/link.crash").c_str()), 0);
  CrashAnnotationSetReportPathForTesting(root.path() + "/link.crash");
  CrashAnnotationSetMessage("kept");
  EXPECT_STREQ(CrashAnnotationMessage(), "kept");
  EXPECT_FALSE(std::filesystem::exists(target));  // a link is never followed
  CrashAnnotationSetReportPathForTesting("");
}
