// Folders made ready for the daemon's user and the mobile user.
#include "helper/TNHUserFolders.h"

#include <unistd.h>

#include "helper/TNHFileSupport.h"
#include "helper/TNHThreadFunctionParams.h"
#include "library/base/TNGlobalConfiguration.h"
#include "platform/holdara/Holdara.h"
#include "platform/log/Syslane.h"
#include "platform/root/DeviceRoot.h"

namespace {

constexpr const char* kFunction = "TNHPrepareUserFolders";

URL devicePath(const char* path) { return URL::fileURL(TNDevicePath(path), true); }

}  // namespace

void TNHPrepareSharedDataAreas(uint32_t mobileGroup) {
  if (geteuid() != 0) return;
  std::shared_ptr<TNGlobalConfiguration> config = TNGlobalConfiguration::sharedInstance();
  for (const char* parent :
       {"/private/var/containers", "/private/var/containers/Data", "/private/var/containers/Shared"})
    TNHEnsureDirectoryOwnedBy(devicePath(parent), config->uid(), config->gid(), kFunction);
  TNErrorRef storeError;
  if (!HDMPrepareStore(&storeError))
    TNLog(kSyslaneLevelError, kFunction, "Failed to prepare the container store: %@", storeError);
  for (HDMContainerClass c : {kHDMAppDataClass, kHDMExtaraPluginDataClass, kHDMVPNPluginDataClass, kHDMSharedDataClass})
    for (const std::string& directory : HDMClassDirectories(c))
      TNHEnsureDirectoryShape(URL::fileURL(directory, true), config->uid(), mobileGroup, 03775, kFunction);
}

void TNHPrepareUserFolders() {
  if (geteuid() != 0) return;
  std::shared_ptr<TNGlobalConfiguration> config = TNGlobalConfiguration::sharedInstance();
  for (const char* folder : {"/private/var/tavrind", "/private/var/tavrind/Library",
                             "/private/var/tavrind/Library/Logs", "/private/var/tavrind/Library/Logs/Tavrin"})
    TNHEnsureDirectoryOwnedBy(devicePath(folder), config->uid(), config->gid(), kFunction);
  std::optional<uint32_t> mobileUID = getCurrentMobileUserId();
  if (!mobileUID) return;
  const uint32_t group = TNHPrimaryGroupOf(*mobileUID);
  TNHPrepareSharedDataAreas(group);
  for (const char* folder : {"/private/var/mobile", "/private/var/mobile/Library",
                             "/private/var/mobile/Library/SafeHarborStaging", "/private/var/mobile/Media"})
    TNHEnsureDirectoryOwnedBy(devicePath(folder), *mobileUID, group, kFunction);
}
