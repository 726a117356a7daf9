/*
 * Overwrites key bytes before the records holding them are cleared: the ticket and response
 * overloads pass their nested key to the Key overload, which zeroes its string through WipeString.
 */
#include "fs/common/secretwipe.h"

#include <cstring>

namespace quor {
namespace fs {

void WipeBytes(void *p, size_t n) {
  if (!p || n == 0) return;
  explicit_bzero(p, n);
}

void WipeString(std::string *s) {
  if (!s) return;
  // Bytes between size and capacity may hold an older, longer value.
  s->resize(s->capacity());
  // Growing to the capacity does not reallocate, so this is still the buffer that held the secret.
  WipeBytes(&(*s)[0], s->size());
  s->clear();
}

void WipeSecret(Key *k) {
  if (!k) return;
  if (k->has_key()) WipeString(k->mutable_key());
  k->Clear();
}

void WipeSecret(Ticket *t) {
  if (!t) return;
  if (t->has_userkey()) WipeSecret(t->mutable_userkey());
  t->Clear();
}

void WipeSecret(TicketAndKey *t) {
  if (!t) return;
  if (t->has_userkey()) WipeSecret(t->mutable_userkey());
  t->Clear();
}

void WipeSecret(AuthenticationResp *r) {
  if (!r) return;
  if (r->has_sessionkey()) WipeSecret(r->mutable_sessionkey());
  r->Clear();
}

}  // namespace fs
}  // namespace quor
