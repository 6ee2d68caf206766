// One uninstall request: a list of bundle identifiers and the options that
// say what of each goes (the whole app, only its user data, only a
// placeholder, only a parallel placeholder), the write locks held for the
// whole request, one termination assertion per removed app, the progress
// reports, the transaction-log steps and the receipt.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/install/TNProgressSink.h"
#include "platform/foundation/TNError.h"
#include "platform/plist/PlistValue.h"

class TNApplicationTerminationAssertion;
class TNBundleContainer;
class TNContainer;
class TNExecutableBundle;

// The options; each counts only when its value is the boolean true (a number
// equal to 1).
inline constexpr const char* kTNUninstallUserDataOnlyKey = "UserDataOnly";
inline constexpr const char* kTNUninstallPlaceholderKey = "Placeholder";
inline constexpr const char* kTNUninstallParallelPlaceholderOnlyIfExistsKey = "ParallelPlaceholderOnlyIfExists";
inline constexpr const char* kTNUninstallParallelPlaceholderKey = "UninstallParallelPlaceholder";
inline constexpr const char* kTNUninstallPlaceholdersOnlyKey = "UninstallPlaceholdersOnly";

// The receipt: {"UninstalledAppInfoArray": [{"ZCBundleIdentifier": id}, ...]}.
inline constexpr const char* kTNUninstallResultRemovedAppInfoArrayKey = "UninstalledAppInfoArray";
inline constexpr const char* kTNUninstallResultBundleIdentifierKey = "ZCBundleIdentifier";

// Transaction-log scenarios of an uninstall.
inline constexpr const char* kTNUninstallApplicationScenario = "Uninstall (Application)";
inline constexpr const char* kTNUninstallUserStuffScenario = "Uninstall (User Stuff)";
inline constexpr const char* kTNUninstallPlaceholderScenario = "Uninstall (Placeholder)";
inline constexpr const char* kTNUninstallParallelPlaceholderScenario = "Uninstall (ParallelPlaceholder)";

// Posted once the containers of a removed app have been deleted.
inline constexpr const char* kTNApplicationDeletionCompleteNotification =
    "com.corvane.mobile.application_deletion_complete";

// How long a removal waits for a VPN plug-in's sessions to stop, for the
// destroy of a built-in app's placeholder container and for the deletion of
// an app's containers before it counts as not done.
inline constexpr std::chrono::seconds kTNUninstallWaitLimit{120};

class TNUninstaller : public std::enable_shared_from_this<TNUninstaller> {
 public:
  // A new uninstaller of this class; client may be null (no progress then).
  static std::shared_ptr<TNUninstaller> uninstallerForIdentifiers(std::vector<std::string> identifiers,
                                                                  PlistDictionary options,
                                                                  std::shared_ptr<TNProgressSink> client);
  // initWithIdentifiers:options:forClient: stores the three values.
  TNUninstaller(std::vector<std::string> identifiers, PlistDictionary options,
                std::shared_ptr<TNProgressSink> client);
  virtual ~TNUninstaller();
  TNUninstaller(const TNUninstaller&) = delete;
  TNUninstaller& operator=(const TNUninstaller&) = delete;

  // Removes what the options ask for, identifier by identifier. Fails only
  // for an illegal option combination (code 25), before anything is locked;
  // a failure of one identifier is logged and recorded in its "End" step.
  // A thrown exception leaves with the locks and the assertion released and
  // no receipt set.
  [[nodiscard]] bool performUninstallationWithError(TNErrorRef* error);

  // Set at the end of a run that got past the option check.
  const std::optional<PlistDictionary>& receipt() const { return receipt_; }
  const std::vector<std::string>& identifiers() const { return identifiers_; }
  const PlistDictionary& options() const { return options_; }
  const std::shared_ptr<TNProgressSink>& client() const { return client_; }
  uint32_t percentComplete() const { return percentComplete_; }
  void setPercentComplete(uint32_t percent) { percentComplete_ = percent; }

  // Raises percentComplete to the percent when that is higher, then sends
  // {"Status", "PercentComplete"} to the client.
  void _fireCallbackWithStatus(const std::string& status, uint32_t percentComplete);
  void _fireCallbackWithStatus(const std::string& status);

  // Empties the data containers of the app, its own VPN plug-ins and its app
  // extensions; the first failure stops and is returned.
  [[nodiscard]] bool _uninstallUserStuffForIdentifier(const std::string& identifier, TNErrorRef* error);
  // Removes the app: its own VPN plug-ins' sessions are stopped, then every
  // container of it is deleted and the deletion waited for. The receipt
  // entries of the removed bundles once the deletion succeeded; nothing (with
  // the error) when it failed, timed out, or a VPN plug-in did not stop, in
  // which case no entry is made and the uninstalled-app list is left alone.
  std::optional<PlistArray> _uninstallBundleWithIdentifier(const std::string& identifier, TNErrorRef* error);

  // Of the containers of the app, those to act on: a VPN plug-in that the app
  // names is kept, with its data, unless it is the app's own (signed by the
  // same signer, or of the same team).
  std::vector<std::shared_ptr<TNContainer>> _containersOwnedByApp(
      const std::string& identifier, const std::vector<std::shared_ptr<TNContainer>>& containers);
  // Whether the plug-in belongs to the app: both have a signed identity (not
  // ad hoc, not a placeholder's fixed one) and share the signer (identity and
  // organisation) or the team (the application identifier's prefix).
  static bool _VPNPluginBelongsToApp(TNExecutableBundle& app, TNExecutableBundle& plugin);

  // The bound of each wait (kTNUninstallWaitLimit unless a test set one).
  static std::chrono::nanoseconds waitLimit();
  static void setWaitLimitForTesting(std::optional<std::chrono::nanoseconds> limit);

 private:
  bool _optionIsSet(const char* key) const;
  // Removes what the options ask for of one identifier and records its
  // "End" step; receipt entries go to entries.
  void _uninstallIdentifier(const std::string& identifier, const std::set<std::string>& builtInIdentifiers,
                            PlistArray& entries);
  // The parallel placeholder of a found app: true when it was removed;
  // *tried says whether a removal was attempted.
  bool _removeParallelPlaceholder(const std::string& identifier, const std::shared_ptr<TNBundleContainer>& container,
                                  bool wholeContainer, bool* tried);
  bool _stopVPNPluginWithIdentifier(const std::string& pluginIdentifier, TNErrorRef* error);

  std::optional<PlistDictionary> receipt_;
  const std::vector<std::string> identifiers_;
  const PlistDictionary options_;
  const std::shared_ptr<TNProgressSink> client_;
  uint32_t percentComplete_ = 0;
  // The assertion of the identifier being removed; invalidated when its
  // removal ends, or when an exception passes.
  std::shared_ptr<TNApplicationTerminationAssertion> currentAssertion_;
};
