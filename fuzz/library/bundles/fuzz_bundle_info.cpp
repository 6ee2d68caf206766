// Fuzzes the bundle model over an Info.plist the input chooses: the first
// byte picks the bundle's extension and whether a link to a file outside
// stands in as its executable, the rest is the Info.plist. Whatever bundle is
// accepted must have an identifier without "/" and an executable that stays
// inside the bundle; every derived value must be answerable.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "library/bundles/TNExecutableBundle.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/fileops/RemoveFile.h"
#include "platform/log/Syslane.h"
#include "platform/root/DeviceRoot.h"

namespace {

std::string gRoot;

void setUpOnce() {
  if (!gRoot.empty()) return;
  char templ[] = "/tmp/tn-fuzz-bundle-XXXXXX";
  if (!mkdtemp(templ)) abort();
  gRoot = templ;
  atexit([] { (void)RemoveFileRecursive(gRoot, nullptr); });
  TNSetDeviceRoot(gRoot);
  mkdir((gRoot + "/outside").c_str(), 0755);
  std::ofstream(gRoot + "/outside/exe") << "x";
  // Log lines are the rejections; they would drown the fuzzer's output.
  SyslaneSetCaptureHookForTesting([](int, const std::string&, const std::string&) {});
  gLogHandle = SyslaneHandle::open("fuzz", 0);
}

bool inside(const std::string& path, const std::string& base) {
  char real[PATH_MAX], realBase[PATH_MAX];
  if (!realpath(base.c_str(), realBase)) abort();
  if (!realpath(path.c_str(), real)) return true;  // not there: nothing to leave by
  std::string r = real, b = realBase;
  return r == b || r.rfind(b + "/", 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  setUpOnce();
  static const char* const kExtensions[] = {"app", "appex", "framework", "vpnplugin", "pipora", "bundle"};
  std::string name = std::string("F.") + kExtensions[(data[0] & 0x7F) % 6];
  std::string staging = gRoot + "/staging";
  (void)RemoveFileRecursive(staging, nullptr);
  mkdir(staging.c_str(), 0755);
  std::string dir = staging + "/" + name;
  mkdir(dir.c_str(), 0755);
  std::ofstream(dir + "/Info.plist", std::ios::binary).write(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x80) (void)symlink((gRoot + "/outside/exe").c_str(), (dir + "/exe").c_str());

  TNErrorRef error;
  auto bundle = TNExecutableBundle::bundleForURL(URL::fileURL(dir, true), &error);
  if (!bundle) {
    if (!error) abort();  // a refusal always says why
    return 0;
  }
  std::string identifier = bundle->identifier();
  if (identifier.empty() || identifier.find('/') != std::string::npos) abort();
  if (bundle->executableName().empty() || !inside(bundle->executableURL().path(), dir)) abort();
  (void)bundle->bundleType();
  (void)bundle->description();
  (void)bundle->vpnPluginIdentifiers();
  (void)bundle->isLaunchProhibited();
  (void)bundle->dataContainerContentClass();
  (void)bundle->maxLinkedSDKVersion();
  (void)bundle->frameworkBundlesWithError(&error);
  return 0;
}
