// The daemon's client protocol and its callback protocol, each declared once
// as a table: selector, required value of the allowed-SPI entitlement, and the
// operation it calls. The listener exports TavrinProtocol; the daemon calls the
// client back through TavrinDelegateProtocol.
#pragma once

#include <cstdint>
#include <functional>

#include "daemon/install/TNProgressSink.h"
#include "platform/ipc/PiporaConnection.h"

inline constexpr const char* kTavrinServiceName = "com.corvane.mobile.tavrind";
inline constexpr const char* kTavrinAllowedSPIEntitlement = "com.corvane.private.tavrin.allowedSPI";

// A selector flag of the request frame: the request sends
// delegateMessageDeliveryComplete on every way out, its entitlement failure included.
inline constexpr uint32_t kTavrinSendsLastCallbackOnEveryExit = 1;

// Replies: a result dictionary (or nil) and an error (or nil); or an error alone.
using TNDictionaryReply = std::function<void(PlistValue result, TNErrorRef error)>;
using TNErrorReply = std::function<void(TNErrorRef error)>;

// Every object argument may arrive nil or of another class; bodies check them.
class TavrinProtocol {
 public:
  virtual ~TavrinProtocol() = default;
  static const PiporaProtocolTable<TavrinProtocol>& table();

  virtual void installURL(const PiporaValue& url, const PiporaValue& options,
                          TNDictionaryReply completion) = 0;
  virtual void uninstallIdentifiers(const PiporaValue& identifiers, const PiporaValue& options,
                                    TNDictionaryReply completion) = 0;
  virtual void lookupUninstalledWithOptions(const PiporaValue& options,
                                            TNDictionaryReply completion) = 0;
  virtual void clearUninstalledIdentifiers(const PiporaValue& identifiers,
                                           const PiporaValue& options, TNErrorReply completion) = 0;
  virtual void fetchInstalledDeveloperAppsWithMountPath(const PiporaValue& mountPath,
                                                        TNDictionaryReply completion) = 0;
  virtual void fetchInstalledAppsWithOptions(const PiporaValue& options,
                                             TNDictionaryReply completion) = 0;
  virtual void enumerateInstalledAppsWithOptions(const PiporaValue& options,
                                                 TNErrorReply completion) = 0;
  virtual void fetchDiskUsageForIdentifiers(const PiporaValue& identifiers,
                                            const PiporaValue& options,
                                            TNDictionaryReply completion) = 0;
  virtual void processRestoredContainerWithIdentifier(const PiporaValue& identifier, int32_t type,
                                                      const PiporaValue& options,
                                                      TNErrorReply completion) = 0;
  virtual void registerSafeHarborAtPath(const PiporaValue& path, const PiporaValue& identifier,
                                        int32_t type, const PiporaValue& options,
                                        TNErrorReply completion) = 0;
  virtual void removeSafeHarborForIdentifier(const PiporaValue& identifier, int32_t type,
                                             const PiporaValue& options,
                                             TNErrorReply completion) = 0;
  virtual void listSafeHarborsOfType(int32_t type, const PiporaValue& options,
                                     TNDictionaryReply completion) = 0;
  virtual void checkCapabilities(const PiporaValue& capabilities, const PiporaValue& options,
                                 TNDictionaryReply completion) = 0;
  virtual void updateAppDataProtectionWithOptions(const PiporaValue& options,
                                                  TNErrorReply completion) = 0;
  virtual void snapshotGMAppInCompanionAppID(const PiporaValue& identifier,
                                             const PiporaValue& destination,
                                             const PiporaValue& options,
                                             TNDictionaryReply completion) = 0;
  virtual void dieForTesting() = 0;
};

class TavrinDelegateProtocol {
 public:
  virtual ~TavrinDelegateProtocol() = default;
  static const PiporaProtocolTable<TavrinDelegateProtocol>& table();

  // One TNProgressDictionary: {"Status": step, "PercentComplete": unsigned}.
  virtual void reportProgress(const PiporaValue& progress) = 0;
  // One registration record and no error, or no record and one error.
  virtual void enumerateAppDictionary(const PiporaValue& record, TNErrorRef error) = 0;
  virtual void delegateMessageDeliveryComplete() = 0;
};
