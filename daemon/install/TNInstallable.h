// The abstract base of one thing the installer installs: the bundle, where
// the package was unpacked, its format, the client's options and a progress
// callback, and the six stages the installer runs in order (preflight,
// verification, installation, postflight, finalize, registration records),
// each succeeding by default. The installables of bundles, delta patches and
// parallel placeholders derive from it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "library/bundles/TNBundle.h"
#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// The kind of a staged package, passed on unchanged to every installable.
using TNPackageFormat = uint8_t;
enum : TNPackageFormat {
  TNPackageFormatZipArchive = 1,       // a regular file that is not empty
  TNPackageFormatBundleDirectory = 2,  // a directory without "Payload": the directory is one bundle
  TNPackageFormatPayloadDirectory = 3, // a directory with a "Payload" entry
};

// Receives progress reports: a status and a percent.
using TNProgressBlock = std::function<void(const std::string& status, uint32_t percentComplete)>;

class TNInstallable : public std::enable_shared_from_this<TNInstallable> {
 public:
  // initWithBundle:inStagingRoot:packageFormat:userOptions:error: stores the
  // four values; the base never fails.
  TNInstallable(std::shared_ptr<TNBundle> bundle, URL stagingRootURL, TNPackageFormat packageFormat,
                PlistDictionary userOptions);
  virtual ~TNInstallable();
  TNInstallable(const TNInstallable&) = delete;
  TNInstallable& operator=(const TNInstallable&) = delete;

  TNPackageFormat packageFormat() const { return packageFormat_; }
  const PlistDictionary& userOptions() const { return userOptions_; }
  // The directory the package was unpacked into (the installer's "extracted").
  const URL& stagingRootURL() const { return stagingRootURL_; }
  const std::shared_ptr<TNBundle>& bundle() const { return bundle_; }
  void setBundle(std::shared_ptr<TNBundle> bundle) { bundle_ = std::move(bundle); }
  // Set by the installer before any stage runs, so stages call it untested.
  const TNProgressBlock& progressBlock() const { return progressBlock_; }
  void setProgressBlock(TNProgressBlock block) { progressBlock_ = std::move(block); }

  // Whether the stages may change the app's existing containers.
  virtual bool shouldModifyExistingContainers() const { return true; }
  // Called by the base preflight, not by the installer: nothing to patch here.
  [[nodiscard]] virtual bool applyPatchWithError(TNErrorRef* error) { return true; }
  // Standard ownership of the bundle tree (links that resolve outside the
  // bundle fail it), then applyPatchWithError.
  [[nodiscard]] virtual bool performPreflightWithError(TNErrorRef* error);
  [[nodiscard]] virtual bool performVerificationWithError(TNErrorRef* error) { return true; }
  [[nodiscard]] virtual bool performInstallationWithError(TNErrorRef* error) { return true; }
  [[nodiscard]] virtual bool postFlightInstallationWithError(TNErrorRef* error) { return true; }
  [[nodiscard]] virtual bool finalizeInstallationWithError(TNErrorRef* error) { return true; }
  // The registration records of what was installed; empty here.
  [[nodiscard]] virtual std::optional<PlistArray> lanvoraDictionariesWithError(TNErrorRef* error) {
    return PlistArray{};
  }

  // "<Class ID=identifier; Version=..., ShortVersion=...>".
  virtual std::string description() const;
  virtual const char* className() const { return "TNInstallable"; }

 private:
  TNPackageFormat packageFormat_;
  PlistDictionary userOptions_;
  URL stagingRootURL_;
  std::shared_ptr<TNBundle> bundle_;
  TNProgressBlock progressBlock_;
};
