// A Java increment (QuorIncrement): constraint, deltas and new values.
#pragma once

#include <jni.h>

#include "fs/client/fileclient/cc/jni/jni_fieldsinfo.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"

// Holds a local reference to the Java object (dropped by the destructor
// unless cleared first). One thread.
class QuorJniIncrement : public ApiCommonIncrement {
 public:
  QuorJniIncrement(JNIEnv *env, jobject obj, const quor::fs::IncFieldsInfo *info)
      : jniEnv(env), incObj(obj), incFieldsInfo(info) {}
  ~QuorJniIncrement() override;
  void encodeRowConstraintMsg(quor::fs::RowConstraint *msg) override;
  int getNumColumns() override { return numColumns; }
  void encodeIncDeltas(quor::fs::IncrementRequest *req) override;
  quor::fs::StringRef *getKey() override;
  void releaseKey(quor::fs::StringRef *key) override;
  int processResponse(quor::fs::IncrementResponse *resp) override;

  JNIEnv *jniEnv;
  jobject incObj;
  const quor::fs::IncFieldsInfo *incFieldsInfo;
  int numColumns = 0;
};
