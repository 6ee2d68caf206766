// A device for the developer-disk-image tests: signed app templates copied
// into disk-image applications directories, directory times set by hand,
// developer disk images "mounted" through a fake loop device and mount table,
// and the registry stand-in's journal in a form tests compare.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/registry/TNDeveloperDiskImageTracker.h"
#include "platform/devreg/DeviceRegistry.h"
#include "platform/devreg/MountTable.h"
#include "platform/lanvora/Lanvora.h"
#include "tests/daemon/registry/RegistryTestSupport.h"

namespace diskimage_test {

using registry_test::BundleSpec;
using registry_test::Signing;

// The journal from index from on, one "register A.app" (or "unregister
// B.app refused") per call. The calls of one batch come in the directory's
// order, so each run of one operation is sorted.
inline std::vector<std::string> JournalFrom(size_t from) {
  std::vector<RGJournalEntry> journal = RGReadJournal();
  std::vector<std::string> lines;
  for (size_t i = from; i < journal.size(); ++i)
    lines.push_back(journal[i].operation + " " + URL::fileURL(journal[i].path).lastPathComponent() +
                    (journal[i].accepted ? "" : " refused"));
  auto op = [](const std::string& line) { return line.substr(0, line.find(' ')); };
  for (auto begin = lines.begin(); begin != lines.end();) {
    auto end = std::find_if(begin, lines.end(), [&](const std::string& l) { return op(l) != op(*begin); });
    std::sort(begin, end);
    begin = end;
  }
  return lines;
}

// An entry of the tracker's map in short: "a=A.app b=B.app @2000 retry"
// (identifier after its last dot, bundle directory, time, retry mark), or
// "none".
inline std::string EntrySummary(const PlistDictionary& map, const std::string& dir) {
  const PlistDictionary* entry = map.dictionary(dir);
  if (!entry) return "none";
  std::vector<std::string> parts;
  if (const PlistDictionary* apps = entry->dictionary(kTNDiskImageIDToPathMapKey)) {
    for (const auto& [identifier, path] : *apps) {
      std::string id(identifier);
      parts.push_back(id.substr(id.rfind('.') + 1) + "=" +
                      (path.string() ? URL::fileURL(*path.string()).lastPathComponent() : "?"));
    }
  } else {
    parts.push_back("no-IDToPathMap");
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) out += p + " ";
  const PlistValue* time = entry->find(kTNDiskImageTimeKey);
  out += time ? "@" + std::to_string(time->int64Value()) : "@-";
  if (entry->find(kTNDiskImageRetryKey)) out += " retry";
  return out;
}

inline void SetDirectoryTime(const std::string& path, int64_t seconds) {
  struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class DiskImageTest : public registry_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    if (IsSkipped()) return;
    TNGlobalConfiguration::sharedInstance()->setHaveUpdatedPluginContainersWithParentID(true);
    TNDeveloperDiskImageTracker::resetSharedTrackerForTesting();
    ASSERT_TRUE(RGSetRefusal(RGRefusal::None));
  }
  void TearDown() override {
    TNDeveloperDiskImageTracker::resetSharedTrackerForTesting();
    DeviceRegistrySetSysfsRootForTesting("");
    MountTableSetPathForTesting("");
    RegistryTest::TearDown();
  }

  static std::shared_ptr<TNDeveloperDiskImageTracker> tracker() {
    auto t = TNDeveloperDiskImageTracker::sharedTracker();
    EXPECT_TRUE(t);
    return t;
  }
  // As after a restart of the daemon: a new tracker reads the map file.
  static std::shared_ptr<TNDeveloperDiskImageTracker> restartTracker() {
    TNDeveloperDiskImageTracker::resetSharedTrackerForTesting();
    return tracker();
  }
  // Checks the directory and waits until the registry has heard of it.
  static void check(const std::string& dir) {
    tracker()->checkMountPoint(URL::fileURL(dir, true));
    tracker()->waitForRegistryWorkForTesting();
  }

  // The developer applications directory of the system volume.
  std::string developerApps() const { return root("/Developer/Applications"); }
  std::string mapFile() const {
    return TNGlobalConfiguration::sharedInstance()->dataDirectory().path() + "/" + kTNDiskImagesInfoFileName;
  }

  // A signed app "<name>.app" with identifier "com.example.dev.<lower-case
  // name>" kept in the staging directory, to be copied where a test needs it.
  std::string makeTemplate(const std::string& name, std::vector<BundleSpec> plugIns = {}) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    return registry_test::WriteSignedBundle(
        BundleSpec{.name = name + ".app", .identifier = "com.example.dev." + lower, .plugIns = std::move(plugIns)},
        staging(), Signing{.entitlements = {}, .adHoc = true});
  }
  // Copies the template of each name into dir (made when missing).
  void place(const std::string& dir, const std::vector<std::string>& names) {
    std::filesystem::create_directories(dir);
    for (const std::string& name : names)
      std::filesystem::copy(staging() + "/" + name + ".app", dir + "/" + name + ".app",
                            std::filesystem::copy_options::recursive);
  }

  // Developer disk images mounted at these device paths, as the device
  // registry and the mount table report them.
  void mountImages(const std::vector<std::string>& mountPoints) {
    std::string sysfs = root("/fake-sysfs");
    std::filesystem::remove_all(sysfs);
    std::filesystem::create_directories(sysfs + "/block");
    std::string mountinfo;
    int loop = 0;
    for (const std::string& mountPoint : mountPoints) {
      std::string dev = sysfs + "/block/loop" + std::to_string(loop);
      std::filesystem::create_directories(dev + "/loop");
      bundle_test::WriteFile(dev + "/loop/backing_file", "/images/dev.img\n");
      mountinfo += "40 1 7:" + std::to_string(loop) + " / " + root(mountPoint) + " ro,relatime - ext4 /dev/loop" +
                   std::to_string(loop) + " ro\n";
      ++loop;
    }
    mountinfo += "22 1 8:1 / / rw - ext4 /dev/vda rw\n";
    bundle_test::WriteFile(root("/fake-mountinfo"), mountinfo);
    DeviceRegistrySetSysfsRootForTesting(sysfs);
    MountTableSetPathForTesting(root("/fake-mountinfo"));
  }
};

}  // namespace diskimage_test
