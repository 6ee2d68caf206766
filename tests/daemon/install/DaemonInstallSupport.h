// Installs through the real programs, for the end-to-end tests and the
// install benchmarks: a device root that trusts the fixture signers (the
// embedded default's device properties and extension points), tavrind started
// there with the helper registered to start on demand, copies of the client
// tool under names of their own with the entitlements they are given, sample
// packages made by tools/make-sample-package.sh, and a hold that stops the
// daemon at a named install step (the daemon's TAVRIN_TEST_HOLD_AT_STATUS
// hook) and tells when it got there.
// Needs no test framework: failures come back as false or empty values.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/service/TavrinProtocol.h"
#include "library/helperclient/TavrinHelperServiceProtocol.h"
#include "platform/ipc/PiporaConnection.h"
#include "platform/ipc/PiporaExtensionPoint.h"
#include "platform/ipc/PiporaPeer.h"
#include "platform/ipc/PiporaService.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"
#include "tests/ProcessSupport.h"
#include "tests/platform/KSVFixtures.h"

namespace daemoninstall {

inline const std::string kTavrind = std::string(TN_BINARY_DIR) + "/daemon/tavrind";
inline const std::string kHelper = std::string(TN_BINARY_DIR) + "/helper/TavrinHelperService";
inline const std::string kClientTool = std::string(TN_BINARY_DIR) + "/tools/tavrin-client";
inline const std::string kSigner = std::string(TN_BINARY_DIR) + "/tools/tn-sign";
inline const std::string kPackageScript = std::string(TN_SOURCE_DIR) + "/tools/make-sample-package.sh";

inline bool WritePlist(const PlistValue& value, const std::string& path, mode_t mode = 0644) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  chmod(std::filesystem::path(path).parent_path().c_str(), 0755);
  if (!PlistWriteFile(value, path, PlistFormat::Binary, nullptr)) return false;
  return chmod(path.c_str(), mode) == 0;
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What the client tool printed and how it ended.
struct ClientRun {
  int exitCode = -1;
  std::string output;
};

// The device: the current device root (the caller's) made ready for the
// daemon, which this object starts and stops. Made once per test.
class InstallDevice {
 public:
  // root is the device root (already TNDeviceRoot()); the trust anchors must
  // already be in it.
  explicit InstallDevice(std::string root) : root_(std::move(root)) {}
  ~InstallDevice() {
    stopDaemon();
    stopHelper();
  }
  InstallDevice(const InstallDevice&) = delete;
  InstallDevice& operator=(const InstallDevice&) = delete;

  const std::string& root() const { return root_; }

  // Device properties, extension points, the helper's registration and the
  // daemon's right to call it; false on a failed step.
  bool prepare() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string props = root_ + "/System/Library/DeviceProperties/DeviceProperties.plist";
    fs::create_directories(fs::path(props).parent_path(), ec);
    fs::copy_file(std::string(TN_SOURCE_DIR) + "/tools/default-device-properties.plist", props,
                  fs::copy_options::overwrite_existing, ec);
    if (ec) return false;
    fs::create_directories(root_ + "/var/mobile/Library/ApplicationSync", ec);
    if (system(("python3 " + std::string(TN_SOURCE_DIR) + "/tools/make-extension-points.py " +
                Quote(PiporaExtensionPointDirectory()) + " >/dev/null").c_str()) != 0)
      return false;
    if (!WritePlist(PlistValue(PlistDictionary{{"Program", kHelper}}),
                    PiporaServiceRegistryDirectory() + "/" + kTavrinHelperServiceName + ".plist"))
      return false;
    entitlements_.set(kTavrind, entry(PlistDictionary{{kTavrinHelperServiceEntitlement, true}}));
    return writeEntitlements();
  }

  // A copy of the client tool named name holding these allowed-SPI values
  // (none at all when the list is empty); its path.
  std::string client(const std::string& name, const std::vector<std::string>& allowed) {
    namespace fs = std::filesystem;
    std::string path = root_ + "/bin/" + name;
    std::error_code ec;
    fs::create_directories(root_ + "/bin", ec);
    if (!fs::exists(path)) {
      fs::create_hard_link(kClientTool, path, ec);
      if (ec) fs::copy_file(kClientTool, path, ec);
    }
    PlistArray values;
    for (const std::string& v : allowed) values.push_back(v);
    PlistDictionary entitlements;
    if (!allowed.empty()) entitlements.set(kTavrinAllowedSPIEntitlement, PlistValue(values));
    entitlements_.set(path, entry(entitlements));
    (void)writeEntitlements();  // the caller sees a refusal if it failed
    return path;
  }

  // Sets a key of the daemon's user-defaults suite (read when it starts).
  bool setDefault(const std::string& key, const PlistValue& value) {
    defaults_.set(key, value);
    return WritePlist(PlistValue(defaults_), root_ + "/private/var/preferences/com.corvane.tavrin.plist");
  }

  // Starts tavrind with the extra "KEY=VALUE" entries (which win over the
  // device's own settings of the same name); true once it listens.
  bool startDaemon(const std::vector<std::string>& extraEnv = {}) {
    daemon_ = std::make_unique<ServiceProcess>();
    std::vector<std::string> env = extraEnv;
    for (const std::string& setting : {"TAVRIN_DAEMON_UID=" + std::to_string(geteuid()),
                                       "TAVRIN_DAEMON_GID=" + std::to_string(getegid()),
                                       std::string("TAVRIN_MOBILE_USER=nobody")}) {
      const std::string key = setting.substr(0, setting.find('=') + 1);
      if (std::none_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& e) { return e.rfind(key, 0) == 0; }))
        env.push_back(setting);
    }
    return daemon_->start(kTavrind, root_, kTavrinServiceName, root_ + "/tavrind.output." + std::to_string(++starts_),
                          env);
  }
  // Stops it with SIGTERM; its exit status (-1 when it was not running).
  int stopDaemon() {
    if (!daemon_) return -1;
    daemon_->terminate();
    int status = daemon_->waitForExit();
    daemon_.reset();
    return status;
  }
  // Ends it at once, as a crash or a power cut would.
  void killDaemon() {
    if (!daemon_) return;
    kill(daemon_->pid(), SIGKILL);
    (void)daemon_->waitForExit();
    daemon_.reset();
  }
  pid_t daemonPid() const { return daemon_ ? daemon_->pid() : -1; }

  // Runs the client program to its end.
  ClientRun run(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    ChildProcess p(program, args, {"TAVRIN_DEVICE_ROOT=" + root_});
    ClientRun r;
    r.output = p.allOutput();
    int status = p.exitStatus();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }
  // Starts the client program; the caller reads it to its end.
  std::unique_ptr<ChildProcess> start(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return std::make_unique<ChildProcess>(program, args, std::vector<std::string>{"TAVRIN_DEVICE_ROOT=" + root_});
  }

  // The helper started on demand by the daemon's first call, if it still runs.
  void stopHelper() { StopRunningService(kTavrinHelperServiceName); }

 private:
  // A registry entry: the entitlements, for programs run by this user.
  static PlistValue entry(const PlistDictionary& entitlements) {
    return PlistValue(PlistDictionary{
        {kPiporaRegistryUsersKey, PlistValue(PlistArray{PlistValue(static_cast<unsigned long long>(geteuid()))})},
        {kPiporaRegistryEntitlementsKey, PlistValue(entitlements)}});
  }
  bool writeEntitlements() {
    return WritePlist(PlistValue(entitlements_), PiporaEntitlementRegistryDirectory() + "/clients.plist");
  }

  std::string root_;
  PlistDictionary entitlements_;
  PlistDictionary defaults_;
  std::unique_ptr<ServiceProcess> daemon_;
  int starts_ = 0;
};

enum class PackageForm { Zip, PayloadDirectory, BundleDirectory };
// Whether the app also holds resources whose names are not ASCII (the
// script's --localized).
enum class PackageNames { Plain, Localized };

// A package of the sample app (tools/make-sample-package.sh) at out; false
// when the script failed.
inline bool MakePackage(const std::string& out, const std::string& identifier, const std::string& version,
                        PackageForm form = PackageForm::Zip, int sizeMB = 0, const std::string& name = "Sample",
                        PackageNames names = PackageNames::Plain) {
  const char* format = form == PackageForm::Zip ? "zip" : form == PackageForm::PayloadDirectory ? "payload" : "bundle";
  std::string command = "bash " + Quote(kPackageScript) + " --format " + format + " --size-mb " +
                        std::to_string(sizeMB) + " --name " + Quote(name) +
                        (names == PackageNames::Localized ? " --localized " : " ") + Quote(out) + " " +
                        Quote(ksvtest::fixtures()) + " " + Quote(kSigner) + " " + Quote(identifier) + " " +
                        Quote(version) + " >/dev/null";
  return system(command.c_str()) == 0;
}

// Stops installs at a named progress status: the daemon started with env()
// writes a line to the "arrived" FIFO when an install gets there and waits
// for a byte on the "release" FIFO. Both ends stay open here, so the daemon
// never blocks opening them and never reads an end of file.
class StageHold {
 public:
  explicit StageHold(std::string directory) : directory_(std::move(directory)) {
    std::filesystem::create_directories(directory_);
    mkfifo((directory_ + "/arrived").c_str(), 0600);
    mkfifo((directory_ + "/release").c_str(), 0600);
    arrived_ = open((directory_ + "/arrived").c_str(), O_RDWR | O_CLOEXEC);
    release_ = open((directory_ + "/release").c_str(), O_RDWR | O_CLOEXEC);
  }
  ~StageHold() {
    if (arrived_ >= 0) close(arrived_);
    if (release_ >= 0) close(release_);
  }
  StageHold(const StageHold&) = delete;
  StageHold& operator=(const StageHold&) = delete;

  bool ok() const { return arrived_ >= 0 && release_ >= 0; }
  // The daemon's environment for holding at these statuses (comma-separated).
  std::vector<std::string> env(const std::string& statuses) const {
    return {"TAVRIN_TEST_HOLD_AT_STATUS=" + statuses, "TAVRIN_TEST_HOLD_DIR=" + directory_};
  }

  struct Arrival {
    std::string status;
    int runningInstalls = -1;
  };
  // Waits for the next install to arrive; nothing when the FIFO failed.
  std::optional<Arrival> next() {
    std::string line;
    char c;
    for (;;) {
      ssize_t n = read(arrived_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      if (c == '\n') break;
      line += c;
    }
    size_t space = line.rfind(' ');
    if (space == std::string::npos) return std::nullopt;
    return Arrival{line.substr(0, space), std::stoi(line.substr(space + 1))};
  }
  // Lets count held installs go on.
  bool release(int count = 1) {
    std::string bytes(static_cast<size_t>(count), 'r');
    return write(release_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

 private:
  std::string directory_;
  int arrived_ = -1;
  int release_ = -1;
};

}  // namespace daemoninstall
