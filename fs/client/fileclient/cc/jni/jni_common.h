// What every Java native of the file-system client stands on: the calling
// thread's identity from the Java identity object, the global references to
// the Java classes the natives construct, the Java error object, the id-to-
// name caches, the InodeAttributes object and the fid texts.
//
// Threading: every function may run on any Java thread at once. One-time
// lookups of Java ids take clientInitMutex and test again inside it; the
// name caches lock IdCacheMutex for one lookup or one insertion only.
//
// jni/ holds every Java_* native, the handle registries and the Java record
// wrappers (quor_jni_*.h). It uses the file client, table/ and bulkload/;
// nothing in the library uses it, and it does not use libhdfs/.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

// The attribute bits Java passes with file attributes (QuorClntFileAttr::mask).
enum BitMask : int {
  UserBit = 1,
  GroupBit = 2,
  MtimeBit = 4,
  AtimeBit = 8,
  ModeBit = 16,
  ReplBit = 32,
  CompressBit = 64,
  ChunkSizeBit = 128,
  TruncateBit = 256,
  CompressorTypeBit = 512,
  ServerMtimeBit = 1024,
  ServerCtimeBit = 2048,
  WireSecureBit = 4096,
};

// Process-wide global class references (null until OpenClient takes them).
extern jclass JNIFileStatusClass;
extern jclass quorblockLocationClass;
extern jclass inodeAttrClass;
extern jclass stringClass;
extern jclass fsStatusClass;

// "/.quor::fid::"
extern const char QuorFidPrefix[];
extern const size_t QuorFidPrefixLen;

// ---- fid texts (pure; no JVM needed) ----------------------------------------
// "%u.%u.%u" of cid, cinum and uniq.
std::string FidText(const FidMsg &fid);
// Three unsigned decimal numbers separated by '.', leading blanks and
// anything after the third ignored. 0 with the fid set, or 22 (fid left
// unchanged) when the text holds no three numbers or one of them does not
// fit 32 bits.
int createFidFromStr(const char *text, FidMsg *fid);
// 1 with the fid set when the first `length` bytes of `path` are the fid
// prefix followed by a fid; else 0, the fid untouched.
int getFidFromName(const char *path, size_t length, FidMsg *fid);
// The path of a status object asked for with the cluster prefix:
// `clusterPath` ("/quor/NAME") and `path` joined by exactly one '/', cut to
// 4095 characters.
std::string SlashQuorPath(const char *clusterPath, const char *path);
// `trail` with `suffix` appended (a '/' and a name), as a malloc'ed string
// that replaces the caller's; the old one is freed. On allocation failure
// the old string stays.
void AppendToTrailPath(char **trail, const char *suffix);

// ---- names between the cluster and Java (pure; no JVM needed) ----------------
// A name's bytes need not be UTF-8, and Java holds UTF-16: the mapping is
// lossless both ways. Well-formed UTF-8 is decoded; every byte that does not
// start a well-formed sequence becomes the lone surrogate U+DC00 + byte
// (U+DC80..U+DCFF), which decoded text never holds.
//
// The UTF-16 of `len` bytes. Never fails; two different byte strings
// without NUL give two different results.
void NameToUtf16(const char *bytes, size_t len, std::vector<uint16_t> *out);
// The bytes of a Java name: the inverse of NameToUtf16. False (*out then
// incomplete) for a NUL, for a surrogate that is neither half of a pair nor
// an escape, and for escapes that spell well-formed UTF-8 (U+DCC3 U+DCA9
// would read back as U+00E9): a Java string names one file or none.
bool NameFromUtf16(const uint16_t *units, size_t n, std::string *out);

// The bytes of a Java string for one native call (NameFromUtf16); null
// for a null string, one that names no file, and when the VM cannot give
// the text (its error cleared). Not copyable.
class JavaName {
 public:
  JavaName(JNIEnv *env, jstring s);
  JavaName(const JavaName &) = delete;
  JavaName &operator=(const JavaName &) = delete;
  bool isNull() const { return isNull_; }
  const char *get() const { return ok_ ? bytes_.c_str() : nullptr; }
  int length() const { return ok_ ? int(bytes_.size()) : 0; }

 private:
  bool isNull_ = true;
  bool ok_ = false;
  std::string bytes_;
};

// ---- the thread's identity ----------------------------------------------------
// Sets the calling thread's identity from the Java QuorUserInfo object (the
// client's default identity for a null object or one not impersonating).
// 0; -1 when the object cannot be inspected; -22 when it is not a
// QuorUserInfo; -13 when the impersonated user is refused.
int SetThreadUser(JNIEnv *env, QuorClient *client, jobject userInfo);

// The identity of one native call: set from the Java object on entry, and
// the thread put back to the client's default identity on exit, so that an
// identity never outlives the call that brought it.
class ScopedThreadUser {
 public:
  ScopedThreadUser(JNIEnv *env, QuorClient *client, jobject userInfo)
      : client_(client), rc_(SetThreadUser(env, client, userInfo)) {}
  // For natives without an identity object: the default identity.
  explicit ScopedThreadUser(QuorClient *client) : client_(client) { client_->RestoreThreadLocalUserInfo(nullptr); }
  // For natives that act for the identity an open handle was opened with.
  ScopedThreadUser(QuorClient *client, uint32_t uid, const std::vector<uint32_t> &gids) : client_(client) {
    std::vector<gid_t> g(gids.begin(), gids.end());
    client_->SetThreadLocalUserInfo(uid_t(uid), g.data(), int(g.size()));
  }
  ~ScopedThreadUser() { client_->RestoreThreadLocalUserInfo(nullptr); }
  ScopedThreadUser(const ScopedThreadUser &) = delete;
  ScopedThreadUser &operator=(const ScopedThreadUser &) = delete;
  int rc() const { return rc_; }

 private:
  QuorClient *client_;
  int rc_ = 0;
};

// ---- class references -----------------------------------------------------------
// 0 when every required class reference is held, 1 when one could not be
// made (JNIFsStatus is optional). UnRefClass drops them all.
int CacheAndRefClass(JNIEnv *env);
void UnRefClass(JNIEnv *env);
// (The security bridge's error-holder class reference is taken and dropped
// by SecurityCacheAndRefClasses / SecurityUnRefClasses of the bridge.)

// ---- the classes of parameters typed Object ----------------------------------------
// The Java classes whose objects natives take as Object: each is checked
// with IsInstanceOf against a global class reference (taken on first use
// and kept) before any field or method of it is used, so an object of
// another class is refused instead of written.
enum class JavaParamClass { kErrorValue, kUserInfo, kInodeAttributes, kSecondaryFid };
// True when `obj` is null or an instance of the class; false for any other
// object and when the class cannot be found (the VM's error cleared).
bool IsParamOfClass(JNIEnv *env, jobject obj, JavaParamClass which);
// IsParamOfClass for the error object; a refused one is traced.
bool ErrorObjectUsable(JNIEnv *env, jobject errorValue);

// ---- the Java error object ------------------------------------------------------
// Cache the field ids of `error` and `fileptr` / `fileptr` / `fid`.
void GetErrorValFID(JNIEnv *env, jobject errorValue);
void GetErrorValFilePtrFID(JNIEnv *env, jobject errorValue);
void GetErrorValFidStrFID(JNIEnv *env, jobject errorValue);
// Writes `error` into the object's `error` field (nothing for 0; a null
// object, or one that is not a JNIErrorValue: nothing at all). The writers
// below refuse such an object the same way.
void SetErrorField(JNIEnv *env, jobject errorValue, int error);
// Writes the handle into the object's `fileptr` field.
void SetFilePtrField(JNIEnv *env, jobject errorValue, jlong handle);
// `error` (when non-zero) into `error`; with 136 and a non-empty trail path
// also the trail path into `trailpath`, and the trail path is then freed
// (*trailpath cleared); `fid` (when given, whatever the error) as text into
// `fid`.
void FillErrorAndTrailPath(JNIEnv *env, int error, jobject errorValue, char **trailpath, const FidMsg *fid);

// ---- names ------------------------------------------------------------------------
// Java strings of a user's or group's name (30-second cache), or null.
jstring GetUserName(JNIEnv *env, int uid);
jstring GetGroupName(JNIEnv *env, int gid);
// The client's name-to-id lookups over a Java string; -1 when the string
// cannot be read.
int GetUid(JNIEnv *env, jstring userName, int *uid);
int GetGid(JNIEnv *env, jstring groupName, int *gid);

// ---- InodeAttributes ---------------------------------------------------------------
// A new InodeAttributes object of the inode with `handle` as filePtr, or null.
jobject createInodeAttr(JNIEnv *env, jclass cls, Inode *inode, jlong handle);
// Refreshes the seven fields of `iattr` from the inode (`handle` as
// filePtr: the handle Java holds); the file size. `iattr` must be an
// InodeAttributes (IsParamOfClass); another object is left alone.
uint64_t GetInodeAttrFieldIDs(JNIEnv *env, jobject iattr, Inode *inode, jlong handle);

// A new Java string of C text (NameToUtf16: bytes that are not UTF-8
// escaped, never replaced), or null for null text or when the VM cannot
// make it (its error cleared).
jstring NewJString(JNIEnv *env, const char *text);

}  // namespace fs
}  // namespace quor
