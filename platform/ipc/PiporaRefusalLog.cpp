// Per-user intervals of refusals and their summary lines.
#include "platform/ipc/PiporaRefusalLog.h"

#include <vector>

#include "platform/ipc/PiporaLoop.h"
#include "platform/log/Syslane.h"

std::shared_ptr<PiporaRefusalLog> PiporaRefusalLog::create(std::string function, std::string what,
                                                           std::chrono::seconds interval) {
  return std::make_shared<PiporaRefusalLog>(std::move(function), std::move(what), interval);
}

PiporaRefusalLog::PiporaRefusalLog(std::string function, std::string what, std::chrono::seconds interval)
    : function_(std::move(function)), what_(std::move(what)), interval_(interval) {}

std::chrono::steady_clock::time_point PiporaRefusalLog::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void PiporaRefusalLog::setClockForTesting(Clock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

void PiporaRefusalLog::flushEndedLocked(std::chrono::steady_clock::time_point at, std::vector<std::string>* lines) {
  for (auto it = intervals_.begin(); it != intervals_.end();) {
    if (it->second.end > at) {
      ++it;
      continue;
    }
    if (it->second.more > 0)
      lines->push_back(TNFormat("Refused %llu more %@ from uid %u in the last %lld seconds", it->second.more,
                                what_, static_cast<unsigned>(it->first),
                                static_cast<long long>(interval_.count())));
    it = intervals_.erase(it);
  }
}

void PiporaRefusalLog::refuse(uid_t uid, const std::string& line) {
  std::vector<std::string> lines;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = now();
    flushEndedLocked(at, &lines);
    auto it = intervals_.find(uid);
    if (it == intervals_.end()) {
      intervals_.emplace(uid, Interval{at + interval_, 0});
      lines.push_back(line);
      first = true;
    } else {
      ++it->second.more;
    }
  }
  for (const std::string& l : lines) TNLog(kSyslaneLevelError, function_.c_str(), "%@", l);
  if (first) {
    std::weak_ptr<PiporaRefusalLog> weak = weak_from_this();
    PiporaLoop::shared().runAfter(interval_, [weak] {
      if (auto self = weak.lock()) self->flushEnded();
    });
  }
}

void PiporaRefusalLog::flushEnded() {
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flushEndedLocked(now(), &lines);
  }
  for (const std::string& l : lines) TNLog(kSyslaneLevelError, function_.c_str(), "%@", l);
}
