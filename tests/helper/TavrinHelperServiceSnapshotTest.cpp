// Wearable-app snapshots built by the helper as its own process, as the
// mobile user, from apps installed in bundle containers: the clone and its
// size, placeholders over the Info.plist's icon keys, destinations and icon
// names that must not lead anywhere else, and the lookups' failures.
#include <fcntl.h>
#include <sys/stat.h>

#include <set>

#include "library/bundles/TNGlimmetAppSnapshot.h"
#include "platform/dataprotection/DataProtection.h"
#include "platform/deviceprops/Sentiq.h"
#include "tests/BundleTestSupport.h"
#include "tests/helper/HelperProcessSupport.h"
#include "tests/helper/TreeSupport.h"
#include "tests/library/bundles/ExtensionTestSupport.h"

namespace helpertest {
namespace {

namespace fs = std::filesystem;
using bundle_test::BundleSpec;
using bundle_test::WriteBundle;
using filetest::exists;
using filetest::lstatOf;
using filetest::readFile;
using filetest::writeFile;

// The bytes allocated to the non-directories below dir, each inode once when
// once is set: what "du" adds up for the files of a tree.
uint64_t allocatedBytes(const std::string& dir, bool once) {
  uint64_t total = 0;
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st = lstatOf(entry.path());
    if (S_ISDIR(st.st_mode)) continue;
    if (once && !seen.insert({st.st_dev, st.st_ino}).second) continue;
    total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// The wearable app's Info.plist entries (marked, for a known wearable OS)
// with the changes over them (a null value removes one).
PlistDictionary wearableInfo(const PlistDictionary& changes = {}) {
  return extension_test::Changed({{"GMGlimmetApp", true},
                                  {"MinimumOSVersion", "3.0"},
                                  {"ZCBundleVersion", "7"},
                                  {"ZCBundleShortVersionString", "1.7"},
                                  {"ZCBundleDisplayName", "Watch"}},
                                 changes);
}

class HelperSnapshotTest : public HelperProcessTest {
 protected:
  void SetUp() override {
    HelperProcessTest::SetUp();
    snapshots_ = path("/private/var/mobile/Media/Snapshots");
    fs::create_directories(snapshots_);
  }

  // A live bundle container of the identifier holding the app; the app's path.
  std::string install(const std::string& identifier, const BundleSpec& app) {
    auto container = HDMContainerWithIdentifier(kHDMAppBundleClass, identifier, true, nullptr, nullptr);
    EXPECT_TRUE(container);
    return container ? WriteBundle(app, container->url().path()) : "";
  }
  std::string containerDir(const std::string& identifier) {
    auto container = HDMContainerWithIdentifier(kHDMAppBundleClass, identifier, false, nullptr, nullptr);
    return container ? container->url().path() : "";
  }
  // The phone app "A.app" of the identifier with a Glimmet 2.0 app "W.app"
  // ("<identifier>.watch") of the given entries; the wearable app's path.
  std::string installWithWearable(const std::string& identifier, const PlistDictionary& wearable = wearableInfo()) {
    std::string app = install(identifier, {.name = "A.app", .identifier = identifier});
    return WriteBundle({.name = "W.app", .identifier = identifier + ".watch", .extraInfo = wearable}, app + "/Dovik");
  }
  // The device as the mobile user finds it, the snapshot folder its own.
  void ready() {
    prepareDataContainersForMobile();
    giveToMobile(snapshots_);
  }

  std::optional<PlistDictionary> snapshot(const std::string& identifier, const std::string& destination,
                                          bool onlyV1, bool placeholder, TNErrorRef* error) {
    return client()->createAppSnapshotWithBundleID(identifier, URL::fileURL(destination, true), onlyV1, placeholder,
                                                   error);
  }

  static int protectionClassOf(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int protectionClass = fd >= 0 ? DataProtectionGetClass(fd) : -1;
    if (fd >= 0) close(fd);
    return protectionClass;
  }

  std::string snapshots_;
};

// The clone: the wearable app's tree rebuilt below D/Payload, every file a
// copy of the mobile user's own, the companion's store metadata beside it,
// the three directories made as the mobile user with mode 0755 and class 4;
// the size is what the source's files and links occupy.
TEST_F(HelperSnapshotTest, CloneCopiesTheWearableAppAndReportsItsSize) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  std::string wearable = installWithWearable("com.example.phone");
  fs::create_directories(wearable + "/Assets/Nested");
  writeFile(wearable + "/Assets/big.bin", randomBytes(70000, 1));
  writeFile(wearable + "/Assets/Nested/deep.txt", "deep");
  writeFile(wearable + "/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(symlink("Assets", (wearable + "/Current").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (wearable + "/Dangling").c_str()), 0);
  writeFile(containerDir("com.example.phone") + "/SorvelMetadata.plist", "store metadata");
  ready();

  const std::string d = snapshots_ + "/S";
  TNErrorRef error;
  std::optional<PlistDictionary> result = snapshot("com.example.phone", d, false, false, &error);
  ASSERT_TRUE(result) << (error ? error->description() : "no error");
  ASSERT_TRUE(result->string(kTNGlimmetSnapshotBundleIdentifierKey));
  EXPECT_EQ(*result->string(kTNGlimmetSnapshotBundleIdentifierKey), "com.example.phone.watch");
  const PlistValue* bytes = result->find(kTNGlimmetSnapshotDiskUsageKey);
  ASSERT_TRUE(bytes && bytes->isNumber());
  EXPECT_EQ(bytes->uint64Value(), allocatedBytes(wearable, false));

  const std::string copy = d + "/Payload/W.app";
  EXPECT_EQ(treeOf(copy), treeOf(wearable));
  EXPECT_EQ(treeOf(d, Directories::Left).size(), treeOf(wearable, Directories::Left).size() + 1);
  EXPECT_EQ(readFile(d + "/SorvelMetadata.plist"), "store metadata");
  for (const char* file : {"/Info.plist", "/Assets/big.bin", "/tool"}) {
    SCOPED_TRACE(file);
    struct stat source = lstatOf(wearable + file);
    struct stat made = lstatOf(copy + file);
    EXPECT_NE(made.st_ino, source.st_ino) << "a link, not a copy";
    EXPECT_EQ(made.st_uid, mobileUID());
    EXPECT_EQ(made.st_mode, source.st_mode);
  }
  for (const std::string& dir : {d, d + "/Payload", copy}) {
    SCOPED_TRACE(dir);
    EXPECT_EQ(lstatOf(dir).st_uid, mobileUID());
    EXPECT_EQ(lstatOf(dir).st_mode & 07777, 0755u);
  }
  EXPECT_EQ(protectionClassOf(d), 4);
  EXPECT_EQ(protectionClassOf(d + "/Payload"), 4);
  const std::string log = helperLog();
  EXPECT_NE(log.find("Snapshot requested for com.example.phone to " + d + ". V1: 0, placeholder: 0"),
            std::string::npos);
  EXPECT_EQ(log.find("link of "), std::string::npos) << "no link was tried";
}

// Placeholders over the shapes of the icon keys: which names are listed,
// which of their four files are copied, the exact Info.plist (binary), and
// the size of what was made, each file once.
TEST_F(HelperSnapshotTest, PlaceholderListsAndCopiesTheIcons) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  struct Case {
    const char* name;
    PlistDictionary icons;
    std::vector<std::string> present;  // files in the wearable app
    PlistArray listed;
    std::set<std::string> copied;
    bool displayName = true;
  };
  const std::vector<Case> cases = {
      {"icon files", {{"ZCBundleIconFiles", PlistArray{"Icon", 7, "Other"}}},
       {"Icon.png", "Icon@2x.png", "Icon@4x.png", "Other", "Other@3x.png", "Unlisted.png"},
       PlistArray{"Icon", "Other"}, {"Icon.png", "Icon@2x.png", "Other", "Other@3x.png"}},
      {"primary icon",
       {{"ZCBundleIcons",
         PlistDictionary{{"ZCBundlePrimaryIcon", PlistDictionary{{"ZCBundleIconFiles", PlistArray{"Home"}}}}}}},
       {"Home", "Home@3x.png"}, PlistArray{"Home"}, {"Home", "Home@3x.png"}},
      {"single icon file", {{"ZCBundleIconFile", "Solo"}}, {"Solo.png", "Solo@2x.png"}, PlistArray{"Solo"},
       {"Solo.png", "Solo@2x.png"}, false},
      {"empty list, single icon file", {{"ZCBundleIconFiles", PlistArray{}}, {"ZCBundleIconFile", "Solo"}},
       {"Solo@3x.png"}, PlistArray{"Solo"}, {"Solo@3x.png"}},
      {"no icons", {}, {"Icon.png"}, PlistArray{}, {}},
  };
  int n = 0;
  std::vector<std::string> identifiers;
  for (const Case& c : cases) {
    std::string identifier = "com.example.p" + std::to_string(n++);
    PlistDictionary extra = c.icons;
    if (!c.displayName) extra.set("ZCBundleDisplayName", PlistValue());
    std::string wearable = installWithWearable(identifier, wearableInfo(extra));
    for (const std::string& file : c.present) writeFile(wearable + "/" + file, "image " + file);
    identifiers.push_back(identifier);
  }
  ready();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string d = snapshots_ + "/P" + std::to_string(i);
    TNErrorRef error;
    std::optional<PlistDictionary> result = snapshot(identifiers[i], d, false, true, &error);
    ASSERT_TRUE(result) << (error ? error->description() : "no error");
    const std::string app = d + "/Payload/W.app";
    std::set<std::string> made;
    for (const auto& entry : fs::directory_iterator(app)) made.insert(entry.path().filename().string());
    std::set<std::string> expectedFiles = c.copied;
    expectedFiles.insert("Info.plist");
    EXPECT_EQ(made, expectedFiles);
    for (const std::string& file : c.copied) EXPECT_EQ(readFile(app + "/" + file), "image " + file);

    PlistFormat format = PlistFormat::XML;
    std::optional<PlistValue> info = PlistReadFile(app + "/Info.plist", &format, nullptr);
    ASSERT_TRUE(info && info->dictionary());
    EXPECT_EQ(format, PlistFormat::Binary);
    PlistDictionary expected{{"ZCBundleIdentifier", identifiers[i] + ".watch"},
                             {"ZCBundleExecutable", "Placeholder"},
                             {"ZCBundleVersion", "7"},
                             {"ZCBundleShortVersionString", "1.7"},
                             {"ZCBundleIcons", PlistDictionary{{"ZCBundlePrimaryIcon",
                                                                PlistDictionary{{"ZCBundleIconFiles", c.listed}}}}}};
    if (c.displayName) expected.set("ZCBundleDisplayName", "Watch");
    EXPECT_EQ(PlistValue(*info->dictionary()), PlistValue(expected));
    EXPECT_EQ(result->find(kTNGlimmetSnapshotDiskUsageKey)->uint64Value(), allocatedBytes(app, true));
    EXPECT_FALSE(exists(d + "/SorvelMetadata.plist"));
  }
}

// Icon names that are not one path component ("..", ".", "", with "/") are
// neither copied nor listed; nothing is read from outside the wearable app
// nor written outside the snapshot.
TEST_F(HelperSnapshotTest, IconNamesThatAreNotOneComponentAreRefused) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  std::string wearable = installWithWearable(
      "com.example.hostile",
      wearableInfo({{"ZCBundleIconFiles", PlistArray{"../../../Escaped", "Sub/Icon", ".", "..", "", "Good"}}}));
  // What the hostile names would reach: outside the app above it, and a file
  // in a subdirectory of the app.
  std::string outside = fs::path(wearable).parent_path().parent_path().parent_path().string();
  writeFile(outside + "/Escaped.png", "outside the app");
  fs::create_directories(wearable + "/Sub");
  writeFile(wearable + "/Sub/Icon.png", "nested");
  writeFile(wearable + "/Good.png", "good");
  ready();

  const std::string d = snapshots_ + "/H";
  TNErrorRef error;
  ASSERT_TRUE(snapshot("com.example.hostile", d, false, true, &error)) << error->description();
  std::map<std::string, std::string> expected = {{"Payload", "<dir>"}, {"Payload/W.app", "<dir>"},
                                                 {"Payload/W.app/Good.png", "good"}};
  std::map<std::string, std::string> tree = treeOf(d);
  tree.erase("Payload/W.app/Info.plist");
  EXPECT_EQ(tree, expected);
  EXPECT_EQ(treeOf(snapshots_, Directories::Left).count("Escaped.png"), 0u);
  std::set<std::string> beside;
  for (const auto& entry : fs::directory_iterator(snapshots_)) beside.insert(entry.path().filename().string());
  EXPECT_EQ(beside, std::set<std::string>{"H"});
  std::optional<PlistValue> info = PlistReadFile(d + "/Payload/W.app/Info.plist", nullptr, nullptr);
  ASSERT_TRUE(info && info->dictionary());
  const PlistArray* listed =
      info->dictionary()->dictionary("ZCBundleIcons")->dictionary("ZCBundlePrimaryIcon")->array("ZCBundleIconFiles");
  ASSERT_TRUE(listed);
  EXPECT_EQ(PlistValue(*listed), PlistValue(PlistArray{"Good"}));
}

// Destinations that are there already, or that lie behind a link or a "..",
// and companions that give no wearable app, are refused before anything is
// made: each with its error, the destination and what it leads to unchanged.
TEST_F(HelperSnapshotTest, RefusedRequestsMakeNothing) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  installWithWearable("com.example.phone");
  install("com.example.plain", {.name = "A.app", .identifier = "com.example.plain"});
  // A bundle container whose bundle is gone.
  ASSERT_TRUE(HDMContainerWithIdentifier(kHDMAppBundleClass, "com.example.empty", true, nullptr, nullptr));
  fs::create_directories(snapshots_ + "/Real");
  fs::create_directories(snapshots_ + "/Taken");
  writeFile(snapshots_ + "/File", "kept");
  ASSERT_EQ(symlink("Real", (snapshots_ + "/Via").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (snapshots_ + "/Dangling").c_str()), 0);
  ready();
  const std::map<std::string, std::string> before = treeOf(snapshots_);

  struct Case {
    const char* name;
    std::string identifier;
    std::string destination;
    bool onlyV1;
    std::string domain;
    int64_t code;
    std::string description;  // empty: not checked
  };
  const std::vector<Case> cases = {
      {"an empty directory", "com.example.phone", snapshots_ + "/Taken", false, TNInstallerErrorDomain, 84,
       "Clone destination " + snapshots_ + "/Taken already exists."},
      {"a file", "com.example.phone", snapshots_ + "/File", false, TNInstallerErrorDomain, 84, ""},
      {"a dangling link", "com.example.phone", snapshots_ + "/Dangling", false, TNInstallerErrorDomain, 84, ""},
      {"behind a link", "com.example.phone", snapshots_ + "/Via/S", false, kPOSIXErrorDomain, ELOOP, ""},
      {"behind a dot-dot", "com.example.phone", snapshots_ + "/Real/../S", false, TNInstallerErrorDomain, 25, ""},
      {"a missing parent", "com.example.phone", snapshots_ + "/Missing/S", false, kPOSIXErrorDomain, ENOENT, ""},
      {"a companion not installed", "com.example.absent", snapshots_ + "/S", false, HDMErrorDomain, 21, ""},
      {"a bundle container without a bundle", "com.example.empty", snapshots_ + "/S", false, TNInstallerErrorDomain,
       26, ""},
      {"no wearable app", "com.example.plain", snapshots_ + "/S", false, TNInstallerErrorDomain, 85, ""},
      {"only 1.0 asked of a 2.0 app", "com.example.phone", snapshots_ + "/S", true, TNInstallerErrorDomain, 85, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNErrorRef error;
    EXPECT_FALSE(snapshot(c.identifier, c.destination, c.onlyV1, false, &error));
    EXPECT_THAT(error, HasDomainAndCode(c.domain, c.code));
    if (!c.description.empty()) {
      EXPECT_THAT(error, HasDescription(c.description));
    }
    EXPECT_EQ(treeOf(snapshots_), before);
  }
}

// A clone that fails part-way (a directory of the app the mobile user may
// not read) is code 4, and what was made of the snapshot stays.
TEST_F(HelperSnapshotTest, FailedCloneLeavesWhatWasMade) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  std::string wearable = installWithWearable("com.example.phone");
  fs::create_directories(wearable + "/Locked");
  writeFile(wearable + "/Locked/secret", "secret");
  ready();
  ASSERT_EQ(chmod((wearable + "/Locked").c_str(), 0700), 0);
  const std::string d = snapshots_ + "/S";
  TNErrorRef error;
  EXPECT_FALSE(snapshot("com.example.phone", d, false, false, &error));
  EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 4));
  EXPECT_THAT(error, HasDescription("Failed to hardlink copy " + wearable + " to " + d + "/Payload/W.app"));
  EXPECT_TRUE(fs::is_directory(d + "/Payload/W.app"));
  EXPECT_FALSE(exists(d + "/Payload/W.app/Locked/secret"));
}

// Which wearable app is taken: the 2.0 app, or with only 1.0 asked the 1.0
// app in the Glimmet extension.
TEST_F(HelperSnapshotTest, OnlyV1TakesTheGlimmetOneApp) {
  TN_REQUIRE_ROOT();
  TN_REQUIRE_PLIST_CODECS();
  // The helper's device: an OS version the extension fits, and the SDK's Glimmet point.
  fs::create_directories(fs::path(SentiqPropertiesPath()).parent_path());
  ASSERT_TRUE(PlistWriteFile(PlistValue(PlistDictionary{{"ProductVersion", "14.0"}}), SentiqPropertiesPath(),
                             PlistFormat::XML, nullptr));
  extension_test::WriteExtensionPoint(extension_test::kGlimmet, PlistValue(PlistDictionary()));
  BundleSpec glimmetExtension{.name = "G.appex", .identifier = "com.example.both.g",
                              .extraInfo = extension_test::AppexInfo(extension_test::kGlimmet)};
  std::string app =
      install("com.example.both", {.name = "A.app", .identifier = "com.example.both", .plugIns = {glimmetExtension}});
  WriteBundle({.name = "One.app", .identifier = "com.example.both.one", .extraInfo = wearableInfo()},
              app + "/PlugIns/G.appex");
  WriteBundle({.name = "W.app", .identifier = "com.example.both.two", .extraInfo = wearableInfo()}, app + "/Dovik");
  ready();
  for (bool onlyV1 : {false, true}) {
    SCOPED_TRACE(onlyV1 ? "only 1.0" : "2.0 else 1.0");
    const std::string d = snapshots_ + (onlyV1 ? "/One" : "/Two");
    TNErrorRef error;
    std::optional<PlistDictionary> result = snapshot("com.example.both", d, onlyV1, false, &error);
    ASSERT_TRUE(result) << (error ? error->description() : "no error");
    EXPECT_EQ(*result->string(kTNGlimmetSnapshotBundleIdentifierKey),
              onlyV1 ? "com.example.both.one" : "com.example.both.two");
    EXPECT_TRUE(exists(d + (onlyV1 ? "/Payload/One.app/Info.plist" : "/Payload/W.app/Info.plist")));
  }
}

}  // namespace
}  // namespace helpertest
