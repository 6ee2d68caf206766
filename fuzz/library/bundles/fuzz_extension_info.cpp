// Fuzzes the app-extension, wearable-app and extension-set checks over an
// Info.plist the input chooses. The first byte says where in a small app tree
// the Info.plist goes (an app extension, the Glimmet 1.0 app inside the
// Glimmet extension, the Glimmet 2.0 app in "Dovik", or the app itself) and
// how the tree is shaped; the rest is the Info.plist. Every refusal must say
// why; an accepted extension must carry its expected identifier prefix; a
// wearable app found must lie inside the app and be marked as one; allowed
// keys must be allowed; and nothing outside the app is touched.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "library/base/TNFileManager.h"
#include "library/base/TNUtilities.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/fileops/RemoveFile.h"
#include "platform/ipc/PiporaExtensionPoint.h"
#include "platform/log/Syslane.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

namespace {

std::string gRoot;

void writePlist(const std::string& path, const PlistDictionary& d) {
  if (!PlistWriteFile(PlistValue(d), path, PlistFormat::Binary, nullptr)) abort();
}

void writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
}

// A bundle directory with an executable and the Info.plist entries given.
void writeBundle(const std::string& dir, PlistDictionary info) {
  mkdir(dir.c_str(), 0755);
  info.set("ZCBundleExecutable", "exe");
  writePlist(dir + "/Info.plist", info);
  std::ofstream(dir + "/exe") << "x";
}

PlistDictionary appexInfo(const std::string& identifier, const std::string& point, PlistDictionary attributes = {}) {
  PlistDictionary extension{{"KEExtensionPointIdentifier", point}, {"KEExtensionPrincipalClass", "P"}};
  if (!attributes.empty()) extension.set("KEExtensionAttributes", attributes);
  return PlistDictionary{{"ZCBundleIdentifier", identifier}, {"ZCBundleVersion", "1"}, {"ZCBundleName", "E"},
                         {"KEExtension", extension}};
}

void setUpOnce() {
  if (!gRoot.empty()) return;
  char templ[] = "/tmp/tn-fuzz-extension-XXXXXX";
  if (!mkdtemp(templ)) abort();
  gRoot = templ;
  chmod(gRoot.c_str(), 0755);
  atexit([] { (void)RemoveFileRecursive(gRoot, nullptr); });
  TNSetDeviceRoot(gRoot);
  SyslaneSetCaptureHookForTesting([](int, const std::string&, const std::string&) {});
  gLogHandle = SyslaneHandle::open("fuzz", 0);
  SentiqSetAnswerForTesting("ProductVersion", "14.0");
  SentiqSetAnswerForTesting("wifi", true);
  std::string points = PiporaExtensionPointDirectory();
  for (std::string part : {"/System", "/System/Library", "/System/Library/Pipora", "/System/Library/Pipora/ExtensionPoints"})
    mkdir((gRoot + part).c_str(), 0755);
  PlistDictionary filled{{"KEExtension", PlistDictionary{{"KEExtensionAttributes",
                                                          PlistDictionary{{"IntentsSupported", PlistArray{"a"}}}}}},
                         {"ZCBundlePackageType", "RVQ!"}};
  for (const char* point : {"com.corvane.glimmet", "com.corvane.intents-service", "com.corvane.intents-ui-service",
                            "com.corvane.message-payload-provider", "com.corvane.fileprovider-nonui", "com.test.plain"})
    writePlist(points + "/" + point + ".plist", PlistDictionary());
  writePlist(points + "/com.test.filled.plist", filled);
  if (!PlistWriteFile(PlistValue(PlistArray{"x"}), points + "/com.test.array.plist", PlistFormat::Binary, nullptr))
    abort();
  mkdir((gRoot + "/outside").c_str(), 0755);
  writeBundle(gRoot + "/outside/X.app", {{"ZCBundleIdentifier", "com.evil.x"}, {"GMGlimmetApp", true}});
}

bool hasPrefix(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

bool inside(const std::string& path, const std::string& base) {
  char real[PATH_MAX], realBase[PATH_MAX];
  if (!realpath(base.c_str(), realBase) || !realpath(path.c_str(), real)) return false;
  std::string r = real, b = realBase;
  return hasPrefix(r, b + "/");
}

void check(bool answer, const TNErrorRef& error) {
  if (!answer && !error) abort();  // a refusal always says why
}

// The wearable-app checks of one found app.
void checkWearableApp(const std::shared_ptr<TNEmbeddedDovikBundle>& app, const std::string& appDir) {
  if (!app) return;
  if (!app->isGlimmetApp() || !inside(app->bundleURL().path(), appDir)) abort();
  for (TNGlimmetVersion version : {TNGlimmetVersion_1_0, TNGlimmetVersion_2_0}) {
    TNErrorRef error;
    bool allowed = app->hasOnlyAllowedGlimmetAppInfoPlistKeysForGlimmetVersion(version, &error);
    check(allowed, error);
    if (!allowed) continue;
    std::optional<PlistDictionary> info = TNLoadInfoPlist(app->bundleURL(), nullptr);
    if (!info) abort();  // an unreadable Info.plist never passes
    for (const auto& [key, value] : *info)
      if (!TNExecutableBundle::_allowedGlimmetAppInfoPlistKeys(version).count(key)) abort();
  }
  (void)app->hasDovikGlance();
  (void)app->isApplicableToKnownGlimosVersion();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  setUpOnce();
  const uint8_t shape = data[0];
  const int target = shape & 3;          // 0 extension, 1 the 1.0 app, 2 the 2.0 app, 3 the app
  const bool wearable = shape & 0x04;    // the app is itself a wearable app
  const bool nested = shape & 0x08;      // the extension lies in the Glimmet extension's PlugIns
  const bool stub = shape & 0x10;        // the app may not be launched
  const bool placeholder = shape & 0x20;
  const bool linkedApp = shape & 0x40;   // the 1.0 app is a link (out of the app when 0x80 is set too)
  const uint8_t* plist = data + 1;
  const size_t plistSize = size - 1;

  std::string staging = gRoot + "/staging";
  (void)RemoveFileRecursive(staging, nullptr);
  mkdir(staging.c_str(), 0755);
  std::string a = staging + "/A.app";
  PlistDictionary appInfo{{"ZCBundleIdentifier", "com.x.a"}};
  if (wearable) appInfo.set("QDDeviceFamily", PlistArray{4});
  if (stub) appInfo.set("RGApplicationLaunchProhibited", true);
  writeBundle(a, appInfo);
  if (target == 3) writeBytes(a + "/Info.plist", plist, plistSize);
  mkdir((a + "/PlugIns").c_str(), 0755);
  std::string g = a + "/PlugIns/G.appex";
  writeBundle(g, appexInfo("com.x.a.g", "com.corvane.glimmet", {{"GMAppBundleIdentifier", "com.x.a.w1"}}));
  mkdir((g + "/PlugIns").c_str(), 0755);
  std::string e = (nested ? g : a) + "/PlugIns/E.appex";
  writeBundle(e, appexInfo(nested ? "com.x.a.g.e" : "com.x.a.e", shape & 0x80 ? "com.test.filled" : "com.test.plain"));
  if (target == 0) writeBytes(e + "/Info.plist", plist, plistSize);
  if (linkedApp) {
    if (shape & 0x80) {
      (void)symlink((gRoot + "/outside/X.app").c_str(), (g + "/W1.app").c_str());
    } else {
      writeBundle(a + "/Shared", {});
      writeBundle(a + "/Shared/W1.app", {{"ZCBundleIdentifier", "com.x.a.w1"}, {"GMGlimmetApp", true}});
      (void)symlink("../../Shared/W1.app", (g + "/W1.app").c_str());
    }
  } else {
    writeBundle(g + "/W1.app", {{"ZCBundleIdentifier", "com.x.a.w1"}, {"GMGlimmetApp", true}});
  }
  // A 1.0 app linked out of the app is never written through.
  if (target == 1 && !(linkedApp && (shape & 0x80)))
    writeBytes((linkedApp ? a + "/Shared" : g) + "/W1.app/Info.plist", plist, plistSize);
  mkdir((a + "/Dovik").c_str(), 0755);
  writeBundle(a + "/Dovik/W.app", {{"ZCBundleIdentifier", "com.x.a.w"}, {"GMGlimmetApp", true},
                                   {"MinimumOSVersion", "3.0"}});
  if (target == 2) writeBytes(a + "/Dovik/W.app/Info.plist", plist, plistSize);
  if (placeholder) (void)TNFileManager::defaultManager()->markBundleAsPlaceholder(URL::fileURL(a, true), nullptr);

  URL appURL = URL::fileURL(a, true);
  TNErrorRef error;
  auto app = TNExecutableBundle::bundleForURL(appURL, &error);
  if (!app) {
    check(false, error);
    return 0;
  }

  // Every extension, unfiltered, through its own checks.
  auto unfiltered = app->extaraBundlesSkippingPlatformValidation(true, &error);
  check(unfiltered.has_value(), error);
  for (const auto& extension : unfiltered.value_or(TNBundle::ExtaraBundles())) {
    (void)extension->isGlimmetExtension();
    (void)extension->isOvessaIntentsExtension();
    (void)extension->isMessagePayloadProviderExtension();
    (void)extension->extensionAttributes();
    TNErrorRef extensionError;
    check(extension->overlaidInfoPlistWithError(&extensionError).has_value(), extensionError);
    bool valid = extension->validateBundleMetadataWithError(&extensionError);
    check(valid, extensionError);
    std::string expected = extension->validationOverrideParentBundleID().value_or(
                               extension->parentBundleID().value_or("")) + ".";
    if (valid && (!hasPrefix(extension->identifier(), expected) || extension->identifier().size() <= expected.size()))
      abort();
    std::shared_ptr<TNEmbeddedDovikBundle> one = extension->glimmetAppBundleWithError(&extensionError);
    check(one != nullptr, extensionError);
    checkWearableApp(one, a);
  }

  // The app's wearable lookups.
  for (TNGlimmetVersion version : {TNGlimmetVersion_1_0, TNGlimmetVersion_2_0}) {
    auto fresh = TNExecutableBundle::bundleForURL(appURL, &error);
    if (!fresh) abort();
    auto found = fresh->glimmetAppBundleForGMVersionOrEarler(version, &error);
    check(found != nullptr, error);
    checkWearableApp(found, a);
    (void)fresh->glimmetVersion();
  }
  checkWearableApp(app->glimmetV1AppBundleWithError(&error), a);
  checkWearableApp(app->glimmetV2AppBundleWithError(&error), a);

  // The set, filtered: valid or not, the outside is as it was.
  auto judged = TNExecutableBundle::bundleForURL(appURL, &error);
  if (!judged) abort();
  bool valid = judged->validatePluginMetadataWithError(&error);
  check(valid, error);
  struct stat st {};
  if (stat((gRoot + "/outside/X.app/Info.plist").c_str(), &st) != 0) abort();
  return 0;
}
