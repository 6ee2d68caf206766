// Takes in one container that a backup restore put back: its default
// structure is made anew and, for a user app's data container, the helper
// refreshes the compatibility link to the app's bundle.
#pragma once

#include <cstdint>
#include <string>

#include "library/containers/TNContainer.h"
#include "platform/foundation/TNError.h"
#include "platform/plist/PlistValue.h"

class TNClientConnection;

class TNContainerRestoration {
 public:
  // YES, or NO with the error: code 25 for a type that is not one of the
  // container kinds (1 to 8), 26 when there is no such container, 56 when its
  // structure cannot be made. Options and client are not consulted; a
  // missing app or a failed link is only logged.
  [[nodiscard]] static bool processRestoredContainerWithIdentifier(const std::string& identifier,
                                                                   TNContainerContentClass type,
                                                                   const PlistDictionary& options,
                                                                   TNClientConnection* client, TNErrorRef* error);
};
