// Event streams over datagram sockets, one per subscribing process and stream.
#include "platform/ipc/PiporaEvents.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ipc/PiporaPeer.h"
#include "platform/ipc/PiporaService.h"
#include "platform/plist/PlistSerialization.h"

namespace {

// Carries each event as one binary plist datagram from a poster to the socket files in the
// stream's directory. A subscription binds such a socket and gives it a reader thread, which
// checks the sender, decodes the event and hands it to the handler's queue. The process-wide map,
// under gMutex, keeps one subscription per stream; each subscription's own mutex guards the queue
// and handler that the reader shares with later calls that replace them.
constexpr size_t kMaxEventBytes = 64 * 1024;

TNErrorRef posixError(int err, const std::string& what) {
  return TNError::posix(err, what + ": " + strerror(err));
}

std::string streamDirectory(const std::string& stream) {
  return PiporaRuntimeDirectory() + "/events/" + stream;
}

// The name is checked before it becomes part of a path. Returns a descriptor the caller must
// close, or -1 with the error set.
int openStreamDirectory(const std::string& stream, bool create, TNErrorRef* error) {
  if (!PiporaIsValidServiceName(stream)) {
    TNSetError(error, TNError::posix(EINVAL, "invalid event stream name " + stream));
    return -1;
  }
  return PiporaOpenRuntimeDirectory("events/" + stream, create, error);
}

struct Subscription {
  std::string stream;
  std::string socketPath;
  int fd = -1;
  int stopPipe[2] = {-1, -1};
  std::mutex mutex;
  std::shared_ptr<WorkQueue> queue;
  PiporaEventHandler handler;
  std::thread reader;

  ~Subscription() {
    if (fd >= 0) close(fd);
    for (int p : stopPipe)
      if (p >= 0) close(p);
  }

  // Runs on the reader thread until the stop pipe has something to report. A datagram that fails a
  // check is skipped and the loop goes on, so one bad sender does not end the stream.
  void readLoop() {
    std::vector<uint8_t> buffer(kMaxEventBytes);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the socket, so removal does not have to wait until queued datagrams are
      // drained.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      iovec iov{buffer.data(), buffer.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) continue;
      const ucred* sender = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
          sender = reinterpret_cast<const ucred*>(CMSG_DATA(c));
      // Only the system or this process's own user may speak on a stream.
      if (!sender || (sender->uid != 0 && sender->uid != geteuid())) continue;
      // The buffer holds 65536 bytes; a longer datagram arrives cut off and is dropped before
      // decoding.
      if (msg.msg_flags & MSG_TRUNC) continue;
      std::optional<PlistValue> value = PlistDecodeBinary(buffer.data(), static_cast<size_t>(n), nullptr);
      const PlistDictionary* d = value ? value->dictionary() : nullptr;
      const std::string* name = d ? d->string(kPiporaEventKeyName) : nullptr;
      if (!name) continue;
      // Built afresh, so the handler sees just these two keys: others the sender added are lost,
      // and a missing UserInfo becomes an empty dictionary.
      PlistDictionary event;
      event.set(kPiporaEventKeyName, *name);
      const PlistDictionary* info = d->dictionary(kPiporaEventKeyUserInfo);
      event.set(kPiporaEventKeyUserInfo, info ? *info : PlistDictionary{});
      std::shared_ptr<WorkQueue> q;
      PiporaEventHandler h;
      {
        // Both are copied under one lock, so a replacement cannot pair the old queue with the new
        // handler. The lock is released before the event is queued.
        std::lock_guard<std::mutex> lock(mutex);
        q = queue;
        h = handler;
      }
      if (q && h) q->async([h, event = std::move(event)] { h(event); });
    }
  }
};

std::mutex gMutex;
std::map<std::string, std::shared_ptr<Subscription>> gSubscriptions;

}  // namespace

bool PiporaSetEventStreamHandler(const std::string& stream, std::shared_ptr<WorkQueue> queue,
                                 PiporaEventHandler handler, TNErrorRef* error) {
  // Held to the end, so two first calls for a stream cannot both create a subscription.
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gSubscriptions.find(stream);
  // The socket and reader thread stay as they are; just the queue and handler are swapped.
  if (it != gSubscriptions.end()) {
    std::lock_guard<std::mutex> sl(it->second->mutex);
    it->second->queue = std::move(queue);
    it->second->handler = std::move(handler);
    return true;
  }
  int dirFd = openStreamDirectory(stream, true, error);
  if (dirFd < 0) return false;
  static std::atomic<unsigned> counter{0};
  // The counter keeps names apart within a process: for pid 812 the first two are 812-0 and 812-1,
  // even when a stream is removed and set again.
  std::string name = std::to_string(getpid()) + "-" + std::to_string(counter++);
  auto sub = std::make_shared<Subscription>();
  sub->stream = stream;
  sub->queue = std::move(queue);
  sub->handler = std::move(handler);
  sockaddr_un addr;
  int one = 1;
  sub->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Credentials are switched on before bind gives the socket an address, because the reader drops
  // datagrams that carry none.
  bool ok = sub->fd >= 0 && PiporaSocketAddressAt(dirFd, name, &addr) && pipe2(sub->stopPipe, O_CLOEXEC) == 0 &&
            setsockopt(sub->fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) == 0 &&
            bind(sub->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Anyone may send; the receiver checks who did.
  ok = ok && chmod(addr.sun_path, 0666) == 0;
  if (!ok) {
    TNSetError(error, posixError(errno ? errno : EINVAL, "bind event socket for " + stream));
    unlinkat(dirFd, name.c_str(), 0);
    close(dirFd);
    return false;
  }
  close(dirFd);
  sub->socketPath = streamDirectory(stream) + "/" + name;
  // The thread holds its own reference, so the descriptors stay open while the loop uses them.
  sub->reader = std::thread([sub] { sub->readLoop(); });
  gSubscriptions.emplace(stream, sub);
  return true;
}

void PiporaRemoveEventStreamHandler(const std::string& stream) {
  std::shared_ptr<Subscription> sub;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gSubscriptions.find(stream);
    if (it == gSubscriptions.end()) return;
    sub = it->second;
    gSubscriptions.erase(it);
  }
  // The name goes first, so posters stop finding the socket; the byte then wakes poll. The join
  // happens outside gMutex, so other streams are not held up by it.
  unlink(sub->socketPath.c_str());
  (void)!write(sub->stopPipe[1], "x", 1);
  if (sub->reader.joinable()) sub->reader.join();
}

bool PiporaPostEvent(const std::string& stream, const std::string& name, const PlistDictionary& userInfo,
                     TNErrorRef* error) {
  PlistDictionary message;
  message.set(kPiporaEventKeyName, name);
  message.set(kPiporaEventKeyUserInfo, userInfo);
  PlistData bytes;
  if (!PlistEncodeBinary(PlistValue(message), &bytes, error)) return false;
  if (bytes.size() > kMaxEventBytes) {
    TNSetError(error, TNError::posix(EMSGSIZE, "event " + name + " is too large"));
    return false;
  }
  TNErrorRef openError;
  int dirFd = openStreamDirectory(stream, false, &openError);
  if (dirFd < 0) {
    if (openError && openError->code() == ENOENT) return true;  // nobody ever subscribed
    TNSetError(error, openError);
    return false;
  }
  // closedir closes the descriptor it was given, so the listing uses a second one and dirFd stays
  // usable for the loop below.
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  std::vector<std::string> names;
  if (dir) {
    while (struct dirent* e = readdir(dir))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    closedir(dir);
  }
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    TNSetError(error, posixError(errno, "socket"));
    close(dirFd);
    return false;
  }
  for (const std::string& entry : names) {
    struct stat st {};
    sockaddr_un addr;
    if (fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode) ||
        !PiporaSocketAddressAt(dirFd, entry, &addr))
      continue;
    // Does not wait for a slow subscriber: if its queue is full, it misses this event while the
    // others still get theirs, and the call still returns true.
    if (sendto(s, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               sizeof addr) < 0 &&
        errno == ECONNREFUSED) {
      unlinkat(dirFd, entry.c_str(), 0);  // its process has ended
    }
  }
  close(s);
  close(dirFd);
  return true;
}
