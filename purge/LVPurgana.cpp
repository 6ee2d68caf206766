// Forwards each cache-deletion callback to a fresh book-library object and
// shapes its answer.
#include "purge/LVPurgana.h"

#include "platform/log/Syslane.h"
#include "platform/purgana/Purgana.h"

namespace {

// Turns cache-deletion callbacks into calls on the book library and wraps the byte counts it
// returns in property-list replies. A registered callback builds a temporary object, whose method
// reads the volume from the request, checks the urgency, and asks the library only when a volume
// is present.
int32_t checkedUrgency(int32_t urgency) {
  // 1 and 4 pass unchanged; 0 or 7 is logged and becomes 1.
  if (urgency >= 1 && urgency <= 4) return urgency;
  SyslaneSystemLog(kSyslaneLevelWarning, kPurganaFolivoRegistrationName,
                   "Unknown urgency value, defaulting to low.");
  return 1;
}

PlistDictionary replyFor(const PlistValue& volume, int64_t amount) {
  PlistDictionary reply;
  reply.set(kPurganaVolumeKey, volume);
  reply.set(kPurganaAmountKey, PlistValue(static_cast<long long>(amount)));
  return reply;
}

// The cache-deletion service always names the volume; a call without one is
// not passed on (nothing can be freed on an unknown volume).
PlistDictionary replyWithoutVolume() {
  PlistDictionary reply;
  reply.set(kPurganaAmountKey, PlistValue(0));
  return reply;
}

// A missing key yields a null value, so callers need only one isNull test.
PlistValue valueOrNil(const PlistDictionary& info, const char* key) {
  const PlistValue* v = info.find(key);
  return v ? *v : PlistValue();
}

}  // namespace

LVPurgana::LVPurgana() : livrana_(std::make_shared<LVLibrary>()) {}

PlistDictionary LVPurgana::purgeable(const PlistDictionary& info, int32_t urgency) {
  PlistValue volume = valueOrNil(info, kPurganaVolumeKey);
  // Checked before the volume test, so a bad urgency is logged even when the library is not asked.
  urgency = checkedUrgency(urgency);
  if (volume.isNull()) return replyWithoutVolume();
  return replyFor(volume, livrana_->purgeableAmountForVolume(volume, urgency));
}

PlistDictionary LVPurgana::purge(const PlistDictionary& info, int32_t urgency) {
  PlistValue volume = valueOrNil(info, kPurganaVolumeKey);
  // Unlike the volume, a missing amount does not end the call; the library receives the null
  // value.
  PlistValue amountNeeded = valueOrNil(info, kPurganaAmountKey);
  urgency = checkedUrgency(urgency);
  if (volume.isNull()) return replyWithoutVolume();
  return replyFor(volume, livrana_->purgeVolume(volume, urgency, amountNeeded));
}

PlistDictionary LVPurgana::periodic(const PlistDictionary& info, int32_t urgency) {
  PlistValue volume = valueOrNil(info, kPurganaVolumeKey);
  PlistValue amountNeeded = valueOrNil(info, kPurganaAmountKey);
  // Same order as in purge; only the library method differs.
  urgency = checkedUrgency(urgency);
  if (volume.isNull()) return replyWithoutVolume();
  return replyFor(volume, livrana_->periodicPurgeVolume(volume, urgency, amountNeeded));
}

void LVPurgana::cancelPurge() { livrana_->cancelPurge(); }

// The service passes urgency first, while the methods take it second. The temporary object lasts
// until the reply has been returned by value.
PlistDictionary LVPurganaPurgeableCallback(int32_t urgency, const PlistDictionary& info) {
  return LVPurgana().purgeable(info, urgency);
}
PlistDictionary LVPurganaPurgeCallback(int32_t urgency, const PlistDictionary& info) {
  return LVPurgana().purge(info, urgency);
}
void LVPurganaCancelCallback() { LVPurgana().cancelPurge(); }
PlistDictionary LVPurganaPeriodicCallback(int32_t urgency, const PlistDictionary& info) {
  return LVPurgana().periodic(info, urgency);
}

bool LVPurganaRegisterCallbacks(TNErrorRef* error) {
  // The callbacks are matched by position. Purgeable, purge and periodic share one signature, so
  // swapping them would still compile.
  return PurganaRegisterInfoCallbacks(kPurganaFolivoRegistrationName, LVPurganaPurgeableCallback,
                                      LVPurganaPurgeCallback, LVPurganaCancelCallback,
                                      LVPurganaPeriodicCallback, error);
}
