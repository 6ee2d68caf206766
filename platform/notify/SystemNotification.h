// Stands in for the platform's system-wide notifications: a post by name that any process of the device may observe.
// It does not do: deliver to observers, or carry state or a payload; each post is appended as one line to SystemNotificationLogPath() below the device root, which is where tests (of this process or another) read what was posted.
// Failure: a post never fails its caller; a record that cannot be stored is dropped after one system-log line.
#pragma once

#include <string>
#include <vector>

void SystemNotificationPost(const std::string& name);

// <device root>/private/var/run/notifications/posted.log
std::string SystemNotificationLogPath();
// The names posted under the current device root, in order (control
// characters stay escaped).
std::vector<std::string> SystemNotificationPostedNames();
