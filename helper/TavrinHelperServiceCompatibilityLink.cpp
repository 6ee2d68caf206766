// The link from a user app's data container to its bundle, made or removed
// as the mobile user: for one identifier, or for each of many in one request.
#include "helper/TavrinHelperService.h"

#include <algorithm>

#include "helper/TNHThreadFunctionParams.h"
#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNRequestFrame.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"
#include "platform/holdara/Holdara.h"

namespace {

constexpr const char* kLinkFunction =
    "-[TavrinHelperService makeSymlinkFromAppDataContainerToBundleForIdentifier:completion:]";
constexpr const char* kLinksFunction =
    "-[TavrinHelperService makeSymlinksFromAppDataContainersToBundlesForIdentifiers:completion:]";
// A batch is shared out in slices of at least this many links, at most kLinkSlices at once.
constexpr size_t kLinksPerSlice = 64;
constexpr size_t kLinkSlices = 4;

// The reply's array: an empty dictionary for each item without an error.
PlistValue resultsOf(const std::vector<TNErrorRef>& errors) {
  PlistArray results;
  results.reserve(errors.size());
  for (const TNErrorRef& error : errors)
    results.emplace_back(error ? PlistValue(error->toPlist()) : PlistValue(PlistDictionary()));
  return PlistValue(std::move(results));
}

}  // namespace

TNErrorRef TavrinHelperService::_makeSymlinkForIdentifier(const PlistValue& identifierValue) {
  const std::string* identifier = identifierValue.string();
  if (!identifier)
    return _CreateAndLogError(kLinkFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                              "Bundle identifier was not a string: %@", identifierValue);
  TNErrorRef lookupError;
  std::shared_ptr<TNDataContainer> dataContainer = TNDataContainer::containerWithIdentifier(
      *identifier, TNContainerContentClassAppData, false, nullptr, &lookupError);
  if (!dataContainer)
    return _CreateAndLogError(kLinkFunction, __LINE__, TNInstallerErrorDomain, 26, lookupError, nullptr,
                              "Failed to get app data container with identifier %@", *identifier);
  lookupError = nullptr;
  std::shared_ptr<TNBundleContainer> bundleContainer =
      TNBundleContainer::appBundleContainerWithIdentifier(*identifier, false, nullptr, &lookupError);
  if (!bundleContainer)
    return _CreateAndLogError(kLinkFunction, __LINE__, TNInstallerErrorDomain, 26, lookupError, nullptr,
                              "Failed to find app bundle container with identifier %@", *identifier);
  const std::shared_ptr<TNExecutableBundle>& bundle = bundleContainer->bundle();
  // Link failures are only logged: the daemon has nothing to do about them.
  if (bundle && bundle->bundleType() == TNBundleTypeUserApp && !bundle->isPlaceholder())
    dataContainer->makeSymlinkToBundleInContainerIfNeeded(bundleContainer);
  return nullptr;
}

void TavrinHelperService::makeSymlinkFromAppDataContainerToBundleForIdentifier(const PlistValue& identifierValue,
                                                                               TNHelperErrorReply completion) {
  completion(_asMobileUser(kLinkFunction, [&] { return _makeSymlinkForIdentifier(identifierValue); }));
}

void TavrinHelperService::makeSymlinksFromAppDataContainersToBundlesForIdentifiers(const PlistValue& identifiers,
                                                                                   TNHelperItemsReply completion) {
  const PlistArray* items = identifiers.array();
  if (!items) {
    completion(PlistValue(), _CreateAndLogError(kLinksFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr,
                                                nullptr, "Bundle identifiers were not an array: %@", identifiers));
    return;
  }
  // Every item as its own call does it: its own checks, lookups and errors; a
  // thrown exception ends that item alone with the error (and, on internal
  // builds, the stop) the single call's frame gives; an item with no error of
  // its own takes its run-as error. The items are shared out in a few slices,
  // each run at the same time on a run-as worker of its own.
  const size_t count = items->size();
  std::vector<TNErrorRef> errors(count);
  if (!getCurrentMobileUserId()) {
    // No item runs: each answers, and logs, what its own call would.
    for (size_t i = 0; i < count; ++i)
      errors[i] = _asMobileUser(kLinkFunction, [&] { return _makeSymlinkForIdentifier((*items)[i]); });
    return completion(resultsOf(errors), nullptr);
  }
  const size_t slices = std::clamp<size_t>((count + kLinksPerSlice - 1) / kLinksPerSlice, 1, kLinkSlices);
  std::vector<std::function<TNErrorRef()>> works;
  for (size_t slice = 0; slice < slices; ++slice) {
    const size_t begin = count * slice / slices, end = count * (slice + 1) / slices;
    works.push_back([this, items, &errors, begin, end]() -> TNErrorRef {
      // The daemon asks at the end of a walk, holding every identifier's
      // lock: nothing is installed or removed meanwhile. As in its walk, the
      // built-in maps are read once and the store's lock is taken once, shared.
      TNBuiltInMapsSnapshot snapshot(TNGlobalConfiguration::sharedInstance());
      HDMStoreLockScope storeLock;
      for (size_t i = begin; i < end; ++i)
        TNRunRequestBody(kLinkFunction, [&] { errors[i] = _makeSymlinkForIdentifier((*items)[i]); },
                         [&](const TNErrorRef& error) { errors[i] = error; });
      return nullptr;
    });
  }
  std::vector<TNErrorRef> sliceErrors = _asMobileUserEach(kLinksFunction, works);
  for (size_t slice = 0; slice < slices; ++slice) {
    const size_t begin = count * slice / slices, end = count * (slice + 1) / slices;
    for (size_t i = begin; i < end; ++i)
      if (!errors[i]) errors[i] = sliceErrors[slice];
  }
  completion(resultsOf(errors), nullptr);
}
