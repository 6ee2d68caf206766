// The compatibility links one walk asks the helper for. Each user app's
// record adds its identifier here instead of calling the helper itself. The
// identifiers go to the helper on one connection, a request of
// kIdentifiersPerRequest at a time while the walk goes on (so that the helper
// links while the walk reads), the last when the walk has visited every
// place; send waits for every answer, while the walk still holds the
// all-identifiers lock. The helper makes each link exactly as the call of one
// record would; each failure is logged as that call's failure is.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/TNError.h"

class TNHelperServiceClient;

class TNCompatibilityLinkBatch {
 public:
  // Small enough for the helper to keep pace with the walk, large enough for
  // few requests.
  static constexpr size_t kIdentifiersPerRequest = 128;

  void add(const std::string& identifier);
  // Sends what was not sent yet, waits for every answer and logs the
  // failures, in the order the identifiers were added; the batch is empty afterwards.
  void send();

 private:
  // One request's identifiers and, once it is answered, its answers.
  struct Request {
    std::vector<std::string> identifiers;
    std::optional<std::vector<TNErrorRef>> answers;
    TNErrorRef error;
  };
  // Sends what is pending as one request; the last one of a walk is waited
  // for, and with it the answers of all before it.
  void sendPending(bool last);

  std::vector<std::string> pending_;
  std::shared_ptr<TNHelperServiceClient> helper_;
  bool connected_ = false;  // a connection was tried
  // Answers arrive on the connection's queue.
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::shared_ptr<Request>>> requests_ =
      std::make_shared<std::vector<std::shared_ptr<Request>>>();
};
