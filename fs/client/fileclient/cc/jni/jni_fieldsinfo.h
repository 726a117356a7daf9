// Field ids of the Java table records, one process-wide instance per record
// class, built from the class of the first object passed and never freed.
// GetInfo may run on any thread: the first call builds under
// clientInitMutex, later ones read without a lock. A field that the class
// lacks leaves its id null (and the lookup's error cleared); the record
// classes must match these names and types.
#pragma once

#include <jni.h>

namespace quor {
namespace fs {

struct KVFieldsInfo {
  jfieldID serializedKeyValue, columnOff, valueOff, columnLen, valueLen, value, qualifier, firstCell, lastCell,
      deleteColumn, timestamp;
  static const KVFieldsInfo *GetInfo(JNIEnv *env, jobject obj);
};

struct PutFieldsInfo {
  jfieldID key, families, cellsPerFamily, rowTotalBytes, numFamilies, numCells, status, type, rowTimeStamp, next,
      keyvals;
  static const PutFieldsInfo *GetInfo(JNIEnv *env, jobject obj);
};

struct GetFieldsInfo {
  jfieldID rowConstraint, result, arenaAddr, filter, key;
  static const GetFieldsInfo *GetInfo(JNIEnv *env, jobject obj);
};

struct ResultFieldsInfo {
  jfieldID bufSize, keyLength, columnOffsets, columnLengths, timestamps, valueOffsets, valueLengths, cfIds,
      cellsPerFamily, versions, bbuf;
  static const ResultFieldsInfo *GetInfo(JNIEnv *env, jobject obj);
};

struct ScanFieldsInfo {
  jfieldID rowConstraint, batch, caching, stopRow, filter, shouldFlush, startRow;
  static const ScanFieldsInfo *GetInfo(JNIEnv *env, jobject obj);
};

struct RCFieldsInfo {
  jfieldID families, columnsPerFamily, columns, numFamilies, numColumns, minStamp, maxStamp, maxVersions;
  static const RCFieldsInfo *GetInfo(JNIEnv *env, jobject obj);
};

struct IncFieldsInfo {
  jfieldID rowConstraint, deltas, newValues, timestamp, key;
  static const IncFieldsInfo *GetInfo(JNIEnv *env, jobject obj);
};

}  // namespace fs
}  // namespace quor
