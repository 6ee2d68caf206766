// Stands in for the platform's diagnostic counters: adds a value to a named counter kept in
// a property-list file below the device root ("/private/var/db/tallix/Counters.plist").
// It does not do: uploading, sampling, or counters of other types than integers.
// Failure: an unreadable file counts from zero; a write that fails is dropped (counters are
// diagnostics and never fail their caller).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Adds value to the counter named key.
void TallixAddValueForScalarKey(const std::string& key, int64_t value);
// The counter's value, or nothing when it was never added to.
std::optional<int64_t> TallixCopyValueForScalarKey(const std::string& key);
// The counters file of the current device root.
std::string TallixCountersPath();
