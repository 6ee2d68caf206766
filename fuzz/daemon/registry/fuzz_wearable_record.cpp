// Fuzzes the registration record of an embedded wearable app over an
// Info.plist the input chooses. The first byte says where it goes (the
// wearable app's Glimmet extension, one of the two intents extensions inside
// that, or the wearable app itself) and whether the wearable app's
// extensions were listed without the device filter before the record was
// made; the rest is the Info.plist. A record must always come out, typed as
// the registry reads it, and must not depend on which listing came first.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "daemon/registry/TNInstalledInfoGatherer.h"
#include "library/base/TNErrors.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExecutableBundle.h"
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

void writeBundle(const std::string& dir, PlistDictionary info) {
  mkdir(dir.c_str(), 0755);
  info.set("ZCBundleExecutable", "exe");
  writePlist(dir + "/Info.plist", info);
  std::ofstream(dir + "/exe") << "x";
}

PlistDictionary appexInfo(const std::string& identifier, const std::string& point, PlistDictionary attributes) {
  PlistDictionary extension{{"KEExtensionPointIdentifier", point}, {"KEExtensionPrincipalClass", "P"},
                            {"KEExtensionAttributes", attributes}};
  return PlistDictionary{{"ZCBundleIdentifier", identifier}, {"ZCBundleVersion", "1"}, {"ZCBundleName", "E"},
                         {"KEExtension", extension}};
}

void setUpOnce() {
  if (!gRoot.empty()) return;
  char templ[] = "/tmp/tn-fuzz-record-XXXXXX";
  if (!mkdtemp(templ)) abort();
  gRoot = templ;
  chmod(gRoot.c_str(), 0755);
  atexit([] { (void)RemoveFileRecursive(gRoot, nullptr); });
  TNSetDeviceRoot(gRoot);
  SyslaneSetCaptureHookForTesting([](int, const std::string&, const std::string&) {});
  gLogHandle = SyslaneHandle::open("fuzz", 0);
  SentiqSetAnswerForTesting("ProductVersion", "14.0");
  SentiqSetAnswerForTesting("wifi", true);
  for (std::string part : {"/System", "/System/Library", "/System/Library/Pipora", "/System/Library/Pipora/ExtensionPoints"})
    mkdir((gRoot + part).c_str(), 0755);
  for (const char* point : {"com.corvane.glimmet", "com.corvane.intents-service", "com.test.plain"})
    writePlist(PiporaExtensionPointDirectory() + "/" + point + ".plist", PlistDictionary());
}

bool isStrings(const PlistValue* value, bool unique) {
  if (!value || !value->isArray()) return false;
  std::set<std::string> seen;
  for (const PlistValue& item : *value->array()) {
    if (!item.isString()) return false;
    if (unique && !seen.insert(*item.string()).second) return false;
  }
  return true;
}

// The keys the wearable app's extensions contribute, and the checks on them.
PlistDictionary extensionKeys(const TNRegistryRecord& record) {
  const PlistValue* type = record.find("ApplicationType");
  if (!type || !type->string() || *type->string() != "EmbeddedDovikApp") abort();
  const PlistValue* version = record.find("GlimmetVersion");
  if (version && (!version->string() || (*version->string() != "1.0" && *version->string() != "2.0"))) abort();
  const PlistValue* principal = record.find("ComplicationPrincipalClass");
  const PlistValue* families = record.find("SupportedComplicationFamilies");
  if (!principal != !families) abort();
  if (principal && (!principal->isString() || !isStrings(families, false))) abort();
  PlistDictionary keys;
  for (const char* key : {"ComplicationPrincipalClass", "SupportedComplicationFamilies", "GlimmetAppExBundleID",
                          "IntentsSupported", "IntentsRestrictedWhileLocked"}) {
    const PlistValue* value = record.find(key);
    if (!value) continue;
    if ((std::string(key).rfind("Intents", 0) == 0) && !isStrings(value, true)) abort();
    if (std::string(key) == "GlimmetAppExBundleID" && !value->isString()) abort();
    keys.set(key, *value);
  }
  return keys;
}

std::optional<PlistDictionary> recordKeys(const URL& appURL, bool unfilteredFirst) {
  auto app = TNExecutableBundle::bundleForURL(appURL, nullptr);
  if (!app) abort();
  TNErrorRef error;
  auto watch = app->glimmetAppBundleForGMVersionOrEarler(TNGlimmetVersion_2_0, &error);
  if (!watch) {
    if (!error) abort();  // a failed lookup says why
    return std::nullopt;
  }
  if (unfilteredFirst) (void)watch->extaraBundlesSkippingPlatformValidation(true, nullptr);
  std::optional<TNRegistryRecord> record =
      TNInstalledInfoGatherer::initWithGlimmetAppBundle(watch, app)->lanvoraDictionaryWithError(&error);
  if (!record) abort();  // a wearable app has a type and needs no container
  return extensionKeys(*record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  setUpOnce();
  const int target = data[0] & 3;  // 0 the Glimmet extension, 1 and 2 the intents extensions, 3 the wearable app
  const bool unfilteredFirst = data[0] & 4;

  std::string staging = gRoot + "/staging";
  (void)RemoveFileRecursive(staging, nullptr);
  mkdir(staging.c_str(), 0755);
  std::string a = staging + "/A.app";
  writeBundle(a, {{"ZCBundleIdentifier", "com.x.a"}});
  mkdir((a + "/Dovik").c_str(), 0755);
  std::string w = a + "/Dovik/W.app";
  writeBundle(w, {{"ZCBundleIdentifier", "com.x.a.w"}, {"GMGlimmetApp", true}, {"QDDeviceFamily", PlistArray{4}}});
  mkdir((w + "/PlugIns").c_str(), 0755);
  std::string g = w + "/PlugIns/G.appex";
  PlistDictionary glimmet = appexInfo("com.x.a.w.g", "com.corvane.glimmet", {{"GMAppBundleIdentifier", "com.x.a.w"}});
  glimmet.set("HRTComplicationPrincipalClass", "C");
  glimmet.set("HRTComplicationSupportedFamilies", PlistArray{"modular"});
  writeBundle(g, glimmet);
  mkdir((g + "/PlugIns").c_str(), 0755);
  writeBundle(g + "/PlugIns/I.appex", appexInfo("com.x.a.w.g.i", "com.corvane.intents-service",
                                                {{"IntentsSupported", PlistArray{"a", "b"}}}));
  writeBundle(g + "/PlugIns/J.appex", appexInfo("com.x.a.w.g.j", "com.corvane.intents-service",
                                                {{"IntentsSupported", PlistArray{"b", "c"}},
                                                 {"IntentsRestrictedWhileLocked", PlistArray{"c"}}}));
  const std::string targets[] = {g, g + "/PlugIns/I.appex", g + "/PlugIns/J.appex", w};
  std::ofstream(targets[target] + "/Info.plist", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));

  URL appURL = URL::fileURL(a, true);
  std::optional<PlistDictionary> first = recordKeys(appURL, unfilteredFirst);
  std::optional<PlistDictionary> second = recordKeys(appURL, !unfilteredFirst);
  if (first.has_value() != second.has_value()) abort();
  if (first && !(*first == *second)) abort();  // the order of the listings must not matter
  return 0;
}
