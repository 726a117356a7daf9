// AES-256-GCM over iovecs, cross-checked against OpenSSL, the IV counter and
// the key-file coding.
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>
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

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

const Bytes kKey = Pattern(32, 7);

using testing::OsslBase64;
using testing::OsslOpen;
using testing::OsslSeal;

// Cuts `buf` into vectors of the given sizes, the last taking the rest.
std::vector<iovec> Cut(Bytes &buf, const std::vector<size_t> &sizes) {
  std::vector<iovec> v;
  size_t off = 0;
  for (size_t i = 0; i < sizes.size() && off < buf.size(); ++i) {
    size_t n = (i + 1 == sizes.size()) ? buf.size() - off : std::min(sizes[i], buf.size() - off);
    v.push_back(iovec{buf.data() + off, n});
    off += n;
  }
  return v;
}

TEST(EncryptionTest, AgreesWithOpenSslOnATableOfSizes) {
  for (size_t size : {size_t(1), size_t(31), size_t(32), size_t(8191), size_t(8192),
                      size_t(300000)}) {
    SCOPED_TRACE(size);
    Bytes plain = Pattern(size, uint32_t(size));
    Bytes sealed(size + 32);
    int len = -1;
    ASSERT_EQ(0, Security::Encrypt(kKey.data(), 32, plain.data(), int(size), sealed.data(),
                                   int(sealed.size()), &len));
    EXPECT_EQ(int(size + 32), len);
    Bytes opened;
    ASSERT_TRUE(OsslOpen(kKey, sealed, &opened));
    EXPECT_EQ(plain, opened);

    // And the other way round, with an IV of OpenSSL's choosing.
    Bytes iv = Pattern(16, 99);
    Bytes theirs = iv;
    Bytes body = OsslSeal(kKey, iv, plain);
    theirs.insert(theirs.end(), body.begin(), body.end());
    Bytes back(size, 0);
    ASSERT_EQ(0, Security::Decrypt(kKey.data(), 32, theirs.data(), int(theirs.size()),
                                   back.data(), int(back.size()), &len));
    EXPECT_EQ(int(size), len);
    EXPECT_EQ(plain, back);
  }
}

TEST(EncryptionTest, EmptyInputIsSuccessAndWritesNothing) {
  Bytes out(64, 0xAA);
  int len = 77;
  EXPECT_EQ(0, Security::Encrypt(kKey.data(), 32, nullptr, 0, out.data(), int(out.size()), &len));
  EXPECT_EQ(0, len);
  len = 77;
  iovec empty{nullptr, 0};
  iovec outv{out.data(), out.size()};
  EXPECT_EQ(0, Security::Encrypt(kKey.data(), 32, &empty, 1, &outv, 1, &len));
  EXPECT_EQ(0, len);
  len = 77;
  EXPECT_EQ(0, Security::Decrypt(kKey.data(), 32, nullptr, 0, out.data(), int(out.size()), &len));
  EXPECT_EQ(0, len);
  EXPECT_EQ(Bytes(64, 0xAA), out);
  EXPECT_EQ(0, Security::GetEncryptedSize(0));
  EXPECT_EQ(0, Security::GetDecryptedSize(0));
}

TEST(EncryptionTest, ScatteredVectorsBothWays) {
  // 40 plain bytes into outputs of 16, 5 and 100 bytes: the IV fills the first
  // vector, the cipher text starts in the second and runs into the third.
  Bytes plain = Pattern(40, 1);
  Bytes out(121, 0xEE);
  Bytes in = plain;
  std::vector<iovec> inv = Cut(in, {7, 33});
  std::vector<iovec> outv = Cut(out, {16, 5, 100});
  int len = 0;
  ASSERT_EQ(0, Security::Encrypt(kKey.data(), 32, inv.data(), int(inv.size()), outv.data(),
                                 int(outv.size()), &len));
  EXPECT_EQ(72, len);
  EXPECT_EQ(out.data(), outv[0].iov_base);  // the caller's vector is left alone
  EXPECT_EQ(16u, outv[0].iov_len);
  EXPECT_EQ(Bytes(49, 0xEE), Bytes(out.begin() + 72, out.end()));
  Bytes sealed(out.begin(), out.begin() + 72);
  Bytes opened;
  ASSERT_TRUE(OsslOpen(kKey, sealed, &opened));
  EXPECT_EQ(plain, opened);

  // Back from input vectors of 17, 4 and 51 bytes into outputs of 3 and 37.
  std::vector<iovec> sealedv = Cut(sealed, {17, 4, 51});
  Bytes back(40, 0);
  std::vector<iovec> backv = Cut(back, {3, 37});
  ASSERT_EQ(0, Security::Decrypt(kKey.data(), 32, sealedv.data(), int(sealedv.size()),
                                 backv.data(), int(backv.size()), &len));
  EXPECT_EQ(40, len);
  EXPECT_EQ(plain, back);
}

TEST(EncryptionTest, LargeIovecArrays) {
  // 2000 input vectors of 1..37 bytes, output vectors of 16 and then 1..53.
  std::vector<size_t> inSizes, outSizes{16};
  size_t total = 0;
  for (int i = 0; i < 2000; ++i) {
    inSizes.push_back(size_t(1 + i % 37));
    total += inSizes.back();
  }
  for (int i = 0; i < 4000; ++i) outSizes.push_back(size_t(1 + i % 53));
  Bytes plain = Pattern(total, 5);
  Bytes in = plain;
  Bytes out(total + 32, 0);
  std::vector<iovec> inv = Cut(in, inSizes);
  std::vector<iovec> outv = Cut(out, outSizes);
  int len = 0;
  ASSERT_EQ(0, Security::Encrypt(kKey.data(), 32, inv.data(), int(inv.size()), outv.data(),
                                 int(outv.size()), &len));
  ASSERT_EQ(int(total + 32), len);
  Bytes opened;
  ASSERT_TRUE(OsslOpen(kKey, out, &opened));
  EXPECT_EQ(plain, opened);

  std::vector<size_t> sealedSizes{16 + 1};
  for (int i = 0; i < 3000; ++i) sealedSizes.push_back(size_t(1 + i % 29));
  std::vector<iovec> sealedv = Cut(out, sealedSizes);
  Bytes back(total, 0);
  std::vector<iovec> backv = Cut(back, inSizes);
  ASSERT_EQ(0, Security::Decrypt(kKey.data(), 32, sealedv.data(), int(sealedv.size()),
                                 backv.data(), int(backv.size()), &len));
  EXPECT_EQ(int(total), len);
  EXPECT_EQ(plain, back);
}

Bytes FromHex(const std::string &hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    b.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return b;
}

// Vectors of exactly the given sizes over `buf`; empty ones get a null base,
// so a cipher that touched them would trip the sanitizers.
std::vector<iovec> Split(Bytes &buf, const std::vector<size_t> &sizes) {
  std::vector<iovec> v;
  size_t off = 0;
  for (size_t n : sizes) {
    v.push_back(iovec{n > 0 ? buf.data() + off : nullptr, n});
    off += n;
  }
  EXPECT_EQ(buf.size(), off) << "split sizes do not add up";
  return v;
}

std::vector<size_t> Ones(size_t n) { return std::vector<size_t>(n, 1); }

std::vector<size_t> Join(std::vector<size_t> a, const std::vector<size_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Key and plain text of McGrew and Viega's GCM test case 15 (AES-256, no
// additional data), with a 16-byte IV in place of its 12-byte one, so the
// pre-counter block comes from GHASH of the IV (NIST SP 800-38D, 7.1). The
// cipher text and tag were worked out from the standard's definitions with a
// reference that reproduces the published test cases 13 to 18, not with this
// library or OpenSSL.
struct KnownAnswer {
  Bytes key = FromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = FromHex("cafebabefacedbaddecaf888feedface");
  Bytes plain = FromHex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  Bytes cipher = FromHex(
      "3dabe8c2c442b078986cd191bd84ec31ee311189a8ad97ab7964cb95f3b90dc1"
      "3164021ff694951f66f88dbfc72d41e3469c881a08e02d29b37cfeb3bd15d4e1");
  Bytes tag = FromHex("de55ebd8821aeb37c7ea4e3255cce93a");

  Bytes Sealed() const {
    Bytes s = iv;
    s.insert(s.end(), cipher.begin(), cipher.end());
    s.insert(s.end(), tag.begin(), tag.end());
    return s;
  }
};

// Runs `body` on a thread of its own, whose IV counter the test may set.
template <class F>
void OnOwnThread(F body) {
  std::thread(body).join();
}

TEST(EncryptionTest, KnownAnswerOverSplitVectors) {
  OnOwnThread([] {
    const KnownAnswer ka;
    const Bytes want = ka.Sealed();
    ASSERT_EQ(64u, ka.plain.size());
    ASSERT_EQ(96u, want.size());
    struct Case {
      const char *what;
      std::vector<size_t> in, out;
    };
    const Case cases[] = {
        {"one buffer each way", {64}, {96}},
        {"1-byte input vectors", Ones(64), {96}},
        {"empty vectors between odd ones", {7, 0, 1, 13, 0, 43}, {16, 0, 1, 17, 3, 0, 59}},
        {"1-byte output vectors, the tag over 16 of them", {64}, Join({16}, Ones(80))},
        {"IV and cipher text share a vector, tag split 3|5|8", {0, 64, 0}, {33, 50, 5, 8}},
        {"block-aligned, tag alone", {16, 16, 16, 16}, {16, 16, 16, 16, 16, 16}},
        {"edges off the block size both ways", {15, 17, 31, 1}, {17, 15, 64}},
        {"empty trailing vectors", {64, 0, 0}, {96, 0}},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      Bytes in = ka.plain;
      Bytes out(96, 0xEE);
      std::vector<iovec> inv = Split(in, c.in), outv = Split(out, c.out);
      memcpy(Security::GetThreadSpecificIV(), ka.iv.data(), 16);
      int len = 0;
      ASSERT_EQ(0, Security::Encrypt(ka.key.data(), 32, inv.data(), int(inv.size()), outv.data(),
                                     int(outv.size()), &len));
      EXPECT_EQ(96, len);
      EXPECT_EQ(testing::Hex(want), testing::Hex(out));
      EXPECT_EQ(ka.plain, in);  // the input is left alone
    }
  });
}

TEST(EncryptionTest, KnownAnswerDecryptsOverSplitVectors) {
  const KnownAnswer ka;
  struct Case {
    const char *what;
    std::vector<size_t> in, out;
  };
  const Case cases[] = {
      {"one buffer each way", {96}, {64}},
      {"IV and 1 byte, then 1-byte vectors", Join({17}, Ones(79)), {64}},
      {"tag alone, 1-byte outputs", {80, 16}, Ones(64)},
      {"tag split 1|15, empty vectors", {20, 0, 60, 1, 15}, {0, 5, 0, 59}},
      {"block-aligned outputs", {17, 0, 47, 0, 32}, {16, 16, 16, 16}},
      {"last byte alone both ways", {95, 1}, {63, 1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes in = ka.Sealed();
    Bytes out(64, 0xEE);
    std::vector<iovec> inv = Split(in, c.in), outv = Split(out, c.out);
    int len = 0;
    ASSERT_EQ(0, Security::Decrypt(ka.key.data(), 32, inv.data(), int(inv.size()), outv.data(),
                                   int(outv.size()), &len));
    EXPECT_EQ(64, len);
    EXPECT_EQ(testing::Hex(ka.plain), testing::Hex(out));

    // One altered byte of the cipher text or of the tag: refused, and the
    // output holds no unverified plain text. The untouched message then
    // still opens.
    for (size_t at : {size_t(16), size_t(47), size_t(79), size_t(80), size_t(95)}) {
      SCOPED_TRACE(at);
      Bytes bad = ka.Sealed();
      bad[at] ^= 0x01;
      Bytes badOut(64, 0xEE);
      std::vector<iovec> badv = Split(bad, c.in), badOutv = Split(badOut, c.out);
      len = 12345;
      EXPECT_EQ(EINVAL, Security::Decrypt(ka.key.data(), 32, badv.data(), int(badv.size()),
                                          badOutv.data(), int(badOutv.size()), &len));
      EXPECT_EQ(12345, len);
      for (uint8_t b : badOut) ASSERT_TRUE(b == 0xEE || b == 0);
    }
    Bytes again(64, 0);
    ASSERT_EQ(0, Security::Decrypt(ka.key.data(), 32, ka.Sealed().data(), 96, again.data(), 64,
                                   &len));
    EXPECT_EQ(ka.plain, again);
  }
}

// Calls in a row on one thread: every key change, down to one bit in either
// end of the key or a key rewritten in place, seals under the new key.
TEST(EncryptionTest, EveryCallSealsUnderItsOwnKey) {
  OnOwnThread([] {
    const Bytes a = Pattern(32, 21);
    Bytes lastBit = a, firstBit = a;
    lastBit[31] ^= 0x01;
    firstBit[0] ^= 0x80;
    const Bytes plain = Pattern(100, 22);
    const Bytes *sequence[] = {&a, &lastBit, &a, &firstBit, &firstBit, &a};
    const Bytes *previous = nullptr;
    for (const Bytes *key : sequence) {
      Bytes sealed(132);
      int len = 0;
      ASSERT_EQ(0, Security::Encrypt(key->data(), 32, plain.data(), 100, sealed.data(), 132, &len));
      Bytes opened;
      EXPECT_TRUE(OsslOpen(*key, sealed, &opened));
      EXPECT_EQ(plain, opened);
      if (previous && *previous != *key) {
        EXPECT_FALSE(OsslOpen(*previous, sealed, &opened));
      }
      previous = key;
    }

    // One buffer whose contents change between calls.
    Bytes inPlace = a;
    Bytes first(132), second(132);
    int len = 0;
    ASSERT_EQ(0,
              Security::Encrypt(inPlace.data(), 32, plain.data(), 100, first.data(), 132, &len));
    inPlace = lastBit;
    ASSERT_EQ(0,
              Security::Encrypt(inPlace.data(), 32, plain.data(), 100, second.data(), 132, &len));
    Bytes opened;
    EXPECT_TRUE(OsslOpen(a, first, &opened));
    EXPECT_TRUE(OsslOpen(lastBit, second, &opened));
    EXPECT_FALSE(OsslOpen(a, second, &opened));

    // Decryption keeps its own cipher: alternate keys and right/wrong pairs.
    struct Step {
      const Bytes *key;
      const Bytes *sealed;
      int want;
    };
    const Step steps[] = {{&a, &first, 0},       {&a, &second, EINVAL}, {&lastBit, &second, 0},
                          {&lastBit, &first, EINVAL}, {&a, &first, 0},  {&inPlace, &second, 0}};
    for (const Step &st : steps) {
      Bytes back(100, 0);
      EXPECT_EQ(st.want, Security::Decrypt(st.key->data(), 32, st.sealed->data(), 132, back.data(),
                                           100, &len));
      if (st.want == 0) {
        EXPECT_EQ(plain, back);
      }
    }
  });
}

// Threads with different keys at once never see each other's.
TEST(EncryptionTest, ThreadsWithTheirOwnKeysAtOnce) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const Bytes key = Pattern(32, uint32_t(100 + t));
      for (int round = 0; round < 200; ++round) {
        Bytes plain = Pattern(size_t(1 + (round * 37 + t) % 300), uint32_t(round));
        Bytes sealed(plain.size() + 32), back(plain.size());
        int len = 0;
        Bytes opened;
        if (Security::Encrypt(key.data(), 32, plain.data(), int(plain.size()), sealed.data(),
                              int(sealed.size()), &len) != 0 ||
            !OsslOpen(key, sealed, &opened) || opened != plain ||
            Security::Decrypt(key.data(), 32, sealed.data(), int(sealed.size()), back.data(),
                              int(back.size()), &len) != 0 ||
            back != plain) {
          ++failures[size_t(t)];
        }
      }
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
}

TEST(EncryptionTest, EncryptRefusals) {
  struct Case {
    const char *what;
    int keyLen;
    size_t plain;
    std::vector<size_t> outSizes;
    int want;
  };
  const Case cases[] = {
      {"1 byte needs 33, 32 given", 32, 1, {32}, ENOSPC},
      {"1 byte into exactly 33", 32, 1, {33}, 0},
      {"key of 31 bytes", 31, 10, {64}, EINVAL},
      {"key of 33 bytes", 33, 10, {64}, EINVAL},
      {"first output vector under 16 bytes", 32, 10, {15, 40}, EINVAL},
      {"space is counted before the key", 31, 10, {20}, ENOSPC},
  };
  Bytes longKey = Pattern(33, 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Bytes plain = Pattern(c.plain, 2);
    size_t space = 0;
    for (size_t s : c.outSizes) space += s;
    Bytes out(space, 0x11);
    std::vector<iovec> outv;
    size_t off = 0;
    for (size_t s : c.outSizes) {
      outv.push_back(iovec{out.data() + off, s});
      off += s;
    }
    iovec inv{plain.data(), plain.size()};
    int len = -1;
    EXPECT_EQ(c.want, Security::Encrypt(longKey.data(), c.keyLen, &inv, 1, outv.data(),
                                        int(outv.size()), &len));
    if (c.want != 0) {
      EXPECT_EQ(Bytes(space, 0x11), out);  // nothing written
    }
  }
}

TEST(EncryptionTest, DecryptRefusals) {
  Bytes plain = Pattern(40, 4);
  Bytes sealed(72);
  int len = 0;
  ASSERT_EQ(0, Security::Encrypt(kKey.data(), 32, plain.data(), 40, sealed.data(), 72, &len));
  Bytes longKey = kKey;
  longKey.push_back(0);
  Bytes out(40);
  // The IV alone in the first vector: refused.
  std::vector<iovec> ivOnly = Cut(sealed, {16, 56});
  iovec outv{out.data(), out.size()};
  EXPECT_EQ(EINVAL, Security::Decrypt(kKey.data(), 32, ivOnly.data(), 2, &outv, 1, &len));
  EXPECT_EQ(EINVAL, Security::Decrypt(kKey.data(), 31, sealed.data(), 72, out.data(), 40, &len));
  EXPECT_EQ(EINVAL, Security::Decrypt(longKey.data(), 33, sealed.data(), 72, out.data(), 40, &len));
  EXPECT_EQ(ENOSPC, Security::Decrypt(kKey.data(), 32, sealed.data(), 72, out.data(), 39, &len));
  // 1 to 31 bytes hold no message: an error, and no negative size anywhere.
  for (int n = 1; n < 32; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(0, Security::GetDecryptedSize(n));
    len = 12345;
    EXPECT_EQ(EINVAL, Security::Decrypt(kKey.data(), 32, sealed.data(), n, out.data(), 40, &len));
    EXPECT_EQ(12345, len);
  }
  EXPECT_EQ(0, Security::GetDecryptedSize(32));
  EXPECT_EQ(1, Security::GetDecryptedSize(33));
  EXPECT_EQ(33, Security::GetEncryptedSize(1));
}

TEST(EncryptionTest, AnyFlippedBitFailsAndLeavesNoPlainText) {
  Bytes plain(40, 0x5C);
  Bytes sealed(72);
  int len = 0;
  ASSERT_EQ(0, Security::Encrypt(kKey.data(), 32, plain.data(), 40, sealed.data(), 72, &len));
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    Bytes bad = sealed;
    bad[bit / 8] ^= uint8_t(1u << (bit % 8));
    Bytes out(40, 0xAA);
    ASSERT_EQ(EINVAL, Security::Decrypt(kKey.data(), 32, bad.data(), 72, out.data(), 40, &len))
        << "bit " << bit;
    // Only the fill or zeroes remain: no unverified plain text.
    for (uint8_t b : out) ASSERT_TRUE(b == 0xAA || b == 0) << "bit " << bit;
  }
  Bytes wrongKey = Pattern(32, 8);
  Bytes out(40, 0xAA);
  EXPECT_EQ(EINVAL, Security::Decrypt(wrongKey.data(), 32, sealed.data(), 72, out.data(), 40, &len));
  for (uint8_t b : out) EXPECT_TRUE(b == 0xAA || b == 0);
}

// Bytes 0..12 of an IV as a number, for comparing successive IVs.
unsigned __int128 Counter(const uint8_t *iv) {
  unsigned __int128 v = 0;
  for (int i = 0; i <= 12; ++i) v = v << 8 | iv[i];
  return v;
}

TEST(EncryptionTest, IvCounterSteps) {
  std::thread([] {
    Bytes plain(8, 1), a(40), b(40), c(40);
    int len = 0;
    ASSERT_EQ(0, Security::Encrypt(kKey.data(), 32, plain.data(), 8, a.data(), 40, &len));
    ASSERT_EQ(0, Security::Encrypt(kKey.data(), 32, plain.data(), 8, b.data(), 40, &len));
    EXPECT_EQ(0, memcmp(a.data() + 13, b.data() + 13, 3));
    unsigned __int128 mask = (unsigned __int128)1 << 104;
    EXPECT_EQ((Counter(a.data()) + 1) % mask, Counter(b.data()));

    // A counter of all 0xFF wraps to zero; bytes 13..15 stay.
    uint8_t *iv = Security::GetThreadSpecificIV();
    memset(iv, 0xFF, 13);
    ASSERT_EQ(0, Security::Encrypt(kKey.data(), 32, plain.data(), 8, c.data(), 40, &len));
    EXPECT_EQ(Bytes(13, 0xFF), Bytes(c.begin(), c.begin() + 13));
    uint8_t next[16];
    Security::GetAndUpdateIV(next, 8);
    EXPECT_EQ(Bytes(13, 0), Bytes(next, next + 13));
    EXPECT_EQ(0, memcmp(next + 13, a.data() + 13, 3));

    // Carry across several bytes: ... 00 FF FF -> ... 01 00 00.
    memset(iv, 0, 13);
    iv[10] = 0xFF;
    iv[11] = 0xFF;
    iv[12] = 0xFF;
    Security::GetAndUpdateIV(next, 8);
    EXPECT_EQ(1, iv[9]);
    EXPECT_EQ(Bytes(3, 0), Bytes(iv + 10, iv + 13));
  }).join();
}

// A forked child must not repeat its parent's IVs (GCM under one key would
// then leak both plain texts) nor its random values.
TEST(EncryptionTest, ForkedChildDrawsFreshIvsAndRandomValues) {
  uint8_t iv[16];
  Security::GetAndUpdateIV(iv, 1);  // the parent's pool and counter exist
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t out[24];
    Security::GetAndUpdateIV(out, 1);
    Security::GenerateRandomBlock(out + 16, 8);
    _exit(write(fds[1], out, sizeof out) == ssize_t(sizeof out) ? 0 : 1);
  }
  close(fds[1]);
  uint8_t child[24];
  ASSERT_EQ(ssize_t(sizeof child), read(fds[0], child, sizeof child));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  uint8_t parent[24];
  Security::GetAndUpdateIV(parent, 1);
  Security::GenerateRandomBlock(parent + 16, 8);
  EXPECT_NE(0, memcmp(child, parent, 16)) << "child reused the parent's next IV";
  EXPECT_NE(0, memcmp(child + 16, parent + 16, 8)) << "child repeated the parent's random values";
}

TEST(EncryptionTest, RandomValuesComeFromThePool) {
  Key a, b;
  Security::GenerateRandomKey(&a);
  Security::GenerateRandomKey(&b);
  EXPECT_TRUE(a.has_key());
  EXPECT_EQ(32u, a.key().size());
  EXPECT_NE(a.key(), b.key());
  EXPECT_NE(Security::GenerateRandomNumber(), Security::GenerateRandomNumber());
}

TEST(KeyFileCodingTest, LengthsPaddingAndRoundTrip) {
  testing::KeyFileKeyDir dir;
  struct Case {
    int dataLen;
    size_t chars;
    const char *tail;  // the padding the text must end with
  };
  // 1, 2, 3 data bytes encrypt to 33, 34, 35 bytes: 44 characters, then 48
  // with "==", then 48 with "=".
  const Case cases[] = {{1, 44, ""}, {2, 48, "=="}, {3, 48, "="}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.dataLen);
    Bytes data = Pattern(size_t(c.dataLen), 10);
    Bytes text(256);
    int n = 0;
    ASSERT_EQ(0, Security::EncodeDataForWritingToKeyFile(data.data(), c.dataLen, text.data(),
                                                         int(text.size()), &n));
    ASSERT_EQ(c.chars, size_t(n));
    std::string s(text.begin(), text.begin() + n);
    EXPECT_EQ(std::string::npos, s.find('\n'));
    std::string tail = c.tail;
    EXPECT_EQ(tail, s.substr(s.size() - tail.size()));
    if (tail.empty()) {
      EXPECT_NE('=', s.back());
    }
    if (tail == "=") {
      EXPECT_NE('=', s[s.size() - 2]);
    }
    EXPECT_LE(int(c.chars), Security::GetEncodedLengthForKeyFileData(c.dataLen));
    EXPECT_EQ(c.dataLen, Security::GetDecodedLengthForKeyFileData(text.data(), n));
    Bytes back(16);
    int m = 0;
    ASSERT_EQ(0, Security::DecodeDataFromKeyFile(text.data(), n, back.data(), 16, &m));
    EXPECT_EQ(data, Bytes(back.begin(), back.begin() + m));

    // Altering one character breaks authentication.
    text[10] = text[10] == 'A' ? 'B' : 'A';
    EXPECT_EQ(EINVAL, Security::DecodeDataFromKeyFile(text.data(), n, back.data(), 16, &m));
  }
  Bytes small(43);
  int n = 0;
  Bytes one(1, 1);
  EXPECT_EQ(ENOSPC, Security::EncodeDataForWritingToKeyFile(one.data(), 1, small.data(), 43, &n));
}

TEST(KeyFileCodingTest, ReadsTextMadeByAnotherImplementation) {
  testing::KeyFileKeyDir dir;
  // A Key record by hand: field 1 (bytes) = tag 0x0a, length 0x20, then the
  // 32 key bytes a0 a1 ... bf.
  Bytes record{0x0a, 0x20};
  for (int i = 0; i < 32; ++i) record.push_back(uint8_t(0xa0 + i));
  Bytes iv = Pattern(16, 42);
  Bytes sealed = iv;
  Bytes body = OsslSeal(testing::TestKeyFileKey(), iv, record);
  sealed.insert(sealed.end(), body.begin(), body.end());
  std::string text = OsslBase64(sealed);
  // Blanks and line ends inside the text are skipped by the decoder.
  std::string spaced = text.substr(0, 20) + " \n" + text.substr(20);
  Bytes out(256);
  int n = 0;
  ASSERT_EQ(0, Security::DecodeDataFromKeyFile(reinterpret_cast<const uint8_t *>(spaced.data()),
                                               int(spaced.size()), out.data(), 256, &n));
  EXPECT_EQ(record, Bytes(out.begin(), out.begin() + n));

  // The same text as a key file installs that key.
  testing::WriteFile(dir.Path("key"), "# server key\n\n" + text + "\n");
  KeyStore store;
  ASSERT_EQ(0, store.SetKeyFile(nullptr, ServerKey, dir.Path("key").c_str()));
  Key key;
  ASSERT_EQ(0, store.GetKey(ServerKey, &key));
  EXPECT_EQ(std::string(record.begin() + 2, record.end()), key.key());
}

TEST(KeyFileCodingTest, TheKeyFileKeyIsASettingWithoutFallback) {
  testing::KeyFileKeyDir dir;
  Bytes data(5, 9), text(128);
  int n = 0;
  std::string hex = testing::Hex(testing::TestKeyFileKey());
  struct Case {
    const char *what;
    std::string content;
    unsigned mode;
    int want;
  };
  const Case cases[] = {
      {"64 digits with blanks", hex.substr(0, 10) + " \t\n" + hex.substr(10), 0600, 0},
      {"upper-case digits", "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
       0400, 0},
      {"63 digits", hex.substr(1), 0600, EINVAL},
      {"65 digits", hex + "0", 0600, EINVAL},
      {"not hexadecimal", hex.substr(2) + "zz", 0600, EINVAL},
      {"empty", "", 0600, EINVAL},
      {"group-writable", hex, 0620, EACCES},
      {"world-writable", hex, 0602, EACCES},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    dir.WriteSetting(c.content, c.mode);
    EXPECT_EQ(c.want, Security::EncodeDataForWritingToKeyFile(data.data(), 5, text.data(), 128, &n));
  }
  // Missing: a clear error, never a built-in key.
  setenv("QUOR_KEYFILE_KEY_FILE", dir.Path("nonexistent").c_str(), 1);
  EXPECT_EQ(ENOENT, Security::EncodeDataForWritingToKeyFile(data.data(), 5, text.data(), 128, &n));
  Key k;
  EXPECT_EQ(ENOENT, Security::GetKeyForKeyFile(&k));
  EXPECT_FALSE(k.has_key());

  // Without the variable, conf/quorkeyfilekey under QUOR_HOME is used.
  unsetenv("QUOR_KEYFILE_KEY_FILE");
  const char *oldHome = getenv("QUOR_HOME");
  std::string savedHome = oldHome ? oldHome : "";
  mkdir(dir.Path("conf").c_str(), 0700);
  testing::WriteFile(dir.Path("conf/quorkeyfilekey"), hex);
  setenv("QUOR_HOME", dir.dir().c_str(), 1);
  EXPECT_EQ(0, Security::GetKeyForKeyFile(&k));
  Bytes want = testing::TestKeyFileKey();
  EXPECT_EQ(std::string(want.begin(), want.end()), k.key());
  unlink(dir.Path("conf/quorkeyfilekey").c_str());
  rmdir(dir.Path("conf").c_str());
  if (oldHome) {
    setenv("QUOR_HOME", savedHome.c_str(), 1);
  } else {
    unsetenv("QUOR_HOME");
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
