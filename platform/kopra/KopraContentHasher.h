// The archive copier's content hashing (internal to platform/kopra): the SHA-256 digest of each
// file as the copier writes it, so that nobody needs to read the file back to learn it.
// It does not do: other digests; it never reads a file, only the bytes it is handed.
// Failure: a digest that could not be computed is reported as missing (finish() answers false
// for a file hashed on the thread, a step answers false inline), never as a wrong digest.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using KopraDigest = std::array<unsigned char, 32>;

// One file's digest, computed on the calling thread.
class KopraInlineDigest {
 public:
  KopraInlineDigest();
  ~KopraInlineDigest();
  KopraInlineDigest(const KopraInlineDigest&) = delete;
  KopraInlineDigest& operator=(const KopraInlineDigest&) = delete;
  [[nodiscard]] bool update(const void* bytes, size_t length);
  [[nodiscard]] bool final(KopraDigest* out);

 private:
  EVP_MD_CTX* context_;
  bool ok_;
};

// Hashes large files on a thread of its own while the copier unpacks and
// writes the next part: the copier fills a buffer, writes it, hands it over
// and takes another. Files are hashed one after the other in the order they
// are begun; a few buffers are in flight at most, so memory stays bounded.
class KopraBackgroundHasher {
 public:
  // nullptr when the thread cannot be started (the caller hashes inline).
  static std::unique_ptr<KopraBackgroundHasher> start(size_t bufferBytes);
  ~KopraBackgroundHasher();  // stops the thread, dropping what it has not hashed yet
  KopraBackgroundHasher(const KopraBackgroundHasher&) = delete;
  KopraBackgroundHasher& operator=(const KopraBackgroundHasher&) = delete;

  // A buffer of bufferBytes to fill; waits while every buffer is in flight.
  std::vector<char> takeBuffer();
  // A buffer taken and not handed over.
  void giveBack(std::vector<char> buffer);
  // The next file's digest goes to *out, which must stay valid until finish().
  void begin(KopraDigest* out, bool* hashed);
  // The first length bytes of buffer belong to the file begun last.
  void add(std::vector<char> buffer, size_t length);
  // The file begun last gets no digest (its data did not all arrive).
  void forget();
  // The file begun last is complete: *hashed tells whether *out holds its digest.
  void end();
  // Waits until every file handed over is hashed and stops the thread.
  void finish();

 private:
  explicit KopraBackgroundHasher(size_t bufferBytes) : bufferBytes_(bufferBytes) {}
  struct Job {
    enum class Kind { Begin, Data, End } kind;
    KopraDigest* out = nullptr;
    bool* hashed = nullptr;
    std::vector<char> buffer;
    size_t length = 0;
  };
  void push(Job job);
  void run();

  const size_t bufferBytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<std::vector<char>> free_;
  size_t buffersMade_ = 0;
  bool stopping_ = false;
  bool draining_ = false;
  std::thread thread_;
};
