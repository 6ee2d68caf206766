// Stands in for the platform's bundle object, for reading a bundle directory's
// Info.plist and finding its resources by name and extension.
// Resources are looked for in the bundle directory, then in its "Base.lproj";
// only regular files and directories count, links are never followed.
// It does not do: language preferences and other localisations, executables
// or any caching; each object reads the disk afresh.
// Failure: creation fails (nullptr) when the URL is not a directory; an
// unreadable or malformed Info.plist gives no dictionary; a resource name that
// is empty, ".", ".." or holds "/" finds nothing.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// The entry the info dictionary carries with the Info.plist's own URL.
inline constexpr const char* kZCBundleInfoPlistURLKey = "ZCBundleInfoPlistURL";

class ZCBundle {
 public:
  // A fresh, uncached bundle object for a directory.
  static std::shared_ptr<ZCBundle> createUncached(const URL& bundleURL);

  const URL& bundleURL() const { return url_; }
  // The whole Info.plist plus kZCBundleInfoPlistURLKey; nothing when the
  // file is missing, unreadable or not a dictionary.
  std::optional<PlistDictionary> infoDictionary() const;
  // The Info.plist reduced to keys; a non-dictionary file comes back as it is.
  std::optional<PlistValue> filteredInfoPlist(const std::set<std::string>& keys, unsigned options) const;
  // The URL of the resource "name.extension" ("name" alone when extension is
  // empty), or an empty URL when the bundle has none.
  URL URLForResource(const std::string& name, const std::string& extension) const;
  std::string description() const;

  explicit ZCBundle(URL url) : url_(std::move(url)) {}

 private:
  URL url_;
};
