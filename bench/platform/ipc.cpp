// Request round trips over the service layer: one client, and many clients each
// on its own connection, against a raw Unix-domain socket ping-pong of the same
// frame (the floor any framing and dispatch sits on). Each also as the services
// serve their clients: a client that the registry gives an entitlement, and a
// server that looks at it for every request. At the end it prints the
// ratios of each to its reference from the same run (medians over repetitions),
// by time and by the process's CPU time per request (both sides are in this
// process), which a loaded machine sways less.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/PiporaListener.h"
#include "platform/ipc/PiporaPeer.h"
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
      t.add<&BenchProtocol::entitledEcho>("entitledEcho:reply:");
      return t;
    }();
    return t;
  }
  virtual void echo(const PiporaValue& value, EchoReply reply) = 0;
  // Echoes only for a peer holding the bench's entitlement (nil otherwise).
  virtual void entitledEcho(const PiporaValue& value, EchoReply reply) = 0;
};

constexpr const char* kService = "com.corvane.bench.echo";
constexpr const char* kEntitlement = "com.corvane.bench.allowed";

class BenchServer : public BenchProtocol {
 public:
  std::weak_ptr<KEPiporaConnection> connection;
  void echo(const PiporaValue& value, EchoReply reply) override { reply(value, nullptr); }
  void entitledEcho(const PiporaValue& value, EchoReply reply) override {
    auto c = connection.lock();
    if (c && c->valueForEntitlement(kEntitlement).boolValue(false)) reply(value, nullptr);
    else reply(PiporaValue(), nullptr);
  }
};

class BenchDelegate : public KEPiporaListenerDelegate {
 public:
  bool shouldAcceptNewConnection(KEPiporaListener&, const std::shared_ptr<KEPiporaConnection>& c) override {
    auto server = std::make_shared<BenchServer>();
    server->connection = c;
    c->setExportedInterface(BenchProtocol::table().interface());
    c->setExportedObject(std::make_shared<PiporaTableExport<BenchProtocol>>(BenchProtocol::table(), server));
    c->resume();
    return true;
  }
};

// A request shaped like a small registry query: an options dictionary.
PiporaValue Payload() {
  return PiporaValue(PlistDictionary{{"ReturnAttributes", PlistValue(PlistArray{"ZCBundleIdentifier", "Path"})},
                                     {"ApplicationType", "User"},
                                     {"IsUserInitiated", PlistValue(true)}});
}

struct Server {
  std::string root;
  std::shared_ptr<KEPiporaListener> listener;
  std::mutex registryMutex;
  bool entitled = false;
  Server() {
    char tmpl[] = "/tmp/tn-ipc-bench.XXXXXX";
    root = mkdtemp(tmpl);
    TNSetDeviceRoot(root);
    listener = KEPiporaListener::initWithMachServiceName(kService);
    listener->setDelegate(std::make_shared<BenchDelegate>());
    if (!listener->resume(nullptr)) abort();
  }
  // Whether the registry gives this program (as this user) the bench's
  // entitlement, for the connections made from now on: a connection's peer is
  // looked at once, when it connects. The threads of one run all ask for the
  // same.
  void setEntitled(bool entitled) {
    std::lock_guard<std::mutex> lock(registryMutex);
    if (entitled == this->entitled) return;
    this->entitled = entitled;
    const std::string file = PiporaEntitlementRegistryDirectory() + "/bench.plist";
    if (!entitled) {
      if (unlink(file.c_str()) != 0) abort();
      return;
    }
    std::string self;
    if (!PiporaCopyExecutablePath(getpid(), &self, nullptr)) abort();
    PlistDictionary entry{{kPiporaRegistryUsersKey, PlistValue(PlistArray{PlistValue(static_cast<long long>(geteuid()))})},
                          {kPiporaRegistryEntitlementsKey, PlistValue(PlistDictionary{{kEntitlement, PlistValue(true)}})}};
    const std::string dir = PiporaEntitlementRegistryDirectory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    for (std::string d = dir; d.size() > root.size(); d = std::filesystem::path(d).parent_path())
      chmod(d.c_str(), 0755);
    if (!PlistWriteFile(PlistValue(PlistDictionary{{self, PlistValue(entry)}}), file, PlistFormat::Binary, nullptr))
      abort();
    chmod(file.c_str(), 0644);
  }
  // The listener stops; connections still served by the pool go on to the end
  // of the program, so only the folder goes.
  void stop() {
    listener->invalidate();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Server* gServer = nullptr;

Server& TheServer() {
  // Made once, whichever of the benchmark's threads comes first.
  static Server* server = gServer = new Server();
  return *server;
}

std::shared_ptr<KEPiporaConnection> Connect(bool entitled = false) {
  TheServer().setEntitled(entitled);
  auto c = KEPiporaConnection::initWithServiceName(kService);
  if (!c) abort();
  c->setRemoteObjectInterface(BenchProtocol::table().interface());
  c->resume();
  return c;
}

// The CPU time of the whole process (every thread, the service's and the echo
// threads' included), in microseconds.
double ProcessCpuMicroseconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

// Measures the process's CPU time from the first thread's start to its end,
// per request of all threads.
class CpuPerRequest {
 public:
  explicit CpuPerRequest(const benchmark::State& state)
      : first_(state.thread_index() == 0), start_(first_ ? ProcessCpuMicroseconds() : 0) {}
  void report(benchmark::State& state) const {
    if (!first_ || state.iterations() == 0) return;
    double requests = static_cast<double>(state.iterations()) * state.threads();
    state.counters["cpu_us"] = (ProcessCpuMicroseconds() - start_) / requests;
  }

 private:
  bool first_;
  double start_;
};

// A call that fails ends the run, saying why.
void Fail(TNErrorRef error) {
  fprintf(stderr, "a call failed: %s\n", error ? error->description().c_str() : "no error value");
  abort();
}

template <auto Echo>
void RoundTrips(benchmark::State& state, bool entitled) {
  auto c = Connect(entitled);
  auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler(Fail);
  PiporaValue payload = Payload();
  CpuPerRequest cpu(state);
  for (auto _ : state) {
    bool ok = false;
    PiporaCall<Echo>(*proxy, payload, [&](PiporaValue v, TNErrorRef) { ok = !v.isNil(); });
    if (!ok) {
      fprintf(stderr, "the echo came back empty: the entitlement was not granted\n");
      abort();
    }
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
  c->invalidate();
}

// A client that holds no entitlement (so nothing is looked at per message).
void BM_PiporaRoundTrip(benchmark::State& state) { RoundTrips<&BenchProtocol::echo>(state, false); }
// Each thread is one client with its own connection; items/s is the total rate.
BENCHMARK(BM_PiporaRoundTrip)->ThreadRange(1, 16)->UseRealTime();

// The same with a client that the registry entitles: the sender's credentials
// on every message and the peer's entitlement looked at for every request, as
// the daemon and the helper serve.
void BM_PiporaEntitledRoundTrip(benchmark::State& state) {
  RoundTrips<&BenchProtocol::entitledEcho>(state, true);
}
BENCHMARK(BM_PiporaEntitledRoundTrip)->ThreadRange(1, 16)->UseRealTime();

// Many requests in flight on one connection through the asynchronous proxy.
void BM_PiporaPipelined(benchmark::State& state) {
  auto c = Connect();
  auto proxy = c->remoteObjectProxyWithErrorHandler(Fail);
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
  CpuPerRequest cpu(state);
  for (auto _ : state) {
    if (write(sv[0], frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) abort();
    size_t got = 0;
    while (got < back.size()) {
      ssize_t r = read(sv[0], back.data() + got, back.size() - got);
      if (r <= 0) abort();
      got += static_cast<size_t>(r);
    }
  }
  cpu.report(state);
  state.SetItemsProcessed(state.iterations());
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
  close(sv[0]);
  echo.join();
  close(sv[1]);
}
BENCHMARK(BM_RawSocketRoundTrip)->ThreadRange(1, 16)->UseRealTime();

// Shows the usual table and keeps each run's real time per item, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      // Real time per iteration, all threads' iterations counted: time per request.
      times_[r.run_name.str()].push_back(r.GetAdjustedRealTime());
      auto cpu = r.counters.find("cpu_us");
      if (cpu != r.counters.end()) cpu_[r.run_name.str()].push_back(cpu->second.value);
    }
  }
  static double median(const std::map<std::string, std::vector<double>>& all, const std::string& name) {
    auto it = all.find(name);
    if (it == all.end() || it->second.empty()) return 0;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  void printRatios() const {
    printf("\nRatios, from the medians of this run (time per request, all threads together):\n");
    for (const char* kind : {"BM_PiporaRoundTrip", "BM_PiporaEntitledRoundTrip"}) {
      printf("%s:\n", kind);
      for (int threads : {1, 2, 4, 8, 16}) {
        std::string suffix = "/real_time/threads:" + std::to_string(threads);
        double pipora = median(times_, kind + suffix);
        double raw = median(times_, "BM_RawSocketRoundTrip" + suffix);
        if (pipora <= 0 || raw <= 0) continue;
        printf("  %2d client%s: service layer %9.2f us, raw ping-pong %9.2f us: round trip %.2fx the raw one, "
               "throughput %.2fx the raw one",
               threads, threads == 1 ? " " : "s", pipora / 1000, raw / 1000, pipora / raw, raw / pipora);
        double piporaCpu = median(cpu_, kind + suffix);
        double rawCpu = median(cpu_, "BM_RawSocketRoundTrip" + suffix);
        if (piporaCpu > 0 && rawCpu > 0)
          printf("; CPU per request %.1f us against %.1f us, %.2fx", piporaCpu, rawCpu, piporaCpu / rawCpu);
        printf("\n");
      }
    }
  }

 private:
  std::map<std::string, std::vector<double>> times_, cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // The machine is shared and its load swings: by default many short
  // repetitions, interleaved, so that each figure and its reference are taken
  // under the same conditions. Flags given on the command line come later and win.
  std::vector<char*> args = {argv[0]};
  std::string repetitions = "--benchmark_repetitions=10", interleave = "--benchmark_enable_random_interleaving=true",
              minTime = "--benchmark_min_time=0.1";
  args.push_back(repetitions.data());
  args.push_back(interleave.data());
  args.push_back(minTime.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  argc = count;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  if (gServer) gServer->stop();
  return 0;
}
