// Bundle objects over a directory and its Info.plist.
#include "platform/bundle/ZCBundle.h"

#include <sys/stat.h>

#include "platform/foundation/Format.h"
#include "platform/plist/PlistSerialization.h"

// Treats a directory as a bundle and goes back to the disk for its Info.plist and resources on
// each call, so results can change between calls. Creation uses stat, which accepts a link to a
// directory, while resource lookup uses lstat and refuses links. A bundle keeps only its URL, so
// the directory may vanish after creation.
std::shared_ptr<ZCBundle> ZCBundle::createUncached(const URL& bundleURL) {
  struct stat st {};
  if (bundleURL.empty() || stat(bundleURL.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  return std::make_shared<ZCBundle>(URL::fileURL(bundleURL.path(), true));
}

std::optional<PlistDictionary> ZCBundle::infoDictionary() const {
  URL plistURL = url_.URLByAppendingPathComponent("Info.plist");
  auto value = PlistReadFile(plistURL.path(), nullptr, nullptr);
  if (!value || !value->dictionary()) return std::nullopt;
  PlistDictionary d = *value->dictionary();
  d.set(kZCBundleInfoPlistURLKey, plistURL.absoluteString());
  return d;
}

std::optional<PlistValue> ZCBundle::filteredInfoPlist(const std::set<std::string>& keys, unsigned) const {
  auto value = PlistReadFile(url_.URLByAppendingPathComponent("Info.plist").path(), nullptr, nullptr);
  if (!value) return std::nullopt;
  const PlistDictionary* d = value->dictionary();
  if (!d) return value;
  PlistDictionary out;
  for (const auto& [key, v] : *d) {
    if (keys.count(key)) out.set(key, v);
  }
  return PlistValue(std::move(out));
}

URL ZCBundle::URLForResource(const std::string& name, const std::string& extension) const {
  std::string file = extension.empty() ? name : name + "." + extension;
  // The joined name must be a single path component, so a dot or slash brought in by the extension
  // is caught too. An embedded NUL would cut the path short at c_str().
  if (name.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
      file.find('\0') != std::string::npos)
    return URL();
  for (const char* location : {"", "Base.lproj"}) {
    URL directory = *location ? url_.URLByAppendingPathComponent(location, true) : url_;
    if (*location) {
      struct stat st {};
      // The later lstat checks only the last path component, so a linked Base.lproj has to be
      // refused here.
      if (lstat(directory.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    }
    URL candidate = directory.URLByAppendingPathComponent(file);
    struct stat st {};
    if (lstat(candidate.path().c_str(), &st) != 0) continue;
    // Anything else, such as a link, falls through, and Base.lproj may still supply the resource.
    if (S_ISREG(st.st_mode)) return candidate;
    if (S_ISDIR(st.st_mode)) return directory.URLByAppendingPathComponent(file, true);
  }
  return URL();
}

std::string ZCBundle::description() const {
  return TNFormat("ZCBundle <%s> (not loaded)", url_.path());
}
