// Stands in for the platform's user-defaults store: named suites of key/value settings.
// It does not do: per-user or per-host domains, change notifications, caching; each suite is one property-list file, UserDefaultsPathForSuite.
// Failure: a missing or unreadable file reads as an empty suite; a failed write returns false and leaves the old file whole.
#pragma once

#include <optional>
#include <string>

#include "platform/plist/PlistValue.h"

// <device root>/private/var/preferences/<suite>.plist
std::string UserDefaultsPathForSuite(const std::string& suite);

// One suite. Every read goes to the file, so a value changed by someone else
// is seen at the next read.
class UserDefaults {
 public:
  explicit UserDefaults(std::string suite) : suite_(std::move(suite)) {}

  const std::string& suite() const { return suite_; }
  // The stored value, or a null value when the key is absent.
  PlistValue objectForKey(const std::string& key) const;
  // A boolean, told apart from absence.
  std::optional<bool> boolForKey(const std::string& key) const;
  // The value as a 64-bit integer; 0 when absent or not a number (booleans read as 0/1,
  // strings are parsed like the platform does: leading digits).
  int64_t integerForKey(const std::string& key) const;
  std::optional<std::string> stringForKey(const std::string& key) const;

  // Sets (a null value removes) the key and writes the suite atomically.
  [[nodiscard]] bool setObject(const std::string& key, PlistValue value) const;

 private:
  std::string suite_;
};
