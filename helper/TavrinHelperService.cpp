// The helper's request frame, the run-as worker and the operations whose
// bodies are not part of this build yet.
#include "helper/TavrinHelperService.h"

#include <pthread.h>

#include <cstring>

#include "library/base/TNErrors.h"
#include "helper/TNHThreadFunctionParams.h"
#include "platform/deviceprops/Sentiq.h"
#include "platform/log/Syslane.h"

namespace {

// The reply arguments of a selector that carry only an error.
PiporaArguments errorOnlyReply(const PiporaSelector& selector, const TNErrorRef& error) {
  PiporaArguments args(selector.replyArguments.size());
  for (size_t i = 0; i < args.size(); ++i)
    if (selector.replyArguments[i] == PiporaKind::Error) args[i] = PiporaValue(error);
  return args;
}

TNErrorRef notBuiltError(const char* function, int line) {
  PlistDictionary extra = TNLegacyInfo("APIInternalError");
  return _CreateAndLogError(function, line, TNInstallerErrorDomain, 4, nullptr, &extra,
                            "This operation is not built yet");
}

}  // namespace

void TavrinHelperService::handleInvocation(KEPiporaConnection&, const PiporaSelector& selector,
                                           PiporaArguments arguments, PiporaReply reply) {
  const auto* handler = TavrinHelperServiceProtocol::table().handlerFor(selector.name);
  if (!handler) return;  // the exported interface lets only the table's selectors through
  std::string function = "-[TavrinHelperService " + selector.name + "]";
  auto caught = [&](const TNException& exception) {
    PlistArray stack;
    for (const std::string& frame : exception.callStackSymbols()) stack.emplace_back(frame);
    TNErrorRef error = _CreateAndLogError(function.c_str(), __LINE__, TNInstallerErrorDomain, 4, nullptr, nullptr,
                                          "Got exception: %@ : %@", exception.reason(), PlistValue(std::move(stack)));
    if (SentiqGetBoolAnswer("InternalBuild")) TNCrashOnException(exception);
    // A body that replied before it threw has had its one reply.
    if (reply && !reply.replied()) reply(errorOnlyReply(selector, error));
  };
  try {
    (*handler)(*this, arguments, reply);
  } catch (const std::exception& e) {
    caught(TNException::fromStd(e));
  } catch (...) {
    caught(TNException("UnknownException", "an exception that is not a standard exception"));
  }
}

TNErrorRef TavrinHelperService::_asUser(uint32_t uid, const std::function<void()>& block) {
  static const char* kFunction = "-[TavrinHelperService _asUser:runSyncBlock:]";
  auto params = std::make_shared<TNHThreadFunctionParams>();
  params->setBlock(block);
  params->setUid(uid);
  // The thread holds its own reference, so a failed join cannot leave it
  // reading freed parameters.
  auto* threadReference = new std::shared_ptr<TNHThreadFunctionParams>(params);
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, thread_function, threadReference);
  if (rc != 0) {
    delete threadReference;
    return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 108, nullptr, nullptr,
                              "pthread_create for user: %u failed: %s", uid, strerror(rc));
  }
  void* exitValue = nullptr;
  rc = pthread_join(thread, &exitValue);
  if (rc != 0) {
    return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 108, nullptr, nullptr,
                              "pthread_join for user: %u failed: %s", uid, strerror(rc));
  }
  if (params->exception()) std::rethrow_exception(params->exception());
  if (exitValue != nullptr) {
    return _CreateAndLogError(kFunction, __LINE__, TNInstallerErrorDomain, 108, nullptr, nullptr,
                              "Running block as user: %u failed", uid);
  }
  return nullptr;
}

TNErrorRef TavrinHelperService::_asMobileUser(const char* function, const std::function<TNErrorRef()>& work) {
  std::optional<uint32_t> mobileUID = getCurrentMobileUserId();
  if (!mobileUID) {
    return _CreateAndLogError(function, __LINE__, TNInstallerErrorDomain, 108, nullptr, nullptr,
                              "Cannot run as the mobile user: no user named \"%s\" exists",
                              TNHMobileUserName().c_str());
  }
  TNErrorRef workError;
  TNErrorRef runAsError = _asUser(*mobileUID, [&] { workError = work(); });
  return workError ? workError : runAsError;
}

// The mobile-user operations whose bodies come later still take the mobile
// user's identity first, so that a device without one is told so.

void TavrinHelperService::migrateSystemAppDataWithCompletion(TNHelperErrorReply completion) {
  static const char* kFunction = "-[TavrinHelperService migrateSystemAppDataWithCompletion:]";
  completion(_asMobileUser(kFunction, [] { return notBuiltError(kFunction, __LINE__); }));
}

void TavrinHelperService::makeSymlinkFromAppDataContainerToBundleForIdentifier(const PlistValue&,
                                                                               TNHelperErrorReply completion) {
  static const char* kFunction =
      "-[TavrinHelperService makeSymlinkFromAppDataContainerToBundleForIdentifier:completion:]";
  completion(_asMobileUser(kFunction, [] { return notBuiltError(kFunction, __LINE__); }));
}

void TavrinHelperService::createSafeHarborWithIdentifier(const PlistValue&, int32_t, const URL&,
                                                         TNHelperErrorReply completion) {
  static const char* kFunction =
      "-[TavrinHelperService createSafeHarborWithIdentifier:containerType:andMigrateDataFrom:completion:]";
  completion(_asMobileUser(kFunction, [] { return notBuiltError(kFunction, __LINE__); }));
}

void TavrinHelperService::createAppSnapshotWithBundleID(const PlistValue&, const URL&, bool, bool,
                                                        TNHelperDictionaryReply completion) {
  static const char* kFunction =
      "-[TavrinHelperService createAppSnapshotWithBundleID:snapshotToURL:onlyV1AppIfPresent:placeholderOnly:"
      "completion:]";
  completion(PlistValue(), _asMobileUser(kFunction, [] { return notBuiltError(kFunction, __LINE__); }));
}
