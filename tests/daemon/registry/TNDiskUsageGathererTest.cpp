// The disk-usage gatherer over an app installed by hand through the
// container model (a real bundle with an app extension and a VPN plug-in, its
// data containers and a group container): which container counts for which
// kind, the options, the identifiers it skips or leaves out, and its locks.
#include "daemon/registry/TNDiskUsageGatherer.h"

#include <future>
#include <thread>

#include "library/base/TNErrors.h"
#include "library/base/installation_locks.h"
#include "platform/holdara/Holdara.h"
#include "tests/BundleTestSupport.h"
#include "tests/PlistLookupSupport.h"
#include "tests/TestSupport.h"
#include "tests/library/bundles/ExtensionTestSupport.h"

using namespace plist_lookup;

namespace {

using bundle_test::BundleSpec;
using bundle_test::WriteBundle;
using bundle_test::WriteFile;

constexpr const char* kApp = "com.example.app";

// The extension fixture's device (OS 14.0, the SDK's extension points).
class TNDiskUsageGathererTest : public extension_test::ExtensionTest {
 protected:
  // A live container of the class with a file of the size in it.
  std::shared_ptr<HDMContainer> live(HDMContainerClass cls, const std::string& identifier, size_t bytes) {
    auto c = HDMContainerWithIdentifier(cls, identifier, true, nullptr, nullptr);
    EXPECT_TRUE(c);
    if (c && bytes) WriteFile(c->url().path() + "/payload", std::string(bytes, 'x'));
    return c;
  }
  static uint64_t figure(const std::shared_ptr<HDMContainer>& c) { return c->diskUsageWithError(nullptr); }

  // The app "com.example.app": its bundle (with the extension ".e" and the
  // VPN plug-in ".vpn" declared), the plug-in's bundle container, the data
  // containers of all three and the group "group.example" of the app.
  void installApp() {
    bundle_ = live(kHDMAppBundleClass, kApp, 0);
    WriteBundle({.name = "A.app", .identifier = kApp, .extraInfo = {{"VPNPlugin", PlistArray{"com.example.app.vpn"}}},
                 .plugIns = {BundleSpec{.name = "E.appex", .identifier = "com.example.app.e",
                                        .extraInfo = extension_test::AppexInfo(extension_test::kPlain)}}},
                bundle_->url().path());
    vpnBundle_ = live(kHDMVPNPluginBundleClass, "com.example.app.vpn", 3000);
    WriteBundle({.name = "V.vpnplugin", .identifier = "com.example.app.vpn"}, vpnBundle_->url().path());
    appData_ = live(kHDMAppDataClass, kApp, 20000);
    vpnData_ = live(kHDMVPNPluginDataClass, "com.example.app.vpn", 7000);
    extensionData_ = live(kHDMExtaraPluginDataClass, "com.example.app.e", 50000);
    PlistDictionary record{{"com.corvane.Holdara.Entitlements",
                            PlistDictionary{{"com.corvane.security.application-groups", PlistArray{"group.example"}}}}};
    ASSERT_EQ(container_set_code_signing_info_for_identifier(kApp, PlistValue(record), PlistValue()), 1u);
    group_ = live(kHDMSharedDataClass, "group.example", 90000);
  }

  static std::optional<PlistDictionary> gather(const PlistArray& identifiers, const PlistDictionary* options,
                                               TNErrorRef* error = nullptr) {
    return TNDiskUsageGatherer::initWithIdentifiers(identifiers, options)->gatherUsageInfoWithError(error);
  }

  std::shared_ptr<HDMContainer> bundle_, vpnBundle_, appData_, vpnData_, extensionData_, group_;
};

// With every kind asked: the bundle containers are static, the data
// containers of the app, its plug-in and its extension dynamic, the group
// container only shared; the keys come in that order.
TEST_F(TNDiskUsageGathererTest, EachContainerCountsForItsKind) {
  installApp();
  PlistDictionary all{{"StaticDiskUsage", true}, {"DynamicDiskUsage", true}, {"SharedDiskUsage", true}};
  TNErrorRef error;
  std::optional<PlistDictionary> result = gather(PlistArray{kApp}, &all, &error);
  ASSERT_TRUE(result) << error->description();
  const PlistDictionary* usage = result->dictionary(kApp);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->keys(), (std::vector<std::string>{"StaticDiskUsage", "DynamicDiskUsage", "SharedDiskUsage"}));
  EXPECT_EQ(UInt64At(usage, {"StaticDiskUsage"}), figure(bundle_) + figure(vpnBundle_));
  EXPECT_EQ(UInt64At(usage, {"DynamicDiskUsage"}),
            figure(appData_) + figure(vpnData_) + figure(extensionData_));
  EXPECT_EQ(UInt64At(usage, {"SharedDiskUsage"}), figure(group_));
  EXPECT_GT(figure(group_), 90000u);
}

// Only the asked kinds are reported; an option counts only as a number that
// is true; asking for nothing is code 25.
TEST_F(TNDiskUsageGathererTest, OptionsChooseTheKinds) {
  installApp();
  struct Case {
    const char* name;
    std::optional<PlistDictionary> options;
    std::vector<std::string> keys;  // empty: code 25
  };
  const std::vector<Case> cases = {
      {"static", PlistDictionary{{"StaticDiskUsage", true}}, {"StaticDiskUsage"}},
      {"dynamic as 1", PlistDictionary{{"DynamicDiskUsage", 1}}, {"DynamicDiskUsage"}},
      {"shared and a false static",
       PlistDictionary{{"SharedDiskUsage", true}, {"StaticDiskUsage", false}}, {"SharedDiskUsage"}},
      {"a string is not a number", PlistDictionary{{"StaticDiskUsage", "YES"}}, {}},
      {"all false",
       PlistDictionary{{"StaticDiskUsage", false}, {"DynamicDiskUsage", false}, {"SharedDiskUsage", false}}, {}},
      {"no options", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TNErrorRef error;
    std::optional<PlistDictionary> result = gather(PlistArray{kApp}, c.options ? &*c.options : nullptr, &error);
    if (c.keys.empty()) {
      EXPECT_FALSE(result);
      EXPECT_THAT(error, HasDomainAndCode(TNInstallerErrorDomain, 25));
      EXPECT_THAT(error, HasDescription("No usage type to fetch specified."));
      continue;
    }
    ASSERT_TRUE(result) << error->description();
    ASSERT_TRUE(result->dictionary(kApp));
    EXPECT_EQ(result->dictionary(kApp)->keys(), c.keys);
  }
  PlistDictionary shared{{"SharedDiskUsage", true}};
  EXPECT_EQ(UInt64At(gather(PlistArray{kApp}, &shared), {kApp, "SharedDiskUsage"}), figure(group_));
}

// Members that are not strings are skipped, group containers are not even
// looked up when shared usage is not asked, an app that is not installed
// reports zeros, one whose containers cannot be listed (the container manager
// refuses an empty identifier) is left out (logged)
// while the others are reported, and a duplicate gives one entry.
TEST_F(TNDiskUsageGathererTest, IdentifiersSkippedOrLeftOut) {
  installApp();
  // Looking a group container up makes its structure again: without shared
  // usage asked, none is looked up.
  std::filesystem::remove_all(group_->url().path() + "/Library");
  PlistDictionary options{{"StaticDiskUsage", true}, {"DynamicDiskUsage", true}};
  ScopedLogCapture logs;
  TNErrorRef error;
  std::optional<PlistDictionary> result =
      gather(PlistArray{kApp, 5, PlistDictionary{}, "com.example.absent", "", kApp}, &options, &error);
  ASSERT_TRUE(result) << error->description();
  EXPECT_EQ(result->keys(), (std::vector<std::string>{kApp, "com.example.absent"}));
  EXPECT_EQ(At(result, {"com.example.absent"}),
            PlistValue(PlistDictionary{{"StaticDiskUsage", uint64_t{0}}, {"DynamicDiskUsage", uint64_t{0}}}));
  bool logged = false;
  for (const std::string& m : logs.messages())
    logged |= m.rfind("Failed to get all containers for identifier  : ", 0) == 0;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(std::filesystem::exists(group_->url().path() + "/Library"));
}

// Identifiers are gathered one at a time under their own reading lock: while
// an install holds the second one, the gather waits for it, holding no lock
// of the first any more; it ends once the writer lets go.
TEST_F(TNDiskUsageGathererTest, WaitsForAWriterOfTheIdentifierAlone) {
  installApp();
  live(kHDMAppBundleClass, "com.example.other", 4000);
  PlistDictionary options{{"StaticDiskUsage", true}};
  std::promise<void> waiting;
  std::atomic<bool> told{false};
  TNSetLockWaitHookForTesting([&](TNLockWait wait, const std::string& identifier) {
    if (wait == TNLockWait::IdentifierForReading && identifier == "com.example.other" && !told.exchange(true))
      waiting.set_value();
  });
  lock_identifier_for_writing("com.example.other");
  std::optional<PlistDictionary> result;
  std::atomic<bool> done{false};
  std::thread gatherer([&] {
    result = gather(PlistArray{kApp, "com.example.other"}, &options);
    done = true;
  });
  waiting.get_future().wait();
  TNInstallationLocksSnapshot held = TNInstallationLocksSnapshotForTesting();
  EXPECT_EQ(held.identifierReaderCount, 1) << "the first identifier is still read-locked";
  EXPECT_FALSE(done);
  unlock_identifier("com.example.other");
  gatherer.join();
  TNSetLockWaitHookForTesting(nullptr);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->keys(), (std::vector<std::string>{kApp, "com.example.other"}));
  TNInstallationLocksSnapshot after = TNInstallationLocksSnapshotForTesting();
  EXPECT_EQ(after.identifierReaderCount + after.identifierWriterCount, 0);
}

}  // namespace
