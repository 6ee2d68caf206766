// What an install or removal run needs of the client it works for: somewhere
// to send its progress, and the client's connection (whose user, from the
// kernel, the helper stages the client's package as). The client connection
// of service/ implements it; install/ and uninstall/ see only this protocol,
// so they never include service/.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/plist/PlistValue.h"

class KEPiporaConnection;

// The keys of a progress dictionary.
inline constexpr const char* kTNCallbackStatusKey = "Status";
inline constexpr const char* kTNCallbackPercentCompleteKey = "PercentComplete";

class TNProgressSink {
 public:
  virtual ~TNProgressSink() = default;

  // Sends one progress dictionary as it stands.
  virtual void sendProgressWithDictionary(const PlistDictionary& progress) = 0;
  // Sends {"Status", "PercentComplete"}; the percent the client sees never
  // goes down.
  virtual void sendProgressWithStatus(const std::string& status, uint32_t percentComplete) = 0;
  // The same with the percent last sent.
  virtual void sendProgressWithStatus(const std::string& status) = 0;
  // The platform connection of the client; nullptr once it has gone.
  virtual std::shared_ptr<KEPiporaConnection> piporaConnection() const = 0;
};
