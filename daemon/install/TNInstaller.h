// One install request, from the client's package to installed bundles: the
// installer object, the staging of the client's item through the helper, the
// inspection of the package format, unpacking or moving it into "extracted",
// the data-protection fix-up of a moved tree, finding the bundles, taking a
// termination assertion per bundle and write-locking their identifiers; then
// the choice of an installable per bundle, the six stages of each in run
// order with their transaction-log entries, progress and timings, the
// receipt, and the release of all of it on every path out of a run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/install/TNApplicationTerminationAssertion.h"
#include "daemon/install/TNInstallable.h"
#include "daemon/install/TNProgressSink.h"
#include "library/bundles/TNExecutableBundle.h"
#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// The receipt's one key: the registration records of what the run installed.
inline constexpr const char* kTNInstallResultInstalledAppInfoArrayKey = "InstalledAppInfoArray";

// The name of the directory inside the per-install directory that holds the
// unpacked or moved package.
inline constexpr const char* kTNExtractedDirectoryName = "extracted";
// Prefix of a bundle's delta-update manifest inside "extracted".
inline constexpr const char* kTNDeltaManifestPrefix = "com.corvane.deltainstallcommands.";
// Set on an item whose download did not finish.
inline constexpr const char* kTNIncompleteExtractionAttributeName = "com.corvane.drossel.incomplete_extraction";
// Every extended attribute the daemon keeps on bundles starts with this.
inline constexpr const char* kTNDaemonAttributePrefix = "com.corvane.tavrind.";

class TNInstaller : public std::enable_shared_from_this<TNInstaller> {
 public:
  using ExecutableBundles = std::vector<std::shared_ptr<TNExecutableBundle>>;
  using Assertions = std::vector<std::shared_ptr<TNApplicationTerminationAssertion>>;

  // The factory the client connection calls: a new installer of this class.
  static std::shared_ptr<TNInstaller> installerForURL(const URL& url, const PlistDictionary& options,
                                                      const std::shared_ptr<TNProgressSink>& client);
  // initWithURL:options:forClient: only stores the three values. There is no
  // plain initialiser: an installer always has its package and client.
  TNInstaller(URL url, PlistDictionary options, std::shared_ptr<TNProgressSink> client);
  TNInstaller() = delete;
  // Releases what a run left behind: unlocks lockedIdentifiers and
  // invalidates outstandingTerminationAssertions.
  virtual ~TNInstaller();
  TNInstaller(const TNInstaller&) = delete;
  TNInstaller& operator=(const TNInstaller&) = delete;

  // --- Fields.
  TNPackageFormat packageFormat() const { return packageFormat_; }
  void setPackageFormat(TNPackageFormat format) { packageFormat_ = format; }
  const std::optional<PlistDictionary>& receipt() const { return receipt_; }
  const URL& installURL() const { return installURL_; }
  void setInstallURL(URL url) { installURL_ = std::move(url); }
  const PlistDictionary& options() const { return options_; }
  const std::shared_ptr<TNProgressSink>& client() const { return client_; }
  const URL& stagingRoot() const { return stagingRoot_; }
  void setStagingRoot(URL url) { stagingRoot_ = std::move(url); }
  const URL& stagingURL() const { return stagingURL_; }
  void setStagingURL(URL url) { stagingURL_ = std::move(url); }
  const std::optional<std::vector<std::shared_ptr<TNInstallable>>>& orderedInstallables() const {
    return orderedInstallables_;
  }
  void setOrderedInstallables(std::optional<std::vector<std::shared_ptr<TNInstallable>>> installables) {
    orderedInstallables_ = std::move(installables);
  }
  const std::optional<Assertions>& outstandingTerminationAssertions() const { return outstandingTerminationAssertions_; }
  const std::optional<std::vector<std::string>>& lockedIdentifiers() const { return lockedIdentifiers_; }
  uint64_t stagingTime() const { return stagingTime_; }
  void setStagingTime(uint64_t nanoseconds) { stagingTime_ = nanoseconds; }
  uint64_t waitingTime() const { return waitingTime_; }
  uint64_t preflightAndPatchTime() const { return preflightAndPatchTime_; }
  void setPreflightAndPatchTime(uint64_t nanoseconds) { preflightAndPatchTime_ = nanoseconds; }
  uint64_t verificationTime() const { return verificationTime_; }
  void setVerificationTime(uint64_t nanoseconds) { verificationTime_ = nanoseconds; }

  // --- The run.
  // Stages the package, unpacks it, picks an installable per bundle and runs
  // each through its six stages; on success receipt holds
  // {"InstalledAppInfoArray": [records]} (or {} when no installable returned
  // a record). Whatever happens, the locks, the termination assertions, the
  // installables and the per-install directory are released before it
  // returns, also when an exception leaves it. Call it once per installer.
  [[nodiscard]] bool performInstallationWithError(TNErrorRef* error);
  // Finds the package's bundles, refuses a package that names a blacklisted
  // identifier (unless "SkipBlacklist"), takes their termination assertions
  // and write locks, and fills orderedInstallables (VPN plug-ins first).
  // Virtual so that a test can stand its own installables in for the ones chosen.
  [[nodiscard]] virtual bool _discoverOrderedInstallablesWithError(TNErrorRef* error);
  // The transaction-log scenario of an installable: "Install (New)",
  // "Install (Upgrade)", "Install (Placeholder)", "Install (Placeholder
  // Upgrade)", "Install (Patch Upgrade)" or "Install (Parallel Placeholder)".
  static std::string _scenarioForInstallable(const TNInstallable& installable);

  // --- Progress, forwarded to the client.
  void _fireCallbackWithStatus(const std::string& status, uint32_t percentComplete);
  void _fireCallbackWithStatus(const std::string& status);
  // The callback a run gives each installable: it forwards to
  // _fireCallbackWithStatus and holds the installer weakly, so an installable
  // never keeps its installer alive.
  TNProgressBlock _progressBlockForInstallables();

  // --- The steps of a run, in order.
  // Has the helper move the client's item into a fresh per-install directory
  // owned by the daemon; installURL then names the staged item, and
  // stagingRoot its directory (so that a run that fails from here on removes it).
  [[nodiscard]] bool _takeOwnershipOfInstallableWithError(TNErrorRef* error);
  // Works out packageFormat and sets stagingRoot and stagingURL.
  [[nodiscard]] bool _setupPackageStateWithError(TNErrorRef* error);
  // Unpacks or moves the package into stagingURL, strips the daemon's own
  // attributes from what arrived and fixes the data protection of a moved tree.
  [[nodiscard]] bool _extractPackageWithError(TNErrorRef* error);
  // base + "com.corvane.deltainstallcommands." + identifier, as a file URL.
  static URL _manifestPathForBase(const URL& base, const std::string& identifier);
  // The "app" and "vpnplugin" bundles in the directory, in listing order.
  [[nodiscard]] std::optional<ExecutableBundles> _bundlesAtURL(const URL& directory, TNErrorRef* error);
  // One critical termination assertion per bundle; refused ones are skipped.
  void _acquireTerminationAssertionsForBundles(const ExecutableBundles& bundles);
  // Write-locks the bundles' identifiers (after their assertions).
  void _writeLockBundles(const ExecutableBundles& bundles);

  // --- Clean-up. Releases, in this order, the identifier locks, the
  // termination assertions, the installables and the per-install staging
  // directory; safe to call more than once.
  void _cleanUpAfterRun();
  // Runs _cleanUpAfterRun when the scope ends, also while an exception unwinds.
  class RunCleanup {
   public:
    explicit RunCleanup(TNInstaller& installer) : installer_(installer) {}
    ~RunCleanup() { installer_._cleanUpAfterRun(); }
    RunCleanup(const RunCleanup&) = delete;
    RunCleanup& operator=(const RunCleanup&) = delete;

   private:
    TNInstaller& installer_;
  };

 private:
  // The run between its clock reading and its clean-up; unfinished names the
  // installable whose "Begin" has no "End" yet.
  struct UnfinishedScenario;
  [[nodiscard]] bool _runWithError(uint64_t runStart, UnfinishedScenario& unfinished, TNErrorRef* error);
  // Code 7 when an identifier of the bundles is on the install blacklist.
  [[nodiscard]] static bool _checkBlacklistForBundles(const ExecutableBundles& bundles, TNErrorRef* error);
  // The installable of one bundle; false with the error when the package
  // cannot be installed.
  [[nodiscard]] bool _installableForBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                           bool placeholderPackage, bool downgradeToPlaceholder,
                                           std::shared_ptr<TNInstallable>* installable, TNErrorRef* error);
  void _unlockIdentifiers();
  void _invalidateTerminationAssertions();
  [[nodiscard]] bool _moveStagedItemAsideIfNamedLikeTheLayout(TNErrorRef* error);
  [[nodiscard]] bool _stripDaemonAttributesAtURL(const URL& url, TNErrorRef* error);
  // Whether the per-install directory is this process's user's alone.
  bool _stagingRootIsOurOwn() const;
  [[nodiscard]] bool _fixUpDataProtectionAtURL(const URL& url, TNErrorRef* error);

  TNPackageFormat packageFormat_ = 0;
  std::optional<PlistDictionary> receipt_;
  URL installURL_;
  const PlistDictionary options_;
  const std::shared_ptr<TNProgressSink> client_;
  URL stagingRoot_;
  URL stagingURL_;
  // The digests the archive copier took of the files it unpacked into
  // stagingURL_ (nullptr for a package that was not a zip archive).
  std::shared_ptr<KSVKnownFileDigests> extractedFileDigests_;
  std::optional<std::vector<std::shared_ptr<TNInstallable>>> orderedInstallables_;
  std::optional<Assertions> outstandingTerminationAssertions_;
  std::optional<std::vector<std::string>> lockedIdentifiers_;
  uint64_t stagingTime_ = 0;
  uint64_t waitingTime_ = 0;
  uint64_t preflightAndPatchTime_ = 0;
  uint64_t verificationTime_ = 0;
  // The staged item's name as it was at the client (a bundle directory keeps it).
  std::string packageName_;
};
