// The container model's base: wrapping, lookups, temporary containers, making
// live, purging, measuring, store-data capture and the containers of an app.
#include "library/containers/TNContainer.h"

#include <set>

#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "library/base/TNErrors.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/bundles/TNExtaraPluginBundle.h"
#include "library/base/TNFileManager.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/containers/TNGroupContainer.h"
#include "platform/log/Syslane.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace {

// The user-info key that carries the replaced container's identifier in the demotion notification,
// next to kTNDemotionCompleteErrorOccurredKey.
constexpr const char* kBundleIdentifierKey = "ZCBundleIdentifier";

// Domain and code must both match, since the same number can mean something else in another
// domain. A null error gives false, so a lookup that failed without a reason is not taken for "no
// such container".
bool isHDMError(const TNErrorRef& error, int64_t code) {
  return error && error->domain() == HDMErrorDomain && error->code() == code;
}

// The base class's Wrap. It goes through the public factory because the constructor is protected
// and cannot be called from a free function.
std::shared_ptr<TNContainer> wrapAsContainer(std::shared_ptr<HDMContainer> c) {
  return TNContainer::initWithContainer(std::move(c));
}

}  // namespace

// Needs a non-null container, which initWithContainer checks first. The status is worked out once
// here; afterwards only makeContainerLiveReplacingContainer changes it.
TNContainer::TNContainer(std::shared_ptr<HDMContainer> container) : container_(std::move(container)) {
  // A safe harbor is a live container that still carries its description. A
  // handle just looked up brings its values along; others are asked.
  std::optional<PlistDictionary> found = container_->takeInfoReadAtLookup();
  // Temporary is tested first, so a staged container that carries a safe harbor description still
  // counts as temporary until it is made live. When the lookup brought values along, even an empty
  // dictionary settles the matter without asking the platform again: no key in it means live.
  if (container_->isTemporary()) status_ = TNContainerStatusTemporary;
  else if (found ? found->contains(kTNSafeHarborInfoKey)
                 : container_->infoValueForKey(kTNSafeHarborInfoKey, nullptr).has_value())
    status_ = TNContainerStatusSafeHarbor;
  else status_ = TNContainerStatusLive;
}

std::shared_ptr<TNContainer> TNContainer::initWithContainer(std::shared_ptr<HDMContainer> container) {
  if (!container) return nullptr;
  // A plain new is used because std::make_shared cannot reach the protected constructor.
  return std::shared_ptr<TNContainer>(new TNContainer(std::move(container)));
}

URL TNContainer::containerURL() const { return container_->url(); }

TNContainerContentClass TNContainer::contentClass() const {
  return static_cast<TNContainerContentClass>(container_->containerClass());
}

std::string TNContainer::description() const {
  return TNFormat("<TNContainer status=%lu, container=%@>", static_cast<unsigned long>(status_), container_);
}

std::shared_ptr<TNContainer> TNContainer::tempContainerWithIdentifier(const std::string& identifier,
                                                                      TNContainerContentClass contentClass,
                                                                      TNErrorRef* error) {
  return _tempContainer(&wrapAsContainer, identifier, contentClass, error);
}

std::shared_ptr<TNContainer> TNContainer::containerWithIdentifier(const std::string& identifier,
                                                                  TNContainerContentClass contentClass,
                                                                  bool createIfNeeded, bool* created,
                                                                  TNErrorRef* error) {
  return _containerWithIdentifier(&wrapAsContainer, identifier, contentClass, createIfNeeded, created, error);
}

std::optional<std::vector<std::shared_ptr<TNContainer>>> TNContainer::containersWithClass(
    TNContainerContentClass contentClass, TNErrorRef* error) {
  return _containersWithClass(&wrapAsContainer, contentClass, error);
}

// Gets a temporary container that is new, not merely present. The platform may hand back one that
// existed before; that one is deleted and the request is made a second time. The result is wrapped
// through wrap, so a subclass gets instances of its own kind from the same steps.
std::shared_ptr<TNContainer> TNContainer::_tempContainer(Wrap wrap, const std::string& identifier,
                                                         TNContainerContentClass contentClass, TNErrorRef* error) {
  static constexpr const char* kFunction = "+[TNContainer tempContainerWithIdentifier:ofContentClass:error:]";
  auto manager = HDMContainerManager::defaultManager();
  bool existed = false;
  TNErrorRef hdmError;
  std::shared_ptr<HDMContainer> container =
      manager->temporaryContainerWithContentClass(contentClass, identifier, &existed, &hdmError);
  if (!container) {
    TNSetError(error, hdmError);
    return nullptr;
  }
  // Example: the first request reports existed = true, the container is deleted, and the second
  // request reports existed = false, so its container is wrapped. If the second still reports
  // true, the call fails with code 4 and does not try a third time.
  if (existed) {
    // Left over from an earlier run: nobody may build on it.
    manager->deleteContainers({container}, [identifier](TNErrorRef destroyError) {
      // A failed deletion is only logged here. Whether it matters is decided by the existed flag
      // of the next request.
      if (destroyError)
        TNLog(kSyslaneLevelError, "__64+[TNContainer tempContainerWithIdentifier:ofContentClass:error:]_block_invoke",
              "Failed to destroy already existing temp container %@ : %@", identifier, destroyError);
    });
    // Reuses existed and hdmError, so the checks below speak of this second request and not of the
    // first.
    container = manager->temporaryContainerWithContentClass(contentClass, identifier, &existed, &hdmError);
    if (!container) {
      TNSetError(error, hdmError);
      return nullptr;
    }
    if (existed) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                           "Unable to get a fresh temporary container with class %ld for identifier %@.",
                                           static_cast<long>(contentClass), identifier));
      return nullptr;
    }
  }
  // A wrap function may refuse a container by returning null, which is reported as an error of its
  // own.
  std::shared_ptr<TNContainer> wrapped = wrap(container);
  if (!wrapped) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Failed to create TNContainer instance for %@", container));
    return nullptr;
  }
  return wrapped;
}

// Looks for an existing container first and falls back to a temporary one only when the platform
// says there is none. A caller that gets created = true therefore holds a staged container, which
// still has to go through makeContainerLiveReplacingContainer. When created is given, it is
// written on every return path.
std::shared_ptr<TNContainer> TNContainer::_containerWithIdentifier(Wrap wrap, const std::string& identifier,
                                                                   TNContainerContentClass contentClass,
                                                                   bool createIfNeeded, bool* created,
                                                                   TNErrorRef* error) {
  static constexpr const char* kFunction =
      "+[TNContainer containerWithIdentifier:ofContentClass:createIfNeeded:created:error:]";
  // The class is checked before the platform is asked. For the message the number is narrowed to
  // 32 bits before it is widened, so a class of -1 is printed as 4294967295 and not as a
  // sign-extended 64-bit number.
  if (!HDMContainerClassIsValid(contentClass)) {
    // Refused with an error value, so that no caller reads "no container, no
    // reason" as success.
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Unknown HDMContainerContentClass: %lu",
                                         static_cast<unsigned long>(static_cast<uint32_t>(contentClass))));
    if (created) *created = false;
    return nullptr;
  }
  TNErrorRef lookupError;
  // The lookup is told not to create anything. Creation is left to _tempContainer below, so a new
  // container starts out staged.
  std::shared_ptr<HDMContainer> container =
      HDMContainerWithIdentifier(contentClass, identifier, false, nullptr, &lookupError);
  if (container) {
    std::shared_ptr<TNContainer> wrapped = wrap(container);
    if (!wrapped) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                           "Failed to create TNContainer instance for %@", container));
      if (created) *created = false;
      return nullptr;
    }
    if (created) *created = false;
    return wrapped;
  }
  // Only a definite "no such container" leads to creation. After another failure a container may
  // well exist, so the error is passed on and no second one is staged beside it.
  if (createIfNeeded && isHDMError(lookupError, kHDMErrorNoSuchContainer)) {
    std::shared_ptr<TNContainer> fresh = _tempContainer(wrap, identifier, contentClass, error);
    // "Created" only when there is a container to show for it.
    if (created) *created = fresh != nullptr;
    return fresh;
  }
  TNSetError(error, lookupError);
  if (created) *created = false;
  return nullptr;
}

// A null optional means the query itself failed, with the reason in error; an empty vector means
// there were no containers to return. A container that cannot be wrapped is logged and left out,
// so the result can be shorter than the platform's list.
std::optional<std::vector<std::shared_ptr<TNContainer>>> TNContainer::_containersWithClass(
    Wrap wrap, TNContainerContentClass contentClass, TNErrorRef* error) {
  auto all = HDMContainerManager::defaultManager()->containersWithClass(contentClass, error);
  if (!all) return std::nullopt;
  std::vector<std::shared_ptr<TNContainer>> out;
  for (const auto& c : *all) {
    if (std::shared_ptr<TNContainer> wrapped = wrap(c)) {
      out.push_back(std::move(wrapped));
    } else {
      TNLog(kSyslaneLevelError, "+[TNContainer containersWithClass:error:]",
            "Failed to construct TNContainer instance with container %@", c);
    }
  }
  return out;
}

// NewContainer is the one reason accepted without an existing container. The call is virtual, so a
// subclass's override runs here too.
bool TNContainer::makeContainerLiveWithError(TNErrorRef* error) {
  return makeContainerLiveReplacingContainer(nullptr, TNContainerReplacementReasonNewContainer, error);
}

// What happens depends on the current status: a live container gets its default structure again, a
// safe harbor loses its mark, and a temporary one takes the place of existing. Only the temporary
// case uses existing and reason beyond the first check. On failure status_ stays as it was.
bool TNContainer::makeContainerLiveReplacingContainer(const std::shared_ptr<TNContainer>& existing,
                                                      TNContainerReplacementReason reason, TNErrorRef* error) {
  static constexpr const char* kFunction = "-[TNContainer makeContainerLiveReplacingContainer:reason:withError:]";
  // With existing null, reason 3 (NewContainer) passes, while 1 (DowngradeToPlaceholder) and 2
  // (Replace) are refused before anything is touched.
  if (!existing && reason != TNContainerReplacementReasonNewContainer) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Existing container was nil but replacement reason was not NewContainer; given %ld",
                                         static_cast<long>(reason)));
    return false;
  }
  switch (status_) {
    // Already live, so calling again is harmless to the status. Rebuilding the default structure
    // is a best effort: a failure is logged and the call still succeeds.
    case TNContainerStatusLive: {
      TNErrorRef structureError;
      if (!container_->recreateDefaultStructureWithError(&structureError))
        TNLog(kSyslaneLevelError, kFunction, "Failed to re-create default container structure for container %@: %@",
              container_, structureError);
      return true;
    }
    case TNContainerStatusSafeHarbor: {
      TNErrorRef hdmError;
      // Storing an empty PlistValue under the key removes it. The status changes only after this
      // has succeeded, so the object keeps saying safe harbor while the mark may still be there.
      if (!container_->setInfoValue(PlistValue(), kTNSafeHarborInfoKey, &hdmError)) {
        TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 22, hdmError, nullptr,
                                             "Failed to make safe harbor container live %@", container_));
        return false;
      }
      TNLog(kSyslaneLevelNotice, kFunction, "Removed safe harbor attribute for %@ at %@", container_->identifier(),
            containerURL().path());
      status_ = TNContainerStatusLive;
      return true;
    }
    case TNContainerStatusTemporary: {
      // The callback may run after this object is gone: it keeps only values.
      std::string identifier = container_->identifier();
      // The this-> is required: the local variable has the same name and already hides the method
      // inside its own initializer.
      TNContainerContentClass contentClass = this->contentClass();
      // Deals with the deletion of the old container. Its error cannot change the result of this
      // method; it is logged and, for a downgrade, passed on in the notification.
      HDMCompletion completion = [identifier, contentClass, reason](TNErrorRef deleteError) {
        static constexpr const char* kBlock =
            "__68-[TNContainer makeContainerLiveReplacingContainer:reason:withError:]_block_invoke";
        if (deleteError)
          TNLog(kSyslaneLevelError, kBlock,
                "An error occurred when deleting after replacing a container of class %ld with identifier %@ : %@",
                static_cast<long>(contentClass), identifier, deleteError);
        // Only an app bundle downgraded to a placeholder is announced: reason 1 with class 1
        // posts, while reason 2, or reason 1 with class 5, does not. The notification goes out
        // after a failed deletion too, with the error flag set to true, so that listeners are not
        // left waiting.
        if (reason == TNContainerReplacementReasonDowngradeToPlaceholder &&
            contentClass == TNContainerContentClassAppBundle) {
          PlistDictionary userInfo{{kBundleIdentifierKey, identifier},
                                   {kTNDemotionCompleteErrorOccurredKey, deleteError != nullptr}};
          DistributedNotificationCenter::defaultCenter()->postNotificationName(
              kTNDemotionCompleteNotificationName, "", userInfo,
              kDistributedNotificationDeliverImmediately | kDistributedNotificationPostToAllSessions);
          TNLog(kSyslaneLevelDebug, kBlock, "Posted downgrade notification with userInfo %@", userInfo);
        }
      };
      TNErrorRef hdmError;
      // For a new container the first argument is null, as there is nothing to replace. The return
      // value of this call alone decides whether the method succeeds.
      if (!HDMContainerManager::defaultManager()->replaceContainer(existing ? existing->container() : nullptr,
                                                                   container_, &hdmError, std::move(completion))) {
        TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 22, hdmError, nullptr,
                                             "Failed to make staged container live %@", container_));
        return false;
      }
      // The constructor put temporary before safe harbor, so the mark has to be looked up now. A
      // marked container goes from status 2 to 3, not to 1; a further call on this object would
      // take the safe harbor branch, remove the mark and make it live.
      if (container_->infoValueForKey(kTNSafeHarborInfoKey, nullptr)) {
        TNLog(kSyslaneLevelNotice, kFunction, "Made safe harbor container active for %@ at %@", identifier,
              containerURL().path());
        status_ = TNContainerStatusSafeHarbor;
      } else {
        // The path is asked for after the replacement, so the log shows where the container is now
        // and not a path remembered from staging.
        TNLog(kSyslaneLevelNotice, kFunction, "Made container live for %@ at %@", identifier, containerURL().path());
        status_ = TNContainerStatusLive;
      }
      return true;
    }
    // The constructor sets one of the three known values, so this branch catches a status outside
    // them, such as the field's initial 0.
    default:
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                           "Unknown container status: %lu", static_cast<unsigned long>(status_)));
      return false;
  }
}

// Empties a data container and keeps the object and its status. Bundle and other containers are
// refused before the wipe starts.
bool TNContainer::purgeContentWithError(TNErrorRef* error) {
  static constexpr const char* kFunction = "-[TNContainer purgeContentWithError:]";
  // The test looks at the type of the platform object, not at the class number, so a new kind of
  // data container passes if it derives from HDMDataContainer.
  if (!std::dynamic_pointer_cast<HDMDataContainer>(container_)) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Container (%ld) for identifier %@ is not a data container.",
                                         static_cast<long>(contentClass()), container_->identifier()));
    return false;
  }
  TNErrorRef hdmError;
  if (!container_->wipeAllMyContainerContent(&hdmError)) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, hdmError, nullptr,
                                         "Failed to wipe container for identifier %@.", container_->identifier()));
    return false;
  }
  return true;
}

// An error goes to the log only, and the platform's number is returned regardless. The caller
// cannot tell from the number alone that measuring failed.
uint64_t TNContainer::diskUsage() {
  TNErrorRef error;
  uint64_t bytes = container_->diskUsageWithError(&error);
  if (error)
    TNLog(kSyslaneLevelError, "-[TNContainer diskUsage]", "Error getting disk usage for %@ (%ld): %@",
          container_->identifier(), static_cast<long>(contentClass()), error);
  return bytes;
}

bool TNContainer::captureStoreDataFromDirectory(const URL& directory, bool doCopy, bool failureIsFatal,
                                                TNErrorRef* error) {
  URL url = containerURL();
  // This container's URL is the destination, so an empty one is stopped here, before the file
  // manager gets it as a target. The copying and the meaning of both flags are left to
  // TNFileManager.
  if (url.empty()) {
    TNSetError(error, _CreateAndLogError("-[TNContainer captureStoreDataFromDirectory:doCopy:failureIsFatal:withError:]",
                                         __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Failed to get container URL"));
    return false;
  }
  return TNFileManager::defaultManager()->captureStoreDataFromDirectory(directory, url, doCopy, failureIsFatal, error);
}

// Tries the identifier as an app and then as a VPN plugin. The second lookup runs only if the
// first says "no such container"; another error ends the search and is returned.
std::shared_ptr<TNBundleContainer> TNContainer::_bundleContainerForIdentifier(const std::string& identifier,
                                                                              TNErrorRef* error) {
  TNErrorRef lookupError;
  auto container = TNBundleContainer::appBundleContainerWithIdentifier(identifier, false, nullptr, &lookupError);
  if (!container && isHDMError(lookupError, kHDMErrorNoSuchContainer)) {
    // Clears the app lookup's error so that it cannot be mistaken for the outcome of the plugin
    // lookup. If neither kind exists, the caller sees the plugin lookup's error, whose code
    // allContainersForIdentifier tests.
    lookupError = nullptr;
    container = TNBundleContainer::vpnPluginBundleContainerWithIdentifier(identifier, false, nullptr, &lookupError);
  }
  if (!container) TNSetError(error, lookupError);
  return container;
}

// A null optional means that the answer was missing or malformed; an empty vector means that the
// identifier has no groups. Failures are logged here, as the method has no error parameter.
std::optional<std::vector<std::string>> TNContainer::_groupContainerIdentifiersForBundleId(
    const std::string& identifier) {
  static constexpr const char* kFunction = "+[TNContainer _groupContainerIdentifiersForBundleId:]";
  uint64_t status = 1;
  std::optional<PlistValue> answer = container_group_container_identifiers_for_current_user(identifier.c_str(), &status);
  if (!answer) {
    TNLog(kSyslaneLevelError, kFunction, "Error fetching group container identifiers for %@ : %llu", identifier,
          static_cast<unsigned long long>(status));
    return std::nullopt;
  }
  std::vector<std::string> out;
  const PlistArray* array = answer->array();
  bool onlyStrings = array != nullptr;
  if (array)
    for (const PlistValue& v : *array) {
      // One element that is not a string spoils the whole answer: a list of "a", 5, "b" gives a
      // null optional and not just "a".
      if (!v.string()) {
        onlyStrings = false;
        break;
      }
      out.push_back(*v.string());
    }
  if (!onlyStrings) {
    TNLog(kSyslaneLevelError, kFunction, "Got a non-array group container identifier list for %@ : %@", identifier,
          *answer);
    return std::nullopt;
  }
  return out;
}

// A built-in app's bundle, for an identifier without a bundle container.
std::shared_ptr<TNExecutableBundle> TNContainer::_builtInAppBundleForIdentifier(const std::string& identifier) {
  // Messages carry the name of allContainersForIdentifier, the method this lookup serves.
  static constexpr const char* kFunction = "+[TNContainer allContainersForIdentifier:options:error:]";
  auto configuration = TNGlobalConfiguration::sharedInstance();
  std::optional<PlistDictionary> entry;
  // The first map with the identifier wins. The third is wrapped in an optional because the
  // elements of a braced list in a range-for must share one type.
  for (auto map : {configuration->systemAppBundleIDToInfoMap(), configuration->internalAppBundleIDToInfoMap(),
                   std::optional<PlistDictionary>(configuration->diskImageAppBundleIDToInfoMap())}) {
    if (!map) continue;
    if (const PlistDictionary* found = map->dictionary(identifier)) {
      // Copied because found points into the temporary list of maps, which is gone once the loop
      // ends, while the entry is read after it.
      entry = *found;
      break;
    }
  }
  if (!entry) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to find app with bundle ID %@", identifier);
    return nullptr;
  }
  // The search has ended by now: a matching entry without a usable URL gives null, even if a later
  // map also holds the identifier.
  const std::string* urlString = entry->string(kTNBundleURLKey);
  URL url = urlString ? URL::fromString(*urlString) : URL();
  if (url.empty()) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to get bundle URL for system app with id %@", identifier);
    return nullptr;
  }
  TNErrorRef error;
  auto bundle = TNExecutableBundle::bundleForURL(url, &error);
  if (!bundle)
    TNLog(kSyslaneLevelError, kFunction, "Failed to create bundle object for system app %@ at %@", identifier, url);
  return bundle;
}

// Finds the app's bundle first and reaches everything else through it: its VPN plugins, its own
// data, its extensions' data, and last the groups of all these. A failed bundle lookup, or a
// required bundle that is missing, fails the call; later gaps leave the result shorter. The order
// is bundle container, plugin containers, app data, extension data, groups.
std::optional<std::vector<std::shared_ptr<TNContainer>>> TNContainer::allContainersForIdentifier(
    const std::string& identifier, TNContainerQueryOptions options, TNErrorRef* error) {
  static constexpr const char* kFunction = "+[TNContainer allContainersForIdentifier:options:error:]";
  // The options are bits: 3 asks for bundle and data containers, 9 for bundle and group
  // containers.
  const bool wantBundles = options & TNContainerQueryBundleContainers;
  const bool wantData = options & TNContainerQueryDataContainers;
  const bool wantGroups = options & TNContainerQueryGroupContainers;
  const bool bundleRequired = options & TNContainerQueryBundleContainerRequired;
  std::vector<std::shared_ptr<TNContainer>> out;
  // BundleContainerRequired names no kind of container, so an options value of 4 alone ends here
  // with an empty list and no lookup.
  if (!wantBundles && !wantData && !wantGroups) return out;

  std::shared_ptr<TNExecutableBundle> appBundle;
  TNErrorRef lookupError;
  std::shared_ptr<TNBundleContainer> bundleContainer = _bundleContainerForIdentifier(identifier, &lookupError);
  if (bundleContainer) {
    if (wantBundles) out.push_back(bundleContainer);
    // Only the bundle container itself depends on wantBundles. The bundle is kept in any case,
    // since plugins, data and groups are found through it.
    appBundle = bundleContainer->bundle();
  } else if (isHDMError(lookupError, kHDMErrorNoSuchContainer)) {
    // Without the required bit, a missing bundle container is no error, because the identifier may
    // belong to a built-in app, which is looked up below.
    if (bundleRequired) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 26, nullptr, nullptr,
                                           "No bundle container found for identifier %@", identifier));
      return std::nullopt;
    }
  } else {
    TNSetError(error, lookupError);
    return std::nullopt;
  }

  // A built-in app has no bundle container to add, so it is looked up only when data or groups are
  // wanted. This also covers a bundle container whose bundle() gave null.
  if (!appBundle && (wantData || wantGroups)) appBundle = _builtInAppBundleForIdentifier(identifier);
  // Nothing more can be found without a bundle. The list then holds the bundle container, if one
  // was found and wanted, or is empty.
  if (!appBundle) return out;

  // Collects identifiers before any group is opened, so a shared group appears once. If the app
  // has g1 and g2 and an extension has g2 and g3, three containers are looked up, not four. The
  // set also makes the order of the groups sorted and repeatable.
  std::set<std::string> groupIdentifiers;
  auto addGroupsOf = [&groupIdentifiers](const std::string& owner) {
    if (auto groups = _groupContainerIdentifiersForBundleId(owner)) groupIdentifiers.insert(groups->begin(), groups->end());
  };

  // An app without a plugin list gives an empty vector and no rounds. value_or returns by value,
  // and the loop keeps that vector alive while it runs.
  for (const std::string& pluginID : appBundle->vpnPluginIdentifiers().value_or(std::vector<std::string>())) {
    TNErrorRef pluginError;
    auto pluginContainer = TNBundleContainer::vpnPluginBundleContainerWithIdentifier(pluginID, false, nullptr, &pluginError);
    if (!pluginContainer) {
      TNLog(kSyslaneLevelError, kFunction, "Failed to find VPN plugin bundle container with ID %@ : %@", pluginID,
            pluginError);
      continue;
    }
    // Added before the data lookup, so a plugin without a data container still contributes its
    // bundle container.
    if (wantBundles) out.push_back(pluginContainer);
    // With only bundles wanted, the data lookup is skipped, and so is its error message.
    if (!wantData && !wantGroups) continue;
    std::shared_ptr<TNDataContainer> pluginData;
    if (auto pluginBundle = pluginContainer->bundle()) pluginData = pluginBundle->dataContainerWithError(&pluginError);
    if (!pluginData) {
      TNLog(kSyslaneLevelError, kFunction, "Failed to find VPN plugin data container with ID %@ : %@", pluginID,
            pluginError);
      // Goes on to the next plugin, so the groups of a plugin without a data container are not
      // collected.
      continue;
    }
    if (wantData) out.push_back(pluginData);
    // The groups are asked for under the plugin's own identifier, not the app's.
    if (wantGroups) addGroupsOf(pluginID);
  }

  if (wantData || wantGroups) {
    TNErrorRef dataError;
    // The data container is looked up even if only groups are wanted, because the app's groups are
    // added only when it has one.
    if (auto appData = appBundle->dataContainerWithError(&dataError)) {
      if (wantData) out.push_back(appData);
      if (wantGroups) addGroupsOf(identifier);
    }
    TNErrorRef extensionsError;
    auto extensions = appBundle->extaraBundlesWithError(&extensionsError);
    // A failure to list the extensions is logged, and the loop below then runs over an empty list,
    // so what was gathered so far is kept.
    if (!extensions)
      TNLog(kSyslaneLevelError, kFunction, "Failed to get Extara bundles for app %@", appBundle);
    for (const auto& extension : extensions.value_or(TNBundle::ExtaraBundles())) {
      TNErrorRef extensionError;
      auto extensionData = extension->dataContainerWithError(&extensionError);
      if (!extensionData) {
        // The error is built only for its log entry, with the legacy information attached; the
        // returned value is dropped and the caller's error stays untouched.
        PlistDictionary legacy = TNLegacyInfo("ContainerCreationFailed");
        (void)_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 21, extensionError, &legacy,
                                 "Failed to fetch plugin data container for plugin %@", extension);
        continue;  // logged only: one extension's data does not fail the app
      }
      if (wantData) out.push_back(extensionData);
      if (wantGroups) addGroupsOf(extension->identifier());
    }
  }

  // Runs last, when every owner has added its identifiers. A group that cannot be opened is logged
  // and left out, and the other groups are still returned.
  for (const std::string& groupID : groupIdentifiers) {
    TNErrorRef groupError;
    if (auto group = TNGroupContainer::groupContainerWithIdentifier(groupID, false, &groupError))
      out.push_back(group);
    else
      TNLog(kSyslaneLevelError, kFunction, "Failed to get group container with ID %@ : %@", groupID, groupError);
  }
  return out;
}
