/*
 * Gives the client's JNI natives their common groundwork: references to Java classes, conversion
 * of names and fid texts, the user a thread acts as, and the writing of errors and inode
 * attributes into Java objects. An object from Java is checked against a class found by its path
 * before its fields or methods are used. Classes and ids are looked up once and kept, under
 * clientInitMutex or paramClassMtx, and the second may be taken while the first is held. The
 * id-to-name tables are shared by all threads under IdCacheMutex. CacheAndRefClass has to succeed
 * before the exported class variables are used.
 */
#include "fs/client/fileclient/cc/jni/jni_common.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "baseutils/src/cc/jni_securityerr.h"
#include "baseutils/src/cc/jniutil.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/hashtable.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {
namespace {

constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_COMMON_CC;
// A cached name 29 seconds old is still served; at 30 it is dropped and looked up again.
constexpr uint32_t kIdFreshSeconds = 30;

// True means an exception was pending and is now gone, so callers can use it as the test for
// whether the last JNI call failed.
bool ClearPending(JNIEnv *env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// ---- classes of Object parameters (global references, never dropped) ----
struct ParamClass {
  const char *path;
  // Atomic so that ParamClassRef can read it without the lock; it is stored only after the global
  // reference exists.
  std::atomic<jclass> ref{nullptr};
};
std::mutex paramClassMtx;  // taken alone: callers may hold clientInitMutex
// Indexed by the value of JavaParamClass, so the rows must keep the order of that enum. A row out
// of place would check objects against the wrong class.
ParamClass paramClasses[] = {
    {"com/quor/fs/jni/JNIErrorValue"},
    {"com/quor/fs/jni/QuorUserInfo"},
    {"com/quor/fs/jni/InodeAttributes"},
    {"com/quor/fs/jni/SecondaryFid"},
};

// Returns the global reference for the class, finding it on first use. The usual case is one
// atomic load; otherwise the slot is read again under the lock, so that two threads do not both
// create a reference. A failure stores nothing, and the next call tries again.
jclass ParamClassRef(JNIEnv *env, JavaParamClass which) {
  ParamClass &pc = paramClasses[int(which)];
  jclass cls = pc.ref.load();
  if (cls) return cls;
  std::lock_guard<std::mutex> g(paramClassMtx);
  cls = pc.ref.load();
  if (cls) return cls;
  jclass local = env->FindClass(pc.path);
  if (!local) {
    ClearPending(env);
    GTRACE_ERROR(kFile, Module::JniCommon, "Could not find %s class", pc.path);
    return nullptr;
  }
  // FindClass returns a local reference, which ends with the native call, so only a global one can
  // be kept.
  cls = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (!cls) {
    ClearPending(env);
    return nullptr;
  }
  pc.ref.store(cls);
  return cls;
}

// ---- error object field ids ----
jfieldID errorFid = nullptr;
jfieldID filePtrFid = nullptr;
jfieldID fidStrFid = nullptr;
jfieldID trailPathFid = nullptr;

// Looked up on the error object's own class, never on a caller's object.
jfieldID LookupField(JNIEnv *env, jobject, const char *name, const char *sig) {
  // Callers hold clientInitMutex here, and ParamClassRef may take paramClassMtx inside it. The
  // opposite nesting must not appear anywhere, or two threads could block each other.
  jclass cls = ParamClassRef(env, JavaParamClass::kErrorValue);
  if (!cls) return nullptr;
  jfieldID id = env->GetFieldID(cls, name, sig);
  if (!id) {
    ClearPending(env);
    GTRACE_ERROR(kFile, Module::JniCommon, "Could not find field %s of the error object", name);
  }
  return id;
}

// Stricter than ErrorObjectUsable: null fails here, because there would be no object to write to.
bool ErrorObjectOk(JNIEnv *env, jobject errorValue) {
  return errorValue && IsParamOfClass(env, errorValue, JavaParamClass::kErrorValue);
}

// ---- QuorUserInfo method ids (every thread stores the same values) ----
std::atomic<jmethodID> isImpersonatedMid{nullptr};
std::atomic<jmethodID> getUserIdMid{nullptr};
std::atomic<jmethodID> getGroupIdListMid{nullptr};

// ---- id-to-name caches ----
struct IdEntry {
  char *name_ = nullptr;  // new[]
  uint32_t lastTouched_ = 0;
};
using IdTable = HashTable<int, IdEntry *, uint64_t (*)(int), bool (*)(int, int)>;
// Guards the creation of both tables, their contents and the entries they point to.
std::mutex IdCacheMutex;
IdTable *uidToNameTable = nullptr;
IdTable *gidToNameTable = nullptr;

uint32_t NowSeconds() { return uint32_t(time(nullptr)); }

// Creates the table on first use. The pointer may be used after the lock is released because a
// table, once made, is not replaced or deleted here; its contents still need the lock.
IdTable *Table(IdTable **t) {
  std::lock_guard<std::mutex> g(IdCacheMutex);
  if (!*t) *t = new IdTable(513, IntHashMod513, eqint);
  return *t;
}

// A copy (new[]) of a fresh cached name, or null; a stale or empty entry is
// dropped.
char *CachedName(IdTable *t, int id, const char *what) {
  std::lock_guard<std::mutex> g(IdCacheMutex);
  IdEntry *e = t->Lookup(id);
  if (!e) return nullptr;
  // The subtraction is unsigned, so it holds across a wrap of the 32-bit clock: now 5 and touched
  // 0xfffffffb give an age of 10. A clock set back from 100 to 90 gives a huge age, and the entry
  // counts as stale.
  if (e->name_ && e->name_[0] && NowSeconds() - e->lastTouched_ < kIdFreshSeconds) {
    size_t n = strlen(e->name_);
    // Copied while the lock is held, since another thread may delete the entry as soon as it is
    // released.
    char *copy = new char[n + 1];
    memcpy(copy, e->name_, n + 1);
    GTRACE_DEBUG(kFile, Module::JniCommon, "IdLookup: Found %s: %s, id: %lld", what, copy, int64_t(id));
    return copy;
  }
  // Taken out of the table before it is freed, all under the lock, so no lookup can find a freed
  // entry.
  t->Remove(id);
  delete[] e->name_;
  delete e;
  return nullptr;
}

// Stores a copy, so the caller still owns name, which must not be null. The entry is built before
// the lock is taken to keep the locked part short.
void InsertName(IdTable *t, int id, const char *name) {
  auto *e = new IdEntry;
  size_t n = strlen(name);
  e->name_ = new char[n + 1];
  memcpy(e->name_, name, n + 1);
  e->lastTouched_ = NowSeconds();
  std::lock_guard<std::mutex> g(IdCacheMutex);
  t->Insert(id, e);
  GTRACE_DEBUG(kFile, Module::JniCommon, "IdInsert: Inserted %s, %lld", name, int64_t(id));
}

// Tries the cache, then the system lookup, whose result is cached. Either way name is a new[]
// array owned here and deleted once the Java string is made. An unknown id gives null and is not
// cached, so the next call asks again.
jstring NameOf(JNIEnv *env, IdTable **table, int id, bool user) {
  IdTable *t = Table(table);
  char *name = CachedName(t, id, user ? "user" : "group");
  if (!name) {
    name = user ? ::quor::fs::GetUserName(id) : ::quor::fs::GetGroupName(id);
    if (!name) return nullptr;
    InsertName(t, id, name);
    if (user)
      GTRACE_DEBUG(kFile, Module::JniCommon, "GetUserName: Inserting to uid-table %s, %lld", name, int64_t(id));
    else
      GTRACE_DEBUG(kFile, Module::JniCommon, "GetGroupName: Inserting to gid-table %s, %lld", name, int64_t(id));
  }
  jstring s = NewJString(env, name);
  delete[] name;
  return s;
}

// ---- InodeAttributes ids ----
jmethodID inodeAttrCtor = nullptr;
// The seven ids below may be used only once this is true; a lookup that failed can leave some of
// them null.
std::atomic<bool> inodeAttrFieldsLooked{false};
jfieldID iaCid, iaCinum, iaUniq, iaFilesize, iaChunksize, iaCompress, iaFilePtr;

// A slot already filled is left alone, which lets CacheAndRefClass run again for each client
// opened. path is what FindClass needs, name is just for the trace.
bool TakeClassRef(JNIEnv *env, jclass *slot, const char *path, const char *name) {
  if (*slot) return true;
  jclass local = env->FindClass(path);
  if (!local) {
    ClearPending(env);
    GTRACE_ERROR(kFile, Module::JniCommon, "Could not find %s class", name);
    return false;
  }
  *slot = static_cast<jclass>(env->NewGlobalRef(local));
  env->DeleteLocalRef(local);
  if (!*slot) {
    ClearPending(env);
    GTRACE_ERROR(kFile, Module::JniCommon, "Could not create global ref for %s Class", name);
    return false;
  }
  return true;
}

void DropRef(JNIEnv *env, jclass *slot) {
  // The slot goes back to null, so a second drop does nothing and TakeClassRef will find the class
  // anew.
  if (*slot) env->DeleteGlobalRef(*slot);
  *slot = nullptr;
}

// One unsigned decimal number of at most 32 bits at *p; advances *p.
bool ReadU32(const char **p, uint32_t *out) {
  const char *s = *p;
  // At least one digit is required, and neither a sign nor a blank is accepted. On failure *p and
  // *out stay as they were.
  if (*s < '0' || *s > '9') return false;
  uint64_t v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + uint64_t(*s - '0');
    // Tested after each digit, so v stays far below the 64-bit limit however long the text is.
    // 4294967295 passes, 4294967296 fails.
    if (v > 0xffffffffull) return false;
    ++s;
  }
  *out = uint32_t(v);
  *p = s;
  return true;
}

// Reads three numbers joined by dots, after optional white space: " 2049.16.32" gives 2049, 16 and
// 32. What follows the third number is ignored, so "2049.16.32/dir" gives the same, while "1..2"
// fails. A failure can leave v partly filled, so callers use it only on success.
bool ParseFid(const char *text, uint32_t v[3]) {
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (*p != '.') return false;
      ++p;
    }
    if (!ReadU32(&p, &v[i])) return false;
  }
  return true;
}

}  // namespace

// These are null until CacheAndRefClass has filled them with global references, which any thread
// may use.
jclass JNIFileStatusClass = nullptr;
jclass quorblockLocationClass = nullptr;
jclass inodeAttrClass = nullptr;
jclass stringClass = nullptr;
jclass fsStatusClass = nullptr;

const char QuorFidPrefix[] = "/.quor::fid::";
const size_t QuorFidPrefixLen = strlen(QuorFidPrefix);

// ---- fid texts ----

std::string FidText(const FidMsg &fid) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u.%u.%u", fid.cid(), fid.cinum(), fid.uniq());
  return buf;
}

// Returns 0, or EINVAL for a null or malformed text. The message is written only after all three
// numbers were read, so a failure leaves it unchanged.
int createFidFromStr(const char *text, FidMsg *fid) {
  uint32_t v[3];
  if (!text || !ParseFid(text, v)) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Could not parse fid %s", text ? text : "");
    return EINVAL;
  }
  fid->set_cid(v[0]);
  fid->set_cinum(v[1]);
  fid->set_uniq(v[2]);
  return 0;
}

// Returns 1 with fid filled when the path is the prefix followed by a fid, as in
// "/.quor::fid::2049.16.32". The 0 for everything else is not an error: it marks an ordinary path,
// and fid is untouched.
int getFidFromName(const char *path, size_t length, FidMsg *fid) {
  if (!path || length <= QuorFidPrefixLen || strncmp(path, QuorFidPrefix, QuorFidPrefixLen) != 0) return 0;
  // The copy ends at length and adds the terminator that ParseFid relies on, so path itself need
  // not have one there.
  std::string rest(path + QuorFidPrefixLen, length - QuorFidPrefixLen);
  uint32_t v[3];
  // ParseFid would skip leading white space, so the first character is tested here: a blank after
  // the prefix makes it an ordinary name. rest is not empty, because length is greater than the
  // prefix's.
  if (rest[0] < '0' || rest[0] > '9' || !ParseFid(rest.c_str(), v)) return 0;
  fid->set_cid(v[0]);
  fid->set_cinum(v[1]);
  fid->set_uniq(v[2]);
  return 1;
}

// Joins the two parts without doubling the slash between them: "/a/" and "/b" give "/a/b", and so
// do "/a" and "b". A null path gives "/a/", a null clusterPath counts as empty, and the result is
// cut at 4095 bytes.
std::string SlashQuorPath(const char *clusterPath, const char *path) {
  std::string out = clusterPath ? clusterPath : "";
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (!path || path[0] != '/') out += '/';
  if (path) out += path;
  if (out.size() > 4095) out.resize(4095);
  return out;
}

// *trail must be malloc memory, because it is freed here and replaced by another malloc block,
// which its holder later releases with free. When memory runs out, the old text stays in place. A
// null *trail is left null.
void AppendToTrailPath(char **trail, const char *suffix) {
  if (!trail || !*trail || !suffix) return;
  size_t a = strlen(*trail), b = strlen(suffix);
  char *n = static_cast<char *>(malloc(a + b + 1));
  if (!n) return;
  memcpy(n, *trail, a);
  memcpy(n + a, suffix, b + 1);
  free(*trail);
  *trail = n;
}

// ---- names ----

void NameToUtf16(const char *text, size_t len, std::vector<uint16_t> *out) {
  // kEscape gives bytes that are not valid UTF-8 a form of their own in the result, so that
  // NameFromUtf16 can turn them back into the same bytes.
  DecodeUtf8(text, len, out, Utf8Bytes::kEscape);
}

// The inverse of NameToUtf16; false means that the text is not the Java form of a name. Two
// escapes for the bytes C3 and A9, for example, encode to C3 A9, which decodes to a single
// character, so one unit comes back where there were two and the text is refused.
bool NameFromUtf16(const uint16_t *units, size_t n, std::string *out) {
  if (!EncodeUtf8(units, n, out, Utf8Bytes::kEscape)) return false;
  // Escaped bytes next to each other (or to text) can spell a well-formed
  // sequence: such a string is not the name of those bytes, which reads
  // back as other text, so it names nothing.
  std::vector<uint16_t> back;
  NameToUtf16(out->data(), out->size(), &back);
  // The sizes are compared first because std::equal reads as many units as back holds.
  return back.size() == n && std::equal(back.begin(), back.end(), units);
}

// Reads the UTF-16 units and encodes them itself, because JNI's own UTF functions use modified
// UTF-8, which spells NUL and characters beyond 16 bits differently. A null string leaves isNull_
// set; one that cannot be read or names nothing leaves ok_ unset and bytes_ empty.
JavaName::JavaName(JNIEnv *env, jstring s) {
  if (!s) return;
  isNull_ = false;
  jsize n = env->GetStringLength(s);
  std::vector<uint16_t> units(size_t(n > 0 ? n : 0));
  static_assert(sizeof(jchar) == sizeof(uint16_t), "jchar is 16 bits");
  if (n > 0) env->GetStringRegion(s, 0, n, reinterpret_cast<jchar *>(units.data()));
  if (ClearPending(env)) return;
  ok_ = NameFromUtf16(units.data(), units.size(), &bytes_) && bytes_.size() <= size_t(INT32_MAX);
  if (!ok_) bytes_.clear();
}

// Uses NewString because NewStringUTF expects modified UTF-8, and a name may hold bytes that are
// not even valid UTF-8. Returns null for null text, and also on failure, with the exception
// cleared.
jstring NewJString(JNIEnv *env, const char *text) {
  if (!text) return nullptr;
  std::vector<uint16_t> units;
  NameToUtf16(text, strlen(text), &units);
  if (units.size() > size_t(INT32_MAX)) units.resize(size_t(INT32_MAX));
  jstring s = env->NewString(reinterpret_cast<const jchar *>(units.data()), jsize(units.size()));
  if (!s) ClearPending(env);
  return s;
}

// ---- identity ----

int SetThreadUser(JNIEnv *env, QuorClient *client, jobject userInfo) {
  // Three cases end with the default user and 0: no object, a user not marked as impersonated, and
  // a client with impersonation turned off. Otherwise the user and group ids come from the object.
  // Failures are negative.
  if (!userInfo) {
    client->SetThreadLocalDefaultUserInfo();
    return 0;
  }
  if (!IsParamOfClass(env, userInfo, JavaParamClass::kUserInfo)) {
    GTRACE_ERROR(kFile, Module::JniCommon, "SetThreadUser: the identity object is not a QuorUserInfo");
    return -EINVAL;
  }
  jclass cls = ParamClassRef(env, JavaParamClass::kUserInfo);
  if (!cls) {
    ClearPending(env);
    GTRACE_ERROR(kFile, Module::JniCommon, "SetThreadUser: Unable to obtain the QuorUserInfo class");
    return -1;
  }
  jmethodID isImp = isImpersonatedMid.load();
  if (!isImp) {
    isImp = env->GetMethodID(cls, "IsImpersonatedUser", "()Z");
    if (!isImp) {
      ClearPending(env);
      GTRACE_ERROR(kFile, Module::JniCommon, "SetThreadUser: Unable to obtain IsImpersonatedUser");
      return -1;
    }
    isImpersonatedMid.store(isImp);
  }
  jboolean impersonated = env->CallBooleanMethod(userInfo, isImp);
  if (ClearPending(env)) return -1;
  if (!impersonated) {
    client->SetThreadLocalDefaultUserInfo();
    return 0;
  }
  if (!client->impersonationEnabled()) {
    GTRACE_DEBUG(kFile, Module::JniCommon,
                 "SetThreadUser: Setting to default user because impersonation is not enabled");
    client->SetThreadLocalDefaultUserInfo();
    return 0;
  }
  jmethodID getUid = getUserIdMid.load();
  if (!getUid) {
    getUid = env->GetMethodID(cls, "GetUserID", "()I");
    if (!getUid) {
      ClearPending(env);
      GTRACE_ERROR(kFile, Module::JniCommon,
                   "SetThreadUser: Unable to obtain GetUserID method ID for the QuorUserInfo class");
      return -1;
    }
    getUserIdMid.store(getUid);
  }
  jmethodID getGids = getGroupIdListMid.load();
  if (!getGids) {
    getGids = env->GetMethodID(cls, "GetGroupIDList", "()[I");
    if (!getGids) {
      ClearPending(env);
      GTRACE_ERROR(kFile, Module::JniCommon,
                   "SetThreadUser: Unable to get GetGroupIDList method ID for the QuorUserInfo class");
      return -1;
    }
    getGroupIdListMid.store(getGids);
  }
  jint uid = env->CallIntMethod(userInfo, getUid);
  if (ClearPending(env)) return -1;
  if (client->PerformImpersonationCheck) {
    IdTable *t = Table(&uidToNameTable);
    char *name = CachedName(t, uid, "user");
    if (!name) {
      name = ::quor::fs::GetUserName(uid);
      if (name) InsertName(t, uid, name);
    }
    // name may be null when the uid has no known name; the check is made all the same, and
    // delete[] accepts null.
    bool ok = client->UserValidForOperation(uid_t(uid), name);
    delete[] name;
    if (!ok) {
      GTRACE_ERROR(kFile, Module::JniCommon,
                   "SetThreadUser: User %u is not authorized to perform this operation, check the "
                   "impersonation configuration",
                   uint32_t(uid));
      return -13;
    }
  } else {
    GTRACE_DEBUG(kFile, Module::JniCommon, "SetThreadUser: userID set to %u", uint32_t(uid));
  }
  auto gids = static_cast<jintArray>(env->CallObjectMethod(userInfo, getGids));
  if (ClearPending(env)) return -1;
  std::vector<gid_t> groups;
  if (gids) {
    jsize n = env->GetArrayLength(gids);
    if (n > 0) {
      // GetIntArrayRegion writes signed jint, while gid_t is unsigned, hence the second vector: a
      // group that Java holds as -2 becomes 4294967294.
      std::vector<jint> tmp(static_cast<size_t>(n));
      env->GetIntArrayRegion(gids, 0, n, tmp.data());
      if (ClearPending(env)) {
        env->DeleteLocalRef(gids);
        return -1;
      }
      groups.assign(tmp.begin(), tmp.end());
    }
    env->DeleteLocalRef(gids);
  }
  // Reached only after every value was read. The failing returns above leave the thread's user as
  // it was before the call, so a caller must check the result before acting for the user.
  client->SetThreadLocalUserInfo(uid_t(uid), groups.data(), int(groups.size()));
  return 0;
}

// ---- class references ----

int CacheAndRefClass(JNIEnv *env) {
  // Returns 0 on success and 1 at the first required class that fails. Those already taken stay in
  // their slots; OpenClient then calls UnRefClass to drop them.
  if (!TakeClassRef(env, &JNIFileStatusClass, "com/quor/fs/jni/JNIFileStatus", "JNIFileStatus")) return 1;
  if (!TakeClassRef(env, &quorblockLocationClass, "com/quor/fs/jni/JNIBlockLocation", "JNIBlockLocation"))
    return 1;
  if (!TakeClassRef(env, &inodeAttrClass, "com/quor/fs/jni/InodeAttributes", "InodeAttributes")) return 1;
  if (!TakeClassRef(env, &stringClass, "java/lang/String", "String")) return 1;
  // The result is ignored on purpose: without this class getStatus returns null, and the rest can
  // work.
  TakeClassRef(env, &fsStatusClass, "com/quor/fs/jni/JNIFsStatus", "JNIFsStatus");  // optional
  return SecurityCacheAndRefClasses(env) == 0 ? 0 : 1;
}

// Drops what CacheAndRefClass took. The references in paramClasses are separate and stay.
void UnRefClass(JNIEnv *env) {
  DropRef(env, &stringClass);
  DropRef(env, &JNIFileStatusClass);
  DropRef(env, &quorblockLocationClass);
  DropRef(env, &inodeAttrClass);
  DropRef(env, &fsStatusClass);
  SecurityUnRefClasses(env);
}


// ---- error object ----

bool IsParamOfClass(JNIEnv *env, jobject obj, JavaParamClass which) {
  // Null passes because these parameters may be left out; callers that need an object test for
  // null themselves.
  if (!obj) return true;
  jclass cls = ParamClassRef(env, which);
  // If the class could not be found the object is refused, since using a field id on an object of
  // another class is undefined in JNI.
  return cls && env->IsInstanceOf(obj, cls);
}

// Lets a native refuse a wrong object before it starts work. Null is accepted and means that the
// caller gets no error details.
bool ErrorObjectUsable(JNIEnv *env, jobject errorValue) {
  if (IsParamOfClass(env, errorValue, JavaParamClass::kErrorValue)) return true;
  GTRACE_ERROR(kFile, Module::JniCommon, "The error object is not a JNIErrorValue: refused");
  return false;
}

// Fills errorFid and filePtrFid as a pair: if either field is missing neither is stored, and the
// next call looks again.
void GetErrorValFID(JNIEnv *env, jobject errorValue) {
  if (!errorValue || (errorFid && filePtrFid)) return;
  std::lock_guard<std::mutex> g(clientInitMutex);
  if (errorFid && filePtrFid) return;
  jfieldID e = LookupField(env, errorValue, "error", "I");
  jfieldID f = LookupField(env, errorValue, "fileptr", "J");
  if (e && f) {
    errorFid = e;
    filePtrFid = f;
  }
}

// Serves SetFilePtrField, which has no need of the error id, so the fileptr id is kept here even
// if the other field cannot be found.
void GetErrorValFilePtrFID(JNIEnv *env, jobject errorValue) {
  if (!errorValue || filePtrFid) return;
  std::lock_guard<std::mutex> g(clientInitMutex);
  if (!filePtrFid) filePtrFid = LookupField(env, errorValue, "fileptr", "J");
}

void GetErrorValFidStrFID(JNIEnv *env, jobject errorValue) {
  if (!errorValue || fidStrFid) return;
  std::lock_guard<std::mutex> g(clientInitMutex);
  if (!fidStrFid) fidStrFid = LookupField(env, errorValue, "fid", "Ljava/lang/String;");
}

// An error of 0 is not written, so success leaves whatever the field held before. The id is tested
// again after the lookup because that may have failed.
void SetErrorField(JNIEnv *env, jobject errorValue, int error) {
  if (error == 0 || !ErrorObjectOk(env, errorValue)) return;
  if (!errorFid) GetErrorValFID(env, errorValue);
  if (errorFid) env->SetIntField(errorValue, errorFid, error);
}

// Unlike SetErrorField this writes 0 too, so a handle stored earlier can be overwritten with none.
void SetFilePtrField(JNIEnv *env, jobject errorValue, jlong handle) {
  if (!ErrorObjectOk(env, errorValue)) return;
  if (!filePtrFid) GetErrorValFilePtrFID(env, errorValue);
  if (filePtrFid) env->SetLongField(errorValue, filePtrFid, handle);
}

// Stores the error if it is not 0 and the fid text if a fid is given, each independent of the
// other. For kErrCrossClusterSymlink with a non-empty trail path it also takes over that path: the
// text is stored, freed, and the caller's pointer set to null, so it cannot be freed twice. In the
// other cases the path stays the caller's.
void FillErrorAndTrailPath(JNIEnv *env, int error, jobject errorValue, char **trailpath, const FidMsg *fid) {
  if (!ErrorObjectOk(env, errorValue)) return;
  if (error != 0) {
    SetErrorField(env, errorValue, error);
    if (error == kErrCrossClusterSymlink && trailpath && *trailpath && (*trailpath)[0]) {
      if (!trailPathFid) {
        std::lock_guard<std::mutex> g(clientInitMutex);
        if (!trailPathFid) trailPathFid = LookupField(env, errorValue, "trailpath", "Ljava/lang/String;");
      }
      jstring s = NewJString(env, *trailpath);
      if (s && trailPathFid) env->SetObjectField(errorValue, trailPathFid, s);
      if (s) env->DeleteLocalRef(s);
      free(*trailpath);
      *trailpath = nullptr;
    }
  }
  if (fid) {
    GetErrorValFidStrFID(env, errorValue);
    jstring s = NewJString(env, FidText(*fid).c_str());
    if (s && fidStrFid) env->SetObjectField(errorValue, fidStrFid, s);
    if (s) env->DeleteLocalRef(s);
  }
}

// ---- names ----

jstring GetUserName(JNIEnv *env, int uid) { return NameOf(env, &uidToNameTable, uid, true); }
// Has its own table, because the same number can be both a user and a group with different names.
jstring GetGroupName(JNIEnv *env, int gid) { return NameOf(env, &gidToNameTable, gid, false); }

// A null string and one that names nothing both give -1 and leave *uid alone; otherwise the result
// of the native lookup is passed on.
int GetUid(JNIEnv *env, jstring userName, int *uid) {
  JavaName s(env, userName);
  if (!s.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "GetUid failed, could not get username from java string ");
    return -1;
  }
  return ::quor::fs::GetUid(s.get(), uid);
}

// Follows the same rule as GetUid: without a usable name the group lookup is not made and *gid is
// untouched.
int GetGid(JNIEnv *env, jstring groupName, int *gid) {
  JavaName s(env, groupName);
  if (!s.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "GetGid failed, could not get groupname from java string ");
    return -1;
  }
  return ::quor::fs::GetGid(s.get(), gid, false);
}

// ---- InodeAttributes ----

jobject createInodeAttr(JNIEnv *env, jclass cls, Inode *inode, jlong handle) {
  if (!inode || !cls) return nullptr;
  if (!inodeAttrCtor) {
    std::lock_guard<std::mutex> g(clientInitMutex);
    if (!inodeAttrCtor) {
      // The id is found on the class given by the first call and then kept, so every caller has to
      // pass the same class.
      inodeAttrCtor = env->GetMethodID(cls, "<init>", "(IIIJJZJ)V");
      if (!inodeAttrCtor) {
        ClearPending(env);
        GTRACE_ERROR(kFile, Module::JniCommon, "Could not find InodeAttribute constructor");
        fputs("Could not find InodeAttribute constructor", stderr);
        return nullptr;
      }
    }
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, ">createInodeAttr %s", inode->fattr_.name);
  // The arguments must match (IIIJJZJ)V in order and width, as variable arguments are not
  // converted: three parts of the fid, file size, chunk size, compression flag and handle.
  jobject o = env->NewObject(cls, inodeAttrCtor, jint(inode->primaryFid_.cid()), jint(inode->primaryFid_.cinum()),
                             jint(inode->primaryFid_.uniq()), jlong(inode->fattr_.fileSize),
                             jlong(inode->fattr_.chunkSize), jboolean(inode->fattr_.canCompress), handle);
  if (ClearPending(env)) o = nullptr;
  GTRACE_DEBUG(kFile, Module::JniCommon, "<createInodeAttr %s", inode->fattr_.name);
  return o;
}

// Copies the inode's values into an existing Java object and returns the file size. The size is
// returned on every path, also when the object is null, of another class, or its field ids cannot
// be found. inode must not be null.
uint64_t GetInodeAttrFieldIDs(JNIEnv *env, jobject iattr, Inode *inode, jlong handle) {
  if (!iattr || !IsParamOfClass(env, iattr, JavaParamClass::kInodeAttributes)) return inode->fattr_.fileSize;
  if (!inodeAttrFieldsLooked) {
    jclass cls = ParamClassRef(env, JavaParamClass::kInodeAttributes);
    std::lock_guard<std::mutex> g(clientInitMutex);
    if (!inodeAttrFieldsLooked && cls) {
      iaCid = env->GetFieldID(cls, "cid", "I");
      iaCinum = env->GetFieldID(cls, "cinum", "I");
      iaUniq = env->GetFieldID(cls, "uniq", "I");
      iaFilesize = env->GetFieldID(cls, "filesize", "J");
      iaChunksize = env->GetFieldID(cls, "chunksize", "J");
      iaCompress = env->GetFieldID(cls, "compress", "Z");
      iaFilePtr = env->GetFieldID(cls, "filePtr", "J");
      if (ClearPending(env)) return inode->fattr_.fileSize;
      // Set last: a thread that reads true from this atomic also sees the seven ids stored before
      // it.
      inodeAttrFieldsLooked = true;
    }
    if (!inodeAttrFieldsLooked) return inode->fattr_.fileSize;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon,
               "GetInodeAttrFieldIDs: File %s, Fid: %llu.%llu.%llu, fileSize: %llu, chunkSize: %llu",
               inode->fattr_.name, uint64_t(inode->primaryFid_.cid()), uint64_t(inode->primaryFid_.cinum()),
               uint64_t(inode->primaryFid_.uniq()), uint64_t(inode->fattr_.fileSize),
               uint64_t(inode->fattr_.chunkSize));
  // The casts keep the 32 bits, so a part of 4294967295 shows as -1 in Java.
  env->SetIntField(iattr, iaCid, jint(inode->primaryFid_.cid()));
  env->SetIntField(iattr, iaCinum, jint(inode->primaryFid_.cinum()));
  env->SetIntField(iattr, iaUniq, jint(inode->primaryFid_.uniq()));
  env->SetLongField(iattr, iaFilesize, jlong(inode->fattr_.fileSize));
  env->SetLongField(iattr, iaChunksize, jlong(inode->fattr_.chunkSize));
  env->SetBooleanField(iattr, iaCompress, jboolean(inode->fattr_.canCompress));
  env->SetLongField(iattr, iaFilePtr, handle);
  return inode->fattr_.fileSize;
}

}  // namespace fs
}  // namespace quor
