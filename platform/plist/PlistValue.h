// Stands in for the platform's property-list object types (dictionary, array,
// string, number, boolean, data, date) as one value type.
// It does not do: sets, URLs or arbitrary objects; a null value stands for "nil".
// Failure: accessors of the wrong type return nullptr (or the given default); nothing throws.
//
// Values behave as independent copies, but strings, data, arrays and
// dictionaries are shared between copies until one of them is changed: a copy
// costs a reference count, and a non-const accessor (string(), array(),
// dictionary(), find()) first makes the value's own copy of that one level.
// A decoded tree lives in one block of storage per decode; a value copied out
// of it keeps that storage alive until the last such copy goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class PlistValue;

namespace plist_detail {
class Arena;
void* arenaAllocate(Arena* arena, size_t bytes);

// Arrays of a decoded tree keep their elements in the tree's arena; every
// other array, a copy of a decoded one included, on the heap.
template <class T>
struct ArrayAllocator {
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  ArrayAllocator() noexcept = default;
  explicit ArrayAllocator(Arena* a) noexcept : arena(a) {}
  template <class U>
  ArrayAllocator(const ArrayAllocator<U>& other) noexcept : arena(other.arena) {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(arena ? arenaAllocate(arena, n * sizeof(T)) : ::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) noexcept {
    if (!arena) ::operator delete(p);
  }
  ArrayAllocator select_on_container_copy_construction() const { return ArrayAllocator(); }
  template <class U>
  bool operator==(const ArrayAllocator<U>& other) const noexcept { return arena == other.arena; }
  template <class U>
  bool operator!=(const ArrayAllocator<U>& other) const noexcept { return arena != other.arena; }

  Arena* arena = nullptr;
};
}  // namespace plist_detail

using PlistArray = std::vector<PlistValue, plist_detail::ArrayAllocator<PlistValue>>;
using PlistData = std::vector<uint8_t>;

// Seconds since 2001-01-01 00:00:00 UTC.
struct PlistDate {
  double seconds = 0;
  bool operator==(const PlistDate& other) const { return seconds == other.seconds; }
  // Seconds between 1970-01-01 and 2001-01-01.
  static constexpr double kUnixOffset = 978307200.0;
  static PlistDate now();
  double unixTime() const { return seconds + kUnixOffset; }
};

// A signed 64-bit integer, or an unsigned one above INT64_MAX.
struct PlistInteger {
  uint64_t bits = 0;
  bool isBigUnsigned = false;  // true only when the value is above INT64_MAX
  int64_t signedValue() const { return static_cast<int64_t>(bits); }
  uint64_t unsignedValue() const { return bits; }
  // The flag only matters for bit patterns above INT64_MAX, where it tells a
  // big unsigned value from a negative one.
  bool isAboveInt64Max() const { return isBigUnsigned && bits > static_cast<uint64_t>(INT64_MAX); }
  bool operator==(const PlistInteger& other) const {
    return bits == other.bits && isAboveInt64Max() == other.isAboveInt64Max();
  }
};

namespace plist_detail {

// The shared part of a string, data, array or dictionary value. Nodes on the
// heap count their holders; nodes in a decoded tree's arena never change and
// go with the arena.
struct Node {
  std::atomic<uint32_t> refs{1};
  uint32_t flags = 0;
};
// A heap node whose contents were handed out for changing: it is never shared
// again, so a copy of its value copies it.
inline constexpr uint32_t kNodeUnshareable = 1;

struct StringNode : Node {
  std::string value;
};
struct DataNode : Node {
  PlistData value;
};
struct ArrayNode;
struct DictionaryNode;
struct DictionarySlot;
struct DictionaryIndex;
class TreeBuilder;

}  // namespace plist_detail

// String-keyed dictionary that keeps insertion order.
class PlistDictionary {
 public:
  // What the initializer-list constructor takes.
  using Entry = std::pair<std::string, PlistValue>;
  // What iteration gives: the key and the value as they stand in the dictionary.
  struct EntryRef {
    const std::string& first;
    const PlistValue& second;
  };
  class const_iterator;

  PlistDictionary() = default;
  PlistDictionary(std::initializer_list<Entry> entries);
  PlistDictionary(const PlistDictionary& other);
  PlistDictionary(PlistDictionary&& other) noexcept;
  PlistDictionary& operator=(const PlistDictionary& other);
  PlistDictionary& operator=(PlistDictionary&& other) noexcept;
  ~PlistDictionary();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  const PlistValue* find(std::string_view key) const;
  PlistValue* find(std::string_view key);
  // Inserts or replaces; a replaced key keeps its position.
  void set(std::string key, PlistValue value);
  // Returns true when the key was there.
  bool remove(std::string_view key);
  void clear();
  void reserve(size_t capacity);

  // Typed lookups: nullptr when absent or of another type.
  const std::string* string(std::string_view key) const;
  const PlistDictionary* dictionary(std::string_view key) const;
  const PlistArray* array(std::string_view key) const;
  const PlistData* data(std::string_view key) const;

  const_iterator begin() const;
  const_iterator end() const;
  std::vector<std::string> keys() const;

  // Order-insensitive, as property-list dictionaries compare.
  bool operator==(const PlistDictionary& other) const;
  // Same keys in the same order with identical values.
  bool isIdenticalTo(const PlistDictionary& other) const;

 private:
  friend class PlistValue;
  friend class plist_detail::TreeBuilder;
  using Slot = plist_detail::DictionarySlot;
  using Index = plist_detail::DictionaryIndex;

  // Position of the key, or size_ when absent.
  uint32_t position(std::string_view key) const;
  void grow(uint32_t minimum);
  void releaseStorage();
  void copyFrom(const PlistDictionary& other);
  // Rebuilds the hash index (large dictionaries only).
  void reindex();
  // Takes up to 16 slots as a decoder filled them, repeated keys and all: a
  // repeat keeps the first position and takes the later value.
  void adoptSmall(Slot* slots, uint32_t count, const uint32_t* hashes);
  // Takes slots without repeats and their index, as a decoder built them.
  void adoptIndexed(Slot* slots, uint32_t count, uint32_t capacity, Index* index);
  // Moves arena storage to the heap before a change.
  void ensureOwnStorage();

  Slot* slots_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  Index* index_ = nullptr;
  // Storage in a decoded tree's arena: never freed or changed here.
  bool external_ = false;
};

class PlistValue {
 public:
  enum class Type { Null, Boolean, Integer, Real, String, Data, Date, Array, Dictionary };

  PlistValue() = default;
  PlistValue(std::nullptr_t) {}
  PlistValue(bool b) : type_(kBoolean) { p_.boolean = b; }
  PlistValue(int i) : PlistValue(PlistInteger{static_cast<uint64_t>(static_cast<int64_t>(i)), false}) {}
  PlistValue(long i) : PlistValue(PlistInteger{static_cast<uint64_t>(static_cast<int64_t>(i)), false}) {}
  PlistValue(long long i) : PlistValue(PlistInteger{static_cast<uint64_t>(static_cast<int64_t>(i)), false}) {}
  PlistValue(unsigned int i) : PlistValue(PlistInteger{i, false}) {}
  PlistValue(unsigned long i) : PlistValue(PlistInteger{i, i > static_cast<uint64_t>(INT64_MAX)}) {}
  PlistValue(unsigned long long i) : PlistValue(PlistInteger{i, i > static_cast<uint64_t>(INT64_MAX)}) {}
  PlistValue(PlistInteger i) : type_(kInteger) { p_.integer = i; }
  PlistValue(double d) : type_(kReal) { p_.real = d; }
  // A null C string is nil, not a crash.
  PlistValue(const char* s) { if (s) adoptString(std::string(s)); }
  PlistValue(std::string s) { adoptString(std::move(s)); }
  PlistValue(std::string_view s) { adoptString(std::string(s)); }
  PlistValue(PlistData d);
  PlistValue(PlistDate d) : type_(kDate) { p_.date = d; }
  PlistValue(PlistArray a);
  PlistValue(PlistDictionary d);

  PlistValue(const PlistValue& other) : p_(other.p_), type_(other.type_), hold_(other.hold_) {
    if (hold_ != kInline) retainCopy();
  }
  PlistValue(PlistValue&& other) noexcept : p_(other.p_), type_(other.type_), hold_(other.hold_) {
    other.type_ = kNull;
    other.hold_ = kInline;
  }
  PlistValue& operator=(const PlistValue& other);
  PlistValue& operator=(PlistValue&& other) noexcept {
    if (this == &other) return *this;
    // Take the other value first: it may live inside the one this value drops.
    Payload p = other.p_;
    uint8_t type = other.type_, hold = other.hold_;
    other.type_ = kNull;
    other.hold_ = kInline;
    if (hold_ == kHeap || hold_ == kArena) release();
    p_ = p;
    type_ = type;
    hold_ = hold;
    return *this;
  }
  ~PlistValue() {
    if (hold_ == kHeap || hold_ == kArena) release();
  }

  Type type() const { return static_cast<Type>(type_); }
  static const char* typeName(Type type);
  const char* typeName() const { return typeName(type()); }

  bool isNull() const { return type_ == kNull; }
  bool isBoolean() const { return type_ == kBoolean; }
  bool isInteger() const { return type_ == kInteger; }
  bool isReal() const { return type_ == kReal; }
  // Booleans count as numbers, as on the platform.
  bool isNumber() const { return isBoolean() || isInteger() || isReal(); }
  bool isString() const { return type_ == kString; }
  bool isData() const { return type_ == kData; }
  bool isDate() const { return type_ == kDate; }
  bool isArray() const { return type_ == kArray; }
  bool isDictionary() const { return type_ == kDictionary; }

  // Pointers to the held value, or nullptr when it holds another type.
  const std::string* string() const;
  std::string* string();
  const PlistData* data() const;
  const PlistDate* date() const { return type_ == kDate ? &p_.date : nullptr; }
  const PlistArray* array() const;
  PlistArray* array();
  const PlistDictionary* dictionary() const;
  PlistDictionary* dictionary();
  const PlistInteger* integer() const { return type_ == kInteger ? &p_.integer : nullptr; }

  // Numeric views of any number (boolean, integer, real); `fallback` otherwise.
  bool boolValue(bool fallback = false) const;
  int64_t int64Value(int64_t fallback = 0) const;
  uint64_t uint64Value(uint64_t fallback = 0) const;
  double doubleValue(double fallback = 0) const;

  // Deep equality. Numbers compare by value across boolean, integer and real,
  // exactly (no rounding through double); NaN equals NaN so that equal trees
  // compare equal.
  bool operator==(const PlistValue& other) const;
  bool operator!=(const PlistValue& other) const { return !(*this == other); }
  // Stricter than ==: same types throughout (a boolean is not the integer 1),
  // dictionaries in the same key order. What a lossless round trip keeps.
  bool isIdenticalTo(const PlistValue& other) const;

  // Readable text, as "%@" prints the value: strings bare, numbers in decimal,
  // booleans as 1/0, containers in the old-style nested form.
  std::string description() const;

 private:
  friend class PlistDictionary;
  friend class plist_detail::TreeBuilder;

  enum : uint8_t { kNull, kBoolean, kInteger, kReal, kString, kData, kDate, kArray, kDictionary };
  // How a node is held: not at all (scalars), one count of a heap node, one
  // count of the arena the node lives in, or from inside that arena (no count).
  enum : uint8_t { kInline, kHeap, kArena, kBorrowed };

  union Payload {
    Payload() : ref{nullptr, nullptr} {}
    bool boolean;
    PlistInteger integer;
    double real;
    PlistDate date;
    struct {
      plist_detail::Node* node;
      plist_detail::Arena* arena;
    } ref;
  };

  // A value naming a node of a decoded tree from inside that tree.
  PlistValue(uint8_t type, plist_detail::Node* node, plist_detail::Arena* arena)
      : type_(type), hold_(kBorrowed) {
    p_.ref = {node, arena};
  }

  void adoptString(std::string s);
  void adoptNode(uint8_t type, plist_detail::Node* node) {
    type_ = type;
    hold_ = kHeap;
    p_.ref = {node, nullptr};
  }
  // The copy side of the copy constructor: one more count, or a copy of an
  // unshareable node.
  void retainCopy();
  void release();
  // Makes the node this value's alone, so it may be changed.
  void makeUnique() {
    if (hold_ != kHeap || !(p_.ref.node->flags & plist_detail::kNodeUnshareable)) makeUniqueSlow();
  }
  void makeUniqueSlow();
  // A heap copy of one level of a node: children are shared, not copied.
  static plist_detail::Node* cloneNode(uint8_t type, const plist_detail::Node* node);
  template <class T>
  T* node() const { return static_cast<T*>(p_.ref.node); }

  Payload p_;
  uint8_t type_ = kNull;
  uint8_t hold_ = kInline;
};

namespace plist_detail {
struct ArrayNode : Node {
  PlistArray value;
};
struct DictionaryNode : Node {
  PlistDictionary value;
};
}  // namespace plist_detail

namespace plist_detail {
struct DictionarySlot {
  PlistValue key;  // always a string
  PlistValue value;
};
}  // namespace plist_detail

class PlistDictionary::const_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = EntryRef;
  using reference = EntryRef;
  using difference_type = std::ptrdiff_t;
  struct pointer {
    EntryRef ref;
    const EntryRef* operator->() const { return &ref; }
  };

  const_iterator() = default;
  explicit const_iterator(const Slot* slot) : slot_(slot) {}
  EntryRef operator*() const { return EntryRef{*slot_->key.string(), slot_->value}; }
  pointer operator->() const { return pointer{**this}; }
  const_iterator& operator++() {
    ++slot_;
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator before = *this;
    ++slot_;
    return before;
  }
  bool operator==(const const_iterator& other) const { return slot_ == other.slot_; }
  bool operator!=(const const_iterator& other) const { return slot_ != other.slot_; }

 private:
  const Slot* slot_ = nullptr;
};

inline PlistDictionary::const_iterator PlistDictionary::begin() const { return const_iterator(slots_); }
inline PlistDictionary::const_iterator PlistDictionary::end() const { return const_iterator(slots_ + size_); }

inline const std::string* PlistValue::string() const {
  return type_ == kString ? &node<plist_detail::StringNode>()->value : nullptr;
}
inline std::string* PlistValue::string() {
  if (type_ != kString) return nullptr;
  makeUnique();
  return &node<plist_detail::StringNode>()->value;
}
inline const PlistData* PlistValue::data() const {
  return type_ == kData ? &node<plist_detail::DataNode>()->value : nullptr;
}
inline const PlistArray* PlistValue::array() const {
  return type_ == kArray ? &node<plist_detail::ArrayNode>()->value : nullptr;
}
inline PlistArray* PlistValue::array() {
  if (type_ != kArray) return nullptr;
  makeUnique();
  return &node<plist_detail::ArrayNode>()->value;
}
inline const PlistDictionary* PlistValue::dictionary() const {
  return type_ == kDictionary ? &node<plist_detail::DictionaryNode>()->value : nullptr;
}
inline PlistDictionary* PlistValue::dictionary() {
  if (type_ != kDictionary) return nullptr;
  makeUnique();
  return &node<plist_detail::DictionaryNode>()->value;
}

// Writes the value's description(), as a test failure message shows it.
std::ostream& operator<<(std::ostream& out, const PlistValue& value);
