// Sending a walk's compatibility links to the helper.
#include "daemon/registry/TNCompatibilityLinkBatch.h"

#include "library/helperclient/TNHelperServiceClient.h"
#include "platform/log/Syslane.h"

void TNCompatibilityLinkBatch::send() {
  std::vector<std::string> identifiers = std::move(identifiers_);
  identifiers_.clear();
  if (identifiers.empty()) return;
  TNErrorRef error;
  std::optional<std::vector<TNErrorRef>> answers;
  if (std::shared_ptr<TNHelperServiceClient> helper = TNHelperServiceClient::init())
    answers = helper->makeSymlinksFromAppDataContainersToBundlesForIdentifiers(identifiers, &error);
  // The line each record's own call writes when it fails, once per app.
  for (size_t i = 0; i < identifiers.size(); ++i) {
    const TNErrorRef& failure = answers ? (*answers)[i] : error;
    if (!answers || failure)
      TNLog(kSyslaneLevelError, "-[TNInstalledInfoGatherer lanvoraDictionaryWithError:]",
            "Error from helper service creating symlink: %@", failure);
  }
}
