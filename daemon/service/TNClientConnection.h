// The per-client object of the daemon: it serves TavrinProtocol for one
// connection, runs every request in the request frame (entitlement gate,
// exception catch, exactly one reply) and sends the client its callbacks
// (progress, the last callback of a request).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/install/TNProgressSink.h"
#include "daemon/service/TavrinProtocol.h"

// The progress sink of the installs and removals it runs.
class TNClientConnection : public TavrinProtocol,
                           public PiporaExportedObject,
                           public TNProgressSink,
                           public std::enable_shared_from_this<TNClientConnection> {
 public:
  TNClientConnection() = default;

  // Weak: the client connection does not keep the platform connection alive.
  std::shared_ptr<KEPiporaConnection> piporaConnection() const override;
  void setPiporaConnection(const std::shared_ptr<KEPiporaConnection>& connection);
  // The highest install percent reported on this connection; never goes down.
  uint32_t percentComplete() const { return percentComplete_.load(); }

  // "<executable name> (pid N)", "Unknown Process Name (pid N)" or "Unknown client".
  std::string clientName() const;

  void sendProgressWithDictionary(const PlistDictionary& progress) override;
  void sendProgressWithStatus(const std::string& status, uint32_t percentComplete) override;
  void sendProgressWithStatus(const std::string& status) override;
  void sendDelegateMessagesComplete();

  // The request frame: every request of the connection comes through here.
  // (Calling an operation directly skips the entitlement gate and the catch.)
  void handleInvocation(KEPiporaConnection& connection, const PiporaSelector& selector,
                        PiporaArguments arguments, PiporaReply reply) override;

  void installURL(const PiporaValue& url, const PiporaValue& options,
                  TNDictionaryReply completion) override;
  void uninstallIdentifiers(const PiporaValue& identifiers, const PiporaValue& options,
                            TNDictionaryReply completion) override;
  void lookupUninstalledWithOptions(const PiporaValue& options, TNDictionaryReply completion) override;
  void clearUninstalledIdentifiers(const PiporaValue& identifiers, const PiporaValue& options,
                                   TNErrorReply completion) override;
  void fetchInstalledDeveloperAppsWithMountPath(const PiporaValue& mountPath,
                                                TNDictionaryReply completion) override;
  void fetchInstalledAppsWithOptions(const PiporaValue& options, TNDictionaryReply completion) override;
  void enumerateInstalledAppsWithOptions(const PiporaValue& options, TNErrorReply completion) override;
  void fetchDiskUsageForIdentifiers(const PiporaValue& identifiers, const PiporaValue& options,
                                    TNDictionaryReply completion) override;
  void processRestoredContainerWithIdentifier(const PiporaValue& identifier, int32_t type,
                                              const PiporaValue& options,
                                              TNErrorReply completion) override;
  void registerSafeHarborAtPath(const PiporaValue& path, const PiporaValue& identifier, int32_t type,
                                const PiporaValue& options, TNErrorReply completion) override;
  void removeSafeHarborForIdentifier(const PiporaValue& identifier, int32_t type,
                                     const PiporaValue& options, TNErrorReply completion) override;
  void listSafeHarborsOfType(int32_t type, const PiporaValue& options,
                             TNDictionaryReply completion) override;
  void checkCapabilities(const PiporaValue& capabilities, const PiporaValue& options,
                         TNDictionaryReply completion) override;
  void updateAppDataProtectionWithOptions(const PiporaValue& options, TNErrorReply completion) override;
  void snapshotGMAppInCompanionAppID(const PiporaValue& identifier, const PiporaValue& destination,
                                     const PiporaValue& options, TNDictionaryReply completion) override;
  void dieForTesting() override;

 private:
  // The install request's body, on a global work queue once the install
  // limiter has admitted it: runs one installer, sends the last callback and
  // replies. url is a file URL with an absolute path.
  void _doInstallationForURL(const URL& url, const PlistDictionary& options, const TNDictionaryReply& completion);

  std::weak_ptr<KEPiporaConnection> piporaConnection_;
  std::atomic<uint32_t> percentComplete_{0};
};

// Empty when the client holds the allowed-SPI entitlement with the value (a
// string equal to it, or an array holding it); else the code-2 error, logged.
TNErrorRef _ValidateEntitlement(const TNClientConnection* connection, const std::string& requiredValue);
