// A device root with 1,000 installed apps, each signed by the fixture
// platform certificate, in a live bundle container with its data container,
// the code-signing cache warm: made once by the benchmarks that need it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon/registry/TNLanvoraDatabaseGatherer.h"
#include "daemon/service/TNDaemonStartup.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "platform/holdara/Holdara.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

namespace benchdevice {

inline constexpr int kApps = 1000;

inline std::string buildDirectory() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return "";
  self[n] = 0;
  std::string path = self;
  for (int up = 0; up < 2; ++up) path = path.substr(0, path.rfind('/'));  // the build directory above bench/
  return path;
}

inline bool sh(const std::string& command) { return system(command.c_str()) == 0; }

// The device: made once, removed at exit.
struct Device {
  std::string dir;
  std::string root;
  std::string error;

  Device() {
    char tmpl[] = "/tmp/tn-rescan-bench.XXXXXX";
    if (!mkdtemp(tmpl)) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    root = dir + "/root";
    const std::string build = buildDirectory();
    const std::string signer = build + "/tools/tn-sign";
    const std::string fx = dir + "/fx";
    if (!sh("bash " TN_SOURCE_DIR "/tools/make-ksv-fixtures.sh " + fx + " " + signer + " >/dev/null 2>&1")) {
      error = "the code-signing fixtures could not be made";
      return;
    }
    std::string anchors = root + "/private/var/db/ksv/TrustAnchors";
    if (!sh("mkdir -p " + anchors + "/Platform " + anchors + "/Developer && chmod -R 755 " + root + " && cp " + fx +
            "/certs/platform-ca.pem " + anchors + "/Platform/")) {
      error = "no trust anchors";
      return;
    }
    TNSetDeviceRoot(root);
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    // Logged as the daemon logs: notices and worse, to its log file.
    TNOpenDaemonLog(TNDaemonLogFileURL());

    // The generator: apps App0000.app ... with the fixture executable, signed
    // eight at a time.
    const std::string staging = dir + "/staging";
    std::filesystem::create_directories(staging);
    for (int i = 0; i < kApps; ++i) {
      char name[32];
      snprintf(name, sizeof name, "App%04d", i);
      std::string app = staging + "/" + name + ".app";
      std::filesystem::create_directories(app);
      PlistDictionary info{{"ZCBundleIdentifier", std::string("com.example.bench.") + name},
                           {"ZCBundleExecutable", name},
                           {"ZCBundleVersion", "1.0"}};
      if (!PlistWriteFile(PlistValue(info), app + "/Info.plist", PlistFormat::XML, nullptr)) {
        error = "cannot write " + app;
        return;
      }
      std::filesystem::copy_file(fx + "/bin/linker-arm64", app + "/" + name);
    }
    if (!sh("cd " + staging + " && ls | sed 's/\\.app$//' | xargs -P 8 -I{} " + signer +
            " --bundle {}.app --identifier com.example.bench.{} --cert " + fx + "/certs/platform-leaf.pem --key " + fx +
            "/certs/platform-leaf.key >/dev/null")) {
      error = "signing failed";
      return;
    }
    // Installed as the install leaves an app.
    for (const auto& entry : std::filesystem::directory_iterator(staging)) {
      TNErrorRef e;
      auto bundle = TNExecutableBundle::bundleForURL(URL::fileURL(entry.path().string(), true), &e);
      auto container = bundle ? TNBundleContainer::tempAppBundleContainerWithIdentifier(bundle->identifier(), &e)
                              : nullptr;
      if (!container || !container->captureBundleByMoving(bundle, &e) || !bundle->setRGInstallType(1, &e) ||
          !container->makeContainerLiveReplacingContainer(nullptr, TNContainerReplacementReasonNewContainer, &e) ||
          !bundle->dataContainerCreatingIfNeeded(true, true, nullptr, &e)) {
        error = "install failed: " + (e ? e->description() : entry.path().string());
        return;
      }
    }
    HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
    // The first walk fills the code-signing cache and does the one-time pass.
    auto warm = TNLanvoraDatabaseGatherer::init();
    if (!warm->performGatherWithError(nullptr) || warm->userApps().size() != size_t(kApps)) {
      error = "the warming walk found " + std::to_string(warm->userApps().size()) + " apps";
      return;
    }
  }
  ~Device() {
    if (!dir.empty()) sh("rm -rf " + dir);
  }
};

// The device of a benchmark program, made on first use.
inline Device& SharedDevice() {
  static Device d;
  return d;
}

}  // namespace benchdevice
