// Stands in for the platform's device property store: answers by key from a
// property list at <device root>/System/Library/DeviceProperties/DeviceProperties.plist,
// with values that tests set on top.
// It does not do: hardware probing; the file describes the device emulated.
// Failure: an unreadable or missing file answers nothing for every key.
#pragma once

#include <string>

#include "platform/plist/PlistValue.h"

// Keys the store keeps under hashed names; callers know them only by role.
// The device's model identifier (a string).
inline constexpr const char* kSQOProductType = "VGY6R85v9pcFrKUEeJpGyA";
// The device's artwork traits (a dictionary).
inline constexpr const char* kSQOArtworkTraits = "aHfV45GS4rSkGpb4UCEBog";

// The file's path below the current device root.
std::string SentiqPropertiesPath();
// The answer for a key, or a null value when there is none.
PlistValue SentiqCopyAnswer(const std::string& key);
// A boolean answer; false when absent or not a number.
bool SentiqGetBoolAnswer(const std::string& key);
// Sets (or, with a null value, removes) a value that overrides the file.
void SentiqSetAnswerForTesting(const std::string& key, PlistValue value);
void SentiqResetForTesting();
