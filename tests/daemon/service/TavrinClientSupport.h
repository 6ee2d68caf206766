// What tools/tavrin-client printed, as a test reads it: its exit status, its
// lines (callbacks as they came) and the reply's result and error; and a
// fixture that runs the client against tools/tavrin-test-server.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/service/TavrinProtocol.h"
#include "platform/foundation/TNError.h"
#include "platform/ipc/PiporaPeer.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/plist/PlistValue.h"
#include "tests/ProcessSupport.h"
#include "tests/TestSupport.h"

struct ClientResult {
  int exitCode = -1;
  std::vector<std::string> lines;
  std::optional<PlistDictionary> reply;  // the printed reply, when there was one
  TNErrorRef error() const {
    const PlistValue* e = reply ? reply->find("Error") : nullptr;
    return e ? TNError::fromPlist(*e) : nullptr;
  }
  const PlistDictionary* result() const { return reply ? reply->dictionary("Result") : nullptr; }
  // Index of the first line equal to or starting with text; -1 if none.
  int indexOf(const std::string& text) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind(text, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> progress() const {
    std::vector<std::string> out;
    for (const std::string& l : lines)
      if (l.rfind("reportProgress: ", 0) == 0) out.push_back(l.substr(16));
    return out;
  }
};

inline ClientResult Parse(int exitCode, const std::string& out) {
  ClientResult r;
  r.exitCode = exitCode;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    r.lines.push_back(out.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  size_t at = out.find("reply:\n");
  if (at != std::string::npos) {
    auto v = PlistDecode(std::string_view(out).substr(at + 7), nullptr, nullptr);
    if (v && v->dictionary()) r.reply = *v->dictionary();
  }
  return r;
}

// A registry entry giving the entitlements to this test's own user.
inline PlistValue OwnEntry(const PlistDictionary& entitlements) {
  return PlistValue(PlistDictionary{
      {kPiporaRegistryUsersKey, PlistValue(PlistArray{PlistValue(static_cast<unsigned long long>(geteuid()))})},
      {kPiporaRegistryEntitlementsKey, PlistValue(entitlements)}});
}

// A test server process in a temporary device root, and copies of the client
// program under names of their own, each with the entitlements it is given
// for this test's own user.
class TavrinTestServerTest : public ::testing::Test {
 protected:
  static std::string tools() { return std::string(TN_BINARY_DIR) + "/tools/"; }

  void SetUp() override {
    std::filesystem::create_directories(root_.path() + "/bin");
    server_ = std::make_unique<ChildProcess>(tools() + "tavrin-test-server",
                                             std::vector<std::string>{"tavrin-test-server"}, env());
    ASSERT_TRUE(server_->started());
    ASSERT_TRUE(server_->waitForLine("READY")) << "the test server did not start";
  }

  std::vector<std::string> env() const { return {"TAVRIN_DEVICE_ROOT=" + root_.path()}; }

  // A copy of the client program under its own name, holding the given
  // entitlements (none when entitlements is nullopt).
  std::string client(const std::string& name, std::optional<PlistDictionary> entitlements) {
    namespace fs = std::filesystem;
    std::string path = root_.path() + "/bin/" + name;
    if (!fs::exists(path)) {
      std::error_code ec;
      fs::create_hard_link(tools() + "tavrin-client", path, ec);
      if (ec) fs::copy_file(tools() + "tavrin-client", path, ec);
      EXPECT_FALSE(ec) << ec.message();
    }
    if (entitlements) {
      registry_.set(path, OwnEntry(*entitlements));
      std::string dir = PiporaEntitlementRegistryDirectory();
      fs::create_directories(dir);
      EXPECT_TRUE(PlistWriteFile(PlistValue(registry_), dir + "/clients.plist", PlistFormat::Binary, nullptr));
    }
    return path;
  }

  static PlistDictionary allowed(PlistValue value) {
    return PlistDictionary{{kTavrinAllowedSPIEntitlement, std::move(value)}};
  }

  ClientResult run(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    ChildProcess p(program, args, env());
    std::string out = p.allOutput();
    int status = p.exitStatus();
    return Parse(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  }

  ScopedDeviceRoot root_;
  PlistDictionary registry_;
  std::unique_ptr<ChildProcess> server_;
};
