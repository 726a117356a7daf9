// A Java scan (QuorScan), read once when the scanner is made.
#pragma once

#include <jni.h>

#include "fs/client/fileclient/cc/jni/jni_fieldsinfo.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"

// Presents a Java scan object to the table layer through the ApiCommonScan interface. The
// constructor only stores the environment, the object and the field table. The getters for the
// constraint, the filter and the two keys return pointers, which the caller gives back through the
// matching release method.
class QuorJniScan : public ApiCommonScan {
 public:
  QuorJniScan(JNIEnv *env, jobject obj, const quor::fs::ScanFieldsInfo *info)
      : jniEnv(env), scanObj(obj), scanFieldsInfo(info) {}
  ~QuorJniScan() override;
  ApiCommonRowConstraint *getRowConstraint() override;
  void releaseRowConstraint(ApiCommonRowConstraint *rc) override;
  quor::fs::FilterMsg *getFilterMsg() override;
  void releaseFilterMsg(quor::fs::FilterMsg *filter) override;
  quor::fs::StringRef *getStartKey() override;
  quor::fs::StringRef *getStopKey() override;
  void releaseStartKey(quor::fs::StringRef *key) override;
  void releaseStopKey(quor::fs::StringRef *key) override;
  bool getShouldFlush() override;

  JNIEnv *jniEnv;
  jobject scanObj;
  const quor::fs::ScanFieldsInfo *scanFieldsInfo;
};
