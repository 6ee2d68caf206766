// Stands in for the platform's interface descriptions of the inter-process
// service layer: a protocol is declared once, as a table of its operations
// (selector, argument kinds, reply kinds, required entitlement value, handler),
// and both the exported side's dispatch and the proxies' typed calls come from it.
// It does not do: type checking of property-list contents (bodies check their
// arguments), optional operations, inheritance between protocols.
// Failure: a selector unknown to the table is answered with an error by the
// connection; calling PiporaCall with an operation missing from its table is a
// program fault and stops the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/ipc/PiporaValue.h"

class KEPiporaConnection;
class KEPiporaProxy;

// What an argument slot holds. The kind only guides callers and the error slot
// of a reply; the receiving body still checks what arrived.
enum class PiporaKind : uint8_t { Object, URL, Error, Integer, Boolean };

struct PiporaSelector {
  std::string name;  // "installURL:withOptions:completion:"
  std::vector<PiporaKind> arguments;
  bool hasReply = false;
  std::vector<PiporaKind> replyArguments;
  // The entitlement value the serving side's frame requires (empty: none).
  std::string requiredEntitlement;
  // Bits the serving side's frame gives meaning to.
  uint32_t flags = 0;
};

struct PiporaProtocol {
  std::string name;
  std::vector<PiporaSelector> selectors;
  const PiporaSelector* find(std::string_view selector) const;
};

class KEPiporaInterface {
 public:
  static std::shared_ptr<KEPiporaInterface> interfaceWithProtocol(const PiporaProtocol& protocol);
  const PiporaProtocol& protocol() const { return protocol_; }

  explicit KEPiporaInterface(PiporaProtocol protocol) : protocol_(std::move(protocol)) {}

 private:
  PiporaProtocol protocol_;
};

// The reply callback handed to an exported object: call it once with the reply
// arguments. Later calls are ignored. When every copy is gone without a call,
// the caller's error handler is told, so a peer never waits for ever.
class PiporaReply {
 public:
  using Send = std::function<void(PiporaArguments)>;
  using Dropped = std::function<void()>;
  PiporaReply() = default;
  PiporaReply(Send send, Dropped dropped);
  explicit operator bool() const { return state_ != nullptr; }
  void operator()(PiporaArguments arguments) const;
  bool replied() const;

 private:
  struct State {
    Send send;
    Dropped dropped;
    std::atomic<bool> done{false};
    ~State();
  };
  std::shared_ptr<State> state_;
};

// The object a connection exports; requests reach it one at a time on the
// connection's queue.
class PiporaExportedObject {
 public:
  virtual ~PiporaExportedObject() = default;
  virtual void handleInvocation(KEPiporaConnection& connection, const PiporaSelector& selector,
                                PiporaArguments arguments, PiporaReply reply) = 0;
};

// How a C++ parameter type crosses as an argument.
template <class T>
struct PiporaArgTraits;
template <>
struct PiporaArgTraits<PiporaValue> {
  static constexpr PiporaKind kind = PiporaKind::Object;
  static const PiporaValue& fromValue(const PiporaValue& v) { return v; }
  static PiporaValue toValue(const PiporaValue& v) { return v; }
};
template <>
struct PiporaArgTraits<PlistValue> {
  static constexpr PiporaKind kind = PiporaKind::Object;
  static const PlistValue& fromValue(const PiporaValue& v) { return v.plist(); }
  static PiporaValue toValue(const PlistValue& v) { return PiporaValue(v); }
};
template <>
struct PiporaArgTraits<URL> {
  static constexpr PiporaKind kind = PiporaKind::URL;
  static URL fromValue(const PiporaValue& v) { return v.url() ? *v.url() : URL(); }
  static PiporaValue toValue(const URL& v) { return v.empty() ? PiporaValue() : PiporaValue(v); }
};
template <>
struct PiporaArgTraits<TNErrorRef> {
  static constexpr PiporaKind kind = PiporaKind::Error;
  static TNErrorRef fromValue(const PiporaValue& v) { return v.error(); }
  static PiporaValue toValue(const TNErrorRef& v) { return PiporaValue(v); }
};
// Scalars cannot be absent: anything that is not a number reads as 0 / NO.
template <>
struct PiporaArgTraits<int32_t> {
  static constexpr PiporaKind kind = PiporaKind::Integer;
  static int32_t fromValue(const PiporaValue& v) {
    return static_cast<int32_t>(v.plist().int64Value(0));
  }
  static PiporaValue toValue(int32_t v) { return PiporaValue(PlistValue(v)); }
};
template <>
struct PiporaArgTraits<bool> {
  static constexpr PiporaKind kind = PiporaKind::Boolean;
  static bool fromValue(const PiporaValue& v) { return v.plist().boolValue(false); }
  static PiporaValue toValue(bool v) { return PiporaValue(PlistValue(v)); }
};

namespace pipora_detail {

template <class F>
struct ReplyTraits {
  static constexpr bool isReply = false;
};
template <class... R>
struct ReplyTraits<std::function<void(R...)>> {
  static constexpr bool isReply = true;
  using Args = std::tuple<std::decay_t<R>...>;
};

template <class M>
struct MethodTraits;
template <class C, class... A>
struct MethodTraits<void (C::*)(A...)> {
  using Class = C;
  using All = std::tuple<std::decay_t<A>...>;
  static constexpr size_t count = sizeof...(A);
};

template <class Tuple, size_t... I>
std::vector<PiporaKind> kindsOf(std::index_sequence<I...>) {
  return {PiporaArgTraits<std::tuple_element_t<I, Tuple>>::kind...};
}

template <class Tuple>
constexpr bool lastIsReply() {
  if constexpr (std::tuple_size_v<Tuple> == 0) return false;
  else return ReplyTraits<std::tuple_element_t<std::tuple_size_v<Tuple> - 1, Tuple>>::isReply;
}

// A unique address per operation, so a typed call finds its table entry.
template <auto M>
inline constexpr char kMethodTag = 0;

template <class ReplyFn>
struct ReplyBridge;
template <class... R>
struct ReplyBridge<std::function<void(R...)>> {
  // Typed reply -> wire arguments.
  static std::function<void(R...)> toTyped(PiporaReply reply) {
    return [reply](R... r) {
      reply(PiporaArguments{PiporaArgTraits<std::decay_t<R>>::toValue(r)...});
    };
  }
  // Wire arguments -> typed reply.
  static std::function<void(PiporaArguments)> fromTyped(std::function<void(R...)> typed) {
    return [typed = std::move(typed)](PiporaArguments a) {
      call(typed, a, std::index_sequence_for<R...>{});
    };
  }
  template <size_t... I>
  static void call(const std::function<void(R...)>& typed, const PiporaArguments& a,
                   std::index_sequence<I...>) {
    typed(PiporaArgTraits<std::decay_t<R>>::fromValue(I < a.size() ? a[I] : PiporaValue())...);
  }
};

}  // namespace pipora_detail

// One protocol's table. P is the protocol's abstract class.
template <class P>
class PiporaProtocolTable {
 public:
  using Handler = std::function<void(P&, PiporaArguments&, PiporaReply)>;
  struct Entry {
    const void* tag;
    Handler handler;
  };

  explicit PiporaProtocolTable(std::string protocolName) { protocol_.name = std::move(protocolName); }

  template <auto M>
  PiporaProtocolTable& add(std::string selectorName, std::string requiredEntitlement = {},
                           uint32_t flags = 0) {
    using Traits = pipora_detail::MethodTraits<decltype(M)>;
    using All = typename Traits::All;
    constexpr size_t n = Traits::count;
    PiporaSelector sel;
    sel.name = std::move(selectorName);
    sel.requiredEntitlement = std::move(requiredEntitlement);
    sel.flags = flags;
    Handler handler;
    if constexpr (pipora_detail::lastIsReply<All>()) {
      using ReplyFn = std::tuple_element_t<n - 1, All>;
      sel.arguments = pipora_detail::kindsOf<All>(std::make_index_sequence<n - 1>{});
      sel.hasReply = true;
      using RArgs = typename pipora_detail::ReplyTraits<ReplyFn>::Args;
      sel.replyArguments =
          pipora_detail::kindsOf<RArgs>(std::make_index_sequence<std::tuple_size_v<RArgs>>{});
      handler = [](P& impl, PiporaArguments& args, PiporaReply reply) {
        invokeWithReply<M, All, ReplyFn>(impl, args, std::move(reply),
                                         std::make_index_sequence<n - 1>{});
      };
    } else {
      sel.arguments = pipora_detail::kindsOf<All>(std::make_index_sequence<n>{});
      handler = [](P& impl, PiporaArguments& args, PiporaReply) {
        invokeOneWay<M, All>(impl, args, std::make_index_sequence<n>{});
      };
    }
    protocol_.selectors.push_back(std::move(sel));
    entries_.push_back(Entry{&pipora_detail::kMethodTag<M>, std::move(handler)});
    return *this;
  }

  const PiporaProtocol& protocol() const { return protocol_; }
  std::shared_ptr<KEPiporaInterface> interface() const {
    return KEPiporaInterface::interfaceWithProtocol(protocol_);
  }

  // The handler of a selector, or nullptr.
  const Handler* handlerFor(std::string_view selector) const {
    for (size_t i = 0; i < protocol_.selectors.size(); ++i)
      if (protocol_.selectors[i].name == selector) return &entries_[i].handler;
    return nullptr;
  }

  template <auto M>
  const PiporaSelector& selectorFor() const {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].tag == &pipora_detail::kMethodTag<M>) return protocol_.selectors[i];
    abort();  // the operation was left out of its own table
  }

 private:
  template <auto M, class All, class ReplyFn, size_t... I>
  static void invokeWithReply(P& impl, PiporaArguments& args, PiporaReply reply,
                              std::index_sequence<I...>) {
    (impl.*M)(PiporaArgTraits<std::tuple_element_t<I, All>>::fromValue(args[I])...,
              pipora_detail::ReplyBridge<ReplyFn>::toTyped(std::move(reply)));
  }
  template <auto M, class All, size_t... I>
  static void invokeOneWay(P& impl, PiporaArguments& args, std::index_sequence<I...>) {
    (impl.*M)(PiporaArgTraits<std::tuple_element_t<I, All>>::fromValue(args[I])...);
  }

  PiporaProtocol protocol_;
  std::vector<Entry> entries_;
};

// Exports an implementation of P through P's table.
template <class P>
class PiporaTableExport final : public PiporaExportedObject {
 public:
  PiporaTableExport(const PiporaProtocolTable<P>& table, std::shared_ptr<P> impl)
      : table_(table), impl_(std::move(impl)) {}
  void handleInvocation(KEPiporaConnection&, const PiporaSelector& selector,
                        PiporaArguments arguments, PiporaReply reply) override {
    if (const auto* handler = table_.handlerFor(selector.name))
      (*handler)(*impl_, arguments, std::move(reply));
  }
  const std::shared_ptr<P>& implementation() const { return impl_; }

 private:
  const PiporaProtocolTable<P>& table_;
  std::shared_ptr<P> impl_;
};
