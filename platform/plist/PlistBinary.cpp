// Binary property lists ("bplist00"): our own reader and writer.
//
// Layout: the magic, the objects, an offset table (one big-endian offset per
// object) and a 32-byte trailer naming the offset width, the reference width,
// the object count, the top object and where the offset table starts.
// The reader trusts none of it: every offset, count and width is checked
// against the file before use, and an object that (indirectly) contains
// itself is refused. Each string, data and container object is decoded once
// and shared wherever the file names it, but it is charged against the limits
// (objects, bytes, depth) at every place it is named, so that a small file
// naming one object many times still cannot stand for a huge tree.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "platform/foundation/Format.h"
#include "platform/plist/PlistArena.h"
#include "platform/plist/PlistCodecSupport.h"
#include "platform/plist/PlistSerialization.h"

using namespace plist_detail;
using plist_detail::TreeBuilder;

namespace {

// Decodes bytes into a PlistValue and encodes a PlistValue into bytes, each with an object made
// for one call. Decoding checks size, magic and trailer, then follows references down from the top
// object: read deals with limits, cycles and sharing, readObject chooses by marker, and containers
// come back to read for their contents. Encoding takes two passes: flatten numbers the objects and
// collects their references, which settles the reference width, and then objects, offset table and
// trailer are written in turn. Both directions stop at the first failure and then hand out no
// result.
constexpr char kMagic[] = "bplist00";
constexpr size_t kMagicSize = 8;
constexpr size_t kTrailerSize = 32;

// The high four bits tell the kind of object and the low four carry a width or a count. kNull,
// kFalse, kTrue, kFill and kDate are matched as whole bytes instead.
enum Marker : uint8_t {
  kNull = 0x00,
  kFalse = 0x08,
  kTrue = 0x09,
  kFill = 0x0F,
  kInt = 0x10,
  kReal = 0x20,
  kDate = 0x33,
  kData = 0x40,
  kASCII = 0x50,
  kUTF16 = 0x60,
  kUID = 0x80,
  kArray = 0xA0,
  kSet = 0xC0,
  kDict = 0xD0,
};

// Takes any width from 1 to 8, since the trailer may name odd ones: the three bytes 01 02 03 give
// 0x010203. memcpy lets p be unaligned, and the byte swaps rely on a little-endian host.
inline __attribute__((always_inline)) uint64_t readBE(const uint8_t* p, unsigned width) {
  switch (width) {
    case 1: return p[0];
    case 2: return uint64_t(p[0]) << 8 | p[1];
    case 4: {
      uint32_t v;
      memcpy(&v, p, 4);
      return __builtin_bswap32(v);
    }
    case 8: {
      uint64_t v;
      memcpy(&v, p, 8);
      return __builtin_bswap64(v);
    }
    default: {
      uint64_t v = 0;
      for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
      return v;
    }
  }
}

// The bits go through memcpy because reading an integer through a double pointer would break the
// aliasing rules.
double readDouble(const uint8_t* p) {
  uint64_t bits = readBE(p, 8);
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

// Serves one decode: finish spends the builder, so decode is not to be called twice. The bytes and
// the limits are held by pointer and reference and must outlive the reader. The nested read calls
// share the charges, the state of each object and the table of decoded nodes.
class BinaryReader {
 public:
  // The last initializer guesses the tree's size for the arena: three times the input below 1 MiB,
  // twice from there on. A wrong guess changes only how blocks are sized.
  BinaryReader(const uint8_t* bytes, size_t length, const PlistLimits& limits, TNErrorRef* error)
      : bytes_(bytes), length_(length), limits_(limits), error_(error),
        builder_(length < (1u << 20) ? length * 3 : length * 2) {}

  bool decode(PlistValue* out);

 private:
  // What a subtree adds up to wherever it is named: its objects, its bytes of
  // string and data, and how far it nests below its own top.
  struct Stats {
    // Starts at 1 for the object itself; addChild adds the contents.
    uint64_t objects = 1;
    uint64_t bytes = 0;
    uint32_t height = 0;
  };
  // A string, data or container object, decoded the first time it is named.
  // Strings and data are one object of no height; a container's own figures
  // are kept beside, in containers_.
  struct Shared {
    plist_detail::Node* node;
    uint64_t bytes;
    union {
      uint32_t hash;       // of a string, once it was a key
      uint32_t container;  // of a container: its figures in containers_
    };
    uint8_t type;
    bool hashed;
  };
  struct ContainerFigures {
    uint64_t objects;
    uint32_t height;
  };
  // Per object: not decoded yet, being decoded (its own contents are being
  // read), or decoded as shared_[state - kFirstShared].
  enum : uint32_t { kUnread = 0, kOnStack = 1, kFirstShared = 2 };

  bool fail(const std::string& message) { return failCorrupt(error_, message); }
  bool readTrailer();
  bool read(uint64_t index, unsigned depth, PlistValue* out, Stats* stats);
  bool readKey(uint64_t index, unsigned depth, PlistValue* out, Stats* stats, uint32_t* hash);
  bool readObject(uint64_t index, uint64_t offset, unsigned depth, PlistValue* out, Stats* stats);
  // The element count of a container, string or data object whose marker is
  // at `*pos`; leaves `*pos` at its first content byte.
  bool readCount(uint64_t* pos, uint64_t* count);
  bool readInteger(uint64_t pos, unsigned widthLog2, PlistValue* out);
  bool readArray(uint64_t pos, unsigned depth, PlistValue* out, Stats* stats);
  bool readDictionary(uint64_t pos, unsigned depth, PlistValue* out, Stats* stats);
  // Compares against what is left instead of adding first, so a huge n cannot wrap the sum. The
  // total never passes the limit, so the difference cannot wrap either: with a limit of 10 and 7
  // charged, 3 more pass and 4 fail.
  bool chargeObjects(uint64_t n) {
    if (n > limits_.maxObjects - decodedObjects_) return fail("Binary property list decodes to too many objects");
    decodedObjects_ += n;
    return true;
  }
  bool chargeBytes(uint64_t n) {
    if (n > limits_.maxDecodedBytes - decodedBytes_)
      return fail("Binary property list decodes to more data than the limit");
    decodedBytes_ += n;
    return true;
  }
  // Children of heights 0 and 2 give the parent a height of 3: the deepest child plus one level.
  static void addChild(Stats* parent, const Stats& child) {
    parent->objects += child.objects;
    parent->bytes += child.bytes;
    parent->height = std::max(parent->height, child.height + 1);
  }

  const uint8_t* bytes_;
  size_t length_;
  const PlistLimits& limits_;
  TNErrorRef* error_;
  TreeBuilder builder_;

  unsigned offsetSize_ = 0;
  unsigned refSize_ = 0;
  uint64_t objectCount_ = 0;
  uint64_t topObject_ = 0;
  uint64_t tableOffset_ = 0;  // objects end here
  // One entry per object of the file, sized by readTrailer once the count has been checked.
  std::vector<uint32_t> state_;
  std::vector<Shared> shared_;
  std::vector<ContainerFigures> containers_;
  uint64_t decodedObjects_ = 0;
  uint64_t decodedBytes_ = 0;
};

// The checks are ordered so that later ones can lean on earlier ones: the offset width is at least
// 1 before it divides, and the object count is at least 1 before 1 is taken from it.
bool BinaryReader::readTrailer() {
  // The least length is 8 + 1 + 32 = 41 bytes: magic, one byte of object, trailer. This also keeps
  // the subtractions of the trailer size below from wrapping.
  if (length_ < kMagicSize + 1 + kTrailerSize)
    return fail("Binary property list is too short");
  const uint8_t* t = bytes_ + length_ - kTrailerSize;
  // The widths sit in bytes 6 and 7 of the trailer, followed by three 8-byte numbers. The first
  // six bytes are not looked at.
  offsetSize_ = t[6];
  refSize_ = t[7];
  objectCount_ = readBE(t + 8, 8);
  topObject_ = readBE(t + 16, 8);
  tableOffset_ = readBE(t + 24, 8);
  if (offsetSize_ < 1 || offsetSize_ > 8) return fail("Binary property list has a bad offset width");
  if (refSize_ < 1 || refSize_ > 8) return fail("Binary property list has a bad reference width");
  if (objectCount_ < 1) return fail("Binary property list has no objects");
  if (objectCount_ > limits_.maxObjects) return fail("Binary property list has too many objects");
  if (topObject_ >= objectCount_) return fail("Binary property list's top object is out of range");
  const uint64_t tableEnd = length_ - kTrailerSize;
  if (tableOffset_ < kMagicSize + 1 || tableOffset_ > tableEnd)
    return fail("Binary property list's offset table is out of range");
  // Divides the room instead of multiplying the count, which could wrap: 100 bytes at width 3 hold
  // at most 33 offsets.
  if (objectCount_ > (tableEnd - tableOffset_) / offsetSize_)
    return fail("Binary property list's offset table runs into the trailer");
  // Widths too narrow for what they must address mean a damaged trailer.
  if (refSize_ < 8 && (objectCount_ - 1) >> (8 * refSize_) != 0)
    return fail("Binary property list's references are too narrow for its objects");
  // Objects lie before the table, so the largest offset is tableOffset_ - 1: a table at 256 still
  // works with 1-byte offsets (255 >> 8 is 0), one at 257 does not. Width 8 is left out because
  // shifting a 64-bit number by 64 is undefined.
  if (offsetSize_ < 8 && (tableOffset_ - 1) >> (8 * offsetSize_) != 0)
    return fail("Binary property list's offsets are too narrow for its size");
  // A state is a position in shared_ plus kFirstShared in 32 bits, so the count has to leave room
  // for that shift.
  if (objectCount_ > UINT32_MAX - kFirstShared) return fail("Binary property list has too many objects");
  state_.assign(objectCount_, kUnread);
  // Most objects of a real file are strings and containers; the file's size bounds the count.
  shared_.reserve(std::min<uint64_t>(objectCount_, 1u << 20));
  return true;
}

bool BinaryReader::decode(PlistValue* out) {
  if (length_ > limits_.maxInputBytes)
    return fail(TNFormat("Property list of %zu bytes is larger than the limit", length_));
  if (length_ < kMagicSize || memcmp(bytes_, kMagic, kMagicSize) != 0) {
    // Six matching bytes with other version digits get a message of their own that quotes the
    // version; unprintable bytes appear in hex.
    if (length_ >= kMagicSize && memcmp(bytes_, kMagic, 6) == 0) {
      std::string version;
      for (size_t i = 6; i < kMagicSize; ++i)
        version += isprint(bytes_[i]) ? std::string(1, char(bytes_[i])) : TNFormat("\\x%02x", unsigned(bytes_[i]));
      return fail(TNFormat("Not a binary property list this reader knows: version \"%s\" (only \"00\" is read)",
                           version));
    }
    return fail("Not a binary property list");
  }
  if (!readTrailer()) return false;
  PlistValue root;
  Stats stats;
  // The top object is at depth 0. On failure *out stays untouched, and the builder's destructor
  // frees whatever was built.
  if (!read(topObject_, 0, &root, &stats)) return false;
  *out = builder_.finish(std::move(root));
  return true;
}

// Gives the object of this number, decoding it or naming its node again. Its state goes from
// kUnread to kOnStack while its contents are read, then to its place in shared_, or back to
// kUnread for a scalar. *stats receives the figures of the whole subtree for the parent to add up.
bool BinaryReader::read(uint64_t index, unsigned depth, PlistValue* out, Stats* stats) {
  if (index >= objectCount_) return fail(TNFormat("Object reference %llu is out of range",
                                                  static_cast<unsigned long long>(index)));
  // Depth counts from 0, so a limit of 3 allows depths 0, 1 and 2.
  if (depth >= limits_.maxDepth) return fail("Property list nests too deeply");
  const uint32_t state = state_[index];
  if (state >= kFirstShared) {
    // Named before: the same node again, charged as if it were read again.
    const Shared& s = shared_[state - kFirstShared];
    // The default of one object and no height is already right for strings and data; containers
    // replace it below.
    Stats again;
    again.bytes = s.bytes;
    if (TreeBuilder::isContainerType(s.type)) {
      again.objects = containers_[s.container].objects;
      again.height = containers_[s.container].height;
    }
    // The subtree is not walked again, so its stored height stands in for the depth check. Height
    // 2 named at depth 3 reaches depth 5: a limit of 6 leaves 3 and passes, a limit of 5 leaves 2
    // and fails.
    if (again.height >= limits_.maxDepth - depth) return fail("Property list nests too deeply");
    if (!chargeObjects(again.objects) || !chargeBytes(again.bytes)) return false;
    *out = builder_.named(s.type, s.node);
    *stats = again;
    return true;
  }
  if (!chargeObjects(1)) return false;
  // The object is still being read further up the call stack; following it again would recurse
  // until the depth limit.
  if (state == kOnStack) return fail("Binary property list contains an object that contains itself");
  // This entry lies inside the file because readTrailer matched the count and width against the
  // table's room.
  uint64_t offset = readBE(bytes_ + tableOffset_ + index * offsetSize_, offsetSize_);
  // The marker byte has to come after the magic and before the table, so readObject may read it
  // without another check.
  if (offset < kMagicSize || offset >= tableOffset_)
    return fail(TNFormat("Object %llu has an offset out of range", static_cast<unsigned long long>(index)));
  state_[index] = kOnStack;
  *stats = Stats();
  if (!readObject(index, offset, depth, out, stats)) return false;
  if (TreeBuilder::namesNode(*out)) {
    // Numbered after readObject returns, because the contents append their own entries to shared_
    // first. The first object to finish gets state 0 + 2.
    state_[index] = static_cast<uint32_t>(shared_.size() + kFirstShared);
    Shared s;
    s.node = TreeBuilder::nodeOf(*out);
    s.bytes = stats->bytes;
    s.type = TreeBuilder::typeOf(*out);
    s.hashed = false;
    // Has to come before container is set: the two share a union, and the reverse order would wipe
    // the container's number.
    s.hash = 0;
    if (TreeBuilder::isContainerType(s.type)) {
      s.container = static_cast<uint32_t>(containers_.size());
      containers_.push_back(ContainerFigures{stats->objects, stats->height});
    }
    shared_.push_back(s);
  } else {
    state_[index] = kUnread;  // scalars are read again where named again
  }
  return true;
}

// Reads the key as any other object and keeps its hash in the shared entry, so a key string named
// by many dictionaries is hashed once.
bool BinaryReader::readKey(uint64_t index, unsigned depth, PlistValue* out, Stats* stats, uint32_t* hash) {
  if (!read(index, depth, out, stats)) return false;
  const std::string* key = static_cast<const PlistValue*>(out)->string();
  if (!key) return fail(TNFormat("Dictionary key is not a string but a %s", out->typeName()));
  // Past the check above the key is a string, and strings have nodes, so the state is a place in
  // shared_ and the subtraction cannot wrap.
  Shared& s = shared_[state_[index] - kFirstShared];
  if (!s.hashed) {
    s.hash = keyHash(*key);
    s.hashed = true;
  }
  *hash = s.hash;
  return true;
}

// Low bits of 0 to 14 are the count itself; 15 means that an integer object with the count
// follows. The bytes 5F 10 14 give a count of 20 and move *pos on by three. The count is not
// checked here against the content, so each caller compares it with the room that is left.
bool BinaryReader::readCount(uint64_t* pos, uint64_t* count) {
  uint8_t low = bytes_[*pos] & 0x0F;
  *pos += 1;
  if (low != 0x0F) {
    *count = low;
    return true;
  }
  if (*pos >= tableOffset_) return fail("Object's length runs past the objects");
  uint8_t marker = bytes_[*pos];
  if ((marker & 0xF0) != kInt || (marker & 0x0F) > 3) return fail("Object's length is not an integer");
  unsigned width = 1u << (marker & 0x0F);
  // *pos is below tableOffset_ here, so taking off one more for the integer's marker cannot wrap.
  if (width > tableOffset_ - *pos - 1) return fail("Object's length runs past the objects");
  *count = readBE(bytes_ + *pos + 1, width);
  *pos += 1 + width;
  return true;
}

// pos is the byte after the marker, and widthLog2 is the marker's low four bits: 0 to 4 stand for
// 1, 2, 4, 8 and 16 bytes. With the marker right before the table no room is left, and every width
// fails.
bool BinaryReader::readInteger(uint64_t pos, unsigned widthLog2, PlistValue* out) {
  if (widthLog2 > 4) return fail("Integer of an unknown width");
  unsigned width = 1u << widthLog2;
  if (width > tableOffset_ - pos) return fail("Integer runs past the objects");
  if (width <= 4) {  // 1, 2 and 4 bytes are unsigned
    *out = PlistValue(PlistInteger{readBE(bytes_ + pos, width), false});
    return true;
  }
  if (width == 8) {  // 8 bytes are signed
    *out = PlistValue(PlistInteger{readBE(bytes_ + pos, 8), false});
    return true;
  }
  // 16 bytes, signed: the unsigned 64-bit range, or a sign-extended negative value.
  uint64_t high = readBE(bytes_ + pos, 8);
  uint64_t low = readBE(bytes_ + pos + 8, 8);
  // The flag tells a large unsigned value from a negative one with the same bits: all ones in the
  // low half are 2^64 - 1 here but -1 in the branch below.
  if (high == 0) {
    *out = PlistValue(PlistInteger{low, low > static_cast<uint64_t>(INT64_MAX)});
    return true;
  }
  // The low half needs its top bit set as well. Without that test a number below the signed 64-bit
  // range, such as all ones followed by a zero half, would lose its sign.
  if (high == UINT64_MAX && low > static_cast<uint64_t>(INT64_MAX)) {
    *out = PlistValue(PlistInteger{low, false});
    return true;
  }
  return fail("Integer does not fit in 64 bits");
}

bool BinaryReader::readArray(uint64_t pos, unsigned depth, PlistValue* out, Stats* stats) {
  uint64_t count;
  if (!readCount(&pos, &count)) return false;
  // Bounds the count by the references that fit: 10 bytes left at width 2 hold at most 5.
  if (count > (tableOffset_ - pos) / refSize_) return fail("Array runs past the objects");
  // Every element is an object: more than the limit leaves room for cannot be read.
  if (count > limits_.maxObjects - decodedObjects_)
    return fail("Binary property list decodes to too many objects");
  PlistArray* array = builder_.newArray(out);
  // Comes after both checks, so a forged count is refused before memory is asked for it.
  array->reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    // The element is decoded in place. Its address holds through the recursion because an array
    // within itself is refused, so no nested call appends to this one.
    array->emplace_back();
    Stats child;
    if (!read(readBE(bytes_ + pos + i * refSize_, refSize_), depth + 1, &array->back(), &child)) return false;
    addChild(stats, child);
  }
  return true;
}

// All key references come first, then all value references: with 3 pairs at width 1, key i is
// named at pos + i and its value at pos + 3 + i. The dictionary node is made after its contents,
// from the finished draft.
bool BinaryReader::readDictionary(uint64_t pos, unsigned depth, PlistValue* out, Stats* stats) {
  uint64_t count;
  if (!readCount(&pos, &count)) return false;
  if (count > (tableOffset_ - pos) / refSize_ / 2) return fail("Dictionary runs past the objects");
  // Every pair names two objects: more pairs than the limit leaves room for cannot be read.
  if (count > (limits_.maxObjects - decodedObjects_) / 2)
    return fail("Binary property list decodes to too many objects");
  TreeBuilder::DictionaryDraft draft;
  builder_.beginDictionary(&draft, count);
  const uint64_t valuesAt = pos + count * refSize_;
  for (uint64_t i = 0; i < count; ++i) {
    PlistValue key, value;
    Stats keyStats, valueStats;
    uint32_t hash = 0;
    if (!readKey(readBE(bytes_ + pos + i * refSize_, refSize_), depth + 1, &key, &keyStats, &hash)) return false;
    if (!read(readBE(bytes_ + valuesAt + i * refSize_, refSize_), depth + 1, &value, &valueStats)) return false;
    // Figures of repeated keys and their values count too, although the draft keeps one pair per
    // key; this matches what read has charged.
    addChild(stats, keyStats);
    addChild(stats, valueStats);
    builder_.add(&draft, std::move(key), std::move(value), hash);
  }
  *out = builder_.finishDictionary(&draft);
  return true;
}

// pos is the marker's position, already checked by read. Cases with content compare its size with
// tableOffset_ before reading it. Those with a count pass pos on unchanged, because readCount
// starts at the marker.
bool BinaryReader::readObject(uint64_t index, uint64_t pos, unsigned depth, PlistValue* out, Stats* stats) {
  const uint8_t marker = bytes_[pos];
  const uint8_t low = marker & 0x0F;
  switch (marker & 0xF0) {
    case 0x00:
      if (marker == kFalse || marker == kTrue) {
        *out = PlistValue(marker == kTrue);
        return true;
      }
      if (marker == kNull) return fail("Binary property list holds a null object");
      if (marker == kFill) return fail("Binary property list holds a fill byte as an object");
      break;
    case kInt:
      return readInteger(pos + 1, low, out);
    case kReal: {
      // The low bits are again the power of two: 2 is a 4-byte float, 3 an 8-byte double. Widening
      // the float to a double keeps its value exactly.
      if (low == 2) {
        if (4 > tableOffset_ - pos - 1) return fail("Real runs past the objects");
        uint32_t bits = static_cast<uint32_t>(readBE(bytes_ + pos + 1, 4));
        float f;
        memcpy(&f, &bits, sizeof f);
        *out = PlistValue(static_cast<double>(f));
        return true;
      }
      if (low == 3) {
        if (8 > tableOffset_ - pos - 1) return fail("Real runs past the objects");
        *out = PlistValue(readDouble(bytes_ + pos + 1));
        return true;
      }
      return fail("Real of an unknown width");
    }
    case 0x30:
      // Other low bits leave the switch and end in the unknown-marker error.
      if (marker != kDate) break;
      if (8 > tableOffset_ - pos - 1) return fail("Date runs past the objects");
      *out = PlistValue(PlistDate{readDouble(bytes_ + pos + 1)});
      return true;
    case kData: {
      uint64_t count;
      if (!readCount(&pos, &count)) return false;
      if (count > tableOffset_ - pos) return fail("Data runs past the objects");
      // Charged before the copy, so data beyond the limit never gets a node.
      if (!chargeBytes(count)) return false;
      stats->bytes = count;
      *out = builder_.data(bytes_ + pos, count);
      return true;
    }
    case kASCII: {
      uint64_t count;
      if (!readCount(&pos, &count)) return false;
      if (count > tableOffset_ - pos) return fail("String runs past the objects");
      if (!chargeBytes(count)) return false;
      std::string_view s(reinterpret_cast<const char*>(bytes_ + pos), count);
      if (!isASCII(s)) return fail("ASCII string holds a byte above 0x7F");
      stats->bytes = count;
      *out = builder_.string(s);
      return true;
    }
    case kUTF16: {
      uint64_t count;
      if (!readCount(&pos, &count)) return false;
      // The count is in UTF-16 units of two bytes each, not in bytes or characters.
      if (count > (tableOffset_ - pos) / 2) return fail("String runs past the objects");
      // A surrogate pair becomes 4 bytes, less than the 6 charged for its two units. The product
      // cannot wrap, since the count is at most half the room in the file. The same figure goes
      // into stats, so naming the string again costs as much as the first time.
      if (!chargeBytes(count * 3)) return false;  // worst case of UTF-8 per unit
      stats->bytes = count * 3;
      if (!utf16BEToUTF8(bytes_ + pos, count, builder_.newString(out))) return fail("String holds malformed UTF-16");
      return true;
    }
    case kUID:
      return fail("Binary property list holds a UID object, which is not supported");
    case kArray:
      return readArray(pos, depth, out, stats);
    case kSet:
      return fail("Binary property list holds a set, which is not supported");
    case kDict:
      return readDictionary(pos, depth, out, stats);
    default:
      break;
  }
  return fail(TNFormat("Object %llu has an unknown marker 0x%02x", static_cast<unsigned long long>(index),
                       static_cast<unsigned>(marker)));
}

// ---- writer ----

unsigned widthFor(uint64_t maxValue) {
  // Picks the smallest of the widths 1, 2, 4 and 8 that holds the value: 255 gives 1, 256 gives 2,
  // 65536 gives 4.
  if (maxValue <= 0xFF) return 1;
  if (maxValue <= 0xFFFF) return 2;
  if (maxValue <= 0xFFFFFFFFu) return 4;
  return 8;
}

class BinaryWriter {
 public:
  BinaryWriter(PlistData* out, TNErrorRef* error) : out_(out), error_(error) {}
  bool encode(const PlistValue& top);

 private:
  // One object of the output: a value, or a dictionary key's string.
  struct Object {
    const PlistValue* value;
    // Set for a string in either role and null for other objects, so writeObject tests it before
    // it looks at value.
    const std::string* key;
    size_t refStart;  // into refs_, for containers
  };

  bool flatten(const PlistValue& v, unsigned depth, uint64_t* index);
  uint64_t flattenString(const std::string* s, const PlistValue* v);
  bool writeObject(const Object& o);
  bool writeString(const std::string& s);
  void writeLength(uint8_t marker, uint64_t n);
  // Writes the highest byte first: 0x0102 at width 2 gives 01, then 02. The loop tests i before
  // lowering it, which lets an unsigned counter stop at 0.
  void writeBE(uint64_t v, unsigned width) {
    for (unsigned i = width; i-- > 0;) out_->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void put(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out_->insert(out_->end(), b, b + n);
  }

  PlistData* out_;
  TNErrorRef* error_;
  std::vector<Object> objects_;
  std::vector<uint64_t> refs_;
  // Equal strings are written once: the first few are found along a short
  // list (a small list has a handful of keys and values, not worth a table),
  // the rest in a table.
  static constexpr size_t kListedStrings = 16;
  std::vector<std::pair<std::string_view, uint64_t>> fewStrings_;
  std::unordered_map<std::string_view, uint64_t> strings_;
  // The object numbers of false and true, -1 until first met, so each is written at most once.
  int64_t boolIndex_[2] = {-1, -1};
  unsigned refSize_ = 1;
  std::u16string utf16_;
};

uint64_t BinaryWriter::flattenString(const std::string* s, const PlistValue* v) {
  const std::string_view text(*s);
  if (strings_.empty()) {
    for (const auto& [listed, index] : fewStrings_)
      if (listed == text) return index;
    if (fewStrings_.size() < kListedStrings) {
      fewStrings_.emplace_back(text, objects_.size());
      objects_.push_back(Object{v, s, 0});
      return fewStrings_.back().second;
    }
    for (const auto& [listed, index] : fewStrings_) strings_.emplace(listed, index);
  }
  auto [it, inserted] = strings_.emplace(text, objects_.size());
  if (inserted) objects_.push_back(Object{v, s, 0});
  return it->second;
}

// Objects are numbered depth first, each container before its contents and a
// dictionary's keys before its values.
bool BinaryWriter::flatten(const PlistValue& v, unsigned depth, uint64_t* index) {
  switch (v.type()) {
    case PlistValue::Type::Null:
      return failUnencodable(error_, "Property lists cannot hold a null value");
    case PlistValue::Type::String:
      *index = flattenString(v.string(), &v);
      return true;
    case PlistValue::Type::Boolean: {
      int64_t& slot = boolIndex_[v.boolValue() ? 1 : 0];
      if (slot < 0) {
        slot = static_cast<int64_t>(objects_.size());
        objects_.push_back(Object{&v, nullptr, 0});
      }
      *index = static_cast<uint64_t>(slot);
      return true;
    }
    case PlistValue::Type::Array: {
      *index = objects_.size();
      const PlistArray& a = *v.array();
      const size_t start = refs_.size();
      objects_.push_back(Object{&v, nullptr, start});
      // Claims the whole run before recursing, so that nested runs land behind it. For [1, [2, 3]]
      // the outer run takes places 0 and 1, the inner one 2 and 3, and refs_ ends up as 1, 2, 3,
      // 4.
      refs_.resize(start + a.size());
      for (size_t i = 0; i < a.size(); ++i) {
        // A local, since the nested call may enlarge refs_ and move it, which would leave a
        // pointer into it dangling.
        uint64_t child;
        if (!flatten(a[i], depth + 1, &child)) return false;
        refs_[start + i] = child;
      }
      return true;
    }
    case PlistValue::Type::Dictionary: {
      *index = objects_.size();
      const PlistDictionary& d = *v.dictionary();
      const size_t start = refs_.size();
      objects_.push_back(Object{&v, nullptr, start});
      refs_.resize(start + 2 * d.size());
      // Runs over the keys from 0 to n and goes on over the values to 2n, which gives the order
      // the file needs.
      size_t i = 0;
      for (const auto& entry : d) refs_[start + i++] = flattenString(&entry.first, nullptr);
      for (const auto& entry : d) {
        uint64_t child;
        if (!flatten(entry.second, depth + 1, &child)) return false;
        refs_[start + i++] = child;
      }
      return true;
    }
    // Numbers, dates and data get a new object at each place, even when equal to an earlier one.
    default:
      *index = objects_.size();
      objects_.push_back(Object{&v, nullptr, 0});
      return true;
  }
}

// Counts up to 14 fit into the marker; 15 cannot, because those bits announce a separate integer.
// An ASCII string of 300 bytes starts with 5F 11 01 2C.
void BinaryWriter::writeLength(uint8_t marker, uint64_t n) {
  if (n < 15) {
    out_->push_back(static_cast<uint8_t>(marker | n));
    return;
  }
  out_->push_back(static_cast<uint8_t>(marker | 0x0F));
  unsigned width = widthFor(n);
  out_->push_back(static_cast<uint8_t>(kInt | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
  writeBE(n, width);
}

// ASCII takes one byte per character; anything else becomes UTF-16, and its length is given in
// units, so a surrogate pair counts as two.
bool BinaryWriter::writeString(const std::string& s) {
  if (isASCII(s)) {
    writeLength(kASCII, s.size());
    put(s.data(), s.size());
    return true;
  }
  // The buffer is a member so that its memory is reused from one string to the next; it has to be
  // emptied because the conversion appends.
  utf16_.clear();
  if (!appendUTF16(s, &utf16_)) return failUnencodable(error_, "String is not valid UTF-8");
  writeLength(kUTF16, utf16_.size());
  for (char16_t u : utf16_) writeBE(u, 2);
  return true;
}

bool BinaryWriter::writeObject(const Object& o) {
  if (o.key) return writeString(*o.key);
  const PlistValue& v = *o.value;
  switch (v.type()) {
    case PlistValue::Type::Boolean:
      out_->push_back(v.boolValue() ? kTrue : kFalse);
      return true;
    case PlistValue::Type::Integer: {
      const PlistInteger& i = *v.integer();
      if (i.isAboveInt64Max()) {  // 16 bytes, signed: the high half is zero
        out_->push_back(kInt | 4);
        writeBE(0, 8);
        writeBE(i.bits, 8);
      } else if (i.signedValue() < 0) {
        // Negative numbers take 8 bytes because shorter ones are read as unsigned: -1 in one byte
        // would come back as 255.
        out_->push_back(kInt | 3);
        writeBE(i.bits, 8);
      } else {
        // The marker holds the power of two and not the width itself: 300 needs two bytes, so
        // marker 0x11 is followed by 01 2C.
        unsigned width = widthFor(i.bits);
        // 8-byte integers are signed, so values above 2^32 still fit.
        out_->push_back(static_cast<uint8_t>(kInt | (width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3)));
        writeBE(i.bits, width);
      }
      return true;
    }
    case PlistValue::Type::Real: {
      double d = v.doubleValue();
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      out_->push_back(kReal | 3);
      writeBE(bits, 8);
      return true;
    }
    case PlistValue::Type::Date: {
      double d = v.date()->seconds;
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      out_->push_back(kDate);
      writeBE(bits, 8);
      return true;
    }
    case PlistValue::Type::Data:
      writeLength(kData, v.data()->size());
      put(v.data()->data(), v.data()->size());
      return true;
    case PlistValue::Type::String:
      return writeString(*v.string());
    case PlistValue::Type::Array: {
      size_t n = v.array()->size();
      writeLength(kArray, n);
      for (size_t i = 0; i < n; ++i) writeBE(refs_[o.refStart + i], refSize_);
      return true;
    }
    case PlistValue::Type::Dictionary: {
      size_t n = v.dictionary()->size();
      writeLength(kDict, n);
      // flatten has laid the run out as keys, then values, so it is copied straight through.
      for (size_t i = 0; i < 2 * n; ++i) writeBE(refs_[o.refStart + i], refSize_);
      return true;
    }
    case PlistValue::Type::Null:
      break;
  }
  return failUnencodable(error_, "Property lists cannot hold a null value");
}

bool BinaryWriter::encode(const PlistValue& top) {
  // Room for a small list at once, rather than growing step by step.
  objects_.reserve(kListedStrings);
  refs_.reserve(kListedStrings);
  fewStrings_.reserve(kListedStrings);
  uint64_t topIndex = 0;
  if (!flatten(top, 0, &topIndex)) return false;
  refSize_ = widthFor(objects_.size() - 1);
  out_->clear();
  out_->reserve(64 + objects_.size() * 12 + refs_.size() * refSize_);
  put(kMagic, kMagicSize);
  std::vector<uint64_t> offsets;
  offsets.reserve(objects_.size());
  for (const Object& o : objects_) {
    offsets.push_back(out_->size());
    if (!writeObject(o)) return false;
  }
  const uint64_t tableOffset = out_->size();
  const unsigned offsetSize = widthFor(tableOffset);
  for (uint64_t off : offsets) writeBE(off, offsetSize);
  const uint8_t trailerHead[6] = {0, 0, 0, 0, 0, 0};
  put(trailerHead, sizeof trailerHead);
  out_->push_back(static_cast<uint8_t>(offsetSize));
  out_->push_back(static_cast<uint8_t>(refSize_));
  writeBE(objects_.size(), 8);
  writeBE(topIndex, 8);
  writeBE(tableOffset, 8);
  return true;
}

}  // namespace

// The value outlives both reader and input: finish gave it the arena, and strings and data were
// copied out of the bytes.
std::optional<PlistValue> PlistDecodeBinary(const uint8_t* bytes, size_t length, TNErrorRef* error,
                                            const PlistLimits& limits) {
  BinaryReader reader(bytes, length, limits, error);
  PlistValue value;
  if (!reader.decode(&value)) return std::nullopt;
  return value;
}

// Encodes into a local buffer, so a failure halfway leaves *out as it was.
bool PlistEncodeBinary(const PlistValue& value, PlistData* out, TNErrorRef* error) {
  PlistData bytes;
  BinaryWriter writer(&bytes, error);
  if (!writer.encode(value)) return false;
  *out = std::move(bytes);
  return true;
}
