// Row constraint of a Java get, scan or increment.
#pragma once

#include <jni.h>

#include "fs/client/fileclient/cc/table/tablerecords.h"

// Owns its local reference to the Java QuorRowConstraint (dropped by the
// destructor unless released first). One thread.
class QuorJniRowConstraint : public ApiCommonRowConstraint {
 public:
  QuorJniRowConstraint(JNIEnv *env, jobject obj, bool setMaxVersions)
      : ApiCommonRowConstraint(setMaxVersions), jniEnv(env), rowConstraintObj(obj) {}
  ~QuorJniRowConstraint() override;
  // Counts that reach beyond the Java arrays stop the encoding at the last
  // complete family (the interface has no error result).
  void encodeRowConstraintMsg(quor::fs::RowConstraint *msg) override;
  void releaseInternalReference();

  JNIEnv *jniEnv;
  jobject rowConstraintObj;
};
