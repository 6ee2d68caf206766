// The cache-deletion stand-in: a registration is a service-layer listener on
// the registered name that hands each call to its callback; the calling side
// makes one connection per call, with a synchronous proxy and one reply.
#include "platform/purgana/Purgana.h"

#include <map>
#include <memory>
#include <mutex>

#include "platform/ipc/PiporaConnection.h"
#include "platform/ipc/PiporaListener.h"

namespace {

// Each reply carries an error for a caller that may not call at all.
using InfoReply = std::function<void(PlistValue reply, TNErrorRef error)>;
using CancelReply = std::function<void(TNErrorRef error)>;

// Carries four callback operations between processes, with one abstract interface and selector
// table shared by both ends. When serving, a listener's delegate checks a peer's entitlement, then
// exports an object that runs the stored callback and sends its result back. When calling, a
// one-shot connection sends one selector through a proxy and counts as a success only if the reply
// function ran. A mutex-guarded map, keyed by name, holds the listeners between registration and
// removal.
class PurganaCallbackProtocol {
 public:
  virtual ~PurganaCallbackProtocol() = default;
  static const PiporaProtocolTable<PurganaCallbackProtocol>& table();
  virtual void purgeable(int32_t urgency, const PlistValue& info, InfoReply reply) = 0;
  virtual void purge(int32_t urgency, const PlistValue& info, InfoReply reply) = 0;
  virtual void cancel(CancelReply reply) = 0;
  virtual void periodic(int32_t urgency, const PlistValue& info, InfoReply reply) = 0;
};

// Built once, on first use; C++ makes that initialisation safe across threads. Selectors have one
// colon per argument: "purgeable:info:reply:" has three, for urgency, info and reply, while
// "cancel:" has one, for its reply.
const PiporaProtocolTable<PurganaCallbackProtocol>& PurganaCallbackProtocol::table() {
  using P = PurganaCallbackProtocol;
  static const PiporaProtocolTable<P> t = [] {
    PiporaProtocolTable<P> t("PurganaCallbackProtocol");
    t.add<&P::purgeable>("purgeable:info:reply:")
        .add<&P::purge>("purge:info:reply:")
        .add<&P::cancel>("cancel:")
        .add<&P::periodic>("periodic:info:reply:");
    return t;
  }();
  return t;
}

// Any member may be an empty function. The set is const once registered, so connections share it
// without a lock.
struct Callbacks {
  PurganaInfoCallback purgeable;
  PurganaInfoCallback purge;
  PurganaCancelCallback cancel;
  PurganaInfoCallback periodic;
};

// A caller's info that is not a dictionary is read as an empty one.
PlistDictionary infoOf(const PlistValue& info) {
  const PlistDictionary* d = info.dictionary();
  return d ? *d : PlistDictionary();
}

// Serves one connection. Every call is judged by the entitlements of the
// process that sent it (anyone on the device could reach the socket; only the
// cache-deletion service may make this program delete things), and a refused
// call is answered with an error that says why rather than a closed connection.
class CallbackServer final : public PurganaCallbackProtocol {
 public:
  CallbackServer(std::shared_ptr<const Callbacks> callbacks, std::string name,
                 std::weak_ptr<KEPiporaConnection> connection)
      : callbacks_(std::move(callbacks)), name_(std::move(name)), connection_(std::move(connection)) {}
  void purgeable(int32_t urgency, const PlistValue& info, InfoReply reply) override {
    answer(callbacks_->purgeable, urgency, info, reply);
  }
  void purge(int32_t urgency, const PlistValue& info, InfoReply reply) override {
    answer(callbacks_->purge, urgency, info, reply);
  }
  void cancel(CancelReply reply) override {
    if (TNErrorRef refused = refusal()) return reply(refused);
    if (callbacks_->cancel) callbacks_->cancel();
    reply(nullptr);
  }
  void periodic(int32_t urgency, const PlistValue& info, InfoReply reply) override {
    answer(callbacks_->periodic, urgency, info, reply);
  }

 private:
  void answer(const PurganaInfoCallback& callback, int32_t urgency, const PlistValue& info,
              const InfoReply& reply) const {
    if (TNErrorRef refused = refusal()) return reply(PlistValue(), refused);
    reply(callback ? PlistValue(callback(urgency, infoOf(info))) : PlistValue(PlistDictionary()), nullptr);
  }
  // Nothing for a caller holding the caller entitlement, else the refusal.
  TNErrorRef refusal() const {
    std::shared_ptr<KEPiporaConnection> c = connection_.lock();
    if (c && c->valueForEntitlement(kPurganaCallerEntitlement).boolValue(false)) return nullptr;
    std::string who = c ? "Process " + std::to_string(c->processIdentifier()) : std::string("The caller");
    return TNError::posix(EPERM, who + " is not entitled to call the callbacks registered as " + name_ +
                                     ": it needs the entitlement " + kPurganaCallerEntitlement + " (true)");
  }

  std::shared_ptr<const Callbacks> callbacks_;
  std::string name_;
  std::weak_ptr<KEPiporaConnection> connection_;
};

class CallbackListenerDelegate final : public KEPiporaListenerDelegate {
 public:
  CallbackListenerDelegate(std::shared_ptr<const Callbacks> callbacks, std::string name)
      : callbacks_(std::move(callbacks)), name_(std::move(name)) {}
  bool shouldAcceptNewConnection(KEPiporaListener&, const std::shared_ptr<KEPiporaConnection>& c) override {
    c->setExportedInterface(PurganaCallbackProtocol::table().interface());
    c->setExportedObject(std::make_shared<PiporaTableExport<PurganaCallbackProtocol>>(
        PurganaCallbackProtocol::table(), std::make_shared<CallbackServer>(callbacks_, name_, c)));
    c->resume();
    return true;
  }

 private:
  std::shared_ptr<const Callbacks> callbacks_;
  std::string name_;
};

// Guards the map below; hold it for every use of registrations().
std::mutex gRegistrationsMutex;
std::map<std::string, std::shared_ptr<KEPiporaListener>>& registrations() {
  // Allocated and never deleted, so exit-time destructors can't remove the map while another
  // thread still uses it.
  static auto* map = new std::map<std::string, std::shared_ptr<KEPiporaListener>>();
  return *map;
}

// One connection, one synchronous call, then the connection goes.
template <class Call>
bool callOnce(const std::string& name, TNErrorRef* error, Call&& call) {
  TNErrorRef failure;
  auto connection = KEPiporaConnection::initWithServiceName(name, &failure);
  if (!connection) {
    TNSetError(error, failure ? failure : TNError::posix(ECONNREFUSED, "connect " + name));
    return false;
  }
  connection->setRemoteObjectInterface(PurganaCallbackProtocol::table().interface());
  connection->resume();
  bool replied = false;
  auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler(
      [&failure](TNErrorRef e) { failure = std::move(e); });
  TNErrorRef refused;
  call(*proxy, replied, refused);
  connection->invalidate();
  if (replied && refused) {
    TNSetError(error, refused);
    return false;
  }
  if (!replied) {
    TNSetError(error, failure ? failure
                              : TNError::make(kGeneralErrorDomain, kPiporaErrorConnectionInterrupted,
                                              {{kLocalizedDescriptionKey, PlistValue("No reply from " + name)}}));
    return false;
  }
  return true;
}

}  // namespace

bool PurganaRegisterInfoCallbacks(const std::string& name, PurganaInfoCallback purgeable, PurganaInfoCallback purge,
                                  PurganaCancelCallback cancel, PurganaInfoCallback periodic, TNErrorRef* error) {
  std::lock_guard<std::mutex> lock(gRegistrationsMutex);
  if (registrations().count(name)) {
    TNSetError(error, TNError::posix(EEXIST, "callbacks already registered as " + name));
    return false;
  }
  auto callbacks = std::make_shared<const Callbacks>(
      Callbacks{std::move(purgeable), std::move(purge), std::move(cancel), std::move(periodic)});
  auto listener = KEPiporaListener::initWithMachServiceName(name);
  listener->setDelegate(std::make_shared<CallbackListenerDelegate>(callbacks, name));
  if (!listener->resume(error)) return false;
  registrations().emplace(name, std::move(listener));
  return true;
}

void PurganaUnregisterInfoCallbacks(const std::string& name) {
  std::shared_ptr<KEPiporaListener> listener;
  {
    std::lock_guard<std::mutex> lock(gRegistrationsMutex);
    auto it = registrations().find(name);
    if (it == registrations().end()) return;
    // Moved out under the lock so that invalidate, below, runs without it. An unknown name has
    // already returned quietly.
    listener = std::move(it->second);
    registrations().erase(it);
  }
  listener->invalidate();
}

bool PurganaCallInfoCallback(const std::string& name, PurganaInfoCall call, int32_t urgency,
                             const PlistDictionary& info, PlistDictionary* reply, TNErrorRef* error) {
  PlistDictionary answer;
  bool ok = callOnce(name, error, [&](KEPiporaProxy& proxy, bool& replied, TNErrorRef& refused) {
    InfoReply done = [&](PlistValue value, TNErrorRef error) {
      replied = true;
      if (error) refused = std::move(error);
      else if (const PlistDictionary* d = value.dictionary()) answer = *d;
    };
    PlistValue infoValue(info);
    switch (call) {
      case PurganaInfoCall::Purgeable:
        PiporaCall<&PurganaCallbackProtocol::purgeable>(proxy, urgency, infoValue, done);
        break;
      case PurganaInfoCall::Purge:
        PiporaCall<&PurganaCallbackProtocol::purge>(proxy, urgency, infoValue, done);
        break;
      case PurganaInfoCall::Periodic:
        PiporaCall<&PurganaCallbackProtocol::periodic>(proxy, urgency, infoValue, done);
        break;
    }
  });
  if (ok && reply) *reply = std::move(answer);
  return ok;
}

bool PurganaCallCancelCallback(const std::string& name, TNErrorRef* error) {
  return callOnce(name, error, [&](KEPiporaProxy& proxy, bool& replied, TNErrorRef& refused) {
    PiporaCall<&PurganaCallbackProtocol::cancel>(proxy, CancelReply([&](TNErrorRef error) {
                                                   replied = true;
                                                   refused = std::move(error);
                                                 }));
  });
}
