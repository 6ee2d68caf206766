// The purge service's model: answers the cache-deletion service's questions
// for the book library, one object per callback.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/foundation/TNError.h"
#include "platform/livrana/Livrana.h"
#include "platform/plist/PlistValue.h"

// The name the service registers its callbacks under.
inline constexpr const char* kPurganaFolivoRegistrationName = "com.corvane.mobile.purgana_folivo";

class LVPurgana {
 public:
  // A new book-library object.
  LVPurgana();

  const std::shared_ptr<LVLibrary>& livrana() const { return livrana_; }
  void setLivrana(std::shared_ptr<LVLibrary> livrana) { livrana_ = std::move(livrana); }

  // Each replies {"PURGANA_VOLUME": the volume, "PURGANA_AMOUNT": bytes};
  // without a volume the library is not asked and the reply is
  // {"PURGANA_AMOUNT": 0}.
  PlistDictionary purgeable(const PlistDictionary& info, int32_t urgency);
  PlistDictionary purge(const PlistDictionary& info, int32_t urgency);
  PlistDictionary periodic(const PlistDictionary& info, int32_t urgency);
  void cancelPurge();

 private:
  std::shared_ptr<LVLibrary> livrana_;
};

// The four callbacks as registered: each makes its own LVPurgana.
PlistDictionary LVPurganaPurgeableCallback(int32_t urgency, const PlistDictionary& info);
PlistDictionary LVPurganaPurgeCallback(int32_t urgency, const PlistDictionary& info);
void LVPurganaCancelCallback();
PlistDictionary LVPurganaPeriodicCallback(int32_t urgency, const PlistDictionary& info);

// Registers the four callbacks under kPurganaFolivoRegistrationName.
[[nodiscard]] bool LVPurganaRegisterCallbacks(TNErrorRef* error = nullptr);
