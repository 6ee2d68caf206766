// One decoded tree's storage: a chain of blocks handed out in order, pools of
// the nodes that own heap memory, and the builder the decoders use.
#include "platform/plist/PlistArena.h"

#include <algorithm>
#include <new>

namespace plist_detail {

namespace {

// Hands out memory for one decoded tree by moving a cursor through blocks, and builds the tree's
// nodes there. Strings and data go through pools, because their heap buffers need destructors when
// the arena goes; arrays and dictionaries are simply dropped with the blocks. TreeBuilder wraps
// each new node as a value, and a dictionary passes through beginDictionary, add and
// finishDictionary in that order. The last call is finish, which hands the arena over to the root.
constexpr size_t kAlign = 16;
constexpr size_t kMinFirstBlock = 512;
constexpr size_t kMaxBlock = 4u << 20;

// Rounds up to a multiple of kAlign, which must be a power of two for the mask to work: 17 becomes
// (17 + 15) & ~15 = 32, and 16 stays 16.
size_t alignUp(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

}  // namespace

// The arena object and its first block share one allocation. The hint is clamped first: 100 gives
// a first block of 512 bytes and a next one of 1024.
Arena* Arena::create(size_t sizeHint) {
  const size_t head = alignUp(sizeof(Arena));
  const size_t first = alignUp(std::clamp(sizeHint, kMinFirstBlock, kMaxBlock));
  char* memory = static_cast<char*>(::operator new(head + first));
  Arena* arena = new (memory) Arena();
  arena->cursor_ = memory + head;
  arena->limit_ = memory + head + first;
  arena->nextBlock_ = std::min(first * 2, kMaxBlock);
  return arena;
}

// A request that does not fit starts a new block and leaves the rest of the old one unused. Block
// sizes double up to kMaxBlock, but a larger request gets a block of its own size plus the header.
void* Arena::allocate(size_t bytes) {
  bytes = alignUp(bytes);
  if (bytes > static_cast<size_t>(limit_ - cursor_)) {
    const size_t head = alignUp(sizeof(Block));
    const size_t size = std::max(nextBlock_, head + bytes);
    nextBlock_ = std::min(nextBlock_ * 2, kMaxBlock);
    Block* block = static_cast<Block*>(::operator new(size));
    block->next = blocks_;
    block->size = size;
    blocks_ = block;
    cursor_ = reinterpret_cast<char*>(block) + head;
    limit_ = reinterpret_cast<char*>(block) + size;
  }
  char* p = cursor_;
  cursor_ += bytes;
  return p;
}

// A full chunk stays where it is and a new one goes in front, because values hold the addresses of
// its nodes. Capacities run 8, 16, 32 and so on up to 4096.
template <class T>
T* Arena::Pool<T>::add(Arena* arena) {
  if (!head || head->used == head->capacity) {
    // Items start right behind the chunk header, so its size has to keep T aligned.
    static_assert(sizeof(Chunk) % alignof(T) == 0);
    Chunk* chunk = static_cast<Chunk*>(arena->allocate(sizeof(Chunk) + nextCapacity * sizeof(T)));
    chunk->next = head;
    chunk->used = 0;
    chunk->capacity = nextCapacity;
    head = chunk;
    nextCapacity = std::min<uint32_t>(nextCapacity * 2, 4096);
  }
  return new (head->items() + head->used++) T();
}

// Runs the destructors and frees no chunk: chunks are arena memory and go with the blocks.
template <class T>
void Arena::Pool<T>::destroyAll() {
  for (Chunk* c = head; c; c = c->next) {
    T* items = c->items();
    for (uint32_t i = 0; i < c->used; ++i) items[i].~T();
  }
  head = nullptr;
}

ArrayNode* Arena::newArray() {
  auto* node = new (allocate(sizeof(ArrayNode))) ArrayNode();
  node->value = PlistArray(ArrayAllocator<PlistValue>(this));
  return node;
}

DictionaryNode* Arena::newDictionary() { return new (allocate(sizeof(DictionaryNode))) DictionaryNode(); }

void* arenaAllocate(Arena* arena, size_t bytes) { return arena->allocate(bytes); }

// The pools come first, since their chunks lie in the blocks freed next. The arena itself comes
// last and takes the first block along, which is part of the same allocation.
void Arena::destroy() {
  strings_.destroyAll();
  data_.destroyAll();
  for (Block* b = blocks_; b;) {
    Block* next = b->next;
    ::operator delete(b);
    b = next;
  }
  this->~Arena();
  ::operator delete(this);
}

PlistValue TreeBuilder::string(std::string_view s) {
  StringNode* node = arena_->newString();
  node->value.assign(s.data(), s.size());
  return PlistValue(PlistValue::kString, node, arena_);
}

std::string* TreeBuilder::newString(PlistValue* out) {
  StringNode* node = arena_->newString();
  *out = PlistValue(PlistValue::kString, node, arena_);
  return &node->value;
}

PlistValue TreeBuilder::data(const uint8_t* bytes, size_t length) {
  DataNode* node = arena_->newData();
  node->value.assign(bytes, bytes + length);
  return PlistValue(PlistValue::kData, node, arena_);
}

PlistData* TreeBuilder::newData(PlistValue* out) {
  DataNode* node = arena_->newData();
  *out = PlistValue(PlistValue::kData, node, arena_);
  return &node->value;
}

PlistArray* TreeBuilder::newArray(PlistValue* out) {
  ArrayNode* node = arena_->newArray();
  *out = PlistValue(PlistValue::kArray, node, arena_);
  return &node->value;
}

// Up to 16 expected pairs get exactly that many slots, with their hashes kept in the draft. Above
// that, the draft starts with at most 64 slots and an index: 1000 expected pairs begin with 64
// slots, and the 65th new key doubles them to 128.
void TreeBuilder::beginDictionary(DictionaryDraft* draft, uint64_t expected) {
  constexpr uint32_t kSmall = sizeof(draft->hashes) / sizeof(draft->hashes[0]);
  if (expected <= kSmall) {
    draft->capacity = static_cast<uint32_t>(expected);
  } else {
    draft->capacity = static_cast<uint32_t>(std::min<uint64_t>(expected, 64));
    uint32_t tableSize = DictionaryIndex::capacityFor(draft->capacity);
    draft->index = static_cast<DictionaryIndex*>(arena_->allocate(DictionaryIndex::bytesFor(tableSize)));
    draft->index->init(tableSize);
  }
  draft->slots = static_cast<DictionarySlot*>(arena_->allocate(size_t(draft->capacity) * sizeof(DictionarySlot)));
}

void TreeBuilder::add(DictionaryDraft* draft, PlistValue key, PlistValue value, uint32_t hash) {
  // Small drafts append without a check for room, so a caller must not add more pairs than it
  // announced to beginDictionary.
  if (!draft->index) {
    draft->hashes[draft->size] = hash;
    new (draft->slots + draft->size++) DictionarySlot{std::move(key), std::move(value)};
    return;
  }
  const std::string& k = *static_cast<const PlistValue&>(key).string();
  uint32_t at = draft->index->find(draft->slots, k, hash);
  if (at != DictionaryIndex::kEmpty) {
    draft->slots[at].value = std::move(value);
    return;
  }
  if (draft->size == draft->capacity) {
    uint32_t capacity = draft->capacity * 2;
    auto* slots = static_cast<DictionarySlot*>(arena_->allocate(size_t(capacity) * sizeof(DictionarySlot)));
    for (uint32_t i = 0; i < draft->size; ++i) new (slots + i) DictionarySlot{std::move(draft->slots[i])};
    draft->slots = slots;
    draft->capacity = capacity;
  }
  if (draft->index->fullFor(draft->size + 1)) {
    uint32_t tableSize = DictionaryIndex::capacityFor(draft->capacity);
    auto* index = static_cast<DictionaryIndex*>(arena_->allocate(DictionaryIndex::bytesFor(tableSize)));
    index->init(tableSize);
    // A large draft keeps no list of hashes, so they are worked out again from the keys for the
    // larger index.
    for (uint32_t i = 0; i < draft->size; ++i) index->insert(keyHash(*static_cast<const PlistValue&>(draft->slots[i].key).string()), i);
    draft->index = index;
  }
  // The index holds slot numbers and not addresses, which is why it stays valid when the slots
  // move to a larger array above.
  draft->index->insert(hash, draft->size);
  new (draft->slots + draft->size++) DictionarySlot{std::move(key), std::move(value)};
}

PlistValue TreeBuilder::finishDictionary(DictionaryDraft* draft) {
  DictionaryNode* node = arena_->newDictionary();
  if (draft->index)
    node->value.adoptIndexed(draft->slots, draft->size, draft->capacity, draft->index);
  else
    node->value.adoptSmall(draft->slots, draft->size, draft->hashes);
  return PlistValue(PlistValue::kDictionary, node, arena_);
}

PlistValue TreeBuilder::finish(PlistValue root) {
  if (root.hold_ == PlistValue::kBorrowed) {
    root.hold_ = PlistValue::kArena;  // takes over the builder's count
    // Keeps the destructor from releasing the count that the root now holds. A root without a
    // node, such as a lone number, skips this, and the builder's destructor then frees the arena.
    arena_ = nullptr;
  }
  return root;
}

}  // namespace plist_detail
