// Refusals of peers, logged so that no peer can flood the log: a user's first
// refusal in an interval is written as it comes, the others of that interval
// are only counted and told in one summary line once the interval has ended.
// It does not do: keep counts across a restart of the process.
// Failure: none; a summary that is due is written by a timer of the event
// loop, or at the latest with the next refusal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class PiporaRefusalLog : public std::enable_shared_from_this<PiporaRefusalLog> {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // function: the name the lines are logged under; what: the plural noun the
  // summary counts ("connection attempts").
  static std::shared_ptr<PiporaRefusalLog> create(std::string function, std::string what,
                                                  std::chrono::seconds interval = std::chrono::seconds(60));
  PiporaRefusalLog(std::string function, std::string what, std::chrono::seconds interval);

  // Logs line at level 3 when it is uid's first refusal of the interval.
  void refuse(uid_t uid, const std::string& line);
  // Writes the summary line of every interval that has ended.
  void flushEnded();
  void setClockForTesting(Clock clock);

 private:
  struct Interval {
    std::chrono::steady_clock::time_point end;
    unsigned long long more = 0;
  };
  std::chrono::steady_clock::time_point now() const;
  void flushEndedLocked(std::chrono::steady_clock::time_point now, std::vector<std::string>* lines);

  const std::string function_;
  const std::string what_;
  const std::chrono::seconds interval_;
  mutable std::mutex mutex_;
  Clock clock_;
  std::map<uid_t, Interval> intervals_;
};
