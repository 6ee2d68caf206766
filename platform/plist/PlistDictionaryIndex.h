// The hash index of a large dictionary: open addressing over the slots, at
// most half full, each entry keeping 32 bits of its key's hash so that most
// probes need no string comparison. Not for callers outside platform/plist.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

#include "platform/plist/PlistValue.h"

namespace plist_detail {

inline uint32_t keyHash(std::string_view key) {
  return static_cast<uint32_t>(std::hash<std::string_view>()(key));
}

struct DictionaryIndex {
  struct Entry {
    uint32_t hash;
    uint32_t slot;  // kEmpty when free
  };
  static constexpr uint32_t kEmpty = UINT32_MAX;

  uint32_t mask;
  uint32_t count;

  Entry* entries() { return reinterpret_cast<Entry*>(this + 1); }
  const Entry* entries() const { return reinterpret_cast<const Entry*>(this + 1); }
  uint32_t capacity() const { return mask + 1; }

  static size_t bytesFor(uint32_t capacity) { return sizeof(DictionaryIndex) + size_t(capacity) * sizeof(Entry); }
  // Room for `keys` keys at most half full.
  static uint32_t capacityFor(uint32_t keys) {
    uint32_t capacity = 32;
    while (capacity / 2 < keys) capacity *= 2;
    return capacity;
  }
  void init(uint32_t capacity) {
    mask = capacity - 1;
    count = 0;
    Entry* e = entries();
    for (uint32_t i = 0; i < capacity; ++i) e[i] = Entry{0, kEmpty};
  }
  bool fullFor(uint32_t keys) const { return keys * 2 > capacity(); }

  // The slot holding the key, or kEmpty.
  uint32_t find(const DictionarySlot* slots, std::string_view key, uint32_t hash) const {
    const Entry* e = entries();
    for (uint32_t i = hash & mask;; i = (i + 1) & mask) {
      if (e[i].slot == kEmpty) return kEmpty;
      if (e[i].hash == hash) {
        const std::string& k = *slots[e[i].slot].key.string();
        if (k.size() == key.size() && memcmp(k.data(), key.data(), key.size()) == 0) return e[i].slot;
      }
    }
  }
  // Adds a key that is not there yet.
  void insert(uint32_t hash, uint32_t slot) {
    Entry* e = entries();
    uint32_t i = hash & mask;
    while (e[i].slot != kEmpty) i = (i + 1) & mask;
    e[i] = Entry{hash, slot};
    ++count;
  }
};

}  // namespace plist_detail
