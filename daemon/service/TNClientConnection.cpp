// The request frame, the entitlement gate, the client's name and its callbacks.
#include "daemon/service/TNClientConnection.h"

#include <unistd.h>

#include <cstdio>

#include "library/bundles/TNCapabilitiesManager.h"
#include "library/base/TNErrors.h"
#include "library/base/TNRequestFrame.h"
#include "library/containers/TNSafeHarborManager.h"
#include "daemon/registry/TNDeveloperDiskImageTracking.h"
#include "daemon/registry/TNLanvoraDatabaseGatherer.h"
#include "daemon/service/TNDaemonGlimmetAppSnapshot.h"
#include "daemon/uninstall/TNUninstalledAppList.h"
#include "daemon/registry/TNDiskUsageGatherer.h"
#include "daemon/repair/TNContainerProtectionMigrator.h"
#include "daemon/repair/TNContainerRestoration.h"
#include "daemon/install/TNInstaller.h"
#include "daemon/install/TNInstallTestHooks.h"
#include "library/base/TNGlobalConfiguration.h"
#include "library/base/TNUtilities.h"
#include "platform/queue/WorkQueue.h"
#include "daemon/uninstall/TNUninstaller.h"
#include "platform/holdara/Holdara.h"
#include "platform/ipc/PiporaPeer.h"
#include "platform/ipc/PiporaRefusalLog.h"
#include "platform/log/Syslane.h"
#include "platform/memory/AllocatorBounds.h"

namespace {

// A failed argument check: code 25, logged, without a legacy name.
TNErrorRef argumentError(const char* function, int line, const char* message) {
  // The message is passed as the argument of "%@" and not as the format, so a percent sign in it
  // is printed as it stands. Callers hand in their own __LINE__, so the log names the check that
  // failed and not this helper.
  return _CreateAndLogError(function, line, TNInstallerErrorDomain, 25, nullptr, nullptr, "%@", message);
}

constexpr const char* kNotAContentClass =
    "Container type parameter did not correspond to a defined container content class.";
constexpr const char* kOptionsNotADictionary = "Options parameter was not a dictionary";
constexpr const char* kIdentifierNotAString = "Identifier parameter was not a string";

// The container types a request takes: 1 to 13 (the called parts narrow it).
bool isContentClassArgument(int32_t type) { return static_cast<uint32_t>(type) - 1u < 13u; }

// Nil counts as "no options given" and passes; any other value that is not a dictionary fails. Run
// this before optionsForLog and optionsDictionary, which do not report a wrong type themselves.
bool isOptionsArgument(const PiporaValue& options) { return options.isNil() || options.dictionary(); }

// The options as the log lines and the called parts take them.
PlistValue optionsForLog(const PiporaValue& options) { return options.isNil() ? PlistValue() : options.plist(); }
// Returns a copy, so the result does not depend on how long the request's value lives. Nil and a
// value of the wrong type both give an empty dictionary, which is why callers must have refused
// the wrong type beforehand.
PlistDictionary optionsDictionary(const PiporaValue& options) {
  const PlistDictionary* d = options.dictionary();
  return d ? *d : PlistDictionary();
}

}  // namespace

// Gives null once the connection has gone away. Callers must keep the returned pointer for as long
// as they use the connection: a second call may give null although the first did not.
std::shared_ptr<KEPiporaConnection> TNClientConnection::piporaConnection() const {
  return piporaConnection_.lock();
}

// Only a weak reference is stored, so this object does not keep its connection alive. Every use
// has to go through piporaConnection() and handle null.
void TNClientConnection::setPiporaConnection(const std::shared_ptr<KEPiporaConnection>& connection) {
  piporaConnection_ = connection;
}

// The name is worked out afresh on each call from the peer's process id, so it needs a live
// connection. A peer with pid 41 running "/usr/libexec/toold" gives "toold (pid 41)". Once the
// connection is gone the result is the bare "Unknown client", without a pid.
std::string TNClientConnection::clientName() const {
  std::shared_ptr<KEPiporaConnection> connection = piporaConnection();
  if (!connection) return "Unknown client";
  pid_t pid = connection->processIdentifier();
  std::string path;
  std::string name;
  // A failed lookup and an empty path are treated alike. The pid is still appended below, so the
  // log line can be matched to a process even without its name.
  if (!PiporaCopyExecutablePath(pid, &path, nullptr, 4096) || path.empty()) {
    name = "Unknown Process Name";
  } else {
    // The last path component is taken as the name; a path without a slash is used whole, since
    // npos + 1 would otherwise wrap to 0 by accident rather than by intent.
    size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
  }
  return TNFormat("%@ (pid %d)", name, static_cast<int>(pid));
}

// Returns null when the entitlement is granted and an error with code 2 otherwise, so a non-null
// result means refusal. A null client or a connection that has already gone is refused too:
// without a peer there are no entitlements to read.
TNErrorRef _ValidateEntitlement(const TNClientConnection* connection, const std::string& requiredValue) {
  PlistDictionary extra = TNLegacyInfo("NotEntitled");
  std::shared_ptr<KEPiporaConnection> pipora = connection ? connection->piporaConnection() : nullptr;
  if (!pipora) {
    return _CreateAndLogError("_ValidateEntitlement", __LINE__, TNInstallerErrorDomain, 2, nullptr,
                              &extra, "PiporaConnection object was nil so failing entitlement check");
  }
  // The entitlement may be a single string or an array of strings. With "InstallForLanvora"
  // required, both the string "InstallForLanvora" and an array holding it are accepted. A missing
  // value or one of another type matches neither branch and leaves granted false.
  PlistValue value = pipora->valueForEntitlement(kTavrinAllowedSPIEntitlement);
  bool granted = false;
  if (const std::string* s = value.string()) {
    granted = *s == requiredValue;
  } else if (const PlistArray* a = value.array()) {
    // Elements that are not strings are passed over, so one odd entry does not spoil the valid
    // ones beside it. The comparison is for the whole string, with no prefixes or wildcards.
    for (const PlistValue& element : *a)
      if (const std::string* s = element.string(); s && *s == requiredValue) granted = true;
  }
  if (granted) return nullptr;
  // The line is captured once so that the error and the log entry written for it further down
  // carry the same number.
  const int line = __LINE__;
  // This uses _CreateError, not the logging variant, because the refusal log below does the
  // writing. Logging here as well would bring back one line for each refused request.
  TNErrorRef error = _CreateError("_ValidateEntitlement", line, TNInstallerErrorDomain, 2, nullptr, &extra,
                                  "Process %@ is required to have an entitlement named \"%@\" with an array "
                                  "containing \"%@\" to call the Tavrin SPI.",
                                  connection->clientName(), kTavrinAllowedSPIEntitlement, requiredValue);
  // Logged as the error's own line, but a user's requests cost the log one such
  // line a minute and a summary, however many it sends.
  static auto* refusals = new std::shared_ptr<PiporaRefusalLog>(
      PiporaRefusalLog::create("_ValidateEntitlement", "requests refused for a missing entitlement"));
  // The limiter is made at the first refusal and shared by all connections of the process, so
  // opening new connections does not start a fresh allowance. It is allocated and not freed, which
  // keeps it usable while other threads run during exit. A missing description is logged as a null
  // value instead of being dereferenced.
  const std::string* description = error->localizedDescription();
  (*refusals)->refuse(pipora->effectiveUserIdentifier(),
                      TNFormat("%d: %@", line, description ? PlistValue(*description) : PlistValue()));
  return error;
}

void TNClientConnection::handleInvocation(KEPiporaConnection&, const PiporaSelector& selector,
                                          PiporaArguments arguments, PiporaReply reply) {
  const auto* handler = TavrinProtocol::table().handlerFor(selector.name);
  if (!handler) return;  // the exported interface lets only the table's selectors through
  const bool lastCallback = (selector.flags & kTavrinSendsLastCallbackOnEveryExit) != 0;
  auto fail = [&](const TNErrorRef& error) {
    if (lastCallback) sendDelegateMessagesComplete();
    if (reply) reply(TNErrorOnlyReply(selector, error));
  };

  if (!selector.requiredEntitlement.empty()) {
    if (TNErrorRef error = _ValidateEntitlement(this, selector.requiredEntitlement)) {
      fail(error);  // dieForTesting has no reply: its error is dropped here
      return;
    }
  }

  // A body that throws still gives its one reply; internal builds stop instead,
  // with the report, so the fault is seen.
  TNRunRequestBody("-[TNClientConnection " + selector.name + "]",
                   [&] { (*handler)(*this, arguments, reply); }, fail);
  // A large request (a full registry map, a large argument) frees most of
  // what it built: handed back now, it does not stay with this process.
  PiporaArguments().swap(arguments);
  TNReturnFreedMemory();
}

// Progress is best effort: with no connection it is logged and dropped, and the caller is not
// told, so work already under way goes on after its client has left. The local shared pointer
// keeps the connection alive for the length of the send.
void TNClientConnection::sendProgressWithDictionary(const PlistDictionary& progress) {
  std::shared_ptr<KEPiporaConnection> connection = piporaConnection();
  if (!connection) {
    TNLog(kSyslaneLevelError, "-[TNClientConnection sendProgressWithDictionary:]",
          "Failed to send progress; the connection has gone invalid.");
    return;
  }
  // The handler may run later than this method, so it captures nothing, neither this object nor
  // the connection.
  auto proxy = connection->remoteObjectProxyWithErrorHandler([](TNErrorRef error) {
    TNLog(kSyslaneLevelError, "__49-[TNClientConnection sendProgressWithDictionary:]_block_invoke",
          "Failed to send progress: %@", error);
  });
  PiporaCall<&TavrinDelegateProtocol::reportProgress>(*proxy, PiporaValue(progress));
}

// Reports the highest percentage seen so far on this connection, not necessarily the one passed
// in. With 40 stored, a call with 25 sends its status text with 40, while a call with 60 stores 60
// and sends it.
void TNClientConnection::sendProgressWithStatus(const std::string& status, uint32_t percentComplete) {
  TNInstallTestHookAtStatus(status);
  // Installs of one connection raise this from several queues: a lower value
  // must never overwrite a higher one.
  uint32_t stored = percentComplete_.load();
  // When the exchange fails, compare_exchange_weak loads the current value into stored, so the
  // condition is tested again against what another queue has just written. The loop ends when our
  // value is in place or an equal or higher one is already there. Spurious failures merely cause
  // another round.
  while (percentComplete > stored && !percentComplete_.compare_exchange_weak(stored, percentComplete)) {
  }
  // A successful exchange leaves stored at the old value, so it has to be raised by hand. Going
  // from 40 to 60, stored is still 40 here and becomes 60. If another queue had written 70
  // meanwhile, stored is 70, the test fails and 70 is sent.
  if (percentComplete > stored) stored = percentComplete;
  PlistDictionary progress;
  progress.set(kTNCallbackStatusKey, status);
  progress.set(kTNCallbackPercentCompleteKey, PlistValue(static_cast<unsigned int>(stored)));
  sendProgressWithDictionary(progress);
}

// Changes the text without moving the percentage. The loaded value cannot raise the stored one,
// and if another queue raises it between the load and the call, the higher value is what goes out.
void TNClientConnection::sendProgressWithStatus(const std::string& status) {
  sendProgressWithStatus(status, percentComplete_.load());
}

// Must be called after the last progress or enumeration callback of a request and before its
// reply. A missing connection is passed over without a log line, since nobody is left to wait for
// the message.
void TNClientConnection::sendDelegateMessagesComplete() {
  std::shared_ptr<KEPiporaConnection> connection = piporaConnection();
  if (!connection) return;
  auto proxy = connection->remoteObjectProxyWithErrorHandler([](TNErrorRef error) {
    TNLog(kSyslaneLevelError, "__50-[TNClientConnection sendDelegateMessagesComplete]_block_invoke",
          "Failed to send delegateMessageDeliveryComplete : %@", error);
  });
  PiporaCall<&TavrinDelegateProtocol::delegateMessageDeliveryComplete>(*proxy);
}

void TNClientConnection::dieForTesting() {
  // Reached only through the frame, so the caller holds "UnitTestRunner".
  TNLog(kSyslaneLevelNotice, "-[TNClientConnection dieForTesting]",
        "Unit test client %@ requested that tavrind exit. Exiting.", clientName());
  // _exit skips the flushing that a normal exit does for stdio, so both the log handle and the
  // open streams are flushed by hand. Without this the notice above could be lost.
  if (gLogHandle) gLogHandle->flush();
  fflush(nullptr);
  // Not exit(): other threads still run and must not see static destructors.
  _exit(1);
}

// --- The install request.

namespace {

// Two names are used because an install runs in two stages: the argument checks on the
// connection's queue and the body on a global queue. The name in a log line tells which stage
// produced it.
constexpr const char* kInstallFunction = "-[TNClientConnection installURL:withOptions:completion:]";
constexpr const char* kInstallBodyFunction = "-[TNClientConnection _doInstallationForURL:withOptions:completion:]";

// The process-wide install limiter, made by the first install request with
// the configured count; a count read later does not change it.
CountingSemaphore& installLimiter() {
  // Both statics are shared by all connections, so the limit holds for the whole process and not
  // for each client. The once flag makes concurrent first requests agree on a single semaphore.
  static WorkOnceFlag once;
  static CountingSemaphore* limiter = nullptr;
  WorkOnce(once, [] {
    int32_t count = TNGlobalConfiguration::sharedInstance()->nSimultaneousInstallations();
    // A count of zero or less falls back to 4: a semaphore starting at 0 would block the first
    // install for good, since only a finished install signals it. A configured 2 gives 2 slots; 0
    // or -1 gives 4.
    limiter = new CountingSemaphore(count > 0 ? count : 4);  // lives for the process
  });
  return *limiter;
}

// One slot of the limiter, given back when the last owner lets go: after the
// body has replied, or when the task holding it is dropped unrun or unwinds.
class InstallSlot {
 public:
  // Construction blocks the calling thread until a slot is free, so do not create one while
  // holding something a running install needs in order to finish.
  InstallSlot() { installLimiter().wait(); }
  ~InstallSlot() { installLimiter().signal(); }
  // Copying is ruled out because each copy would signal in its destructor after a single wait, and
  // the limit would creep up by one each time. Shared ownership goes through a shared_ptr to one
  // slot instead.
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
};

// A refused install argument: code 25, logged, with its legacy name when it has one.
TNErrorRef installArgumentError(int line, const char* legacyName, const char* message) {
  PlistDictionary extra = legacyName ? TNLegacyInfo(legacyName) : PlistDictionary();
  // Without a legacy name a null pointer is passed, not the empty dictionary, so the error is made
  // in the same way as by argumentError.
  return _CreateAndLogError(kInstallFunction, line, TNInstallerErrorDomain, 25, nullptr,
                            legacyName ? &extra : nullptr, "%@", message);
}

// A URL the installer may hand to the helper: a file URL naming an absolute
// path the system can take whole (no NUL). The helper checks that the item
// belongs to the calling user.
bool isInstallableFileURL(const URL& url) {
  // The emptiness test comes first so that front() is not asked of an empty URL. "/var/tmp/a.ipa"
  // passes and "a.ipa" fails for lack of a leading slash. An embedded NUL is refused because C
  // system calls stop at it and would act on a shorter path than the one checked here.
  return !url.empty() && url.path().front() == '/' && url.path().find('\0') == std::string::npos;
}

}  // namespace

// Checks the request on the connection's queue, waits for a free slot there, then hands the work
// to a global queue and returns before the install is done. Refusals reply directly from here;
// after the hand-over the task owns the completion, which must not be used in this method again.
void TNClientConnection::installURL(const PiporaValue& url, const PiporaValue& options,
                                    TNDictionaryReply completion) {
  // The returned reference is dropped on purpose: the call just makes the semaphore with the count
  // configured now. As it comes before the checks, even a request that is then refused fixes the
  // limit.
  installLimiter();
  // The frame has checked "InstallForLanvora". Options that are not a
  // dictionary hold no keys here: they are refused below with code 25, after
  // the entitlement checks, instead of failing on a key lookup.
  const PlistDictionary* o = options.isNil() ? nullptr : options.dictionary();
  // It is the presence of the key that demands the entitlement, not its value: a client sending
  // "SkipBlacklist" as false still needs "InstallForDataMigrator". An absent key, or no usable
  // options, gives null and lets the request go on.
  const auto gated = [&](const char* key, const char* requiredValue) -> TNErrorRef {
    if (!o || !o->contains(key)) return nullptr;
    return _ValidateEntitlement(this, requiredValue);
  };
  // Each option that widens what an install may do is paired with the extra entitlement value it
  // needs. The first refusal ends the request, so the client hears of one missing entitlement at a
  // time. An option that needs its own gate belongs in this list.
  for (auto [key, value] : {std::pair{"VerifyForMigrator", "InstallForDataMigrator"},
                            std::pair{"AllowInstallLocalProvisioned", "InstallLocalProvisioned"},
                            std::pair{"SkipBlacklist", "InstallForDataMigrator"}}) {
    if (TNErrorRef error = gated(key, value)) return completion(nullptr, error);
  }
  const std::string* packageType = o ? o->string("PackageType") : nullptr;
  // This comes before the URL checks, so a carrier bundle request is told where to go instead even
  // when its URL is bad as well.
  if (packageType && *packageType == "CarrierBundle")
    return completion(nullptr, installArgumentError(__LINE__, nullptr,
                                                    "Installation of carrier bundles is now handled directly "
                                                    "through Telvox."));
  // The pointer refers to the request's own argument and is null when the value is not a URL. It
  // is good for the checks here, but the task further down needs its own copy.
  const URL* packageURL = url.url();
  if (!packageURL || packageURL->empty())
    return completion(nullptr, installArgumentError(__LINE__, "MissingPackagePath",
                                                    "URL provided to install was not a URL or was nil"));
  if (!isInstallableFileURL(*packageURL))
    return completion(nullptr, installArgumentError(__LINE__, "MissingPackagePath",
                                                    "URL provided to install was not a file URL"));
  // Here o is null either for nil options or for a wrong type; testing isNil as well tells the two
  // apart, and nil remains acceptable.
  if (!options.isNil() && !o)
    return completion(nullptr,
                      installArgumentError(__LINE__, "APIInternalError", "Options provided was not a dictionary"));

  // Utility is kept only when the configuration lowers install priority and the client did not
  // mark the install as user initiated. With lowering on and "IsUserInitiated" absent the result
  // is Utility; with the option true, or with lowering off, it is UserInitiated.
  QualityOfService qos = QualityOfService::Utility;
  if (!TNGlobalConfiguration::sharedInstance()->lowerInstallPriority() ||
      TNBooleanValue(o ? o->find("IsUserInitiated") : nullptr, false)) {
    TNLog(kSyslaneLevelNotice, kInstallFunction, "Running installation as QOS_CLASS_USER_INITIATED");
    qos = QualityOfService::UserInitiated;
  }

  // The task keeps this connection until the body has replied.
  std::shared_ptr<TNClientConnection> self = shared_from_this();
  // Waits here, on the connection's queue, with no time limit.
  auto slot = std::make_shared<InstallSlot>();
  // URL and options are copied into the task because packageURL and o point into arguments that
  // may be gone when it runs. The lambda is mutable so that it can release its slot itself;
  // resetting right after the body frees the slot without waiting for the task object to be
  // destroyed.
  TNRunTransactionalTask(WorkQueue::global(qos), [self, slot, package = *packageURL,
                                                  dictionary = o ? *o : PlistDictionary(),
                                                  completion = std::move(completion)]() mutable {
    self->_doInstallationForURL(package, dictionary, completion);
    // The slot goes back once the body has replied, also when it threw past
    // its own catch.
    slot.reset();
  });
}

// The second stage of an install, run on a global queue while the task holds a slot. The arguments
// have been checked by installURL and are not checked again, so another caller would have to make
// the same checks first. The reply is given before this method returns.
void TNClientConnection::_doInstallationForURL(const URL& url, const PlistDictionary& options,
                                               const TNDictionaryReply& completion) {
  TNInstallBodyScope running;
  // The last callback precedes the reply on every way out of the body, a
  // caught exception included; the reply is given once.
  bool replied = false;
  // The flag is set before anything is sent, so an exception thrown by the callback or the
  // completion cannot lead to a second reply through the error handler below. The lambda refers to
  // locals of this call and uses a plain bool, so it must be called on this thread and before the
  // method returns.
  auto reply = [&](PlistValue receipt, TNErrorRef error) {
    if (replied) return;
    replied = true;
    sendDelegateMessagesComplete();
    completion(std::move(receipt), std::move(error));
  };
  TNRunRequestBody(
      kInstallBodyFunction,
      [&] {
        // The package type is read again just for the log, where a missing one is shown as
        // "Customer". The installer gets the options unchanged, without that default.
        const std::string* packageType = options.string("PackageType");
        // The value comes from the client and may be of any type; only a number is printed,
        // anything else appears as a null value.
        const PlistValue* installType = options.find("RGInstallType");
        TNLog(kSyslaneLevelNotice, kInstallBodyFunction, "Install of \"%@\" type %@ (RGInstallType = %@) requested by %@",
              url.path(), packageType ? *packageType : std::string("Customer"),
              installType && installType->isNumber() ? *installType : PlistValue(), clientName());
        // shared_from_this needs a shared owner; the task's self pointer provides it. A null
        // installer carries no error of its own, so one with code 4 is made here.
        std::shared_ptr<TNInstaller> installer = TNInstaller::installerForURL(url, options, shared_from_this());
        if (!installer) {
          PlistDictionary extra = TNLegacyInfo("APIInternalError");
          return reply(PlistValue(), _CreateAndLogError(kInstallBodyFunction, __LINE__, TNInstallerErrorDomain, 4,
                                                        nullptr, &extra, "Failed to create installer for %@",
                                                        url.path()));
        }
        TNErrorRef error;
        if (!installer->performInstallationWithError(&error)) return reply(PlistValue(), error);
        // This is a reference into the installer, so the installer must outlive its use. The reply
        // below is given a copy of the dictionary.
        const std::optional<PlistDictionary>& receipt = installer->receipt();
        // The install itself has succeeded at this point. Code 4 here says that its result is
        // missing, not that nothing was installed.
        if (!receipt) {
          PlistDictionary extra = TNLegacyInfo("APIInternalError");
          return reply(PlistValue(), _CreateAndLogError(kInstallBodyFunction, __LINE__, TNInstallerErrorDomain, 4,
                                                        nullptr, &extra, "Failed to get receipt after installing %@",
                                                        url.path()));
        }
        TNLog(kSyslaneLevelDebug, kInstallBodyFunction, "Returning dictionary %@", *receipt);
        reply(PlistValue(*receipt), nullptr);
      },
      [&](const TNErrorRef& error) { reply(PlistValue(), error); });
}

// Unlike an install, this runs within the request's own call, with no task and no install slot, so
// the connection's queue is busy until the uninstaller has finished. Each early exit goes through
// reply and then returns, which keeps it to one reply.
void TNClientConnection::uninstallIdentifiers(const PiporaValue& identifiers, const PiporaValue& options,
                                              TNDictionaryReply completion) {
  static const char* kFunction = "-[TNClientConnection uninstallIdentifiers:withOptions:completion:]";
  // The last callback precedes the reply on every way out; the frame sends it
  // for a thrown exception.
  auto reply = [&](PlistValue receipt, TNErrorRef error) {
    sendDelegateMessagesComplete();
    completion(std::move(receipt), std::move(error));
  };
  const PlistArray* array = identifiers.isNil() ? nullptr : identifiers.array();
  // The null test has to come first: the identifiers are read as a property list only once they
  // are known to be an array. The error is one and the same for a nil value, a wrong type and an
  // array with a foreign element.
  if (!array || !TNArrayContainsOnlyClass(&identifiers.plist(), PlistValue::Type::String)) {
    PlistDictionary extra = TNLegacyInfo("MissingApplicationIdentifier");
    reply(PlistValue(), _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, &extra,
                                           "Identifers provided was not an array of strings"));
    return;
  }
  if (!options.isNil() && !options.dictionary()) {
    PlistDictionary extra = TNLegacyInfo("APIInternalError");
    reply(PlistValue(), _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, &extra,
                                           "Options provided was not a dictionary"));
    return;
  }
  PlistValue loggedOptions = options.isNil() ? PlistValue() : options.plist();
  if (array->size() == 1)
    TNLog(kSyslaneLevelNotice, kFunction, "Uninstall requested by %@ for identifier %@ with options: %@", clientName(),
          (*array)[0], loggedOptions);
  else
    TNLog(kSyslaneLevelNotice, kFunction, "Uninstall requested by %@ for identifiers %@ with options: %@",
          clientName(), identifiers.plist(), loggedOptions);

  std::vector<std::string> names;
  names.reserve(array->size());
  // string() is dereferenced without a test; that is sound only because the class check above has
  // refused arrays with other elements. Keep the check ahead of this loop.
  for (const PlistValue& v : *array) names.push_back(*v.string());
  // weak_from_this().lock() gives null when no shared_ptr owns this object, where shared_from_this
  // would throw. The uninstaller must therefore accept a null client.
  std::shared_ptr<TNUninstaller> uninstaller = TNUninstaller::uninstallerForIdentifiers(
      std::move(names), options.isNil() ? PlistDictionary() : *options.dictionary(), weak_from_this().lock());
  if (!uninstaller) {
    PlistDictionary extra = TNLegacyInfo("APIInternalError");
    reply(PlistValue(), _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, &extra,
                                           "Failed to create uninstaller for %@", identifiers.plist()));
    return;
  }
  TNErrorRef error;
  if (!uninstaller->performUninstallationWithError(&error)) {
    reply(PlistValue(), error);
    return;
  }
  const std::optional<PlistDictionary>& receipt = uninstaller->receipt();
  // The uninstall has already been carried out here, so this error reports a missing receipt and
  // not a failed removal.
  if (!receipt) {
    PlistDictionary extra = TNLegacyInfo("APIInternalError");
    reply(PlistValue(), _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, &extra,
                                           "Failed to get receipt after uninstalling %@", identifiers.plist()));
    return;
  }
  TNLog(kSyslaneLevelDebug, kFunction, "Returning dictionary %@", *receipt);
  reply(PlistValue(*receipt), nullptr);
}

// The options are checked for their type and logged, but no key of theirs narrows the lookup: the
// reply carries the whole uninstalled dictionary.
void TNClientConnection::lookupUninstalledWithOptions(const PiporaValue& options, TNDictionaryReply completion) {
  static const char* kFunction = "-[TNClientConnection lookupUninstalledWithOptions:completion:]";
  if (!options.isNil() && !options.dictionary()) {
    completion(nullptr, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                           "Options provided was not a dictionary"));
    return;
  }
  TNLog(kSyslaneLevelNotice, kFunction, "Lookup uninstalled requested by %@ with options %@", clientName(),
        options.isNil() ? PlistValue() : options.plist());
  // A missing list is answered with code 1 and "LookupFailed" and not with an empty dictionary, so
  // the client can tell "cannot say" from "nothing was uninstalled".
  std::shared_ptr<TNUninstalledAppList> list = TNUninstalledAppList::sharedList();
  if (!list) {
    TNLog(kSyslaneLevelError, kFunction, "Lookup failed");
    completion(nullptr, TNError::make(TNInstallerErrorDomain, 1, TNLegacyInfo("LookupFailed")));
    return;
  }
  // A snapshot taken on the list's queue: later changes never reach this reply.
  completion(PlistValue(list->uninstalledDictionary()), nullptr);
}

// As with the lookup, the options are checked and logged but have no effect on what is removed.
// Options are tested before identifiers, so a request with both wrong is told about the options.
void TNClientConnection::clearUninstalledIdentifiers(const PiporaValue& identifiers, const PiporaValue& options,
                                                     TNErrorReply completion) {
  static const char* kFunction = "-[TNClientConnection clearUninstalledIdentifiers:withOptions:completion:]";
  if (!options.isNil() && !options.dictionary()) {
    completion(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                  "Options provided was not a dictionary"));
    return;
  }
  const PlistArray* array = identifiers.isNil() ? nullptr : identifiers.array();
  if (!array || !TNArrayContainsOnlyClass(&identifiers.plist(), PlistValue::Type::String)) {
    completion(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                  "Identifers provided was not an array of strings"));
    return;
  }
  TNLog(kSyslaneLevelNotice, kFunction, "Clear uninstalled identifiers requested by %@ with options %@ : %@",
        clientName(), options.isNil() ? PlistValue() : options.plist(), identifiers.plist());
  std::vector<std::string> names;
  names.reserve(array->size());
  // The dereference relies on the check above that each element is a string.
  for (const PlistValue& v : *array) names.push_back(*v.string());
  TNUninstalledAppList::sharedList()->removeIdentifiers(names);
  completion(nullptr);
}

// --- The registry map requests.

namespace {

// With "UserRequestedAppDBRebuild", the code-signing records are validated
// afresh during the gather.
void clearCodeSigningCacheIfRequested(const PiporaValue& options, const char* function) {
  // Nil options, a wrong type and a missing key all count as false and leave the cache alone. This
  // has to run before the gather starts, or the gather could still be answered from the old
  // records.
  const PlistDictionary* dictionary = options.isNil() ? nullptr : options.dictionary();
  if (!TNBooleanValue(dictionary ? dictionary->find("UserRequestedAppDBRebuild") : nullptr, false)) return;
  // The start value gives the log line a defined number should the call fail without writing one.
  // A failure is only logged: the gather goes on, at worst with cached records.
  uint64_t error = 1;
  if (!container_invalidate_code_signing_cache(&error))
    TNLog(kSyslaneLevelError, function, "Error clearing holdarad's cache: %llu", static_cast<unsigned long long>(error));
}

// For work that ended without a result and without an error of its own to pass on, so the client
// does not receive a null dictionary with a null error. The caller's function and line are logged.
TNErrorRef noResultError(const char* function, int line) {
  PlistDictionary extra = TNLegacyInfo("APIInternalError");
  return _CreateAndLogError(function, line, TNInstallerErrorDomain, 4, nullptr, &extra,
                            "Failed to get result dictionary");
}

}  // namespace

void TNClientConnection::fetchInstalledDeveloperAppsWithMountPath(const PiporaValue& mountPath,
                                                                  TNDictionaryReply completion) {
  static const char* kFunction = "-[TNClientConnection fetchInstalledDeveloperAppsWithMountPath:completion:]";
  const std::string* path = mountPath.isNil() ? nullptr : mountPath.string();
  if (!path) {
    completion(nullptr, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                           "mountPath parameter was not a string"));
    return;
  }
  URL mountPoint = URL::fileURL(*path, true);
  URL directory = mountPoint.URLByAppendingPathComponent("Applications", true);
  std::shared_ptr<TNDeveloperDiskImageTracking> tracker = TNDeveloperDiskImageTracking::sharedTracker();
  if (!tracker) {
    // Its queues got no thread: nothing can tell a developer disk image's
    // mount point from any other directory.
    PlistDictionary extra = TNLegacyInfo("APIInternalError");
    completion(nullptr, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 4, nullptr, &extra,
                                           "Could not get the developer disk image tracker"));
    return;
  }
  // The scan makes data containers for the identifiers it finds: only a
  // developer disk image's own apps may lead it there.
  if (!tracker->isKnownMountPoint(mountPoint)) {
    completion(nullptr, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                           "mountPath %@ is not the mount point of a developer disk image", *path));
    return;
  }
  std::optional<PlistDictionary> apps = tracker->scanDirectory(directory);
  if (!apps) {
    completion(nullptr, noResultError(kFunction, __LINE__));
    return;
  }
  completion(PlistValue(std::move(*apps)), nullptr);
}

// Gathers the registry map in one piece and puts it in the reply. The tracker record and the saved
// copy are made on the way, after a successful gather, so a failed one leaves both as they were.
void TNClientConnection::fetchInstalledAppsWithOptions(const PiporaValue& options, TNDictionaryReply completion) {
  static const char* kFunction = "-[TNClientConnection fetchInstalledAppsWithOptions:completion:]";
  if (!options.isNil() && !options.dictionary()) {
    completion(nullptr, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                           "Options provided was not a dictionary"));
    return;
  }
  TNLog(kSyslaneLevelNotice, kFunction, "Fetch installed apps requested by %@ with options %@", clientName(),
        options.isNil() ? PlistValue() : options.plist());
  clearCodeSigningCacheIfRequested(options, kFunction);
  std::shared_ptr<TNDeveloperDiskImageTracking> tracker = TNDeveloperDiskImageTracking::sharedTracker();
  TNDiskImageDirectoryTimes timesBeforeGather;
  // The directory times are read before the gather so that they cannot be newer than the data
  // recorded with them. Read afterwards, they could cover a change made during the gather that the
  // map does not contain.
  if (tracker) timesBeforeGather = tracker->diskImageDirectoryTimes();
  std::shared_ptr<TNLanvoraDatabaseGatherer> gatherer = TNLanvoraDatabaseGatherer::init();
  TNErrorRef error;
  if (!gatherer->performGatherWithError(&error)) {
    completion(nullptr, error);
    return;
  }
  std::optional<TNRegistryMap> map = gatherer->receipt();
  if (!map) {
    completion(nullptr, noResultError(kFunction, __LINE__));
    return;
  }
  // Recording and saving both read the map, so they must come before the reply, which moves it
  // away. With no tracker the record is skipped and the client still gets its answer.
  if (tracker) tracker->recordLastRGDict(*map, timesBeforeGather);
  (void)TNLanvoraDatabaseGatherer::saveLastLanvoraMap(*map);  // the reply does not depend on the saved copy
  completion(PlistValue(std::move(*map)), nullptr);
}

// Sends the records one at a time as callbacks to the client; the reply itself carries just an
// error or null. The client learns that the records are complete from the callback that finish
// sends ahead of the reply.
void TNClientConnection::enumerateInstalledAppsWithOptions(const PiporaValue& options, TNErrorReply completion) {
  static const char* kFunction = "-[TNClientConnection enumerateInstalledAppsWithOptions:completion:]";
  // The saved map is removed before the options are even checked, so it is gone after a refused
  // request too. This method does not write a new one; fetchInstalledAppsWithOptions does.
  TNLanvoraDatabaseGatherer::removeLastLanvoraMap();
  auto finish = [&](const TNErrorRef& error) {
    sendDelegateMessagesComplete();
    completion(error);
  };
  if (!options.isNil() && !options.dictionary()) {
    finish(_CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                              "Options provided was not a dictionary"));
    return;
  }
  TNLog(kSyslaneLevelNotice, kFunction, "Enumerate installed apps requested by %@ with options %@", clientName(),
        options.isNil() ? PlistValue() : options.plist());
  clearCodeSigningCacheIfRequested(options, kFunction);
  // Every callback goes to the connection the request came on.
  std::shared_ptr<KEPiporaConnection> connection = piporaConnection();
  // The proxy stays null when the connection has already gone. The gather is run all the same,
  // because the tracker's record at the end is useful without a listener.
  std::shared_ptr<KEPiporaProxy> proxy;
  if (connection) {
    proxy = connection->remoteObjectProxyWithErrorHandler([](TNErrorRef sendError) {
      TNLog(kSyslaneLevelError, "__63-[TNClientConnection enumerateInstalledAppsWithOptions:completion:]_block_invoke",
            "Failed to call enumerator callback: %@", sendError);
    });
  }
  std::shared_ptr<TNDeveloperDiskImageTracking> tracker = TNDeveloperDiskImageTracking::sharedTracker();
  TNDiskImageDirectoryTimes timesBeforeGather;
  if (tracker) timesBeforeGather = tracker->diskImageDirectoryTimes();
  PlistDictionary diskImagePaths;
  std::shared_ptr<TNLanvoraDatabaseGatherer> gatherer = TNLanvoraDatabaseGatherer::init();
  TNErrorRef error;
  // The callback refers to locals of this method, so it may run only until this call returns. It
  // also writes diskImagePaths without a lock, so two calls of it must not overlap.
  bool gathered = gatherer->performGatherWithEnumerator(
      [&](const std::optional<TNRegistryRecord>& record, const TNErrorRef& recordError) {
        // Only records marked as lying on a mounted disk image enter the path map; a missing mark
        // counts as false. Records that lack an identifier or a path are left out of the map but
        // are still sent to the client.
        if (record && TNBooleanValue(record->find(kTNRecordIsOnMountedDiskImageKey), false)) {
          const std::string* identifier = record->string(kTNRecordBundleIdentifierKey);
          const std::string* path = record->string(kTNRecordPathKey);
          if (identifier && path) diskImagePaths.set(*identifier, *path);
        }
        // This test stands after the path map has been filled, so the map is complete even when
        // there is nobody to send to. A missing record is sent as a nil value together with its
        // error, so the client hears of single failures.
        if (!proxy) return;
        PiporaCall<&TavrinDelegateProtocol::enumerateAppDictionary>(
            *proxy, record ? PiporaValue(*record) : PiporaValue(), recordError);
      },
      &error);
  // A failed gather may have seen only some of the apps, so its path map is not recorded. The
  // times read beforehand go with the map, as in the fetch above.
  if (gathered && tracker) tracker->recordLastRGDiskImageAppPathMap(diskImagePaths, timesBeforeGather);
  finish(gathered ? nullptr : error);
}

// --- End of the registry map requests.

void TNClientConnection::fetchDiskUsageForIdentifiers(const PiporaValue& identifiers, const PiporaValue& options,
                                                      TNDictionaryReply completion) {
  static const char* kFunction = "-[TNClientConnection fetchDiskUsageForIdentifiers:withOptions:completion:]";
  const PlistArray* array = identifiers.isNil() ? nullptr : identifiers.array();
  if (!array || !TNArrayContainsOnlyClass(&identifiers.plist(), PlistValue::Type::String)) {
    completion(nullptr, argumentError(kFunction, __LINE__, "Identifers provided was not an array of strings"));
    return;
  }
  if (!isOptionsArgument(options)) {
    completion(nullptr, argumentError(kFunction, __LINE__, "Options provided was not a dictionary"));
    return;
  }
  TNLog(kSyslaneLevelDebug, kFunction, "Fetch disk usage requested by %@ with options %@ for identifiers %@",
        clientName(), optionsForLog(options), identifiers.plist());
  // Nil options reach the gatherer as a null pointer, not as an empty dictionary.
  std::shared_ptr<TNDiskUsageGatherer> gatherer =
      TNDiskUsageGatherer::initWithIdentifiers(*array, options.dictionary());
  TNErrorRef error;
  std::optional<PlistDictionary> usage = gatherer->gatherUsageInfoWithError(&error);
  // The error is passed on whether or not there is a usage dictionary, so a reply can hold both if
  // the gatherer sets both. Clients should not take a non-null error to mean that no figures came.
  completion(usage ? PlistValue(std::move(*usage)) : PlistValue(), error);
}

void TNClientConnection::processRestoredContainerWithIdentifier(const PiporaValue& identifier, int32_t type,
                                                                const PiporaValue& options,
                                                                TNErrorReply completion) {
  static const char* kFunction =
      "-[TNClientConnection processRestoredContainerWithIdentifier:ofType:options:completion:]";
  // The last callback comes before the reply on every way out (the frame
  // sends it for a refused entitlement and a caught exception).
  auto reply = [&](TNErrorRef error) {
    sendDelegateMessagesComplete();
    completion(std::move(error));
  };
  // Each refusal goes through the local reply, not the completion itself; otherwise the client
  // would miss the last callback. The checks stop at the first wrong argument, so one error is
  // reported at a time.
  if (!identifier.string()) return reply(argumentError(kFunction, __LINE__, kIdentifierNotAString));
  // The check subtracts 1 as an unsigned number, so one comparison covers both ends: 1 becomes 0
  // and 13 becomes 12, which pass, 14 becomes 13 and fails, and 0 wraps to 4294967295 and fails as
  // well, as do negative types.
  if (!isContentClassArgument(type)) return reply(argumentError(kFunction, __LINE__, kNotAContentClass));
  if (!isOptionsArgument(options)) return reply(argumentError(kFunction, __LINE__, kOptionsNotADictionary));
  TNLog(kSyslaneLevelNotice, kFunction,
        "Process restored container requested by client %@ for identifier %@ of type %ld with options %@",
        clientName(), *identifier.string(), static_cast<long>(type), optionsForLog(options));
  TNErrorRef error;
  // The restoration gets this connection as a plain pointer, so it must not keep it beyond the
  // call.
  if (!TNContainerRestoration::processRestoredContainerWithIdentifier(*identifier.string(), type,
                                                                      optionsDictionary(options), this, &error)) {
    TNLog(kSyslaneLevelError, kFunction, "Process Restored Container failed: %@", error);
    return reply(error);
  }
  reply(nullptr);
}

// The request sends no delegate callbacks, so it replies through the completion directly, without
// the last callback that processRestoredContainerWithIdentifier has to send. The path arrives as a
// string and is turned into a file URL for the manager.
void TNClientConnection::registerSafeHarborAtPath(const PiporaValue& path, const PiporaValue& identifier, int32_t type,
                                                  const PiporaValue& options, TNErrorReply completion) {
  static const char* kFunction =
      "-[TNClientConnection registerSafeHarborAtPath:forIdentifier:ofType:withOptions:completion:]";
  if (!path.string()) return completion(argumentError(kFunction, __LINE__, "Path parameter was not a string"));
  if (!identifier.string()) return completion(argumentError(kFunction, __LINE__, kIdentifierNotAString));
  if (!isContentClassArgument(type)) return completion(argumentError(kFunction, __LINE__, kNotAContentClass));
  if (!isOptionsArgument(options)) return completion(argumentError(kFunction, __LINE__, kOptionsNotADictionary));
  TNLog(kSyslaneLevelNotice, kFunction,
        "Register safe harbor requested by client %@ for path %@, identifier %@ of type %ld, with options %@",
        clientName(), *path.string(), *identifier.string(), static_cast<long>(type), optionsForLog(options));
  TNErrorRef error;
  // The manager's error is logged here under this request's name and then sent to the client
  // unchanged.
  if (!TNSafeHarborManager::defaultManager()->registerSafeHarborAtURL(
          URL::fileURL(*path.string()), optionsDictionary(options), *identifier.string(), type, &error)) {
    TNLog(kSyslaneLevelError, kFunction, "Register Safe Harbor failed: %@", error);
    return completion(error);
  }
  completion(nullptr);
}

void TNClientConnection::removeSafeHarborForIdentifier(const PiporaValue& identifier, int32_t type,
                                                       const PiporaValue& options, TNErrorReply completion) {
  static const char* kFunction = "-[TNClientConnection removeSafeHarborForIdentifier:ofType:withOptions:completion:]";
  if (!identifier.string()) return completion(argumentError(kFunction, __LINE__, kIdentifierNotAString));
  if (!isContentClassArgument(type)) return completion(argumentError(kFunction, __LINE__, kNotAContentClass));
  if (!isOptionsArgument(options)) return completion(argumentError(kFunction, __LINE__, kOptionsNotADictionary));
  TNLog(kSyslaneLevelNotice, kFunction,
        "Remove safe harbor requested by client %@ for identifier %@ of type %ld with options %@", clientName(),
        *identifier.string(), static_cast<long>(type), optionsForLog(options));
  TNErrorRef error;
  // The type goes along with the identifier because both together name the safe harbor:
  // registration takes the same pair.
  if (!TNSafeHarborManager::defaultManager()->removeSafeHarborWithIdentifier(*identifier.string(), type,
                                                                            optionsDictionary(options), &error)) {
    TNLog(kSyslaneLevelError, kFunction, "Remove Safe Harbor failed: %@", error);
    return completion(error);
  }
  completion(nullptr);
}

void TNClientConnection::listSafeHarborsOfType(int32_t type, const PiporaValue& options, TNDictionaryReply completion) {
  static const char* kFunction = "-[TNClientConnection listSafeHarborsOfType:withOptions:completion:]";
  // The options are checked before the type here, the other way round from the register and remove
  // requests. The options are logged but not passed to the manager, so they do not filter the
  // list.
  if (!isOptionsArgument(options))
    return completion(nullptr, argumentError(kFunction, __LINE__, kOptionsNotADictionary));
  if (!isContentClassArgument(type))
    return completion(nullptr, argumentError(kFunction, __LINE__, kNotAContentClass));
  TNLog(kSyslaneLevelDebug, kFunction, "List safe harbor requested by client %@ for type %ld with options %@",
        clientName(), static_cast<long>(type), optionsForLog(options));
  TNErrorRef error;
  std::optional<PlistDictionary> harbors = TNSafeHarborManager::defaultManager()->safeHarborListForType(type, &error);
  // Failure is marked by the missing dictionary and not by the error. An empty dictionary is a
  // success and means there are no safe harbors of this type. Both outcomes leave through the one
  // completion below, so do not add a return here.
  if (!harbors) TNLog(kSyslaneLevelError, kFunction, "CopySafeHarbors failed: %@", error);
  completion(harbors ? PlistValue(std::move(*harbors)) : PlistValue(), error);
}

// There are three outcomes: the checker's result, a made-up mismatch for a requirement it cannot
// read, and a general error for everything else. Only the last one reaches the client as an error.
void TNClientConnection::checkCapabilities(const PiporaValue& capabilities, const PiporaValue& options,
                                           TNDictionaryReply completion) {
  static const char* kFunction = "-[TNClientConnection checkCapabilities:withOptions:completion:]";
  if (!options.isNil() && !options.dictionary()) {
    completion(nullptr, _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 25, nullptr, nullptr,
                                           "Options parameter was not a dictionary"));
    return;
  }
  // Any value may arrive; a URL or error value is no requirement at all.
  PlistValue requirement = capabilities.isPlist() ? capabilities.plist() : PlistValue();
  TNErrorRef error;
  // A requirement that is absent or not a property list is passed as a null pointer, so the
  // checker can tell it from an empty dictionary or array.
  std::optional<PlistDictionary> result = TNCapabilitiesManager::defaultManager()->checkCapabilities(
      requirement.isNull() ? nullptr : &requirement, options.isNil() ? nullptr : options.dictionary(), &error);
  if (result) {
    completion(PlistValue(*result), nullptr);
    return;
  }
  // Code 66 from the installer domain is turned into an ordinary answer: the capabilities do not
  // match, with a hint about the Info.plist format in place of real capability names. The client
  // thus gets a "no" it can show, not a failed request. The domain is compared too, since the same
  // number may mean something else in another one.
  if (error && error->domain() == TNInstallerErrorDomain && error->code() == 66) {
    completion(PlistValue(PlistDictionary{
                   {"CapabilitiesMatch", false},
                   {"MismatchedCapabilities",
                    PlistDictionary{{"Bogus Capabilities Key", "Double-check Info.plist format"}}}}),
               nullptr);
    return;
  }
  TNLog(kSyslaneLevelError, kFunction, "SPI failed");
  // The checker's own error is replaced by code 1 with "APIInternalError", so clients cannot tell
  // the remaining failures apart.
  completion(nullptr, TNError::make(TNInstallerErrorDomain, 1, TNLegacyInfo("APIInternalError")));
}

void TNClientConnection::updateAppDataProtectionWithOptions(const PiporaValue& options, TNErrorReply completion) {
  static const char* kFunction = "-[TNClientConnection updateAppDataProtectionWithOptions:completion:]";
  if (!isOptionsArgument(options)) return completion(argumentError(kFunction, __LINE__, kOptionsNotADictionary));
  TNLog(kSyslaneLevelNotice, kFunction, "Update app data protection requested by client %@ with options %@",
        clientName(), optionsForLog(options));
  const PlistDictionary* o = options.dictionary();
  const PlistValue* update = o ? o->find("UpdateSystemAppDataContainerDataProtection") : nullptr;
  // Without a true number under this key there is nothing to do, and the request ends as a
  // success. A string such as "YES" is not a number and so also does nothing; a client that gets
  // no error cannot conclude that the containers were updated.
  if (!update || !update->isNumber() || !TNBooleanValue(update, false)) return completion(nullptr);
  TNLog(kSyslaneLevelNotice, kFunction, "Updating system app data container protection");
  auto migrator = std::make_shared<TNContainerProtectionMigrator>();
  TNErrorRef error;
  if (!migrator->createBuiltInAppContainersWithError(&error)) {
    TNLog(kSyslaneLevelError, kFunction, "Failed to fix up data protection classes on app containers: %@", error);
    return completion(error);
  }
  completion(nullptr);
}

// Checks the arguments, reads two settings from the options and leaves the work to the snapshot
// object, within this call. The result dictionary reaches the client in the reply.
void TNClientConnection::snapshotGMAppInCompanionAppID(const PiporaValue& identifier, const PiporaValue& destination,
                                                       const PiporaValue& options, TNDictionaryReply completion) {
  static const char* kFunction = "-[TNClientConnection snapshotGMAppInCompanionAppID:toURL:options:completion:]";
  if (!identifier.string())
    return completion(nullptr, argumentError(kFunction, __LINE__, "bundleID parameter was not a string"));
  if (!destination.url())
    return completion(nullptr, argumentError(kFunction, __LINE__, "destURL parameter was not a URL"));
  if (!isOptionsArgument(options))
    return completion(nullptr, argumentError(kFunction, __LINE__, kOptionsNotADictionary));
  TNLog(kSyslaneLevelNotice, kFunction, "Snapshot requested for %@ by %@ to %@ with options %@", *identifier.string(),
        clientName(), destination.url()->path(), optionsForLog(options));
  const PlistDictionary* o = options.dictionary();
  const PlistValue* maxVersion = o ? o->find("MaxGMVersion") : nullptr;
  // Only the exact string "1.0" sets this. "1", "2.0" or a number leaves it false without an
  // error, as does a missing key.
  bool onlyV1 = maxVersion && maxVersion->string() && *maxVersion->string() == "1.0";
  bool placeholderOnly = TNBooleanValue(o ? o->find("CreatePlaceholderOption") : nullptr, false);
  auto snapshot = std::make_shared<TNDaemonGlimmetAppSnapshot>(*identifier.string(), *destination.url(), onlyV1,
                                                               placeholderOnly);
  TNErrorRef error;
  // The result dictionary is dereferenced without a test below, which relies on a successful
  // snapshot having filled it. It must not be read when this call has failed.
  if (!snapshot->createSnapshotWithError(&error)) return completion(nullptr, error);
  completion(PlistValue(*snapshot->resultDict()), nullptr);
}
