// Small process-wide services many parts of the library share: the
// CPU-usage-monitor counter, the one Info.plist reader, the SHA-256 file
// digest, transactional tasks, property-list file reading and writing, path
// string helpers, the skip-wearable-app attribute and stopping a VPN
// plug-in's sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/TNError.h"
#include "platform/foundation/URL.h"
#include "platform/plist/PlistValue.h"

class WorkQueue;

// Keeps the CPU-usage monitor off while any heavy work runs; always in pairs
// on one thread. Pairs on different threads nest.
void TNAssertHighResourceUsage();
void TNClearResourceAssertion();

// The bundle's Info.plist (whole, or reduced to keys), read under the
// process-wide Info.plist mutex; nothing when it is missing or unreadable (logged).
std::optional<PlistDictionary> TNLoadInfoPlist(const URL& bundleURL, const std::set<std::string>* keys);

// 64 lower-case hexadecimal digits, or nothing (logged).
std::optional<std::string> TNCreateSHA256Digest(const URL& url);

// Runs callback on queue while a keep-alive transaction holds the process;
// returns at once.
void TNRunTransactionalTask(const std::shared_ptr<WorkQueue>& queue, std::function<void()> callback);

// Property-list read options.
inline constexpr unsigned kTNPropertyListImmutable = 0;
inline constexpr unsigned kTNPropertyListMutableContainers = 1;
// Property-list formats.
inline constexpr unsigned kTNPropertyListXMLFormat = 100;
inline constexpr unsigned kTNPropertyListBinaryFormat = 200;
// Write options.
inline constexpr unsigned kTNDataWritingAtomic = 1;

// Reads a property-list file that must hold a dictionary; any other type is
// the general-domain error 2048. The mutable form takes the same path: the
// value type is mutable whatever the options.
std::optional<PlistDictionary> TNDictionaryWithContentsOfURL(const URL& url, unsigned options, TNErrorRef* error);
std::optional<PlistDictionary> TNMutableDictionaryWithContentsOfURL(const URL& url, unsigned options,
                                                                    TNErrorRef* error);
// Writes the dictionary in format (100 XML, 200 binary). The write is always
// atomic (temporary file, fsync, rename), whatever options says, so that a
// crash never leaves half a file.
[[nodiscard]] bool TNWriteDictionaryToURL(const PlistDictionary& dictionary, const URL& url, unsigned format,
                                          unsigned options, TNErrorRef* error);

std::string TNStringWithFileSystemRepresentation(const char* bytes, size_t length);
std::string TNStringWithFileSystemRepresentation(const char* path);
// True when a component of the path is exactly "..".
bool TNContainsDotDotPathComponents(const std::string& path);
// True when path is directory or lies below it, by whole components
// ("/a/b/c" is in "/a/b", "/a/bc" is not); trailing slashes do not count.
// An empty directory holds nothing.
bool TNPathIsInDirectory(const std::string& path, const std::string& directory);

// The one-byte mark that asks to leave out a bundle's companion-wearable app.
bool _HasSkipDovikAppInstallEA(const URL& bundleURL);
[[nodiscard]] bool _SetSkipDovikAppInstallEA(const URL& bundleURL);

// Orders two version strings as people read them: runs of decimal digits by
// their value (any length, leading zeros ignored), other bytes by code, and a
// leading part of the other string first ("8.10" > "8.2", "3" < "3.0").
// Answers -1, 0 or 1.
int TNCompareVersionStrings(const std::string& a, const std::string& b);

// Asks the VPN session control to stop every session of the plug-in and
// waits for the answer, up to limit; function names the caller in the log
// lines. An identifier with no C-text form (one holding a NUL) is logged and
// nothing is stopped: stopping by a cut-off name could stop another's
// plug-in. False only when the answer did not come in time.
[[nodiscard]] bool TNStopVPNPluginSessions(const std::string& pluginIdentifier, std::chrono::nanoseconds limit,
                                           const char* function);
