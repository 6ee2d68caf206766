// The distributed notification centre: a record of what was posted.
#include "platform/notify/DistributedNotificationCenter.h"

#include "platform/log/Syslane.h"

// Keeps one process-wide list of posted notifications, logging each to the system log before
// appending it. One mutex guards the list, and readers get a copy that later posts or a clear do
// not change.
std::shared_ptr<DistributedNotificationCenter> DistributedNotificationCenter::defaultCenter() {
  static std::shared_ptr<DistributedNotificationCenter> center = std::make_shared<DistributedNotificationCenter>();
  return center;
}

void DistributedNotificationCenter::postNotificationName(const std::string& name, const std::string& object,
                                                         const PlistDictionary& userInfo, unsigned options) {
  // Logged before the lock is taken, so a log capture hook may read the list without deadlock; it
  // does not yet contain this post.
  SyslaneSystemLog(kSyslaneLevelDebug, "distnoted", TNFormat("post %@ userInfo %@", name, userInfo));
  std::lock_guard<std::mutex> lock(mutex_);
  posted_.push_back({name, object, userInfo, options});
}

std::vector<DistributedNotification> DistributedNotificationCenter::postedNotificationsForTesting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posted_;
}

void DistributedNotificationCenter::clearPostedNotificationsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  posted_.clear();
}
