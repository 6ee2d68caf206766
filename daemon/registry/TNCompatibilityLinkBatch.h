// The compatibility links one walk asks the helper for. Each user app's
// record adds its identifier here instead of calling the helper itself; the
// walk sends them all when it has visited every place, in one request on one
// connection (a very long list in a few requests on it), while it still holds
// the all-identifiers lock. The helper makes each link exactly as the call of
// one record would; each failure is logged as that call's failure is.
#pragma once

#include <string>
#include <vector>

class TNCompatibilityLinkBatch {
 public:
  void add(const std::string& identifier) { identifiers_.push_back(identifier); }
  const std::vector<std::string>& identifiers() const { return identifiers_; }
  // Sends what was added (nothing when nothing was) and forgets it.
  void send();

 private:
  std::vector<std::string> identifiers_;
};
