// The bundle of one app extension: an "appex" directory in the "PlugIns" of an
// app (or, for a wearable app, in the "PlugIns" of its Glimmet extension). It
// knows its extension point, builds its effective Info.plist by filling in
// what it leaves out from the SDK's definition of that point, validates its
// own metadata, finds the Glimmet 1.0 app it may carry, and records its owning
// app in every data container it creates.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/bundles/TNExecutableBundle.h"

class TNEmbeddedDovikBundle;

class TNExtaraPluginBundle : public TNExecutableBundle {
 public:
  using TNExecutableBundle::TNExecutableBundle;
  using Bundles = std::vector<std::shared_ptr<TNExtaraPluginBundle>>;

  // The only way to make extensions: the children of parent in subDirectory,
  // each checked for its identifier prefix against overrideParentBundleID
  // when one is given (extensions nested in a Glimmet extension) instead of
  // the owning app's identifier.
  static std::optional<Bundles> bundlesInParentBundle(const TNBundle& parent,
                                                      const std::optional<std::string>& overrideParentBundleID,
                                                      const std::string& subDirectory, const Predicate& predicate,
                                                      TNErrorRef* error);
  static std::optional<Bundles> bundlesInParentBundle(const TNBundle& parent, const std::string& subDirectory,
                                                      const Predicate& predicate, TNErrorRef* error) {
    return bundlesInParentBundle(parent, std::nullopt, subDirectory, predicate, error);
  }
  // An extension always has an owning bundle: the forms that make a bundle
  // from a location alone are refused.
  static std::shared_ptr<TNExtaraPluginBundle> initWithBundleParentURL(const URL&, const std::optional<std::string>&,
                                                                       const std::string&, TNErrorRef*) = delete;
  static std::shared_ptr<TNExtaraPluginBundle> initWithBundleURL(const URL&, TNErrorRef*) = delete;
  static std::shared_ptr<TNExtaraPluginBundle> initWithBundleInDirectory(const URL&, const std::string&,
                                                                         TNErrorRef*) = delete;
  static std::shared_ptr<TNExtaraPluginBundle> bundleForURL(const URL&, TNErrorRef*) = delete;
  static std::shared_ptr<TNExtaraPluginBundle> initWithBundleInContainer(const std::shared_ptr<TNBundleContainer>&,
                                                                         const std::string&, TNErrorRef*) = delete;
  // Made one by one, an extension would miss its validation override.
  static std::shared_ptr<TNExtaraPluginBundle> initWithParentBundle(const TNBundle&, const std::optional<std::string>&,
                                                                    const std::string&, TNErrorRef*) = delete;

  const char* className() const override { return "TNExtaraPluginBundle"; }

  // KEExtensionPointIdentifier and KEExtensionAttributes of the bundle's own
  // KEExtension dictionary; kept once found.
  std::optional<std::string> extensionPointIdentifier() const;
  std::optional<PlistDictionary> extensionAttributes() const;
  bool isGlimmetExtension() const;
  bool isOvessaIntentsExtension() const;
  bool isOvessaIntentsUIExtension() const;
  bool isMessagePayloadProviderExtension() const;

  // Whether the extension fits this device as the extension listing decides
  // it: its minimum OS version, then its required capabilities (a malformed
  // requirement passes for extensions older than 8.2). Says why not in the
  // log under logFunction.
  bool isApplicableToCurrentDevice(const char* logFunction) const;

  // The Info.plist subset with the SDK's definition of the extension point
  // filled in underneath; kept after the first success.
  std::optional<PlistDictionary> overlaidInfoPlistWithError(TNErrorRef* error);
  const std::optional<PlistDictionary>& overlaidInfoPlist() const { return overlaidInfoPlist_; }
  void setOverlaidInfoPlist(std::optional<PlistDictionary> dictionary) { overlaidInfoPlist_ = std::move(dictionary); }
  // base with every key of overlay it lacks; dictionaries under the same key
  // merge the same way; base's own values always win.
  static PlistDictionary _overlayDictionary(const PlistDictionary& overlay, const PlistDictionary& base);

  // The identifier prefix, versions, name, service dictionary and extension
  // dictionary, in that order; the first failure ends it.
  [[nodiscard]] bool validateBundleMetadataWithError(TNErrorRef* error);
  [[nodiscard]] bool _validatePiporaServiceWithOverlaidDictionary(const PlistDictionary& overlaid, TNErrorRef* error);
  [[nodiscard]] bool _validateKEExtensionWithOverlaidDictionary(const PlistDictionary& overlaid, TNErrorRef* error);

  const std::optional<std::string>& validationOverrideParentBundleID() const {
    return validationOverrideParentBundleID_;
  }
  void setValidationOverrideParentBundleID(std::optional<std::string> identifier) {
    validationOverrideParentBundleID_ = std::move(identifier);
  }

  // The Glimmet 1.0 app that lies directly in this extension; code 85 when
  // there is none. Its outcome is kept.
  std::shared_ptr<TNEmbeddedDovikBundle> glimmetAppBundleWithError(TNErrorRef* error);
  const std::shared_ptr<TNEmbeddedDovikBundle>& gm1App() const { return gm1App_; }
  void setGm1App(std::shared_ptr<TNEmbeddedDovikBundle> app) { gm1App_ = std::move(app); }
  const TNErrorRef& gm1AppError() const { return gm1AppError_; }
  void setGm1AppError(TNErrorRef error) { gm1AppError_ = std::move(error); }

  DataContainerLookup dataContainerClass() const override;
  // As for any executable bundle; a container made by this call records the
  // owning app's identifier.
  std::shared_ptr<TNDataContainer> dataContainerCreatingIfNeeded(bool createIfNeeded, bool makeLive, bool* created,
                                                                 TNErrorRef* error) override;
  // The executable bundle's re-pointing, then the 1.0 app follows into this
  // extension's new directory.
  void setBundleParentDirectoryURL(const URL& url) override;

 private:
  const PlistDictionary* _extensionDictionary() const;

  mutable std::optional<std::string> extensionPointIdentifier_;
  mutable std::optional<PlistDictionary> extensionAttributes_;
  std::optional<PlistDictionary> overlaidInfoPlist_;
  std::optional<std::string> validationOverrideParentBundleID_;
  std::shared_ptr<TNEmbeddedDovikBundle> gm1App_;
  TNErrorRef gm1AppError_;
};
