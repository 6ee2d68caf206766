// The delta-update installable: its initialiser, the patch step that rebuilds
// the staged bundle from the installed app, and its verification counter.
#include "daemon/install/TNInstallableBundlePatch.h"

#include <vector>

#include "library/base/TNErrors.h"
#include "library/base/TNUtilities.h"
#include "library/delta/delta_update.h"
#include "platform/log/Syslane.h"
#include "platform/tallix/Tallix.h"

namespace {

constexpr const char* kInitFunction =
    "-[TNInstallableBundlePatch initWithBundle:inStagingRoot:packageFormat:userOptions:manifestURL:"
    "existingBundleContainer:error:]";
constexpr const char* kApplyPatchFunction = "-[TNInstallableBundlePatch applyPatchWithError:]";

// Names both the installed file whose digest identifies the patch source and the entry looked for
// in the manifest; the two must stay the same file.
constexpr const char* kInfoPlistName = "Info.plist";
constexpr const char* kPackageTypeOption = "PackageType";
constexpr const char* kDeveloperPackageType = "Developer";

// A missing bundle, a missing plist subset and a missing key all reach TNStringifyObject as null,
// so callers need no tests of their own for these cases.
std::optional<std::string> versionString(const TNBundle* bundle, const char* key) {
  const PlistDictionary* info = bundle ? bundle->infoPlistSubset() : nullptr;
  return TNStringifyObject(info ? info->find(key) : nullptr);
}

// The pointer borrows the optional's storage. It is used on members of the installable, which
// outlive the calls the pointer is passed to.
const char* textOrNull(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

}  // namespace

// Refuses to build an installable that could not patch: applyPatchWithError dereferences the
// existing container without a test. Whether that container holds a bundle is left for
// applyPatchWithError to find out. On refusal the result is null and the error is set.
std::shared_ptr<TNInstallableBundlePatch> TNInstallableBundlePatch::initWithBundle(
    std::shared_ptr<TNExecutableBundle> bundle, URL stagingRootURL, TNPackageFormat packageFormat,
    PlistDictionary userOptions, URL manifestURL, std::shared_ptr<TNBundleContainer> existingBundleContainer,
    TNErrorRef* error) {
  // The container is tested first.
  const char* missing = !existingBundleContainer ? "No installed app container supplied for patch update."
                        : manifestURL.empty()    ? "No manifest supplied for patch update."
                                                 : nullptr;
  if (missing) {
    TNSetError(error, _CreateAndLogError(kInitFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr, "%s",
                                         missing));
    return nullptr;
  }
  return std::make_shared<TNInstallableBundlePatch>(Passkey{}, std::move(bundle), std::move(stagingRootURL),
                                                    packageFormat, std::move(userOptions), std::move(manifestURL),
                                                    std::move(existingBundleContainer));
}

// The bundle and the existing container are copied into the base class, not moved, because the
// version members initialised after it still read these parameters. Moving them would leave null
// pointers, and versionString would quietly yield no versions for the patch and its counters.
TNInstallableBundlePatch::TNInstallableBundlePatch(Passkey, std::shared_ptr<TNExecutableBundle> bundle,
                                                   URL stagingRootURL, TNPackageFormat packageFormat,
                                                   PlistDictionary userOptions, URL manifestURL,
                                                   std::shared_ptr<TNBundleContainer> existingBundleContainer)
    : TNInstallableBundle(bundle, std::move(stagingRootURL), packageFormat, std::move(userOptions),
                          existingBundleContainer),
      existingBundleVersion_(versionString(existingBundleContainer ? existingBundleContainer->bundle().get() : nullptr,
                                           "ZCBundleVersion")),
      existingBundleShortVersion_(versionString(
          existingBundleContainer ? existingBundleContainer->bundle().get() : nullptr, "ZCBundleShortVersionString")),
      updatedBundleVersion_(versionString(bundle.get(), "ZCBundleVersion")),
      updatedBundleShortVersion_(versionString(bundle.get(), "ZCBundleShortVersionString")),
      manifestURL_(std::move(manifestURL)) {}

// Identifies the installed app by its versions and Info.plist digest, then has the staged bundle
// rebuilt in place from the installed one under the manifest. An empty manifest counts as nothing
// to do and succeeds.
bool TNInstallableBundlePatch::applyPatchWithError(TNErrorRef* error) {
  if (manifestURL_.empty()) return true;
  _reportProgress("PatchingApplication", 35);
  const std::string identifier = bundle()->identifier();
  TNLog(kSyslaneLevelNotice, kApplyPatchFunction, "Attempting patch update of %@ from %@ (%@) to %@ (%@)", identifier,
        existingBundleVersion_, existingBundleShortVersion_, updatedBundleVersion_, updatedBundleShortVersion_);

  const std::shared_ptr<TNExecutableBundle> installed = existingBundleContainer()->bundle();
  // Without an installed bundle the container's URL takes its place, which gives the error below a
  // path to name. The test for a null bundle there ends the step, so the later uses of the
  // installed bundle need none.
  const URL installedURL = installed ? installed->bundleURL() : existingBundleContainer()->containerURL();
  const URL infoPlistURL = installedURL.URLByAppendingPathComponent(kInfoPlistName);
  std::optional<std::string> digest = TNCreateSHA256Digest(infoPlistURL);
  if (!digest || !installed) {
    PlistDictionary extra = TNLegacyInfo("PackagePatchFailed");
    TNSetError(error, _CreateAndLogError(kApplyPatchFunction, __LINE__, TNInstallerErrorDomain, 8, nullptr, &extra,
                                         "Failed to get Info.plist hash for %@", infoPlistURL));
    return false;
  }

  std::optional<PlistArray> devices = installed->supportedDevices();
  if (devices) {
    PlistValue list(*devices);
    // Has to come before the names are collected, since that loop dereferences each string()
    // result without a test.
    if (!TNArrayContainsOnlyClass(&list, PlistValue::Type::String)) {
      PlistDictionary extra = TNLegacyInfo("InvalidSupportedDevices");
      TNSetError(error, _CreateAndLogError(kApplyPatchFunction, __LINE__, TNInstallerErrorDomain, 87, nullptr, &extra,
                                           "Existing app's SupportedDevices Info.plist key does not contain only "
                                           "string values."));
      return false;
    }
  }
  std::vector<std::string> deviceNames;
  if (devices)
    for (const PlistValue& device : *devices) deviceNames.push_back(*device.string());

  const URL stagedURL = bundle()->bundleURL();
  // These strings are held in locals because the delta calls take bare character pointers, which
  // must stay valid through both calls.
  const std::string sourcePath = installedURL.path();
  const std::string destinationPath = stagedURL.path();
  const std::string manifestPath = manifestURL_.path();
  const char* version = textOrNull(existingBundleVersion_);
  const char* shortVersion = textOrNull(existingBundleShortVersion_);
  // No key at all is passed as null, while a key with an empty list is passed as a pointer to an
  // empty vector.
  const std::vector<std::string>* supported = devices ? &deviceNames : nullptr;

  // Held over both the manifest query and the copy, and cleared before either result is examined.
  // An early return put in between would leave the assertion in place.
  TNAssertHighResourceUsage();
  // The staged bundle object has read the delta's own Info.plist, and every
  // check after this step reads that view: a patch of it would make the
  // installed Info.plist another one than the one checked.
  bool patchesInfoPlist = false;
  (void)delta_manifest_has_command(manifestPath.c_str(), version, shortVersion, digest->c_str(), supported, '^',
                                   kInfoPlistName, &patchesInfoPlist);
  // The copy is not started when the manifest patches the Info.plist. The executable's path is a
  // temporary that lives until this whole expression ends, which covers the call.
  bool copied = !patchesInfoPlist &&
                hardlink_copy_hierarchy(sourcePath.c_str(), destinationPath.c_str(), manifestPath.c_str(), version,
                                        shortVersion, digest->c_str(), installed->executableURL().path().c_str(),
                                        supported, nullptr);
  TNClearResourceAssertion();

  // Must be tested before the copy's result: a refused patch leaves copied false as well, and
  // would otherwise be reported and counted as a failed copy.
  if (patchesInfoPlist) {
    PlistDictionary extra = TNLegacyInfo("PackagePatchFailed");
    TNSetError(error, _CreateAndLogError(kApplyPatchFunction, __LINE__, TNInstallerErrorDomain, 8, nullptr, &extra,
                                         "Delta patch for %@ patches its Info.plist (manifest %@); a delta must carry "
                                         "the whole Info.plist",
                                         identifier, manifestPath));
    return false;
  }
  if (!copied) {
    PlistDictionary extra = TNLegacyInfo("PackagePatchFailed");
    TNSetError(error, _CreateAndLogError(kApplyPatchFunction, __LINE__, TNInstallerErrorDomain, 8, nullptr, &extra,
                                         "Could not hardlink copy %@ to %@ with manifest %@", sourcePath,
                                         destinationPath, manifestPath));
    // Counted per identifier and version pair, and just for a copy that failed; the earlier
    // refusals return without touching this counter.
    TallixAddValueForScalarKey(
        TNFormat(kTNPatchFailCounterFormat, identifier, existingBundleVersion_, updatedBundleVersion_), 1);
    return false;
  }
  return true;
}

// Adds a counter to the base class's verification and leaves its outcome unchanged: the error is
// caught in a local and handed on after counting. A PackageType of exactly "Developer" is not
// counted; a missing one or any other text is.
bool TNInstallableBundlePatch::performVerificationWithError(TNErrorRef* error) {
  TNErrorRef verificationError;
  if (TNInstallableBundle::performVerificationWithError(&verificationError)) return true;
  const std::string* packageType = userOptions().string(kPackageTypeOption);
  if (!packageType || *packageType != kDeveloperPackageType) {
    TallixAddValueForScalarKey(TNFormat(kTNPatchVerifyFailCounterFormat, bundle()->identifier(),
                                        existingBundleVersion_, updatedBundleVersion_),
                               1);
  }
  TNSetError(error, verificationError);
  return false;
}
