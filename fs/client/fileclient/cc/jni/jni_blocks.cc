// getBlockInfo of com.quor.fs.jni.QuorClient: where the bytes of a file
// range are stored, one JNIBlockLocation per block, the range cut at the
// end of the primary fid's 64 KiB and at chunk edges (CutBlocks).
#include <jni.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "baseutils/src/cc/jniutil.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/inode.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/jni_runs.h"
#include "fs/common/export.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"

using namespace quor::fs;

namespace {

// Opens the file, counts the blocks in the range, allocates the Java array and then fills one slot
// per cut with the hosts found for that offset. The primary fid's hosts are fetched first and
// stand in for blocks that have no location of their own. Host names are C strings owned by this
// code, so each exit has to free those it holds, and the opened inode must be released after its
// last use. The constructor id is shared between threads and set under clientInitMutex.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORCLIENT_CC;
// Offsets below this belong to the primary fid, so it decides both the cutting mode and whose disk
// block count is reported.
constexpr uint64_t kPrimaryBytes = 65536;

// Clears a pending exception and tells whether there was one; further JNI calls aren't allowed
// before that.
bool Pending(JNIEnv *env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionClear();
  return true;
}

int Positive(int e) { return e < 0 ? -e : e; }

jmethodID blockLocationCtor = nullptr;

// Frees the strings and empties the vector, so a second call on the same vector does nothing.
void FreeHosts(std::vector<char *> *hosts) {
  for (char *h : *hosts) free(h);
  hosts->clear();
}

}  // namespace

namespace quor {
namespace fs {

// A new JNIBlockLocation, or null. With freeHostname each host name is
// freed once its entry is made (also when making it failed).
jobject createJNIBlockLocation(JNIEnv *env, std::vector<char *> &hostnames, const std::vector<unsigned short> &ports,
                               const char *master, uint64_t offset, uint64_t len, const FidMsg &fid,
                               uint64_t nDiskBlocks, bool freeHostname) {
  if (!blockLocationCtor) {
    std::lock_guard<std::mutex> g(clientInitMutex);
    // The class reference may be null, which GetMethodID can't take. The id then stays null, and
    // the next call tries again.
    if (!blockLocationCtor && quorblockLocationClass) {
      // Two string arrays, the master, offset and length, the three fid numbers and the disk block
      // count. The order must match the NewObject call below.
      blockLocationCtor = env->GetMethodID(quorblockLocationClass, "<init>",
                                           "([Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;JJIIIJ)V");
      if (Pending(env)) blockLocationCtor = nullptr;
    }
  }
  // Pairs hosts with ports up to the shorter list: 3 hosts and 2 ports give 2 entries. The third
  // name is still freed, because FreeHosts walks the whole vector.
  size_t numHosts = std::min(hostnames.size(), ports.size());
  if (!blockLocationCtor) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Could not find JNIBlockLocation constructor");
    // Ownership passes to this function with the flag, so the early exits must free the names too;
    // the caller won't.
    if (freeHostname) FreeHosts(&hostnames);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, "createJNIBlockLocation: numHosts = %llu offset = %llu len = %llu",
               (unsigned long long)numHosts, (unsigned long long)offset, (unsigned long long)len);
  jobjectArray names = env->NewObjectArray(jsize(numHosts), stringClass, nullptr);
  if (!names || Pending(env)) {
    GTRACE_ERROR(kFile, Module::JniCommon, "createJNIBlockLocation failed, could not create hostname array");
    if (freeHostname) FreeHosts(&hostnames);
    return nullptr;
  }
  jobjectArray hosts = env->NewObjectArray(jsize(numHosts), stringClass, nullptr);
  if (!hosts || Pending(env)) {
    GTRACE_ERROR(kFile, Module::JniCommon, "createJNIBlockLocation failed, could not create hosts array");
    env->DeleteLocalRef(names);
    if (freeHostname) FreeHosts(&hostnames);
    return nullptr;
  }
  jstring jmaster = NewJString(env, master ? master : "");
  if (!jmaster) {
    GTRACE_ERROR(kFile, Module::JniCommon, "createJNIBlockLocation failed, could not create master string %s",
                 master ? master : "");
    env->DeleteLocalRef(names);
    env->DeleteLocalRef(hosts);
    if (freeHostname) FreeHosts(&hostnames);
    return nullptr;
  }
  for (size_t i = 0; i < numHosts; ++i) {
    const char *h = hostnames[i] ? hostnames[i] : "";
    char buf[64];
    // The two arrays run in parallel: host "node1" with port 7000 puts "node1:7000" in names and
    // "node1" in hosts at the same index.
    snprintf(buf, sizeof buf, "%s:%u", h, unsigned(ports[i]));
    jstring jname = NewJString(env, buf);
    jstring jhost = NewJString(env, h);
    if (!jname || !jhost)
      GTRACE_ERROR(kFile, Module::JniCommon, "createJNIBlockLocation failed, could not create host string %s", h);
    GTRACE_DEBUG(kFile, Module::JniCommon,
                 "createJNIBlockLocation: Name/Host = %s, Host = %s, offset = %llu, len = %llu, Host# %lld", buf, h,
                 (unsigned long long)offset, (unsigned long long)len, (long long)i);
    // A string that couldn't be made leaves its slot null, and the other hosts are still filled
    // in.
    if (jname) env->SetObjectArrayElement(names, jsize(i), jname);
    if (jhost) env->SetObjectArrayElement(hosts, jsize(i), jhost);
    if (jname) env->DeleteLocalRef(jname);
    if (jhost) env->DeleteLocalRef(jhost);
  }
  // The Java strings hold their own copies by now, so the C names can go before the object is
  // made.
  if (freeHostname) FreeHosts(&hostnames);
  jobject o = env->NewObject(quorblockLocationClass, blockLocationCtor, names, hosts, jmaster, jlong(offset),
                             jlong(len), jint(fid.cid()), jint(fid.cinum()), jint(fid.uniq()), jlong(nDiskBlocks));
  if (Pending(env)) o = nullptr;
  GTRACE_DEBUG(kFile, Module::JniCommon,
               "createJNIBlockLocation: new objected created, numHosts = %llu offset = %llu len = %llu",
               (unsigned long long)numHosts, (unsigned long long)offset, (unsigned long long)len);
  // getBlockInfo calls this once per block, so references left behind would add up over a long
  // range.
  env->DeleteLocalRef(names);
  env->DeleteLocalRef(hosts);
  env->DeleteLocalRef(jmaster);
  return o;
}

}  // namespace fs
}  // namespace quor

extern "C" {

// Null means failure or a range without bytes. From a successful Open onwards, each way out must
// release the inode.
QUOR_EXPORT JNIEXPORT jobjectArray JNICALL Java_com_quor_fs_jni_QuorClient_getBlockInfo(
    JNIEnv *env, jobject, jlong clntPtr, jstring path, jlong start, jlong len, jboolean usePrimaryFid,
    jboolean needDiskBlocks, jobject errorValue) {
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!ErrorObjectUsable(env, errorValue)) c = nullptr;  // refused like a bad handle
  if (!c) {
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  JavaName p(env, path);
  if (!p.get()) {
    GTRACE_ERROR(kFile, Module::JniCommon, "getBlockInfo failed, could not get name for path");
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  // A negative range, or one past 2^63, names no bytes of any file.
  if (p.length() == 0 || start < 0 || len < 0 || uint64_t(start) + uint64_t(len) > uint64_t(INT64_MAX)) {
    // Neither number is negative when the sum is formed, so it is at most 2^64 - 2 and can't wrap;
    // the comparison therefore catches every range that is too long.
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  ScopedThreadUser who(c);
  int err = 0;
  char *trail = nullptr;
  Inode *inode = c->Open(p.get(), &err, false, &trail, NO_ACCESS_CHECK);
  free(trail);
  if (!inode) {
    if (Positive(err) == 136)
      GTRACE_DEBUG(kFile, Module::JniCommon, "getBlockInfo failed, Could not open file %s", p.get());
    else
      GTRACE_ERROR(kFile, Module::JniCommon, "getBlockInfo failed, Could not open file %s", p.get());
    return nullptr;
  }
  const char *name = p.get();
  // A reference into the inode, not a copy, so it must not be read after Release.
  const QuorClntFileAttr &fa = inode->fattr_;
  const bool regular = fa.fileType == FTRegular;
  // Also true for files whose chunk size is 0 or no larger than the primary's 64 KiB, even if the
  // caller didn't ask for it.
  const bool primaryMode = usePrimaryFid || fa.chunkSize <= kPrimaryBytes;
  const uint64_t ustart = uint64_t(start), ulen = uint64_t(len);
  // Stands for anything that isn't a regular file; those skip the range check and the count.
  uint64_t n = 1;
  if (regular) {
    // Nothing to report: with a size of 100, a start of 100 or more ends here. An empty file with
    // start 0 goes on, but only in primary mode.
    if ((!primaryMode && fa.fileSize == 0) || ustart > fa.fileSize || (ustart == fa.fileSize && fa.fileSize != 0)) {
      c->inodeTab().Release(inode);
      return nullptr;
    }
    // Counted by the cutting rule itself: a range that starts inside a
    // chunk and crosses its edge needs one block more than the chunk
    // count of its length.
    n = CountBlocks(fa.fileSize, fa.chunkSize, regular, primaryMode, ustart, ulen);
  }

  // Kept for the whole loop, because several blocks may need to fall back on them.
  std::vector<char *> pHosts;
  std::vector<unsigned short> pPorts;
  const char *pMaster = nullptr;
  unsigned short pMasterPort = 0;
  FidMsg pfid;
  err = c->GetFidMap(inode, 0, &pHosts, &pPorts, &pMaster, &pMasterPort, &pfid);
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "getBlockInfo failed for file %s, could not get primary's fidmap", name);
    FreeHosts(&pHosts);
    FillErrorAndTrailPath(env, Positive(err), errorValue, nullptr, nullptr);
    c->inodeTab().Release(inode);
    return nullptr;
  }
  char pMasterText[320];
  snprintf(pMasterText, sizeof pMasterText, "%s:%d", pMaster ? pMaster : "", int(pMasterPort));
  GTRACE_DEBUG(kFile, Module::JniCommon, "getBlockInfo: %s, numChunks %llu, fsize %llu", name,
               (unsigned long long)n, (unsigned long long)fa.fileSize);

  // A Java array length has 32 bits, so a larger count is treated like a failed allocation instead
  // of being narrowed. This comes before CutBlocks, so no huge vector is built for it.
  jobjectArray arr = n <= uint64_t(INT32_MAX) ? env->NewObjectArray(jsize(n), quorblockLocationClass, nullptr)
                                               : nullptr;
  if (!arr || Pending(env)) {
    GTRACE_ERROR(kFile, Module::JniCommon,
                 "getBlockInfo failed for file %s, numBlocks %llu, filesize %llucould not create JNIBlockLocation "
                 "object array",
                 name, (unsigned long long)n, (unsigned long long)fa.fileSize);
    FreeHosts(&pHosts);
    c->inodeTab().Release(inode);
    return nullptr;
  }
  // Takes the same arguments as CountBlocks: the array was sized by the count, and the loop index
  // has to stay within it.
  std::vector<BlockCut> cuts = CutBlocks(fa.fileSize, fa.chunkSize, regular, primaryMode, ustart, ulen);
  int lastErr = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    const BlockCut &b = cuts[i];
    // Used for the debug line only; the test avoids a division by zero. With a chunk size of
    // 1048576 and offset 65536, 983040 bytes remain.
    uint64_t chunkRem = fa.chunkSize ? fa.chunkSize - b.offset % fa.chunkSize : 0;
    GTRACE_DEBUG(kFile, Module::JniCommon,
                 "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu, fidlen %llu, toWrite %llu, chunkSize "
                 "%llu, chunkRemaining %llu",
                 name, (long long)i, (unsigned long long)b.offset, (unsigned long long)b.lookupOffset,
                 (unsigned long long)b.length, (unsigned long long)b.length, (unsigned long long)fa.chunkSize,
                 (unsigned long long)chunkRem);
    // Fresh lists for each block, since their names are freed before the next one.
    std::vector<char *> hosts;
    std::vector<unsigned short> ports;
    const char *master = nullptr;
    unsigned short masterPort = 0;
    FidMsg fid;
    lastErr = c->GetFidMap(inode, b.lookupOffset, &hosts, &ports, &master, &masterPort, &fid);
    // The first failure ends the loop. Slots filled so far are kept, the rest stay null, and the
    // array is returned along with the error.
    if (lastErr != 0) {
      GTRACE_ERROR(kFile, Module::JniCommon, "getBlockInfo failed for file %s, could not get fidmap", name);
      FreeHosts(&hosts);
      break;
    }
    jobject loc;
    // Needs both a host and a nonzero cid; if one is missing, the primary's hosts are used
    // instead.
    if (!hosts.empty() && fid.cid() != 0) {
      GTRACE_DEBUG(kFile, Module::JniCommon, "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu",
                   name, hosts[0], (long long)ports[0], (long long)i, (unsigned long long)b.offset);
      char masterText[320];
      snprintf(masterText, sizeof masterText, "%s:%d", master ? master : "", int(masterPort));
      uint64_t disk = 0;
      if (needDiskBlocks) {
        // From 65536 on, the bytes lie in another fid, whose own attributes must be fetched;
        // offset 65535 still uses the count of the open inode. If the fetch fails, the count stays
        // 0 and the block is still reported.
        if (b.lookupOffset >= kPrimaryBytes) {
          QuorClntFileAttr ca;
          int aerr = c->GetAttr(fid, &ca, nullptr);
          if (aerr != 0)
            GTRACE_ERROR(kFile, Module::JniCommon,
                         "getBlockInfo: failed for file %s, Error %s( %lld), Could not get attributes for fid at "
                         "offset%llu",
                         name, STRERROR(aerr), (long long)aerr, (unsigned long long)b.lookupOffset);
          else
            disk = ca.nblocks;
        } else {
          disk = fa.nblocks;
        }
      }
      // The last argument hands the names over, so hosts is empty after this call whether or not
      // it succeeded.
      loc = createJNIBlockLocation(env, hosts, ports, masterText, b.offset, b.length, fid, disk, true);
    } else {
      GTRACE_DEBUG(kFile, Module::JniCommon, "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting "
                   "to pfid's", name, (long long)i, (unsigned long long)b.offset);
      FreeHosts(&hosts);
      // Uses the primary's hosts and master with the block's own fid and a disk count of 0. The
      // names stay owned here, as later blocks may need them again.
      loc = createJNIBlockLocation(env, pHosts, pPorts, pMasterText, b.offset, b.length, fid, 0, false);
    }
    if (loc) {
      // A location that couldn't be made leaves its slot null and doesn't stop the loop.
      env->SetObjectArrayElement(arr, jsize(i), loc);
      env->DeleteLocalRef(loc);
    }
  }
  if (lastErr != 0) FillErrorAndTrailPath(env, Positive(lastErr), errorValue, nullptr, nullptr);
  // Comes after the loop because fa, which the loop reads, lives in the inode.
  c->inodeTab().Release(inode);
  FreeHosts(&pHosts);
  return arr;
}

}  // extern "C"
