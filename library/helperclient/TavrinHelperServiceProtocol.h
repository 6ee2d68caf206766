// The protocol between the daemon and its privileged helper, declared once as
// a table: the helper exports it, the daemon's client calls it.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/ipc/PiporaConnection.h"

inline constexpr const char* kTavrinHelperServiceName = "com.corvane.TavrinHelperService";
// Granted only when its value is the boolean true.
inline constexpr const char* kTavrinHelperServiceEntitlement = "com.corvane.private.TavrinHelperService.allowed";

using TNHelperErrorReply = std::function<void(TNErrorRef error)>;
using TNHelperURLReply = std::function<void(URL url, TNErrorRef error)>;
using TNHelperDictionaryReply = std::function<void(PlistValue result, TNErrorRef error)>;
// results: an array with one entry per item asked for, in order: an empty
// dictionary for an item that succeeded, else its error (TNError::toPlist).
using TNHelperItemsReply = std::function<void(PlistValue results, TNErrorRef error)>;

// Object arguments may arrive nil or of another class; bodies check them.
class TavrinHelperServiceProtocol {
 public:
  virtual ~TavrinHelperServiceProtocol() = default;
  static const PiporaProtocolTable<TavrinHelperServiceProtocol>& table();

  virtual void migrateMobileContentWithCompletion(TNHelperErrorReply completion) = 0;
  virtual void migrateSystemAppDataWithCompletion(TNHelperErrorReply completion) = 0;
  virtual void wipeStagingRootWithCompletion(TNHelperErrorReply completion) = 0;
  // clientUID: the user id of the daemon's client that handed the item in, as
  // the kernel reported it to the daemon; only that user's items are staged.
  virtual void stageItemAtURL(const URL& url, const PlistValue& clientUID, TNHelperURLReply completion) = 0;
  virtual void makeSymlinkFromAppDataContainerToBundleForIdentifier(const PlistValue& identifier,
                                                                    TNHelperErrorReply completion) = 0;
  virtual void createSafeHarborWithIdentifier(const PlistValue& identifier, int32_t containerType,
                                              const URL& migrateDataFrom, TNHelperErrorReply completion) = 0;
  virtual void createAppSnapshotWithBundleID(const PlistValue& bundleID, const URL& snapshotToURL,
                                             bool onlyV1AppIfPresent, bool placeholderOnly,
                                             TNHelperDictionaryReply completion) = 0;
  // The compatibility link of each identifier of an array, each made exactly
  // as makeSymlinkFromAppDataContainerToBundleForIdentifier makes one: one
  // request for a walk over every installed app instead of one per app. The
  // error is set only when the request as a whole is refused (no array).
  virtual void makeSymlinksFromAppDataContainersToBundlesForIdentifiers(const PlistValue& identifiers,
                                                                        TNHelperItemsReply completion) = 0;
};
