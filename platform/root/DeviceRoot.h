// The device root: every fixed path of the system lives below it, so that
// tests and the embedded default run unprivileged in a folder. Production uses "/".
// It does not do: chroot or any confinement; it only prefixes paths.
// Failure: none; an unset root is "/".
#pragma once

#include <string>
#include <string_view>

// The root: TNSetDeviceRoot's value, else $TAVRIN_DEVICE_ROOT, else "/";
// always absolute (a relative one is taken from the current directory) and
// without a trailing slash (but "/").
std::string TNDeviceRoot();
void TNSetDeviceRoot(std::string root);
// An absolute device path ("/private/var/tavrind/x") below the root.
std::string TNDevicePath(std::string_view absolutePath);
