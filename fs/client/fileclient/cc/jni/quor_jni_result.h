// A Java QuorResult filled from one row without copying its bytes: bbuf is
// a direct buffer over the native row, the arrays give offsets into it.
#pragma once

#include <jni.h>

#include "fs/client/fileclient/cc/jni/jni_fieldsinfo.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"

class QuorJniResult : public ApiCommonResult {
 public:
  QuorJniResult(JNIEnv *env, jobject obj, const quor::fs::ResultFieldsInfo *info)
      : jniEnv(env), resultFieldsInfo(info), resultObj(obj) {}
  ~QuorJniResult() override;
  int parseScannedRow(quor::fs::ScannedRow &row, quor::fs::RowColDecoder *decoder) override;
  // Writes the column and value arrays; -22 when the lists do not pair up.
  int setResult(quor::fs::ParsedRow *prow);
  int extractResult(const quor::fs::BatchedGetOp *op, const quor::fs::GetResponse::Row &row,
                    quor::fs::RowColDecoder *decoder);

  JNIEnv *jniEnv;
  const quor::fs::ResultFieldsInfo *resultFieldsInfo;
  jobject resultObj;
};
