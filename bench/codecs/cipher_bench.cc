// The library's AES-256-GCM (Security::Encrypt / Decrypt over iovecs) next to
// OpenSSL's EVP AES-256-GCM fed the same vectors piece by piece, in the shapes
// the RPC layer and the file and table clients hand the cipher.
#include "bench/codecs/cipher_bench.h"

#include <openssl/evp.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "fs/common/security.h"

namespace quor {
namespace fs {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kIv = Security::kIVSize;
constexpr size_t kTag = Security::kTagSize;

double g_cipherSeconds = 0.3;
volatile uint64_t g_cipherSink;

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto &c : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = uint8_t(x);
  }
  return b;
}

// Cuts `buf` into vectors of `chunk` bytes, the last taking what is left.
std::vector<iovec> Cut(Bytes &buf, size_t chunk) {
  std::vector<iovec> v;
  for (size_t off = 0; off < buf.size(); off += chunk) {
    v.push_back(iovec{buf.data() + off, std::min(chunk, buf.size() - off)});
  }
  return v;
}

// Calls fn(dst, src, n) over the pieces where the input range (skipping
// `inSkip` bytes of the input vectors) meets the output range (skipping
// `outSkip`), for `total` bytes: how a one-buffer API is fed iovecs without
// gathering them.
void Walk(const std::vector<iovec> &in, size_t inSkip, const std::vector<iovec> &out,
          size_t outSkip, size_t total,
          const std::function<void(uint8_t *, const uint8_t *, size_t)> &fn) {
  size_t i = 0, o = 0, io = inSkip, oo = outSkip;
  while (total > 0) {
    while (io >= in[i].iov_len) io -= in[i++].iov_len;
    while (oo >= out[o].iov_len) oo -= out[o++].iov_len;
    size_t n = std::min({in[i].iov_len - io, out[o].iov_len - oo, total});
    fn(static_cast<uint8_t *>(out[o].iov_base) + oo,
       static_cast<const uint8_t *>(in[i].iov_base) + io, n);
    io += n;
    oo += n;
    total -= n;
  }
}

// Copies `n` bytes between a flat buffer and the vectors at `offset`.
void Scatter(const std::vector<iovec> &v, size_t offset, const uint8_t *src, size_t n) {
  iovec flat{const_cast<uint8_t *>(src), n};
  Walk({flat}, 0, v, offset, n, [](uint8_t *d, const uint8_t *s, size_t k) { memcpy(d, s, k); });
}

void Gather(const std::vector<iovec> &v, size_t offset, uint8_t *dst, size_t n) {
  iovec flat{dst, n};
  Walk(v, offset, {flat}, 0, n, [](uint8_t *d, const uint8_t *s, size_t k) { memcpy(d, s, k); });
}

void Fail(const char *what, const char *shape) {
  fprintf(stderr, "bench_codecs: %s (%s)\n", what, shape);
  exit(1);
}

// OpenSSL over the same vectors: IV first, then the cipher text and the tag.
// `rekey` sets the key with every message (the data path draws a fresh key
// per call); otherwise the context keeps it and only the IV changes.
class OsslGcm {
 public:
  OsslGcm() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~OsslGcm() { EVP_CIPHER_CTX_free(ctx_); }
  OsslGcm(const OsslGcm &) = delete;
  OsslGcm &operator=(const OsslGcm &) = delete;

  bool Seal(const uint8_t *key, bool rekey, const uint8_t *iv, const std::vector<iovec> &in,
            const std::vector<iovec> &out, size_t plain) {
    if (!Init(true, key, rekey, iv)) return false;
    Scatter(out, 0, iv, kIv);
    bool ok = true;
    Walk(in, 0, out, kIv, plain, [&](uint8_t *d, const uint8_t *s, size_t n) {
      int len = 0;
      ok = ok && EVP_EncryptUpdate(ctx_, d, &len, s, int(n)) == 1 && size_t(len) == n;
    });
    uint8_t tag[kTag];
    int fin = 0;
    ok = ok && EVP_EncryptFinal_ex(ctx_, tag, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, int(kTag), tag) == 1;
    Scatter(out, kIv + plain, tag, kTag);
    return ok;
  }

  bool Open(const uint8_t *key, bool rekey, const std::vector<iovec> &in,
            const std::vector<iovec> &out, size_t plain) {
    uint8_t iv[kIv], tag[kTag];
    Gather(in, 0, iv, kIv);
    Gather(in, kIv + plain, tag, kTag);
    if (!Init(false, key, rekey, iv)) return false;
    bool ok = true;
    Walk(in, kIv, out, 0, plain, [&](uint8_t *d, const uint8_t *s, size_t n) {
      int len = 0;
      ok = ok && EVP_DecryptUpdate(ctx_, d, &len, s, int(n)) == 1 && size_t(len) == n;
    });
    int fin = 0;
    return ok && EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, int(kTag), tag) == 1 &&
           EVP_DecryptFinal_ex(ctx_, tag, &fin) == 1;
  }

 private:
  bool Init(bool encrypt, const uint8_t *key, bool rekey, const uint8_t *iv) {
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (encrypt != encrypt_) {
      if (init(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, int(kIv), nullptr) != 1) {
        return false;
      }
      encrypt_ = encrypt;
      rekey = true;
    }
    return init(ctx_, nullptr, nullptr, rekey ? key : nullptr, iv) == 1;
  }

  EVP_CIPHER_CTX *ctx_;
  int encrypt_ = -1;
};

// CPU time of the calling thread: the machine may be busy with other work,
// and a cipher's rate is what it gets done while it runs.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs `call` for `seconds` of thread CPU time; MB/s of plain text.
double Rate(size_t bytesPerCall, double seconds, const std::function<void()> &call) {
  // Enough calls per clock reading that small messages measure the cipher.
  size_t reps = std::max<size_t>(1, (1u << 20) / bytesPerCall);
  const double start = ThreadSeconds();
  size_t done = 0;
  double elapsed = 0;
  do {
    for (size_t r = 0; r < reps; ++r) call();
    done += reps * bytesPerCall;
    elapsed = ThreadSeconds() - start;
  } while (elapsed < seconds);
  return double(done) / elapsed / 1e6;
}

struct Pair {
  double ours = 0, theirs = 0;
};

// The two sides take turns in short rounds and each keeps its best round, so
// other load on the machine hits both alike and a ratio within one run holds.
Pair Measure(size_t bytesPerCall, const std::function<void()> &ours,
             const std::function<void()> &theirs) {
  constexpr int kRounds = 10;
  ours();
  theirs();
  Pair best;
  for (int r = 0; r < kRounds; ++r) {
    best.ours = std::max(best.ours, Rate(bytesPerCall, g_cipherSeconds / kRounds, ours));
    best.theirs = std::max(best.theirs, Rate(bytesPerCall, g_cipherSeconds / kRounds, theirs));
  }
  return best;
}

struct Shape {
  const char *name;
  size_t chunk;  // the size of each input vector
  size_t count;
  bool freshKey;  // a new key per message, as the file and table data paths use
};

void PrintRow(const char *shape, const char *op, double ours, double theirs) {
  printf("%-22s %-8s %10.1f %10.1f %8.2f\n", shape, op, ours, theirs, ours / theirs);
}

void BenchShape(const Shape &s) {
  const size_t plain = s.chunk * s.count;
  Bytes data = Pattern(plain, uint32_t(plain));
  Bytes sealed(plain + kIv + kTag), sealed2(sealed.size()), back(plain), back2(plain);
  std::vector<iovec> inv = Cut(data, s.chunk);
  // Output vectors of the same size over the sealed bytes, so their edges lie
  // 16 bytes off the input's (the IV comes first), as with pages and frames.
  std::vector<iovec> outv = Cut(sealed, s.chunk), outv2 = Cut(sealed2, s.chunk);
  std::vector<iovec> backv = Cut(back, s.chunk), backv2 = Cut(back2, s.chunk);
  std::vector<Bytes> keys;
  for (uint32_t k = 0; k < (s.freshKey ? 4u : 1u); ++k) keys.push_back(Pattern(32, 1000 + k));
  OsslGcm ossl;

  // The same work on both sides: same key and IV give the same bytes.
  int len = 0;
  if (Security::Encrypt(keys[0].data(), 32, inv.data(), int(inv.size()), outv.data(),
                        int(outv.size()), &len) != 0 ||
      size_t(len) != sealed.size()) {
    Fail("library encryption failed", s.name);
  }
  if (!ossl.Seal(keys[0].data(), true, sealed.data(), inv, outv2, plain)) {
    Fail("OpenSSL encryption failed", s.name);
  }
  if (sealed != sealed2) Fail("cipher text or tag differ from OpenSSL's", s.name);
  if (Security::Decrypt(keys[0].data(), 32, outv.data(), int(outv.size()), backv.data(),
                        int(backv.size()), &len) != 0 ||
      size_t(len) != plain || back != data) {
    Fail("library decryption failed", s.name);
  }
  if (!ossl.Open(keys[0].data(), true, outv, backv2, plain) || back2 != data) {
    Fail("OpenSSL decryption failed", s.name);
  }

  // With fresh keys, each call takes the next of a few keys and decrypts a
  // message sealed under it.
  std::vector<Bytes> sealedPerKey(keys.size(), Bytes(sealed.size()));
  std::vector<std::vector<iovec>> sealedv;
  for (size_t k = 0; k < keys.size(); ++k) {
    sealedv.push_back(Cut(sealedPerKey[k], s.chunk));
    Security::Encrypt(keys[k].data(), 32, inv.data(), int(inv.size()), sealedv[k].data(),
                      int(sealedv[k].size()), &len);
  }
  size_t next = 0;
  uint8_t iv[kIv];
  memcpy(iv, sealed.data(), kIv);
  Pair enc = Measure(
      plain,
      [&] {
        int n = 0;
        const Bytes &k = keys[next++ % keys.size()];
        Security::Encrypt(k.data(), 32, inv.data(), int(inv.size()), outv.data(),
                          int(outv.size()), &n);
        g_cipherSink += uint64_t(n);
      },
      [&] {
        ++iv[12];  // a new IV per message, like the library's counter
        const Bytes &k = keys[next++ % keys.size()];
        g_cipherSink += ossl.Seal(k.data(), s.freshKey, iv, inv, outv2, plain);
      });
  PrintRow(s.name, "encrypt", enc.ours, enc.theirs);

  Pair dec = Measure(
      plain,
      [&] {
        int n = 0;
        size_t k = next++ % keys.size();
        g_cipherSink += uint64_t(Security::Decrypt(keys[k].data(), 32, sealedv[k].data(),
                                                   int(sealedv[k].size()), backv.data(),
                                                   int(backv.size()), &n));
      },
      [&] {
        size_t k = next++ % keys.size();
        g_cipherSink += ossl.Open(keys[k].data(), s.freshKey, sealedv[k], backv2, plain);
      });
  PrintRow(s.name, "decrypt", dec.ours, dec.theirs);
}

}  // namespace

void RunCipherBench(double seconds) {
  if (seconds > 0) g_cipherSeconds = seconds;
  printf("AES-256-GCM, 16-byte IV and tag; MB/s of plain text per CPU second; same key unless "
         "noted\n");
  printf("%-22s %-8s %10s %10s %8s\n", "shape", "op", "quor", "openssl", "ratio");
  const Shape shapes[] = {
      {"1 x 1 MiB", 1u << 20, 1, false},     {"16 x 64 KiB", 64u << 10, 16, false},
      {"256 x 4 KiB", 4u << 10, 256, false}, {"1 x 64 KiB", 64u << 10, 1, false},
      {"1 x 256 B", 256, 1, false},          {"128 x 8 KiB, new key", 8u << 10, 128, true},
      {"1 x 256 B, new key", 256, 1, true},
  };
  for (const Shape &s : shapes) BenchShape(s);
}

}  // namespace fs
}  // namespace quor
