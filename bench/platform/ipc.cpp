// Request round trips over the service layer: one client, and many clients each
// on its own connection, against a raw Unix-domain socket ping-pong of the same
// payload size (the floor any framing and dispatch sits on).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/PiporaListener.h"
#include "platform/plist/PlistSerialization.h"
#include "platform/root/DeviceRoot.h"

namespace {

using EchoReply = std::function<void(PiporaValue, TNErrorRef)>;

class BenchProtocol {
 public:
  virtual ~BenchProtocol() = default;
  static const PiporaProtocolTable<BenchProtocol>& table() {
    static const PiporaProtocolTable<BenchProtocol> t = [] {
      PiporaProtocolTable<BenchProtocol> t("BenchProtocol");
      t.add<&BenchProtocol::echo>("echo:reply:");
      return t;
    }();
    return t;
  }
  virtual void echo(const PiporaValue& value, EchoReply reply) = 0;
};

class BenchServer : public BenchProtocol {
 public:
  void echo(const PiporaValue& value, EchoReply reply) override { reply(value, nullptr); }
};

class BenchDelegate : public KEPiporaListenerDelegate {
 public:
  bool shouldAcceptNewConnection(KEPiporaListener&, const std::shared_ptr<KEPiporaConnection>& c) override {
    c->setExportedInterface(BenchProtocol::table().interface());
    c->setExportedObject(
        std::make_shared<PiporaTableExport<BenchProtocol>>(BenchProtocol::table(), std::make_shared<BenchServer>()));
    c->resume();
    return true;
  }
};

constexpr const char* kService = "com.corvane.bench.echo";

// A request shaped like a small registry query: an options dictionary.
PiporaValue Payload() {
  return PiporaValue(PlistDictionary{{"ReturnAttributes", PlistValue(PlistArray{"ZCBundleIdentifier", "Path"})},
                                     {"ApplicationType", "User"},
                                     {"IsUserInitiated", PlistValue(true)}});
}

struct Server {
  std::string root;
  std::shared_ptr<KEPiporaListener> listener;
  Server() {
    char tmpl[] = "/tmp/tn-ipc-bench.XXXXXX";
    root = mkdtemp(tmpl);
    TNSetDeviceRoot(root);
    listener = KEPiporaListener::initWithMachServiceName(kService);
    listener->setDelegate(std::make_shared<BenchDelegate>());
    if (!listener->resume(nullptr)) abort();
  }
  ~Server() {
    listener->invalidate();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Server& TheServer() {
  static Server* server = new Server();  // lives for the program; threads may still serve
  return *server;
}

std::shared_ptr<KEPiporaConnection> Connect() {
  TheServer();
  auto c = KEPiporaConnection::initWithServiceName(kService);
  if (!c) abort();
  c->setRemoteObjectInterface(BenchProtocol::table().interface());
  c->resume();
  return c;
}

void BM_PiporaRoundTrip(benchmark::State& state) {
  auto c = Connect();
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([](TNErrorRef) { abort(); });
  PiporaValue payload = Payload();
  for (auto _ : state) {
    bool ok = false;
    PiporaCall<&BenchProtocol::echo>(*proxy, payload, [&](PiporaValue v, TNErrorRef) { ok = !v.isNil(); });
    if (!ok) abort();
  }
  state.SetItemsProcessed(state.iterations());
  c->invalidate();
}
// Each thread is one client with its own connection; items/s is the total rate.
BENCHMARK(BM_PiporaRoundTrip)->ThreadRange(1, 16)->UseRealTime();

// Many requests in flight on one connection through the asynchronous proxy.
void BM_PiporaPipelined(benchmark::State& state) {
  auto c = Connect();
  auto proxy = c->remoteObjectProxyWithErrorHandler([](TNErrorRef) { abort(); });
  PiporaValue payload = Payload();
  const int64_t batch = state.range(0);
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    int64_t done = 0;
    for (int64_t i = 0; i < batch; ++i)
      PiporaCall<&BenchProtocol::echo>(*proxy, payload, [&](PiporaValue, TNErrorRef) {
        std::lock_guard<std::mutex> lock(m);
        if (++done == batch) cv.notify_one();
      });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done == batch; });
  }
  state.SetItemsProcessed(state.iterations() * batch);
  c->invalidate();
}
BENCHMARK(BM_PiporaPipelined)->Arg(64)->UseRealTime();

// The reference: the same bytes ping-ponged over a socketpair with a thread
// echoing them, no encoding and no dispatch.
void BM_RawSocketRoundTrip(benchmark::State& state) {
  PiporaMessage m;
  m.type = PiporaMessage::Type::Call;
  m.identifier = 1;
  m.selector = "echo:reply:";
  m.arguments = {Payload()};
  PlistData frame;
  if (!PiporaEncodeFrame(m, &frame, nullptr)) abort();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  std::thread echo([fd = sv[1], n = frame.size()] {
    std::vector<uint8_t> buf(n);
    for (;;) {
      size_t got = 0;
      while (got < n) {
        ssize_t r = read(fd, buf.data() + got, n - got);
        if (r <= 0) return;
        got += static_cast<size_t>(r);
      }
      if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) return;
    }
  });
  std::vector<uint8_t> back(frame.size());
  for (auto _ : state) {
    if (write(sv[0], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) abort();
    size_t got = 0;
    while (got < back.size()) {
      ssize_t r = read(sv[0], back.data() + got, back.size() - got);
      if (r <= 0) abort();
      got += static_cast<size_t>(r);
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  close(sv[0]);
  echo.join();
  close(sv[1]);
}
BENCHMARK(BM_RawSocketRoundTrip)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
