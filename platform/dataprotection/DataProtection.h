// Stands in for the platform's per-file data-protection classes, read and set through a descriptor.
// It does not do: encryption or keys; a class is only a label kept in the extended attribute kDataProtectionAttribute.
// Failure: -1 with errno: the attribute call's error, EINVAL for a class outside 0..4, EPERM while the test switch says the device is locked.
#pragma once

// The attribute holding the class as one decimal digit.
inline constexpr const char* kDataProtectionAttribute = "user.tavrin.protection_class";
// What an item reports before any class was set on it.
inline constexpr int kDataProtectionDefaultClass = 3;

// The class of the item open at fd, or -1 with errno.
int DataProtectionGetClass(int fd);
// Sets the class of the item open at fd; 0 or -1 with errno.
int DataProtectionSetClass(int fd, int protectionClass);

// While set, every class change fails with EPERM, as on a locked device.
void DataProtectionSetDeviceLockedForTesting(bool locked);
