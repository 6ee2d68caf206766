// A small protocol for the service-layer tests, its server object and helpers
// to run a listener and write registries in a temporary device root.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ipc/PiporaListener.h"
#include "platform/ipc/PiporaPeer.h"
#include "platform/ipc/PiporaService.h"
#include "platform/plist/PlistSerialization.h"
#include "tests/ProcessSupport.h"
#include "tests/TestSupport.h"

using EchoReply = std::function<void(PiporaValue value, TNErrorRef error)>;

class EchoProtocol {
 public:
  virtual ~EchoProtocol() = default;
  static const PiporaProtocolTable<EchoProtocol>& table();
  virtual void echo(const PiporaValue& value, EchoReply reply) = 0;
  virtual void note(const PiporaValue& value) = 0;
  // Sends `count` callbacks to the caller, then replies.
  virtual void callBack(int32_t count, EchoReply reply) = 0;
  // Never replies: the reply is dropped.
  virtual void forget(EchoReply reply) = 0;
  // Closes the connection without replying.
  virtual void hangUp(EchoReply reply) = 0;
  virtual void entitlement(const PiporaValue& name, EchoReply reply) = 0;
};

class EchoCallbackProtocol {
 public:
  virtual ~EchoCallbackProtocol() = default;
  static const PiporaProtocolTable<EchoCallbackProtocol>& table();
  virtual void callback(int32_t index) = 0;
};

inline const PiporaProtocolTable<EchoProtocol>& EchoProtocol::table() {
  using P = EchoProtocol;
  static const PiporaProtocolTable<P> t = [] {
    PiporaProtocolTable<P> t("EchoProtocol");
    t.add<&P::echo>("echo:reply:")
        .add<&P::note>("note:")
        .add<&P::callBack>("callBack:reply:")
        .add<&P::forget>("forget:")
        .add<&P::hangUp>("hangUp:")
        .add<&P::entitlement>("entitlement:reply:");
    return t;
  }();
  return t;
}

inline const PiporaProtocolTable<EchoCallbackProtocol>& EchoCallbackProtocol::table() {
  using P = EchoCallbackProtocol;
  static const PiporaProtocolTable<P> t = [] {
    PiporaProtocolTable<P> t("EchoCallbackProtocol");
    t.add<&P::callback>("callback:");
    return t;
  }();
  return t;
}

// The server side: records notes in order; while held, a note waits (and
// with it the connection's queue) until released.
class EchoServer : public EchoProtocol {
 public:
  std::weak_ptr<KEPiporaConnection> connection;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> notes;
  bool held = false;

  void echo(const PiporaValue& value, EchoReply reply) override { reply(value, nullptr); }
  void note(const PiporaValue& value) override {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return !held; });
    notes.push_back(value.description());
    cv.notify_all();
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mutex);
    held = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    held = false;
    cv.notify_all();
  }
  void callBack(int32_t count, EchoReply reply) override {
    auto c = connection.lock();
    auto proxy = c->remoteObjectProxyWithErrorHandler(nullptr);
    for (int32_t i = 0; i < count; ++i) PiporaCall<&EchoCallbackProtocol::callback>(*proxy, i);
    reply(PiporaValue(PlistValue(count)), nullptr);
  }
  void forget(EchoReply) override {}
  void hangUp(EchoReply reply) override {
    connection.lock()->invalidate();
    (void)reply;  // kept alive past the invalidation, then dropped
  }
  void entitlement(const PiporaValue& name, EchoReply reply) override {
    const std::string* n = name.string();
    reply(PiporaValue(connection.lock()->valueForEntitlement(n ? *n : "")), nullptr);
  }
  void waitForNotes(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return notes.size() >= count; });
  }
};

class EchoListenerDelegate : public KEPiporaListenerDelegate {
 public:
  std::mutex mutex;
  std::vector<std::shared_ptr<EchoServer>> servers;
  bool shouldAcceptNewConnection(KEPiporaListener&, const std::shared_ptr<KEPiporaConnection>& c) override {
    auto server = std::make_shared<EchoServer>();
    server->connection = c;
    c->setExportedInterface(EchoProtocol::table().interface());
    c->setExportedObject(std::make_shared<PiporaTableExport<EchoProtocol>>(EchoProtocol::table(), server));
    c->setRemoteObjectInterface(EchoCallbackProtocol::table().interface());
    c->resume();
    std::lock_guard<std::mutex> lock(mutex);
    servers.push_back(server);
    return true;
  }
};

// Records callbacks on the client side.
class EchoClient : public EchoCallbackProtocol {
 public:
  std::mutex mutex;
  std::vector<int> received;
  void callback(int32_t index) override {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(index);
  }
};

inline std::string SelfExecutablePath() {
  std::string path;
  EXPECT_TRUE(PiporaCopyExecutablePath(getpid(), &path, nullptr));
  return path;
}

// Writes a registry file (entitlements or services) as a binary property list.
inline void WriteRegistryFile(const std::string& directory, const std::string& name, const PlistValue& value,
                              mode_t mode = 0644) {
  std::filesystem::create_directories(directory);
  chmod(directory.c_str(), 0755);
  std::string path = directory + "/" + name;
  ASSERT_TRUE(PlistWriteFile(value, path, PlistFormat::Binary, nullptr));
  chmod(path.c_str(), mode);
}

// One registry entry: the entitlements, for processes of these users.
inline PlistValue RegistryEntry(const PlistDictionary& entitlements, std::vector<uid_t> users = {geteuid()}) {
  PlistArray u;
  for (uid_t uid : users) u.push_back(PlistValue(static_cast<unsigned long long>(uid)));
  return PlistValue(PlistDictionary{{kPiporaRegistryUsersKey, PlistValue(u)},
                                    {kPiporaRegistryEntitlementsKey, PlistValue(entitlements)}});
}

// Registers the program's entitlements for the users given (this process's by default).
inline void RegisterEntitlements(const std::string& executable, const PlistDictionary& entitlements,
                                 const std::string& file = "test.plist", std::vector<uid_t> users = {geteuid()}) {
  PlistDictionary d;
  d.set(executable, RegistryEntry(entitlements, std::move(users)));
  WriteRegistryFile(PiporaEntitlementRegistryDirectory(), file, PlistValue(d));
}

// ---- peers in processes of their own (tools/pipora-peer) ----

inline const std::string kPiporaPeerTool = std::string(TN_BINARY_DIR) + "/tools/pipora-peer";

// A copy of a built program in the device root's "bin" folder: a file of its
// own (its own inode), that any user may run (ProgramReachableByOtherUsers).
inline std::string InstallProgramCopy(const std::string& program, const std::string& name) {
  std::string why;
  std::string path = ProgramReachableByOtherUsers(program, TNDeviceRoot(), &why, name);
  EXPECT_FALSE(path.empty()) << why;
  return path;
}

// Registry entries collected in one registry file, rewritten on each change.
class ScopedRegistry {
 public:
  explicit ScopedRegistry(std::string file = "programs.plist") : file_(std::move(file)) {}
  void add(const std::string& executable, const PlistDictionary& entitlements, std::vector<uid_t> users = {geteuid()}) {
    entries_.set(executable, RegistryEntry(entitlements, std::move(users)));
    WriteRegistryFile(PiporaEntitlementRegistryDirectory(), file_, PlistValue(entries_));
  }

 private:
  std::string file_;
  PlistDictionary entries_;
};

// What a pipora-peer run printed: its lines, and the reply after a line
// `marker` ("REPLY"), if any.
struct PeerOutcome {
  std::vector<std::string> lines;
  std::optional<PlistDictionary> reply;
  bool said(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  TNErrorRef error() const {
    const PlistValue* e = reply ? reply->find("Error") : nullptr;
    return e ? TNError::fromPlist(*e) : nullptr;
  }
};

inline PeerOutcome ParsePeerOutput(const std::string& text, const std::string& marker = "REPLY") {
  PeerOutcome out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.lines.push_back(line);
  size_t at = text.find(marker + "\n");
  if (at != std::string::npos) {
    std::string rest = text.substr(at + marker.size() + 1);
    size_t end = rest.find("</plist>");
    if (end != std::string::npos) {
      auto v = PlistDecode(std::string_view(rest).substr(0, end + 8), nullptr, nullptr);
      if (v && v->dictionary()) out.reply = *v->dictionary();
    }
  }
  return out;
}
