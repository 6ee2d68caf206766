// Running work as another user: what a run-as worker (TNHRunAsWorkers.h) is
// handed, the switch of one thread's identity (the rest of the process keeps
// its own), and the once-per-process lookup of the mobile user.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// What the worker thread receives for one item.
class TNHThreadFunctionParams {
 public:
  const std::function<void()>& block() const { return block_; }
  void setBlock(std::function<void()> block) { block_ = std::move(block); }
  uint32_t uid() const { return uid_; }
  void setUid(uint32_t uid) { uid_ = uid; }
  // The group the thread takes, as its group id and only group.
  uint32_t gid() const { return gid_; }
  void setGid(uint32_t gid) { gid_ = gid; }
  // An exception the block let out, carried back to the joining thread.
  std::exception_ptr exception() const { return exception_; }
  void setException(std::exception_ptr exception) { exception_ = std::move(exception); }

 private:
  std::function<void()> block_;
  uint32_t uid_ = 0;
  uint32_t gid_ = 0;
  std::exception_ptr exception_;
};

// Gives the calling thread, and only it, the user id uid, the group id gid
// and the supplementary groups; false (errno set) when the kernel does not
// report exactly these ids back. The thread cannot take another identity after.
bool TNHTakeThreadIdentity(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups);

// The user's primary group as the user database gives it; the user id itself
// for a user it does not know. Folders shared with a user (the data-container
// areas the mobile user writes) are shared through that group.
uint32_t TNHPrimaryGroupOf(uint32_t uid);

// The name of the mobile user: $TAVRIN_MOBILE_USER, else "mobile".
std::string TNHMobileUserName();
// The mobile user's id, looked up the first time it is asked for and kept for
// the process (an unknown id stays unknown).
std::optional<uint32_t> getCurrentMobileUserId();
