// The registry tests that run the daemon program: a device root the daemon
// can start in, the client tool under a name of its own with the entitlement
// values a test gives it, and the daemon's log.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/service/TavrinProtocol.h"
#include "tests/ProcessSupport.h"
#include "tests/daemon/registry/RegistryTestSupport.h"
#include "tests/platform/PiporaTestSupport.h"

namespace registry_test {

class RegistryDaemonTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(access(kTavrind.c_str(), X_OK), 0) << kTavrind;
    std::filesystem::create_directories(root("/bin"));
    // The daemon reads the device's properties from its file.
    std::filesystem::create_directories(root("/System/Library/DeviceProperties"));
    std::filesystem::copy_file(TN_SOURCE_DIR "/tools/default-device-properties.plist",
                               root("/System/Library/DeviceProperties/DeviceProperties.plist"));
  }
  void TearDown() override {
    daemon_.terminate();
    (void)daemon_.waitForExit();
    RegistryTest::TearDown();
  }
  // The client tool under its own name, with the allowed-SPI values given.
  std::string client(const std::string& name, const PlistValue& allowed) {
    std::string path = root("/bin/" + name);
    std::filesystem::copy_file(std::string(TN_BINARY_DIR) + "/tools/tavrin-client", path);
    PlistDictionary entitlements;
    if (!allowed.isNull()) entitlements.set(kTavrinAllowedSPIEntitlement, allowed);
    RegisterEntitlements(path, entitlements, name + ".plist");
    return path;
  }
  // The client's lines and exit status.
  std::pair<std::vector<std::string>, int> run(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    ChildProcess child(program, args, {"TAVRIN_DEVICE_ROOT=" + root.path()});
    child.allOutput();
    int status = child.exitStatus();
    return {child.lines(), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
  static int indexOf(const std::vector<std::string>& lines, const std::string& prefix, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i)
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }

  std::string daemonLog() const {
    std::ifstream in(root("/private/var/tavrind/Library/Logs/Tavrin/tavrin.log"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const std::string kTavrind = std::string(TN_BINARY_DIR) + "/daemon/tavrind";
  ServiceProcess daemon_;
};

}  // namespace registry_test
