// Wiping of secrets that would otherwise linger in freed or pooled memory:
// session keys, the user keys of tickets and decrypted messages. protobuf's
// Clear keeps a string's buffer, and a freed string leaves its bytes behind,
// so every holder of such a value wipes it before it lets go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fs/proto/security.pb.h"

namespace quor {
namespace fs {

// Zeroes n bytes; the stores cannot be optimised away. Null or 0 is a no-op.
void WipeBytes(void *p, size_t n);

// Zeroes the whole buffer of `s` (its capacity, not only its size) and leaves
// it empty.
void WipeString(std::string *s);

// Wipe the secret fields of a record in place (nothing is allocated for
// fields that are absent) and clear it; the record stays usable.
void WipeSecret(Key *k);
void WipeSecret(Ticket *t);
void WipeSecret(TicketAndKey *t);
void WipeSecret(AuthenticationResp *r);

// The deleter of the holders below: wipes, then deletes.
template <class T>
struct WipingDelete {
  void operator()(T *p) const {
    if (!p) return;
    WipeSecret(p);
    delete p;
  }
};

// Owning holders of secrets with the interface of std::unique_ptr; reset,
// assignment and destruction wipe the record they let go of. Not thread-safe:
// the owner's threading rules apply.
using KeyPtr = std::unique_ptr<Key, WipingDelete<Key>>;
using TicketPtr = std::unique_ptr<Ticket, WipingDelete<Ticket>>;
using TicketAndKeyPtr = std::unique_ptr<TicketAndKey, WipingDelete<TicketAndKey>>;

// Wipes the first *len bytes at p when it goes out of scope (the length is
// read then, so it may be filled in later).
class ScopedWipe {
 public:
  ScopedWipe(void *p, const uint32_t *len) : p_(p), len_(len) {}
  ~ScopedWipe() { WipeBytes(p_, *len_); }
  ScopedWipe(const ScopedWipe &) = delete;
  ScopedWipe &operator=(const ScopedWipe &) = delete;

 private:
  void *p_;
  const uint32_t *len_;
};

// A scratch string for plain text that wipes its buffer when it goes out of
// scope.
class WipedString {
 public:
  WipedString() = default;
  ~WipedString() { WipeString(&s_); }
  WipedString(const WipedString &) = delete;
  WipedString &operator=(const WipedString &) = delete;
  std::string *get() { return &s_; }
  std::string &operator*() { return s_; }
  std::string *operator->() { return &s_; }

 private:
  std::string s_;
};

}  // namespace fs
}  // namespace quor
