// The property-list value type: shared nodes and copy on change, the
// dictionary's slots and hash index, equality and the "%@" description.
#include "platform/plist/PlistValue.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>

#include "platform/plist/PlistArena.h"
#include "platform/plist/PlistDictionaryIndex.h"

using plist_detail::ArrayNode;
using plist_detail::DataNode;
using plist_detail::DictionaryNode;
using plist_detail::kNodeUnshareable;
using plist_detail::keyHash;
using plist_detail::Node;
using plist_detail::StringNode;

namespace {
// Dictionaries up to this size are searched; larger ones keep a hash index.
constexpr uint32_t kIndexThreshold = 16;

// Implements a tree value whose strings, data, arrays and dictionaries sit in nodes that copies
// can share. retainCopy and release keep the ownership count, and makeUniqueSlow gives a value a
// heap node of its own before it is changed. A dictionary keeps its slots in insertion order,
// searches them one by one while small and through a hash index when larger, and may borrow slots
// that it copies before changing them. Equality and the description walk the tree recursively.
const std::string& keyOf(const PlistValue& key) { return *key.string(); }
}  // namespace

PlistDate PlistDate::now() {
  using namespace std::chrono;
  // The system clock counts from 1970, so the offset is subtracted to reach the epoch that
  // PlistDate uses.
  double unix = duration<double>(system_clock::now().time_since_epoch()).count();
  return PlistDate{unix - kUnixOffset};
}

// ---- dictionary ----

PlistDictionary::PlistDictionary(std::initializer_list<Entry> entries) {
  reserve(entries.size());
  // Going through set makes a repeated key keep its first place and take its last value.
  for (const auto& e : entries) set(e.first, e.second);
}

PlistDictionary::PlistDictionary(const PlistDictionary& other) { copyFrom(other); }

PlistDictionary::PlistDictionary(PlistDictionary&& other) noexcept {
  // Borrowed slots are not this object's to pass on, so a move from them is a copy and leaves the
  // source as it was.
  if (other.external_) {
    copyFrom(other);
    return;
  }
  slots_ = other.slots_;
  size_ = other.size_;
  capacity_ = other.capacity_;
  index_ = other.index_;
  // Both objects would otherwise free the same blocks.
  other.slots_ = nullptr;
  other.size_ = other.capacity_ = 0;
  other.index_ = nullptr;
}

PlistDictionary& PlistDictionary::operator=(const PlistDictionary& other) {
  if (this != &other) {
    // Copying first leaves this dictionary unchanged if the copy throws.
    PlistDictionary copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PlistDictionary& PlistDictionary::operator=(PlistDictionary&& other) noexcept {
  if (this == &other) return *this;
  // The source may sit inside one of this dictionary's own values. Its content has to be taken out
  // before releaseStorage destroys them.
  PlistDictionary taken(std::move(other));
  releaseStorage();
  slots_ = taken.slots_;
  size_ = taken.size_;
  capacity_ = taken.capacity_;
  index_ = taken.index_;
  taken.slots_ = nullptr;
  taken.size_ = taken.capacity_ = 0;
  taken.index_ = nullptr;
  return *this;
}

PlistDictionary::~PlistDictionary() { releaseStorage(); }

void PlistDictionary::releaseStorage() {
  // Borrowed slots and their index are only forgotten here; destroying and freeing them is left to
  // whoever lent them.
  if (!external_) {
    for (uint32_t i = 0; i < size_; ++i) slots_[i].~Slot();
    ::operator delete(slots_);
    ::operator delete(index_);
  }
  slots_ = nullptr;
  size_ = capacity_ = 0;
  index_ = nullptr;
  external_ = false;
}

void PlistDictionary::copyFrom(const PlistDictionary& other) {
  // Expects this dictionary to be empty, since the pointers are overwritten without being freed.
  // An empty source allocates nothing.
  if (other.size_ == 0) return;
  slots_ = static_cast<Slot*>(::operator new(size_t(other.size_) * sizeof(Slot)));
  capacity_ = other.size_;
  for (uint32_t i = 0; i < other.size_; ++i) new (slots_ + i) Slot(other.slots_[i]);
  size_ = other.size_;
  if (other.index_) {
    // Same slots in the same places: the index carries over as it is.
    size_t bytes = Index::bytesFor(other.index_->capacity());
    index_ = static_cast<Index*>(::operator new(bytes));
    memcpy(static_cast<void*>(index_), other.index_, bytes);
  }
}

void PlistDictionary::ensureOwnStorage() {
  if (external_) {
    // copyFrom allocates a block of its own, so the copy is owned, and the move drops the borrowed
    // pointers. Slot numbers stay the same, but addresses of slots taken earlier no longer belong
    // to this dictionary.
    PlistDictionary copy(*this);
    *this = std::move(copy);
  }
}

void PlistDictionary::grow(uint32_t minimum) {
  // Doubling keeps repeated additions cheap: capacity goes 0, 4, 8, 16, unless the caller asks for
  // more.
  uint32_t capacity = std::max<uint32_t>({minimum, capacity_ * 2, 4});
  Slot* slots = static_cast<Slot*>(::operator new(size_t(capacity) * sizeof(Slot)));
  for (uint32_t i = 0; i < size_; ++i) {
    // The new block is raw memory, so each slot is constructed there and the old one destroyed. An
    // index stays valid because it stores slot numbers and not addresses.
    new (slots + i) Slot(std::move(slots_[i]));
    slots_[i].~Slot();
  }
  ::operator delete(slots_);
  slots_ = slots;
  capacity_ = capacity;
}

void PlistDictionary::reserve(size_t capacity) {
  ensureOwnStorage();
  // Only a hint: smaller requests never shrink the block, and those beyond 32 bits are ignored.
  if (capacity > capacity_ && capacity <= UINT32_MAX) grow(static_cast<uint32_t>(capacity));
}

uint32_t PlistDictionary::position(std::string_view key) const {
  if (index_) {
    uint32_t at = index_->find(slots_, key, keyHash(key));
    // Both search paths report a missing key as size_, so the index's own marker is translated.
    return at == Index::kEmpty ? size_ : at;
  }
  for (uint32_t i = 0; i < size_; ++i) {
    const std::string& k = keyOf(slots_[i].key);
    if (k.size() == key.size() && memcmp(k.data(), key.data(), key.size()) == 0) return i;
  }
  return size_;
}

const PlistValue* PlistDictionary::find(std::string_view key) const {
  uint32_t at = position(key);
  return at == size_ ? nullptr : &slots_[at].value;
}

PlistValue* PlistDictionary::find(std::string_view key) {
  uint32_t at = position(key);
  if (at == size_) return nullptr;
  // The caller may write through the result, so borrowed slots are copied first. The copy keeps
  // the order, so the position found above still holds, and a missing key costs no copy.
  ensureOwnStorage();
  return &slots_[at].value;
}

void PlistDictionary::reindex() {
  ::operator delete(index_);
  index_ = nullptr;
  // At 16 keys or fewer there is no index, so a dictionary that shrinks goes back to the linear
  // search.
  if (size_ <= kIndexThreshold) return;
  // For 17 keys this asks for room for 34, which gives 128 entries; the next rebuild comes with
  // the 65th key.
  uint32_t capacity = Index::capacityFor(size_ * 2);  // room to grow before the next rebuild
  index_ = static_cast<Index*>(::operator new(Index::bytesFor(capacity)));
  index_->init(capacity);
  for (uint32_t i = 0; i < size_; ++i) index_->insert(keyHash(keyOf(slots_[i].key)), i);
}

void PlistDictionary::set(std::string key, PlistValue value) {
  ensureOwnStorage();
  const uint32_t hash = keyHash(key);
  uint32_t at = index_ ? index_->find(slots_, key, hash) : position(key);
  // The index reports a missing key as kEmpty and the linear search as size_, so both are tested.
  if (at != Index::kEmpty && at != size_) {
    slots_[at].value = std::move(value);
    return;
  }
  if (size_ == capacity_) grow(size_ + 1);
  new (slots_ + size_) Slot{PlistValue(std::move(key)), std::move(value)};
  ++size_;
  if (size_ <= kIndexThreshold) return;
  // size_ already counts the new slot. A rebuild therefore includes it, and only an index with
  // room left needs the single insert. Staying at most half full also guarantees that a probe for
  // a missing key reaches a free entry and stops.
  if (!index_ || index_->fullFor(size_))
    reindex();
  else
    index_->insert(hash, size_ - 1);
}

bool PlistDictionary::remove(std::string_view key) {
  uint32_t at = position(key);
  if (at == size_) return false;
  ensureOwnStorage();
  // Moving the later slots down keeps the insertion order, at a cost linear in their number.
  for (uint32_t i = at; i + 1 < size_; ++i) slots_[i] = std::move(slots_[i + 1]);
  slots_[--size_].~Slot();
  // Every slot after the removed one has a new number, so the old index entries would point at the
  // wrong keys.
  if (index_) reindex();
  return true;
}

void PlistDictionary::clear() {
  // Borrowed storage is given up entirely, while an owned block keeps its capacity for reuse.
  if (external_) {
    releaseStorage();
    return;
  }
  for (uint32_t i = 0; i < size_; ++i) slots_[i].~Slot();
  size_ = 0;
  ::operator delete(index_);
  index_ = nullptr;
}

// Borrows the slots and removes repeated keys in place, changing the lender's array. hashes[i]
// must belong to slots[i], and equal keys need equal hashes or a repeat goes unnoticed. The count
// must stay within kIndexThreshold: that keeps the 32-entry table at most half full, so probing
// ends, and matches the dictionary having no index.
void PlistDictionary::adoptSmall(Slot* slots, uint32_t count, const uint32_t* hashes) {
  releaseStorage();
  external_ = true;
  slots_ = slots;
  capacity_ = count;
  // Repeats are found through a small hash table on the stack.
  constexpr uint32_t kMask = 2 * kIndexThreshold - 1;
  Index::Entry table[kMask + 1];
  for (Index::Entry& e : table) e = Index::Entry{0, Index::kEmpty};
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string& key = keyOf(slots[i].key);
    const uint32_t hash = hashes[i];
    uint32_t at = hash & kMask;
    bool repeated = false;
    for (; table[at].slot != Index::kEmpty; at = (at + 1) & kMask) {
      if (table[at].hash == hash && keyOf(slots[table[at].slot].key) == key) {
        // The last value wins in the place of the first, as it does with set.
        slots[table[at].slot].value = std::move(slots[i].value);
        repeated = true;
        break;
      }
    }
    if (repeated) continue;
    // The entry records the place after compaction. With keys a, b, a, c the third slot only hands
    // its value to slot 0, and c moves from slot 3 to slot 2, leaving a size of 3.
    table[at] = Index::Entry{hash, kept};
    if (kept != i) slots[kept] = std::move(slots[i]);
    ++kept;
  }
  size_ = kept;
}

// Borrows slots with a ready index and checks neither. The caller must have removed repeated keys
// and built the index over exactly these slots.
void PlistDictionary::adoptIndexed(Slot* slots, uint32_t count, uint32_t capacity, Index* index) {
  releaseStorage();
  external_ = true;
  slots_ = slots;
  size_ = count;
  capacity_ = capacity;
  // Small dictionaries run without an index even when one is passed, which keeps the same
  // threshold as reindex.
  index_ = count > kIndexThreshold ? index : nullptr;
}

const std::string* PlistDictionary::string(std::string_view key) const {
  const PlistValue* v = find(key);
  return v ? v->string() : nullptr;
}
const PlistDictionary* PlistDictionary::dictionary(std::string_view key) const {
  const PlistValue* v = find(key);
  return v ? v->dictionary() : nullptr;
}
const PlistArray* PlistDictionary::array(std::string_view key) const {
  const PlistValue* v = find(key);
  return v ? v->array() : nullptr;
}
const PlistData* PlistDictionary::data(std::string_view key) const {
  const PlistValue* v = find(key);
  return v ? v->data() : nullptr;
}

std::vector<std::string> PlistDictionary::keys() const {
  std::vector<std::string> out;
  out.reserve(size_);
  // The keys are copies in slot order, so they outlive later changes to the dictionary.
  for (uint32_t i = 0; i < size_; ++i) out.push_back(keyOf(slots_[i].key));
  return out;
}

// Order does not matter. Keys are distinct within a dictionary, so equal sizes and a match for
// each key here leave no extra key on the other side.
bool PlistDictionary::operator==(const PlistDictionary& other) const {
  if (size_ != other.size_) return false;
  for (uint32_t i = 0; i < size_; ++i) {
    const PlistValue* o = other.find(keyOf(slots_[i].key));
    if (!o || !(*o == slots_[i].value)) return false;
  }
  return true;
}

// Stricter than ==: the keys must stand in the same order, and the values must be identical in
// type too.
bool PlistDictionary::isIdenticalTo(const PlistDictionary& other) const {
  if (size_ != other.size_) return false;
  for (uint32_t i = 0; i < size_; ++i) {
    if (keyOf(slots_[i].key) != keyOf(other.slots_[i].key) || !slots_[i].value.isIdenticalTo(other.slots_[i].value))
      return false;
  }
  return true;
}

// ---- value ----

Node* PlistValue::cloneNode(uint8_t type, const Node* node) {
  // Only the content is copied, so the new node does not inherit the flags of the old one. The
  // type must be one of the four node kinds, as anything else is treated as a dictionary.
  switch (type) {
    case kString: {
      auto* copy = new StringNode();
      copy->value = static_cast<const StringNode*>(node)->value;
      return copy;
    }
    case kData: {
      auto* copy = new DataNode();
      copy->value = static_cast<const DataNode*>(node)->value;
      return copy;
    }
    case kArray: {
      auto* copy = new ArrayNode();
      copy->value = static_cast<const ArrayNode*>(node)->value;
      return copy;
    }
    default: {
      auto* copy = new DictionaryNode();
      copy->value = static_cast<const DictionaryNode*>(node)->value;
      return copy;
    }
  }
}

void PlistValue::adoptString(std::string s) {
  auto* node = new StringNode();
  node->value = std::move(s);
  adoptNode(kString, node);
}

PlistValue::PlistValue(PlistData d) {
  auto* node = new DataNode();
  node->value = std::move(d);
  adoptNode(kData, node);
}

PlistValue::PlistValue(PlistArray a) {
  auto* node = new ArrayNode();
  node->value = std::move(a);
  adoptNode(kArray, node);
}

PlistValue::PlistValue(PlistDictionary d) {
  auto* node = new DictionaryNode();
  node->value = std::move(d);
  adoptNode(kDictionary, node);
}

PlistValue& PlistValue::operator=(const PlistValue& other) {
  if (this != &other) {
    // The source may be an element inside this value's own tree, so it is copied before the old
    // content is let go.
    PlistValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void PlistValue::retainCopy() {
  if (hold_ == kHeap) {
    Node* node = p_.ref.node;
    // makeUniqueSlow marks a node that its owner is free to change in place. Sharing it could make
    // a later change show up in the copy, so the copy gets its own node. An unmarked node only
    // gains a reference, which needs no ordering because the source already keeps it alive.
    if (node->flags & kNodeUnshareable)
      p_.ref.node = cloneNode(type_, node);
    else
      node->refs.fetch_add(1, std::memory_order_relaxed);
  } else {
    // Arena nodes are not counted one by one; a reference keeps the whole arena alive.
    p_.ref.arena->retain();
    // The value now owes the arena one release, and kArena is the state in which release pays it.
    hold_ = kArena;
  }
}

void PlistValue::release() {
  if (hold_ == kArena) {
    p_.ref.arena->release();
    return;
  }
  Node* node = p_.ref.node;
  // The release half publishes this owner's accesses and the acquire half lets the last owner see
  // those of the others before it deletes the node.
  if (node->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The type tag selects the class to delete, so it must always match the node that was adopted.
  switch (type_) {
    case kString: delete static_cast<StringNode*>(node); break;
    case kData: delete static_cast<DataNode*>(node); break;
    case kArray: delete static_cast<ArrayNode*>(node); break;
    default: delete static_cast<DictionaryNode*>(node); break;
  }
}

void PlistValue::makeUniqueSlow() {
  // With a count of one nobody else can reach the node to add a reference, so it can be changed in
  // place without a copy. The acquire load pairs with the decrement in release, so the accesses of
  // former owners are finished.
  if (hold_ == kHeap && p_.ref.node->refs.load(std::memory_order_acquire) == 1) {
    p_.ref.node->flags |= kNodeUnshareable;
    return;
  }
  // The copy comes before the release, which may free the node being copied.
  Node* copy = cloneNode(type_, p_.ref.node);
  // Other hold states own no reference, so there is nothing to give back.
  if (hold_ == kHeap || hold_ == kArena) release();
  p_.ref = {copy, nullptr};
  hold_ = kHeap;
  // From here on copies of this value clone the node and do not share it.
  copy->flags |= kNodeUnshareable;
}

const char* PlistValue::typeName(Type type) {
  switch (type) {
    case Type::Null: return "null";
    case Type::Boolean: return "boolean";
    case Type::Integer: return "integer";
    case Type::Real: return "real";
    case Type::String: return "string";
    case Type::Data: return "data";
    case Type::Date: return "date";
    case Type::Array: return "array";
    case Type::Dictionary: return "dictionary";
  }
  return "unknown";
}

bool PlistValue::boolValue(bool fallback) const {
  switch (type_) {
    case kBoolean: return p_.boolean;
    case kInteger: return p_.integer.bits != 0;
    // NaN differs from zero and so counts as true.
    case kReal: return p_.real != 0;
    default: return fallback;
  }
}

int64_t PlistValue::int64Value(int64_t fallback) const {
  switch (type_) {
    case kBoolean: return p_.boolean ? 1 : 0;
    case kInteger: return p_.integer.signedValue();
    case kReal: {
      double d = p_.real;
      if (std::isnan(d)) return 0;
      // The limit is 2^63, the first double above the int64_t range. Converting a double outside
      // the range is undefined, so NaN and both ends are settled before the cast, which then drops
      // the fraction: -2.7 gives -2.
      if (d >= 9.2233720368547758e18) return INT64_MAX;
      if (d <= -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(d);
    }
    default: return fallback;
  }
}

uint64_t PlistValue::uint64Value(uint64_t fallback) const {
  switch (type_) {
    case kInteger: return p_.integer.unsignedValue();
    case kReal: {
      double d = p_.real;
      // Negative numbers and NaN have no unsigned counterpart and become 0; the next test clamps
      // from 2^64 upward.
      if (std::isnan(d) || d <= 0) return 0;
      if (d >= 1.8446744073709552e19) return UINT64_MAX;
      return static_cast<uint64_t>(d);
    }
    case kBoolean: return p_.boolean ? 1 : 0;
    default: return fallback;
  }
}

double PlistValue::doubleValue(double fallback) const {
  switch (type_) {
    case kBoolean: return p_.boolean ? 1 : 0;
    case kInteger:
      // A big unsigned value uses the top bit, which a signed reading would take for a minus sign.
      return p_.integer.isBigUnsigned ? static_cast<double>(p_.integer.bits)
                                      : static_cast<double>(p_.integer.signedValue());
    case kReal: return p_.real;
    default: return fallback;
  }
}

namespace {

// A number as sign and magnitude or as a double, for exact comparison.
struct NumberView {
  bool isReal = false;
  double real = 0;
  bool negative = false;
  uint64_t magnitude = 0;
};

NumberView numberView(const PlistValue& v) {
  NumberView n;
  if (v.isReal()) {
    n.isReal = true;
    n.real = v.doubleValue();
  } else if (v.isBoolean()) {
    n.magnitude = v.boolValue() ? 1 : 0;
  } else if (const PlistInteger* i = v.integer()) {
    if (!i->isAboveInt64Max() && i->signedValue() < 0) {
      n.negative = true;
      // Unsigned negation is well defined for every value, including INT64_MIN, whose magnitude of
      // 2^63 does not fit in int64_t.
      n.magnitude = 0 - i->bits;
    } else {
      n.magnitude = i->bits;
    }
  }
  return n;
}

bool realEqualsInteger(double d, const NumberView& i) {
  // Infinities, NaN and numbers with a fraction equal no integer.
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if ((d < 0) != i.negative) return d == 0 && i.magnitude == 0;
  double m = std::fabs(d);
  // Anything from 2^64 upward would make the cast below undefined.
  if (m >= 18446744073709551616.0) return false;  // 2^64
  // Comparing as integers keeps the result exact. Turned into a double, 9007199254740993 would
  // round to 9007199254740992 and seem equal to it.
  return static_cast<uint64_t>(m) == i.magnitude;
}

bool numbersEqual(const PlistValue& a, const PlistValue& b) {
  NumberView x = numberView(a), y = numberView(b);
  // NaN counts as equal to NaN, so a tree that contains one still equals its copy.
  if (x.isReal && y.isReal) return x.real == y.real || (std::isnan(x.real) && std::isnan(y.real));
  if (x.isReal) return realEqualsInteger(x.real, y);
  if (y.isReal) return realEqualsInteger(y.real, x);
  return x.negative == y.negative && x.magnitude == y.magnitude;
}

}  // namespace

bool PlistValue::operator==(const PlistValue& other) const {
  // Numbers compare by value across integer, real and boolean, as platform numbers do.
  if (isNumber() && other.isNumber()) return numbersEqual(*this, other);
  if (type_ != other.type_) return false;
  // Values on the same node are equal without a walk through the content. Inline values have no
  // node pointer to compare.
  if (hold_ != kInline && p_.ref.node == other.p_.ref.node) return true;
  switch (type_) {
    case kString: return *string() == *other.string();
    case kData: return *data() == *other.data();
    case kArray: {
      const PlistArray& a = *array();
      const PlistArray& b = *other.array();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
      return true;
    }
    case kDictionary: return *dictionary() == *other.dictionary();
    case kDate: {
      double x = p_.date.seconds, y = other.p_.date.seconds;
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    default: return true;  // null
  }
}

bool PlistValue::isIdenticalTo(const PlistValue& other) const {
  // Unlike ==, this keeps integer 1, real 1 and true apart.
  if (type_ != other.type_) return false;
  switch (type_) {
    case kBoolean: return p_.boolean == other.p_.boolean;
    case kInteger:
    case kReal:
    case kDate:
      // The types already match, so == compares like with like here; two NaNs are identical, and
      // so are 0.0 and -0.0.
      return *this == other;
    case kString: return *string() == *other.string();
    case kData: return *data() == *other.data();
    case kArray: {
      const PlistArray& a = *array();
      const PlistArray& b = *other.array();
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!a[i].isIdenticalTo(b[i])) return false;
      return true;
    }
    case kDictionary: return dictionary()->isIdenticalTo(*other.dictionary());
    default: return true;  // null
  }
}

namespace {

// Old-style description: strings that are plain identifiers print bare,
// others quoted with escapes.
bool isBareWord(const std::string& s) {
  // An empty string has to be quoted, or nothing would be printed for it.
  if (s.empty()) return false;
  // isalnum is undefined for negative values, so the characters are read as unsigned.
  for (unsigned char c : s) {
    if (!(isalnum(c) || c == '_' || c == '.' || c == '/' || c == '$' || c == ':' || c == '-'))
      return false;
  }
  return true;
}

std::string quoted(const std::string& s) {
  if (isBareWord(s)) return s;
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          // Three octal digits are always written, so a digit that follows in the text is not
          // taken into the escape: byte 0x1B becomes \033.
          snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          // Bytes from 0x80 up pass through unchanged, which keeps UTF-8 text readable.
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string realText(double d) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.17g", d);
  // Shortest form that reads back to the same value.
  for (int prec = 1; prec <= 17; ++prec) {
    char tmp[64];
    snprintf(tmp, sizeof tmp, "%.*g", prec, d);
    // For 0.1 one digit is already enough. NaN never compares equal, so it falls through to the
    // text in buf.
    if (strtod(tmp, nullptr) == d) return tmp;
  }
  return buf;
}

std::string dateText(const PlistDate& date) {
  double unix = date.unixTime();
  // A date no calendar year can name (or not a number) is shown by its
  // seconds; only a value inside time_t's range may be converted.
  struct tm tm {};
  time_t t = 0;
  bool named = std::isfinite(unix) && std::fabs(unix) < 9.0e18;
  if (named) {
    // Rounding down and not toward zero keeps times before 1970 in the right second: -0.5 belongs
    // to 1969-12-31 23:59:59.
    t = static_cast<time_t>(std::floor(unix));
    // gmtime_r returns null when the year does not fit in struct tm, and the date is then shown as
    // seconds.
    named = gmtime_r(&t, &tm) != nullptr;
  }
  if (!named) return realText(unix) + " seconds from 1970-01-01 00:00:00 +0000";
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
  return buf;
}

void describe(const PlistValue& v, int indent, bool nested, std::string& out) {
  const std::string pad(static_cast<size_t>(indent) * 4, ' ');
  const std::string innerPad(static_cast<size_t>(indent + 1) * 4, ' ');
  switch (v.type()) {
    case PlistValue::Type::Null: out += "(null)"; break;
    case PlistValue::Type::Boolean: out += v.boolValue() ? "1" : "0"; break;
    case PlistValue::Type::Integer: {
      const PlistInteger* i = v.integer();
      out += i->isBigUnsigned ? std::to_string(i->unsignedValue()) : std::to_string(i->signedValue());
      break;
    }
    case PlistValue::Type::Real: out += realText(v.doubleValue()); break;
    // A string described on its own is returned as it is; quotes and escapes are needed only where
    // it stands among other elements.
    case PlistValue::Type::String: out += nested ? quoted(*v.string()) : *v.string(); break;
    case PlistValue::Type::Data: {
      static const char* hex = "0123456789abcdef";
      out += "{length = " + std::to_string(v.data()->size()) + ", bytes = 0x";
      const PlistData& d = *v.data();
      // Up to 24 bytes are printed in full. Longer data shows the first and last 8, so with 25
      // bytes the middle 9 are left out, and the start index of the tail cannot wrap.
      size_t shown = d.size() <= 24 ? d.size() : 8;
      for (size_t i = 0; i < shown; ++i) {
        if (i && i % 4 == 0) out += ' ';
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
      }
      if (shown < d.size()) {
        out += " ... ";
        for (size_t i = d.size() - 8; i < d.size(); ++i) {
          if (i != d.size() - 8 && i % 4 == 0) out += ' ';
          out += hex[d[i] >> 4];
          out += hex[d[i] & 15];
        }
      }
      out += "}";
      break;
    }
    case PlistValue::Type::Date: out += dateText(*v.date()); break;
    case PlistValue::Type::Array: {
      const PlistArray& a = *v.array();
      if (a.empty()) {
        out += "(\n" + pad + ")";
        break;
      }
      out += "(\n";
      for (size_t i = 0; i < a.size(); ++i) {
        out += innerPad;
        describe(a[i], indent + 1, true, out);
        // Commas separate array elements and the last has none, while each dictionary entry below
        // ends with a semicolon.
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out += pad + ")";
      break;
    }
    case PlistValue::Type::Dictionary: {
      const PlistDictionary& d = *v.dictionary();
      out += "{\n";
      // Entries appear in slot order, so equal dictionaries filled in a different order can have
      // different descriptions.
      for (const auto& [key, value] : d) {
        out += innerPad + quoted(key) + " = ";
        describe(value, indent + 1, true, out);
        out += ";\n";
      }
      out += pad + "}";
      break;
    }
  }
}

}  // namespace

std::string PlistValue::description() const {
  std::string out;
  describe(*this, 0, false, out);
  return out;
}

std::ostream& operator<<(std::ostream& out, const PlistValue& value) { return out << value.description(); }
