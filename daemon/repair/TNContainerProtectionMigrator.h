// On the data migrator's request: gives every built-in app and each of its
// app extensions a live data container with its data protection applied. It
// is a delegate of the file-system walk over the built-in, framework and
// disk-image directories, and runs inside that walk with the all-identifiers
// lock held.
#pragma once

#include <memory>

#include "daemon/registry/TNFilesystemScanner.h"

class TNContainerProtectionMigrator : public TNFilesystemScannerDelegate,
                                      public std::enable_shared_from_this<TNContainerProtectionMigrator> {
 public:
  // The walk leaves out the bundle containers of user apps and VPN plug-ins.
  static constexpr TNScanOptions kScanOptions =
      TNScanSystemApps | TNScanDiskImageApps | TNScanInternalApps | TNScanFrameworks | TNScanFundryApps;

  // Runs the walk (the object must be owned by a shared pointer). YES unless
  // a whole place could not be walked: then NO with the first such error,
  // after every other place was walked. A single bundle's problems are
  // logged and skipped.
  [[nodiscard]] bool createBuiltInAppContainersWithError(TNErrorRef* error);

  // The walk's callbacks. The container is not used.
  bool scanExecutableBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                            const std::shared_ptr<TNBundleContainer>& container, TNErrorRef* error) override;
  void errorOccurred(const TNErrorRef& error) override;

  // The data containers of one bundle and its extensions; NO only when the
  // extensions cannot be listed.
  [[nodiscard]] bool _setUpDataContainersForBundle(const std::shared_ptr<TNExecutableBundle>& bundle,
                                                   TNErrorRef* error);

 private:
  TNErrorRef firstPlaceError_;
};
