// Gathering the disk usage of apps, one identifier at a time.
#include "daemon/usage/TNDiskUsageGatherer.h"

#include "library/base/TNErrors.h"
#include "library/base/installation_locks.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNGroupContainer.h"
#include "platform/log/Syslane.h"

namespace {

// A null dictionary is turned into a null value here, so the factory can test its three keys
// without checking the options first.
bool asked(const PlistDictionary* options, const char* key) {
  return TNBooleanValue(options ? options->find(key) : nullptr, false);
}

}  // namespace

std::shared_ptr<TNDiskUsageGatherer> TNDiskUsageGatherer::initWithIdentifiers(PlistArray identifiers,
                                                                              const PlistDictionary* options) {
  // The constructor is private, which std::make_shared could not reach, so the object is created
  // with new and handed straight to the shared pointer.
  return std::shared_ptr<TNDiskUsageGatherer>(
      new TNDiskUsageGatherer(std::move(identifiers), asked(options, kTNStaticDiskUsageKey),
                              asked(options, kTNDynamicDiskUsageKey), asked(options, kTNSharedDiskUsageKey)));
}

std::optional<PlistDictionary> TNDiskUsageGatherer::gatherUsageInfoWithError(TNErrorRef* error) {
  // Checked before any lock is taken; otherwise each identifier would be locked and queried with
  // no container kind, only to yield an empty dictionary.
  if (!calcStatic_ && !calcDynamic_ && !calcShared_) {
    TNSetError(error, _CreateAndLogError("-[TNDiskUsageGatherer gatherUsageInfoWithError:]", __LINE__,
                                         TNInstallerErrorDomain, 25, nullptr, nullptr,
                                         "No usage type to fetch specified."));
    return std::nullopt;
  }
  PlistDictionary result;
  for (const PlistValue& member : identifiers_) {
    const std::string* identifier = member.string();
    if (!identifier) continue;
    // A later duplicate gets a fresh figure.
    if (std::optional<PlistDictionary> usage = _gatherForIdentifier(*identifier))
      result.set(*identifier, std::move(*usage));
  }
  // May be empty or lack some identifiers: a failed listing is logged further down and never
  // reaches error, so nothing is returned only when no kind was asked for.
  return result;
}

std::optional<PlistDictionary> TNDiskUsageGatherer::_gatherForIdentifier(const std::string& identifier) {
  // Held until return, so it covers the diskUsage calls below as well as the listing.
  TNScopedIdentifierLock lock(identifier, TNScopedIdentifierLock::Mode::Reading);
  // Without the "bundle container required" bit: an app without one is no error.
  TNContainerQueryOptions query = 0;
  if (calcDynamic_) query |= TNContainerQueryDataContainers;
  if (calcStatic_) query |= TNContainerQueryBundleContainers;
  if (calcShared_) query |= TNContainerQueryGroupContainers;
  TNErrorRef listError;
  auto containers = TNContainer::allContainersForIdentifier(identifier, query, &listError);
  if (!containers) {
    TNLog(kSyslaneLevelError, "-[TNDiskUsageGatherer _gatherForIdentifier:]",
          "Failed to get all containers for identifier %@ : %@", identifier, listError);
    return std::nullopt;
  }
  uint64_t staticBytes = 0;
  uint64_t dynamicBytes = 0;
  uint64_t sharedBytes = 0;
  // Each container counts once, in the first branch that matches. With all kinds asked, a bundle
  // container of 300 bytes, data containers of 50 and 20 and a group container of 10 give static
  // 300, dynamic 70, shared 10. When shared is not asked, the group test is skipped, so only the
  // query's missing group bit keeps group containers out of the dynamic sum.
  for (const std::shared_ptr<TNContainer>& container : *containers) {
    // A group container is a data container too: it is told apart first.
    if (calcStatic_ && std::dynamic_pointer_cast<TNBundleContainer>(container))
      staticBytes += container->diskUsage();
    else if (calcShared_ && std::dynamic_pointer_cast<TNGroupContainer>(container))
      sharedBytes += container->diskUsage();
    else if (calcDynamic_ && std::dynamic_pointer_cast<TNDataContainer>(container))
      dynamicBytes += container->diskUsage();
  }
  PlistDictionary usage;
  if (calcStatic_) usage.set(kTNStaticDiskUsageKey, PlistValue(staticBytes));
  if (calcDynamic_) usage.set(kTNDynamicDiskUsageKey, PlistValue(dynamicBytes));
  if (calcShared_) usage.set(kTNSharedDiskUsageKey, PlistValue(sharedBytes));
  return usage;
}
