/*
 * Looks up JNI field ids for the Java record classes and caches them, so that reading a record's
 * field needs no lookup by name each time. Each GetInfo keeps its own static pointer, lists where
 * every id goes with its Java name and type, and hands both to Build. Build returns the cached
 * instance if there is one; otherwise it fills the caller's stack struct through the listed slots
 * and publishes a heap copy of it.
 */
#include "fs/client/fileclient/cc/jni/jni_fieldsinfo.h"

#include <atomic>
#include <mutex>

#include "fs/client/fileclient/cc/client.h"

namespace quor {
namespace fs {
namespace {

// One row of a lookup table: the Java field's name and JNI type signature, and the place its id is
// written to.
struct Spec {
  jfieldID *slot;
  const char *name, *sig;
};

// Each slot in specs must point into *fresh, since *fresh is what gets copied at the end. N is
// deduced from the array, so a table can grow without a separate count to keep in step.
template <typename T, size_t N>
const T *Build(std::atomic<const T *> *instance, JNIEnv *env, jobject obj, T *fresh, const Spec (&specs)[N]) {
  const T *have = instance->load(std::memory_order_acquire);
  // Once an instance exists it is returned whatever obj is, even null. Before that, a null obj
  // yields null and builds nothing.
  if (have || !obj) return have;
  std::lock_guard<std::mutex> g(clientInitMutex);
  // Two threads may both have read null above. The second waits for the lock, then finds the first
  // one's instance here instead of building another.
  have = instance->load(std::memory_order_acquire);
  if (have) return have;
  jclass cls = env->GetObjectClass(obj);
  if (!cls) {
    // Nothing has been stored at this point, so a later call tries the build again.
    if (env->ExceptionCheck()) env->ExceptionClear();
    return nullptr;
  }
  for (const Spec &s : specs) {
    *s.slot = env->GetFieldID(cls, s.name, s.sig);
    // Cleared inside the loop because GetFieldID must not be called with an exception pending. The
    // null id is cached with the rest and is not looked up again.
    if (env->ExceptionCheck()) env->ExceptionClear();
  }
  env->DeleteLocalRef(cls);
  // The copy is made after the loop, when the ids are in place, and outlives the caller's stack
  // frame.
  T *made = new T(*fresh);
  // Release pairs with the acquire load at the top: a thread that sees the pointer also sees the
  // filled ids.
  instance->store(made, std::memory_order_release);
  return made;
}

}  // namespace

const KVFieldsInfo *KVFieldsInfo::GetInfo(JNIEnv *env, jobject obj) {
  static std::atomic<const KVFieldsInfo *> instance{nullptr};
  // Zeroed, so a member without a row in the table below keeps a null id.
  KVFieldsInfo f{};
  const Spec s[] = {{&f.serializedKeyValue, "serializedKeyValue", "[B"}, {&f.columnOff, "columnOff", "I"},
                    {&f.valueOff, "valueOff", "I"},     {&f.columnLen, "columnLen", "I"},
                    {&f.valueLen, "valueLen", "I"},     {&f.value, "value", "[B"},
                    {&f.qualifier, "qualifier", "[B"},  {&f.firstCell, "firstCell", "Z"},
                    {&f.lastCell, "lastCell", "Z"},     {&f.deleteColumn, "deleteColumn", "Z"},
                    {&f.timestamp, "timestamp", "J"}};
  return Build(&instance, env, obj, &f, s);
}

const PutFieldsInfo *PutFieldsInfo::GetInfo(JNIEnv *env, jobject obj) {
  static std::atomic<const PutFieldsInfo *> instance{nullptr};
  PutFieldsInfo f{};
  // Object types are written L...; with slashes, and a leading [ makes an array: next is a single
  // QuorPut, keyvals an array of QuorKeyValue.
  const Spec s[] = {{&f.key, "key", "[B"},
                    {&f.families, "families", "[I"},
                    {&f.cellsPerFamily, "cellsPerFamily", "[I"},
                    {&f.rowTotalBytes, "rowTotalBytes", "J"},
                    {&f.numFamilies, "numFamilies", "I"},
                    {&f.numCells, "numCells", "I"},
                    {&f.status, "status", "I"},
                    {&f.type, "type", "B"},
                    {&f.rowTimeStamp, "rowTimeStamp", "J"},
                    {&f.next, "next", "Lcom/quor/fs/jni/QuorPut;"},
                    {&f.keyvals, "keyvals", "[Lcom/quor/fs/jni/QuorKeyValue;"}};
  return Build(&instance, env, obj, &f, s);
}

const GetFieldsInfo *GetFieldsInfo::GetInfo(JNIEnv *env, jobject obj) {
  static std::atomic<const GetFieldsInfo *> instance{nullptr};
  GetFieldsInfo f{};
  const Spec s[] = {{&f.rowConstraint, "rowConstraint", "Lcom/quor/fs/jni/QuorRowConstraint;"},
                    {&f.result, "result", "Lcom/quor/fs/jni/QuorResult;"},
                    {&f.arenaAddr, "arenaAddr", "J"},
                    {&f.filter, "filter", "[B"},
                    {&f.key, "key", "[B"}};
  return Build(&instance, env, obj, &f, s);
}

const ResultFieldsInfo *ResultFieldsInfo::GetInfo(JNIEnv *env, jobject obj) {
  static std::atomic<const ResultFieldsInfo *> instance{nullptr};
  ResultFieldsInfo f{};
  // Here timestamps is a long array ([J), unlike the single J of the key-value record.
  const Spec s[] = {{&f.bufSize, "bufSize", "I"},
                    {&f.keyLength, "keyLength", "I"},
                    {&f.columnOffsets, "columnOffsets", "[I"},
                    {&f.columnLengths, "columnLengths", "[I"},
                    {&f.timestamps, "timestamps", "[J"},
                    {&f.valueOffsets, "valueOffsets", "[I"},
                    {&f.valueLengths, "valueLengths", "[I"},
                    {&f.cfIds, "cfIds", "[I"},
                    {&f.cellsPerFamily, "cellsPerFamily", "[I"},
                    {&f.versions, "versions", "[I"},
                    {&f.bbuf, "bbuf", "Ljava/nio/ByteBuffer;"}};
  return Build(&instance, env, obj, &f, s);
}

const ScanFieldsInfo *ScanFieldsInfo::GetInfo(JNIEnv *env, jobject obj) {
  static std::atomic<const ScanFieldsInfo *> instance{nullptr};
  ScanFieldsInfo f{};
  const Spec s[] = {{&f.rowConstraint, "rowConstraint", "Lcom/quor/fs/jni/QuorRowConstraint;"},
                    {&f.batch, "batch", "I"},
                    {&f.caching, "caching", "I"},
                    {&f.stopRow, "stopRow", "[B"},
                    {&f.filter, "filter", "[B"},
                    {&f.shouldFlush, "shouldFlush", "Z"},
                    {&f.startRow, "startRow", "[B"}};
  return Build(&instance, env, obj, &f, s);
}

const RCFieldsInfo *RCFieldsInfo::GetInfo(JNIEnv *env, jobject obj) {
  static std::atomic<const RCFieldsInfo *> instance{nullptr};
  RCFieldsInfo f{};
  // [[B is byte[][], an array of byte arrays, whereas families is a flat int array.
  const Spec s[] = {{&f.families, "families", "[I"},   {&f.columnsPerFamily, "columnsPerFamily", "[I"},
                    {&f.columns, "columns", "[[B"},    {&f.numFamilies, "numFamilies", "I"},
                    {&f.numColumns, "numColumns", "I"}, {&f.minStamp, "minStamp", "J"},
                    {&f.maxStamp, "maxStamp", "J"},    {&f.maxVersions, "maxVersions", "I"}};
  return Build(&instance, env, obj, &f, s);
}

const IncFieldsInfo *IncFieldsInfo::GetInfo(JNIEnv *env, jobject obj) {
  static std::atomic<const IncFieldsInfo *> instance{nullptr};
  IncFieldsInfo f{};
  const Spec s[] = {{&f.rowConstraint, "rowConstraint", "Lcom/quor/fs/jni/QuorRowConstraint;"},
                    {&f.deltas, "deltas", "[J"},
                    {&f.newValues, "newValues", "[J"},
                    {&f.timestamp, "timestamp", "J"},
                    {&f.key, "key", "[B"}};
  return Build(&instance, env, obj, &f, s);
}

}  // namespace fs
}  // namespace quor
