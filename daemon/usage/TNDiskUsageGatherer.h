// How much space each of a list of apps uses, from the container manager's
// own per-container figures: static usage is what an app's bundle
// containers hold, dynamic usage what its data containers hold (the app's,
// its VPN plug-ins' and its app extensions'), shared usage what its group
// containers hold. One identifier at a time, each under its own reading lock,
// released before the next is taken. One gatherer serves one request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/plist/PlistValue.h"

// The option and result keys of the three kinds.
inline constexpr const char* kTNStaticDiskUsageKey = "StaticDiskUsage";
inline constexpr const char* kTNDynamicDiskUsageKey = "DynamicDiskUsage";
inline constexpr const char* kTNSharedDiskUsageKey = "SharedDiskUsage";

class TNDiskUsageGatherer {
 public:
  // Each kind is asked for when its option is a number whose boolean value is
  // true (absent, nil options and other values: not asked).
  static std::shared_ptr<TNDiskUsageGatherer> initWithIdentifiers(PlistArray identifiers,
                                                                  const PlistDictionary* options);

  bool calcStatic() const { return calcStatic_; }
  bool calcDynamic() const { return calcDynamic_; }
  bool calcShared() const { return calcShared_; }
  const PlistArray& identifiers() const { return identifiers_; }

  // Identifier to its usage dictionary (the asked kinds only, each an
  // unsigned 64-bit byte count; 0 when no container of the kind came back).
  // Members that are not strings are skipped; an identifier whose containers
  // cannot be listed is left out (logged). Code 25 when no kind is asked for.
  [[nodiscard]] std::optional<PlistDictionary> gatherUsageInfoWithError(TNErrorRef* error);
  // One identifier's usage dictionary, under its reading lock; nothing when
  // its containers cannot be listed.
  std::optional<PlistDictionary> _gatherForIdentifier(const std::string& identifier);

 private:
  TNDiskUsageGatherer(PlistArray identifiers, bool calcStatic, bool calcDynamic, bool calcShared)
      : calcStatic_(calcStatic), calcDynamic_(calcDynamic), calcShared_(calcShared),
        identifiers_(std::move(identifiers)) {}

  bool calcStatic_;
  bool calcDynamic_;
  bool calcShared_;
  PlistArray identifiers_;
};
