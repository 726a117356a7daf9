// The page natives of com.quor.fs.jni.Page and the file-data natives of
// com.quor.fs.jni.QuorClient that work on an open handle: read and write in
// runs of pages, flush, advise, close and attributes.
//
// Ownership: a page's memory belongs to Java from allocateByteBuf until
// releaseMemory; the registry of live pages decides where it goes back, so
// a page is returned only once and only to the list it came from. Every
// page, length and handle from Java is checked before use: a bad one is an
// error result, never a stray read or write.
#include <jni.h>
#include <sys/uio.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "baseutils/src/cc/jniutil.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/client/fileclient/cc/inode.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_runs.h"
#include "fs/client/fileclient/cc/readflight.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/common/export.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"

using namespace quor::fs;

namespace {

constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORCLIENT_CC;
constexpr jint kReadFailed = INT_MAX;

bool Pending(JNIEnv *env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

// Page field ids, looked up once on the class of the first page seen.
bool pageFieldsLooked = false;
jfieldID pgIsCompressed, pgBbuf, pgValidStart, pgValidLen, pgPageId;

bool GetPageFieldIDs(JNIEnv *env, jobject page) {
  if (pageFieldsLooked) return true;
  std::lock_guard<std::mutex> g(clientInitMutex);
  if (pageFieldsLooked) return true;
  jclass cls = env->GetObjectClass(page);
  if (!cls) return false;
  pgIsCompressed = env->GetFieldID(cls, "isCompressed", "Z");
  if (!Pending(env)) pgBbuf = env->GetFieldID(cls, "bbuf", "Ljava/nio/ByteBuffer;");
  if (!Pending(env)) pgValidStart = env->GetFieldID(cls, "validStart", "I");
  if (!Pending(env)) pgValidLen = env->GetFieldID(cls, "validLen", "I");
  if (!Pending(env)) pgPageId = env->GetFieldID(cls, "pageId", "J");
  env->DeleteLocalRef(cls);
  if (Pending(env) || !pgIsCompressed || !pgBbuf || !pgValidStart || !pgValidLen || !pgPageId) {
    GTRACE_ERROR(kFile, Module::JniCommon, "GetPageFieldIDs: Unable to get the Page field IDs from Java");
    return false;
  }
  pageFieldsLooked = true;
  return true;
}

// Secondary-fid field ids, looked up once.
bool sfidFieldsLooked = false;
jfieldID sfCid, sfCinum, sfUniq, sfOffset;

bool GetSFidFieldIDs(JNIEnv *env) {
  if (sfidFieldsLooked) return true;
  std::lock_guard<std::mutex> g(clientInitMutex);
  if (sfidFieldsLooked) return true;
  jclass cls = env->FindClass("com/quor/fs/jni/SecondaryFid");
  if (!cls) {
    Pending(env);
    return false;
  }
  sfCid = env->GetFieldID(cls, "cid", "I");
  if (!Pending(env)) sfCinum = env->GetFieldID(cls, "cinum", "I");
  if (!Pending(env)) sfUniq = env->GetFieldID(cls, "uniq", "I");
  if (!Pending(env)) sfOffset = env->GetFieldID(cls, "offset", "J");
  env->DeleteLocalRef(cls);
  if (Pending(env) || !sfCid || !sfCinum || !sfUniq || !sfOffset) return false;
  sfidFieldsLooked = true;
  return true;
}

// One Java page made ready for I/O: its description and its vector.
struct LoadedPage {
  PageDesc desc;
  iovec iov;
};

// Reads and checks the pages of `arr` up to the first null element. False
// for any page that is not a live page of this library or whose range does
// not fit it (nothing is read or written then).
bool LoadPages(JNIEnv *env, jobjectArray arr, std::vector<LoadedPage> *out, const char *name) {
  jsize n = env->GetArrayLength(arr);
  out->reserve(size_t(n));
  for (jsize i = 0; i < n; ++i) {
    jobject page = env->GetObjectArrayElement(arr, i);
    if (Pending(env)) return false;
    if (!page) break;
    if (!GetPageFieldIDs(env, page)) {
      env->DeleteLocalRef(page);
      return false;
    }
    LoadedPage lp;
    lp.desc.pageId = env->GetLongField(page, pgPageId);
    lp.desc.validStart = env->GetIntField(page, pgValidStart);
    lp.desc.validLen = env->GetIntField(page, pgValidLen);
    jobject bbuf = env->GetObjectField(page, pgBbuf);
    env->DeleteLocalRef(page);
    void *addr = bbuf ? env->GetDirectBufferAddress(bbuf) : nullptr;
    jlong cap = bbuf ? env->GetDirectBufferCapacity(bbuf) : -1;
    if (bbuf) env->DeleteLocalRef(bbuf);
    if (Pending(env) || !addr || !LookupPage(addr, nullptr) || !PageRangeValid(lp.desc, cap)) {
      GTRACE_ERROR(kFile, Module::JniCommon,
                   "JNI page I/O: File %s, page %lld refused: not a live page of this library, or validStart %d "
                   "validLen %d do not fit it",
                   name, (long long)i, int(lp.desc.validStart), int(lp.desc.validLen));
      return false;
    }
    lp.iov.iov_base = static_cast<uint8_t *>(addr) + lp.desc.validStart;
    lp.iov.iov_len = size_t(lp.desc.validLen);
    // Empty pages carry no bytes and would only split runs.
    if (lp.desc.validLen > 0) out->push_back(lp);
  }
  return true;
}

// A data handle: a live inode handle of a live client that is a valid
// regular file, taken for the native's run by `call` (its close waits for
// the call to end), with what it was opened with in *held when asked; null
// otherwise (and nothing taken).
Inode *DataInode(QuorClient *c, jlong filePtr, InodeHandleCall *call, InodeHandleInfo *held = nullptr) {
  if (!c || !call->Begin(c, filePtr)) return nullptr;
  Inode *inode = call->inode();
  if (!inode || !inode->valid() || inode->fattr_.fileType != FTRegular) {
    call->End();
    return nullptr;
  }
  if (held) *held = call->info();
  return inode;
}

// The identity a native without an identity object acts for: the one that
// opened its handle, so that a handle never lends its requests another
// caller's identity; the client's default one for no handle.
void ActForOpener(QuorClient *c, const InodeHandleInfo *held, std::optional<ScopedThreadUser> *who) {
  if (held && held->hasOpener)
    who->emplace(c, held->opener.uid, held->opener.gids);
  else
    who->emplace(c);
}

}  // namespace

extern "C" {

// ---- com.quor.fs.jni.Page ----------------------------------------------------

QUOR_EXPORT JNIEXPORT jboolean JNICALL Java_com_quor_fs_jni_Page_allocateByteBuf(JNIEnv *env, jobject page,
                                                                               jint size, jboolean inShm,
                                                                               jboolean allocateForRA) {
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI allocateByteBuf -- %lld", (long long)size);
  if (!GetPageFieldIDs(env, page)) return JNI_FALSE;
  jobject old = env->GetObjectField(page, pgBbuf);
  if (old) {
    env->DeleteLocalRef(old);
    return JNI_FALSE;
  }
  // A page holds 8192 bytes: a buffer of another size would reach past it.
  if (size <= 0 || size > kPageSize) {
    GTRACE_ERROR(kFile, Module::JniCommon, "allocateByteBuf: refused size %lld, a page holds %d bytes",
                 (long long)size, kPageSize);
    return JNI_FALSE;
  }
  uint8_t *mem = nullptr;
  PageOrigin origin = PageOrigin::kHeap;
  if (inShm) {
    mem = allocateForRA ? shmem.AllocRAPage() : shmem.AllocPage();
    if (mem) origin = allocateForRA ? PageOrigin::kPoolRA : PageOrigin::kPool;
  }
  if (!mem) {
    mem = AllocOnePage();
    origin = PageOrigin::kHeap;
  }
  if (!mem) return JNI_FALSE;
  jobject bb = env->NewDirectByteBuffer(mem, jlong(size));
  if (!bb || Pending(env)) {
    if (origin == PageOrigin::kHeap) FreeOnePage(mem);
    else if (origin == PageOrigin::kPoolRA) shmem.FreeRAPage(mem);
    else shmem.FreePage(mem);
    return JNI_FALSE;
  }
  RegisterPage(mem, origin);
  env->SetObjectField(page, pgBbuf, bb);
  env->DeleteLocalRef(bb);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI allocateByteBuf -- %lld", (long long)size);
  return origin == PageOrigin::kHeap ? JNI_FALSE : JNI_TRUE;
}

// The page goes back to where the registry says it came from; Java's flags
// must agree with that, so a wrong flag cannot put a heap page into the
// pool (or the reverse) or skew the read-ahead count.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_Page_releaseMemory(JNIEnv *env, jobject, jobject bbuf,
                                                                         jboolean inShm, jboolean allocatedForRA) {
  if (!bbuf) return 0;
  void *addr = env->GetDirectBufferAddress(bbuf);
  if (Pending(env)) addr = nullptr;
  PageOrigin origin;
  if (!addr || !LookupPage(addr, &origin)) {
    GTRACE_ERROR(kFile, Module::JniCommon, "releaseMemory: buffer is not a live page of this library");
    return -EINVAL;
  }
  PageOrigin claimed =
      !inShm ? PageOrigin::kHeap : (allocatedForRA ? PageOrigin::kPoolRA : PageOrigin::kPool);
  if (claimed != origin) {
    GTRACE_ERROR(kFile, Module::JniCommon, "releaseMemory: inShm / allocatedForRA do not match the page");
    return -EINVAL;
  }
  if (!UnregisterPage(addr, &origin)) return -EINVAL;  // released by another thread meanwhile
  uint8_t *mem = static_cast<uint8_t *>(addr);
  if (origin == PageOrigin::kHeap) FreeOnePage(mem);
  else if (origin == PageOrigin::kPoolRA) shmem.FreeRAPage(mem);
  else shmem.FreePage(mem);
  return 0;
}

// Pages are never compressed by this library.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_Page_decompress(JNIEnv *, jobject) { return -EINVAL; }

// ---- file data of com.quor.fs.jni.QuorClient ------------------------------------

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_readRPC(
    JNIEnv *env, jclass, jlong clntPtr, jlong filePtr, jobjectArray pageArray, jlong intendReadTillOffset,
    jobject sFid, jstring pFidStr, jlongArray ipsArr, jstring file, jobject errorValue, jobject iattr) {
  QuorClient *c = ClientFromHandle(clntPtr);
  // Objects of another class than the parameter's are refused before any
  // of their fields is touched.
  if (!ErrorObjectUsable(env, errorValue)) return kReadFailed;
  if (!IsParamOfClass(env, sFid, JavaParamClass::kSecondaryFid) ||
      !IsParamOfClass(env, iattr, JavaParamClass::kInodeAttributes)) {
    GTRACE_ERROR(kFile, Module::JniCommon, " -- Exit JNI readRPC -- sFid or iattr of another class");
    SetErrorField(env, errorValue, EINVAL);
    return kReadFailed;
  }
  if (!c) {
    SetErrorField(env, errorValue, EINVAL);
    return kReadFailed;
  }
  Inode *inode = nullptr;
  InodeHandleInfo held;
  InodeHandleCall call;
  if (filePtr != 0) {
    inode = DataInode(c, filePtr, &call, &held);
    if (!inode) {
      GTRACE_ERROR(kFile, Module::JniCommon, " -- Exit JNI readRPC -- %s, Invalid inode", "");
      SetErrorField(env, errorValue, EINVAL);
      return kReadFailed;
    }
  }
  const char *tname = inode ? inode->fattr_.name : "";
  if (!pageArray || env->GetArrayLength(pageArray) <= 0) {
    GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI readRPC -- %s numPages <= 0", tname);
    return 0;
  }
  jobject first = env->GetObjectArrayElement(pageArray, 0);
  if (Pending(env) || !first) {
    GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI readRPC -- %s NULL page", tname);
    return 0;
  }
  env->DeleteLocalRef(first);

  FidMsg pfid;
  bool havePfid = false;
  if (pFidStr) {
    JavaName s(env, pFidStr);
    if (!s.get() || createFidFromStr(s.get(), &pfid) != 0) {
      GTRACE_ERROR(kFile, Module::JniCommon, " -- Exit JNI readRPC -- Invalid pfid %s", s.get() ? s.get() : "");
      return 0;
    }
    havePfid = true;
  }
  // Servers named by Java for the parent's container are not taken: the
  // client trusts only the cluster directory's answer for a container
  // shared by every later request, and the read path has no per-call list.
  std::vector<uint64_t> ips;
  if (ipsArr) {
    jsize n = env->GetArrayLength(ipsArr);
    ips.resize(size_t(n));
    if (n > 0) env->GetLongArrayRegion(ipsArr, 0, n, reinterpret_cast<jlong *>(ips.data()));
    if (Pending(env)) return kReadFailed;
  }
  JavaName fname(env, file);
  if (file && !fname.get()) {
    SetErrorField(env, errorValue, EINVAL);
    return kReadFailed;
  }
  if (!inode && (!havePfid || !fname.get())) {  // nothing to read from
    SetErrorField(env, errorValue, EINVAL);
    return kReadFailed;
  }
  SecondaryFid sfid;
  if (sFid) {
    if (!GetSFidFieldIDs(env)) return kReadFailed;
    sfid.chunkIdx = uint64_t(env->GetLongField(sFid, sfOffset));
    sfid.cid = uint32_t(env->GetIntField(sFid, sfCid));
    sfid.cinum = uint32_t(env->GetIntField(sFid, sfCinum));
    sfid.uniq = uint32_t(env->GetIntField(sFid, sfUniq));
  }

  std::vector<LoadedPage> pages;
  if (!LoadPages(env, pageArray, &pages, tname)) return kReadFailed;
  std::vector<PageDesc> descs(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) descs[i] = pages[i].desc;
  std::vector<PageRun> runs = BuildReadRuns(descs.data(), descs.size());

  std::optional<ScopedThreadUser> who;
  ActForOpener(c, inode ? &held : nullptr, &who);
  // The caller's servers of the parent's container serve this call's own
  // requests only; the shared container cache never holds them.
  CallerServers callers;
  if (havePfid && pfid.cid() != 0) c->AddIpsToCache(int(pfid.cid()), ips.data(), int(ips.size()), &callers);
  ScopedCallerServers scope(&callers);
  Inode *opened = nullptr;  // the file a read by parent fid opened (one reference)
  if (!inode) {
    // Opened like openFid, with the read access checked before any byte is
    // read into the caller's pages.
    int err = 0;
    opened = c->OpenFid(pfid, fname.get(), ips.empty() ? nullptr : ips.data(), int(ips.size()), &err,
                        READ_ACCESS_CHECK);
    if (!opened) {
      GTRACE_ERROR(kFile, Module::JniCommon, " -- Exit JNI readRPC -- %s open err = %lld", fname.get(),
                   (long long)err);
      SetErrorField(env, errorValue, err < 0 ? -err : err);
      return kReadFailed;
    }
  }
  Inode *use = inode ? inode : opened;
  // The runs' buffered writes go out first; then a few runs are in flight
  // at once, their results counted in file order up to the first error or
  // short run.
  if (!runs.empty()) use->FlushBuffers(c, runs.back().offset + runs.back().length - 1, true);
  struct RunResult {
    int n = 0;
    bool eof = false;
    SecondaryFid sfid;
  };
  std::vector<RunResult> results(runs.size());
  for (RunResult &r : results) r.sfid = sfid;
  ReadCallerContext caller(c);
  RunReadParts(int(runs.size()), kReadsInFlight, [&](int i) {
    const PageRun &r = runs[size_t(i)];
    RunResult &out = results[size_t(i)];
    iovec iov[kMaxReadRunVectors];
    for (int k = 0; k < r.count; ++k) iov[k] = pages[r.first + size_t(k)].iov;
    uint64_t local = 0;
    caller.Run([&] {
      out.n = c->ReadRPC(use, r.offset, uint32_t(r.length), uint64_t(intendReadTillOffset), r.count, iov, &out.eof,
                         &out.sfid, &local, nullptr, nullptr, 0, nullptr);
    });
    GTRACE_DEBUG(kFile, Module::JniCommon, "1:RPC: off %lld, pages %lld, err %lld, eof %lld", (long long)r.offset,
                 (long long)r.count, (long long)(out.n < 0 ? out.n : 0), (long long)out.eof);
    return out.n >= 0 && !out.eof && uint64_t(out.n) == r.length;
  });
  uint64_t total = 0;
  bool stopped = false;
  for (size_t i = 0; i < runs.size(); ++i) {
    const RunResult &r = results[i];
    if (r.n < 0) {
      GTRACE_ERROR(kFile, Module::JniCommon, " -- Exit JNI readRPC -- %s err = %lld", tname, (long long)r.n);
      if (opened) c->inodeTab().Release(opened);
      return kReadFailed;
    }
    sfid = r.sfid;
    total += uint64_t(r.n);
    if (r.eof || uint64_t(r.n) < runs[i].length) {
      stopped = true;
      break;
    }
  }
  if (opened && !errorValue) {
    c->inodeTab().Release(opened);
    opened = nullptr;
  }
  Inode *result = inode ? inode : opened;
  if (sFid) {
    env->SetLongField(sFid, sfOffset, jlong(sfid.chunkIdx));
    env->SetIntField(sFid, sfCid, jint(sfid.cid));
    env->SetIntField(sFid, sfCinum, jint(sfid.cinum));
    env->SetIntField(sFid, sfUniq, jint(sfid.uniq));
  }
  jlong handle = inode ? filePtr : 0;
  if (opened) {
    handle = AddInodeHandle(c, opened, HandleAccess::kRead, CallerIdentity(c));
    if (handle == 0) {  // no handle to hand out: the open is given back
      c->inodeTab().Release(opened);
      result = nullptr;
    }
  }
  if (errorValue) SetFilePtrField(env, errorValue, handle);
  if (iattr && result) GetInodeAttrFieldIDs(env, iattr, result, handle);
  jint t = jint(total);
  return stopped ? ~t : t;
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_writeRPC(JNIEnv *env, jclass, jlong clntPtr,
                                                                          jlong filePtr, jobjectArray pageArray,
                                                                          jlong flushToPos, jboolean flushToServer,
                                                                          jobject userInfo) {
  QuorClient *c = ClientFromHandle(clntPtr);
  InodeHandleInfo held;
  InodeHandleCall call;
  Inode *inode = DataInode(c, filePtr, &call, &held);
  if (!inode) {
    GTRACE_DEBUG(kFile, Module::JniCommon, "JNI writeRPC, Invalid inode: %llu.%llu.%llu", 0ull, 0ull, 0ull);
    return -EINVAL;
  }
  const char *name = inode->fattr_.name;
  if (held.access != HandleAccess::kWrite) {
    // Opened for reading: its open never checked the right to write.
    GTRACE_ERROR(kFile, Module::JniCommon, "JNI writeRPC, %s was not opened for writing", name);
    return -EBADF;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI writeRPC -- %s", name);
  if (flushToPos < 0) return -EINVAL;
  ScopedThreadUser who(env, c, userInfo);
  if (who.rc() != 0) return who.rc();
  // The right to write was checked for the identity that opened the
  // handle: anyone else writing through it is refused.
  if (!held.hasOpener || CallerIdentity(c) != held.opener) {
    GTRACE_ERROR(kFile, Module::JniCommon, "JNI writeRPC, %s was opened for writing by another user", name);
    return -EACCES;
  }
  std::vector<LoadedPage> pages;
  if (pageArray && !LoadPages(env, pageArray, &pages, name)) return -EINVAL;
  std::vector<PageDesc> descs(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) descs[i] = pages[i].desc;
  for (const PageRun &r : BuildWriteRuns(descs.data(), descs.size())) {
    iovec iov[kMaxWriteRunVectors];
    for (int k = 0; k < r.count; ++k) iov[k] = pages[r.first + size_t(k)].iov;
    int n = c->WriteBuffered(inode, r.offset, int(r.length), r.count, iov, false, false, 0, false);
    if (n < 0) {
      GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI writeRPC -- %s", name);
      return n;
    }
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI writeRPC -- %s", name);
  if (flushToServer) {
    int rc = inode->FlushBuffers(c, uint64_t(flushToPos), true);
    if (rc != 0) return rc;
  }
  return inode->wbufErr_.load();
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_flushJniBuffers(JNIEnv *, jclass, jlong clntPtr,
                                                                                 jlong filePtr, jlong flushToPos) {
  QuorClient *c = ClientFromHandle(clntPtr);
  InodeHandleCall call;
  Inode *inode = DataInode(c, filePtr, &call);
  if (!inode || flushToPos < 0) return -EINVAL;
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI flushJniBuffers -- %s", inode->fattr_.name);
  // FlushBuffers reports the latched error of a background send too.
  int rc = inode->FlushBuffers(c, uint64_t(flushToPos), true);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI flushJniBuffers -- ");
  return rc != 0 ? rc : inode->wbufErr_.load();
}

// Closes the handle's inode (QuorClient::Close) and gives back the
// reference the handle held; the close's result. The handle is dead
// afterwards.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_closeFile(JNIEnv *, jclass, jlong clntPtr,
                                                                           jlong filePtr) {
  QuorClient *c = ClientFromHandle(clntPtr);
  Inode *inode = c ? TakeInodeHandle(c, filePtr) : nullptr;
  if (!inode) return -EINVAL;
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI closeFile -- %s", inode->fattr_.name);
  std::string name = inode->fattr_.name;  // the inode may be reused once closed
  int rc = c->Close(inode);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI closeFile -- %s", name.c_str());
  GT.DumpAll(true);
  return rc;
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorClient_adviseFile(JNIEnv *, jclass, jlong clntPtr,
                                                                            jlong filePtr, jint type, jlong offset,
                                                                            jlong count) {
  QuorClient *c = ClientFromHandle(clntPtr);
  InodeHandleInfo held;
  InodeHandleCall call;
  Inode *inode = DataInode(c, filePtr, &call, &held);
  if (!inode || offset < 0 || count < 0) return -EINVAL;
  if (type != 0) return 0;
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI advise DONTNEED-- %s", inode->fattr_.name);
  std::optional<ScopedThreadUser> who;
  ActForOpener(c, &held, &who);
  int rc = c->AdviseFile(inode, ADVISE_FILE_DONTNEED, uint64_t(offset), uint64_t(count));
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI advise DONTNEED-- ");
  return rc;
}

QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_QuorClient_getAttrs(JNIEnv *env, jclass, jlong clntPtr,
                                                                           jlong filePtr, jobject inoAttr) {
  QuorClient *c = ClientFromHandle(clntPtr);
  InodeHandleCall call;
  Inode *inode = c && call.Begin(c, filePtr) ? call.inode() : nullptr;
  if (!inode) {
    GTRACE_ERROR(kFile, Module::JniCommon, "getAttrs: null inode");
    return -1;
  }
  if (!inoAttr) {
    GTRACE_ERROR(kFile, Module::JniCommon, "getAttrs: null attr for file %s", inode->fattr_.name);
    return -1;
  }
  if (!IsParamOfClass(env, inoAttr, JavaParamClass::kInodeAttributes)) {
    GTRACE_ERROR(kFile, Module::JniCommon, "getAttrs: attr object of another class for file %s", inode->fattr_.name);
    return -EINVAL;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI inode getAttrs -- %s ", inode->fattr_.name);
  uint64_t size = GetInodeAttrFieldIDs(env, inoAttr, inode, filePtr);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI inode getAttrs -- %s fileSize = %llu", inode->fattr_.name,
               (unsigned long long)size);
  return jlong(size);
}

}  // extern "C"
