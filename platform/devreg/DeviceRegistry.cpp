// Loop devices read from sysfs, presented as registry entries.
#include "platform/devreg/DeviceRegistry.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Packs each registry entry into 32 bits and reads sysfs afresh on each walk, so an entry is only
// a number and no device list is kept. The controller's children are the attached loops, a drive's
// children are its media, and a medium has none. The subtree call recurses through the children
// call, and the BSD name is decoded from the entry alone. gMutex guards just the sysfs root.
std::mutex gMutex;
std::string gSysfsRoot = "/sys";
std::atomic<bool> gFailIterators{false};

// Entry layout: the top bits give the class; a drive carries its loop
// number, a medium its loop number and partition (0 for the whole device).
constexpr uint32_t kControllerTag = 0x80000000u;
// The loop number sits in bits 8 to 27 and the partition in bits 0 to 7. Drive loop12 is
// 0x40000C00 and medium loop12p3 is 0x20000C03.
constexpr uint32_t kDriveTag = 0x40000000u;
constexpr uint32_t kMediaTag = 0x20000000u;
constexpr uint32_t kTagMask = 0xE0000000u;
// Shifted left by 8 the largest loop number is 0x0FFFFF00, which stays clear of the tag bits.
constexpr uint32_t kMaxLoop = 0xFFFFF;  // 20 bits
constexpr uint32_t kMaxPartition = 0xFF;

std::string sysfsRoot() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gSysfsRoot;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// "loop12" -> 12; "loop12p3" -> 12 with partition 3.
bool parseLoopName(const char* name, uint32_t* loop, uint32_t* partition) {
  // The digit test turns away "loop-control" and also the signs and blanks that strtoul would
  // accept.
  if (strncmp(name, "loop", 4) != 0 || !isdigit(static_cast<unsigned char>(name[4]))) return false;
  char* end = nullptr;
  unsigned long n = strtoul(name + 4, &end, 10);
  // Also catches overflow, where strtoul returns ULONG_MAX.
  if (n > kMaxLoop) return false;
  unsigned long p = 0;
  if (*end == 'p') {
    if (!isdigit(static_cast<unsigned char>(end[1]))) return false;
    p = strtoul(end + 1, &end, 10);
    // Partition 0 is kept for the whole device, so "loop3p0" is refused.
    if (p == 0 || p > kMaxPartition) return false;
  }
  // Refuses trailing text such as "loop1x". The outputs are written only after this last check, so
  // a failed parse leaves them alone.
  if (*end != '\0') return false;
  *loop = static_cast<uint32_t>(n);
  *partition = static_cast<uint32_t>(p);
  return true;
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (struct dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(dir);
  }
  // readdir gives no fixed order. This one is by text, so "loop10" comes before "loop2".
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<uint32_t> attachedLoops() {
  std::vector<uint32_t> loops;
  std::string block = sysfsRoot() + "/block";
  for (const std::string& name : listDirectory(block)) {
    uint32_t loop = 0, partition = 0;
    if (!parseLoopName(name.c_str(), &loop, &partition) || partition != 0) continue;
    // A loop device without a backing file is not attached and is left out.
    if (exists(block + "/" + name + "/loop/backing_file")) loops.push_back(loop);
  }
  // Puts the loops in numeric order, 2 before 10, which the sorted names do not give.
  std::sort(loops.begin(), loops.end());
  return loops;
}

std::vector<DeviceRegistryEntry> mediaOf(uint32_t loop) {
  // The whole device comes first, as partition 0, even when its directory cannot be listed.
  std::vector<DeviceRegistryEntry> media{kMediaTag | (loop << 8)};
  std::string dev = "loop" + std::to_string(loop);
  for (const std::string& name : listDirectory(sysfsRoot() + "/block/" + dev)) {
    uint32_t l = 0, partition = 0;
    // The directory also holds attribute entries such as "size"; only names that parse as a
    // partition of this same loop count.
    if (parseLoopName(name.c_str(), &l, &partition) && l == loop && partition != 0) {
      media.push_back(kMediaTag | (loop << 8) | partition);
    }
  }
  return media;
}

}  // namespace

DeviceRegistryEntry DeviceRegistryFirstDiskImageController() {
  return exists(sysfsRoot() + "/block") ? kControllerTag : 0;
}

int DeviceRegistryChildren(DeviceRegistryEntry entry, std::vector<DeviceRegistryEntry>* children) {
  // Checked before the clear, so a failed call leaves the caller's vector as it was.
  if (gFailIterators.load()) return kDeviceRegistryNoMemory;
  children->clear();
  switch (entry & kTagMask) {
    case kControllerTag:
      for (uint32_t loop : attachedLoops()) children->push_back(kDriveTag | (loop << 8));
      break;
    case kDriveTag:
      *children = mediaOf((entry >> 8) & kMaxLoop);
      break;
    default:
      break;
  }
  return kDeviceRegistrySuccess;
}

int DeviceRegistrySubtree(DeviceRegistryEntry entry, std::vector<DeviceRegistryEntry>* entries) {
  if (gFailIterators.load()) return kDeviceRegistryNoMemory;
  entries->clear();
  std::vector<DeviceRegistryEntry> direct;
  (void)DeviceRegistryChildren(entry, &direct);
  // Each child goes in ahead of its own subtree. From the controller, loop0 with one partition
  // gives 0x40000000, 0x20000000, 0x20000001. The recursion ends at the media, which have no
  // children.
  for (DeviceRegistryEntry child : direct) {
    entries->push_back(child);
    std::vector<DeviceRegistryEntry> below;
    (void)DeviceRegistrySubtree(child, &below);
    entries->insert(entries->end(), below.begin(), below.end());
  }
  return kDeviceRegistrySuccess;
}

bool DeviceRegistryConformsTo(DeviceRegistryEntry entry, DeviceRegistryClass cls) {
  switch (cls) {
    // The whole tag is compared, so entry 0 conforms to no class.
    case DeviceRegistryClass::DiskImageController: return (entry & kTagMask) == kControllerTag;
    case DeviceRegistryClass::DiskImageDrive: return (entry & kTagMask) == kDriveTag;
    case DeviceRegistryClass::StorageMedia: return (entry & kTagMask) == kMediaTag;
  }
  return false;
}

std::optional<std::string> DeviceRegistryBSDName(DeviceRegistryEntry entry) {
  if ((entry & kTagMask) != kMediaTag) return std::nullopt;
  uint32_t loop = (entry >> 8) & kMaxLoop;
  uint32_t partition = entry & kMaxPartition;
  std::string name = "loop" + std::to_string(loop);
  // 0x20000C03 gives "loop12p3", while 0x20000C00 has partition 0 and gives plain "loop12".
  if (partition) name += "p" + std::to_string(partition);
  return name;
}

void DeviceRegistrySetSysfsRootForTesting(std::string root) {
  std::lock_guard<std::mutex> lock(gMutex);
  // An empty root restores the default.
  gSysfsRoot = root.empty() ? std::string("/sys") : std::move(root);
}

void DeviceRegistrySetFailIteratorsForTesting(bool fail) { gFailIterators.store(fail); }
