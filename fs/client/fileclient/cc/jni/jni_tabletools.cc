// The table tools natives of com.quor.fs.jni.QuorTableTools: puts and
// deletes through the put buffers, gets, scanners, check-and-put,
// increment, append, flush, schema, family lookups and bulk loads. Each
// native checks
// its handles, wraps its Java arguments in the record adapters and calls
// one table operation; no native raises a Java exception.
//
// Handles: clntPtr and filePtr are checked in the handle table (filePtr
// must be an open table of that client); scanner, bulk-loader handles and
// get arenas are accepted only while this library holds them as handed out
// and live,
// so a forged or stale long is an error, never a call through or a free of
// a stray pointer.
//
// Threading: any Java thread, several at once on a table. The scanner and
// arena registries lock for one lookup or change only; using one scanner
// from two threads at once is the Java side's error. Calls on one bulk
// loader are serialised by its entry's lock (the loader takes one caller
// at a time), so a close racing an append waits instead of freeing it.
#include <jni.h>

#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "baseutils/src/cc/jniutil.h"
#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/bulkload/bulkloader.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_fieldsinfo.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/client/fileclient/cc/jni/quor_jni_common.h"
#include "fs/client/fileclient/cc/jni/quor_jni_get.h"
#include "fs/client/fileclient/cc/jni/quor_jni_inc.h"
#include "fs/client/fileclient/cc/jni/quor_jni_put.h"
#include "fs/client/fileclient/cc/slowop.h"
#include "fs/client/fileclient/cc/jni/quor_jni_result.h"
#include "fs/client/fileclient/cc/jni/quor_jni_scan.h"
#include "fs/client/fileclient/cc/jni/quor_jni_tools.h"
#include "fs/client/fileclient/cc/table/rowupdates.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/common/export.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"
#include "fs/server/db/arena.h"

using namespace quor::fs;

namespace {

constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORTABLETOOLS_CC;
// ScanNext cuts the request to this cap before comparing it with the result array. A request for
// 40000 rows with 32768 result objects therefore passes and asks for 32768; with 32000 objects it
// is still refused.
constexpr int kMaxScanRows = 32768;

// The registries are never destroyed: Java threads may still be inside a
// native when the JVM's exit runs the exit handlers.
std::mutex g_regMtx;
// Guarded by g_regMtx. It is a count and not a flag because an address can come round again: a
// failed get destroys its arena before GetRPC takes the record, and in between another thread may
// be given the same address and register it. The count is then 2, and taking one record leaves the
// other thread's arena known.
std::map<long, int> &g_arenas = *new std::map<long, int>;                   // address -> live records
// Guarded by g_regMtx. The table is stored so that a scanner handle passed with another table's
// handle is refused. Entries are added by GetScanner and removed by ScannerClose.
std::map<Scanner *, Inode *> &g_scanners = *new std::map<Scanner *, Inode *>;  // live scanner -> its table

// The open table behind the handles, taken for the native's run by `call`
// (its close waits for the call to end), or null (nothing taken).
Inode *TableFromHandles(jlong clntPtr, jlong filePtr, QuorClient **client, InodeHandleCall *call) {
  // The client comes first because the file handle is looked up within it. *client is written only
  // on success, so a caller must not use it after a null return.
  QuorClient *c = ClientFromHandle(clntPtr);
  if (!c || !call->Begin(c, filePtr)) return nullptr;
  Inode *inode = call->inode();
  // Begin has succeeded by now, so a handle that turns out not to be a table must be given back
  // with End before returning null. On success there is no End: the hold stays with the
  // InodeHandleCall on the native's stack.
  if (!inode || !inode->IsTable() || !TableOf(inode)) {
    call->End();
    return nullptr;
  }
  *client = c;
  return inode;
}

// The live scanner of this table behind the handle, or null.
Scanner *ScannerOf(jlong handle, Inode *table) {
  // The handle is cast only to serve as a search key and is not dereferenced, so a stray long just
  // fails to match. The lock ends with the lookup, and the scanner is then used without it.
  std::lock_guard<std::mutex> l(g_regMtx);
  auto it = g_scanners.find(reinterpret_cast<Scanner *>(handle));
  return it != g_scanners.end() && it->second == table ? it->first : nullptr;
}

// A bulk loader handed to Java. `callMtx` is held for a whole append or
// close; `loader` is null once closed.
struct BulkLoaderEntry {
  // Compared by address with the table of the current call, so a loader handle works only together
  // with the table it was made for.
  Inode *table;
  std::mutex callMtx;
  // Owned here, while the map key is the same address as a plain pointer. BulkLoaderClose erases
  // the map entry first and resets this afterwards under callMtx, so whoever takes the lock later
  // must test for null.
  std::unique_ptr<BulkLoader> loader;
};
using BulkLoaderMap = std::map<BulkLoader *, std::shared_ptr<BulkLoaderEntry>>;
// The entries are shared so that a call which has looked one up keeps it, and the mutex it may be
// waiting on, after a close has erased it from the map.
BulkLoaderMap &g_bulkLoaders = *new BulkLoaderMap;  // under g_regMtx

// The live entry of this table behind the handle, or null.
std::shared_ptr<BulkLoaderEntry> BulkLoaderOf(jlong handle, Inode *table) {
  // Callers lock callMtx only after this returns, when g_regMtx is free again. A long append
  // therefore holds up other calls on its own loader, but not lookups of other scanners, arenas or
  // loaders.
  std::lock_guard<std::mutex> l(g_regMtx);
  auto it = g_bulkLoaders.find(reinterpret_cast<BulkLoader *>(handle));
  if (it == g_bulkLoaders.end() || it->second->table != table) return nullptr;
  return it->second;
}

// Fills the three numbers that the traces print as cid.cinum.uniq. The table must have come from
// TableFromHandles, which has already made sure that TableOf gives a non-null result.
void FidParts(Inode *table, unsigned long long out[3]) {
  const FidMsg &f = TableOf(table)->primaryFid();
  out[0] = f.cid();
  out[1] = f.cinum();
  out[2] = f.uniq();
}

// Starting size of the row buffer in BulkLoaderAppend. A row of 1000 cells in one family with
// 40000 data bytes is estimated at 15000 + 1 + 40000 = 55001 and fits; a larger estimate makes
// AppendOneRow replace the buffer.
constexpr size_t kBulkTempBufSize = 65536;
// Encoding bytes a cell may take beyond its name and value: a 2-byte name
// length, a type byte, an 8-byte version and a 4-byte value length. A
// smaller allowance would let honest rows outgrow their buffer.
constexpr int64_t kBulkCellOverhead = 15;

// Encodes one Java row behind its key in *buf (grown to the row's
// estimate) and appends it. 0 or the code that ends the call.
int AppendOneRow(JNIEnv *env, jobject obj, const char *name, BulkLoader *loader, RowColEncoder *encoder,
                 std::unique_ptr<char[]> *bytes, size_t *size, TempBuf *buf, BulkLoadRow *row) {
  // The last argument is where AppendRPC passes needResult; a bulk-loaded row asks for no result.
  QuorJniPut put(env, obj, PutFieldsInfo::GetInfo(env, obj), false);
  int64_t numCells = put.getNumCells();
  int64_t numFamilies = put.getNumFamilies();
  int64_t rowTotalBytes = env->GetLongField(obj, put.putFieldsInfo->rowTotalBytes);
  GTRACE_DEBUG(kFile, Module::JniCommon, "BulkLoaderAppend: table %s, numCells = %lld", name, (long long)numCells);
  // In 64 bits: a row of a few hundred million cells must not wrap to a
  // small estimate and a short buffer.
  int64_t est = -1;
  // One extra byte is allowed per family: 3 cells in 2 families with 100 data bytes give 45 + 2 +
  // 100 = 147. A total outside 0 to INT32_MAX leaves est at -1, which the next test refuses. The
  // wide type matters: 300 million cells take 4,500,000,000 bytes of overhead, which 32 bits would
  // turn into 205,032,704.
  if (rowTotalBytes >= 0 && rowTotalBytes <= INT32_MAX) est = numCells * kBulkCellOverhead + numFamilies + rowTotalBytes;
  // Negative counts can also bring the sum below zero and are refused here. A logged rowSize of -1
  // means that rowTotalBytes itself was out of range.
  if (est < 0 || est > INT32_MAX) {
    GTRACE_ERROR(kFile, Module::JniCommon, "BulkLoaderAppend failed for table %s, error: rowSize %lld > max supported %d",
                 name, (long long)est, INT32_MAX);
    return E2BIG;
  }
  // The buffer only grows during a call: after a row of 70000 bytes, one of 66000 reuses the same
  // block. Old contents are not carried over, since the earlier row has already been appended.
  // This has to happen before the key is copied, because the key and the family slices are
  // addresses inside the block.
  if (size_t(est) > *size) {
    bytes->reset(new char[size_t(est)]);
    *size = size_t(est);
  }
  // The key goes to the very front of the buffer and the encoded cells follow it, so keyLen is
  // also the offset at which encoding starts.
  int keyLen = put.copyKey(bytes->get(), *size);
  if (keyLen < 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "BulkLoaderAppend failed for table %s, error: key longer than %lld bytes",
                 name, (long long)*size);
    return EINVAL;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, "BulkLoaderAppend: keySize = %d rowTotalBytes %d estEncodedSize %d", keyLen,
               int(rowTotalBytes), int(est));
  // The encoder was bound to this TempBuf once, in BulkLoaderAppend. Refilling the fields for each
  // row is what points it at the current block, which may just have been replaced, and clears the
  // overflow mark of the row before.
  buf->buffer = bytes->get();
  buf->len = *size;
  buf->off = size_t(keyLen);
  buf->overflow = false;
  // One encoder serves the rows of a whole call, so what it holds from the previous row has to go
  // before this one is parsed.
  encoder->Reset();
  put.acquireGlobalReference();
  row->key = StringRef(bytes->get(), size_t(keyLen));
  // The row object is reused as well. The family count starts again from zero so that families of
  // the previous row are not counted in this one.
  row->nFam = 0;
  // Encoding starts right behind the key. The slicing below takes buf->off after this call as the
  // end of the encoded bytes.
  int err = ParseRow(&put, nullptr, row, encoder, size_t(keyLen), &buf->off);
  if (err != 0) return err;
  // Counts that understate the row would have had bytes dropped: refused
  // rather than loaded short.
  if (buf->overflow) {
    GTRACE_ERROR(kFile, Module::JniCommon, "BulkLoaderAppend failed for table %s, error: row outgrew its %lld bytes",
                 name, (long long)*size);
    return EINVAL;
  }
  // The families lie back to back behind the key, in famInfos order. With a 10-byte key, family
  // lengths 40 and 25 and buf->off at 75, the slices start at 10 and 50 and the walk ends at 75.
  size_t off = size_t(keyLen);
  for (int i = 0; i < row->nFam; i++) {
    BulkLoadRow::FamilyInfo &f = row->famInfos[i];
    // The length is tested against what is left, not by adding it to off. Because off never passes
    // buf->off, the unsigned subtraction cannot wrap, and a length reaching past the encoded bytes
    // is refused before a slice is made from it.
    if (f.len < 0 || size_t(f.len) > buf->off - off) return EINVAL;
    f.data = StringRef(bytes->get() + off, size_t(f.len));
    off += size_t(f.len);
  }
  // The row's slices point into the buffer that the next row overwrites, so they are good for this
  // call only.
  return loader->AppendRow(*row);
}

// Runs a table operation; an allocation that fails inside it ends the call
// with `failure` instead of leaving the native as a C++ exception.
template <class Op>
int NoThrow(Op op, int failure = -ENOMEM) {
  // Only std::bad_alloc is turned into a code; another exception type would still pass through.
  // The failure value must have the sign the native uses for its errors: PutOrDeleteRPC passes a
  // positive ENOMEM, while CheckAndPutOrDeleteRPC and AppendRPC use the negative default.
  try {
    return op();
  } catch (const std::bad_alloc &) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Table operation ran out of memory");
    return failure;
  }
}

// Asking also clears the stored error, so a failure of the periodic flusher is reported to the
// call that finds it and does not keep failing later ones. A caller that gets true must therefore
// return an error and not ask again.
bool BackgroundError(Inode *table) { return TableOf(table)->check_and_clear_periodic_flush() != 0; }

// Rows the put operation skips (no cells, not a delete) would stay ours
// after the call: they are deleted here and not handed over.
bool Skipped(ApiCommonPut *row) { return row->getNumCells() == 0 && !IsDeleteType(row->getType()); }

}  // namespace

namespace quor {
namespace fs {

// Makes an arena known before its address is of use to Java, since FreeArena refuses an address
// with no record. Zero stands for no arena and is ignored. Registering the same address twice
// raises its count to 2.
void RegisterArena(long arena) {
  if (!arena) return;
  std::lock_guard<std::mutex> l(g_regMtx);
  g_arenas[arena]++;
}

// Gives up one record and tells the caller whether there was one; it does not free the arena. With
// a single record, two threads racing on the same address get one true and one false, so just one
// of them goes on to delete.
bool TakeArena(long arena) {
  std::lock_guard<std::mutex> l(g_regMtx);
  auto it = g_arenas.find(arena);
  if (it == g_arenas.end()) return false;
  if (--it->second == 0) g_arenas.erase(it);
  return true;
}

}  // namespace fs
}  // namespace quor

extern "C" {

// Wraps and checks the whole array first and calls the put operation once at the end, so a refusal
// in the loop leaves nothing half applied. Returns 0 or an errno value; the codes produced here
// are positive. Until the operation is called the adapters belong to this native, and each early
// return must delete the ones gathered so far.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_PutOrDeleteRPC(
    JNIEnv *env, jclass, jlong clntPtr, jlong filePtr, jobjectArray putArray, jboolean shouldBlock,
    jboolean shouldFlush, jboolean isRowMut) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) {
    GTRACE_DEBUG(kFile, Module::JniCommon, "JNI PutOrDeleteRPC, Invalid inode handle %llx",
                 (unsigned long long)filePtr);
    return EINVAL;
  }
  // An earlier put that failed in the background is reported here, before the array is looked at,
  // so none of this call's rows has been taken when EIO comes back for that reason.
  if (BackgroundError(table)) return EIO;
  const uint64_t startMs = SlowOpStart();
  const char *name = TableName(table);
  jsize n = putArray ? env->GetArrayLength(putArray) : 0;
  GTRACE_DEBUG(kFile, Module::JniCommon,
               " -- Enter JNI PutOrDeleteRPC -- table %s, numRows = %lld, block=%lld, flush=%lld, rowMut=%lld", name,
               (long long)n, (long long)shouldBlock, (long long)shouldFlush, (long long)isRowMut);
  // A null array counts as an empty one. Both are a success that does nothing: the operation is
  // not called, so shouldFlush has no effect either.
  if (n == 0) {
    GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld", name, 0LL);
    return 0;
  }
  std::vector<ApiCommonPut *> rows;
  rows.reserve(size_t(n));
  for (jsize i = 0; i < n; i++) {
    jobject obj = env->GetObjectArrayElement(putArray, i);
    if (!obj) {
      GTRACE_ERROR(kFile, Module::JniCommon,
                   "PutRowMut failed for table %s, error: Mismatch in number of rows in a put request received", name);
      // None of the earlier rows has been handed over yet, so they are still ours to delete.
      for (ApiCommonPut *r : rows) delete r;
      return EINVAL;
    }
    // On the heap because the put operation takes the adapters over, unlike the stack adapters in
    // CheckAndPutOrDeleteRPC and AppendRPC.
    QuorJniPut *row = new QuorJniPut(env, obj, PutFieldsInfo::GetInfo(env, obj), false);
    // Every row is checked here, in the caller's thread, before any is
    // admitted: a bad one fails the call and changes nothing.
    if (row->CheckRow() != 0) {
      GTRACE_ERROR(kFile, Module::JniCommon, "PutRowMut failed for table %s, error: row %lld is malformed", name,
                   (long long)i);
      delete row;
      for (ApiCommonPut *r : rows) delete r;
      return EINVAL;
    }
    // Tested after CheckRow, so a malformed row fails the call even if it would have been skipped.
    // An array in which each row is skipped leaves `rows` empty and returns 0 without calling the
    // operation.
    if (Skipped(row)) {
      delete row;
      continue;
    }
    rows.push_back(row);
  }
  // From here on the rows belong to the operation, so neither outcome leads to a delete in this
  // native.
  int err = rows.empty() ? 0 : NoThrow([&] {
    return apiCommonPutOrDelete(rows, table, c, shouldFlush, shouldBlock, isRowMut);
  }, ENOMEM);
  long long took;
  // The time is logged whether the operation worked or failed; `took` is read only when SlowOpTook
  // returns true.
  if (SlowOpTook(startMs, &took))
    GTRACE_ERROR(kFile, Module::JniCommon, "PutOrDelete() operation for table %s took %lld ms", name, took);
  // Asks again because a flush may have failed while the operation ran. If the operation has an
  // error of its own, the test is cut short: that code is returned and a stored flush error stays
  // for the next call to find.
  if (err == 0 && BackgroundError(table)) err = EIO;
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld", name,
               (long long)err);
  return err;
}

// Keeps the same adapters in two vectors: `gets` is what the table operation takes, `adapters`
// gives access to the Java side of each one (arena, references) for the clean-up. The adapters
// stay ours throughout and are deleted here on success and on failure.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_GetRPC(JNIEnv *env, jclass, jlong clntPtr,
                                                                            jlong filePtr, jobjectArray getArray,
                                                                            jboolean shouldFlush) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) {
    GTRACE_DEBUG(kFile, Module::JniCommon, "JNI GetRPC, Invalid Inode handle %llx", (unsigned long long)filePtr);
    return -EINVAL;
  }
  if (BackgroundError(table)) return EIO;
  const uint64_t startMs = SlowOpStart();
  const char *name = TableName(table);
  jsize n = getArray ? env->GetArrayLength(getArray) : 0;
  // Unlike a put, a get without rows is an error.
  if (n == 0) {
    GTRACE_ERROR(kFile, Module::JniCommon, "No rows specified in the get request");
    return -EINVAL;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Enter JNI GetRPC -- table %s, numRows = %lld", name, (long long)n);
  std::vector<QuorJniGet *> adapters;
  std::vector<ApiCommonGet *> gets;
  for (jsize i = 0; i < n; i++) {
    jobject obj = env->GetObjectArrayElement(getArray, i);
    if (!obj) {
      unsigned long long fid[3];
      FidParts(table, fid);
      GTRACE_ERROR(kFile, Module::JniCommon,
                   "Mismatch in number of rows in a get request received for table %s fid %llu.%llu.%llu", name,
                   fid[0], fid[1], fid[2]);
      break;
    }
    QuorJniGet *g = new QuorJniGet(env, obj, GetFieldsInfo::GetInfo(env, obj));
    adapters.push_back(g);
    gets.push_back(g);
  }
  int err = apiCommonGet(gets, shouldFlush, table, c);
  // After a failed call the operation has already destroyed the arena: its
  // registry entry goes, and so does every Java reference into it (rows
  // handed out before the failure, arenaAddr).
  if (err != 0) {
    // TakeArena only drops the record here, as there is nothing left to delete. Its result is
    // ignored because an arena that was never registered is no further error. Without this step a
    // later FreeArena on the old address would be accepted and would free it a second time.
    if (!adapters.empty() && adapters[0]->arena) TakeArena(adapters[0]->arena);
    for (QuorJniGet *g : adapters) g->forgetArena();
  }
  // Runs from the last adapter to the first: with three it visits 2, 1, 0, and with none the test
  // fails at once without the unsigned index wrapping. Each adapter lets go of its Java references
  // before it is deleted, and forgetArena above needs the adapters still alive.
  for (size_t i = adapters.size(); i-- > 0;) {
    adapters[i]->releaseInternalReference();
    delete adapters[i];
  }
  long long took;
  if (SlowOpTook(startMs, &took))
    GTRACE_ERROR(kFile, Module::JniCommon, "Get() operation for table %s took %lld ms", name, took);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI GetRPC -- table %s, error = %lld", name, (long long)err);
  return err;
}

// Opens a scanner and hands its address to Java as the handle for ScanNext, ScannerClearOldBuffer
// and ScannerClose. Failures return 0 with no code, so the reason is found only in the trace.
QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_QuorTableTools_GetScanner(JNIEnv *env, jclass,
                                                                                 jlong clntPtr, jlong filePtr,
                                                                                 jobject scanObj) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid operation GetScanner on handle %llx",
                 (unsigned long long)filePtr);
    return 0;
  }
  const char *name = TableName(table);
  unsigned long long fid[3];
  FidParts(table, fid);
  if (BackgroundError(table)) {
    GTRACE_ERROR(kFile, Module::JniCommon,
                 "Failing the scanner create operation for table %s because periodic flusher had errors on "
                 "%llu.%llu.%llu",
                 name, fid[0], fid[1], fid[2]);
    return 0;
  }
  if (!scanObj) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid scan request for table %s. Empty scan object received.", name);
    return 0;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Enter JNI GetScanner -- table %s fid = %llu.%llu.%llu", name,
               fid[0], fid[1], fid[2]);
  QuorJniScan scan(env, scanObj, ScanFieldsInfo::GetInfo(env, scanObj));
  Scanner *s = apiCommonGetScanner(&scan, table, c);
  scan.scanObj = nullptr;  // the argument's reference stays with the VM
  // Registered before the handle is returned, because the other scanner natives accept only
  // addresses found in this map. A null scanner is not recorded and reaches Java as 0.
  if (s) {
    std::lock_guard<std::mutex> l(g_regMtx);
    g_scanners[s] = table;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI GetScanner -- table %s, scanner=%p", name,
               static_cast<void *>(s));
  return reinterpret_cast<jlong>(s);
}

// Java supplies the result objects and the scan fills them through adapters that live only for
// this call. The return value is just an error code; the number of rows found is not part of it.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_ScanNext(JNIEnv *env, jclass, jlong clntPtr,
                                                                              jlong filePtr, jlong scannerPtr,
                                                                              jint numRows,
                                                                              jobjectArray resultsArray) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) return -EINVAL;
  if (BackgroundError(table)) return -EIO;
  const uint64_t startMs = SlowOpStart();
  const char *name = TableName(table);
  Scanner *s = ScannerOf(scannerPtr, table);
  if (!s) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid Scanner for table %s", name);
    return -EINVAL;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld", name,
               (long long)numRows, (long long)scannerPtr);
  // Must come before the length test, so that a caller asking for more than the cap needs no more
  // than kMaxScanRows result objects.
  if (numRows > kMaxScanRows) numRows = kMaxScanRows;
  // A null array counts as length 0, so the only request that passes with it is one for 0 rows.
  jsize len = resultsArray ? env->GetArrayLength(resultsArray) : 0;
  // More rows than result objects would index past the array.
  if (numRows < 0 || numRows > len) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Mismatch in number of rows in a scan request for table %s", name);
    return -EINVAL;
  }
  std::vector<ApiCommonResult *> results;
  results.reserve(size_t(numRows));
  int err = 0;
  for (jint i = 0; i < numRows; i++) {
    jobject obj = env->GetObjectArrayElement(resultsArray, i);
    if (!obj) {
      GTRACE_ERROR(kFile, Module::JniCommon, "Mismatch in number of rows in a scan request for table %s", name);
      // Leaves the loop with the error set, so the scan itself is not run and the scanner is not
      // advanced. The adapters made so far are still deleted below.
      err = -EINVAL;
      break;
    }
    results.push_back(new QuorJniResult(env, obj, ResultFieldsInfo::GetInfo(env, obj)));
  }
  if (err == 0) {
    int got = 0;
    err = apiCommonScanNext(results, table, s, &got);
  }
  long long took;
  if (SlowOpTook(startMs, &took))
    GTRACE_ERROR(kFile, Module::JniCommon, "Scan() operation for table %s took %lld ms", name, took);
  for (ApiCommonResult *r : results) delete r;
  GTRACE_DEBUG(kFile, Module::JniCommon,
               "-- Exit JNI ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld", name,
               (long long)numRows, (long long)scannerPtr, (long long)err);
  return err;
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_ScannerClearOldBuffer(JNIEnv *, jclass,
                                                                                           jlong clntPtr,
                                                                                           jlong filePtr,
                                                                                           jlong scannerPtr) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) return -EINVAL;
  if (BackgroundError(table)) return -EIO;
  // Same lookup as in ScanNext: it only finds the scanner and leaves it registered, so the handle
  // can still be used afterwards.
  Scanner *s = ScannerOf(scannerPtr, table);
  if (!s) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid Scanner for table %s", TableName(table));
    return -EINVAL;
  }
  s->ClearOldBuffer();
  return 0;
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_ScannerClose(JNIEnv *, jclass, jlong clntPtr,
                                                                                  jlong filePtr, jlong scannerPtr) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) return -EINVAL;
  // Comes before the scanner is taken out of the registry. On this -EIO the scanner is still open
  // and registered, and the same handle can be passed to a later close.
  if (BackgroundError(table)) return -EIO;
  Scanner *s = nullptr;
  {
    // Taken out first: a second close of the same handle finds nothing.
    std::lock_guard<std::mutex> l(g_regMtx);
    auto it = g_scanners.find(reinterpret_cast<Scanner *>(scannerPtr));
    // The entry goes before the object does. The allocator may give the freed address to a new
    // scanner, and erasing afterwards could remove that scanner's entry instead.
    if (it != g_scanners.end() && it->second == table) {
      s = it->first;
      g_scanners.erase(it);
    }
  }
  if (!s) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid Scanner for table %s", TableName(table));
    return -EINVAL;
  }
  // Runs outside the registry lock, so a slow close does not hold up lookups by other threads.
  // Nobody can find the scanner by its handle any more.
  s->Close();
  delete s;
  return 0;
}

// Compares a cell and applies the row in one table operation. The check's key, column and value
// are copied out of Java here, while the row is read through the put adapter. Both must be well
// formed before anything is sent.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_CheckAndPutOrDeleteRPC(
    JNIEnv *env, jclass, jlong clntPtr, jlong filePtr, jbyteArray jkey, jboolean useCf, jint familyid,
    jbyteArray jcolumn, jbyteArray jvalue, jobject putObj, jboolean shouldFlush) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid operation CheckAndPutOrDeleteRPC on handle %llx",
                 (unsigned long long)filePtr);
    return -EINVAL;
  }
  const char *name = TableName(table);
  if (!putObj || !jkey) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid CheckAndPutOrDelete request for table %s", name);
    return -EINVAL;
  }
  if (BackgroundError(table)) return -EIO;
  unsigned long long fid[3];
  FidParts(table, fid);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Enter JNI CheckAndPutOrDeleteRPC -- table %s, fid = %llu.%llu.%llu", name,
               fid[0], fid[1], fid[2]);
  // Copies a Java byte array, which must not be null; the callers below test the optional ones
  // first. For an empty array the copy is skipped and an empty string comes back.
  auto bytes = [env](jbyteArray a) {
    std::string s(size_t(env->GetArrayLength(a)), '\0');
    if (!s.empty()) env->GetByteArrayRegion(a, 0, jsize(s.size()), reinterpret_cast<jbyte *>(&s[0]));
    return s;
  };
  // The StringRefs are made from these strings' own memory, so the strings are declared at this
  // level and stay unchanged until the operation returns.
  std::string key = bytes(jkey), column, value;
  StringRef keyRef(key.c_str(), key.size()), colRef, valRef;
  if (jcolumn) {
    column = bytes(jcolumn);
    colRef = StringRef(column.c_str(), column.size());
  }
  if (jvalue) {
    value = bytes(jvalue);
    valRef = StringRef(value.c_str(), value.size());
  }
  // Local on the stack; the Java argument's reference stays with the VM.
  jobject local = env->NewLocalRef(putObj);
  // The adapter is given the extra local reference made above. AppendRPC keeps the argument's
  // reference out of its adapter another way: it passes the argument itself and clears put.putObj
  // at the end.
  QuorJniPut put(env, local, PutFieldsInfo::GetInfo(env, putObj), false);
  // Sized by what the row's arrays hold, never by its own counts alone.
  int err = put.CheckRow() != 0 ? -EINVAL : 0;
  if (err == 0)
    err = NoThrow([&] {
      // A missing column or value is passed as a null pointer, an empty one as a reference of
      // length 0, so the operation can tell the two apart.
      return apiCommonCheckAndPutOrDeleteRPC(&put, table, c, shouldFlush, &keyRef, familyid,
                                             jcolumn ? &colRef : nullptr, jvalue ? &valRef : nullptr, useCf);
    });
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu err=%lld",
               name, fid[0], fid[1], fid[2], (long long)err);
  return err;
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_IncrementRPC(JNIEnv *env, jclass,
                                                                                  jlong clntPtr, jlong filePtr,
                                                                                  jobject incrObj,
                                                                                  jboolean shouldFlush) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid operation IncrementRPC on handle %llx",
                 (unsigned long long)filePtr);
    return -EINVAL;
  }
  const char *name = TableName(table);
  if (!incrObj) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Empty increment object received for table %s", name);
    return -EINVAL;
  }
  if (BackgroundError(table)) return -EIO;
  unsigned long long fid[3];
  FidParts(table, fid);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Enter JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu", name,
               fid[0], fid[1], fid[2]);
  const IncFieldsInfo *fi = IncFieldsInfo::GetInfo(env, incrObj);
  {
    // An increment needs a key and at least one delta: refused before
    // anything is sent.
    jobject k = env->GetObjectField(incrObj, fi->key);
    jobject d = env->GetObjectField(incrObj, fi->deltas);
    // The && keeps GetArrayLength from being called on null: it runs only once both fields are
    // present.
    bool ok = k && d && env->GetArrayLength(static_cast<jarray>(d)) > 0;
    // These references were needed for the test only; dropping them here keeps them from piling up
    // until the native returns.
    if (k) env->DeleteLocalRef(k);
    if (d) env->DeleteLocalRef(d);
    if (!ok) {
      GTRACE_ERROR(kFile, Module::JniCommon, "Increment without a key or deltas for table %s", name);
      return -EINVAL;
    }
  }
  QuorJniIncrement inc(env, incrObj, fi);
  int err = apiCommonIncrement(&inc, table, c, shouldFlush);
  // As with scan.scanObj in GetScanner, the adapter must not keep the argument's reference, which
  // belongs to the VM.
  inc.incObj = nullptr;
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu", name,
               fid[0], fid[1], fid[2]);
  return err;
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_AppendRPC(JNIEnv *env, jclass, jlong clntPtr,
                                                                               jlong filePtr, jobject putObj,
                                                                               jboolean needResult,
                                                                               jboolean shouldFlush) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid operation AppendRPC on handle %llx",
                 (unsigned long long)filePtr);
    return -EINVAL;
  }
  const char *name = TableName(table);
  if (!putObj) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid Append request for table %s", name);
    return -EINVAL;
  }
  if (BackgroundError(table)) return -EIO;
  unsigned long long fid[3];
  FidParts(table, fid);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Enter JNI AppendRPC -- table %s, fid = %llu.%llu.%llu", name,
               fid[0], fid[1], fid[2]);
  // needResult goes to the adapter as well as to the operation, so that both agree on whether a
  // result is wanted.
  QuorJniPut put(env, putObj, PutFieldsInfo::GetInfo(env, putObj), needResult);
  // A malformed row sets the error instead of returning, because the clearing of put.putObj at the
  // end has to happen on this path too.
  int err = put.CheckRow() != 0 ? -EINVAL : 0;
  if (err == 0) err = NoThrow([&] { return apiCommonAppend(&put, table, c, shouldFlush, needResult); });
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI AppendRPC -- table %s, fid = %llu.%llu.%llu", name,
               fid[0], fid[1], fid[2]);
  put.putObj = nullptr;  // the argument's reference stays with the VM
  return err;
}

// Sends what the table's put buffers hold. Unlike the other natives it returns the stored
// background error itself and not a general EIO, which is why it asks the table directly instead
// of through BackgroundError.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_FlushPuts(JNIEnv *, jclass, jlong clntPtr,
                                                                               jlong filePtr) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) return EINVAL;  // not an open table: nothing to flush through
  TableSide *t = TableOf(table);
  int stored = t->check_and_clear_periodic_flush();
  // A stored error ends the call before anything is flushed. Asking has cleared it, so the buffers
  // are sent only when Java calls again.
  if (stored != 0) return stored;
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI FlushPuts -- table %s", TableName(table));
  int err = t->FlushPutBuffers(c);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI FlushPuts -- table %s", TableName(table));
  return err;
}

QUOR_EXPORT JNIEXPORT jbyteArray JNICALL Java_com_quor_fs_jni_QuorTableTools_GetSchema(JNIEnv *env, jclass,
                                                                                     jlong clntPtr, jlong filePtr,
                                                                                     jlong version) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) return nullptr;
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI GetSchema -- table %s", TableName(table));
  size_t len = 0;
  char *bytes = nullptr;
  // The version is passed on as an unsigned number, so -1 from Java arrives as
  // 18446744073709551615. The byte buffer that comes back is ours and is freed with delete[] once
  // copied.
  TableOf(table)->GetSerializedSchemaBytes(uint64_t(version), &len, &bytes);
  jbyteArray out = nullptr;
  // No schema bytes, an empty schema and a failed array allocation all end in a null return, the
  // same as a bad handle.
  if (bytes && len > 0) {
    out = env->NewByteArray(jsize(len));
    if (out) env->SetByteArrayRegion(out, 0, jsize(len), reinterpret_cast<const jbyte *>(bytes));
    else GTRACE_ERROR(kFile, Module::JniCommon, "Failed to allocate jni byte array of size %lld", (long long)len);
  }
  // Reached whether or not the copy was made; delete[] on a null pointer does nothing.
  delete[] bytes;
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI GetSchema -- table %s", TableName(table));
  return out;
}

QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_FreeArena(JNIEnv *, jclass, jlong clntPtr,
                                                                               jlong filePtr, jlong arenaPtr) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) return -EINVAL;
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Enter JNI FreeArena -- table %s", TableName(table));
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI FreeArena -- table %s, addr: %p", TableName(table),
               reinterpret_cast<void *>(arenaPtr));
  // Zero means that the get handed out no arena, so there is nothing to free and the call
  // succeeds.
  if (arenaPtr == 0) return 0;
  // The record is taken before the delete, so of two calls racing on one arena the second finds no
  // record and gets -EINVAL instead of freeing it again.
  if (!TakeArena(long(arenaPtr))) {
    GTRACE_ERROR(kFile, Module::JniCommon, "FreeArena: %p is not a live arena of this library",
                 reinterpret_cast<void *>(arenaPtr));
    return -EINVAL;
  }
  // Ends the life of the memory behind the rows of that get, so Java must be finished with every
  // address into the arena before it calls this.
  delete reinterpret_cast<Arena *>(arenaPtr);
  return 0;
}

// Returns the name or null and reports the reason in errorValue, not in a return code. A family id
// that is not found gives ENOENT.
QUOR_EXPORT JNIEXPORT jstring JNICALL Java_com_quor_fs_jni_QuorTableTools_GetColumnFamilyName(
    JNIEnv *env, jclass, jlong clntPtr, jlong filePtr, jint id, jobject errorValue) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  // With an error object that cannot be used, the handles are not even looked up and no hold on
  // the table is taken.
  Inode *table = ErrorObjectUsable(env, errorValue) ? TableFromHandles(clntPtr, filePtr, &c, &handleCall) : nullptr;
  if (!table) {
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return nullptr;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI GetColumnFamilyName -- table %s", TableName(table));
  // The name comes back as an array this native owns. It is turned into a Java string before the
  // delete[] below, and null means that there is no such family.
  char *n = apiCommonGetFamilyName(c, table, id);
  jstring out = n ? NewJString(env, n) : nullptr;
  int err = n ? 0 : ENOENT;
  delete[] n;
  if (err) FillErrorAndTrailPath(env, err, errorValue, nullptr, nullptr);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI GetColumnFamilyName -- table %s, error = %lld",
               TableName(table), (long long)err);
  return out;
}

// The reverse of GetColumnFamilyName. Failures return 0 and put their code in errorValue, so the
// caller has to look there and not judge by the id alone.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_GetColumnFamilyId(JNIEnv *env, jclass,
                                                                                       jlong clntPtr, jlong filePtr,
                                                                                       jstring jcfname,
                                                                                       jobject errorValue) {
  GetErrorValFID(env, errorValue);
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = ErrorObjectUsable(env, errorValue) ? TableFromHandles(clntPtr, filePtr, &c, &handleCall) : nullptr;
  // Converted before the check so that a missing name and a bad handle share one EINVAL path. The
  // object must live until apiCommonGetFamilyId returns, as cf.get() points to text it holds.
  JavaString cf(env, jcfname);
  if (!table || !cf.get()) {
    FillErrorAndTrailPath(env, EINVAL, errorValue, nullptr, nullptr);
    return 0;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter JNI GetColumnFamilyId -- table %s", TableName(table));
  int id = 0;
  int err = apiCommonGetFamilyId(c, table, cf.get(), &id);
  if (err) FillErrorAndTrailPath(env, err, errorValue, nullptr, nullptr);
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI GetColumnFamilyId -- table %s", TableName(table));
  return err ? 0 : id;
}

// Creates a loader whose address becomes the handle for BulkLoaderAppend and BulkLoaderClose. The
// three bulk natives do not ask for stored background errors, so such an error is left for the
// next put, get or scan on the table.
QUOR_EXPORT JNIEXPORT jlong JNICALL Java_com_quor_fs_jni_QuorTableTools_GetBulkLoader(JNIEnv *, jclass,
                                                                                    jlong clntPtr, jlong filePtr) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) {
    // Without a table there is no file id to print, so the trace shows zeros.
    GTRACE_ERROR(kFile, Module::JniCommon, "Invalid operation GetBulkLoader on %llu.%llu.%llu", 0ull, 0ull, 0ull);
    return 0;
  }
  const char *name = TableName(table);
  unsigned long long fid[3];
  FidParts(table, fid);
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Enter JNI GetBulkLoader -- table %s fid = %llu.%llu.%llu", name, fid[0],
               fid[1], fid[2]);
  std::unique_ptr<BulkLoader> loader(new BulkLoader());
  int err = loader->Init(c, table);
  if (err != 0) {
    // STRERROR is given a positive number, while Init may fail with either sign: -12 and 12 both
    // print the text for 12, followed by the code as it came.
    GTRACE_ERROR(kFile, Module::JniCommon, "Failed to init bulkloader for table %s, error = %s(%lld) fid %llu.%llu.%llu",
                 name, STRERROR(err < 0 ? -err : err), (long long)err, fid[0], fid[1], fid[2]);
    // Called before the unique_ptr deletes the loader on the way out. Nothing has been registered
    // yet, so Java gets 0 and no entry has to be removed.
    loader->ReleaseMem();
    return 0;
  }
  // Read before the move below, after which `loader` is empty.
  BulkLoader *handle = loader.get();
  auto entry = std::make_shared<BulkLoaderEntry>();
  entry->table = table;
  entry->loader = std::move(loader);
  {
    // The entry is complete before it is published under the lock, so no other thread can find one
    // without its table or loader.
    std::lock_guard<std::mutex> l(g_regMtx);
    g_bulkLoaders[handle] = entry;
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI GetBulkLoader -- table %s, bulkLoader=%p", name,
               static_cast<void *>(handle));
  return reinterpret_cast<jlong>(handle);
}

// Encodes and appends the rows one after the other, under the loader's own lock for the whole
// array. Rows of two calls on the same loader are therefore never interleaved.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_BulkLoaderAppend(JNIEnv *env, jclass,
                                                                                      jlong clntPtr, jlong filePtr,
                                                                                      jlong bulkLoaderPtr,
                                                                                      jobjectArray putArray) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) {
    GTRACE_DEBUG(kFile, Module::JniCommon, "JNI BulkLoaderAppend, Invalid inode%llu.%llu.%llu", 0ull, 0ull, 0ull);
    return EINVAL;
  }
  const char *name = TableName(table);
  std::shared_ptr<BulkLoaderEntry> entry = BulkLoaderOf(bulkLoaderPtr, table);
  if (!entry) {
    GTRACE_DEBUG(kFile, Module::JniCommon, "JNI BulkLoaderAppend, Invalid bulkLoaderId for table %s", name);
    return EINVAL;
  }
  // Declared after `entry`, so it is released first: if a close has dropped the other reference,
  // the mutex is unlocked before the entry that holds it is destroyed.
  std::lock_guard<std::mutex> call(entry->callMtx);
  BulkLoader *loader = entry->loader.get();
  if (!loader) {  // closed while this call waited for it
    GTRACE_DEBUG(kFile, Module::JniCommon, "JNI BulkLoaderAppend, Invalid bulkLoaderId for table %s", name);
    return EINVAL;
  }
  jsize n = putArray ? env->GetArrayLength(putArray) : 0;
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Enter BulkLoaderAppend -- table %s bulkLoader=%p", name,
               static_cast<void *>(loader));
  // A null or empty array is refused here, while PutOrDeleteRPC takes it as a success.
  if (n == 0) {
    GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit JNI BulkLoaderAppend -- table %s, error = %lld", name,
                 (long long)EINVAL);
    return EINVAL;
  }
  // The buffer, encoder and row object are made once and reused for each row. AppendOneRow may
  // replace the buffer and updates `size` with it, so the two must always be passed together.
  size_t size = kBulkTempBufSize;
  std::unique_ptr<char[]> bytes(new char[size]);
  TempBuf buf;
  RowColEncoder encoder;
  // The encoder writes through CopyTempBytes into `buf`, which has no memory yet; AppendOneRow
  // sets it up for each row. `buf` must stay at this address for as long as the encoder is used.
  encoder.Init(CopyTempBytes, &buf);
  std::unique_ptr<BulkLoadRow> row(new BulkLoadRow());  // about 3 KiB: not on the JVM thread's stack
  int err = 0;
  // Stops at the first row that fails. If the second of three rows is refused, the first is
  // already in the loader and stays there, and the third is not tried.
  for (jsize i = 0; i < n && err == 0; i++) {
    jobject obj = env->GetObjectArrayElement(putArray, i);
    if (!obj) {
      unsigned long long fid[3];
      FidParts(table, fid);
      GTRACE_ERROR(kFile, Module::JniCommon,
                   "BulkLoaderAppend failed for table %s, error: Mismatch in number of rows in a put request received "
                   "fid %llu.%llu.%llu",
                   name, fid[0], fid[1], fid[2]);
      err = EINVAL;
      break;
    }
    err = AppendOneRow(env, obj, name, loader, &encoder, &bytes, &size, &buf, row.get());
  }
  GTRACE_DEBUG(kFile, Module::JniCommon, " -- Exit BulkLoaderAppend -- table %s bulkLoader %p", name,
               static_cast<void *>(loader));
  return err;
}

// Finishes the load and frees the loader, waiting for a running append first. The handle is dead
// once its entry has been taken out, whatever the finish returns.
QUOR_EXPORT JNIEXPORT jint JNICALL Java_com_quor_fs_jni_QuorTableTools_BulkLoaderClose(JNIEnv *, jclass,
                                                                                     jlong clntPtr, jlong filePtr,
                                                                                     jlong bulkLoaderPtr) {
  QuorClient *c = nullptr;
  InodeHandleCall handleCall;
  Inode *table = TableFromHandles(clntPtr, filePtr, &c, &handleCall);
  if (!table) return -EINVAL;
  const char *name = TableName(table);
  std::shared_ptr<BulkLoaderEntry> entry;
  {
    // Taken out first: a second close of the same handle finds nothing.
    std::lock_guard<std::mutex> l(g_regMtx);
    auto it = g_bulkLoaders.find(reinterpret_cast<BulkLoader *>(bulkLoaderPtr));
    if (it != g_bulkLoaders.end() && it->second->table == table) {
      entry = it->second;
      // Erased before the loader is freed, so that a new loader given the same address cannot lose
      // its own entry here. An append that looked the entry up earlier still holds its shared
      // copy.
      g_bulkLoaders.erase(it);
    }
  }
  if (!entry) {
    GTRACE_ERROR(kFile, Module::JniCommon, "BulkLoaderClose: %p is not a live bulk loader of table %s",
                 reinterpret_cast<void *>(bulkLoaderPtr), name);
    return -EINVAL;
  }
  // Waits for an append that is under way. As in BulkLoaderAppend the guard is declared after
  // `entry`, so the mutex is unlocked before the last reference to it can go.
  std::lock_guard<std::mutex> call(entry->callMtx);
  unsigned long long fid[3];
  FidParts(table, fid);
  void *p = static_cast<void *>(entry->loader.get());
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Enter JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p",
               name, fid[0], fid[1], fid[2], p);
  // The loader cannot be null here: only a close resets it, and only one close can take the entry
  // out of the map.
  int err = entry->loader->FinishBulkLoad();
  GTRACE_DEBUG(kFile, Module::JniCommon, "-- Exit JNI BulkLoaderClose -- table %s fid = %llu.%llu.%llu bulkLoader=%p",
               name, fid[0], fid[1], fid[2], p);
  // Done under callMtx and also after a failed finish, so a close cannot be retried. An append
  // that was waiting for the lock now finds null and returns EINVAL.
  entry->loader.reset();
  return err;
}

}  // extern "C"
