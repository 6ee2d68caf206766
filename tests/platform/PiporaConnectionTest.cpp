// The connection's delivery guarantees over real sockets in one process:
// ordering, exactly one reply or error, callbacks before replies, malformed
// frames and peers that go away.
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "tests/platform/PiporaTestSupport.h"

namespace {

constexpr const char* kService = "com.corvane.test.echo";

class PiporaConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate_ = std::make_shared<EchoListenerDelegate>();
    listener_ = KEPiporaListener::initWithMachServiceName(kService);
    listener_->setDelegate(delegate_);
    TNErrorRef error;
    ASSERT_TRUE(listener_->resume(&error)) << error->description();
  }
  void TearDown() override { listener_->invalidate(); }

  std::shared_ptr<KEPiporaConnection> connect(std::shared_ptr<EchoClient> client = nullptr) {
    TNErrorRef error;
    auto c = KEPiporaConnection::initWithServiceName(kService, &error);
    EXPECT_TRUE(c) << (error ? error->description() : "");
    if (!c) return nullptr;
    c->setRemoteObjectInterface(EchoProtocol::table().interface());
    if (client) {
      c->setExportedInterface(EchoCallbackProtocol::table().interface());
      c->setExportedObject(std::make_shared<PiporaTableExport<EchoCallbackProtocol>>(
          EchoCallbackProtocol::table(), client));
    }
    c->resume();
    return c;
  }

  // One synchronous echo: the reply value, or the error.
  static std::pair<PiporaValue, TNErrorRef> echo(KEPiporaConnection& c, PiporaValue v) {
    int calls = 0;
    std::pair<PiporaValue, TNErrorRef> out;
    auto proxy = c.synchronousRemoteObjectProxyWithErrorHandler([&](TNErrorRef e) {
      ++calls;
      out.second = e;
    });
    PiporaCall<&EchoProtocol::echo>(*proxy, std::move(v), [&](PiporaValue r, TNErrorRef e) {
      ++calls;
      out = {r, e};
    });
    EXPECT_EQ(calls, 1);
    return out;
  }

  ScopedDeviceRoot root_;
  std::shared_ptr<EchoListenerDelegate> delegate_;
  std::shared_ptr<KEPiporaListener> listener_;
};

// Property-list values, URLs and nested error values cross unchanged.
TEST_F(PiporaConnectionTest, ValuesCrossUnchanged) {
  auto c = connect();
  TNErrorRef inner = TNError::posix(2, "open: No such file or directory");
  TNErrorRef outer = TNError::make("TNInstallerErrorDomain", 25, {{"LegacyErrorString", "X"}}, inner);
  PlistDictionary dict{{"a", PlistValue(1)}, {"b", PlistValue(PlistArray{"x", PlistValue(true)})},
                       {"d", PlistValue(PlistData{0, 1, 2})}, {"big", PlistValue(UINT64_MAX)}};
  const std::vector<PiporaValue> cases = {
      PiporaValue(), PiporaValue(dict), PiporaValue(URL::fileURL("/tmp/a b/%x", true)),
      PiporaValue(outer), PiporaValue("text"), PiporaValue(PlistValue(PlistDate{12.5}))};
  for (const PiporaValue& v : cases) {
    auto [got, error] = echo(*c, v);
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(got == v) << v.description() << " came back as " << got.description();
  }
  auto [got, error] = echo(*c, PiporaValue(outer));
  ASSERT_TRUE(got.error() && got.error()->underlyingError());
  EXPECT_EQ(got.error()->underlyingError()->code(), 2);
}

// Asynchronous messages arrive in the order sent, and a later synchronous call
// returns after them.
TEST_F(PiporaConnectionTest, AsynchronousMessagesKeepTheirOrder) {
  auto c = connect();
  auto proxy = c->remoteObjectProxyWithErrorHandler([](TNErrorRef e) { ADD_FAILURE() << e->description(); });
  for (int i = 0; i < 200; ++i) PiporaCall<&EchoProtocol::note>(*proxy, PiporaValue(std::to_string(i)));
  echo(*c, PiporaValue("done"));
  ASSERT_EQ(delegate_->servers.size(), 1u);
  auto server = delegate_->servers[0];
  server->waitForNotes(200);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(server->notes[i], std::to_string(i));
}

// A server held up by its first message stops reading once its queue is full
// and, free again, reads on where it stopped: a thousand messages are all
// served, in order, and the connection serves on. (The loop reports a socket
// only when something new comes, so a reader that stopped must be asked for
// again.)
TEST_F(PiporaConnectionTest, ReadingStoppedByAFullQueueGoesOnWithEveryMessage) {
  auto c = connect();
  ASSERT_EQ(echo(*c, PiporaValue("in")).second, nullptr);
  std::shared_ptr<EchoServer> server;
  {
    std::lock_guard<std::mutex> lock(delegate_->mutex);
    ASSERT_EQ(delegate_->servers.size(), 1u);
    server = delegate_->servers[0];
  }
  server->hold();
  auto proxy = c->remoteObjectProxyWithErrorHandler([](TNErrorRef e) { ADD_FAILURE() << e->description(); });
  constexpr int kNotes = 1000;
  for (int i = 0; i < kNotes; ++i) PiporaCall<&EchoProtocol::note>(*proxy, PiporaValue(std::to_string(i)));
  server->connection.lock()->waitUntilReadingPausedForTesting();
  server->release();
  server->waitForNotes(kNotes);
  for (int i = 0; i < kNotes; ++i) ASSERT_EQ(server->notes[i], std::to_string(i));
  EXPECT_EQ(echo(*c, PiporaValue("still here")).second, nullptr);
}

// Frames far larger than one read takes arrive whole, several in flight each
// way at once: a reader goes on over many turns, and nothing it left in the
// socket waits for more bytes to come.
TEST_F(PiporaConnectionTest, LargeFramesArriveWholeOverManyReads) {
  auto c = connect();
  auto proxy = c->remoteObjectProxyWithErrorHandler([](TNErrorRef e) { ADD_FAILURE() << e->description(); });
  const std::string big(4 << 20, 'x');
  constexpr int kFrames = 4;
  std::mutex m;
  std::condition_variable cv;
  int done = 0, same = 0;
  for (int i = 0; i < kFrames; ++i) {
    const std::string value = big + std::to_string(i);
    PiporaCall<&EchoProtocol::echo>(*proxy, PiporaValue(value), [&, value](PiporaValue v, TNErrorRef e) {
      std::lock_guard<std::mutex> lock(m);
      if (!e && v.string() && *v.string() == value) ++same;
      ++done;
      cv.notify_all();
    });
  }
  std::unique_lock<std::mutex> lock(m);
  cv.wait(lock, [&] { return done == kFrames; });
  EXPECT_EQ(same, kFrames);
}

// Callbacks the server sends before its reply run on the client before the reply.
TEST_F(PiporaConnectionTest, CallbacksArriveBeforeTheReply) {
  auto client = std::make_shared<EchoClient>();
  auto c = connect(client);
  for (int round = 0; round < 20; ++round) {
    size_t seen = 0;
    auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([](TNErrorRef e) { ADD_FAILURE() << e->description(); });
    PiporaCall<&EchoProtocol::callBack>(*proxy, 5, [&](PiporaValue, TNErrorRef) {
      std::lock_guard<std::mutex> lock(client->mutex);
      seen = client->received.size();
    });
    EXPECT_EQ(seen, static_cast<size_t>(5 * (round + 1)));
  }
}

// A reply the server never gives, a server that hangs up mid-call, and an
// unknown selector each end a synchronous call with exactly one error.
TEST_F(PiporaConnectionTest, SynchronousCallsEndWithExactlyOneCallback) {
  struct Case {
    const char* name;
    std::function<void(KEPiporaProxy&, std::function<void(PiporaValue, TNErrorRef)>)> call;
    int64_t code;
  };
  const Case cases[] = {
      {"dropped reply", [](KEPiporaProxy& p, auto r) { PiporaCall<&EchoProtocol::forget>(p, r); },
       kPiporaErrorReplyInvalid},
      {"peer hangs up", [](KEPiporaProxy& p, auto r) { PiporaCall<&EchoProtocol::hangUp>(p, r); },
       kPiporaErrorConnectionInterrupted},
      {"unknown selector",
       [](KEPiporaProxy& p, auto r) {
         PiporaSelector bogus;
         bogus.name = "bogus:";
         bogus.arguments = {PiporaKind::Object};
         bogus.hasReply = true;
         bogus.replyArguments = {PiporaKind::Object};
         p.invoke(bogus, {PiporaValue()}, [r](PiporaArguments) { r(nullptr, nullptr); });
       },
       kPiporaErrorReplyInvalid},
  };
  for (const Case& k : cases) {
    auto c = connect();
    int replies = 0, errors = 0;
    TNErrorRef got;
    auto proxy = c->synchronousRemoteObjectProxyWithErrorHandler([&](TNErrorRef e) {
      ++errors;
      got = e;
    });
    k.call(*proxy, [&](PiporaValue, TNErrorRef) { ++replies; });
    EXPECT_EQ(replies, 0) << k.name;
    EXPECT_EQ(errors, 1) << k.name;
    EXPECT_THAT(got, HasCode(k.code)) << k.name;
  }
}

// Reads what the server still sends (its hello, its acknowledgement) until it
// closes: true when it did.
bool ServerCloses(int fd) {
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::string FrameOf(const PiporaMessage& m) {
  PlistData frame;
  EXPECT_TRUE(PiporaEncodeFrame(m, &frame, nullptr));
  return std::string(frame.begin(), frame.end());
}

PiporaMessage HandshakeMessage(PiporaMessage::Type type, uint8_t fill) {
  PiporaMessage m;
  m.type = type;
  m.nonce.assign(kPiporaNonceBytes, fill);
  return m;
}

// Garbage and breaches of the handshake close that connection only: frames
// before the hello (a request written before the peer was looked at counts
// for nothing), an acknowledgement of another nonce, a second hello, and
// frames that are not messages or are too long, before and after the handshake.
TEST_F(PiporaConnectionTest, MalformedFrameClosesOnlyItsConnection) {
  auto good = connect();
  PiporaMessage call;
  call.type = PiporaMessage::Type::Call;
  call.identifier = 1;
  call.selector = "echo:reply:";
  call.arguments = {PiporaValue("early")};
  const std::string hello = FrameOf(HandshakeMessage(PiporaMessage::Type::Hello, 1));
  struct Case {
    const char* name;
    bool handshake;  // the whole handshake first
    std::string bytes;
  };
  const Case cases[] = {
      {"length past the bound", false, std::string("\xff\xff\xff\xff", 4)},
      {"not a property list", false, std::string("\x00\x00\x00\x05hello", 9)},
      {"empty frame", false, std::string("\x00\x00\x00\x00", 4)},
      {"a call before the hello", false, FrameOf(call)},
      {"a large frame before the hello", false, std::string("\x00\x00\x04\x00", 4) + std::string(1024, 'x')},
      {"a call between hello and acknowledgement", false, hello + FrameOf(call)},
      {"an acknowledgement of another nonce", false,
       hello + FrameOf(HandshakeMessage(PiporaMessage::Type::Acknowledgement, 2))},
      {"a second hello", true, hello},
      {"a request past the request bound", true,
       std::string("\x01\x00\x00\x01", 4) + std::string(64, 'x')},
      {"not a property list after the handshake", true, std::string("\x00\x00\x00\x05hello", 9)},
  };
  for (const Case& c : cases) {
    TNErrorRef error;
    int fd = PiporaConnectToService(kService, &error);
    ASSERT_GE(fd, 0);
    if (c.handshake) {
      ASSERT_TRUE(PiporaPerformHandshake(fd, &error)) << c.name << ": " << error->description();
    }
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(ServerCloses(fd)) << c.name;
    close(fd);
    auto [got, e] = echo(*good, PiporaValue("still here"));
    EXPECT_EQ(e, nullptr) << c.name;
  }
}

// A call that brings a descriptor along is served (the descriptor closed) and
// so is the call right behind it, although the kernel ends a read after the
// bytes a descriptor came with: here both wait in the socket while the server
// has stopped reading, so that one read meets them both.
TEST_F(PiporaConnectionTest, CallAfterOneThatBroughtADescriptorIsServed) {
  TNErrorRef error;
  int fd = PiporaConnectToService(kService, &error);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(PiporaPerformHandshake(fd, &error)) << error->description();
  std::shared_ptr<EchoServer> server;
  {
    std::lock_guard<std::mutex> lock(delegate_->mutex);
    ASSERT_EQ(delegate_->servers.size(), 1u);
    server = delegate_->servers[0];
  }
  server->hold();
  auto call = [](uint64_t id, const char* selector, const char* text) {
    PiporaMessage m;
    m.type = PiporaMessage::Type::Call;
    m.identifier = id;
    m.selector = selector;
    m.arguments = {PiporaValue(text)};
    return FrameOf(m);
  };
  std::string notes;
  for (int i = 0; i < 300; ++i) notes += call(0, "note:", "n");
  ASSERT_EQ(send(fd, notes.data(), notes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(notes.size()));
  server->connection.lock()->waitUntilReadingPausedForTesting();

  std::string first = call(1, "echo:reply:", "first"), second = call(2, "echo:reply:", "second");
  int passed = dup(0);
  ASSERT_GE(passed, 0);
  iovec iov{first.data(), first.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &passed, sizeof passed);
  ASSERT_EQ(sendmsg(fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  close(passed);
  ASSERT_EQ(send(fd, second.data(), second.size(), MSG_NOSIGNAL), static_cast<ssize_t>(second.size()));
  server->release();

  std::vector<uint64_t> replies;
  while (replies.size() < 2) {
    PiporaMessage m;
    ASSERT_EQ(PiporaReadMessage(fd, &m, &error), PiporaReadResult::Message);
    if (m.type == PiporaMessage::Type::Reply) replies.push_back(m.identifier);
  }
  EXPECT_EQ(replies, (std::vector<uint64_t>{1, 2}));
  server->waitForNotes(300);
  close(fd);
}

// A frame decodes to no more than a small multiple of its own size and the
// budget its reader gives it, however often its objects are named: a string
// named a thousand times is refused, the repeated keys of a real reply are
// not, and a hundred thousand names of one object fit the default budget but
// not a budget of 1 MiB.
TEST(PiporaFrameBoundsTest, DecodedSizeIsBoundedByTheFrameAndTheBudget) {
  struct Case {
    const char* name;
    PlistValue argument;
    size_t budget;  // 0: the default
    bool decodes;
  };
  PlistArray records;
  for (int i = 0; i < 2000; ++i)
    records.push_back(PlistValue(PlistDictionary{{"ZCBundleIdentifier", "com.example.app" + std::to_string(i)},
                                                 {"ApplicationType", "User"},
                                                 {"SignerIdentity", "Test Signing Authority"}}));
  const Case cases[] = {
      {"a 64 KiB string named 1,000 times", PlistValue(PlistArray(1000, PlistValue(std::string(65536, 's')))), 0,
       false},
      {"2,000 records with repeated keys and values", PlistValue(records), 0, true},
      {"100,000 names of one boolean", PlistValue(PlistArray(100000, PlistValue(true))), 0, true},
      {"100,000 names of one boolean within 1 MiB", PlistValue(PlistArray(100000, PlistValue(true))), 1 << 20, false},
  };
  for (const Case& c : cases) {
    PiporaMessage m;
    m.type = PiporaMessage::Type::Reply;
    m.identifier = 1;
    m.arguments = {PiporaValue(c.argument)};
    PlistData frame;
    ASSERT_TRUE(PiporaEncodeFrame(std::move(m), &frame, nullptr)) << c.name;
    TNErrorRef error;
    std::optional<PiporaMessage> back =
        c.budget ? PiporaDecodeFrameBody(frame.data() + 4, frame.size() - 4, &error,
                                         PiporaFrameDecodeLimits(frame.size() - 4, c.budget))
                 : PiporaDecodeFrameBody(frame.data() + 4, frame.size() - 4, &error);
    EXPECT_EQ(back.has_value(), c.decodes) << c.name << " (" << frame.size() << " bytes)";
    if (!c.decodes) {
      EXPECT_THAT(error, HasCode(kPiporaErrorMessageMalformed)) << c.name;
    } else if (back) {
      EXPECT_EQ(back->arguments[0].plist(), c.argument) << c.name;
    }
  }
}

// Many clients of one user calling at once share the user's budget without
// crowding each other out: every call is served.
TEST_F(PiporaConnectionTest, ManyClientsOfOneUserAreServedAtOnce) {
  constexpr int kClients = 16, kCalls = 200;
  std::vector<std::shared_ptr<KEPiporaConnection>> connections;
  for (int i = 0; i < kClients; ++i) connections.push_back(connect());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto& c : connections)
    threads.emplace_back([&, c] {
      for (int i = 0; i < kCalls; ++i)
        if (echo(*c, PiporaValue(std::to_string(i))).second) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// A user holds at most the listener's number of open connections; the next
// one is closed before any hello, and the others go on.
TEST_F(PiporaConnectionTest, UsersConnectionsAreLimited) {
  listener_->setMaximumConnectionsPerUser(3);
  std::vector<std::shared_ptr<KEPiporaConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(connect());
    ASSERT_TRUE(held.back());
    EXPECT_EQ(echo(*held.back(), PiporaValue("in")).second, nullptr) << i;
  }
  int fd = PiporaConnectToService(kService, nullptr);
  ASSERT_GE(fd, 0);
  char b;
  EXPECT_EQ(recv(fd, &b, 1, 0), 0) << "the fourth connection should be closed";
  close(fd);
  for (auto& c : held) EXPECT_EQ(echo(*c, PiporaValue("still in")).second, nullptr);
}

// After invalidate, calls fail at once and no handler runs.
TEST_F(PiporaConnectionTest, InvalidatedConnectionFailsCallsAndRunsNoHandlers) {
  auto c = connect();
  bool handlerRan = false;
  c->setInvalidationHandler([&] { handlerRan = true; });
  c->invalidate();
  auto [got, error] = echo(*c, PiporaValue("x"));
  EXPECT_THAT(error, HasCode(kPiporaErrorConnectionInvalid));
  c->queue()->sync([] {});
  EXPECT_FALSE(handlerRan);
}

// Nothing listens and nothing is registered: no connection.
TEST(PiporaServiceTest, UnknownServiceGivesNoConnection) {
  ScopedDeviceRoot root;
  TNErrorRef error;
  EXPECT_EQ(KEPiporaConnection::initWithServiceName("com.corvane.nothing", &error), nullptr);
  EXPECT_THAT(error, HasDomainAndCode(kPOSIXErrorDomain, ENOENT));
  for (const char* bad : {"", "../x", "a/b", ".hidden"}) {
    EXPECT_EQ(KEPiporaConnection::initWithServiceName(bad, &error), nullptr) << bad;
  }
}

// A second listener for a name that is served is refused.
TEST_F(PiporaConnectionTest, SecondListenerForTheSameNameIsRefused) {
  auto other = KEPiporaListener::initWithMachServiceName(kService);
  TNErrorRef error;
  EXPECT_FALSE(other->resume(&error));
  EXPECT_THAT(error, HasCode(EADDRINUSE));
}

}  // namespace
