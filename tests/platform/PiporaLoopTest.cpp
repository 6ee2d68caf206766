// The event loop's threads as its connections see them: one thread waits on
// each set and serves what it takes, so work that blocks on that thread must
// not keep the set's other connections from being served.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/platform/PiporaTestSupport.h"

namespace {

constexpr const char* kService = "com.corvane.test.loop";

class LoopProtocol {
 public:
  virtual ~LoopProtocol() = default;
  static const PiporaProtocolTable<LoopProtocol>& table() {
    static const PiporaProtocolTable<LoopProtocol> t = [] {
      PiporaProtocolTable<LoopProtocol> t("LoopProtocol");
      t.add<&LoopProtocol::echo>("echo:reply:")
          .add<&LoopProtocol::block>("block:")
          .add<&LoopProtocol::relay>("relay:reply:");
      return t;
    }();
    return t;
  }
  virtual void echo(const PiporaValue& value, EchoReply reply) = 0;
  // Blocks its pool thread (a plain wait, nothing the loop is told of) until
  // the test lets it go, then replies.
  virtual void block(EchoReply reply) = 0;
  // Calls relay(depth - 1) synchronously over a new connection to this same
  // service and replies with its answer plus one; depth 0 answers 0.
  virtual void relay(int32_t depth, EchoReply reply) = 0;
};

// Where blocked handlers wait.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int entered = 0;
  bool open = false;
  void pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void waitForEntered(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return entered >= count; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

std::shared_ptr<KEPiporaConnection> Connect() {
  TNErrorRef error;
  auto c = KEPiporaConnection::initWithServiceName(kService, &error);
  EXPECT_TRUE(c) << (error ? error->description() : "");
  if (!c) return nullptr;
  c->setRemoteObjectInterface(LoopProtocol::table().interface());
  c->resume();
  return c;
}

// One synchronous call of M: the value it replied, or nil after an error.
template <auto M, class... A>
PiporaValue Call(KEPiporaConnection& c, A&&... args) {
  PiporaValue out;
  auto proxy = c.synchronousRemoteObjectProxyWithErrorHandler([](TNErrorRef e) { ADD_FAILURE() << e->description(); });
  PiporaCall<M>(*proxy, std::forward<A>(args)..., [&](PiporaValue v, TNErrorRef) { out = std::move(v); });
  return out;
}

class LoopServer : public LoopProtocol {
 public:
  explicit LoopServer(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  void echo(const PiporaValue& value, EchoReply reply) override { reply(value, nullptr); }
  void block(EchoReply reply) override {
    gate_->pass();
    reply(PiporaValue("released"), nullptr);
  }
  void relay(int32_t depth, EchoReply reply) override {
    if (depth == 0) {
      reply(PiporaValue(PlistValue(0)), nullptr);
      return;
    }
    auto c = Connect();
    if (!c) {
      reply(PiporaValue(), nullptr);
      return;
    }
    const int64_t below = Call<&LoopProtocol::relay>(*c, depth - 1).plist().int64Value(-1);
    c->invalidate();
    reply(below >= 0 ? PiporaValue(PlistValue(static_cast<long long>(below + 1))) : PiporaValue(), nullptr);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class LoopDelegate : public KEPiporaListenerDelegate {
 public:
  explicit LoopDelegate(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  bool shouldAcceptNewConnection(KEPiporaListener&, const std::shared_ptr<KEPiporaConnection>& c) override {
    c->setExportedInterface(LoopProtocol::table().interface());
    c->setExportedObject(std::make_shared<PiporaTableExport<LoopProtocol>>(LoopProtocol::table(),
                                                                           std::make_shared<LoopServer>(gate_)));
    c->resume();
    return true;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// More connections than the loop has sets, so that some share one.
size_t ConnectionsFillingEverySet() {
  const unsigned n = std::thread::hardware_concurrency();
  return 4 * std::max(n, 1u) + 1;
}

class PiporaLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = KEPiporaListener::initWithMachServiceName(kService);
    listener_->setDelegate(std::make_shared<LoopDelegate>(gate_));
    TNErrorRef error;
    ASSERT_TRUE(listener_->resume(&error)) << error->description();
  }
  void TearDown() override {
    gate_->release();
    listener_->invalidate();
  }

  ScopedDeviceRoot root_;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::shared_ptr<KEPiporaListener> listener_;
};

// A handler that blocks its thread without a word to the loop holds up only
// its own connection: every other connection, those that share its set
// included, is served meanwhile.
TEST_F(PiporaLoopTest, HandlerThatBlocksHoldsUpOnlyItsOwnConnection) {
  auto blocked = Connect();
  ASSERT_TRUE(blocked);
  std::promise<std::string> released;
  auto proxy = blocked->remoteObjectProxyWithErrorHandler([](TNErrorRef e) { ADD_FAILURE() << e->description(); });
  PiporaCall<&LoopProtocol::block>(*proxy, [&](PiporaValue v, TNErrorRef) {
    released.set_value(v.string() ? *v.string() : "");
  });
  gate_->waitForEntered(1);

  // Served on another thread, so that a set left without a waiter fails the
  // test instead of hanging it: the gate opens either way.
  auto others = std::async(std::launch::async, [] {
    std::vector<std::shared_ptr<KEPiporaConnection>> connections;
    size_t served = 0;
    for (size_t i = 0; i < ConnectionsFillingEverySet(); ++i) {
      auto c = Connect();
      if (!c) break;
      if (Call<&LoopProtocol::echo>(*c, PiporaValue(std::to_string(i))).description() == std::to_string(i))
        ++served;
      connections.push_back(std::move(c));
    }
    return served;
  });
  const bool done = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(done) << "a connection was not served while another one's handler blocked";
  gate_->release();
  EXPECT_EQ(others.get(), ConnectionsFillingEverySet());
  EXPECT_EQ(released.get_future().get(), "released");
}

// Handlers that wait on synchronous calls into this same process, deeper than
// the loop has sets, so that some set holds two of them: each wait leaves its
// set to another thread, and the innermost call is answered.
TEST_F(PiporaLoopTest, NestedSynchronousCallsIntoTheSameProcessAreServed) {
  const int32_t depth = static_cast<int32_t>(std::max(std::thread::hardware_concurrency(), 1u)) + 2;
  auto c = Connect();
  ASSERT_TRUE(c);
  EXPECT_EQ(Call<&LoopProtocol::relay>(*c, depth).plist().int64Value(-1), depth);
}

}  // namespace
