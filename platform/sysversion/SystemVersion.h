// Stands in for the platform's system version dictionary (build version, release type, product version).
// It does not do: any probing of the running system; the dictionary is the property list at SystemVersionPath.
// Failure: a missing, unreadable or non-dictionary file gives no dictionary.
#pragma once

#include <optional>

#include "platform/plist/PlistValue.h"

inline constexpr const char* kSystemVersionBuildVersionKey = "BuildVersion";
inline constexpr const char* kSystemVersionReleaseTypeKey = "ReleaseType";
inline constexpr const char* kSystemVersionProductVersionKey = "ProductVersion";

// <device root>/System/Library/SystemVersion.plist
std::string SystemVersionPath();
// The whole dictionary, exactly as the file holds it.
std::optional<PlistDictionary> SystemVersionCopyDictionary();
