// The client's small chained hash table with a fixed number of buckets, and
// the hash and equality functions its users pair it with (the path hash
// NameHash among them). It never grows, takes no lock, owns no key or value.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

namespace quor {
namespace fs {

// One node of a bucket's chain.
template <typename K, typename V>
struct Entry {
  K key_;  // as handed to Insert; a pointer key is kept as the pointer
  Entry *next_;
  V value_;
};

// Threading: none; the owner serialises every call with a lock of its own.
// Ownership: the table owns its bucket array and nodes, never the keys or
// values (their owners free them, also after the table is gone).
// Duplicate keys are allowed; the most recently inserted one wins.
template <typename K, typename V, typename HashFn, typename EqFn>
class HashTable {
 public:
  // numElements: bucket count, at least 1 (callers that would need 0 keep
  // no table). Fptr hashes a key; Cptr(storedKey, probeKey) tests equality.
  HashTable(uint32_t numElements, HashFn Fptr, EqFn Cptr)
      : numElements_(numElements == 0 ? 1 : numElements),
        table_(new Entry<K, V> *[numElements_]()),
        Fptr_(Fptr),
        Cptr_(Cptr) {}

  ~HashTable() {
    for (uint32_t i = 0; i < numElements_; ++i) {
      Entry<K, V> *e = table_[i];
      while (e != nullptr) {
        Entry<K, V> *next = e->next_;
        delete e;
        e = next;
      }
    }
    delete[] table_;
  }

  HashTable(const HashTable &) = delete;
  HashTable &operator=(const HashTable &) = delete;

  // Bucket of a key: the hash modulo the bucket count, taken on 64 bits.
  uint32_t Hash(K key) const {
    return static_cast<uint32_t>(static_cast<uint64_t>(Fptr_(key)) % numElements_);
  }

  // Links a new node at the head of the key's bucket (no duplicate check).
  // False, with nothing inserted, only when memory is exhausted.
  bool Insert(K key, V value) {
    Entry<K, V> *e = new (std::nothrow) Entry<K, V>{key, nullptr, value};
    if (e == nullptr) return false;
    uint32_t b = Hash(key);
    e->next_ = table_[b];
    table_[b] = e;
    return true;
  }

  // Value of the newest node with an equal key; V() when there is none.
  V Lookup(K key) const {
    for (Entry<K, V> *e = table_[Hash(key)]; e != nullptr; e = e->next_) {
      if (Cptr_(e->key_, key)) return e->value_;
    }
    return V();
  }

  // Unlinks and frees the newest node with an equal key (not its value);
  // an absent key is ignored.
  void Remove(K key) {
    Entry<K, V> **link = &table_[Hash(key)];
    for (Entry<K, V> *e = *link; e != nullptr; link = &e->next_, e = *link) {
      if (Cptr_(e->key_, key)) {
        *link = e->next_;
        delete e;
        return;
      }
    }
  }

 private:
  uint32_t numElements_;
  Entry<K, V> **table_;
  HashFn Fptr_;
  EqFn Cptr_;
};

// The path hash: MurmurHash64A of the NUL-terminated string with seed
// 0x7fffffff, folded so the lowest byte is 0 and the top byte carries the
// lowest one; never 0 (replaced by 1).
inline uint64_t NameHash(const char *s) {
  const uint64_t m = 0xc6a4a7935bd1e995ull;
  const int r = 47;
  const int32_t len = static_cast<int32_t>(std::strlen(s));
  uint64_t h = 0x7fffffffull ^ (static_cast<uint64_t>(static_cast<int64_t>(len)) * m);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  const unsigned char *end = p + (len / 8) * 8;
  for (; p != end; p += 8) {
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k |= static_cast<uint64_t>(p[i]) << (8 * i);
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  int rest = len & 7;
  for (int i = 0; i < rest; ++i) h ^= static_cast<uint64_t>(p[i]) << (8 * i);
  if (rest != 0) h *= m;
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  uint64_t folded = (h & ~0xffull) ^ (h << 56);
  return folded == 0 ? 1 : folded;
}

inline bool eqstr(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// Id hash of the table client's schema cache: the id itself.
inline uint64_t IntHash(int id) { return static_cast<uint64_t>(static_cast<int64_t>(id)); }

// Id hash of the Java bindings' id-to-name caches: the signed remainder
// modulo 513 (negative for a negative id), widened with its sign.
inline uint64_t IntHashMod513(int id) {
  return static_cast<uint64_t>(static_cast<int64_t>(id % 513));
}

inline bool eqint(int a, int b) { return a == b; }

}  // namespace fs
}  // namespace quor
