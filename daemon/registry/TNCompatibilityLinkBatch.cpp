// Sending a walk's compatibility links to the helper.
#include "daemon/registry/TNCompatibilityLinkBatch.h"

#include "library/helperclient/TNHelperServiceClient.h"
#include "platform/log/Syslane.h"

void TNCompatibilityLinkBatch::add(const std::string& identifier) {
  // A full request goes once the next identifier shows it is not the last.
  if (pending_.size() >= kIdentifiersPerRequest) sendPending(false);
  pending_.push_back(identifier);
}

void TNCompatibilityLinkBatch::sendPending(bool last) {
  if (pending_.empty()) return;
  auto request = std::make_shared<Request>();
  request->identifiers = std::move(pending_);
  pending_.clear();
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    requests_->push_back(request);
  }
  if (!connected_) {
    connected_ = true;
    helper_ = TNHelperServiceClient::init();
  }
  std::shared_ptr<std::mutex> mutex = mutex_;
  // Without a connection the request stays unanswered: each of its apps is
  // logged as a call without a client is.
  if (helper_) {
    (void)helper_->sendSymlinksRequest(
        request->identifiers,
        [mutex, request](std::optional<std::vector<TNErrorRef>> answers, TNErrorRef error) {
          std::lock_guard<std::mutex> lock(*mutex);
          request->answers = std::move(answers);
          request->error = std::move(error);
        },
        last ? TNHelperServiceClient::Delivery::Wait : TNHelperServiceClient::Delivery::Later);
  }
}

void TNCompatibilityLinkBatch::send() {
  sendPending(true);
  if (helper_) helper_->finishSentRequests();
  helper_.reset();
  connected_ = false;
  std::vector<std::shared_ptr<Request>> requests;
  {
    std::lock_guard<std::mutex> lock(*mutex_);
    requests.swap(*requests_);
  }
  // The line each record's own call writes when it fails, once per app.
  for (const std::shared_ptr<Request>& request : requests) {
    for (size_t i = 0; i < request->identifiers.size(); ++i) {
      const TNErrorRef& failure = request->answers ? (*request->answers)[i] : request->error;
      if (!request->answers || failure)
        TNLog(kSyslaneLevelError, "-[TNInstalledInfoGatherer lanvoraDictionaryWithError:]",
              "Error from helper service creating symlink: %@", failure);
    }
  }
}
