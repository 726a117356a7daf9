// One cell of a Java row mutation (QuorKeyValue).
#pragma once

#include <jni.h>

#include "fs/client/fileclient/cc/jni/jni_fieldsinfo.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"

// Owns its local reference to the Java cell. One thread.
class QuorJniKeyValue : public ApiCommonKeyValue {
 public:
  QuorJniKeyValue(JNIEnv *env, jobject obj, const quor::fs::KVFieldsInfo *info)
      : jniEnv(env), kvObj(obj), kvFieldsInfo(info) {}
  ~QuorJniKeyValue() override;
  void updateValue(const std::string &value) override;
  // Encodes the cell for a row of `type`. 0, or EINVAL when the cell's
  // arrays are missing or its offsets and lengths fall outside its array
  // (nothing of the cell is encoded then).
  int readKeyValue(int index, quor::fs::RowColEncoder *encoder, quor::fs::DBTimeRange *timeRange, char type);

  JNIEnv *jniEnv;
  jobject kvObj;
  const quor::fs::KVFieldsInfo *kvFieldsInfo;
};

namespace quor {
namespace fs {
// Checks a slice [off, off+len) of an array of `arrayLen` bytes.
inline bool SliceInArray(jint off, jint len, jsize arrayLen) {
  return off >= 0 && len >= 0 && off <= arrayLen && len <= arrayLen - off;
}
}  // namespace fs
}  // namespace quor
