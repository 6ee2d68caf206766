// Stands in for the platform SDK's table of app-extension points: one property
// list per extension point, "<identifier>.plist" in
// <device root>/System/Library/Pipora/ExtensionPoints, holding its definition.
// It does not do: versions of the SDK, or points added at run time.
// A definition is handed out as the file holds it; one that is not a
// dictionary comes back as such, and its caller's conversion fails.
// Failure: an unknown point, a malformed identifier (anything but letters,
// digits, '.', '-', '_'), or an untrusted or unreadable file all give nothing.
#pragma once

#include <optional>
#include <string>

#include "platform/ipc/PiporaObject.h"

std::string PiporaExtensionPointDirectory();

// The point's definition as a layer object, or nullptr.
PiporaObjectRef pipora_copy_extension_sdk_entry(const char* identifier);
