// User-defaults suites as property-list files below the device root.
#include "platform/defaults/UserDefaults.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

namespace {
// Serialises read-modify-write of suites within the process.
std::mutex gWriteMutex;

// A root that is not a dictionary reads as empty too, so callers need not tell it from a missing
// file.
PlistDictionary readSuite(const std::string& suite) {
  auto value = PlistReadFile(UserDefaultsPathForSuite(suite), nullptr, nullptr);
  if (value && value->dictionary()) return *value->dictionary();
  return {};
}
}  // namespace

std::string UserDefaultsPathForSuite(const std::string& suite) {
  return TNDevicePath("/private/var/preferences/" + suite + ".plist");
}

PlistValue UserDefaults::objectForKey(const std::string& key) const {
  PlistDictionary d = readSuite(suite_);
  const PlistValue* v = d.find(key);
  // Returns a copy, since v points into the local dictionary.
  return v ? *v : PlistValue();
}

std::optional<bool> UserDefaults::boolForKey(const std::string& key) const {
  PlistValue v = objectForKey(key);
  // Numbers are tried before strings. The string match is exact: "YES" and "1" are true, but "Yes"
  // or "2" gives nullopt, like a missing key.
  if (v.isNumber()) return v.boolValue();
  if (const std::string* s = v.string()) {
    if (*s == "YES" || *s == "yes" || *s == "true" || *s == "TRUE" || *s == "1") return true;
    if (*s == "NO" || *s == "no" || *s == "false" || *s == "FALSE" || *s == "0") return false;
  }
  return std::nullopt;
}

int64_t UserDefaults::integerForKey(const std::string& key) const {
  PlistValue v = objectForKey(key);
  if (v.isNumber()) return v.int64Value();
  // strtoll stops at the first character that is not part of the number: "12abc" gives 12 and
  // "abc" gives 0. Values out of range are clamped to the 64-bit limits.
  if (const std::string* s = v.string()) return strtoll(s->c_str(), nullptr, 10);
  return 0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
  PlistValue v = objectForKey(key);
  if (const std::string* s = v.string()) return *s;
  return std::nullopt;
}

bool UserDefaults::setObject(const std::string& key, PlistValue value) const {
  // Held from the read to the write; otherwise two threads setting different keys could both start
  // from the same old suite, and the later write would drop the other's key.
  std::lock_guard<std::mutex> lock(gWriteMutex);
  PlistDictionary d = readSuite(suite_);
  if (value.isNull()) d.remove(key);
  else d.set(key, std::move(value));
  std::string path = UserDefaultsPathForSuite(suite_);
  std::string dir = path.substr(0, path.rfind('/'));
  // Creates the directories from the top down: for "/a/b" it makes "/a", then "/a/b" when no slash
  // is left. The break must come before the loop's step, because npos + 1 wraps to 0 and the
  // search would start again.
  for (size_t slash = dir.find('/', 1); ; slash = dir.find('/', slash + 1)) {
    std::string prefix = slash == std::string::npos ? dir : dir.substr(0, slash);
    // EEXIST is the usual case for the upper directories; other errors end the call before the
    // suite file is touched.
    if (!prefix.empty() && mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  return PlistWriteFile(PlistValue(std::move(d)), path, PlistFormat::Binary, nullptr);
}
