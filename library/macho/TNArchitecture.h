// The check, before an app is installed, that its executable has code this
// device runs and allows.
#pragma once

#include "platform/foundation/TNError.h"

// Device property (boolean) that allows 32-bit apps on this device; absent means no.
inline constexpr const char* kTNThirtyTwoBitAppsAllowedProperty = "ThirtyTwoBitAppsAllowed";

// YES when the executable at path has an architecture that the running system
// runs best and allows. Input and I/O problems fail with code 4, a refused
// architecture with code 15 ("IncorrectArchitecture"). Never changes the file.
[[nodiscard]] bool TNMachOFileMatchesMyArchitecture(const char* path, TNErrorRef* error);
