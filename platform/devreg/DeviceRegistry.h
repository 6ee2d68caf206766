// Stands in for the platform's device registry, for the one thing the system asks of it: the attached disk-image drives and the storage media on each.
// It does not do: other device classes, properties other than the BSD name, notifications. On Linux the disk-image controller is the loop driver, a drive is an attached loop device (one with <sysfs>/block/loopN/loop/backing_file) and its media are the device itself and its partitions (<sysfs>/block/loopN/loopNpM).
// Failure: no sysfs block tree means no controller; an iterator fails (kDeviceRegistryNoMemory) only when a test says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A registry entry; 0 is no entry. Entries are plain handles: nothing to release.
using DeviceRegistryEntry = uint32_t;

enum class DeviceRegistryClass { DiskImageController, DiskImageDrive, StorageMedia };

// Result codes of the iterator calls.
inline constexpr int kDeviceRegistrySuccess = 0;
inline constexpr int kDeviceRegistryNoMemory = static_cast<int>(0xE00002BD);

// The first disk-image controller, or 0 when there is none.
DeviceRegistryEntry DeviceRegistryFirstDiskImageController();
// Direct children of entry, in registry order.
int DeviceRegistryChildren(DeviceRegistryEntry entry, std::vector<DeviceRegistryEntry>* children);
// Everything below entry (not entry itself), parents before their children.
int DeviceRegistrySubtree(DeviceRegistryEntry entry, std::vector<DeviceRegistryEntry>* entries);
bool DeviceRegistryConformsTo(DeviceRegistryEntry entry, DeviceRegistryClass cls);
// The BSD device name ("loop0", "loop0p1") of a storage-media entry.
std::optional<std::string> DeviceRegistryBSDName(DeviceRegistryEntry entry);

// Where the sysfs tree is read ("/sys" by default).
void DeviceRegistrySetSysfsRootForTesting(std::string root);
void DeviceRegistrySetFailIteratorsForTesting(bool fail);
