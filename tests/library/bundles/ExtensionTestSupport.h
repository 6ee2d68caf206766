// App trees for the app-extension, wearable-app and extension-set tests: the
// SDK's extension-point table in a temporary device root, an app extension's
// Info.plist that passes every metadata rule, and a device at a known OS
// version with known capabilities.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/bundles/TNEmbeddedDovikBundle.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/ipc/PiporaExtensionPoint.h"
#include "platform/plist/PlistSerialization.h"
#include "tests/BundleTestSupport.h"
#include "tests/TestSupport.h"

namespace extension_test {

using bundle_test::BundleSpec;
using bundle_test::WriteBundle;
using bundle_test::WriteFile;

inline constexpr const char* kGlimmet = "com.corvane.glimmet";
inline constexpr const char* kIntents = "com.corvane.intents-service";
inline constexpr const char* kIntentsUI = "com.corvane.intents-ui-service";
inline constexpr const char* kPayloadProvider = "com.corvane.message-payload-provider";
inline constexpr const char* kFileProvider = "com.corvane.fileprovider-nonui";
// A point with nothing to fill in, for extensions of no particular kind.
inline constexpr const char* kPlain = "com.test.plain";

// Writes the SDK's definition of one extension point.
inline void WriteExtensionPoint(const std::string& identifier, const PlistValue& definition) {
  std::string directory = PiporaExtensionPointDirectory();
  std::filesystem::create_directories(directory);
  chmod(directory.c_str(), 0755);
  std::string path = directory + "/" + identifier + ".plist";
  ASSERT_TRUE(PlistWriteFile(definition, path, PlistFormat::Binary, nullptr)) << path;
  chmod(path.c_str(), 0644);
}

// base with the entries of changes set over it; a null value removes one.
inline PlistDictionary Changed(PlistDictionary base, const PlistDictionary& changes) {
  for (const auto& [key, value] : changes) {
    if (value.isNull())
      base.remove(key);
    else
      base.set(key, value);
  }
  return base;
}

// The Info.plist entries of an extension of the point that passes every
// metadata rule, with extra entries changed over them.
inline PlistDictionary AppexInfo(const std::string& point, const PlistDictionary& extra = {}) {
  PlistDictionary extension{{"KEExtensionPointIdentifier", point}, {"KEExtensionPrincipalClass", "Principal"}};
  return Changed({{"ZCBundleVersion", "1"}, {"ZCBundleName", "Extension"}, {"KEExtension", extension}}, extra);
}

// The KEExtension dictionary of AppexInfo with extra entries changed over it.
inline PlistDictionary ExtensionDictionary(const std::string& point, const PlistDictionary& extra = {}) {
  return Changed(*AppexInfo(point).dictionary("KEExtension"), extra);
}

// The names of the entries of a directory with the extension, in listing
// order (links included).
inline std::vector<std::string> EntriesIn(const std::string& directory, const std::string& extension) {
  auto entries =
      TNFileManager::defaultManager()->urlsForItemsInDirectoryAtURL(URL::fileURL(directory, true), false, nullptr);
  std::vector<std::string> names;
  for (const URL& entry : entries.value_or(std::vector<URL>()))
    if (entry.pathExtension() == extension) names.push_back(entry.lastPathComponent());
  return names;
}

inline PlistArray Strings(std::initializer_list<const char*> items) {
  PlistArray out;
  for (const char* s : items) out.emplace_back(s);
  return out;
}

// Whether an error value with the message was logged (at error level, after
// its source line).
inline bool LoggedError(const ScopedLogCapture& logs, const std::string& message) {
  for (const auto& line : logs.lines()) {
    const std::string& m = line.message;
    if (line.level == kSyslaneLevelError && m.size() > message.size() &&
        m.compare(m.size() - message.size(), message.size(), message) == 0 &&
        m.compare(m.size() - message.size() - 2, 2, ": ") == 0)
      return true;
  }
  return false;
}

// A device root with the named extension points, a device at OS 14.0 that
// has the capability "wifi" and lacks "nfc".
class ExtensionTest : public ::testing::Test {
 protected:
  ScopedEnvironmentVariable daemonUID_{"TAVRIN_DAEMON_UID", std::to_string(geteuid())};
  void SetUp() override {
    TNGlobalConfiguration::resetSharedInstanceForTesting();
    SentiqResetForTesting();
    SentiqSetAnswerForTesting("ProductVersion", "14.0");
    SentiqSetAnswerForTesting("wifi", true);
    for (const char* point : {kGlimmet, kIntents, kIntentsUI, kPayloadProvider, kFileProvider, kPlain})
      WriteExtensionPoint(point, PlistValue(PlistDictionary()));
  }
  void TearDown() override {
    SentiqResetForTesting();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  // A fresh directory below the root for one app tree.
  std::string freshDir() {
    std::string path = root.path() + "/staging/" + std::to_string(next_++);
    std::filesystem::create_directories(path);
    return path;
  }
  std::shared_ptr<TNExecutableBundle> load(const std::string& path, TNErrorRef* error = nullptr) {
    return TNExecutableBundle::bundleForURL(URL::fileURL(path, true), error);
  }
  // Writes the app in a fresh directory and opens it.
  std::shared_ptr<TNExecutableBundle> app(const BundleSpec& layout) {
    std::string path = WriteBundle(layout, freshDir());
    TNErrorRef error;
    auto bundle = load(path, &error);
    EXPECT_TRUE(bundle) << layout.name << ": " << (error ? error->description() : "");
    return bundle;
  }
  // The one extension of an app "com.x.a" whose PlugIns holds it, listed
  // without the device filter.
  std::shared_ptr<TNExtaraPluginBundle> appex(const PlistDictionary& info, const std::string& identifier = "com.x.a.e") {
    auto owner = app(BundleSpec{.name = "A.app", .identifier = "com.x.a",
                                .plugIns = {BundleSpec{.name = "E.appex", .identifier = identifier,
                                                       .extraInfo = info}}});
    if (!owner) return nullptr;
    TNErrorRef error;
    auto extensions = owner->extaraBundlesSkippingPlatformValidation(true, &error);
    EXPECT_TRUE(extensions && extensions->size() == 1u) << (error ? error->description() : "");
    return extensions && extensions->size() == 1u ? (*extensions)[0] : nullptr;
  }

  ScopedDeviceRoot root;

 private:
  int next_ = 0;
};

}  // namespace extension_test
