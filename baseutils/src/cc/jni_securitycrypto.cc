// JNI natives of com.quor.security.JNISecurity for data: AES-256-GCM with a
// 32-byte key, the key-file coding, SHA-256 and random data. Sizes from Java
// are checked before any buffer is made, so a wrong length is an error in
// the holder, never an overflow. Plain text and keys copied out of Java are
// wiped before their memory is freed; nothing here traces data.
#include <jni.h>

#include <crypto++/sha.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "baseutils/src/cc/jni_securityerr.h"
#include "baseutils/src/cc/jniutil.h"
#include "baseutils/src/cc/securitybridge.h"
#include "fs/common/export.h"
#include "fs/common/secretwipe.h"
#include "fs/common/security.h"

namespace quor {
namespace fs {
namespace {

// Ends a native in one step: the code goes to the Java holder through SetMutableInt, and the null
// array returned tells Java to look there. A null holder is skipped, so null is then the only sign
// of failure. The natives below do not write the holder on success, so it keeps whatever value it
// had before the call.
jbyteArray Err(JNIEnv *env, jobject errobj, int err) {
  SetMutableInt(env, errobj, err);
  return nullptr;
}

// A native scratch buffer for one result, wiped and freed when done.
class Scratch {
 public:
  // The size is widened before the extra byte is added, so even the largest int cannot overflow.
  // That byte also keeps a size of 0 a real allocation, which Decrypt needs when the sealed data
  // holds no plain text. With nothrow, a failed allocation leaves get() null for the caller to
  // test, instead of sending a C++ exception through the JNI frame. The size must not be negative.
  explicit Scratch(int size) : size_(size), buf_(new (std::nothrow) uint8_t[size_t(size) + 1]) {}
  ~Scratch() {
    // The destructor body runs before the members are destroyed, so the bytes are wiped while buf_
    // still owns them. The null test covers a failed allocation.
    if (buf_) WipeBytes(buf_.get(), size_t(size_));
  }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  uint8_t *get() { return buf_.get(); }

 private:
  int size_;
  std::unique_ptr<uint8_t[]> buf_;
};

// A zero-length array is a successful result and differs from the null that Err returns.
jbyteArray EmptyBytes(JNIEnv *env) { return env->NewByteArray(0); }

}  // namespace
}  // namespace fs
}  // namespace quor

using namespace quor::fs;

extern "C" {

// Checks the array, the sealed size and the key before the plain text is copied out of Java, then
// seals into a scratch buffer. Empty input gives an empty array without looking at the key, and
// Decrypt maps empty back to empty.
QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_Encrypt(JNIEnv *env, jclass,
                                                                                  jbyteArray keyArray,
                                                                                  jbyteArray bArray, jobject errobj) {
  if (!bArray) return Err(env, errobj, kBridgeEINVAL);
  jsize plainLen = env->GetArrayLength(bArray);
  if (plainLen == 0) return EmptyBytes(env);
  int sealedLen = 0;
  // Must come before the Scratch below, because it both rejects lengths that cannot be sealed and
  // supplies the size of that buffer.
  if (!SealedSizeFor(plainLen, &sealedLen)) return Err(env, errobj, kBridgeEINVAL);
  JavaBytes key(env, keyArray);
  if (!key.data() || key.size() != Security::KeySizeInBytes) return Err(env, errobj, kBridgeEINVAL);
  JavaBytes plain(env, bArray);
  if (!plain.data() || plain.size() != plainLen) return Err(env, errobj, kBridgeEINVAL);
  Scratch out(sealedLen);
  if (!out.get()) return Err(env, errobj, ENOMEM);
  int written = 0;
  int err = Security::Encrypt(key.data(), key.size(), plain.data(), plain.size(), out.get(), sealedLen, &written);
  if (err != 0) return Err(env, errobj, err);
  // The array's length is the count the cipher reported, not the size that was reserved.
  return NewJavaBytes(env, out.get(), written);
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_Decrypt(JNIEnv *env, jclass,
                                                                                  jbyteArray keyArray,
                                                                                  jbyteArray bArray, jobject errobj) {
  if (!bArray) return Err(env, errobj, kBridgeEINVAL);
  jsize sealedLen = env->GetArrayLength(bArray);
  if (sealedLen == 0) return EmptyBytes(env);
  const int overhead = Security::kIVSize + Security::kTagSize;
  // The lower bound keeps plainLen below from going negative. A length equal to the overhead
  // passes and gives plainLen 0, which is a valid empty message. The upper bound is compared in 64
  // bits.
  if (sealedLen < overhead || int64_t(sealedLen) - overhead > Security::kMaxPlainTextSize) {
    return Err(env, errobj, kBridgeEINVAL);
  }
  JavaBytes key(env, keyArray);
  if (!key.data() || key.size() != Security::KeySizeInBytes) return Err(env, errobj, kBridgeEINVAL);
  JavaBytes sealed(env, bArray);
  if (!sealed.data() || sealed.size() != sealedLen) return Err(env, errobj, kBridgeEINVAL);
  int plainLen = sealedLen - overhead;
  Scratch out(plainLen);
  if (!out.get()) return Err(env, errobj, ENOMEM);
  int written = 0;
  int err = Security::Decrypt(key.data(), key.size(), sealed.data(), sealed.size(), out.get(), plainLen, &written);
  // Whatever a failed call left in the scratch buffer never reaches Java; it is wiped as the
  // function returns.
  if (err != 0) return Err(env, errobj, err);
  return NewJavaBytes(env, out.get(), written);
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_EncodeDataForWritingToKeyFile(
    JNIEnv *env, jclass, jbyteArray bArray, jobject errobj) {
  if (!bArray) return Err(env, errobj, kBridgeEINVAL);
  int textLen = 0;
  if (!KeyFileTextSizeFor(env->GetArrayLength(bArray), &textLen)) return Err(env, errobj, kBridgeEINVAL);
  JavaBytes data(env, bArray);
  if (!data.data()) return Err(env, errobj, kBridgeEINVAL);
  // The coder asks for a little more room than the text takes; the Java
  // array gets exactly the characters written.
  textLen = std::max(textLen, Security::GetEncodedLengthForKeyFileData(data.size()));
  Scratch out(textLen);
  if (!out.get()) return Err(env, errobj, ENOMEM);
  int written = 0;
  int err = Security::EncodeDataForWritingToKeyFile(data.data(), data.size(), out.get(), textLen, &written);
  if (err != 0) return Err(env, errobj, err);
  return NewJavaBytes(env, out.get(), written);
}

// Predicts the decoded length from the text, sizes the buffer by it, and then requires the decoder
// to produce exactly that many bytes.
QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_DecodeDataFromKeyFile(JNIEnv *env, jclass,
                                                                                                jbyteArray bArray,
                                                                                                jobject errobj) {
  if (!bArray) return Err(env, errobj, kBridgeEINVAL);
  JavaBytes text(env, bArray);
  if (!text.data()) return Err(env, errobj, kBridgeEINVAL);
  if (text.size() == 0) return EmptyBytes(env);
  int64_t expected = ExpectedKeyFileDataLength(text.data(), text.size());
  // A negative prediction marks text that cannot be decoded, and it must be caught before it is
  // used as a buffer size. Texts of 1 to 3 bytes are refused whatever the prediction says.
  if (text.size() < 4 || expected < 0) return Err(env, errobj, kBridgeEINVAL);
  Scratch out(static_cast<int>(expected));
  if (!out.get()) return Err(env, errobj, ENOMEM);
  int written = 0;
  int err = Security::DecodeDataFromKeyFile(text.data(), text.size(), out.get(), int(expected), &written);
  if (err != 0) return Err(env, errobj, err);
  // A decoder that reports success but a different count is treated as bad input, so Java never
  // gets a shortened key.
  if (written != expected) return Err(env, errobj, kBridgeEINVAL);
  return NewJavaBytes(env, out.get(), written);
}

// The unnamed int argument is not read; the digest is SHA-256 whatever it holds. There is no error
// holder here, so failures are raised as Java exceptions.
QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_security_JNISecurity_GetHash(JNIEnv *env, jclass, jint,
                                                                                  jbyteArray bArray) {
  if (!bArray) {
    ThrowIllegalArgument(env, "JNISecurity_GetHash: NULL data argument");
    return nullptr;
  }
  JavaBytes data(env, bArray);
  if (!data.data()) {
    ThrowIllegalArgument(env, "JNISecurity_GetHash: data argument cannot be read");
    return nullptr;
  }
  uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
  CryptoPP::SHA256().CalculateDigest(digest, data.data(), size_t(data.size()));
  return NewJavaBytes(env, digest, int(sizeof digest));
}

// Fills the caller's own array in place. A null array raises an exception, while an empty one
// returns with nothing done.
QUOR_EXPORT JNIEXPORT void JNICALL Java_com_quor_security_JNISecurity_GenerateRandomBlock(JNIEnv *env, jclass,
                                                                                        jbyteArray bArray) {
  if (!bArray) {
    ThrowIllegalArgument(env, "JNISecurity_GenerateRandomBlock: NULL array argument");
    return;
  }
  jsize n = env->GetArrayLength(bArray);
  if (n <= 0) return;
  Scratch block(n);
  if (!block.get()) {
    ThrowJavaException(env, "java/lang/OutOfMemoryError", "JNISecurity_GenerateRandomBlock");
    return;
  }
  Security::GenerateRandomBlock(block.get(), n);
  // The region cannot run past the end, since n was read from this same array and Java arrays do
  // not change length.
  env->SetByteArrayRegion(bArray, 0, n, reinterpret_cast<const jbyte *>(block.get()));
}

QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_security_JNISecurity_GenerateRandomNumber(JNIEnv *, jclass) {
  return jlong(Security::GenerateRandomNumber());
}

}  // extern "C"
