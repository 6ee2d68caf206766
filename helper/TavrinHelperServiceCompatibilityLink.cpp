// The link from a user app's data container to its bundle, made or removed
// as the mobile user: for one identifier, or for each of many in one request.
#include "helper/TavrinHelperService.h"
#include "library/base/TNErrors.h"
#include "library/base/TNRequestFrame.h"
#include "library/bundles/TNExecutableBundle.h"
#include "library/containers/TNBundleContainer.h"
#include "library/containers/TNDataContainer.h"

namespace {

constexpr const char* kLinkFunction =
    "-[TavrinHelperService makeSymlinkFromAppDataContainerToBundleForIdentifier:completion:]";
constexpr const char* kLinksFunction =
    "-[TavrinHelperService makeSymlinksFromAppDataContainersToBundlesForIdentifiers:completion:]";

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
  // Every item as its own call does it, all on one run-as thread: its own
  // checks, lookups and errors; a thrown exception ends that item alone with
  // the error (and, on internal builds, the stop) the single call's frame
  // gives; an item with no error of its own takes the run-as error.
  std::vector<TNErrorRef> errors(items->size());
  TNErrorRef runAsError = _asMobileUser(kLinksFunction, [&]() -> TNErrorRef {
    for (size_t i = 0; i < items->size(); ++i)
      TNRunRequestBody(kLinkFunction, [&] { errors[i] = _makeSymlinkForIdentifier((*items)[i]); },
                       [&](const TNErrorRef& error) { errors[i] = error; });
    return nullptr;
  });
  PlistArray results;
  results.reserve(items->size());
  for (TNErrorRef& error : errors) {
    const TNErrorRef& answer = error ? error : runAsError;
    results.emplace_back(answer ? PlistValue(answer->toPlist()) : PlistValue(PlistDictionary()));
  }
  completion(PlistValue(std::move(results)), nullptr);
}
