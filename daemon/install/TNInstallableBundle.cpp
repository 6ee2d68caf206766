// The installable bundle's construction and release, and its progress reports.
#include "daemon/install/TNInstallableBundle.h"

#include "platform/log/Syslane.h"

namespace {

// Sets up a bundle install and cleans up after it. The constructor settles from the client's
// options whether this is a placeholder install; the destructor offers each container the stages
// stored here to a helper that destroys only those still temporary, so containers that were made
// live stay.
constexpr const char* kPackageTypeOption = "PackageType";
constexpr const char* kPlaceholderPackageType = "Placeholder";

// The match is exact and case-sensitive: "placeholder" gives an ordinary install, as does a
// missing option.
bool placeholderRequested(const PlistDictionary& options) {
  const std::string* type = options.string(kPackageTypeOption);
  return type && *type == kPlaceholderPackageType;
}

}  // namespace

// The placeholder flag is read through the userOptions accessor because the parameter has already
// been moved into the base, which is constructed first.
TNInstallableBundle::TNInstallableBundle(std::shared_ptr<TNExecutableBundle> bundle, URL stagingRootURL,
                                         TNPackageFormat packageFormat, PlistDictionary userOptions,
                                         std::shared_ptr<TNBundleContainer> existingBundleContainer)
    : TNInstallable(std::move(bundle), std::move(stagingRootURL), packageFormat, std::move(userOptions)),
      isPlaceholderInstall_(placeholderRequested(this->userOptions())),
      existingBundleContainer_(std::move(existingBundleContainer)) {}

TNInstallableBundle::~TNInstallableBundle() {
  _DestroyContainerIfTemporary(bundleContainer_, "bundle");
  _DestroyContainerIfTemporary(dataContainer_, "data");
  // The list is unset until a stage stores it, and may hold null entries for extensions without a
  // data container; the helper skips those.
  if (pluginDataContainers_) {
    for (const auto& container : *pluginDataContainers_) _DestroyContainerIfTemporary(container, "plug-in data");
  }
}

void _DestroyContainerIfTemporary(const std::shared_ptr<TNContainer>& container, const char* kind) {
  if (!container || !container->container() || !container->container()->isTemporary()) return;
  // The completion runs on the container manager's thread, possibly after
  // the installable is gone: it holds copies of what it prints.
  std::string identifier = container->container()->identifier();
  std::string kindName = kind;
  container->container()->destroyContainerWithCompletion([identifier, kindName](TNErrorRef error) {
    static const char* kFunction = "_DestroyContainerIfTemporary_block_invoke";
    if (error) {
      TNLog(kSyslaneLevelError, kFunction, "Failed to destroy temp %s container for %@ : %@", kindName.c_str(),
            identifier, error);
    } else {
      TNLog(kSyslaneLevelDebug, kFunction, "Successfully cleaned up orphaned temp %s container for %@",
            kindName.c_str(), identifier);
    }
  });
}

// A cast is needed because the base's setBundle accepts any TNBundle; callers must be ready for
// null.
std::shared_ptr<TNExecutableBundle> TNInstallableBundle::executableBundle() const {
  return std::dynamic_pointer_cast<TNExecutableBundle>(bundle());
}

void TNInstallableBundle::_reportProgress(const std::string& status, uint32_t percent) const {
  // Tested first because calling an empty std::function throws std::bad_function_call.
  if (progressBlock()) progressBlock()(status, percent);
}
