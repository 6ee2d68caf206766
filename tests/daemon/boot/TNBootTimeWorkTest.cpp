// The daemon's helper-backed start-up steps against the real helper program:
// the migration of old content only while the marker is missing, the wipe of
// the staging root, and both failing softly when there is no helper.
#include "daemon/boot/TNBootTimeWork.h"

#include "tests/helper/HelperProcessSupport.h"

namespace {

using filetest::exists;
using filetest::writeFile;

class TNBootTimeWorkTest : public helpertest::HelperProcessTest {
 protected:
  std::string oldData() const { return path("/private/var/mobile/Library/Tavrin"); }
  std::string newData() const { return path("/private/var/tavrind/Library/Tavrin"); }
};

// Without the marker the old data moves and the marker appears.
TEST_F(TNBootTimeWorkTest, MigratesWhileTheMarkerIsMissing) {
  std::filesystem::create_directories(oldData());
  writeFile(oldData() + "/old", "old");
  TNMigrateOldContentIfNeeded();
  EXPECT_TRUE(exists(newData() + "/old"));
  EXPECT_TRUE(exists(newData() + "/RoleUserMigration.plist"));
}

// With the marker the helper is not asked: old data stays where it is.
TEST_F(TNBootTimeWorkTest, MarkerPresentMigratesNothing) {
  std::filesystem::create_directories(newData());
  writeFile(newData() + "/RoleUserMigration.plist", "marker");
  std::filesystem::create_directories(oldData() + "/later");
  TNMigrateOldContentIfNeeded();
  EXPECT_TRUE(exists(oldData() + "/later"));
  // No connection was made: nothing started the helper.
  EXPECT_FALSE(exists(PiporaRuntimeDirectory() + "/" + kTavrinHelperServiceName));
}

// Every start has the helper wipe the staging root.
TEST_F(TNBootTimeWorkTest, WipesTheStagingRoot) {
  std::filesystem::create_directories(stagingRoot() + "/temp.abcdef");
  writeFile(stagingRoot() + "/temp.abcdef/left.zip", "left from a crash");
  TNBootTimeWorkAfterLog();
  EXPECT_FALSE(exists(stagingRoot() + "/temp.abcdef"));
}

// Without a helper both steps log their failure and return.
TEST(TNBootTimeWorkNoHelperTest, MissingHelperIsLogged) {
  ScopedDeviceRoot root;
  TNGlobalConfiguration::resetSharedInstanceForTesting();
  ScopedLogCapture log;
  TNMigrateOldContentIfNeeded();
  TNWipeStagingRoot();
  EXPECT_TRUE(log.contains("Error migrating the library directory for tavrind: (null)"));
  EXPECT_TRUE(filetest::logHas(log, "Failed to remove staging directory at "));
  TNGlobalConfiguration::resetSharedInstanceForTesting();
}

}  // namespace
