// Binary patcher: bsdiff 4.0 patches over positional callbacks, the three
// bzip2 regions each read by its own decompressor from one patch descriptor.
// For a large file the three regions are decoded on threads of their own,
// ahead of the applier, through bounded pipes.
#include "library/delta/bspatch.h"

#include <bzlib.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "library/base/TNWorkerThreads.h"
#include "platform/log/Syslane.h"

// Rebuilds a new file from an old one and a bsdiff patch. patch_file opens the files and wraps the
// descriptors as callbacks; patchFile reads the header, opens three region readers and runs the
// control tuples: each adds diff bytes to old bytes, copies extra bytes, then moves the old
// position. A region reader joins a stdio stream, whose reads come back to regionStreamRead, to a
// bzip2 decompressor. Its address is the stream's cookie, so it must stay put until BZClose has
// closed the stream. Each reader keeps its own position, so the three can be read in turn.
struct TNPatchRegionReader {
  int tag = 0;
  TNPatchIOFunction patchReader;
  uint64_t start = 0;
  uint64_t consumed = 0;
  FILE* stream = nullptr;
  BZFILE* bz = nullptr;
};

namespace {

constexpr uint64_t kSignBit = 0x8000000000000000ULL;

// The byte at the highest address is taken first and ends up on top: 2C 01 followed by six zeros
// gives 0x012C, which is 300.
uint64_t readLittleEndian64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The stream's read function: the patch at the region's current position.
ssize_t regionStreamRead(void* cookie, char* buffer, size_t size) {
  auto* region = static_cast<TNPatchRegionReader*>(cookie);
  uint64_t position = region->start + region->consumed;
  if (position < region->start || position > static_cast<uint64_t>(INT64_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  ssize_t got = region->patchReader(region->tag, buffer, size, static_cast<int64_t>(position));
  // stdio may read past the end of the region into the next one. That changes nothing: bzip2 stops
  // at its own end-of-stream mark, and no other region shares this counter.
  if (got > 0) region->consumed += static_cast<uint64_t>(got);
  return got;
}

// A reader that fills the whole count unless its file ends first.
ssize_t readFully(const TNPatchIOFunction& reader, void* buffer, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t got = reader(kTNPatchTagFile, static_cast<char*>(buffer) + done, length - done,
                         offset + static_cast<int64_t>(done));
    // An error after some progress gives the short count; patchFile compares it with the full
    // chunk, so it still fails.
    if (got < 0) return done ? static_cast<ssize_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// One read of a region: the count, or -1 with the library's status in
// *bzError. Logs nothing, so that a read made ahead of the applier can be
// logged when the applier reaches it.
ssize_t readQuietly(TNPatchRegionReader* region, void* buffer, int length, int* bzError) {
  *bzError = BZ_OK;
  if (length == 0) return 0;
  int got = BZ2_bzRead(bzError, region->bz, buffer, length);
  if (*bzError != BZ_OK && *bzError != BZ_STREAM_END) return -1;
  return got;
}

void logReadFailure(int bzError) { TNLog(kSyslaneLevelError, "BZRead", "BZ2_bzRead failed: %d\n", bzError); }

struct RegionCloser {
  void operator()(TNPatchRegionReader* r) const { BZClose(r); }
};
using RegionPtr = std::unique_ptr<TNPatchRegionReader, RegionCloser>;

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

}  // namespace

TNPatchRegionReader* BZOpen(const TNPatchIOFunction& patchReader, int tag, uint64_t patchSize, uint64_t start) {
  auto* region = new (std::nothrow) TNPatchRegionReader;
  if (!region) {
    TNLog(kSyslaneLevelError, "BZOpen", "malloc of wrapper failed: %s\n", strerror(ENOMEM));
    return nullptr;
  }
  region->tag = tag;
  region->patchReader = patchReader;
  region->start = start;
  cookie_io_functions_t functions = {regionStreamRead, nullptr, nullptr, nullptr};
  region->stream = fopencookie(region, "r", functions);
  if (!region->stream) {
    TNLog(kSyslaneLevelError, "BZOpen", "fropen failed: %s\n", strerror(errno));
    delete region;
    return nullptr;
  }
  int bzError = BZ_OK;
  region->bz = BZ2_bzReadOpen(&bzError, region->stream, 0, 0, nullptr, 0);
  if (!region->bz || bzError != BZ_OK) {
    TNLog(kSyslaneLevelError, "BZOpen", "BZ2_bzReadOpen failed: %d\n", bzError);
    if (region->bz) BZ2_bzReadClose(&bzError, region->bz);
    // Cleared so that BZClose doesn't close the decompressor a second time.
    region->bz = nullptr;
    BZClose(region);
    return nullptr;
  }
  return region;
}

ssize_t BZRead(TNPatchRegionReader* region, void* buffer, int length) {
  int bzError = BZ_OK;
  ssize_t got = readQuietly(region, buffer, length, &bzError);
  if (got < 0) logReadFailure(bzError);
  return got;
}

// The order matters: the decompressor reads through the stream, and the stream uses region as its
// cookie, so region goes last. BZ2_bzReadClose leaves the FILE open, so it is closed here.
void BZClose(TNPatchRegionReader* region) {
  if (!region) return;
  if (region->bz) {
    int bzError = BZ_OK;
    BZ2_bzReadClose(&bzError, region->bz);
  }
  if (region->stream) fclose(region->stream);
  delete region;
}

namespace {

constexpr size_t kTupleBytes = 24;

// One read of a region as the applier will see it: the count, or -1 with
// the library's status, which the applier logs when it reaches the read.
struct RegionRead {
  ssize_t got = 0;
  int bzError = BZ_OK;
};

struct ControlRead {
  unsigned char tuple[kTupleBytes];
  RegionRead read;
};

// Control tuples travel in batches, region data in blocks of consecutive
// reads, so that the threads meet once per batch or block, not per read.
// What is in flight stays bounded: at most 8 batches of control tuples
// (80 KiB) and 8 blocks of each region's data (2 MiB), whatever the sizes.
constexpr size_t kTuplesPerBatch = 256;
constexpr size_t kReadsPerBlock = 512;
constexpr size_t kBatchesInFlight = 8;
constexpr size_t kBlocksInFlight = 8;
constexpr size_t kBlockBytes = 256 * 1024;

struct ControlBatch {
  size_t count = 0;
  ControlRead reads[kTuplesPerBatch];
};

struct DataRead {
  size_t at = 0;  // where in the block's bytes
  RegionRead read;
};

struct DataBlock {
  std::unique_ptr<unsigned char[]> bytes{new unsigned char[kBlockBytes]};
  size_t used = 0;
  size_t count = 0;
  DataRead reads[kReadsPerBlock];
};

// A bounded queue from one producer to consumers that each take every item
// in order. The producer fills a slot in place and publishes it; a consumer
// holds the item next() gave it until it asks for the next one. stop() ends
// every wait at once and for good.
template <typename T>
class Pipe {
 public:
  Pipe(size_t capacity, size_t consumers) : slots_(capacity), cursors_(consumers, 0), holding_(consumers, false) {}

  // The slot to fill next, once one is free; null when stopped.
  T* slotToFill() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_ && head_ - slowestCursor() >= slots_.size()) {
      producerWaiting_ = true;
      room_.wait(lock);
    }
    producerWaiting_ = false;
    return stopped_ ? nullptr : &slots_[head_ % slots_.size()];
  }
  void publish() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++head_;
    if (consumersWaiting_.load(std::memory_order_relaxed)) items_.notify_all();
  }
  // No more items come.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    items_.notify_all();
  }
  // Whether a consumer waits for an item: then the producer publishes what it has.
  bool consumerWaiting() const { return consumersWaiting_.load(std::memory_order_relaxed) != 0; }

  // Consumer c's next item, valid until its next call; null when closed and
  // taken to the end, or stopped.
  T* next(size_t c) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (holding_[c]) {
      holding_[c] = false;
      ++cursors_[c];
      if (producerWaiting_) room_.notify_all();
    }
    while (!stopped_ && !closed_ && cursors_[c] == head_) {
      consumersWaiting_.fetch_add(1, std::memory_order_relaxed);
      items_.wait(lock);
      consumersWaiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (stopped_ || cursors_[c] == head_) return nullptr;
    holding_[c] = true;
    return &slots_[cursors_[c] % slots_.size()];
  }

  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    room_.notify_all();
    items_.notify_all();
  }

 private:
  uint64_t slowestCursor() const {
    uint64_t slowest = head_;
    for (uint64_t c : cursors_) slowest = std::min(slowest, c);
    return slowest;
  }

  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable items_;
  std::vector<T> slots_;
  std::vector<uint64_t> cursors_;
  std::vector<bool> holding_;
  uint64_t head_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
  bool producerWaiting_ = false;
  std::atomic<int> consumersWaiting_{0};
};

struct ControlTuple {
  uint64_t addLength;
  uint64_t extraLength;
  int64_t seek;
};

ControlTuple decodeTuple(const unsigned char* tuple) {
  ControlTuple t{readLittleEndian64(tuple), readLittleEndian64(tuple + 8), 0};
  uint64_t seekBits = readLittleEndian64(tuple + 16);
  t.seek = static_cast<int64_t>(seekBits & ~kSignBit);
  if (seekBits & kSignBit) t.seek = -t.seek;
  return t;
}

// Whether the tuple's runs stay within the new size from newPosition
// (compared as remainders, so that no sum can wrap round).
bool tupleFits(const ControlTuple& t, uint64_t newPosition, uint64_t newSize) {
  uint64_t room = newSize - newPosition;
  return t.addLength <= room && t.extraLength <= room - t.addLength;
}

// New files below this size are patched on the caller's thread alone: the
// decoder threads would cost more to start and to meet than they save.
uint64_t gParallelMinimumNewSize = 4 << 20;

// The three regions decoded ahead of the applier, each on a thread of its
// own, through bounded pipes. Each decoder makes the very reads that the
// applier would make of its region one after another (the control block 24
// bytes at a time, the diff and extra blocks in the applier's chunks of
// each tuple's runs), so every read, its data and its failure are the ones a
// patch on one thread sees, whatever the order the threads run in. A
// decoder logs nothing; the applier logs a failed read when it reaches it.
class RegionDecoders {
 public:
  // Consumers of the control pipe.
  enum : size_t { kApplier = 0, kDiffDecoder = 1, kExtraDecoder = 2, kControlConsumers = 3 };

  RegionDecoders(TNPatchRegionReader* control, TNPatchRegionReader* diff, TNPatchRegionReader* extra,
                 uint64_t newSize)
      : control_(control), diff_(diff), extra_(extra), newSize_(newSize) {}
  ~RegionDecoders() { finish(); }
  RegionDecoders(const RegionDecoders&) = delete;
  RegionDecoders& operator=(const RegionDecoders&) = delete;

  // Starts the three decoders; false, with nothing read from any region,
  // when one of them cannot be started.
  bool start() {
    std::function<void()> work[3] = {[this] { decodeControl(); }, [this] { decodeData(diff_, kDiffDecoder, diffPipe_); },
                                     [this] { decodeData(extra_, kExtraDecoder, extraPipe_); }};
    size_t started = 0;
    while (started < 3 && TNStartWorkerThread(&threads_[started], gated(std::move(work[started])))) ++started;
    {
      std::lock_guard<std::mutex> lock(gateMutex_);
      gate_ = started == 3 ? Gate::kRun : Gate::kAbandon;
    }
    gateOpened_.notify_all();
    if (started < 3) {
      for (size_t i = 0; i < started; ++i) threads_[i].join();
      return false;
    }
    running_ = true;
    return true;
  }

  // The applier's next tuple: true with its 24 bytes, false (the failed read
  // logged) when the control block ends or fails first.
  bool nextTuple(unsigned char* tuple) {
    if (!batch_ || batchIndex_ == batch_->count) {
      batch_ = controlPipe_.next(kApplier);
      batchIndex_ = 0;
      if (!batch_) return false;  // the decoder always ends its pipe with the failed read
    }
    const ControlRead& r = batch_->reads[batchIndex_++];
    if (r.read.got < 0) logReadFailure(r.read.bzError);
    if (r.read.got != static_cast<ssize_t>(kTupleBytes)) return false;
    memcpy(tuple, r.tuple, kTupleBytes);
    return true;
  }
  // The applier's next read of the diff or extra region: the count (the
  // failed read logged) and where its bytes are, which the applier may change.
  ssize_t nextDiff(unsigned char** bytes) { return nextData(diffPipe_, &diffBlock_, &diffIndex_, bytes); }
  ssize_t nextExtra(unsigned char** bytes) { return nextData(extraPipe_, &extraBlock_, &extraIndex_, bytes); }

  // Stops the decoders wherever they are and waits for them.
  void finish() {
    if (!running_) return;
    running_ = false;
    controlPipe_.stop();
    diffPipe_.stop();
    extraPipe_.stop();
    for (std::thread& t : threads_) t.join();
  }

 private:
  enum class Gate { kWait, kRun, kAbandon };

  // A decoder waits until all three have started, so that a start that
  // fails leaves every region unread for the applier to read itself.
  std::function<void()> gated(std::function<void()> work) {
    return [this, work = std::move(work)] {
      std::unique_lock<std::mutex> lock(gateMutex_);
      gateOpened_.wait(lock, [this] { return gate_ != Gate::kWait; });
      bool run = gate_ == Gate::kRun;
      lock.unlock();
      if (run) work();
    };
  }

  // Reads tuples for as long as the applier will: up to the new size, the
  // first read that is not a whole tuple, or the first tuple that does not fit.
  void decodeControl() {
    uint64_t newPosition = 0;
    ControlBatch* batch = nullptr;
    while (newPosition < newSize_) {
      if (!batch) {
        batch = controlPipe_.slotToFill();
        if (!batch) return;
        batch->count = 0;
      }
      ControlRead& r = batch->reads[batch->count++];
      r.read.got = readQuietly(control_, r.tuple, kTupleBytes, &r.read.bzError);
      bool last = r.read.got != static_cast<ssize_t>(kTupleBytes);
      if (!last) {
        ControlTuple t = decodeTuple(r.tuple);
        if (tupleFits(t, newPosition, newSize_))
          newPosition += t.addLength + t.extraLength;
        else
          last = true;
      }
      if (last || batch->count == kTuplesPerBatch || controlPipe_.consumerWaiting()) {
        controlPipe_.publish();
        batch = nullptr;
      }
      if (last) break;
    }
    if (batch) controlPipe_.publish();
    controlPipe_.close();
  }

  // Reads the region in the applier's chunks of each tuple's run (the add
  // runs for the diff region, the extra runs for the extra region), up to its
  // first short or failed read. A tuple the applier refuses is read on all
  // the same: the applier stops the decoders once it has failed, and the
  // pipe's bound keeps what is read in vain small.
  void decodeData(TNPatchRegionReader* region, size_t consumer, Pipe<DataBlock>& pipe) {
    DataBlock* block = nullptr;
    auto publish = [&] {
      if (block) pipe.publish();
      block = nullptr;
    };
    for (;;) {
      publish();  // before waiting for tuples, so that the applier never waits for this block
      ControlBatch* batch = controlPipe_.next(consumer);
      if (!batch) break;
      for (size_t i = 0; i < batch->count; ++i) {
        const ControlRead& r = batch->reads[i];
        if (r.read.got != static_cast<ssize_t>(kTupleBytes)) {
          publish();
          pipe.close();
          return;
        }
        ControlTuple t = decodeTuple(r.tuple);
        for (uint64_t remaining = consumer == kDiffDecoder ? t.addLength : t.extraLength; remaining > 0;) {
          size_t chunk = remaining < kTNPatchBufferSize ? static_cast<size_t>(remaining) : kTNPatchBufferSize;
          if (block && (block->used + chunk > kBlockBytes || block->count == kReadsPerBlock)) publish();
          if (!block) {
            block = pipe.slotToFill();
            if (!block) return;
            block->used = block->count = 0;
          }
          DataRead& d = block->reads[block->count++];
          d.at = block->used;
          d.read.got = readQuietly(region, block->bytes.get() + d.at, static_cast<int>(chunk), &d.read.bzError);
          block->used += chunk;
          if (d.read.got != static_cast<ssize_t>(chunk)) {
            publish();
            pipe.close();
            return;
          }
          remaining -= chunk;
        }
      }
    }
    publish();
    pipe.close();
  }

  ssize_t nextData(Pipe<DataBlock>& pipe, DataBlock** block, size_t* index, unsigned char** bytes) {
    if (!*block || *index == (*block)->count) {
      *block = pipe.next(0);
      *index = 0;
      if (!*block) return 0;  // the decoder always ends its pipe with the short or failed read
    }
    const DataRead& d = (*block)->reads[(*index)++];
    if (d.read.got < 0) logReadFailure(d.read.bzError);
    *bytes = (*block)->bytes.get() + d.at;
    return d.read.got;
  }

  TNPatchRegionReader* control_;
  TNPatchRegionReader* diff_;
  TNPatchRegionReader* extra_;
  const uint64_t newSize_;
  Pipe<ControlBatch> controlPipe_{kBatchesInFlight, kControlConsumers};
  Pipe<DataBlock> diffPipe_{kBlocksInFlight, 1};
  Pipe<DataBlock> extraPipe_{kBlocksInFlight, 1};
  std::thread threads_[3];
  bool running_ = false;
  std::mutex gateMutex_;
  std::condition_variable gateOpened_;
  Gate gate_ = Gate::kWait;
  // The applier's place in the pipes.
  ControlBatch* batch_ = nullptr;
  size_t batchIndex_ = 0;
  DataBlock* diffBlock_ = nullptr;
  size_t diffIndex_ = 0;
  DataBlock* extraBlock_ = nullptr;
  size_t extraIndex_ = 0;
};

// Where the applier's reads of the three regions come from: the decoder
// threads when they run, otherwise the regions themselves, read on the
// applier's own thread into the patch buffer.
class RegionSource {
 public:
  RegionSource(TNPatchRegionReader* control, TNPatchRegionReader* diff, TNPatchRegionReader* extra,
               unsigned char* patchBuffer, RegionDecoders* decoders)
      : control_(control), diff_(diff), extra_(extra), patchBuffer_(patchBuffer), decoders_(decoders) {}

  bool nextTuple(unsigned char* tuple) {
    if (decoders_) return decoders_->nextTuple(tuple);
    return BZRead(control_, tuple, kTupleBytes) == static_cast<ssize_t>(kTupleBytes);
  }
  ssize_t nextDiff(size_t length, unsigned char** bytes) {
    if (decoders_) return decoders_->nextDiff(bytes);
    *bytes = patchBuffer_;
    return BZRead(diff_, patchBuffer_, static_cast<int>(length));
  }
  ssize_t nextExtra(size_t length, unsigned char** bytes) {
    if (decoders_) return decoders_->nextExtra(bytes);
    *bytes = patchBuffer_;
    return BZRead(extra_, patchBuffer_, static_cast<int>(length));
  }

 private:
  TNPatchRegionReader* control_;
  TNPatchRegionReader* diff_;
  TNPatchRegionReader* extra_;
  unsigned char* patchBuffer_;
  RegionDecoders* decoders_;
};

// The decoder threads for a patch of newSize bytes, started; none (the
// applier then reads the regions itself) for a small file, on a single CPU,
// or when the system refuses a thread or the memory for the pipes.
std::unique_ptr<RegionDecoders> startDecoders(TNPatchRegionReader* control, TNPatchRegionReader* diff,
                                              TNPatchRegionReader* extra, uint64_t newSize) {
  if (newSize < gParallelMinimumNewSize || TNAvailableCPUCount() < 2) return nullptr;
  std::unique_ptr<RegionDecoders> decoders;
  try {
    decoders = std::make_unique<RegionDecoders>(control, diff, extra, newSize);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!decoders->start()) return nullptr;
  return decoders;
}

// Rebuilds the new file from the tuples and the regions' data.
bool applyPatch(const TNPatchIOFunction& oldReader, const TNPatchIOFunction& newWriter, RegionSource& regions,
                uint64_t newSize, unsigned char* fileBuffer) {
  int64_t oldPosition = 0;
  uint64_t newPosition = 0;
  while (newPosition < newSize) {
    unsigned char tuple[kTupleBytes];
    if (!regions.nextTuple(tuple)) {
      TNLog(kSyslaneLevelError, "patchFile", "failed to read control block\n");
      return false;
    }
    ControlTuple t = decodeTuple(tuple);
    if (!tupleFits(t, newPosition, newSize)) {
      TNLog(kSyslaneLevelError, "patchFile",
            "control tuple (add %llu, extra %llu) at new position %llu runs past the new size %llu\n",
            (unsigned long long)t.addLength, (unsigned long long)t.extraLength, (unsigned long long)newPosition,
            (unsigned long long)newSize);
      return false;
    }

    for (uint64_t remaining = t.addLength; remaining > 0;) {
      size_t chunk = remaining < kTNPatchBufferSize ? static_cast<size_t>(remaining) : kTNPatchBufferSize;
      int64_t oldEnd = 0;
      ssize_t got = -1;
      if (oldPosition >= 0 && !__builtin_add_overflow(oldPosition, static_cast<int64_t>(chunk), &oldEnd))
        got = readFully(oldReader, fileBuffer, chunk, oldPosition);
      if (got != static_cast<ssize_t>(chunk)) {
        TNLog(kSyslaneLevelError, "patchFile", "read %zd from orig file, expected %d\n", got, (int)chunk);
        return false;
      }
      unsigned char* out = nullptr;
      got = regions.nextDiff(chunk, &out);
      if (got != static_cast<ssize_t>(chunk)) {
        TNLog(kSyslaneLevelError, "patchFile", "read %zd from diff sect, expected %d\n", got, (int)chunk);
        return false;
      }
      for (size_t i = 0; i < chunk; ++i) out[i] = static_cast<unsigned char>(out[i] + fileBuffer[i]);
      ssize_t wrote = newWriter(kTNPatchTagFile, out, chunk, static_cast<int64_t>(newPosition));
      if (wrote != static_cast<ssize_t>(chunk)) {
        TNLog(kSyslaneLevelError, "patchFile", "wrote %zd to new file, expected %d\n", wrote, (int)chunk);
        return false;
      }
      oldPosition += static_cast<int64_t>(chunk);
      newPosition += chunk;
      remaining -= chunk;
    }

    for (uint64_t remaining = t.extraLength; remaining > 0;) {
      size_t chunk = remaining < kTNPatchBufferSize ? static_cast<size_t>(remaining) : kTNPatchBufferSize;
      unsigned char* bytes = nullptr;
      ssize_t got = regions.nextExtra(chunk, &bytes);
      if (got != static_cast<ssize_t>(chunk)) {
        TNLog(kSyslaneLevelError, "patchFile", "read %zd from extra sect, expected %d\n", got, (int)chunk);
        return false;
      }
      ssize_t wrote = newWriter(kTNPatchTagFile, bytes, chunk, static_cast<int64_t>(newPosition));
      if (wrote != static_cast<ssize_t>(chunk)) {
        TNLog(kSyslaneLevelError, "patchFile", "wrote %zd to new file, expected %d\n", wrote, (int)chunk);
        return false;
      }
      newPosition += chunk;
      remaining -= chunk;
    }

    if (__builtin_add_overflow(oldPosition, t.seek, &oldPosition)) {
      TNLog(kSyslaneLevelError, "patchFile", "seek by %lld leaves the orig file\n", (long long)t.seek);
      return false;
    }
  }
  return true;
}

}  // namespace

void TNSetPatchParallelMinimumForTesting(uint64_t newSize) { gParallelMinimumNewSize = newSize; }

bool patchFile(const TNPatchIOFunction& oldReader, const TNPatchIOFunction& patchReader, uint64_t patchSize,
               const TNPatchIOFunction& newWriter) {
  unsigned char header[32];
  ssize_t headerRead = patchReader(kTNPatchTagHeader, header, sizeof(header), 0);
  if (headerRead != static_cast<ssize_t>(sizeof(header))) {
    TNLog(kSyslaneLevelError, "patchFile", "failed to read header: %s\n",
          headerRead < 0 ? strerror(errno) : "short read");
    return false;
  }
  if (memcmp(header, "BSDIFF40", 8) != 0) {
    TNLog(kSyslaneLevelError, "patchFile", "bad magic\n");
    return false;
  }
  uint64_t controlLength = readLittleEndian64(header + 8);
  uint64_t diffLength = readLittleEndian64(header + 16);
  uint64_t newSize = readLittleEndian64(header + 24);
  // A length with the sign bit set is negative in the bsdiff encoding, and
  // region offsets must stay within what a positional read can address.
  if ((controlLength & kSignBit) || (diffLength & kSignBit) || (newSize & kSignBit) ||
      controlLength + diffLength + 32 > static_cast<uint64_t>(INT64_MAX)) {
    TNLog(kSyslaneLevelError, "patchFile", "corrupt header: lengths %llu, %llu, new size %llu\n",
          (unsigned long long)controlLength, (unsigned long long)diffLength, (unsigned long long)newSize);
    return false;
  }

  RegionPtr control(BZOpen(patchReader, kTNPatchTagControl, patchSize, 32));
  if (!control) {
    TNLog(kSyslaneLevelError, "patchFile", "failed to open control region: %s\n", strerror(errno));
    return false;
  }
  RegionPtr diff(BZOpen(patchReader, kTNPatchTagDiff, patchSize, 32 + controlLength));
  if (!diff) {
    TNLog(kSyslaneLevelError, "patchFile", "failed to open diff region: %s\n", strerror(errno));
    return false;
  }
  RegionPtr extra(BZOpen(patchReader, kTNPatchTagExtra, patchSize, 32 + controlLength + diffLength));
  if (!extra) {
    TNLog(kSyslaneLevelError, "patchFile", "failed to open extra region: %s\n", strerror(errno));
    return false;
  }

  std::unique_ptr<unsigned char, FreeDeleter> fileBuffer(static_cast<unsigned char*>(malloc(kTNPatchBufferSize)));
  if (!fileBuffer) {
    TNLog(kSyslaneLevelError, "patchFile", "malloc of filebuf failed: %s\n", strerror(errno));
    return false;
  }
  std::unique_ptr<unsigned char, FreeDeleter> patchBuffer(static_cast<unsigned char*>(malloc(kTNPatchBufferSize)));
  if (!patchBuffer) {
    TNLog(kSyslaneLevelError, "patchFile", "malloc of patchbuf failed: %s\n", strerror(errno));
    return false;
  }
  if (newSize == 0) return true;

  // Declared after the regions: the decoders stop before the regions close.
  std::unique_ptr<RegionDecoders> decoders = startDecoders(control.get(), diff.get(), extra.get(), newSize);
  RegionSource regions(control.get(), diff.get(), extra.get(), patchBuffer.get(), decoders.get());
  return applyPatch(oldReader, newWriter, regions, newSize, fileBuffer.get());
}

namespace {

// pread leaves the descriptor's own offset alone, so the three regions can share one patch
// descriptor. An interrupted call is repeated with done unchanged; reaching the end of the file
// gives a short count.
ssize_t preadFully(int fd, void* buffer, size_t length, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t got = pread(fd, static_cast<char*>(buffer) + done, length - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return done ? static_cast<ssize_t>(done) : -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// A write can be cut short, so the rest is sent from offset + done until the full count is out, as
// patchFile expects from one call.
ssize_t pwriteFully(int fd, const void* buffer, size_t length, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t put = pwrite(fd, static_cast<const char*>(buffer) + done, length - done, offset + static_cast<off_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return done ? static_cast<ssize_t>(done) : -1;
    done += static_cast<size_t>(put);
  }
  return static_cast<ssize_t>(done);
}

// Makes the early returns of patch_file close what has been opened; a failed open leaves -1, which
// isn't closed.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Returns 0 or -1. newFd stays the caller's: it isn't closed here, and it is written at absolute
// positions from 0.
int patch_file(const char* oldPath, const char* patchPath, int newFd) {
  FdCloser oldFd{open(oldPath, O_RDONLY | O_CLOEXEC)};
  if (oldFd.fd < 0) {
    TNLog(kSyslaneLevelError, "patch_file", "open(%s): %s\n", oldPath, strerror(errno));
    return -1;
  }
  struct stat oldStat;
  if (fstat(oldFd.fd, &oldStat) != 0) {
    TNLog(kSyslaneLevelError, "patch_file", "fstat(%s): %s\n", oldPath, strerror(errno));
    return -1;
  }
  FdCloser patchFd{open(patchPath, O_RDONLY | O_CLOEXEC)};
  if (patchFd.fd < 0) {
    TNLog(kSyslaneLevelError, "patch_file", "open(%s): %s\n", patchPath, strerror(errno));
    return -1;
  }
  struct stat patchStat;
  if (fstat(patchFd.fd, &patchStat) != 0) {
    TNLog(kSyslaneLevelError, "patch_file", "fstat(%s): %s\n", patchPath, strerror(errno));
    return -1;
  }
  int oldDescriptor = oldFd.fd;
  int patchDescriptor = patchFd.fd;
  bool ok = patchFile(
      [oldDescriptor](int, void* buffer, size_t length, int64_t offset) {
        return preadFully(oldDescriptor, buffer, length, offset);
      },
      [patchDescriptor](int, void* buffer, size_t length, int64_t offset) {
        return preadFully(patchDescriptor, buffer, length, offset);
      },
      static_cast<uint64_t>(patchStat.st_size),
      [newFd](int, void* buffer, size_t length, int64_t offset) {
        return pwriteFully(newFd, buffer, length, offset);
      });
  if (!ok) {
    TNLog(kSyslaneLevelError, "patch_file", "patch failed\n");
    return -1;
  }
  return 0;
}
