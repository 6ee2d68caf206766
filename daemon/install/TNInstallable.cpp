// The installable base: its preflight and its description.
#include "daemon/install/TNInstallable.h"

#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/foundation/Format.h"

// Stores the values the install stages share and supplies the base's preflight and its text form
// for logs. Preflight works on the bundle's tree and then hands over to the virtual patch step, so
// a derived class can add its patching without repeating the ownership work.
TNInstallable::TNInstallable(std::shared_ptr<TNBundle> bundle, URL stagingRootURL, TNPackageFormat packageFormat,
                             PlistDictionary userOptions)
    : packageFormat_(packageFormat), userOptions_(std::move(userOptions)), stagingRootURL_(std::move(stagingRootURL)),
      bundle_(std::move(bundle)) {}

TNInstallable::~TNInstallable() = default;

// The patch step runs only once ownership is settled; a failure there returns at once with the
// file manager's error. Without a bundle, an empty URL is passed on.
bool TNInstallable::performPreflightWithError(TNErrorRef* error) {
  std::shared_ptr<TNGlobalConfiguration> config = TNGlobalConfiguration::sharedInstance();
  URL bundleURL = bundle_ ? bundle_->bundleURL() : URL();
  if (!TNFileManager::defaultManager()->standardizeOwnershipAtURL(bundleURL, config->uid(), config->gid(), true,
                                                                  false, error))
    return false;
  return applyPatchWithError(error);
}

// Missing pieces are formatted as null, and so is an empty identifier. With identifier
// "com.example.app", version "7" and short version "1.2", the base gives "<TNInstallable
// ID=com.example.app; Version=7, ShortVersion=1.2>"; className is virtual, so a derived class
// shows its own name.
std::string TNInstallable::description() const {
  const PlistDictionary* info = bundle_ ? bundle_->infoPlistSubset() : nullptr;
  const PlistValue* version = info ? info->find("ZCBundleVersion") : nullptr;
  const PlistValue* shortVersion = info ? info->find("ZCBundleShortVersionString") : nullptr;
  std::string identifier = bundle_ ? bundle_->identifier() : std::string();
  auto orNil = [](const PlistValue* value) { return value ? TNFormatArg(*value) : TNFormatArg(nullptr); };
  return TNFormatV("<%@ ID=%@; Version=%@, ShortVersion=%@>",
                   {TNFormatArg(className()), identifier.empty() ? TNFormatArg(nullptr) : TNFormatArg(identifier),
                    orNil(version), orNil(shortVersion)});
}
