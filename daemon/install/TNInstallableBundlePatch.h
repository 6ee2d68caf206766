// The installable of an upgrade delivered as a delta: the package holds only
// the new and changed files of the app and a delta-update manifest. Its
// preflight rebuilds the whole new bundle in the staging area from the
// installed app's files, driven by the manifest (unchanged files as hard
// links, changed ones patched from a binary patch), and from then on it is
// installed like a full bundle.
//
// The rebuilt bundle shares inodes with the installed app until finalize
// makes it live: no later stage may change one of its files in place. The
// stages that change a file's mode break it out of its link first
// (TNFileManager::breakHardLinkAtURL), so the installed app stays as it was
// when any stage fails.
//
// The staged bundle object read its Info.plist before the patch, and every
// check reads that view: a delta must carry the app's whole Info.plist, and
// one whose manifest patches it is refused before anything is linked.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "daemon/install/TNInstallableBundle.h"

// The counters of failed delta updates: bundle identifier, installed version,
// updated version.
inline constexpr const char* kTNPatchFailCounterFormat = "com.corvane.Tavrin.PatchFailCount.%@_[%@]_[%@]";
inline constexpr const char* kTNPatchVerifyFailCounterFormat = "com.corvane.Tavrin.PatchVerifyFailCount.%@_[%@]_[%@]";

class TNInstallableBundlePatch : public TNInstallableBundle {
  // Only initWithBundle makes one: the initialiser checks what the constructor takes.
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // initWithBundle:inStagingRoot:packageFormat:userOptions:manifestURL:existingBundleContainer:error:
  // The installable, or nil with code 4 when there is no installed app's
  // container or no manifest (an empty URL). The four version strings are
  // taken here, once.
  static std::shared_ptr<TNInstallableBundlePatch> initWithBundle(std::shared_ptr<TNExecutableBundle> bundle,
                                                                  URL stagingRootURL, TNPackageFormat packageFormat,
                                                                  PlistDictionary userOptions, URL manifestURL,
                                                                  std::shared_ptr<TNBundleContainer> existingBundleContainer,
                                                                  TNErrorRef* error);
  TNInstallableBundlePatch(Passkey, std::shared_ptr<TNExecutableBundle> bundle, URL stagingRootURL,
                           TNPackageFormat packageFormat, PlistDictionary userOptions, URL manifestURL,
                           std::shared_ptr<TNBundleContainer> existingBundleContainer);

  const char* className() const override { return "TNInstallableBundlePatch"; }

  const std::optional<std::string>& existingBundleVersion() const { return existingBundleVersion_; }
  const std::optional<std::string>& existingBundleShortVersion() const { return existingBundleShortVersion_; }
  const std::optional<std::string>& updatedBundleVersion() const { return updatedBundleVersion_; }
  const std::optional<std::string>& updatedBundleShortVersion() const { return updatedBundleShortVersion_; }
  const URL& manifestURL() const { return manifestURL_; }

  // Rebuilds the staged bundle from the installed app under the manifest;
  // the base preflight calls it after the ownership walk of the staged
  // bundle, before the bundle's own preflight checks.
  [[nodiscard]] bool applyPatchWithError(TNErrorRef* error) override;
  // The inherited verification; a failure is counted unless the package is
  // a developer's.
  [[nodiscard]] bool performVerificationWithError(TNErrorRef* error) override;

 private:
  const std::optional<std::string> existingBundleVersion_;
  const std::optional<std::string> existingBundleShortVersion_;
  const std::optional<std::string> updatedBundleVersion_;
  const std::optional<std::string> updatedBundleShortVersion_;
  const URL manifestURL_;
};
