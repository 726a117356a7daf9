// Secrets are wiped in place before their memory is let go or pooled.
#include <gtest/gtest.h>

#include <string>

#include "fs/common/secretwipe.h"

namespace quor {
namespace fs {
namespace {

bool AllZero(const char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(SecretWipe, WholeBufferOfAStringIsZeroed) {
  std::string s(64, 'k');
  s.resize(10);  // the tail beyond the size still holds the old bytes
  const char *buf = s.data();
  size_t cap = s.capacity();
  WipeString(&s);
  EXPECT_TRUE(s.empty());
  ASSERT_EQ(buf, s.data());  // the buffer is kept, so it can be looked at
  EXPECT_TRUE(AllZero(buf, cap));
}

// Clear keeps a field's buffer; the wipe leaves nothing of the key in it.
TEST(SecretWipe, RecordsLeaveNoKeyBytesBehind) {
  Key k;
  k.set_key(std::string(32, 's'));
  const char *kb = k.key().data();
  WipeSecret(&k);
  EXPECT_FALSE(k.has_key());
  EXPECT_TRUE(AllZero(kb, 32));

  Ticket t;
  t.mutable_usercreds()->set_uid(5);
  t.mutable_userkey()->set_key(std::string(32, 'u'));
  const char *tb = t.userkey().key().data();
  WipeSecret(&t);
  EXPECT_FALSE(t.has_userkey() || t.has_usercreds());
  EXPECT_TRUE(AllZero(tb, 32));

  TicketAndKey tk;
  tk.mutable_userkey()->set_key(std::string(32, 'v'));
  const char *tkb = tk.userkey().key().data();
  WipeSecret(&tk);
  EXPECT_TRUE(AllZero(tkb, 32));

  AuthenticationResp r;
  r.set_status(0);
  r.mutable_sessionkey()->set_key(std::string(32, 'w'));
  const char *rb = r.sessionkey().key().data();
  WipeSecret(&r);
  EXPECT_FALSE(r.has_status() || r.has_sessionkey());
  EXPECT_TRUE(AllZero(rb, 32));

  // Absent fields are not made up.
  Ticket empty;
  WipeSecret(&empty);
  EXPECT_FALSE(empty.has_userkey());
}

TEST(SecretWipe, ScopedWipeUsesTheLengthAtTheEnd) {
  char buf[16];
  std::string(16, 'x').copy(buf, 16);
  uint32_t len = 0;
  {
    ScopedWipe w(buf, &len);
    len = 8;
  }
  EXPECT_TRUE(AllZero(buf, 8));
  EXPECT_EQ('x', buf[8]);
}

}  // namespace
}  // namespace fs
}  // namespace quor
