// The Java table record adapters: rows, cells, constraints, increments,
// gets, scans and results read from (and written to) Java objects through
// the cached field ids. Every offset, length and count that comes from a
// Java object is checked against the array it indexes before use; a bad
// one fails the record (EINVAL / -22), it never reads or writes outside.
#include <jni.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/batchedget.h"
#include "fs/client/fileclient/cc/jni/quor_jni_common.h"
#include "fs/client/fileclient/cc/jni/quor_jni_get.h"
#include "fs/client/fileclient/cc/jni/quor_jni_inc.h"
#include "fs/client/fileclient/cc/jni/quor_jni_kv.h"
#include "fs/client/fileclient/cc/jni/quor_jni_put.h"
#include "fs/client/fileclient/cc/jni/quor_jni_rc.h"
#include "fs/client/fileclient/cc/jni/quor_jni_result.h"
#include "fs/client/fileclient/cc/jni/quor_jni_scan.h"
#include "fs/client/fileclient/cc/jni/quor_jni_tools.h"
#include "fs/client/fileclient/cc/slowop.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"
#include "fs/common/rowfmt/rowcoldecoder.h"

using namespace quor::fs;

namespace {

constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_JNI_QUORTABLETOOLS_CC;
constexpr int64_t kMaxStamp = INT64_MAX;

void DropLocal(JNIEnv *env, jobject obj) {
  if (obj) env->DeleteLocalRef(obj);
}

// The first `n` ints of an int-array field; false when the array is null
// or shorter than n.
bool ReadInts(JNIEnv *env, jobject obj, jfieldID field, jint n, std::vector<jint> *out) {
  out->clear();
  if (n < 0 || !field) return false;
  jintArray arr = static_cast<jintArray>(env->GetObjectField(obj, field));
  // A null array is accepted when n is zero, so an object without families need not carry the
  // arrays. An array longer than n is accepted too, and its tail is ignored.
  if (!arr) return n == 0;
  jsize len = env->GetArrayLength(arr);
  bool ok = len >= n;
  if (ok && n > 0) {
    out->resize(size_t(n));
    env->GetIntArrayRegion(arr, 0, n, out->data());
  }
  env->DeleteLocalRef(arr);
  return ok;
}

// The whole of a byte-array field (empty for null).
std::string ReadBytes(JNIEnv *env, jobject obj, jfieldID field) {
  std::string s;
  if (!field) return s;
  jbyteArray arr = static_cast<jbyteArray>(env->GetObjectField(obj, field));
  if (!arr) return s;
  jsize n = env->GetArrayLength(arr);
  s.resize(size_t(n));
  if (n > 0) env->GetByteArrayRegion(arr, 0, n, reinterpret_cast<jbyte *>(&s[0]));
  env->DeleteLocalRef(arr);
  return s;
}

}  // namespace

namespace quor {
namespace fs {

// The bytes are copied to a new[] block with a terminator that the length does not count. A null
// Java array gives an empty key with its own one-byte block. The caller owns the block, and the
// copy stays valid after the Java array is changed or collected.
void jniGetKey(JNIEnv *env, jobject obj, jfieldID field, StringRef *key) {
  std::string bytes = ReadBytes(env, obj, field);
  char *copy = new char[bytes.size() + 1];
  if (!bytes.empty()) memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  *key = StringRef(copy, bytes.size());
}

StringRef *jniGetKey(JNIEnv *env, jobject obj, jfieldID field) {
  StringRef *key = new StringRef();
  jniGetKey(env, obj, field, key);
  return key;
}

// Frees both allocations made by the pointer-returning jniGetKey: the bytes with delete[], then
// the StringRef itself. The key must be non-null and must not be released twice.
void jniReleaseKey(StringRef *key) {
  delete[] key->data();
  delete key;
}

// Returns a message the caller must delete. A null or empty Java filter gives an empty message,
// while nullptr means that the bytes did not parse, so callers can tell no filter from a bad one.
FilterMsg *jniGetFilterMsg(JNIEnv *env, jobject obj, jfieldID field) {
  std::string bytes = ReadBytes(env, obj, field);
  FilterMsg *msg = new FilterMsg();
  if (!bytes.empty()) {
    GTRACE_DEBUG(kFile, Module::JniCommon, "Using filter");
    if (!msg->ParseFromArray(bytes.data(), int(bytes.size()))) {
      GTRACE_ERROR(kFile, Module::JniCommon, "Failed to parse filter object");
      delete msg;
      return nullptr;
    }
  }
  return msg;
}

}  // namespace fs
}  // namespace quor

// ---- row constraint ------------------------------------------------------------

QuorJniRowConstraint::~QuorJniRowConstraint() { DropLocal(jniEnv, rowConstraintObj); }

// Clearing the pointer lets the destructor run afterwards without deleting the same local
// reference a second time.
void QuorJniRowConstraint::releaseInternalReference() {
  DropLocal(jniEnv, rowConstraintObj);
  rowConstraintObj = nullptr;
}

void QuorJniRowConstraint::encodeRowConstraintMsg(RowConstraint *msg) {
  JNIEnv *env = jniEnv;
  if (!rowConstraintObj) return;
  const RCFieldsInfo *fi = RCFieldsInfo::GetInfo(env, rowConstraintObj);
  if (!fi) return;
  // Fields at their defaults are left unset in the message: a minimum stamp of 0 and a maximum of
  // INT64_MAX put no bound on time. The version limit goes in only when setMaxVersions asks for
  // it.
  if (setMaxVersions) msg->set_maxversions(env->GetIntField(rowConstraintObj, fi->maxVersions));
  int64_t minStamp = env->GetLongField(rowConstraintObj, fi->minStamp);
  int64_t maxStamp = env->GetLongField(rowConstraintObj, fi->maxStamp);
  if (minStamp != 0) msg->set_mintimestamp(minStamp);
  if (maxStamp != kMaxStamp) msg->set_maxtimestamp(maxStamp);
  jint numColumns = env->GetIntField(rowConstraintObj, fi->numColumns);
  jint numFamilies = env->GetIntField(rowConstraintObj, fi->numFamilies);
  std::vector<jint> families, perFamily;
  if (!ReadInts(env, rowConstraintObj, fi->families, numFamilies, &families) ||
      !ReadInts(env, rowConstraintObj, fi->columnsPerFamily, numFamilies, &perFamily)) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Row constraint with %lld families but shorter family arrays",
                 (long long)numFamilies);
    return;
  }
  jobjectArray columns = static_cast<jobjectArray>(env->GetObjectField(rowConstraintObj, fi->columns));
  jsize ncols = columns ? env->GetArrayLength(columns) : 0;
  // A positive column count must match the name array exactly. With a count of zero this test is
  // skipped, and the per-family counts below are still held to the real array length.
  if (numColumns > 0 && ncols != numColumns) {
    GTRACE_ERROR(kFile, Module::JniCommon, "Row constraint with %lld columns but %lld column names",
                 (long long)numColumns, (long long)ncols);
    DropLocal(env, columns);
    return;
  }
  int qi = 0;
  // Column names of all families lie end to end in one array, and pos walks it across the family
  // loop. Counts {2, 1} give names 0 and 1 to the first family and name 2 to the second.
  jsize pos = 0;
  for (jint f = 0; f < numFamilies; f++) {
    jint count = perFamily[size_t(f)];
    // pos never exceeds ncols, so the subtraction stays non-negative, and comparing this way
    // avoids overflow in pos + count. With 5 names and pos at 3, a count of 3 is refused because 2
    // remain.
    if (count < 0 || count > ncols - pos) {
      GTRACE_ERROR(kFile, Module::JniCommon, "Row constraint family %lld counts past its columns", (long long)f);
      break;
    }
    Qualifier *q;
    // Qualifier entries already in the message are overwritten in place. Clear drops their old
    // family and column names, which would otherwise mix with the new ones.
    if (qi < msg->qualifiers_size()) {
      q = msg->mutable_qualifiers(qi);
      q->Clear();
    } else {
      q = msg->add_qualifiers();
    }
    qi++;
    q->set_family(families[size_t(f)]);
    for (jint c = 0; c < count; c++, pos++) {
      jbyteArray name = static_cast<jbyteArray>(env->GetObjectArrayElement(columns, pos));
      std::string s;
      // A null name still adds an empty qualifier, so the number of qualifiers matches the
      // family's count.
      if (name) {
        jsize n = env->GetArrayLength(name);
        s.resize(size_t(n));
        if (n > 0) env->GetByteArrayRegion(name, 0, n, reinterpret_cast<jbyte *>(&s[0]));
        // Dropped inside the loop, since local references otherwise pile up until the native call
        // returns and a wide constraint could exhaust the table.
        env->DeleteLocalRef(name);
      }
      q->add_qualifiers(s);
    }
  }
  DropLocal(env, columns);
}

// ---- cell ------------------------------------------------------------------------

QuorJniKeyValue::~QuorJniKeyValue() { DropLocal(jniEnv, kvObj); }

void QuorJniKeyValue::updateValue(const std::string &value) {
  JNIEnv *env = jniEnv;
  jbyteArray arr = env->NewByteArray(jsize(value.size()));
  if (!arr) return;  // the allocation's exception stays pending for Java
  if (!value.empty())
    env->SetByteArrayRegion(arr, 0, jsize(value.size()), reinterpret_cast<const jbyte *>(value.data()));
  // Once the field refers to the array, Java keeps it alive and the local reference can go.
  env->SetObjectField(kvObj, kvFieldsInfo->value, arr);
  env->DeleteLocalRef(arr);
}

// Adds one cell to the encoder and returns 0 or EINVAL. The type picks the Java layout:
// kRowPutCallback and kRowDelete2 cells hold separate qualifier and value arrays, the others hold
// slices of one serialized array. Encoder results are OR-ed together, so a failure in any step
// fails the cell but its own code is not kept. The index is used for messages only.
int QuorJniKeyValue::readKeyValue(int index, RowColEncoder *encoder, DBTimeRange *timeRange, char type) {
  // The slow-operation trace, on every way out.
  struct SlowEncoding {
    uint64_t startMs = SlowOpStart();
    ~SlowEncoding() {
      long long took;
      if (SlowOpTook(startMs, &took)) GTRACE_ERROR(kFile, Module::ApiCommon, "Encoding took %lld ms", took);
    }
  } slow;
  JNIEnv *env = jniEnv;
  const KVFieldsInfo *fi = kvFieldsInfo;
  int64_t ts = env->GetLongField(kvObj, fi->timestamp);
  bool first = env->GetBooleanField(kvObj, fi->firstCell);
  bool last = env->GetBooleanField(kvObj, fi->lastCell);
  GTRACE_DEBUG(kFile, Module::ApiCommon, "index = %lld, firstCell = %lld, lastCell = %lld, timestamp = %lldtype=%lld",
               (long long)index, (long long)first, (long long)last, (long long)ts, (long long)type);
  // A stamp of INT64_MAX does not widen the range. The two tests are independent because one cell
  // may move both ends, as the first cell of a fresh range can.
  if (timeRange && ts != kMaxStamp) {
    if (ts < timeRange->mints_) timeRange->mints_ = ts;
    if (ts > timeRange->maxts_) timeRange->maxts_ = ts;
  }
  int r = 0;
  if (type == kRowPutCallback || type == kRowDelete2) {
    std::string qual = ReadBytes(env, kvObj, fi->qualifier);
    // In this layout an empty qualifier means the whole row and a named one means that column.
    // Each named delete opens its own column and passes true as the last-value flag, whatever the
    // cell's firstCell and lastCell say.
    if (type == kRowDelete2) {
      if (!qual.empty()) {
        r |= encoder->PutColumn(qual.data(), qual.size());
        r |= encoder->PutValue(ts, true);
        r |= encoder->PutDelete();
      } else {
        r |= encoder->BuildRowDelete(ts);
      }
    } else {
      std::string value = ReadBytes(env, kvObj, fi->value);
      // The column name is written once, by the cell flagged first, and the cell flagged last
      // closes the column. Two versions of one column arrive as first/not last and then not
      // first/last, giving one name followed by two values.
      if (first) r |= encoder->PutColumn(qual.data(), qual.size());
      r |= encoder->PutValue(ts, last);
      r |= encoder->PutBinary(value.data(), value.size());
    }
    return r ? EINVAL : 0;
  }
  bool delColumn = env->GetBooleanField(kvObj, fi->deleteColumn);
  jbyteArray arr = static_cast<jbyteArray>(env->GetObjectField(kvObj, fi->serializedKeyValue));
  jsize alen = arr ? env->GetArrayLength(arr) : 0;
  jint coff = env->GetIntField(kvObj, fi->columnOff), clen = env->GetIntField(kvObj, fi->columnLen);
  jint voff = env->GetIntField(kvObj, fi->valueOff), vlen = env->GetIntField(kvObj, fi->valueLen);
  // The Java offsets index serializedKeyValue: refuse any slice outside it.
  if (!SliceInArray(coff, clen, alen) || (type == kRowPut && !SliceInArray(voff, vlen, alen))) {
    GTRACE_ERROR(kFile, Module::ApiCommon,
                 "Cell %lld: column %lld+%lld or value %lld+%lld outside its %lld-byte array", (long long)index,
                 (long long)coff, (long long)clen, (long long)voff, (long long)vlen, (long long)alen);
    DropLocal(env, arr);
    return EINVAL;
  }
  std::string name(size_t(clen), '\0');
  if (clen > 0) env->GetByteArrayRegion(arr, coff, clen, reinterpret_cast<jbyte *>(&name[0]));
  // The deleteColumn flag is tested before the name, so a flagged cell takes the exact form even
  // when its name is empty. Without the flag, a named cell deletes its column and an unnamed one
  // deletes the row.
  if (type == kRowDelete) {
    if (delColumn) {
      r |= encoder->PutColumn(name.data(), name.size());
      r |= encoder->PutValue(ts, true);
      r |= encoder->PutDeleteExact();
    } else if (!name.empty()) {
      r |= encoder->PutColumn(name.data(), name.size());
      r |= encoder->PutValue(ts, true);
      r |= encoder->PutDelete();
    } else {
      r |= encoder->BuildRowDelete(ts);
    }
  } else if (type == kRowPut) {
    if (first) r |= encoder->PutColumn(name.data(), name.size());
    r |= encoder->PutValue(ts, last);
    std::string value(size_t(vlen), '\0');
    if (vlen > 0) env->GetByteArrayRegion(arr, voff, vlen, reinterpret_cast<jbyte *>(&value[0]));
    r |= encoder->PutBinary(value.data(), value.size());
  }
  DropLocal(env, arr);
  return r ? EINVAL : 0;
}

// ---- row mutation --------------------------------------------------------------------

namespace {
jmethodID g_doneMethod = nullptr;  // same id from every thread; set without a lock
}

// The key is plain native memory and can be freed on any thread. Cell wrappers and the array hold
// local references, which need an environment to delete, so that part is skipped when jniEnv is
// null. The row's own reference goes last.
QuorJniPut::~QuorJniPut() {
  if (key) jniReleaseKey(key);
  key = nullptr;
  if (jniEnv) {
    releaseAllKeyValues();
    DropLocal(jniEnv, keyvalArray);
  }
  keyvalArray = nullptr;
  if (putObj) releaseInternalReference();
}

void QuorJniPut::releaseInternalReference() {
  if (!putObj) return;
  if (!jniEnv) {
    // On a thread without a Java environment: the reference is left to the
    // VM rather than dropped through another thread's environment.
    putObj = nullptr;
    globalRef = false;
    return;
  }
  // JNI requires each kind of reference to be deleted by its own function. globalRef records which
  // kind putObj is and must change together with it.
  if (globalRef) jniEnv->DeleteGlobalRef(putObj);
  else jniEnv->DeleteLocalRef(putObj);
  putObj = nullptr;
  globalRef = false;
}

void QuorJniPut::acquireGlobalReference() {
  if (!putObj || globalRef) return;
  // The row outlives this call: local references (the row's, its cell
  // array's and its cells') die with it, so they are dropped now and made
  // again on the flushing thread. The key is cached now: the put buffer
  // reads it before it hands the row the flushing thread's environment.
  getKey();
  releaseAllKeyValues();
  DropLocal(jniEnv, keyvalArray);
  keyvalArray = nullptr;
  // The global reference is made while the local one still exists, so the Java row stays reachable
  // throughout the switch. After this the row can be used on another thread once setEnv has given
  // it that thread's environment.
  jobject g = jniEnv->NewGlobalRef(putObj);
  jniEnv->DeleteLocalRef(putObj);
  putObj = g;
  globalRef = true;
}

void QuorJniPut::setTimeStamp(long ts) { jniEnv->SetLongField(putObj, putFieldsInfo->rowTimeStamp, jlong(ts)); }
long QuorJniPut::getTimeStamp() { return long(jniEnv->GetLongField(putObj, putFieldsInfo->rowTimeStamp)); }
char QuorJniPut::getType() { return char(jniEnv->GetByteField(putObj, putFieldsInfo->type)); }
int QuorJniPut::getNumCells() {
  // After a successful CheckRow the count is the sum of the family counts it verified against the
  // cell array, or 0 for a whole-row delete, instead of the Java object's own numCells field.
  if (checked_) return checkedCells_;
  return jniEnv->GetIntField(putObj, putFieldsInfo->numCells);
}
int QuorJniPut::getNumFamilies() { return jniEnv->GetIntField(putObj, putFieldsInfo->numFamilies); }
int QuorJniPut::getRowSize() {
  // After CheckRow this is the measured size of key, names and values. Before it, the Java field
  // is used, clamped to the int range: -5 gives 0, and 3,000,000,000 gives INT_MAX.
  if (checked_) return checkedBytes_;
  int64_t n = jniEnv->GetLongField(putObj, putFieldsInfo->rowTotalBytes);
  if (n < 0) return 0;
  return n > INT_MAX ? INT_MAX : int(n);
}

// Makes a fresh copy of the key bytes on each call and hands it to the caller. It neither reads
// nor fills the cached key that the overload below keeps.
void QuorJniPut::getKey(StringRef *out) { jniGetKey(jniEnv, putObj, putFieldsInfo->key, out); }

// The first call caches the key, and later calls return the same pointer. The row owns it, so it
// stays valid until releaseKey or the destructor, and callers must not free it themselves.
StringRef *QuorJniPut::getKey() {
  if (!key) key = jniGetKey(jniEnv, putObj, putFieldsInfo->key);
  return key;
}

void QuorJniPut::releaseKey() {
  if (!key) return;
  jniReleaseKey(key);
  key = nullptr;
}

// Returns the key's length, or -1 with buf untouched when the key does not fit. No terminator is
// added, so the returned length is the only mark of where the key ends.
int QuorJniPut::copyKey(char *buf, size_t bufLen) {
  std::string k = ReadBytes(jniEnv, putObj, putFieldsInfo->key);
  if (k.size() > bufLen) return -1;
  if (!k.empty()) memcpy(buf, k.data(), k.size());
  return int(k.size());
}

// A JNIEnv belongs to one thread, so this must run before any other Java access when the row moves
// to another thread. Cell wrappers keep the environment they were created with, so they must be
// released before the move, as acquireGlobalReference does.
void QuorJniPut::setEnv(void *env) { jniEnv = static_cast<JNIEnv *>(env); }
void QuorJniPut::setStatus(int status) { jniEnv->SetIntField(putObj, putFieldsInfo->status, status); }

void QuorJniPut::setNext(ApiCommonPut *next) {
  // A put buffer may also hold rows of other bindings: only a Java row can
  // be linked from Java.
  QuorJniPut *n = dynamic_cast<QuorJniPut *>(next);
  // A null next, or a row of another binding, stores null and so ends the chain that Java sees.
  jniEnv->SetObjectField(putObj, putFieldsInfo->next, n ? n->putObj : nullptr);
}

void QuorJniPut::callBack(int status) {
  if (!putObj) return;
  JNIEnv *env = jniEnv;
  // The method id is looked up on the first callback and reused for later rows.
  if (!g_doneMethod) {
    jclass cls = env->GetObjectClass(putObj);
    jmethodID m = env->GetMethodID(cls, "done", "()V");
    env->DeleteLocalRef(cls);
    if (!m) {
      // A failed lookup leaves a Java exception pending, and most JNI calls are not allowed until
      // it is cleared.
      env->ExceptionClear();
      GTRACE_ERROR(kFile, Module::ApiCommon, "JniCallBack: the row has no done method");
      return;
    }
    g_doneMethod = m;
  }
  // The status is stored before done() runs, so the Java method can read the outcome from its own
  // object.
  setStatus(status);
  GTRACE_DEBUG(kFile, Module::ApiCommon, "JniCallBack start %lld", (long long)status);
  env->CallVoidMethod(putObj, g_doneMethod);
  if (env->ExceptionCheck()) {
    // No Java caller on a flushing thread takes the exception: report it
    // and clear it so the thread's later JNI calls stay valid.
    env->ExceptionDescribe();
    env->ExceptionClear();
  }
  GTRACE_DEBUG(kFile, Module::ApiCommon, "JniCallBack end %lld done", (long long)status);
}

// Returns the wrapper for one cell, creating it on first use. The first call also fetches the Java
// cell array and sizes the slots from its real length, so the index is checked against that and
// not against numCells. The row keeps ownership: callers hand wrappers back through
// releaseKeyValue or drop them together with releaseAllKeyValues. A null result means an index out
// of range or a null element.
ApiCommonKeyValue *QuorJniPut::getKeyValue(int index) {
  JNIEnv *env = jniEnv;
  if (!keyvalArray) {
    keyvalArray = static_cast<jobjectArray>(env->GetObjectField(putObj, putFieldsInfo->keyvals));
    totalKeyValues = keyvalArray ? env->GetArrayLength(keyvalArray) : 0;
    quorKeyValues.assign(size_t(totalKeyValues), nullptr);
  }
  if (index < 0 || index >= totalKeyValues) return nullptr;
  if (!quorKeyValues[size_t(index)]) {
    jobject kv = env->GetObjectArrayElement(keyvalArray, index);
    if (!kv) {
      GTRACE_ERROR(kFile, Module::ApiCommon, "Mismatch in number of key values received index = %lld",
                   (long long)index);
      return nullptr;
    }
    quorKeyValues[size_t(index)] = new QuorJniKeyValue(env, kv, KVFieldsInfo::GetInfo(env, kv));
  }
  return quorKeyValues[size_t(index)];
}

void QuorJniPut::releaseKeyValue(ApiCommonKeyValue *kv) {
  // With needResult set, wrappers stay alive past the encoding, until releaseAllKeyValues or the
  // destructor.
  if (needResult || !kv) return;
  for (auto &slot : quorKeyValues)
    if (slot == kv) {
      delete slot;
      // Emptying the slot prevents a second delete and lets a later getKeyValue build the wrapper
      // again.
      slot = nullptr;
    }
}

// Frees the wrappers whatever needResult says, so wrapper pointers obtained earlier are dangling
// after this call.
void QuorJniPut::releaseAllKeyValues() {
  for (size_t i = quorKeyValues.size(); i-- > 0;) delete quorKeyValues[i];
  quorKeyValues.clear();
  // The slots are gone with the vector; a later getKeyValue fetches again.
  DropLocal(jniEnv, keyvalArray);
  keyvalArray = nullptr;
  totalKeyValues = 0;
}

// Fills two parallel lists, one family id and one cell count per family. Callers walk the cells by
// adding up the counts, so a negative count is refused here: it would make the sums disagree with
// the cells visited.
bool QuorJniPut::ReadFamilies(std::vector<jint> *families, std::vector<jint> *counts) {
  jint n = getNumFamilies();
  if (!ReadInts(jniEnv, putObj, putFieldsInfo->families, n, families) ||
      !ReadInts(jniEnv, putObj, putFieldsInfo->cellsPerFamily, n, counts)) {
    GTRACE_ERROR(kFile, Module::ApiCommon, "Row with %lld families but shorter family arrays", (long long)n);
    return false;
  }
  for (jint c : *counts)
    if (c < 0) return false;
  return true;
}

// Encodes the next count cells starting at *pos and leaves *pos after them, so the caller's next
// family continues where this one stopped. On failure *pos stays at the bad cell, and the output
// already holds the cells before it.
int QuorJniPut::EncodeCells(int count, int *pos, RowColEncoder *encoder, DBTimeRange *range) {
  char type = getType();
  for (int i = 0; i < count; i++, (*pos)++) {
    QuorJniKeyValue *kv = static_cast<QuorJniKeyValue *>(getKeyValue(*pos));
    if (!kv) {
      GTRACE_ERROR(kFile, Module::ApiCommon, "Mismatch in number of key values received index = %lld",
                   (long long)*pos);
      return EINVAL;
    }
    if (kv->readKeyValue(*pos, encoder, range, type) != 0) return EINVAL;
  }
  return 0;
}

// Encodes the row family by family and records each family's length in the compressed row or,
// failing that, the bulk-load row. With neither, the cells are just encoded. The start argument is
// the value of *counter before this row, and the encoder's output must advance *counter for the
// lengths to come out right.
int QuorJniPut::encodeRow(CompressedRow *crow, BulkLoadRow *brow, RowColEncoder *encoder, size_t start,
                          size_t *counter) {
  std::vector<jint> families, counts;
  if (!ReadFamilies(&families, &counts)) return EINVAL;
  int pos = 0;
  int err = 0;
  for (size_t f = 0; f < families.size() && err == 0; f++) {
    // An empty family gets no index entry. It owns no cells, so skipping it leaves pos correct.
    if (counts[f] == 0) continue;
    FamilyValueIndex *fv = nullptr;
    BulkLoadRow::FamilyInfo *fam = nullptr;
    if (crow) {
      fv = crow->add_families();
      fv->set_id(families[f]);
    } else if (brow) {
      // The limit is tested before a slot of famInfos is taken, so nFam cannot run past
      // kMaxFamilies.
      if (brow->nFam >= BulkLoadRow::kMaxFamilies) {
        GTRACE_ERROR(kFile, Module::ApiCommon, "Bulk-load row with more than %lld families",
                     (long long)BulkLoadRow::kMaxFamilies);
        err = EINVAL;
        break;
      }
      fam = &brow->famInfos[brow->nFam++];
      fam->id = families[f];
      // Each family starts from a fresh time range, which readKeyValue then widens with the stamps
      // of its cells.
      fam->timeRange = DBTimeRange();
    }
    encoder->Reset();
    err = EncodeCells(counts[f], &pos, encoder, fam ? &fam->timeRange : nullptr);
    // The length is the growth of the counter since the previous family. With start at 100, a
    // family that moves the counter to 140 gets 40, and the next one, moving it to 165, gets 25.
    size_t len = *counter - start;
    if (fv) fv->set_length(uint32_t(len));
    if (fam) fam->len = int(len);
    start = *counter;
  }
  // Reached on failure too, so the cells' local references do not outlive the encoding.
  releaseAllKeyValues();
  return err;
}

int QuorJniPut::encodeRow(RowColEncoder *encoder, TempBuf *buf, CheckAndPutRequest *req) {
  std::vector<jint> families, counts;
  if (!ReadFamilies(&families, &counts)) return EINVAL;
  int pos = 0;
  int err = 0;
  for (size_t f = 0; f < families.size() && err == 0; f++) {
    if (counts[f] == 0) continue;
    encoder->Reset();
    size_t before = buf->off;
    err = EncodeCells(counts[f], &pos, encoder, nullptr);
    // The buffer reports lack of room through a flag, so a run of cells can return 0 and still be
    // cut short. The flag is checked before the family is added to the request, which keeps
    // truncated families out of the index.
    if (err == 0 && buf->overflow) err = EINVAL;
    if (err == 0) {
      FamilyValueIndex *fv = req->add_putfamilies();
      fv->set_id(families[f]);
      fv->set_length(uint32_t(buf->off - before));
    }
  }
  releaseAllKeyValues();
  return err;
}

// Checks the row before anything is encoded and caches its measured size and cell count for
// getRowSize and getNumCells. It applies the same slice rules as readKeyValue, so bad offsets are
// found before buffers are sized. The cached values are set only on success.
int QuorJniPut::CheckRow() {
  JNIEnv *env = jniEnv;
  char type = getType();
  int64_t keyLen = int64_t(ReadBytes(env, putObj, putFieldsInfo->key).size());
  // For a whole-row delete the key alone counts; the family and cell arrays are not read.
  if (IsWholeRowDelete(type)) {
    checked_ = true;
    checkedBytes_ = int(keyLen);
    checkedCells_ = 0;
    return 0;
  }
  std::vector<jint> families, counts;
  if (!ReadFamilies(&families, &counts)) return EINVAL;
  // The sum is kept in 64 bits because several int counts can together exceed an int. Counts
  // {2000000000, 2000000000} add up to 4000000000, which the comparison with the array length then
  // refuses.
  int64_t cells = 0;
  for (jint c : counts) cells += c;
  jobjectArray kvs = static_cast<jobjectArray>(env->GetObjectField(putObj, putFieldsInfo->keyvals));
  jsize nkv = kvs ? env->GetArrayLength(kvs) : 0;
  int err = 0;
  // Fewer cells than counted is an error, while extra cells in the array are ignored. Passing this
  // test also means that cells fits a jsize, which the loop below relies on.
  if (cells > nkv) {
    GTRACE_ERROR(kFile, Module::ApiCommon, "Row counts %lld cells but holds %lld", (long long)cells, (long long)nkv);
    err = EINVAL;
  }
  int64_t bytes = keyLen;
  bool sliced = type == kRowPut || type == kRowDelete;
  for (jsize i = 0; i < jsize(cells) && err == 0; i++) {
    jobject kv = env->GetObjectArrayElement(kvs, i);
    if (!kv) {
      GTRACE_ERROR(kFile, Module::ApiCommon, "Mismatch in number of key values received index = %lld", (long long)i);
      err = EINVAL;
      break;
    }
    const KVFieldsInfo *fi = KVFieldsInfo::GetInfo(env, kv);
    if (sliced) {
      jbyteArray arr = static_cast<jbyteArray>(env->GetObjectField(kv, fi->serializedKeyValue));
      jsize alen = arr ? env->GetArrayLength(arr) : 0;
      jint coff = env->GetIntField(kv, fi->columnOff), clen = env->GetIntField(kv, fi->columnLen);
      jint voff = env->GetIntField(kv, fi->valueOff), vlen = env->GetIntField(kv, fi->valueLen);
      if (!SliceInArray(coff, clen, alen) || (type == kRowPut && !SliceInArray(voff, vlen, alen))) {
        GTRACE_ERROR(kFile, Module::ApiCommon,
                     "Cell %lld: column %lld+%lld or value %lld+%lld outside its %lld-byte array", (long long)i,
                     (long long)coff, (long long)clen, (long long)voff, (long long)vlen, (long long)alen);
        err = EINVAL;
      }
      // Delete cells add their name alone, because their value is not encoded. The other layout
      // follows the same rule and counts values for kRowPutCallback only.
      bytes += clen + (type == kRowPut ? vlen : 0);
      DropLocal(env, arr);
    } else {
      jarray q = static_cast<jarray>(env->GetObjectField(kv, fi->qualifier));
      jarray v = static_cast<jarray>(env->GetObjectField(kv, fi->value));
      bytes += (q ? env->GetArrayLength(q) : 0) + (type == kRowPutCallback && v ? env->GetArrayLength(v) : 0);
      DropLocal(env, q);
      DropLocal(env, v);
    }
    DropLocal(env, kv);
  }
  DropLocal(env, kvs);
  // The largest encoding the buffers are sized for: 15 bytes a cell and one
  // a family beyond the names and values.
  if (err == 0 && bytes + 15 * cells + int64_t(families.size()) > int64_t(INT_MAX) - 64) {
    GTRACE_ERROR(kFile, Module::ApiCommon, "Row of %lld bytes in %lld cells is too large", (long long)bytes,
                 (long long)cells);
    err = EINVAL;
  }
  if (err == 0) {
    checked_ = true;
    checkedBytes_ = int(bytes);
    checkedCells_ = int(cells);
  }
  return err;
}

// Splits an append row in two: column names go into the constraint grouped by family, and values
// go into the request as one flat list. The lists pair up by order, so families with 2 and 1 cells
// make the third value belong to the second family's only column. On EINVAL both messages keep the
// cells added so far, so the caller must not send them.
int QuorJniPut::readKeyValues(RowConstraint *rc, AppendRequest *req) {
  JNIEnv *env = jniEnv;
  std::vector<jint> families, counts;
  if (!ReadFamilies(&families, &counts)) return EINVAL;
  int pos = 0;
  for (size_t f = 0; f < families.size(); f++) {
    if (counts[f] == 0) continue;
    Qualifier *q = rc->add_qualifiers();
    q->set_family(families[f]);
    for (int i = 0; i < counts[f]; i++, pos++) {
      QuorJniKeyValue *kv = static_cast<QuorJniKeyValue *>(getKeyValue(pos));
      if (!kv) {
        GTRACE_ERROR(kFile, Module::ApiCommon, "Mismatch in number of key values received index = %lld",
                     (long long)pos);
        return EINVAL;
      }
      const KVFieldsInfo *fi = kv->kvFieldsInfo;
      jbyteArray arr = static_cast<jbyteArray>(env->GetObjectField(kv->kvObj, fi->serializedKeyValue));
      jsize alen = arr ? env->GetArrayLength(arr) : 0;
      jint coff = env->GetIntField(kv->kvObj, fi->columnOff), clen = env->GetIntField(kv->kvObj, fi->columnLen);
      jint voff = env->GetIntField(kv->kvObj, fi->valueOff), vlen = env->GetIntField(kv->kvObj, fi->valueLen);
      // Both slices are checked whatever the row's type, because both are copied here.
      if (!SliceInArray(coff, clen, alen) || !SliceInArray(voff, vlen, alen)) {
        GTRACE_ERROR(kFile, Module::ApiCommon, "Cell %lld: column or value outside its %lld-byte array",
                     (long long)pos, (long long)alen);
        DropLocal(env, arr);
        return EINVAL;
      }
      std::string name(size_t(clen), '\0'), value(size_t(vlen), '\0');
      if (clen > 0) env->GetByteArrayRegion(arr, coff, clen, reinterpret_cast<jbyte *>(&name[0]));
      if (vlen > 0) env->GetByteArrayRegion(arr, voff, vlen, reinterpret_cast<jbyte *>(&value[0]));
      DropLocal(env, arr);
      q->add_qualifiers(name);
      req->add_values(value);
      // Handing each cell back at once keeps the number of live local references small, unless
      // needResult holds the wrappers.
      releaseKeyValue(kv);
    }
  }
  return 0;
}

// ---- increment ---------------------------------------------------------------------

QuorJniIncrement::~QuorJniIncrement() { DropLocal(jniEnv, incObj); }

void QuorJniIncrement::encodeRowConstraintMsg(RowConstraint *msg) {
  jobject rcObj = jniEnv->GetObjectField(incObj, incFieldsInfo->rowConstraint);
  if (!rcObj) return;
  QuorJniRowConstraint rc(jniEnv, rcObj, false);
  rc.encodeRowConstraintMsg(msg);
  rc.releaseInternalReference();
}

// Besides filling the request this sets numColumns, which processResponse uses to check and size
// the answer, so it has to run first. A null delta array counts as zero columns.
void QuorJniIncrement::encodeIncDeltas(IncrementRequest *req) {
  JNIEnv *env = jniEnv;
  jlongArray arr = static_cast<jlongArray>(env->GetObjectField(incObj, incFieldsInfo->deltas));
  numColumns = arr ? env->GetArrayLength(arr) : 0;
  if (numColumns > 0) {
    std::vector<jlong> d(static_cast<size_t>(numColumns));
    env->GetLongArrayRegion(arr, 0, numColumns, d.data());
    for (jlong v : d) req->add_amount(v);
  }
  DropLocal(env, arr);
}

// Each call makes a new key that the caller must give back through releaseKey, unlike the put row,
// which caches its key.
StringRef *QuorJniIncrement::getKey() { return jniGetKey(jniEnv, incObj, incFieldsInfo->key); }
void QuorJniIncrement::releaseKey(StringRef *k) { jniReleaseKey(k); }

// Writes the new values and timestamp back to the Java object. A cell count that differs from the
// deltas sent returns -22 before anything is written. Failed cells do not stop the loop: the
// values are stored anyway, and the last non-zero status is returned, so statuses {0, 5, 0, 7}
// give 7.
int QuorJniIncrement::processResponse(IncrementResponse *resp) {
  JNIEnv *env = jniEnv;
  if (resp->cells_size() != numColumns) return -22;
  int result = 0;
  std::vector<jlong> vals(static_cast<size_t>(numColumns));
  for (int i = 0; i < numColumns; i++) {
    const auto &cell = resp->cells(i);
    if (cell.status() != 0) {
      GTRACE_ERROR(kFile, Module::JniCommon, "Error in increment operation for cell %lld", (long long)i);
      result = cell.status();
    }
    vals[size_t(i)] = cell.newvalue();
  }
  jlongArray arr = env->NewLongArray(numColumns);
  // The failed allocation has left a Java exception pending, so no further field is written.
  if (!arr) return -12;
  if (numColumns > 0) env->SetLongArrayRegion(arr, 0, numColumns, vals.data());
  env->SetObjectField(incObj, incFieldsInfo->newValues, arr);
  env->DeleteLocalRef(arr);
  env->SetLongField(incObj, incFieldsInfo->timestamp, resp->timestamp());
  return result;
}

// ---- result ----------------------------------------------------------------------------

QuorJniResult::~QuorJniResult() { DropLocal(jniEnv, resultObj); }

namespace {
jintArray IntArray(JNIEnv *env, const std::vector<int> &v) {
  jintArray a = env->NewIntArray(jsize(v.size()));
  if (a && !v.empty()) env->SetIntArrayRegion(a, 0, jsize(v.size()), reinterpret_cast<const jint *>(v.data()));
  return a;
}
// Takes over the caller's local reference and deletes it after storing. A null array, as a failed
// allocation gives, leaves the field as it was, and the pending exception tells Java.
void StoreArray(JNIEnv *env, jobject obj, jfieldID f, jobject arr) {
  if (!arr) return;
  env->SetObjectField(obj, f, arr);
  env->DeleteLocalRef(arr);
}
}  // namespace

// Copies the decoded lists into the Java result. The column offsets, column lengths and versions
// have one entry per column; the value offsets, value lengths and timestamps have one per cell.
// The byte buffer and the per-family arrays are left to the two callers.
int QuorJniResult::setResult(ParsedRow *prow) {
  JNIEnv *env = jniEnv;
  const ResultFieldsInfo *fi = resultFieldsInfo;
  size_t cols = prow->coff.size(), cells = prow->valoff.size();
  // Values without bytes (delete markers, external files) would leave the
  // lists unpaired and the offsets pointing at the wrong values.
  if (prow->clen.size() != cols || prow->versions.size() != cols || prow->vallen.size() != cells ||
      prow->ts.size() != cells) {
    GTRACE_ERROR(kFile, Module::JniCommon, "ExtractResult: row with unpaired cells and columns");
    return -22;
  }
  const uint64_t startMs = SlowOpStart();
  GTRACE_DEBUG(kFile, Module::JniCommon, "ExtractResult: Got row with #cells %lld, #columns %lld", (long long)cells,
               (long long)cols);
  StoreArray(env, resultObj, fi->columnOffsets, IntArray(env, prow->coff));
  StoreArray(env, resultObj, fi->columnLengths, IntArray(env, prow->clen));
  StoreArray(env, resultObj, fi->versions, IntArray(env, prow->versions));
  StoreArray(env, resultObj, fi->valueOffsets, IntArray(env, prow->valoff));
  StoreArray(env, resultObj, fi->valueLengths, IntArray(env, prow->vallen));
  jlongArray ts = env->NewLongArray(jsize(cells));
  if (ts && cells) env->SetLongArrayRegion(ts, 0, jsize(cells), reinterpret_cast<const jlong *>(prow->ts.data()));
  StoreArray(env, resultObj, fi->timestamps, ts);
  long long took;
  if (SlowOpTook(startMs, &took))
    GTRACE_ERROR(kFile, Module::JniCommon, "ExtractResult with #cells = %lld, #columns = %lld, took %lld ms",
                 (long long)cells, (long long)cols, took);
  return 0;
}

// Exposes a scanned row to Java without copying it. The data holds the key followed by the
// families' encoded bytes, and the direct buffer is a view of that memory, so it must stay valid
// while Java uses the result. Sizes are limited to INT_MAX because Java receives them as ints.
int QuorJniResult::parseScannedRow(ScannedRow &srow, RowColDecoder *) {
  JNIEnv *env = jniEnv;
  const ResultFieldsInfo *fi = resultFieldsInfo;
  size_t total = srow.keyLength + srow.rowLength;
  if (total > size_t(INT_MAX) || srow.families < 0) return -22;
  jobject buf = env->NewDirectByteBuffer(srow.data, jlong(total));
  if (!buf) return -12;
  StoreArray(env, resultObj, fi->bbuf, buf);
  env->SetIntField(resultObj, fi->bufSize, jint(total));
  env->SetIntField(resultObj, fi->keyLength, jint(srow.keyLength));
  std::vector<int> ids(static_cast<size_t>(srow.families)), per(static_cast<size_t>(srow.families));
  ParsedRow row;
  // The row is given the same address at which the Java buffer begins, so the decoded offsets can
  // be used as indexes into that buffer.
  row.Clear(srow.data);
  RowColDecoder dec(ParsedRowCallbacks());
  // Decoding starts after the key. With a 10-byte key and families of 30 and 20 bytes, the decoder
  // runs at offsets 10 and 40 and ends at the total of 60.
  size_t off = srow.keyLength;
  for (int i = 0; i < srow.families; i++) {
    int len = srow.fLengths[i];
    // off never passes total, so the subtraction cannot wrap. The sign test comes first because a
    // negative length would turn into a huge size_t.
    if (len < 0 || size_t(len) > total - off) return -22;
    size_t before = row.coff.size();
    if (dec.Decode(srow.data + off, size_t(len), &row) != 0) {
      GTRACE_ERROR(kFile, Module::JniCommon, "Decoder failed");
      return -22;
    }
    // The family's figure is the growth of the column list, so it counts columns and not the
    // values beneath them.
    per[size_t(i)] = int(row.coff.size() - before);
    ids[size_t(i)] = srow.fIds[i];
    off += size_t(len);
  }
  int err = setResult(&row);
  if (err) return err;
  StoreArray(env, resultObj, fi->cfIds, IntArray(env, ids));
  StoreArray(env, resultObj, fi->cellsPerFamily, IntArray(env, per));
  return 0;
}

// Does for a get response what parseScannedRow does for a scan. The row's bytes begin at its
// offset in the operation's buffer and hold families without a leading key, so keyLength is not
// written here. The Java buffer is a view into op->iov, not a copy, and depends on that memory
// staying in place.
int QuorJniResult::extractResult(const BatchedGetOp *op, const GetResponse::Row &grow, RowColDecoder *) {
  JNIEnv *env = jniEnv;
  const ResultFieldsInfo *fi = resultFieldsInfo;
  const char *base = static_cast<const char *>(op->iov.iov_base);
  size_t avail = op->iov.iov_len;
  // Both the row's offset and each family's length come from the response and are held to the
  // bytes actually in the buffer. Reducing avail by the offset makes the later checks relative to
  // the row's start.
  if (grow.offset() > avail) return -22;
  const char *first = base + grow.offset();
  avail -= grow.offset();
  int nf = grow.values_size();
  std::vector<int> ids(static_cast<size_t>(nf)), per(static_cast<size_t>(nf));
  ParsedRow row;
  row.Clear(first);
  RowColDecoder dec(ParsedRowCallbacks());
  size_t off = 0;
  for (int i = 0; i < nf; i++) {
    size_t len = grow.values(i).length();
    if (len > avail - off) return -22;
    size_t before = row.coff.size();
    if (dec.Decode(first + off, len, &row) != 0) {
      GTRACE_ERROR(kFile, Module::JniCommon, "Decoder failed");
      return -22;
    }
    ids[size_t(i)] = int(grow.values(i).id());
    per[size_t(i)] = int(row.coff.size() - before);
    off += len;
  }
  // The total is checked before it is narrowed to the jint that bufSize takes.
  if (off > size_t(INT_MAX)) return -22;
  int err = setResult(&row);
  if (err) return err;
  jobject buf = env->NewDirectByteBuffer(const_cast<char *>(first), jlong(off));
  if (!buf) return -12;
  StoreArray(env, resultObj, fi->bbuf, buf);
  env->SetIntField(resultObj, fi->bufSize, jint(off));
  StoreArray(env, resultObj, fi->cfIds, IntArray(env, ids));
  StoreArray(env, resultObj, fi->cellsPerFamily, IntArray(env, per));
  return 0;
}

// ---- get --------------------------------------------------------------------------------

QuorJniGet::~QuorJniGet() { DropLocal(jniEnv, getObj); }

void QuorJniGet::releaseInternalReference() {
  DropLocal(jniEnv, getObj);
  getObj = nullptr;
}

// Keeps the arena's address here, registers it, and publishes it in the Java object, where
// forgetArena later zeroes it.
void QuorJniGet::setAllocator(long a) {
  arena = a;
  RegisterArena(a);
  jniEnv->SetLongField(getObj, getFieldsInfo->arenaAddr, jlong(a));
}

// Cuts the Java objects loose from the arena: the address goes to zero, and a result that was
// handed out loses its buffer, offset arrays and sizes. Java then holds no view of memory that may
// be released. When no result was handed out, only the address is touched.
void QuorJniGet::forgetArena() {
  JNIEnv *env = jniEnv;
  if (!getObj) return;
  if (arena) env->SetLongField(getObj, getFieldsInfo->arenaAddr, jlong(0));
  if (!handedOut) return;
  jobject res = env->GetObjectField(getObj, getFieldsInfo->result);
  if (!res) return;
  const ResultFieldsInfo *fi = ResultFieldsInfo::GetInfo(env, res);
  for (jfieldID f : {fi->bbuf, fi->columnOffsets, fi->columnLengths, fi->versions, fi->valueOffsets,
                     fi->valueLengths, fi->timestamps, fi->cfIds, fi->cellsPerFamily})
    env->SetObjectField(res, f, nullptr);
  env->SetIntField(res, fi->bufSize, 0);
  env->SetIntField(res, fi->keyLength, 0);
  env->DeleteLocalRef(res);
}

// A null Java constraint still gives a wrapper, whose encodeRowConstraintMsg then adds nothing.
// The scan's version returns nullptr in that case, so their callers have different cases to
// handle.
ApiCommonRowConstraint *QuorJniGet::getRowConstraint() {
  return new QuorJniRowConstraint(jniEnv, jniEnv->GetObjectField(getObj, getFieldsInfo->rowConstraint), true);
}

void QuorJniGet::releaseRowConstraint(ApiCommonRowConstraint *rc) {
  QuorJniRowConstraint *r = static_cast<QuorJniRowConstraint *>(rc);
  if (!r) return;
  r->releaseInternalReference();
  delete r;
}

FilterMsg *QuorJniGet::getFilterMsg() { return jniGetFilterMsg(jniEnv, getObj, getFieldsInfo->filter); }
void QuorJniGet::releaseFilterMsg(FilterMsg *f) { delete f; }
StringRef *QuorJniGet::getKey() { return jniGetKey(jniEnv, getObj, getFieldsInfo->key); }
void QuorJniGet::releaseKey(StringRef *k) { jniReleaseKey(k); }

int QuorJniGet::setResult(const BatchedGetOp *op, const GetResponse::Row &row, RowColDecoder *decoder) {
  // Set before anything can fail, so forgetArena also clears a result that was filled only in
  // part.
  handedOut = true;
  jobject res = jniEnv->GetObjectField(getObj, getFieldsInfo->result);
  if (!res) return -22;
  // The wrapper takes over the local reference to the result, and its destructor drops it when
  // this method returns.
  QuorJniResult r(jniEnv, res, ResultFieldsInfo::GetInfo(jniEnv, res));
  return r.extractResult(op, row, decoder);
}

// ---- scan --------------------------------------------------------------------------------

QuorJniScan::~QuorJniScan() { DropLocal(jniEnv, scanObj); }

ApiCommonRowConstraint *QuorJniScan::getRowConstraint() {
  jobject rc = jniEnv->GetObjectField(scanObj, scanFieldsInfo->rowConstraint);
  // Without a constraint there is no wrapper, and releaseRowConstraint accepts that null.
  if (!rc) return nullptr;
  return new QuorJniRowConstraint(jniEnv, rc, true);
}

void QuorJniScan::releaseRowConstraint(ApiCommonRowConstraint *rc) {
  QuorJniRowConstraint *r = static_cast<QuorJniRowConstraint *>(rc);
  if (!r) return;
  r->releaseInternalReference();
  delete r;
}

FilterMsg *QuorJniScan::getFilterMsg() { return jniGetFilterMsg(jniEnv, scanObj, scanFieldsInfo->filter); }
void QuorJniScan::releaseFilterMsg(FilterMsg *f) { delete f; }
// An absent start or stop row comes back as an empty key, not as null, and it must still be
// released through the matching method.
StringRef *QuorJniScan::getStartKey() { return jniGetKey(jniEnv, scanObj, scanFieldsInfo->startRow); }
StringRef *QuorJniScan::getStopKey() { return jniGetKey(jniEnv, scanObj, scanFieldsInfo->stopRow); }
void QuorJniScan::releaseStartKey(StringRef *k) { jniReleaseKey(k); }
void QuorJniScan::releaseStopKey(StringRef *k) { jniReleaseKey(k); }
bool QuorJniScan::getShouldFlush() { return jniEnv->GetBooleanField(scanObj, scanFieldsInfo->shouldFlush); }
