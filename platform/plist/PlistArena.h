// The storage of one decoded property-list tree, and the builder the decoders
// make trees with. Not for callers outside platform/plist.
//
// A tree's nodes (strings, data, arrays, dictionaries) and its dictionaries'
// slots and indexes sit in one arena; values inside the tree name their nodes
// without counting, and the tree goes in one step when the last value naming
// it from outside goes. An object that several places of the input name is one
// node, named from each.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/plist/PlistDictionaryIndex.h"
#include "platform/plist/PlistValue.h"

namespace plist_detail {

class Arena {
 public:
  // An arena with one count, for the builder.
  static Arena* create(size_t sizeHint);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }

  // Memory for the arena's lifetime, aligned for any node.
  void* allocate(size_t bytes);

  StringNode* newString() { return strings_.add(this); }
  DataNode* newData() { return data_.add(this); }
  // Arrays and dictionaries keep everything in the arena and need no destruction.
  ArrayNode* newArray();
  DictionaryNode* newDictionary();

 private:
  // Nodes that own heap memory of their own, kept in chunks so that they can
  // be destroyed when the arena goes.
  template <class T>
  struct Pool {
    struct Chunk {
      Chunk* next;
      uint32_t used;
      uint32_t capacity;
      T* items() { return reinterpret_cast<T*>(this + 1); }
    };
    Chunk* head = nullptr;
    uint32_t nextCapacity = 8;
    T* add(Arena* arena);
    void destroyAll();
  };
  struct Block {
    Block* next;
    size_t size;
  };

  Arena() = default;
  ~Arena() = default;
  void destroy();

  std::atomic<size_t> refs_{1};
  char* cursor_ = nullptr;
  char* limit_ = nullptr;
  Block* blocks_ = nullptr;  // blocks after the first, which follows the arena itself
  size_t nextBlock_ = 0;
  Pool<StringNode> strings_;
  Pool<DataNode> data_;
};

// Builds one tree in a fresh arena. Values it gives name nodes from inside the
// arena: they may be placed into the tree's arrays and dictionaries only, and
// the root becomes a value of its own through finish().
class TreeBuilder {
 public:
  explicit TreeBuilder(size_t sizeHint) : arena_(Arena::create(sizeHint)) {}
  ~TreeBuilder() {
    if (arena_) arena_->release();
  }
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  PlistValue string(std::string_view s);
  // An empty string node to fill in place; *out names it.
  std::string* newString(PlistValue* out);
  PlistValue data(const uint8_t* bytes, size_t length);
  // An empty data node to fill in place; *out names it.
  PlistData* newData(PlistValue* out);
  // An empty array node to fill with values of this builder; *out names it.
  PlistArray* newArray(PlistValue* out);

  // A dictionary being built: add() its pairs, then finishDictionary(). A key
  // that comes again keeps its first position and takes the later value.
  struct DictionaryDraft {
    DictionarySlot* slots = nullptr;
    uint32_t size = 0;
    uint32_t capacity = 0;
    DictionaryIndex* index = nullptr;  // large ones: repeats are found as they come
    uint32_t hashes[16];               // small ones: repeats are found at the end
  };
  // `expected` pairs at most; large dictionaries grow as new keys come, so a
  // run of repeated keys takes no room.
  void beginDictionary(DictionaryDraft* draft, uint64_t expected);
  // key is a string value of this builder; hash is keyHash() of it.
  void add(DictionaryDraft* draft, PlistValue key, PlistValue value, uint32_t hash);
  PlistValue finishDictionary(DictionaryDraft* draft);

  // A value of this builder taken apart and named again, for a second place in the tree.
  static bool namesNode(const PlistValue& value) { return value.hold_ != PlistValue::kInline; }
  static Node* nodeOf(const PlistValue& value) { return value.p_.ref.node; }
  static uint8_t typeOf(const PlistValue& value) { return value.type_; }
  static bool isContainerType(uint8_t type) { return type == PlistValue::kArray || type == PlistValue::kDictionary; }
  PlistValue named(uint8_t type, Node* node) const { return PlistValue(type, node, arena_); }

  // The root as a value of its own; the builder is spent.
  PlistValue finish(PlistValue root);

 private:
  Arena* arena_;
};

}  // namespace plist_detail
