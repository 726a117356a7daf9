// A Java row mutation (QuorPut) as a table row: puts, deletes, appends,
// check-and-put and bulk-load rows. Cells are read from Java when encoded.
//
// Ownership: owns its cell adapters and its key copy. A buffered row is
// handed to the put layer, which takes a global reference and, from then
// on, uses the row on its flushing thread after setEnv; every JNI call
// uses the environment of the thread it runs on (setEnv before any).
#pragma once

#include <jni.h>

#include <vector>

#include "fs/client/fileclient/cc/jni/jni_fieldsinfo.h"
#include "fs/client/fileclient/cc/jni/quor_jni_kv.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"

class QuorJniPut : public ApiCommonPut {
 public:
  QuorJniPut(JNIEnv *env, jobject obj, const quor::fs::PutFieldsInfo *info, bool needRes)
      : jniEnv(env), putObj(obj), putFieldsInfo(info) {
    needResult = needRes;
  }
  ~QuorJniPut() override;

  int readKeyValues(quor::fs::RowConstraint *rc, quor::fs::AppendRequest *req) override;
  void setTimeStamp(long ts) override;
  long getTimeStamp() override;
  char getType() override;
  int getNumCells() override;
  int getNumFamilies() override;
  int getRowSize() override;
  void getKey(quor::fs::StringRef *key) override;
  quor::fs::StringRef *getKey() override;
  void releaseKey() override;
  int encodeRow(quor::fs::CompressedRow *crow, quor::fs::BulkLoadRow *brow, quor::fs::RowColEncoder *encoder,
                size_t start, size_t *counter) override;
  int encodeRow(quor::fs::RowColEncoder *encoder, quor::fs::TempBuf *buf, quor::fs::CheckAndPutRequest *req) override;
  void releaseInternalReference() override;
  void acquireGlobalReference() override;
  void callBack(int status) override;
  void setNext(ApiCommonPut *next) override;
  void setStatus(int status) override;
  ApiCommonKeyValue *getKeyValue(int index) override;
  void releaseKeyValue(ApiCommonKeyValue *kv) override;
  void releaseAllKeyValues() override;
  void setEnv(void *env) override;

  // Copies the key into buf (of bufLen bytes); the key's length, or -1
  // when it does not fit (nothing copied).
  int copyKey(char *buf, size_t bufLen);

  // Checks the whole row in the calling thread before it is admitted: the
  // family arrays hold numFamilies entries, the counted cells exist and
  // every slice lies inside its array. 0, or EINVAL (traced) with nothing
  // changed; the encoder that later runs on a flushing thread then meets no
  // bad cell. After a successful check getRowSize and getNumCells give what
  // was measured, not the record's rowTotalBytes and numCells, so buffers
  // are sized by what the arrays hold; a row whose encoding could pass
  // 2^31 bytes is EINVAL.
  int CheckRow();

  JNIEnv *jniEnv;
  jobject putObj;
  const quor::fs::PutFieldsInfo *putFieldsInfo;
  jobjectArray keyvalArray = nullptr;
  std::vector<QuorJniKeyValue *> quorKeyValues;
  quor::fs::StringRef *key = nullptr;
  int totalKeyValues = 0;
  bool globalRef = false;

 private:
  bool checked_ = false;  // CheckRow passed: the two below stand
  int checkedBytes_ = 0;
  int checkedCells_ = 0;
  // The row's families and per-family cell counts, checked against
  // numFamilies; false (traced) when an array is missing or too short.
  bool ReadFamilies(std::vector<jint> *families, std::vector<jint> *counts);
  // Encodes `count` cells from *pos. 0 or EINVAL.
  int EncodeCells(int count, int *pos, quor::fs::RowColEncoder *encoder, quor::fs::DBTimeRange *range);
};
