// The copier's SHA-256 digests of what it writes: inline for small files, on a thread of its
// own for large ones, so that hashing a large file overlaps with unpacking and writing it.
#include "platform/kopra/KopraContentHasher.h"

#include <system_error>

namespace {

// Buffers in flight between the copier and the hashing thread.
constexpr size_t kMaxBuffers = 4;

}  // namespace

KopraInlineDigest::KopraInlineDigest() : context_(EVP_MD_CTX_new()) {
  ok_ = context_ && EVP_DigestInit_ex2(context_, EVP_sha256(), nullptr) == 1;
}

KopraInlineDigest::~KopraInlineDigest() { EVP_MD_CTX_free(context_); }

bool KopraInlineDigest::update(const void* bytes, size_t length) {
  ok_ = ok_ && EVP_DigestUpdate(context_, bytes, length) == 1;
  return ok_;
}

bool KopraInlineDigest::final(KopraDigest* out) {
  unsigned int length = 0;
  ok_ = ok_ && EVP_DigestFinal_ex(context_, out->data(), &length) == 1 && length == out->size();
  return ok_;
}

std::unique_ptr<KopraBackgroundHasher> KopraBackgroundHasher::start(size_t bufferBytes) {
  std::unique_ptr<KopraBackgroundHasher> hasher(new KopraBackgroundHasher(bufferBytes));
  try {
    hasher->thread_ = std::thread([h = hasher.get()] { h->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return hasher;
}

KopraBackgroundHasher::~KopraBackgroundHasher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<char> KopraBackgroundHasher::takeBuffer() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (free_.empty() && buffersMade_ < kMaxBuffers) {
    ++buffersMade_;
    lock.unlock();
    return std::vector<char>(bufferBytes_);
  }
  changed_.wait(lock, [this] { return !free_.empty(); });
  std::vector<char> buffer = std::move(free_.back());
  free_.pop_back();
  return buffer;
}

void KopraBackgroundHasher::giveBack(std::vector<char> buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(buffer));
  }
  changed_.notify_all();
}

void KopraBackgroundHasher::push(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void KopraBackgroundHasher::begin(KopraDigest* out, bool* hashed) {
  *hashed = false;
  push(Job{Job::Kind::Begin, out, hashed, {}, 0});
}

void KopraBackgroundHasher::add(std::vector<char> buffer, size_t length) {
  push(Job{Job::Kind::Data, nullptr, nullptr, std::move(buffer), length});
}

void KopraBackgroundHasher::forget() { push(Job{Job::Kind::Begin, nullptr, nullptr, {}, 0}); }

void KopraBackgroundHasher::end() { push(Job{Job::Kind::End, nullptr, nullptr, {}, 0}); }

void KopraBackgroundHasher::finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    draining_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void KopraBackgroundHasher::run() {
  std::unique_ptr<KopraInlineDigest> digest;
  KopraDigest* out = nullptr;
  bool* hashed = nullptr;
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || draining_ || !jobs_.empty(); });
      if (stopping_ || jobs_.empty()) return;  // stopped, or drained every job
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    switch (job.kind) {
      case Job::Kind::Begin:
        digest = job.out ? std::make_unique<KopraInlineDigest>() : nullptr;
        out = job.out;
        hashed = job.hashed;
        break;
      case Job::Kind::Data:
        if (digest) (void)digest->update(job.buffer.data(), job.length);  // a failure shows at the end
        giveBack(std::move(job.buffer));
        break;
      case Job::Kind::End:
        if (digest && out && hashed) *hashed = digest->final(out);
        digest.reset();
        out = nullptr;
        hashed = nullptr;
        break;
    }
  }
}
