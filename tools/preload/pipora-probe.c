/* pipora-probe: a library that, preloaded into any program, asks a service
 * one question before that program's own code runs, the way code slipped into
 * a registered program would. Plain C with no dependencies, so that it loads
 * into any build.
 *   PIPORA_PROBE_FRAME  file holding the whole call frame to send
 *   PIPORA_PROBE_FD     an already connected socket to use (kept across an exec)
 *   PIPORA_PROBE_SOCKET otherwise, the path of the service's socket
 *   PIPORA_PROBE_EXEC   instead of sending a frame: a command line that this
 *                       process then runs (through /bin/sh), with the
 *                       connection as descriptor 3 and none of these settings
 * It does the handshake, sends the frame, and prints "PROBE ANSWERED <type>"
 * for the first reply or failure, or "PROBE CLOSED", then ends the process.
 * With PIPORA_PROBE_EXEC it prints "PROBE CLOSED" when the handshake fails,
 * and otherwise what the command prints.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int readAll(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return 0;
    p += r;
    n -= (size_t)r;
  }
  return 1;
}

/* A service that refuses may close first: that must end in "PROBE CLOSED",
 * not in a SIGPIPE that ends the process without a word. */
static int writeAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return 0;
    p += w;
    n -= (size_t)w;
  }
  return 1;
}

/* Reads one frame into buf (at most cap bytes of body); its length, or -1 at the end. */
static long readFrame(int fd, unsigned char* buf, size_t cap) {
  unsigned char h[4];
  if (!readAll(fd, h, 4)) return -1;
  size_t n = ((size_t)h[0] << 24) | ((size_t)h[1] << 16) | ((size_t)h[2] << 8) | h[3];
  size_t keep = n < cap ? n : cap;
  if (!readAll(fd, buf, keep)) return -1;
  unsigned char sink[4096];
  for (size_t left = n - keep; left > 0;) {
    size_t chunk = left < sizeof sink ? left : sizeof sink;
    if (!readAll(fd, sink, chunk)) return -1;
    left -= chunk;
  }
  return (long)n;
}

static void finish(const char* line) {
  printf("%s\n", line);
  fflush(stdout);
  _exit(0);
}

__attribute__((constructor)) static void probe(void) {
  const char* framePath = getenv("PIPORA_PROBE_FRAME");
  const char* then = getenv("PIPORA_PROBE_EXEC");
  if (!framePath && !then) return;
  int fd = -1;
  const char* fdText = getenv("PIPORA_PROBE_FD");
  const char* socketPath = getenv("PIPORA_PROBE_SOCKET");
  if (fdText) {
    fd = atoi(fdText);
  } else if (socketPath) {
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (strlen(socketPath) >= sizeof addr.sun_path) finish("PROBE NO SOCKET");
    strcpy(addr.sun_path, socketPath);
    fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) finish("PROBE NO SOCKET");
  } else {
    finish("PROBE NO SOCKET");
  }
  static unsigned char call[1 << 16];
  ssize_t callBytes = 0;
  if (!then) {
    int in = open(framePath, O_RDONLY);
    callBytes = in >= 0 ? read(in, call, sizeof call) : -1;
    if (callBytes <= 0) finish("PROBE NO FRAME");
  }
  /* hello: length 25, 'H', identifier 0, sixteen nonce bytes */
  unsigned char hello[29] = {0, 0, 0, 25, 'H'};
  for (int i = 0; i < 16; ++i) hello[13 + i] = (unsigned char)(i * 7 + 3);
  if (!writeAll(fd, hello, sizeof hello)) finish("PROBE CLOSED");
  unsigned char frame[256];
  long n = readFrame(fd, frame, sizeof frame);
  if (n != 25 || frame[0] != 'H') finish("PROBE CLOSED");
  unsigned char ack[29] = {0, 0, 0, 25, 'K'};
  memcpy(ack + 13, frame + 9, 16);
  if (!writeAll(fd, ack, sizeof ack)) finish("PROBE CLOSED");
  if (then) {
    /* The connection was made by the program this library was loaded into;
     * another program now runs in its process and holds it. */
    char command[4096];
    snprintf(command, sizeof command, "%s", then);
    if (fd != 3 && dup2(fd, 3) < 0) finish("PROBE NO SOCKET");
    fcntl(3, F_SETFD, 0);
    unsetenv("LD_PRELOAD");
    unsetenv("PIPORA_PROBE_FRAME");
    unsetenv("PIPORA_PROBE_FD");
    unsetenv("PIPORA_PROBE_SOCKET");
    unsetenv("PIPORA_PROBE_EXEC");
    execl("/bin/sh", "sh", "-c", command, (char*)NULL);
    finish("PROBE NO EXEC");
  }
  if (!writeAll(fd, call, (size_t)callBytes)) finish("PROBE CLOSED");
  for (;;) {
    n = readFrame(fd, frame, sizeof frame);
    if (n < 1) finish("PROBE CLOSED");
    if (frame[0] == 'R' || frame[0] == 'F') {
      char line[64];
      snprintf(line, sizeof line, "PROBE ANSWERED %c", frame[0]);
      finish(line);
    }
  }
}
