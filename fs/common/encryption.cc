// AES-256-GCM over iovec arrays, the per-thread random pool and IV counter,
// and the key-file coding of ticket and key files.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <crypto++/aes.h>
#include <crypto++/base64.h>
#include <crypto++/filters.h>
#include <crypto++/gcm.h>
#include <crypto++/osrng.h>

#include "fs/common/iovecsink.h"
#include "fs/common/keyfilekey.h"
#include "fs/common/security.h"

namespace quor {
namespace fs {

namespace {

pthread_key_t security_key;
pthread_once_t security_key_once = PTHREAD_ONCE_INIT;

// Bumped in every child after fork(); only an atomic increment there.
std::atomic<uint32_t> g_forkGeneration{0};

void OnForkChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }

void CreateSecurityKey() {
  pthread_key_create(&security_key, &Security::FreeThreadSpecificSecurityInfo);
  pthread_atfork(nullptr, nullptr, &OnForkChild);
}

void Wipe(void *p, size_t n) {
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (n--) *v++ = 0;
}

uint64_t SumLengths(const iovec *iov, int n) {
  uint64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += iov[i].iov_len;
  return sum;
}

// Zeroes the first `n` bytes of the vectors: plain text that failed to
// authenticate must not stay behind in the caller's buffers.
void ZeroPrefix(iovec *iov, int iovLen, uint64_t n) {
  for (int i = 0; i < iovLen && n > 0; ++i) {
    size_t len = iov[i].iov_len < n ? iov[i].iov_len : size_t(n);
    if (len > 0) memset(iov[i].iov_base, 0, len);
    n -= len;
  }
}

// A position in a caller's iovec array. Zero-length vectors are passed over.
struct IovCursor {
  iovec *iov;
  int count;
  int index;
  size_t offset;

  // Moves past used-up vectors; false when none is left.
  bool Settle() {
    while (index < count && offset >= iov[index].iov_len) {
      ++index;
      offset = 0;
    }
    return index < count;
  }
  uint8_t *Here() const { return static_cast<uint8_t *>(iov[index].iov_base) + offset; }
  size_t Left() const { return iov[index].iov_len - offset; }
};

// Runs `n` bytes from `in` through the cipher into `out`, one ProcessData per
// piece where an input and an output vector meet: no gathering, no copies.
// REQUIRES: both arrays hold at least `n` more bytes.
void Transform(CryptoPP::AuthenticatedSymmetricCipher &cipher, IovCursor &in, IovCursor &out,
               uint64_t n) {
  while (n > 0 && in.Settle() && out.Settle()) {
    size_t k = in.Left() < out.Left() ? in.Left() : out.Left();
    if (k > n) k = size_t(n);
    cipher.ProcessData(out.Here(), in.Here(), k);
    in.offset += k;
    out.offset += k;
    n -= k;
  }
}

// Copies `n` bytes between a flat buffer and the vectors at the cursor.
void CopyToIov(IovCursor &out, const uint8_t *src, size_t n) {
  while (n > 0 && out.Settle()) {
    size_t k = out.Left() < n ? out.Left() : n;
    memcpy(out.Here(), src, k);
    out.offset += k;
    src += k;
    n -= k;
  }
}

void CopyFromIov(IovCursor &in, uint8_t *dst, size_t n) {
  while (n > 0 && in.Settle()) {
    size_t k = in.Left() < n ? in.Left() : n;
    memcpy(dst, in.Here(), k);
    in.offset += k;
    dst += k;
    n -= k;
  }
}

}  // namespace

bool ValidEncryptedData(const uint8_t *iv, uint32_t size) {
  (void)iv;
  (void)size;
  return true;
}

// ---- sizes ----

int Security::GetEncryptedSize(int plainTextSize) {
  if (plainTextSize <= 0) return 0;
  if (plainTextSize > INT_MAX - kIVSize - kTagSize) return INT_MAX;
  return plainTextSize + kIVSize + kTagSize;
}

int Security::GetDecryptedSize(int cipherTextSize) {
  // Fewer than 32 bytes cannot hold IV and tag: no plain text, never negative.
  if (cipherTextSize < kIVSize + kTagSize) return 0;
  return cipherTextSize - kIVSize - kTagSize;
}

// ---- per-thread random state ----

void Security::InitThreadSpecificSecurityInfo() { pthread_once(&security_key_once, CreateSecurityKey); }

void Security::FreeThreadSpecificSecurityInfo(void *p) {
  if (!p) return;
  auto *info = static_cast<ThreadSpecificSecurityInfo *>(p);
  delete info->rng_;
  Wipe(info->cachedIV_, sizeof(info->cachedIV_));
  delete info;
}

ThreadSpecificSecurityInfo *Security::GetThreadSpecificSecurityInfo() {
  InitThreadSpecificSecurityInfo();
  auto *info = static_cast<ThreadSpecificSecurityInfo *>(pthread_getspecific(security_key));
  const uint32_t generation = g_forkGeneration.load(std::memory_order_relaxed);
  if (info && info->forkGeneration_ == generation) return info;
  if (info) {
    // A forked child: the inherited pool and IV counter are the parent's.
    delete info->rng_;
  } else {
    info = new ThreadSpecificSecurityInfo;
    pthread_setspecific(security_key, info);
  }
  // Seeded with 32 bytes from the non-blocking system source.
  info->rng_ = new CryptoPP::AutoSeededRandomPool(false, 32);
  info->rng_->GenerateBlock(info->cachedIV_, sizeof(info->cachedIV_));
  info->forkGeneration_ = generation;
  return info;
}

CryptoPP::AutoSeededRandomPool *Security::GetThreadSpecificRandomPool() {
  return GetThreadSpecificSecurityInfo()->rng_;
}

uint8_t *Security::GetThreadSpecificIV() { return GetThreadSpecificSecurityInfo()->cachedIV_; }

void Security::GetAndUpdateIV(uint8_t *iv, int dataLen) {
  (void)dataLen;  // callers keep it within 256 MiB (Encrypt checks)
  uint8_t *cached = GetThreadSpecificIV();
  memcpy(iv, cached, kIVSize);
  // Bytes 0..12 count big-endian; a carry out of byte 0 is lost.
  for (int i = 12; i >= 0; --i) {
    if (++cached[i] != 0) break;
  }
}

void Security::GenerateRandomKey(Key *key) {
  uint8_t buf[KeySizeInBytes];
  GetThreadSpecificRandomPool()->GenerateBlock(buf, sizeof(buf));
  key->set_key(buf, sizeof(buf));
  Wipe(buf, sizeof(buf));
}

void Security::GenerateRandomBlock(uint8_t *buf, int len) {
  if (len <= 0) return;
  GetThreadSpecificRandomPool()->GenerateBlock(buf, size_t(len));
}

uint64_t Security::GenerateRandomNumber() {
  uint8_t b[8];
  GetThreadSpecificRandomPool()->GenerateBlock(b, sizeof(b));
  uint64_t v = 0;
  memcpy(&v, b, sizeof(v));
  return v;
}

// ---- encryption ----

int Security::Encrypt(const uint8_t *key, int keyLen, iovec *inIov, int inIovLen, iovec *outIov,
                      int outIovLen, int *encryptedLength) {
  uint64_t plain = inIovLen > 0 ? SumLengths(inIov, inIovLen) : 0;
  if (inIovLen <= 0 || plain == 0) {
    if (encryptedLength) *encryptedLength = 0;
    return 0;
  }
  uint64_t space = outIovLen > 0 ? SumLengths(outIov, outIovLen) : 0;
  if (plain + kIVSize + kTagSize > space) return ENOSPC;
  if (keyLen != KeySizeInBytes || !key || outIov[0].iov_len < size_t(kIVSize) ||
      plain > uint64_t(kMaxPlainTextSize)) {
    return EINVAL;
  }
  uint8_t *iv = static_cast<uint8_t *>(outIov[0].iov_base);
  GetAndUpdateIV(iv, int(plain));
  try {
    // Built per call: no keyed state outlives it (Crypto++ wipes its key
    // schedule and tables when the object goes).
    CryptoPP::GCM<CryptoPP::AES>::Encryption enc;
    enc.SetKeyWithIV(key, KeySizeInBytes, iv, kIVSize);
    IovCursor in{inIov, inIovLen, 0, 0};
    IovCursor out{outIov, outIovLen, 0, size_t(kIVSize)};
    Transform(enc, in, out, plain);
    uint8_t tag[kTagSize];
    enc.TruncatedFinal(tag, sizeof(tag));
    CopyToIov(out, tag, sizeof(tag));
  } catch (const CryptoPP::Exception &) {
    return EINVAL;
  }
  if (encryptedLength) *encryptedLength = int(plain) + kIVSize + kTagSize;
  return 0;
}

int Security::Encrypt(const Key *key, iovec *inIov, int inIovLen, iovec *outIov, int outIovLen,
                      int *encryptedLength) {
  const std::string &k = key->key();
  return Encrypt(reinterpret_cast<const uint8_t *>(k.data()), int(k.size()), inIov, inIovLen,
                 outIov, outIovLen, encryptedLength);
}

int Security::Encrypt(const Key *key, const uint8_t *inBuf, int inBufLen, uint8_t *outBuf,
                      int outBufLen, int *encryptedLength) {
  const std::string &k = key->key();
  return Encrypt(reinterpret_cast<const uint8_t *>(k.data()), int(k.size()), inBuf, inBufLen,
                 outBuf, outBufLen, encryptedLength);
}

int Security::Encrypt(const uint8_t *key, int keyLen, const uint8_t *inBuf, int inBufLen,
                      uint8_t *outBuf, int outBufLen, int *encryptedLength) {
  iovec in{const_cast<uint8_t *>(inBuf), inBufLen > 0 ? size_t(inBufLen) : 0};
  iovec out{outBuf, outBufLen > 0 ? size_t(outBufLen) : 0};
  return Encrypt(key, keyLen, &in, 1, &out, 1, encryptedLength);
}

int Security::Decrypt(const uint8_t *key, int keyLen, iovec *inIov, int inIovLen, iovec *outIov,
                      int outIovLen, int *decryptedLength) {
  uint64_t total = inIovLen > 0 ? SumLengths(inIov, inIovLen) : 0;
  if (total == 0) {
    if (decryptedLength) *decryptedLength = 0;
    return 0;
  }
  // Too short to hold IV and tag: an error, not a negative size.
  if (total < uint64_t(kIVSize + kTagSize)) return EINVAL;
  uint64_t space = outIovLen > 0 ? SumLengths(outIov, outIovLen) : 0;
  if (total - kIVSize - kTagSize > space) return ENOSPC;
  if (inIov[0].iov_len <= size_t(kIVSize) || keyLen != KeySizeInBytes || !key) return EINVAL;
  const uint8_t *iv = static_cast<const uint8_t *>(inIov[0].iov_base);
  const uint64_t plain = total - kIVSize - kTagSize;
  bool ok = false;
  try {
    CryptoPP::GCM<CryptoPP::AES>::Decryption dec;
    dec.SetKeyWithIV(key, KeySizeInBytes, iv, kIVSize);
    IovCursor in{inIov, inIovLen, 0, size_t(kIVSize)};
    IovCursor out{outIov, outIovLen, 0, 0};
    Transform(dec, in, out, plain);
    uint8_t tag[kTagSize];
    CopyFromIov(in, tag, sizeof(tag));
    ok = dec.TruncatedVerify(tag, sizeof(tag));
  } catch (const CryptoPP::Exception &) {
    ok = false;
  }
  if (!ok) {
    // Plain text that failed to authenticate must not stay behind.
    ZeroPrefix(outIov, outIovLen, plain);
    return EINVAL;
  }
  if (decryptedLength) *decryptedLength = int(plain);
  return 0;
}

int Security::Decrypt(const Key *key, iovec *inIov, int inIovLen, iovec *outIov, int outIovLen,
                      int *decryptedLength) {
  const std::string &k = key->key();
  return Decrypt(reinterpret_cast<const uint8_t *>(k.data()), int(k.size()), inIov, inIovLen,
                 outIov, outIovLen, decryptedLength);
}

int Security::Decrypt(const Key *key, const uint8_t *inBuf, int inBufLen, uint8_t *outBuf,
                      int outBufLen, int *decryptedLength) {
  const std::string &k = key->key();
  return Decrypt(reinterpret_cast<const uint8_t *>(k.data()), int(k.size()), inBuf, inBufLen,
                 outBuf, outBufLen, decryptedLength);
}

int Security::Decrypt(const uint8_t *key, int keyLen, const uint8_t *inBuf, int inBufLen,
                      uint8_t *outBuf, int outBufLen, int *decryptedLength) {
  iovec in{const_cast<uint8_t *>(inBuf), inBufLen > 0 ? size_t(inBufLen) : 0};
  iovec out{outBuf, outBufLen > 0 ? size_t(outBufLen) : 0};
  return Decrypt(key, keyLen, &in, 1, &out, 1, decryptedLength);
}

// ---- key-file coding ----

int Security::GetKeyForKeyFile(Key *key) {
  uint8_t raw[kKeyFileKeySize];
  int err = LoadKeyFileKey(raw);
  if (err != 0) return err;
  key->set_key(raw, sizeof(raw));
  Wipe(raw, sizeof(raw));
  return 0;
}

int Security::GetEncodedLengthForKeyFileData(int dataLen) {
  int64_t enc = GetEncryptedSize(dataLen);
  int64_t n = 4 * (enc + 2) / 3;
  return n > INT_MAX ? INT_MAX : int(n);
}

int Security::GetDecodedLengthForKeyFileData(const uint8_t *data, int encodedDataLen) {
  if (encodedDataLen <= 0) return 0;
  int pad = 0;
  if (data[encodedDataLen - 1] == '=') {
    pad = (encodedDataLen >= 2 && data[encodedDataLen - 2] == '=') ? 2 : 1;
  }
  return GetDecryptedSize(3 * (encodedDataLen / 4) - pad);
}

int Security::EncodeDataForWritingToKeyFile(const uint8_t *serializedProtobuf, int len,
                                            uint8_t *outBuf, int outBufLen, int *encodedLength) {
  if (outBufLen < GetEncodedLengthForKeyFileData(len)) return ENOSPC;
  Key fileKey;
  int err = GetKeyForKeyFile(&fileKey);
  if (err != 0) return err;
  int encSize = GetEncryptedSize(len);
  std::unique_ptr<uint8_t[]> tmp(new (std::nothrow) uint8_t[encSize > 0 ? encSize : 1]);
  if (!tmp) return ENOMEM;
  int encLen = 0;
  err = Encrypt(&fileKey, serializedProtobuf, len, tmp.get(), encSize, &encLen);
  fileKey.mutable_key()->assign(fileKey.key().size(), '\0');
  if (err != 0) return err;
  iovec out{outBuf, size_t(outBufLen)};
  IOVecSink sink(&out, 1);
  try {
    CryptoPP::Base64Encoder encoder(new CryptoPP::Redirector(sink), false);
    encoder.Put(tmp.get(), size_t(encLen));
    encoder.MessageEnd();
  } catch (const CryptoPP::Exception &) {
    return EINVAL;
  }
  if (encodedLength) *encodedLength = sink.GetTotalBytes();
  return 0;
}

int Security::DecodeDataFromKeyFile(const uint8_t *encodedData, int len, uint8_t *outBuf,
                                    int outBufLen, int *decodedLength) {
  if (outBufLen < GetDecodedLengthForKeyFileData(encodedData, len)) return ENOSPC;
  if (len <= 0) {
    if (decodedLength) *decodedLength = 0;
    return 0;
  }
  Key fileKey;
  int err = GetKeyForKeyFile(&fileKey);
  if (err != 0) return err;
  std::unique_ptr<uint8_t[]> tmp(new (std::nothrow) uint8_t[size_t(len)]);
  if (!tmp) return ENOMEM;
  iovec dec{tmp.get(), size_t(len)};
  IOVecSink sink(&dec, 1);
  try {
    // Characters outside the alphabet (blanks, line ends) are skipped.
    CryptoPP::Base64Decoder decoder(new CryptoPP::Redirector(sink));
    decoder.Put(encodedData, size_t(len));
    decoder.MessageEnd();
  } catch (const CryptoPP::Exception &) {
    return EINVAL;
  }
  // Text that decodes to nothing cannot be a record (Decrypt would call it empty).
  err = sink.GetTotalBytes() == 0
            ? EINVAL
            : Decrypt(&fileKey, tmp.get(), sink.GetTotalBytes(), outBuf, outBufLen, decodedLength);
  fileKey.mutable_key()->assign(fileKey.key().size(), '\0');
  Wipe(tmp.get(), size_t(len));
  return err;
}

}  // namespace fs
}  // namespace quor
