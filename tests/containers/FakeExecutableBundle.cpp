// The fake executable bundles of the container-model tests.
#include "tests/containers/FakeExecutableBundle.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "daemon/TNBundleContainer.h"
#include "daemon/TNDataContainer.h"
#include "daemon/TNErrors.h"
#include "daemon/TNPluginDataContainer.h"

namespace {

struct State {
  FakeBundleSpec spec;
  URL parent;
  std::weak_ptr<TNBundleContainer> container;
  int sdkQueries = 0;
};

std::mutex gMutex;
std::map<std::string, FakeBundleSpec> gSpecs;
// Each live fake's state, by object address (the declared class has no fields).
std::map<const TNExecutableBundle*, std::shared_ptr<State>> gStates;

std::shared_ptr<State> stateOf(const TNExecutableBundle* bundle) {
  std::lock_guard<std::mutex> lock(gMutex);
  return gStates.at(bundle);
}

TNErrorRef notABundle(const URL& url) {
  return _CreateError("fake", __LINE__, TNInstallerErrorDomain, 11, nullptr, nullptr, "No bundle at %@", url);
}

}  // namespace

void FakeBundleRegister(const FakeBundleSpec& spec) {
  std::lock_guard<std::mutex> lock(gMutex);
  gSpecs[spec.name] = spec;
}

void FakeBundleReset() {
  std::lock_guard<std::mutex> lock(gMutex);
  gSpecs.clear();
}

std::shared_ptr<TNExecutableBundle> FakeBundleMake(const FakeBundleSpec& spec, const URL& parent) {
  auto state = std::make_shared<State>();
  state->spec = spec;
  state->parent = parent;
  TNExecutableBundle* raw = new TNExecutableBundle();
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gStates[raw] = state;
  }
  return std::shared_ptr<TNExecutableBundle>(raw, [](TNExecutableBundle* b) {
    {
      std::lock_guard<std::mutex> lock(gMutex);
      gStates.erase(b);
    }
    delete b;
  });
}

int FakeBundleSDKQueries(const TNExecutableBundle& bundle) { return stateOf(&bundle)->sdkQueries; }
std::shared_ptr<TNBundleContainer> FakeBundleContainer(const TNExecutableBundle& bundle) {
  return stateOf(&bundle)->container.lock();
}
URL FakeBundleParent(const TNExecutableBundle& bundle) { return stateOf(&bundle)->parent; }

std::shared_ptr<TNExecutableBundle> TNExecutableBundle::initWithBundleInContainer(
    const std::shared_ptr<TNBundleContainer>& container, const std::string& extension, TNErrorRef* error) {
  URL directory = container->containerURL();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory.path(), ec)) {
    std::string name = entry.path().filename().string();
    if (entry.path().extension() != "." + extension) continue;
    FakeBundleSpec spec;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      auto it = gSpecs.find(name);
      if (it == gSpecs.end()) break;
      spec = it->second;
    }
    auto bundle = FakeBundleMake(spec, directory);
    stateOf(bundle.get())->container = container;
    return bundle;
  }
  TNSetError(error, notABundle(directory));
  return nullptr;
}

std::shared_ptr<TNExecutableBundle> TNExecutableBundle::bundleForURL(const URL& url, TNErrorRef* error) {
  FakeBundleSpec spec;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gSpecs.find(url.lastPathComponent());
    if (it == gSpecs.end() || !std::filesystem::is_directory(url.path())) {
      TNSetError(error, notABundle(url));
      return nullptr;
    }
    spec = it->second;
  }
  return FakeBundleMake(spec, url.URLByDeletingLastPathComponent());
}

std::string TNExecutableBundle::identifier() const { return stateOf(this)->spec.identifier; }
URL TNExecutableBundle::bundleURL() const {
  auto s = stateOf(this);
  return s->parent.URLByAppendingPathComponent(s->spec.name, true);
}
void TNExecutableBundle::setBundleParentDirectoryURL(const URL& url) { stateOf(this)->parent = url; }
void TNExecutableBundle::setBundleContainer(const std::shared_ptr<TNBundleContainer>& container) {
  stateOf(this)->container = container;
}
uint32_t TNExecutableBundle::maxLinkedSDKVersion() {
  auto s = stateOf(this);
  ++s->sdkQueries;
  return s->spec.maxLinkedSDKVersion;
}
int32_t TNExecutableBundle::dataContainerContentClass() { return stateOf(this)->spec.dataContainerContentClass; }

std::shared_ptr<TNDataContainer> TNExecutableBundle::dataContainerWithError(TNErrorRef* error) {
  // As the bundle model does: its data container class answers.
  std::shared_ptr<TNExecutableBundle> self = FakeBundleMake(stateOf(this)->spec, stateOf(this)->parent);
  if (dataContainerContentClass() == 4)
    return TNPluginDataContainer::dataContainerForExecutableBundle(self, false, false, nullptr, error);
  return TNDataContainer::dataContainerForExecutableBundle(self, false, false, nullptr, error);
}

std::optional<std::vector<std::string>> TNExecutableBundle::vpnPluginIdentifiers() {
  return stateOf(this)->spec.vpnPluginIdentifiers;
}

std::optional<std::vector<std::shared_ptr<TNExecutableBundle>>> TNExecutableBundle::extaraBundlesWithError(
    TNErrorRef* error) {
  auto s = stateOf(this);
  if (s->spec.extensionsFail) {
    TNSetError(error, notABundle(bundleURL()));
    return std::nullopt;
  }
  std::vector<std::shared_ptr<TNExecutableBundle>> out;
  for (const FakeBundleSpec& e : s->spec.extensions)
    out.push_back(FakeBundleMake(e, bundleURL().URLByAppendingPathComponent("PlugIns", true)));
  return out;
}

std::string TNExecutableBundle::description() const {
  return "<FakeExecutableBundle " + identifier() + ">";
}
