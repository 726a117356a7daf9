// A Java get (QuorGet): key, constraint and filter read on demand; found
// rows are written into its QuorResult as a direct buffer over the reply.
#pragma once

#include <jni.h>

#include "fs/client/fileclient/cc/jni/jni_fieldsinfo.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"

class QuorJniGet : public ApiCommonGet {
 public:
  QuorJniGet(JNIEnv *env, jobject obj, const quor::fs::GetFieldsInfo *info)
      : jniEnv(env), getObj(obj), getFieldsInfo(info) {}
  ~QuorJniGet() override;
  // Records the arena as handed to Java (see FreeArena) and writes arenaAddr.
  void setAllocator(long arena) override;
  ApiCommonRowConstraint *getRowConstraint() override;
  void releaseRowConstraint(ApiCommonRowConstraint *rc) override;
  quor::fs::FilterMsg *getFilterMsg() override;
  void releaseFilterMsg(quor::fs::FilterMsg *filter) override;
  quor::fs::StringRef *getKey() override;
  void releaseKey(quor::fs::StringRef *key) override;
  int setResult(const quor::fs::BatchedGetOp *op, const quor::fs::GetResponse::Row &row,
                quor::fs::RowColDecoder *decoder) override;
  void releaseInternalReference();
  // After a failed call, whose arena is gone: empties the result that
  // setResult filled (its buffer pointed into the arena) and clears
  // arenaAddr, so Java holds no address of freed memory. REQUIRES: the get
  // object still referenced (before releaseInternalReference).
  void forgetArena();

  JNIEnv *jniEnv;
  jobject getObj;
  const quor::fs::GetFieldsInfo *getFieldsInfo;
  long arena = 0;  // the arena this get received, 0 if none
  bool handedOut = false;  // setResult was called for this get
};
