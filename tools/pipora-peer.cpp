// pipora-peer: a peer of the service layer that speaks frames itself, for
// tests that act as a hostile or careless process would. Single-threaded, so
// that it may fork and hand its socket on.
//   pipora-peer [--service NAME] [--non-dumpable] MODE ...
// --non-dumpable makes the process non-dumpable first, so that a service of
// its own user cannot look at its executable.
// Modes:
//   call [--repeat N] SELECTOR [ARG...]
//       One call with the handshake; prints "REPLY" and the reply as XML
//       ({"Result", "Error"}), "FAILURE <code>", or "CLOSED" when the service
//       closed the connection instead. With --repeat, N calls in a row on the
//       connection, and only the last reply is printed.
//   call-then-exec SELECTOR [ARG...] -- PROGRAM [ARG...]
//       Connects, writes the call at once (one-way, no handshake), then runs
//       PROGRAM in this process with the socket as descriptor 3.
//   connect-then-exec -- PROGRAM [ARG...]
//       Connects, then runs PROGRAM in this process with the socket as
//       descriptor 3, before anything was said on it.
//   handshake-then-exec -- PROGRAM [ARG...]
//       Connects and does the handshake, then runs PROGRAM in this process
//       with the socket as descriptor 3.
//   ask-then-exec SELECTOR [ARG...] -- PROGRAM [ARG...]
//       As call, printing "FIRST" before the reply; then prints "SECOND" and
//       runs PROGRAM in this process with the socket as descriptor 3.
//   call-on FD SELECTOR [ARG...]
//       As call, over the connected socket FD whose handshake is done.
//   pass-on -- PROGRAM [ARG...]
//       Connects and does the handshake, then starts PROGRAM as a process of
//       its own with a Unix socket as descriptor 3, passes the connection to
//       it over that socket (SCM_RIGHTS) and keeps its own copy open until
//       PROGRAM has ended.
//   call-received FD SELECTOR [ARG...]
//       Receives a connected socket over the Unix socket FD and calls on it
//       as call-on does.
//   watch FD
//       Prints "WATCHING", then "FRAME <type>" for each frame read from FD and
//       "CLOSED" at its end; it says nothing itself.
//   hand-over [--to-user UID] SELECTOR [ARG...]
//       As call, printing "FIRST" before the reply; then a child keeps the
//       socket, this process ends, and the child (switched to UID first, when
//       given) sends the call again and prints "SECOND" and its reply.
//   hold COUNT
//       Opens COUNT connections, each until the service says hello or closes
//       it; prints "HELD <accepted> <refused>", then keeps them until its
//       standard input closes.
//   hostile KIND
//       One connection with the handshake, then one frame of KIND: "strings"
//       (one string named millions of times), "objects" (millions of names of
//       one object), "nesting" (containers nested past any bound) or "partial"
//       (a frame that never ends). Prints "CLOSED" when the service closes the
//       connection; for "partial", "HOLDING" once sent, then it waits until its
//       standard input closes.
// An argument is "nil", "url:PATH", "int:N", an XML property-list value
// ("<dict>...</dict>") or else a string.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/foundation/ProgramInfo.h"
#include "platform/ipc/PiporaMessage.h"
#include "platform/ipc/PiporaService.h"
#include "platform/plist/PlistSerialization.h"

namespace {

std::string gService = "com.corvane.mobile.tavrind";

const char* const kUsage =
    "usage: pipora-peer [--service NAME] [--non-dumpable] call|call-then-exec|connect-then-exec|handshake-then-exec|"
    "ask-then-exec|call-on|pass-on|call-received|watch|hand-over|hold|hostile ...\n"
    "A peer of the service layer that misbehaves on purpose, for the tests (see its source for each mode).\n";

int usage() {
  fputs(kUsage, stderr);
  return 64;
}

void say(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

bool parseArgument(const std::string& text, PiporaValue* out) {
  if (text == "nil") {
    *out = PiporaValue();
  } else if (text.rfind("url:", 0) == 0) {
    *out = PiporaValue(URL::fileURL(text.substr(4), false));
  } else if (text.rfind("int:", 0) == 0) {
    *out = PiporaValue(PlistValue(static_cast<long long>(strtoll(text.c_str() + 4, nullptr, 10))));
  } else if (!text.empty() && text[0] == '<') {
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + text + "</plist>";
    std::optional<PlistValue> v = PlistDecode(doc, nullptr, nullptr);
    if (!v) return false;
    *out = PiporaValue(*v);
  } else {
    *out = PiporaValue(text);
  }
  return true;
}

bool buildCall(const std::string& selector, const std::vector<std::string>& args, uint64_t identifier,
               PlistData* frame) {
  PiporaMessage m;
  m.type = PiporaMessage::Type::Call;
  m.identifier = identifier;
  m.selector = selector;
  for (const std::string& a : args) {
    PiporaValue v;
    if (!parseArgument(a, &v)) {
      fprintf(stderr, "pipora-peer: bad argument %s\n", a.c_str());
      return false;
    }
    m.arguments.push_back(std::move(v));
  }
  return PiporaEncodeFrame(std::move(m), frame, nullptr);
}

void printXML(const PlistValue& value) {
  PlistData xml;
  if (PlistEncodeXML(value, &xml, nullptr)) fwrite(xml.data(), 1, xml.size(), stdout);
  fflush(stdout);
}

// Reads until the reply to identifier (callbacks and handshake frames are
// passed over) and prints it, or "CLOSED".
void printReply(int fd, uint64_t identifier) {
  for (;;) {
    PiporaMessage m;
    if (PiporaReadMessage(fd, &m, nullptr) != PiporaReadResult::Message) {
      say("CLOSED");
      return;
    }
    if (m.identifier != identifier) continue;
    if (m.type == PiporaMessage::Type::Failure) {
      say("FAILURE " + std::to_string(m.error ? m.error->code() : 0));
      return;
    }
    if (m.type != PiporaMessage::Type::Reply) continue;
    PlistDictionary d;
    for (const PiporaValue& a : m.arguments) {
      if (TNErrorRef e = a.error()) d.set("Error", e->toPlist());
      else if (a.isPlist()) d.set("Result", a.plist());
    }
    say("REPLY");
    printXML(PlistValue(d));
    return;
  }
}

// Straight to the service's socket: an attacker need not trust the runtime
// directory the way the service layer's own clients do (inside a user
// namespace of its own, root's directory belongs to nobody it knows).
int connectDirectly() {
  std::string path = PiporaRuntimeDirectory() + "/" + gService;
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return -1;
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connectOrSay(bool quiet = false) {
  if (int fd = connectDirectly(); fd >= 0) return fd;
  if (quiet) return -1;
  TNErrorRef error;
  int fd = PiporaConnectToService(gService, &error);
  if (fd < 0) fprintf(stderr, "pipora-peer: cannot connect to %s: %s\n", gService.c_str(),
                      error ? error->description().c_str() : "");
  return fd;
}

// Reads until the reply to identifier and drops it; false at the end.
bool skipReply(int fd, uint64_t identifier) {
  for (;;) {
    PiporaMessage m;
    if (PiporaReadMessage(fd, &m, nullptr) != PiporaReadResult::Message) return false;
    if (m.identifier == identifier &&
        (m.type == PiporaMessage::Type::Reply || m.type == PiporaMessage::Type::Failure))
      return true;
  }
}

int call(std::vector<std::string> rest) {
  long repeat = 1;
  if (rest.size() >= 2 && rest[0] == "--repeat") {
    repeat = std::max(1L, atol(rest[1].c_str()));
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.empty()) return usage();
  int fd = connectOrSay();
  if (fd < 0) return 2;
  if (!PiporaPerformHandshake(fd, nullptr)) {
    say("CLOSED");
    return 0;
  }
  for (long i = 1; i <= repeat; ++i) {
    PlistData frame;
    if (!buildCall(rest[0], {rest.begin() + 1, rest.end()}, static_cast<uint64_t>(i), &frame)) return 64;
    if (!PiporaWriteAll(fd, frame.data(), frame.size(), nullptr)) {
      say("CLOSED");
      return 0;
    }
    if (i < repeat && !skipReply(fd, static_cast<uint64_t>(i))) {
      say("CLOSED");
      return 0;
    }
  }
  printReply(fd, static_cast<uint64_t>(repeat));
  return 0;
}

// Runs program with fd as descriptor 3 (kept across the exec).
int execWithSocket(int fd, std::vector<std::string> program) {
  if (fd != 3 && dup2(fd, 3) < 0) return 2;
  fcntl(3, F_SETFD, 0);
  std::vector<char*> argv;
  for (std::string& a : program) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  perror("pipora-peer: execv");
  return 127;
}

int callThenExec(const std::vector<std::string>& rest) {
  auto dashes = std::find(rest.begin(), rest.end(), "--");
  if (rest.empty() || dashes == rest.end() || dashes + 1 == rest.end()) return usage();
  PlistData frame;
  if (!buildCall(rest[0], {rest.begin() + 1, dashes}, 0, &frame)) return 64;
  int fd = connectOrSay();
  if (fd < 0) return 2;
  // Written before the service could have said anything: it counts for nothing.
  if (!PiporaWriteAll(fd, frame.data(), frame.size(), nullptr)) return 2;
  return execWithSocket(fd, {dashes + 1, rest.end()});
}

int connectThenExec(const std::vector<std::string>& rest) {
  if (rest.size() < 2 || rest[0] != "--") return usage();
  int fd = connectOrSay();
  if (fd < 0) return 2;
  return execWithSocket(fd, {rest.begin() + 1, rest.end()});
}

// A connection whose handshake is done; -1 when there is none (*status then
// tells how this program ends: 2 without a connection, 0 once "CLOSED" was said).
int connectWithHandshake(int* status) {
  int fd = connectOrSay();
  if (fd < 0) {
    *status = 2;
    return -1;
  }
  if (!PiporaPerformHandshake(fd, nullptr)) {
    say("CLOSED");
    close(fd);
    *status = 0;
    return -1;
  }
  return fd;
}

int handshakeThenExec(const std::vector<std::string>& rest) {
  if (rest.size() < 2 || rest[0] != "--") return usage();
  int status = 0;
  int fd = connectWithHandshake(&status);
  if (fd < 0) return status;
  return execWithSocket(fd, {rest.begin() + 1, rest.end()});
}

int askThenExec(const std::vector<std::string>& rest) {
  auto dashes = std::find(rest.begin(), rest.end(), "--");
  if (rest.empty() || dashes == rest.begin() || dashes == rest.end() || dashes + 1 == rest.end()) return usage();
  PlistData frame;
  if (!buildCall(rest[0], {rest.begin() + 1, dashes}, 1, &frame)) return 64;
  int status = 0;
  int fd = connectWithHandshake(&status);
  if (fd < 0) return status;
  if (!PiporaWriteAll(fd, frame.data(), frame.size(), nullptr)) {
    say("CLOSED");
    return 0;
  }
  say("FIRST");
  printReply(fd, 1);
  say("SECOND");
  return execWithSocket(fd, {dashes + 1, rest.end()});
}

int callOn(const std::vector<std::string>& rest) {
  if (rest.size() < 2) return usage();
  int fd = atoi(rest[0].c_str());
  PlistData frame;
  if (!buildCall(rest[1], {rest.begin() + 2, rest.end()}, 1, &frame)) return 64;
  if (!PiporaWriteAll(fd, frame.data(), frame.size(), nullptr)) {
    say("CLOSED");
    return 0;
  }
  printReply(fd, 1);
  return 0;
}

// One byte with room for one descriptor beside it.
struct DescriptorMessage {
  char byte = 'S';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  DescriptorMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

int passOn(const std::vector<std::string>& rest) {
  if (rest.size() < 2 || rest[0] != "--") return usage();
  int status = 0;
  int fd = connectWithHandshake(&status);
  if (fd < 0) return status;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 2;
  pid_t child = fork();
  if (child < 0) return 2;
  if (child == 0) {
    close(fd);
    _exit(execWithSocket(pair[1], {rest.begin() + 1, rest.end()}));
  }
  close(pair[1]);
  DescriptorMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  if (sendmsg(pair[0], &m.msg, MSG_NOSIGNAL) != 1) return 2;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  close(fd);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

int callReceived(const std::vector<std::string>& rest) {
  if (rest.size() < 2) return usage();
  int carrier = atoi(rest[0].c_str());
  DescriptorMessage m;
  ssize_t n;
  do {
    n = recvmsg(carrier, &m.msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  cmsghdr* c = n == 1 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
    fprintf(stderr, "pipora-peer: no socket was passed on descriptor %d\n", carrier);
    return 2;
  }
  int fd;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  std::vector<std::string> call = rest;
  call[0] = std::to_string(fd);
  return callOn(call);
}

int watch(const std::vector<std::string>& rest) {
  if (rest.size() != 1) return usage();
  int fd = atoi(rest[0].c_str());
  say("WATCHING");
  for (;;) {
    uint8_t header[4];
    ssize_t got = 0;
    while (got < 4) {
      ssize_t n = read(fd, header + got, 4 - got);
      if (n <= 0) {
        say("CLOSED");
        return 0;
      }
      got += n;
    }
    uint32_t length = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) | header[3];
    std::vector<uint8_t> body(length);
    size_t have = 0;
    while (have < length) {
      ssize_t n = read(fd, body.data() + have, length - have);
      if (n <= 0) {
        say("CLOSED");
        return 0;
      }
      have += static_cast<size_t>(n);
    }
    say(std::string("FRAME ") + (length ? static_cast<char>(body[0]) : '?'));
  }
}

int handOver(std::vector<std::string> rest) {
  long toUser = -1;
  if (rest.size() >= 2 && rest[0] == "--to-user") {
    toUser = atol(rest[1].c_str());
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (rest.empty()) return usage();
  PlistData first, second;
  if (!buildCall(rest[0], {rest.begin() + 1, rest.end()}, 1, &first) ||
      !buildCall(rest[0], {rest.begin() + 1, rest.end()}, 2, &second))
    return 64;
  int fd = connectOrSay();
  if (fd < 0) return 2;
  if (!PiporaPerformHandshake(fd, nullptr) || !PiporaWriteAll(fd, first.data(), first.size(), nullptr)) {
    say("CLOSED");
    return 0;
  }
  say("FIRST");
  printReply(fd, 1);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
  pid_t child = fork();
  if (child < 0) return 2;
  if (child > 0) _exit(0);  // the process that connected ends; only the child holds the socket
  // Wait until the connecting process is gone.
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {}
  }
  if (toUser >= 0) {
    uid_t uid = static_cast<uid_t>(toUser);
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) {
      perror("pipora-peer: switching user");
      _exit(2);
    }
  }
  if (!PiporaWriteAll(fd, second.data(), second.size(), nullptr)) {
    say("SECOND");
    say("CLOSED");
    _exit(0);
  }
  say("SECOND");
  printReply(fd, 2);
  _exit(0);
}

void waitForStandardInputToClose() {
  char buffer[256];
  while (read(0, buffer, sizeof buffer) > 0) {}
}

int hold(const std::vector<std::string>& rest) {
  if (rest.size() != 1) return usage();
  long count = atol(rest[0].c_str());
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  std::vector<int> held;
  long refused = 0;
  for (long i = 0; i < count; ++i) {
    int fd = connectOrSay(true);
    if (fd < 0) {
      ++refused;
      continue;
    }
    // The service's hello, or its close: either tells what became of this one.
    PiporaMessage hello;
    if (PiporaReadMessage(fd, &hello, nullptr) == PiporaReadResult::Message &&
        hello.type == PiporaMessage::Type::Hello) {
      held.push_back(fd);
    } else {
      ++refused;
      close(fd);
    }
  }
  say("HELD " + std::to_string(held.size()) + " " + std::to_string(refused));
  waitForStandardInputToClose();
  return 0;
}

void putBE(std::vector<uint8_t>& out, uint64_t v, unsigned width) {
  for (unsigned i = width; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A binary property list built by hand: `objects` already written after the
// magic, their offsets, the top object's index; widths of 4 bytes.
std::vector<uint8_t> finishList(std::vector<uint8_t> list, const std::vector<uint64_t>& offsets, uint64_t top) {
  uint64_t table = list.size();
  for (uint64_t o : offsets) putBE(list, o, 4);
  for (int i = 0; i < 6; ++i) list.push_back(0);
  list.push_back(4);  // offset width
  list.push_back(4);  // reference width
  putBE(list, offsets.size(), 8);
  putBE(list, top, 8);
  putBE(list, table, 8);
  return list;
}

void putLength(std::vector<uint8_t>& list, uint8_t marker, uint64_t n) {
  if (n < 15) {
    list.push_back(static_cast<uint8_t>(marker | n));
    return;
  }
  list.push_back(static_cast<uint8_t>(marker | 0x0F));
  list.push_back(0x13);  // an 8-byte integer follows
  putBE(list, n, 8);
}

// The arguments' property list of a hostile frame of about `size` bytes.
std::vector<uint8_t> hostileList(const std::string& kind, size_t size) {
  std::vector<uint8_t> list = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::vector<uint64_t> offsets;
  if (kind == "strings" || kind == "objects") {
    // [outer array of one element] -> [array of n references to object 2] -> object 2
    const size_t stringBytes = kind == "strings" ? 1024 * 1024 : 0;
    const uint64_t n = (size - stringBytes - 128) / 4;
    offsets.push_back(list.size());
    putLength(list, 0xA0, 1);
    putBE(list, 1, 4);
    offsets.push_back(list.size());
    putLength(list, 0xA0, n);
    for (uint64_t i = 0; i < n; ++i) putBE(list, 2, 4);
    offsets.push_back(list.size());
    if (kind == "strings") {
      putLength(list, 0x50, stringBytes);
      list.insert(list.end(), stringBytes, 'x');
    } else {
      list.push_back(0x09);  // true
    }
    return finishList(std::move(list), offsets, 0);
  }
  // nesting: 10,000 arrays each holding the next.
  const uint64_t depth = 10000;
  for (uint64_t i = 0; i < depth; ++i) {
    offsets.push_back(list.size());
    if (i + 1 < depth) {
      putLength(list, 0xA0, 1);
      putBE(list, i + 1, 4);
    } else {
      putLength(list, 0xA0, 0);
    }
  }
  std::vector<uint8_t> outer = finishList(std::move(list), offsets, 0);
  return outer;
}

int hostile(const std::vector<std::string>& rest) {
  if (rest.size() != 1) return usage();
  const std::string& kind = rest[0];
  const size_t frameBytes = kPiporaMaxRequestFrameBytes;
  int fd = connectOrSay();
  if (fd < 0) return 2;
  if (!PiporaPerformHandshake(fd, nullptr)) {
    say("CLOSED");
    return 0;
  }
  std::vector<uint8_t> body = {'C'};
  putBE(body, 1, 8);
  const std::string selector = "lookupUninstalledWithOptions:completion:";
  putBE(body, selector.size(), 2);
  body.insert(body.end(), selector.begin(), selector.end());
  body.push_back(1);
  body.push_back('P');
  if (kind == "partial") {
    // Announces the largest frame a service takes and sends all of it but the last byte.
    std::vector<uint8_t> frame;
    putBE(frame, frameBytes, 4);
    frame.insert(frame.end(), body.begin(), body.end());
    frame.resize(4 + frameBytes - 1, 0);
    if (!PiporaWriteAll(fd, frame.data(), frame.size(), nullptr)) {
      say("CLOSED");
      return 0;
    }
    say("HOLDING");
    waitForStandardInputToClose();
    return 0;
  }
  if (kind != "strings" && kind != "objects" && kind != "nesting") return usage();
  std::vector<uint8_t> list = hostileList(kind, frameBytes - body.size());
  body.insert(body.end(), list.begin(), list.end());
  std::vector<uint8_t> frame;
  putBE(frame, body.size(), 4);
  frame.insert(frame.end(), body.begin(), body.end());
  // The service may close before it has read it all; then the rest is moot.
  (void)PiporaWriteAll(fd, frame.data(), frame.size(), nullptr);
  printReply(fd, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (TNAnswerHelpOrVersion(argc, argv, "pipora-peer", kUsage)) return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--service") {
    gService = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!args.empty() && args[0] == "--non-dumpable") {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
      perror("prctl");
      return 1;
    }
    args.erase(args.begin());
  }
  if (args.empty()) return usage();
  std::string mode = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (mode == "call") return call(rest);
  if (mode == "call-then-exec") return callThenExec(rest);
  if (mode == "connect-then-exec") return connectThenExec(rest);
  if (mode == "handshake-then-exec") return handshakeThenExec(rest);
  if (mode == "ask-then-exec") return askThenExec(rest);
  if (mode == "call-on") return callOn(rest);
  if (mode == "pass-on") return passOn(rest);
  if (mode == "call-received") return callReceived(rest);
  if (mode == "watch") return watch(rest);
  if (mode == "hand-over") return handOver(rest);
  if (mode == "hold") return hold(rest);
  if (mode == "hostile") return hostile(rest);
  return usage();
}
