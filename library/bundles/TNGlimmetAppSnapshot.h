// The record of one request to snapshot the wearable app embedded in an
// installed app. The daemon and the helper share the record and its
// accessors; each supplies createSnapshotWithError in a subclass of its own
// (the daemon forwards the request to the helper, the helper builds it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

// Keys of the result dictionary.
inline constexpr const char* kTNGlimmetSnapshotDiskUsageKey = "DiskUsageBytes";
inline constexpr const char* kTNGlimmetSnapshotBundleIdentifierKey = "ZCBundleIdentifier";

class TNGlimmetAppSnapshot {
 public:
  // bundleID: the companion app that embeds the wearable app; destURL: the
  // directory to create. Not locked, no result, no wearable app, usage 0.
  TNGlimmetAppSnapshot(std::string bundleID, URL destURL, bool onlyV1AppIfPresent, bool placeholderOnly);
  virtual ~TNGlimmetAppSnapshot() = default;
  TNGlimmetAppSnapshot(const TNGlimmetAppSnapshot&) = delete;
  TNGlimmetAppSnapshot& operator=(const TNGlimmetAppSnapshot&) = delete;

  // Builds (helper) or has the helper build (daemon) the snapshot.
  [[nodiscard]] virtual bool createSnapshotWithError(TNErrorRef* error) = 0;

  bool onlyV1() const { return onlyV1_; }
  bool placeholderOnly() const { return placeholderOnly_; }
  // Whether the daemon's record holds the reading lock of bundleID.
  bool identifierLocked() const { return identifierLocked_; }
  void setIdentifierLocked(bool locked) { identifierLocked_ = locked; }
  const std::optional<PlistDictionary>& resultDict() const { return resultDict_; }
  void setResultDict(std::optional<PlistDictionary> result) { resultDict_ = std::move(result); }
  const std::string& bundleID() const { return bundleID_; }
  // Empty until the helper found the wearable app.
  const std::string& glimmetAppBundleID() const { return glimmetAppBundleID_; }
  void setGlimmetAppBundleID(std::string identifier) { glimmetAppBundleID_ = std::move(identifier); }
  const URL& destURL() const { return destURL_; }
  uint64_t diskUsage() const { return diskUsage_; }
  void setDiskUsage(uint64_t bytes) { diskUsage_ = bytes; }

 private:
  bool onlyV1_;
  bool placeholderOnly_;
  bool identifierLocked_ = false;
  std::optional<PlistDictionary> resultDict_;
  std::string bundleID_;
  std::string glimmetAppBundleID_;
  URL destURL_;
  uint64_t diskUsage_ = 0;
};
