// Tickets: making, sealing, opening and renewing them, the ticket and key
// files, the user ticket file and the blacklist check.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/security.h"
#include "security_test_support.h"

namespace quor {
namespace fs {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::KeyFileKeyDir;
using testing::WallClock;

// Gives n consecutive byte values starting at first, wrapping modulo 256. Each call site picks a
// different start, so keys, IVs and user keys can be told apart in a dump: Range(0x40, 32) is
// 40..5f, Range(0x90, 32) is 90..af.
Bytes Range(uint8_t first, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(first + i));
  return b;
}

// Wraps raw bytes in a Key message without checking their length, so the caller is responsible for
// passing 32 bytes where a usable key is wanted.
Key MakeKey(const Bytes &b) {
  Key k;
  k.set_key(b.data(), b.size());
  return k;
}

// MakeTicket seals with these bytes whatever key type it is given. A Security can therefore open
// such a ticket only after SetKey has put the same bytes in the slot for that type.
const Bytes kServerKey = Range(0x40, 32);

// One ticket-file line for `tk`, coded with this library.
std::string Line(const std::string &cluster, const TicketAndKey &tk) {
  std::string rec = tk.SerializeAsString();
  std::vector<uint8_t> text(Security::GetEncodedLengthForKeyFileData(int(rec.size())));
  int n = 0;
  // The coding uses the key-file key that QUOR_KEYFILE_KEY_FILE points at when the call runs, so a
  // KeyFileKeyDir must be alive here. EXPECT is used rather than ASSERT because gtest's ASSERT
  // macros need a function that returns void.
  EXPECT_EQ(0, Security::EncodeDataForWritingToKeyFile(
                   reinterpret_cast<const uint8_t *>(rec.data()), int(rec.size()), text.data(),
                   int(text.size()), &n));
  // The buffer was sized from the length estimate, while n is the count really written, so just
  // the first n characters belong in the line.
  return cluster + " " + std::string(text.begin(), text.begin() + n) + "\n";
}

// Note the argument order: expiry comes before creation, both in seconds. The two group ids are
// derived from uid (uid 42 gives 43 and 44), and the type is what ends up in the descriptor.
TicketAndKey MakeTicket(ServerKeyType type, uint32_t uid, uint64_t expiry, uint64_t creation,
                        uint64_t maxRenewal = 0, bool external = false) {
  TicketAndKey tk;
  uint32_t gids[] = {uid + 1, uid + 2};
  EXPECT_EQ(0, Security::GenerateTicketAndKeyUsingServerKey(
                   type, kServerKey.data(), 32, "user", 4, uid, gids, 2, expiry, creation,
                   maxRenewal, external, &tk));
  return tk;
}

// Passes the sealed part alone to DecryptTicket, so the result depends on the keys in sec and the
// clock then installed, not on the clear copies of the credentials in tk.
int Open(Security &sec, const TicketAndKey &tk, Ticket *t) {
  const std::string &s = tk.encryptedticket();
  return sec.DecryptTicket(reinterpret_cast<const uint8_t *>(s.data()), int(s.size()), t);
}

TEST(TicketFileTest, ReadsALineMadeByAnotherImplementation) {
  KeyFileKeyDir dir;
  // Ticket, by hand from its schema:
  //   0a 0c           userCreds, 12 bytes:
  //     08 e8 07        uid 1000 (1000 = 0x68 | 0x80, 1000 >> 7 = 7)
  //     10 05 10 06     gids 5, 6 (not packed)
  //     22 03 61 6e 6e  userName "ann"
  //   12 22           userKey, 34 bytes: 0a 20 then the 32 bytes c0..df
  //   18 ac 02        expiryTime 300 (300 & 0x7f = 0x2c | 0x80, 300 >> 7 = 2)
  //   20 64           creationTimeSec 100
  Bytes userKey = Range(0xc0, 32);
  Bytes creds{0x08, 0xe8, 0x07, 0x10, 0x05, 0x10, 0x06, 0x22, 0x03, 0x61, 0x6e, 0x6e};
  Bytes ticket{0x0a, 0x0c};
  ticket.insert(ticket.end(), creds.begin(), creds.end());
  ticket.insert(ticket.end(), {0x12, 0x22, 0x0a, 0x20});
  ticket.insert(ticket.end(), userKey.begin(), userKey.end());
  ticket.insert(ticket.end(), {0x18, 0xac, 0x02, 0x20, 0x64});
  // 2 + 12 for the credentials, 4 + 32 for the user key, 3 + 2 for the two times: 55. The outer
  // lengths written by hand below rely on this sum.
  ASSERT_EQ(55u, ticket.size());
  // Sealed ticket: 02 (descriptor length), 08 01 (keyType ServerKey), then
  // IV || cipher text || tag under the server key: 3 + 16 + 55 + 16 = 90.
  Bytes sealed{0x02, 0x08, 0x01};
  Bytes body = testing::OsslSealWithIv(kServerKey, Range(0x10, 16), ticket);
  sealed.insert(sealed.end(), body.begin(), body.end());
  // 90 is 0x5a, the length byte hard-coded in the record below. It is below 128, so it still fits
  // a one-byte varint.
  ASSERT_EQ(90u, sealed.size());
  // TicketAndKey: 0a 5a <sealed>, 12 22 <userKey record>, 1a 0c <creds>,
  // 20 ac 02 (expiryTime 300), 28 64 (creationTimeSec 100).
  Bytes record{0x0a, 0x5a};
  record.insert(record.end(), sealed.begin(), sealed.end());
  record.insert(record.end(), {0x12, 0x22, 0x0a, 0x20});
  record.insert(record.end(), userKey.begin(), userKey.end());
  record.insert(record.end(), {0x1a, 0x0c});
  record.insert(record.end(), creds.begin(), creds.end());
  record.insert(record.end(), {0x20, 0xac, 0x02, 0x28, 0x64});
  // The outer layer uses the key-file key that dir's setting file holds, not the server key. The
  // two layers are independent: loading the file undoes this one, and DecryptTicket later undoes
  // the inner one.
  std::string text =
      testing::OsslBase64(testing::OsslSealWithIv(testing::TestKeyFileKey(), Range(0x70, 16), record));
  // The surrounding text tests the line reader as well: a comment, a blank line, a tab instead of
  // a space after the cluster name, and extra words after the record must all be tolerated.
  testing::WriteFile(dir.Path("tickets"), "# made elsewhere\n\ngolden\t" + text + " trailing\n");

  Security sec;
  TicketAndKey tk;
  {
    // The store is used directly here rather than through Security's own methods, so the test
    // holds the mutex itself. The scope releases it before SetKey and DecryptTicket are called.
    std::lock_guard<std::mutex> lock(security_mtx);
    TicketAndKeyStore *store = sec.GetTicketAndKeyStore();
    ASSERT_EQ(0, store->SetTicketAndKeyFile(&sec, dir.Path("tickets").c_str()));
    ASSERT_EQ(0, store->GetTicketAndKeyForCluster(ServerKey, "golden", &tk));
  }
  // The store must hand back the sealed bytes unchanged, because the server authenticates exactly
  // these bytes.
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()), tk.encryptedticket());
  EXPECT_EQ(1000u, tk.usercreds().uid());
  EXPECT_EQ("ann", tk.usercreds().username());
  EXPECT_EQ(300u, tk.expirytime());
  EXPECT_EQ(std::string(userKey.begin(), userKey.end()), tk.userkey().key());

  // And the sealed part opens under the server key.
  Key sk = MakeKey(kServerKey);
  // The server key is installed only now, which shows that loading a ticket file and reading the
  // clear fields does not need it.
  ASSERT_EQ(0, sec.SetKey(ServerKey, &sk));
  // 200 lies between the creation time 100 and the expiry 300. With the real clock the ticket
  // would be long expired and opening it would give ETIME.
  WallClock clock(200);
  Ticket t;
  ASSERT_EQ(0, Open(sec, tk, &t));
  EXPECT_EQ(1000u, t.usercreds().uid());
  ASSERT_EQ(2, t.usercreds().gids_size());
  EXPECT_EQ(6u, t.usercreds().gids(1));
  EXPECT_EQ(100u, t.creationtimesec());
  EXPECT_EQ(std::string(userKey.begin(), userKey.end()), t.userkey().key());
}

TEST(TicketTest, SealedLayoutOpensWithOpenSsl) {
  // No WallClock is needed: the ticket is opened with OpenSSL and parsed directly, so its expiry
  // is not compared with the time.
  TicketAndKey tk = MakeTicket(ServerKey, 42, 5000, 1000);
  const std::string &s = tk.encryptedticket();
  // 02 = descriptor length, 08 01 = keyType ServerKey.
  ASSERT_GT(s.size(), 3u + 32u);
  EXPECT_EQ(std::string("\x02\x08\x01", 3), s.substr(0, 3));
  // Drops the three descriptor bytes, which leaves IV, cipher text and tag, the layout OsslOpen
  // expects.
  Bytes cipher(s.begin() + 3, s.end());
  Bytes plain;
  ASSERT_TRUE(testing::OsslOpen(kServerKey, cipher, &plain));
  Ticket t;
  ASSERT_TRUE(t.ParseFromArray(plain.data(), int(plain.size())));
  EXPECT_EQ(42u, t.usercreds().uid());
  EXPECT_EQ("user", t.usercreds().username());
  EXPECT_EQ(32u, t.userkey().key().size());
  // The holder's clear copy and the sealed copy must carry the same user key, since that is how
  // the holder and the server come to share it.
  EXPECT_EQ(tk.userkey().key(), t.userkey().key());
  EXPECT_EQ(tk.usercreds().SerializeAsString(), t.usercreds().SerializeAsString());
  // MakeTicket passed external as false, yet the field must be present: it is written even when it
  // holds its default value.
  EXPECT_TRUE(t.has_isexternal());
  // CldbKey is written explicitly: 02 08 00.
  TicketAndKey cldb = MakeTicket(CldbKey, 1, 5000, 1000);
  // The explicit length 3 matters, because a std::string built from the literal alone would stop
  // at the zero byte and compare two bytes with three.
  EXPECT_EQ(std::string("\x02\x08\x00", 3), cldb.encryptedticket().substr(0, 3));
}

TEST(TicketTest, MakingRules) {
  struct Case {
    const char *what;
    int keyType;
    int keyLen;
    uint64_t expiry, creation, maxRenewal;
    int want;
    uint64_t wantExpiry;
  };
  // With a renewal span the expiry is the smaller of the requested one and creation + span: 1000 +
  // 100 = 1100 beats 5000, but a request of 1050 stays. A span of 0 means no cap rather than an
  // immediate expiry.
  const Case cases[] = {
      {"renewal caps the expiry", ServerKey, 32, 5000, 1000, 100, 0, 1100},
      {"no renewal keeps it", ServerKey, 32, 5000, 1000, 0, 0, 5000},
      {"cap above the request", ServerKey, 32, 1050, 1000, 100, 0, 1050},
      {"expiry 0", ServerKey, 32, 0, 1000, 0, EINVAL, 0},
      {"key type 4", 4, 32, 5000, 1000, 0, EINVAL, 0},
      {"key type -1", -1, 32, 5000, 1000, 0, EINVAL, 0},
      {"server key of 31 bytes", ServerKey, 31, 5000, 1000, 0, EINVAL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TicketAndKey tk;
    tk.set_expirytime(777);  // must survive a failure
    // A null name with length 0 and null groups with count 0 are valid input, so the failing rows
    // fail for their own reason and not for these arguments.
    int rc = Security::GenerateTicketAndKeyUsingServerKey(
        ServerKeyType(c.keyType), kServerKey.data(), uint32_t(c.keyLen), nullptr, 0, 7, nullptr,
        0, c.expiry, c.creation, c.maxRenewal, false, &tk);
    EXPECT_EQ(c.want, rc);
    // The output is written only on success. A failed call must leave the caller's message alone,
    // which the 777 set above reveals.
    EXPECT_EQ(c.want == 0 ? c.wantExpiry : 777u, tk.expirytime());
    if (c.want == 0) {
      EXPECT_EQ(c.creation, tk.creationtimesec());
      EXPECT_EQ(c.maxRenewal, tk.maxrenewaldurationsec());
      // A name that was not given stays absent in the message instead of being stored as an empty
      // string.
      EXPECT_FALSE(tk.usercreds().has_username());
    }
  }
}

TEST(TicketTest, OpeningChecks) {
  WallClock clock(2000);
  Security sec;
  Key sk = MakeKey(kServerKey);
  ASSERT_EQ(0, sec.SetKey(ServerKey, &sk));
  // The expiry equals the clock's 2000, so the first row of the table tests the boundary: a ticket
  // is still good during its expiry second.
  TicketAndKey good = MakeTicket(ServerKey, 10, 2000, 1000);
  std::string sealed = good.encryptedticket();

  std::string flipped = sealed;
  // The last byte belongs to the tag, so one flipped bit there makes authentication fail while
  // descriptor, IV and cipher text stay intact.
  flipped[sealed.size() - 1] ^= 1;
  std::string wrongKey;
  {
    Bytes other = Range(0x90, 32);
    TicketAndKey tk;
    ASSERT_EQ(0, Security::GenerateTicketAndKeyUsingServerKey(ServerKey, other.data(), 32,
                                                              nullptr, 0, 1, nullptr, 0, 5000,
                                                              1000, 0, false, &tk));
    wrongKey = tk.encryptedticket();
  }
  std::string noCipher = sealed.substr(0, 3);
  // Sealed with the very bytes installed for ServerKey, but labelled CldbKey. The slot is chosen
  // by the label and that slot is empty, so the answer is ENOENT and no other slot is tried.
  std::string cldbTicket = MakeTicket(CldbKey, 10, 5000, 1000).encryptedticket();
  // Descriptor 08 04 (ServerKeyTypeMax) parses but owns no slot.
  std::string type4 = std::string("\x02\x08\x04", 3) + sealed.substr(3);
  // Descriptor 08 05: not a ServerKeyType, so the field is absent: CldbKey.
  std::string type5 = std::string("\x02\x08\x05", 3) + sealed.substr(3);
  struct Case {
    const char *what;
    std::string sealed;
    int want;
  };
  // EINVAL covers both malformed input and a failed tag, so a caller cannot tell them apart.
  // ENOENT is kept for a valid key type whose slot holds no key.
  const Case cases[] = {
      {"good, expiry equals now", sealed, 0},
      {"empty", std::string(), EINVAL},
      {"5 bytes, descriptor length 9", std::string("\x09\x08\x01\x00\x00", 5), EINVAL},
      {"descriptor does not parse", std::string("\x02\xff\xff", 3) + sealed.substr(3), EINVAL},
      {"tag altered", flipped, EINVAL},
      {"sealed with another key", wrongKey, EINVAL},
      {"no cipher text", noCipher, EINVAL},
      {"no key of that type", cldbTicket, ENOENT},
      {"key type 4", type4, EINVAL},
      {"unknown key type reads as CldbKey", type5, ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Ticket t;
    EXPECT_EQ(c.want, sec.DecryptTicket(reinterpret_cast<const uint8_t *>(c.sealed.data()),
                                        int(c.sealed.size()), &t));
  }
  // Starts with a value other than the expected one, so the check below passes only if the call
  // really writes its output.
  ServerKeyType type = CldbKey;
  // Static and given no key: the type is read from the clear descriptor and says nothing about
  // whether the ticket would open.
  EXPECT_EQ(0, Security::GetTicketKeyType(reinterpret_cast<const uint8_t *>(sealed.data()),
                                          int(sealed.size()), &type));
  EXPECT_EQ(ServerKey, type);

  // One second past the expiry: 62. The holder's copy is unusable at it.
  Ticket t;
  clock.SetSeconds(2001);
  EXPECT_EQ(ETIME, Open(sec, good, &t));
  // The holder's test is stricter by one second than the server's: with expiry 2000 the holder may
  // use the ticket at 1999 but not at 2000, while DecryptTicket still accepts it at 2000.
  clock.SetSeconds(1999);
  EXPECT_TRUE(Security::IsTicketAndKeyUsable(&good));
  clock.SetSeconds(2000);
  EXPECT_FALSE(Security::IsTicketAndKeyUsable(&good));
}

// Seals `t` by hand: descriptor of `label`, encryption under `key`.
std::string SealAs(ServerKeyType label, const Bytes &key, const Ticket &t) {
  // Label and key are separate arguments and are not checked against each other, which lets a test
  // build tickets whose descriptor names a type other than the one the key belongs to.
  std::string plain = t.SerializeAsString();
  // Encrypt adds a 16-byte IV and a 16-byte tag, hence 32 bytes more than the plain text.
  std::string cipher(plain.size() + 32, '\0');
  int n = 0;
  Key k = MakeKey(key);
  EXPECT_EQ(0, Security::Encrypt(&k, reinterpret_cast<const uint8_t *>(plain.data()), int(plain.size()),
                                 reinterpret_cast<uint8_t *>(&cipher[0]), int(cipher.size()), &n));
  cipher.resize(size_t(n));
  // The label is appended as a raw byte, which is a correct varint for values below 128. The
  // descriptor length 02 covers the field tag 08 and this byte.
  return std::string("\x02\x08", 2) + char(label) + cipher;
}

// Valid in every respect but the user key length, which the caller picks: created at 1000 and
// expiring at 5000, it is in date for the tests that set the clock to 2000.
Ticket PlainTicket(uint32_t uid, size_t userKeyLen) {
  Ticket t;
  t.mutable_usercreds()->set_uid(uid);
  t.mutable_userkey()->set_key(std::string(userKeyLen, 'u'));
  t.set_expirytime(5000);
  t.set_creationtimesec(1000);
  return t;
}

// The user key in a ticket seals every frame of a session: any length but
// 32 bytes is refused when the ticket is opened.
TEST(TicketTest, UserKeyOfAnotherLengthIsRefused) {
  WallClock clock(2000);
  Security sec;
  Key sk = MakeKey(kServerKey);
  ASSERT_EQ(0, sec.SetKey(ServerKey, &sk));
  // Each ticket is sealed under the right key, so its tag verifies and the length check decides.
  // The row with 32 shows that the other three are not refused for another reason.
  const struct {
    size_t len;
    int want;
  } cases[] = {{0, EINVAL}, {31, EINVAL}, {33, EINVAL}, {32, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.len);
    std::string sealed = SealAs(ServerKey, kServerKey, PlainTicket(7, c.len));
    Ticket t;
    EXPECT_EQ(c.want, sec.DecryptTicket(reinterpret_cast<const uint8_t *>(sealed.data()), int(sealed.size()), &t));
    if (c.want == 0) {
      EXPECT_EQ(std::string(32, 'u'), t.userkey().key());
    }
  }
}

// The key type in the descriptor is not under the tag: a ticket relabelled
// as a cluster-key ticket would let its holder act for other users where the
// cluster key is also installed under another type.
TEST(TicketTest, RelabelledTicketCannotGainImpersonation) {
  WallClock clock(2000);
  const Bytes shared = kServerKey, clusterOnly = Range(0xa0, 32);
  struct Case {
    const char *what;
    Bytes cldbKey, clusterKey;
    ServerKeyType sealedWith, label;
    int want;
  };
  // Where both slots hold the same bytes, a good tag cannot prove which type a ticket was made
  // for, so even a genuine cluster-labelled ticket is refused. With separate keys the relabelled
  // ticket is tried under the wrong key and fails its tag, and the genuine one opens.
  const Case cases[] = {
      {"cldb ticket relabelled, keys shared", shared, shared, CldbKey, ClusterKey, EINVAL},
      {"genuine cluster ticket, keys shared", shared, shared, ClusterKey, ClusterKey, EINVAL},
      {"cldb ticket, keys shared", shared, shared, CldbKey, CldbKey, 0},
      {"cldb ticket relabelled, keys apart", shared, clusterOnly, CldbKey, ClusterKey, EINVAL},
      {"genuine cluster ticket, keys apart", shared, clusterOnly, ClusterKey, ClusterKey, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new Security for each row, so keys installed by an earlier row cannot influence the
    // result.
    Security sec;
    Key ck = MakeKey(c.cldbKey), clk = MakeKey(c.clusterKey);
    ASSERT_EQ(0, sec.SetKey(CldbKey, &ck));
    ASSERT_EQ(0, sec.SetKey(ClusterKey, &clk));
    // Picks the key by the type the ticket was made for; SealAs then gets the label separately.
    // The relabelled rows are those where the two differ.
    const Bytes &sealKey = c.sealedWith == ClusterKey ? c.clusterKey : c.cldbKey;
    std::string sealed = SealAs(c.label, sealKey, PlainTicket(9, 32));
    Ticket t;
    EXPECT_EQ(c.want, sec.DecryptTicket(reinterpret_cast<const uint8_t *>(sealed.data()), int(sealed.size()), &t));
  }
}

TEST(TicketTest, BlacklistedUsers) {
  WallClock clock(1500);
  Security sec;
  Key sk = MakeKey(kServerKey);
  ASSERT_EQ(0, sec.SetKey(ServerKey, &sk));
  uint32_t ids[] = {20};
  // Blacklist times are in milliseconds but ticket creation is in seconds: 1000 * 1000 stands for
  // second 1000. A ticket created at 1000 is revoked, as the two are equal, and one created at
  // 1001 (1001000 ms) is not.
  uint64_t times[] = {1000 * 1000};  // milliseconds
  sec.UpdateBlacklistedAe(ids, times, 1, true);
  struct Case {
    const char *what;
    uint32_t uid;
    uint64_t creation;
    bool external;
    int want;
  };
  // Revocation needs three things together: the uid is listed, the creation time is not after the
  // listed time, and the ticket is marked external. The last three rows each break one of them.
  const Case cases[] = {
      {"created at the blacklist time", 20, 1000, true, EKEYREVOKED},
      {"created before it", 20, 900, true, EKEYREVOKED},
      {"created a second later", 20, 1001, true, 0},
      {"not external", 20, 1000, false, 0},
      {"another user", 21, 1000, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Ticket t;
    EXPECT_EQ(c.want, Open(sec, MakeTicket(ServerKey, c.uid, 5000, c.creation, 0, c.external), &t));
  }
  // A removed user is accepted again; a reinit with nothing empties the table.
  sec.RemoveBlacklistedAe(ids, 1);
  Ticket t;
  EXPECT_EQ(0, Open(sec, MakeTicket(ServerKey, 20, 5000, 1000, 0, true), &t));
  // Puts the entry back, with false for adding to the table instead of replacing it. Without this
  // the table would already be empty and the next call would prove nothing.
  sec.UpdateBlacklistedAe(ids, times, 1, false);
  sec.UpdateBlacklistedAe(nullptr, nullptr, 0, true);
  // 0 is the answer for a user who is not listed.
  EXPECT_EQ(0u, sec.GetBlacklistTime(20));
}

TEST(BlacklistTest, TableRules) {
  AeHashTable table;
  table.AddOrModify(5, 100);
  table.AddOrModify(1028, 200);  // 1028 mod 1023 = 5: same bucket
  EXPECT_EQ(5u, AeHashTable::HashId(1028));
  // AeLookup searches just the bucket it is given and does not work it out from the id. Ids 5 and
  // 1028 are both found in bucket 5, and 1028 is missed in bucket 6.
  EXPECT_NE(nullptr, table.AeLookup(5, 5));
  EXPECT_NE(nullptr, table.AeLookup(1028, 5));
  EXPECT_EQ(nullptr, table.AeLookup(1028, 6));
  // A user's time can only move forward through AddOrModify, so a late or repeated older update
  // cannot make revoked tickets valid again.
  table.AddOrModify(5, 50);  // earlier: kept
  EXPECT_EQ(100u, table.GetBlacklistTime(5));
  table.AddOrModify(5, 150);  // later: raised
  EXPECT_EQ(150u, table.GetBlacklistTime(5));
  // Both ids share a bucket, so this checks that unlinking one entry leaves the rest of its chain
  // reachable.
  table.Remove(5);
  EXPECT_EQ(0u, table.GetBlacklistTime(5));
  EXPECT_EQ(200u, table.GetBlacklistTime(1028));
  table.Remove(77);  // absent: nothing changes
  EXPECT_EQ(200u, table.GetBlacklistTime(1028));
}

TEST(TicketTest, Renewal) {
  WallClock clock(1000);
  Security sec;
  Key sk = MakeKey(kServerKey);
  ASSERT_EQ(0, sec.SetKey(ServerKey, &sk));
  struct Case {
    const char *what;
    uint64_t expiry, creation, maxRenewal, renewAt, requested;
    int keyType;
    int want;
    uint64_t wantExpiry;
  };
  // The new expiry is capped at creation + span: 1000 + 100 = 1100, so a request of 1090 stands
  // and 2000 becomes 1100. With a span of 0 there is no cap, but renewal works only within the
  // creation second: at 1000 it yields 6000, at 1001 it gives ESTALE.
  const Case cases[] = {
      {"within the renewal span", 1050, 1000, 100, 1040, 1090, ServerKey, 0, 1090},
      {"capped at creation + span", 1100, 1000, 100, 1100, 2000, ServerKey, 0, 1100},
      {"expired ticket", 1050, 1000, 100, 1051, 1090, ServerKey, ETIME, 0},
      {"no span, creation second passed", 5000, 1000, 0, 1001, 6000, ServerKey, ESTALE, 0},
      {"no span, within the creation second", 5000, 1000, 0, 1000, 6000, ServerKey, 0, 6000},
      {"no key of the new type", 5000, 1000, 100, 1000, 1050, ClusterKey, ENOENT, 0},
      {"key type 4", 5000, 1000, 100, 1000, 1050, 4, EINVAL, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The clock is set afresh for each row and may go backwards, since rows do not run in time
    // order.
    clock.SetSeconds(c.creation);
    TicketAndKey in = MakeTicket(ServerKey, 33, c.expiry, c.creation, c.maxRenewal, true);
    clock.SetSeconds(c.renewAt);
    TicketAndKey out;
    ASSERT_EQ(c.want, sec.RenewTicketAndKey(ServerKeyType(c.keyType), &in, c.requested, &out));
    if (c.want != 0) continue;
    EXPECT_EQ(c.wantExpiry, out.expirytime());
    // Renewal keeps the original creation time. The cap therefore always counts from the first
    // issue, and repeated renewals cannot extend a ticket beyond it.
    EXPECT_EQ(c.creation, out.creationtimesec());
    EXPECT_EQ(33u, out.usercreds().uid());
    EXPECT_EQ("user", out.usercreds().username());
    // A renewed ticket gets a new user key, so the holder must switch to the returned pair and not
    // combine the new ticket with the old key.
    EXPECT_NE(in.userkey().key(), out.userkey().key());
    Ticket t;
    // The clock still stands at renewAt. In the capped row that equals the new expiry, 1100, which
    // is accepted.
    ASSERT_EQ(0, Open(sec, out, &t));
    EXPECT_TRUE(t.isexternal());
  }
}

// Runs the queued check on another thread, as the RPC thread would.
bool PostOnOtherThread(void (*func)(void *, int), void *arg) {
  // Detached, so nobody joins this thread: the caller has to learn through arg that the check has
  // finished, and must keep arg alive until then.
  std::thread(func, arg, 0).detach();
  return true;
}
// Declines the job without running it. DecryptTicketAwait must then do the check itself, and the
// test expects the same results as with the other poster.
bool NoRpcServer(void (*)(void *, int), void *) { return false; }

TEST(TicketTest, AwaitRunsTheCheckWhereThePosterSays) {
  WallClock clock(1000);
  Security sec;
  Key sk = MakeKey(kServerKey);
  ASSERT_EQ(0, sec.SetKey(ServerKey, &sk));
  TicketAndKey tk = MakeTicket(ServerKey, 8, 900, 800);  // expired
  const std::string &s = tk.encryptedticket();
  for (RpcThreadPoster poster : {&PostOnOtherThread, &NoRpcServer}) {
    Security::SetRpcThreadPoster(poster);
    Ticket t;
    EXPECT_EQ(ETIME, sec.DecryptTicketAwait(reinterpret_cast<const uint8_t *>(s.data()),
                                            int(s.size()), &t));
    // Between creation 800 and expiry 900, so the same ticket now opens.
    clock.SetSeconds(850);
    EXPECT_EQ(0, sec.DecryptTicketAwait(reinterpret_cast<const uint8_t *>(s.data()),
                                        int(s.size()), &t));
    EXPECT_EQ(8u, t.usercreds().uid());
    // Puts the clock past the expiry again; otherwise the second poster's first check would find a
    // ticket that is still in date.
    clock.SetSeconds(1000);
  }
  // The poster is static and shared by the whole process, so it is cleared to keep it from
  // reaching later tests.
  Security::SetRpcThreadPoster(nullptr);
}

TEST(TicketFileTest, BadInputsGiveTheirCodes) {
  KeyFileKeyDir dir;
  std::string good = Line("c0", MakeTicket(ServerKey, 1, 5000, 1000));
  TicketAndKey empty;
  // Gives the record some content, so that it decodes and parses and the missing sealed ticket is
  // what gets it refused.
  empty.set_expirytime(5);
  std::string noSealed = Line("c1", empty);
  std::string garbageRecord;
  {
    // Valid coding of bytes that are no TicketAndKey (a bare field-7 group start).
    uint8_t junk[] = {0x3b, 0xff, 0xff};
    uint8_t text[128];
    int n = 0;
    ASSERT_EQ(0, Security::EncodeDataForWritingToKeyFile(junk, 3, text, 128, &n));
    garbageRecord = "c2 " + std::string(text, text + n) + "\n";
  }
  std::string otherFileKey;
  {
    // This object redirects QUOR_KEYFILE_KEY_FILE while it lives, so the line made in this scope
    // is coded under a different key from those around it.
    KeyFileKeyDir other;
    other.WriteSetting(std::string(64, 'e'));
    otherFileKey = Line("c3", MakeTicket(ServerKey, 1, 5000, 1000));
  }
  // Names dir's setting file explicitly once the inner directory is gone, because the remaining
  // lines and all the loads below must use dir's key.
  setenv("QUOR_KEYFILE_KEY_FILE", dir.Path("keyfilekey").c_str(), 1);
  std::string tooLong = "c4 " + std::string(65600, 'A') + "\n";
  // Exactly 65535 characters is still a line (it fails later, as garbage).
  std::string atLimit = "c5 " + std::string(65535 - 3, 'A') + "\n";
  std::string badType;
  {
    TicketAndKey tk = MakeTicket(ServerKey, 1, 5000, 1000);
    std::string s = tk.encryptedticket();
    // Index 2 is the value byte of the descriptor, after the length 02 and the field tag 08.
    // Loading reads the descriptor, so a bad type is noticed there without a server key.
    s[2] = 0x04;  // ServerKeyTypeMax
    tk.set_encryptedticket(s);
    badType = Line("c6", tk);
  }
  struct Case {
    const char *what;
    std::string content;
    int want;
  };
  // A line with no record is EINVAL, an overlong one E2BIG, and everything that fails in decoding
  // or parsing is EBADF. The limit counts the cluster name and the space: "c5 " takes 3 of the
  // 65535 characters.
  const Case cases[] = {
      {"good line", good, 0},
      {"line without its record", good + "lonely\n", EINVAL},
      {"bad Base64", good + "c7 !!!!****\n", EBADF},
      {"short Base64", good + "c7 QUJD\n", EBADF},
      {"coded under another key-file key", good + otherFileKey, EBADF},
      {"not a record", good + garbageRecord, EBADF},
      {"record without a sealed ticket", good + noSealed, EBADF},
      {"descriptor of type 4", good + badType, EBADF},
      {"line too long", good + tooLong, E2BIG},
      {"line at the limit", good + atLimit, EBADF},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFile(dir.Path("t"), c.content);
    TicketAndKeyStore store;
    // Loading stores each line as it goes and stops at the first bad one without undoing the
    // earlier ones, so a nonzero result does not mean an unchanged store.
    EXPECT_EQ(c.want, store.SetTicketAndKeyFile(nullptr, dir.Path("t").c_str()));
    // The line before the bad one is stored.
    EXPECT_EQ(0, store.GetTicketAndKeyForCluster(ServerKey, "c0", nullptr));
  }
  TicketAndKeyStore store;
  EXPECT_EQ(ENOENT, store.SetTicketAndKeyFile(nullptr, dir.Path("missing").c_str()));
}

TEST(TicketFileTest, UserTicketFile) {
  KeyFileKeyDir dir;
  TicketAndKey first = MakeTicket(ServerKey, 1, 5000, 1000);
  TicketAndKey second = MakeTicket(ServerKey, 2, 5000, 1000);
  TicketAndKey util = MakeTicket(QsrvUtilKey, 3, 5000, 1000);
  std::string path = dir.Path("user");
  setenv("QUOR_TICKETFILE_LOCATION", path.c_str(), 1);
  Security sec;
  TicketAndKey tk;
  // Missing: 2 every time, the file is tried again.
  EXPECT_EQ(ENOENT, sec.GetTicketAndKeyForCluster(ServerKey, "a", &tk));
  EXPECT_EQ(ENOENT, sec.GetTicketAndKeyForCluster(ServerKey, "a", &tk));
  // A failing line: 2, though earlier lines were stored; retried next time.
  testing::WriteFile(path, Line("a", first) + "b\n");
  // A failed load is not remembered as done. If it were, the corrected file written next would
  // never be read.
  EXPECT_EQ(ENOENT, sec.GetTicketAndKeyForCluster(ServerKey, "a", &tk));
  testing::WriteFile(path, "# comment\n\n" + Line("a", first) + Line("a", second) +
                               Line("u", util) + "   # indented comment\n");
  ASSERT_EQ(0, sec.GetTicketAndKeyForCluster(ServerKey, "a", &tk));
  EXPECT_EQ(2u, tk.usercreds().uid());  // the second line for a wins
  // The file carries no type of its own for an entry: the type comes from the ticket's descriptor,
  // and QsrvUtilKey tickets are filed with the ServerKey ones.
  ASSERT_EQ(0, sec.GetTicketAndKeyForCluster(ServerKey, "u", &tk));  // utility under ServerKey
  EXPECT_EQ(3u, tk.usercreds().uid());
  EXPECT_EQ(ENOENT, sec.GetTicketAndKeyForCluster(QsrvUtilKey, "u", &tk));
  EXPECT_EQ(ENOENT, sec.GetTicketAndKeyForCluster(ServerKey, "A", &tk));  // case matters
  EXPECT_EQ(ENOENT, sec.GetTicketAndKeyForCluster(ServerKey, nullptr, &tk));
  EXPECT_EQ(EINVAL, sec.GetTicketAndKeyForCluster(ServerKeyType(4), "a", &tk));
  // Loaded once: a changed file is not read again.
  unlink(path.c_str());
  // The file is gone, so this can only be answered from memory. A process that needs a changed
  // ticket file must use another way to load it.
  EXPECT_EQ(0, sec.GetTicketAndKeyForCluster(ServerKey, "a", &tk));

  // Entries: 0 is the latest added; the name must fit with its NUL.
  char name[2];
  // A buffer of 2 is exactly enough for a one-letter name and its NUL; the same call with 1 gives
  // E2BIG instead of a cut-off name.
  EXPECT_EQ(0, sec.GetTicketAndKeyEntry(ServerKey, 0, name, 2, &tk));
  EXPECT_STREQ("u", name);
  EXPECT_EQ(E2BIG, sec.GetTicketAndKeyEntry(ServerKey, 0, name, 1, &tk));
  EXPECT_EQ(0, sec.GetTicketAndKeyEntry(ServerKey, 1, name, 2, &tk));
  EXPECT_STREQ("a", name);
  // Two entries exist although the file had three ticket lines and an earlier load had stored one:
  // a repeated cluster replaces its entry. ENOENT marks the end when walking the indexes.
  EXPECT_EQ(ENOENT, sec.GetTicketAndKeyEntry(ServerKey, 2, name, 2, &tk));

  // Only clusters not yet held are added from a server ticket file.
  testing::WriteFile(dir.Path("server"), Line("a", first) + Line("s", first));
  // Here an existing entry wins, the reverse of the user file's rule: the server file offers uid 1
  // for "a", but uid 2 stays, while "s" is new and is added.
  EXPECT_EQ(0, sec.AddNewQuorServerTicketEntries(dir.Path("server").c_str()));
  ASSERT_EQ(0, sec.GetTicketAndKeyForCluster(ServerKey, "a", &tk));
  EXPECT_EQ(2u, tk.usercreds().uid());
  EXPECT_EQ(0, sec.GetTicketAndKeyForCluster(ServerKey, "s", &tk));
  unsetenv("QUOR_TICKETFILE_LOCATION");
}

TEST(TicketFileTest, AFailedInstallLeavesTheUserTicketFilePending) {
  KeyFileKeyDir dir;
  std::string path = dir.Path("user");
  testing::WriteFile(path, Line("a", MakeTicket(ServerKey, 1, 5000, 1000)));
  setenv("QUOR_TICKETFILE_LOCATION", path.c_str(), 1);
  Security sec;
  TicketAndKey tk = MakeTicket(ServerKey, 9, 5000, 1000);
  // Nothing is installed, so the user's own file must still be read.
  EXPECT_EQ(EINVAL, sec.SetTicketAndKey(ServerKeyType(4), "x", &tk));
  EXPECT_EQ(EINVAL, sec.SetTicketAndKey(ServerKey, "x", nullptr));
  // If a failed install had counted as having loaded tickets, this lookup would skip the file and
  // find nothing. Finding uid 1 also shows that the rejected ticket for uid 9 was not kept.
  ASSERT_EQ(0, sec.GetTicketAndKeyForCluster(ServerKey, "a", &tk));
  EXPECT_EQ(1u, tk.usercreds().uid());
  unsetenv("QUOR_TICKETFILE_LOCATION");
}

TEST(TicketFileTest, NamelessEntriesAndLocations) {
  TicketAndKeyStore store;
  TicketAndKey a, b;
  a.set_expirytime(1);
  b.set_expirytime(2);
  ASSERT_EQ(0, store.SetTicketAndKey(ServerKey, nullptr, &a));
  // A null name and an empty name are separate entries; the second call does not overwrite the
  // first.
  ASSERT_EQ(0, store.SetTicketAndKey(ServerKey, "", &b));
  TicketAndKey got;
  ASSERT_EQ(0, store.GetTicketAndKeyForCluster(ServerKey, nullptr, &got));
  EXPECT_EQ(1u, got.expirytime());
  ASSERT_EQ(0, store.GetTicketAndKeyForCluster(ServerKey, "", &got));
  EXPECT_EQ(2u, got.expirytime());
  char name[4] = "xyz";
  // Index 1 is the older entry, the one with the null name. It is reported as an empty string, and
  // the initial "xyz" shows that the name buffer is really written.
  ASSERT_EQ(0, store.GetTicketAndKeyEntry(ServerKey, 1, name, 4, &got));
  EXPECT_STREQ("", name);
  EXPECT_EQ(EINVAL, store.SetTicketAndKey(ServerKeyType(4), "x", &a));

  Security sec;
  uint8_t path[64];
  unsetenv("QUOR_TICKETFILE_LOCATION");
  ASSERT_EQ(0, sec.GetUserTicketAndKeyFileLocation(path, 64));
  EXPECT_EQ("/tmp/quorticket_" + std::to_string(geteuid()),
            std::string(reinterpret_cast<char *>(path)));
  setenv("QUOR_TICKETFILE_LOCATION", "/x/abcdef", 1);
  // The path has 9 characters and needs a tenth byte for its NUL, so 9 must be refused rather than
  // cut short.
  EXPECT_NE(0, sec.GetUserTicketAndKeyFileLocation(path, 9));
  ASSERT_EQ(0, sec.GetUserTicketAndKeyFileLocation(path, 10));
  EXPECT_STREQ("/x/abcdef", reinterpret_cast<char *>(path));
  unsetenv("QUOR_TICKETFILE_LOCATION");
}

TEST(TicketFileTest, DefaultUserTicketFileMustBePrivate) {
  KeyFileKeyDir dir;
  // The checks below apply to the default location, so the variable must not redirect the lookup.
  unsetenv("QUOR_TICKETFILE_LOCATION");
  std::string file = dir.Path("quorticket_" + std::to_string(geteuid()));
  std::string real = dir.Path("real");
  std::string content = Line("d", MakeTicket(ServerKey, 4, 5000, 1000));
  struct Case {
    const char *what;
    unsigned mode;
    bool symlink;
    int want;
  };
  // What counts is who may change the file, not who may read it: 0644 is accepted, while write
  // permission for the group or for others is refused. A refusal looks like a missing file,
  // ENOENT.
  const Case cases[] = {
      {"private file", 0600, false, 0},
      {"read-only for others", 0644, false, 0},
      {"group-writable", 0660, false, ENOENT},
      {"world-writable", 0606, false, ENOENT},
      {"a link to a private file", 0600, true, ENOENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous row's file or link so that its mode or kind does not carry over. On the
    // first pass there is nothing to remove and the result is ignored.
    unlink(file.c_str());
    if (c.symlink) {
      // The target has the right content and mode 0600, so the link itself is the one ground for
      // refusing it.
      testing::WriteFile(real, content, c.mode);
      ASSERT_EQ(0, symlink(real.c_str(), file.c_str()));
    } else {
      testing::WriteFile(file, content, c.mode);
    }
    // A Security that has loaded its file does not read it again, so each row needs a new one.
    Security sec;
    sec.SetDefaultTicketDirectory(dir.dir().c_str());
    TicketAndKey tk;
    EXPECT_EQ(c.want, sec.GetTicketAndKeyForCluster(ServerKey, "d", &tk));
  }
}

// True while thread `tid` sleeps inside open(): its state is 'S' and its
// current system call is openat.
bool SleepsInOpen(pid_t tid) {
  std::string task = "/proc/self/task/" + std::to_string(tid);
  std::string stat = testing::ReadFile(task + "/stat");
  // The command name in /proc stat stands in parentheses and may itself contain spaces or a ')',
  // so the search starts from the end. The state letter is two characters after the last ')'.
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') {
    return false;
  }
  std::string call = testing::ReadFile(task + "/syscall");
  // The first field of the syscall file is the call number, and 257 is openat on x86-64. The space
  // in the comparison keeps longer numbers from matching.
  return call.compare(0, 4, "257 ") == 0;
}

TEST(TicketFileTest, DefaultUserTicketFileAsAFifoIsRefusedAtOnce) {
  KeyFileKeyDir dir;
  unsetenv("QUOR_TICKETFILE_LOCATION");
  std::string fifo = dir.Path("quorticket_" + std::to_string(geteuid()));
  // Mode 0600 passes the permission rule, so the lookup has to refuse this path for not being a
  // regular file, and without waiting in open().
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  Security sec;
  sec.SetDefaultTicketDirectory(dir.dir().c_str());
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  // A plain int is enough: the lookup thread writes it before it ends, and it is read only after
  // join().
  int result = -1;
  std::thread lookup([&] {
    // The kernel's thread id is needed for the /proc path, and only the thread itself can ask for
    // it this way. 0 means that it has not started yet.
    tid = pid_t(syscall(SYS_gettid));
    TicketAndKey tk;
    result = sec.GetTicketAndKeyForCluster(ServerKey, "d", &tk);
    done = true;
  });
  // Either the lookup ends, or it hangs waiting for a FIFO writer: then
  // become that writer so the test can finish, and fail.
  bool blocked = false;
  while (!done) {
    if (tid != 0 && SleepsInOpen(tid)) {
      // Opening a FIFO for writing releases a reader blocked in open(), so join() below can return
      // and the test reports a failure instead of hanging.
      int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (w >= 0) close(w);
      blocked = true;
      break;
    }
    std::this_thread::yield();
  }
  lookup.join();
  EXPECT_FALSE(blocked) << "the lookup waited for a writer of the planted FIFO";
  EXPECT_EQ(ENOENT, result);
}

TEST(KeyFileTest, LoadingRules) {
  KeyFileKeyDir dir;
  Key key = MakeKey(Range(0x01, 32));
  std::string rec = key.SerializeAsString();
  uint8_t text[128];
  int n = 0;
  // A key file holds a serialized Key coded in the same way as a ticket record, but with no
  // cluster name before it.
  ASSERT_EQ(0, Security::EncodeDataForWritingToKeyFile(
                   reinterpret_cast<const uint8_t *>(rec.data()), int(rec.size()), text, 128, &n));
  std::string line(text, text + n);
  struct Case {
    const char *what;
    std::string content;
    int keyType;
    int want;
    bool installed;
  };
  // Only the first line that is neither blank nor a comment counts: garbage after it is ignored,
  // garbage in its place gives EBADF even if a good line follows. An empty file returns 0 yet
  // installs nothing, so a caller cannot take 0 as proof that a key is present.
  const Case cases[] = {
      {"one key", line + "\n", ServerKey, 0, true},
      {"comments first, no final newline", "#c\n\n" + line, CldbKey, 0, true},
      {"token and trailing text", line + "\tnote\n", ClusterKey, 0, true},
      {"later lines never read", line + "\n!!garbage!!\n", ServerKey, 0, true},
      {"first useful line does not decode", "!!garbage!!\n" + line + "\n", ServerKey, EBADF, false},
      {"empty file", "", ServerKey, 0, false},
      {"line too long", std::string(300, 'A') + "\n", ServerKey, E2BIG, false},
      {"key type 4", line + "\n", 4, EINVAL, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    testing::WriteFile(dir.Path("k"), c.content);
    Security sec;
    EXPECT_EQ(c.want, sec.SetKeyFile(ServerKeyType(c.keyType), dir.Path("k").c_str()));
    Key got;
    int rc = sec.GetKey(ServerKeyType(c.keyType), &got);
    // After a failed or empty load the slot must still be unset, which GetKey reports as ENOENT;
    // an invalid type is EINVAL before any slot is looked at.
    EXPECT_EQ(c.installed ? 0 : (c.keyType == 4 ? EINVAL : ENOENT), rc);
    if (c.installed) {
      EXPECT_EQ(key.key(), got.key());
    }
  }
  Security sec;
  EXPECT_EQ(ENOENT, sec.SetKeyFile(ServerKey, dir.Path("missing").c_str()));
}

TEST(CredentialsTest, ProcessCredentials) {
  Security sec;
  const CredentialsMsg &c = sec.GetCreds();
  EXPECT_EQ(getuid(), c.uid());
  ASSERT_GE(c.gids_size(), 2);
  EXPECT_EQ(0u, c.gids(0));  // admin group first
  EXPECT_EQ(getegid(), c.gids(1));
  EXPECT_FALSE(c.has_isroot());
  EXPECT_FALSE(c.has_username());
  // The supplementary groups follow the two fixed places, with the admin group and the effective
  // group left out so that neither is listed again. The fixed places are always filled, so under
  // effective group 0 both hold 0.
  for (int i = 2; i < c.gids_size(); ++i) {
    EXPECT_NE(0u, c.gids(i));
    EXPECT_NE(getegid(), c.gids(i));
  }
  sec.SetAdminGid(4321);
  // The admin group is replaced in place: the effective group stays second and the uid is
  // unchanged, so code that relies on these positions keeps working.
  EXPECT_EQ(4321u, sec.GetCreds().gids(0));
  EXPECT_EQ(getegid(), sec.GetCreds().gids(1));
  EXPECT_EQ(getuid(), sec.GetCreds().uid());
  EXPECT_EQ(Security::GetSecurityInstance(), Security::GetSecurityInstance());
}

}  // namespace
}  // namespace fs
}  // namespace quor
