// Registering, removing and listing safe harbors.
#include "library/containers/TNSafeHarborManager.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "library/base/TNErrors.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNOwnershipWalk.h"
#include "library/base/installation_locks.h"
#include "library/helperclient/TNHelperServiceClient.h"
#include "platform/log/Syslane.h"

namespace {

// Registering, removing and listing each check the content class, take an identifier lock and only
// then act: registering goes through the helper service, while removing and listing work on the
// containers directly. A container counts as a safe harbor when it has a value under
// kTNSafeHarborInfoKey; the platform's "no such value" error marks an ordinary one. Destruction
// ends in a callback, which removal turns into a bounded wait. That bound is the value here,
// process-wide and atomic because setDestructionWaitForTesting may change it while a removal reads
// it; the default of 300 s is stored as 300000.
std::atomic<int64_t> gDestructionWaitMilliseconds{
    std::chrono::duration_cast<std::chrono::milliseconds>(TNSafeHarborManager::kDefaultDestructionWait).count()};

// Holds the lock for a scope, so the early returns of safeHarborListForType release it too. A copy
// would unlock a second time, hence no copying.
class AllIdentifiersReadLock {
 public:
  AllIdentifiersReadLock() { lock_all_identifiers_for_reading(); }
  ~AllIdentifiersReadLock() { unlock_all_identifiers(); }
  AllIdentifiersReadLock(const AllIdentifiersReadLock&) = delete;
  AllIdentifiersReadLock& operator=(const AllIdentifiersReadLock&) = delete;
};

// The names along an absolute path, without the root's "/" and a trailing "/".
std::vector<std::string> nameComponents(const std::string& path) {
  std::vector<std::string> out;
  for (std::string& c : TNPathComponents(path))
    if (c != "/") out.push_back(std::move(c));
  return out;
}

// A code means something only within its domain, so both must match. A null error gives false, so
// a failure that brings no error isn't taken for the expected case.
bool isHDMError(const TNErrorRef& error, int64_t code) {
  return error && error->domain() == HDMErrorDomain && error->code() == code;
}

// What the container manager's destruction callback hands back; shared with
// the callback, which may run after the waiter gave up.
struct Destruction {
  std::mutex mutex;
  std::condition_variable done;
  // The wait tests this flag, so a callback that ran before the wait began is still noticed and a
  // spurious wakeup isn't taken for the end.
  bool finished = false;
  TNErrorRef error;
};

}  // namespace

std::shared_ptr<TNSafeHarborManager> TNSafeHarborManager::defaultManager() {
  // A function-local static is built once even when threads race here. The constructor is
  // protected, so make_shared couldn't call it.
  static std::shared_ptr<TNSafeHarborManager> instance(new TNSafeHarborManager());
  return instance;
}

bool TNSafeHarborManager::contentClassCanBeSafeHarbor(TNContainerContentClass type) {
  return type == TNContainerContentClassAppData || type == TNContainerContentClassExtaraPluginData ||
         type == TNContainerContentClassVPNPluginData || type == TNContainerContentClassSharedData;
}

// The caller passes its own name as function, so the log names the operation that was refused and
// not this shared check.
bool TNSafeHarborManager::_checkSafeHarborType(TNContainerContentClass type, const char* function,
                                               TNErrorRef* error) {
  if (contentClassCanBeSafeHarbor(type)) return true;
  TNSetError(error, _CreateAndLogError(function, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                       "Safe harbors are not supported for container type %ld",
                                       static_cast<long>(type)));
  return false;
}

bool TNSafeHarborManager::stagedDirectoryIsInsideStagingDirectory(const URL& stagedDirectory) {
  const std::string& path = stagedDirectory.path();
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> p = nameComponents(path);
  std::vector<std::string> base =
      nameComponents(TNGlobalConfiguration::sharedInstance()->safeHarborStagingDirectory().path());
  // The comparison below is textual: with base /s/h, the path /s/h/x/../../y would match it yet
  // lead to /s/y.
  for (const std::string& c : p)
    if (c == "." || c == "..") return false;
  // Equal length would be the staging directory itself. The test also keeps p[i] in range in the
  // loop: for base /s/h, /s/h/x passes, /s/h stops here and /s/hx/y fails at the second component,
  // where a plain string prefix would have matched.
  if (p.size() <= base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i)
    if (p[i] != base[i]) return false;
  return true;
}

void TNSafeHarborManager::setDestructionWaitForTesting(std::chrono::milliseconds wait) {
  gDestructionWaitMilliseconds = wait.count();
}

bool TNSafeHarborManager::registerSafeHarborAtURL(const URL& stagedDirectory, const PlistDictionary&,
                                                  const std::string& identifier, TNContainerContentClass type,
                                                  TNErrorRef* error) {
  static const char* kFunction =
      "-[TNSafeHarborManager registerSafeHarborAtURL:withOptions:forIdentifier:ofType:error:]";
  if (!_checkSafeHarborType(type, kFunction, error)) return false;
  if (!stagedDirectoryIsInsideStagingDirectory(stagedDirectory)) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                         "Safe harbor directory %@ is not inside %@", stagedDirectory.path(),
                                         TNGlobalConfiguration::sharedInstance()->safeHarborStagingDirectory().path()));
    return false;
  }
  TNScopedIdentifierLock lock(identifier, TNScopedIdentifierLock::Mode::Writing);
  TNErrorRef helperError;
  std::shared_ptr<TNHelperServiceClient> client = TNHelperServiceClient::init();
  bool created = false;
  if (client) {
    created = client->createSafeHarborWithIdentifier(identifier, type, stagedDirectory, &helperError);
  } else {
    // A failure without an error value would reach the client as no answer.
    helperError = _CreateError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                               "Failed to connect to the helper service");
  }
  if (created) return true;
  // A false result may come without an error, so one is made here to keep a failure from returning
  // a null error. _CreateError is used because the TNLog below reports it, whichever way it arose.
  if (!helperError)
    helperError = _CreateError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                               "The helper service gave no answer");
  TNLog(kSyslaneLevelError, kFunction,
        "Failure from helper service when trying to create and migrate safe harbor content: %@", helperError);
  TNSetError(error, helperError);
  return false;
}

bool TNSafeHarborManager::removeSafeHarborWithIdentifier(const std::string& identifier,
                                                         TNContainerContentClass type, const PlistDictionary&,
                                                         TNErrorRef* error) {
  static const char* kFunction = "-[TNSafeHarborManager removeSafeHarborWithIdentifier:ofType:options:error:]";
  if (!_checkSafeHarborType(type, kFunction, error)) return false;
  // Held from the lookup to the end of the wait, so the mark is checked and the container
  // destroyed under one lock.
  TNScopedIdentifierLock lock(identifier, TNScopedIdentifierLock::Mode::Writing);

  TNErrorRef lookupError;
  // createIfNeeded is false, since a removal must not make the container it is looking for.
  std::shared_ptr<TNContainer> container =
      TNContainer::containerWithIdentifier(identifier, type, false, nullptr, &lookupError);
  if (!container) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 26, lookupError, nullptr,
                                         "Safe harbor with identifier %@ of type %ld not found", identifier,
                                         static_cast<long>(type)));
    return false;
  }
  TNErrorRef infoError;
  // This keeps the data of an installed app from being destroyed. Only the presence of the value
  // matters, so a mark that isn't a dictionary still allows removal, though safeHarborListForType
  // skips such a container.
  if (!container->container()->infoValueForKey(kTNSafeHarborInfoKey, &infoError)) {
    // A missing mark means there is no safe harbor to remove (code 26); any other failure to read
    // it leaves the kind of container unknown, so nothing is destroyed (code 4).
    if (isHDMError(infoError, kHDMErrorNoSuchInfoValue)) {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 26, nullptr, nullptr,
                                           "Safe harbor with identifier %@ of type %ld was already installed.",
                                           identifier, static_cast<long>(type)));
    } else {
      TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, infoError, nullptr,
                                           "Unable to get safe harbor container attribute from container %@ : %@",
                                           container->container(), infoError));
    }
    return false;
  }

  auto destruction = std::make_shared<Destruction>();
  container->container()->destroyContainerWithCompletion([destruction](TNErrorRef destroyError) {
    std::lock_guard<std::mutex> guard(destruction->mutex);
    destruction->error = std::move(destroyError);
    destruction->finished = true;
    destruction->done.notify_all();
  });
  const std::chrono::milliseconds wait(gDestructionWaitMilliseconds.load());
  // Locked only after the destroy call has returned, so a callback run on this same thread can't
  // deadlock on the mutex.
  std::unique_lock<std::mutex> guard(destruction->mutex);
  // The identifier stays write-locked meanwhile: the wait has a bound.
  if (!destruction->done.wait_for(guard, wait, [&] { return destruction->finished; })) {
    // Giving up doesn't cancel the destruction: the container may still disappear after this
    // returns false.
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                         "Timed out after %lld ms waiting for safe harbor container %@ to be "
                                         "destroyed",
                                         static_cast<long long>(wait.count()), container->container()));
    return false;
  }
  if (destruction->error) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, destruction->error, nullptr,
                                         "Failed to destroy safe harbor container %@ : %@", container->container(),
                                         destruction->error));
    return false;
  }
  return true;
}

std::optional<PlistDictionary> TNSafeHarborManager::safeHarborListForType(TNContainerContentClass type,
                                                                          TNErrorRef* error) {
  static const char* kFunction = "-[TNSafeHarborManager safeHarborListForType:withError:]";
  if (!_checkSafeHarborType(type, kFunction, error)) return std::nullopt;
  AllIdentifiersReadLock lock;

  TNErrorRef listError;
  std::optional<std::vector<std::shared_ptr<TNContainer>>> containers =
      TNContainer::containersWithClass(type, &listError);
  // No list is a failure, while an empty list goes on and gives an empty dictionary.
  if (!containers) {
    TNSetError(error, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, listError, nullptr,
                                         "Failed to get list of containers of type %ld : %@", static_cast<long>(type),
                                         listError));
    return std::nullopt;
  }
  PlistDictionary harbors;
  // A container that can't be described is skipped, so one bad entry doesn't hide the others.
  for (const std::shared_ptr<TNContainer>& container : *containers) {
    const std::shared_ptr<HDMContainer>& platformContainer = container->container();
    TNErrorRef infoError;
    std::optional<PlistValue> info = platformContainer->infoValueForKey(kTNSafeHarborInfoKey, &infoError);
    if (!info) {
      // A live container, not a safe harbor.
      if (isHDMError(infoError, kHDMErrorNoSuchInfoValue)) continue;
      TNLog(kSyslaneLevelError, kFunction, "Failed to get harbor info from container %@ : %@", platformContainer,
            infoError);
      continue;
    }
    // Points into info, so it is valid only while info lives; the entry below is a copy of it.
    const PlistDictionary* harbor = info->dictionary();
    if (!harbor) {
      TNLog(kSyslaneLevelError, kFunction, "Harbor info for container %@ was not a dictionary!", platformContainer);
      continue;
    }
    std::string path = container->containerURL().path();
    if (path.empty()) {
      TNLog(kSyslaneLevelError, kFunction, "Failed to get path for container %@", platformContainer);
      continue;
    }
    const std::string& identifier = platformContainer->identifier();
    if (identifier.empty()) {
      TNLog(kSyslaneLevelError, kFunction, "Failed to get identifier from container %@", platformContainer);
      continue;
    }
    PlistDictionary entry = *harbor;
    entry.set(kTNHarborPathKey, path);
    harbors.set(identifier, std::move(entry));
  }
  return harbors;
}
