// The walk over every place installed bundles live: app and VPN plug-in
// bundle containers, then the system, Fundry and internal app directories,
// the framework directories and the disk-image app directories. It hands each
// bundle to its delegate, holds the all-identifiers lock exclusively for the
// whole walk (so no install, uninstall or reader runs beside it), and reports
// the failure of a place or an item without stopping.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"

class TNBundleContainer;
class TNExecutableBundle;

// What a walk covers; higher bits are ignored.
using TNScanOptions = uint32_t;
enum : TNScanOptions {
  TNScanUserAppBundleContainers = 1,
  TNScanVPNPluginBundleContainers = 2,
  TNScanSystemApps = 4,
  TNScanDiskImageApps = 8,
  TNScanInternalApps = 16,
  TNScanFrameworks = 32,
  TNScanFundryApps = 64,
  TNScanEverything = 127,
};

class TNFilesystemScannerDelegate {
 public:
  virtual ~TNFilesystemScannerDelegate() = default;
  // One bundle; container is nil for bundles found in a directory.
  virtual bool scanExecutableBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                    const std::shared_ptr<TNBundleContainer>& container, TNErrorRef* error) = 0;
  // The failure of one place or one item.
  virtual void errorOccurred(const TNErrorRef& error) = 0;
  // Every place has been visited; the all-identifiers lock is still held.
  // Not called when an exception ends the walk.
  virtual void walkWillEnd() {}
};

class TNFilesystemScanner {
 public:
  static std::shared_ptr<TNFilesystemScanner> init() { return initWithScanOptions(TNScanEverything); }
  static std::shared_ptr<TNFilesystemScanner> initWithScanOptions(TNScanOptions options);

  std::shared_ptr<TNFilesystemScannerDelegate> delegate() const { return delegate_.lock(); }
  void setDelegate(const std::shared_ptr<TNFilesystemScannerDelegate>& delegate) { delegate_ = delegate; }
  TNScanOptions options() const { return options_; }

  // Runs the whole walk; always YES. An exception thrown below is logged and
  // passed on, the lock released all the same.
  bool performScanWithError(TNErrorRef* error);

  // Listing the bundle containers failed, or one of their items was skipped
  // or refused by the delegate.
  bool errorOccurredWhileScanningBundleContainers() const { return errorOccurredWhileScanningBundleContainers_; }
  // A built-in, framework or disk-image directory exists but could not be
  // listed: the walk saw none of its bundles.
  bool errorOccurredWhileScanningDirectories() const { return errorOccurredWhileScanningDirectories_; }

 private:
  explicit TNFilesystemScanner(TNScanOptions options) : options_(options) {}

  void _performScan(const std::shared_ptr<TNFilesystemScannerDelegate>& delegate);
  bool _scanBundleContainersWithError(const std::shared_ptr<TNFilesystemScannerDelegate>& delegate,
                                      TNErrorRef* error, bool* ignoredErrorOccurredOnOneOrMoreItems);
  bool _scanBundleContainerType(int32_t contentClass, const std::shared_ptr<TNFilesystemScannerDelegate>& delegate,
                                TNErrorRef* error, bool* ignoredErrorOccurredOnOneOrMoreItems);
  bool _scanAppsDirectory(const URL& directory, const std::shared_ptr<TNFilesystemScannerDelegate>& delegate,
                          TNErrorRef* error);
  bool _scanFrameworkDirectory(const URL& directory, const std::shared_ptr<TNFilesystemScannerDelegate>& delegate,
                               TNErrorRef* error);
  bool _scanFrameworksLocations(const std::shared_ptr<TNFilesystemScannerDelegate>& delegate);
  // Reports a failed directory to the delegate and remembers it.
  void _directoryFailed(const std::shared_ptr<TNFilesystemScannerDelegate>& delegate, const TNErrorRef& error);

  bool errorOccurredWhileScanningBundleContainers_ = false;
  bool errorOccurredWhileScanningDirectories_ = false;
  std::weak_ptr<TNFilesystemScannerDelegate> delegate_;
  TNScanOptions options_;
};
