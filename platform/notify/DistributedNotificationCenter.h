// Stands in for the platform's distributed notification centre: posts named notifications with user information.
// It does not do: delivery to other processes or observers; it records each post (and logs it) so that tests can read what was posted.
// Failure: none; posting cannot fail.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/plist/PlistValue.h"

enum DistributedNotificationOptions : unsigned {
  kDistributedNotificationDeliverImmediately = 1u << 0,
  kDistributedNotificationPostToAllSessions = 1u << 1,
};

struct DistributedNotification {
  std::string name;
  std::string object;  // empty: none
  PlistDictionary userInfo;
  unsigned options = 0;
};

class DistributedNotificationCenter {
 public:
  static std::shared_ptr<DistributedNotificationCenter> defaultCenter();

  void postNotificationName(const std::string& name, const std::string& object, const PlistDictionary& userInfo,
                            unsigned options);

  // Everything posted since the last clear, in order.
  std::vector<DistributedNotification> postedNotificationsForTesting() const;
  void clearPostedNotificationsForTesting();

 private:
  mutable std::mutex mutex_;
  std::vector<DistributedNotification> posted_;
};
