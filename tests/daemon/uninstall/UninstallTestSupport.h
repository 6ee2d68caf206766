// Shared set-up of the uninstaller tests: a device root with a recent
// app-sync directory and an empty uninstalled-app list, the stand-ins put back
// to their defaults, and a run of one uninstaller.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "daemon/uninstall/TNUninstalledAppList.h"
#include "daemon/uninstall/TNUninstaller.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/holdara/Holdara.h"
#include "platform/installlog/InstallTransactionLog.h"
#include "platform/notify/SystemNotification.h"
#include "platform/vitrel/Vitrel.h"
#include "platform/vpn/VPNSessionControl.h"
#include "tests/InstalledAppSupport.h"
#include "tests/TestSupport.h"

namespace uninstalltest {

// Makes the current device root ready for one uninstall scenario.
inline void PrepareDeviceRoot() {
  TNGlobalConfiguration::resetSharedInstanceForTesting();
  // App extensions are listed only on a device whose version is known.
  SentiqResetForTesting();
  SentiqSetAnswerForTesting("ProductVersion", "14.0");
  std::filesystem::create_directories(TNDevicePath("/var/mobile/Library/ApplicationSync"));
  // The shared list may still hold what an earlier root's file held.
  auto list = TNUninstalledAppList::sharedList();
  list->removeIdentifiers(list->uninstalledDictionary().keys());
}

inline void ResetStandIns() {
  HDMContainerManager::defaultManager()->waitForPendingWorkForTesting();
  HDMContainerManager::defaultManager()->setTestHook(nullptr);
  VitrelHoldAnswersForTesting(false);
  VitrelDrainForTesting();
  VitrelSetModeForTesting(VitrelTestMode::Grant);
  VPNSessionResetForTesting();
  TNUninstaller::setWaitLimitForTesting(std::nullopt);
  SentiqResetForTesting();
}

class UninstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStandIns();
    PrepareDeviceRoot();
  }
  void TearDown() override {
    ResetStandIns();
    TNGlobalConfiguration::resetSharedInstanceForTesting();
  }

  ScopedDeviceRoot root_;
};

// Runs one uninstaller over the identifiers; answers it (its receipt, if any,
// is then set).
inline std::shared_ptr<TNUninstaller> Uninstall(std::vector<std::string> identifiers, PlistDictionary options = {},
                                                std::shared_ptr<TNProgressSink> client = nullptr) {
  auto uninstaller = TNUninstaller::uninstallerForIdentifiers(std::move(identifiers), std::move(options), client);
  TNErrorRef error;
  EXPECT_TRUE(uninstaller->performUninstallationWithError(&error)) << (error ? error->description() : "");
  return uninstaller;
}

// The receipt's bundle identifiers, in order.
inline std::vector<std::string> ReceiptIdentifiers(const TNUninstaller& uninstaller) {
  std::vector<std::string> out;
  const PlistArray* entries =
      uninstaller.receipt() ? uninstaller.receipt()->array(kTNUninstallResultRemovedAppInfoArrayKey) : nullptr;
  for (const PlistValue& entry : entries ? *entries : PlistArray()) {
    const std::string* id = entry.dictionary() ? entry.dictionary()->string(kTNUninstallResultBundleIdentifierKey) : nullptr;
    out.push_back(id ? *id : "?");
  }
  return out;
}

// The transaction-log steps recorded for the identifier, as "scenario/description/YES|NO".
inline std::vector<std::string> LogSteps(const std::string& identifier) {
  std::vector<std::string> out;
  for (const InstallTransactionLogEntry& entry : InstallTransactionLogReadEntries())
    if (entry.bundleIdentifier == identifier)
      out.push_back(entry.scenario + "/" + entry.description + "/" + (entry.success ? "YES" : "NO"));
  return out;
}

inline size_t DeletionNotificationCount() {
  size_t n = 0;
  for (const std::string& name : SystemNotificationPostedNames())
    if (name == kTNApplicationDeletionCompleteNotification) ++n;
  return n;
}

// Whether a captured log line holds the text (error values are logged with
// their source line in front).
inline bool Logged(const ScopedLogCapture& log, const std::string& text) {
  for (const std::string& message : log.messages())
    if (message.find(text) != std::string::npos) return true;
  return false;
}

inline bool Listed(const std::string& identifier) {
  return TNUninstalledAppList::sharedList()->uninstalledDictionary().contains(identifier);
}

}  // namespace uninstalltest
