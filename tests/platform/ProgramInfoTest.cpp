// Every program of the project answers --help and --version at once, with
// status 0 and on standard output, without starting anything: a daemon asked
// for its usage must not open its log, listen or touch the device root.
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/foundation/ProgramInfo.h"
#include "tests/ProcessSupport.h"
#include "tests/TestSupport.h"

namespace {

struct Program {
  const char* path;  // below the build directory
  const char* name;
};

const Program kPrograms[] = {
    {"daemon/tavrind", "tavrind"},
    {"helper/TavrinHelperService", "TavrinHelperService"},
    {"purge/PurganaFolivo", "PurganaFolivo"},
    {"tools/tavrin-client", "tavrin-client"},
    {"tools/purgana-call", "purgana-call"},
    {"tools/tn-sign", "tn-sign"},
    {"tools/tn-plist", "tn-plist"},
    {"tools/tn-holdara", "tn-holdara"},
    {"tools/pipora-peer", "pipora-peer"},
    {"tools/pipora-post-event", "pipora-post-event"},
    {"tools/tavrin-test-server", "tavrin-test-server"},
};

// The project's version is three dot-separated numbers, the same for every program.
TEST(ProgramInfoTest, VersionIsTheProjects) {
  EXPECT_TRUE(std::regex_match(std::string(TNProgramVersion()), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
      << TNProgramVersion();
}

// --help prints a usage that starts with the program's own name, --version
// "NAME VERSION"; both end with status 0 and leave the device root empty.
TEST(ProgramInfoTest, EveryProgramAnswersHelpAndVersion) {
  for (const Program& p : kPrograms) {
    for (const char* question : {"--help", "--version"}) {
      SCOPED_TRACE(std::string(p.name) + " " + question);
      ScopedDeviceRoot root;
      std::string program = std::string(TN_BINARY_DIR) + "/" + p.path;
      ChildProcess child(program, {program, question}, {"TAVRIN_DEVICE_ROOT=" + root.path()});
      ASSERT_TRUE(child.started());
      std::string out = child.allOutput();
      int status = child.exitStatus();
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0) << out;
      if (std::string(question) == "--help") {
        EXPECT_THAT(out, ::testing::StartsWith(std::string("usage: ") + p.name + " ")) << out;
      } else {
        EXPECT_EQ(out, std::string(p.name) + " " + TNProgramVersion() + "\n");
      }
      EXPECT_TRUE(std::filesystem::is_empty(root.path())) << "the program started something in the device root";
    }
  }
}

}  // namespace
