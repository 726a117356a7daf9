// The record interfaces through which the table client reads its callers'
// rows, gets, scans, results, cells, constraints and increments, and the
// small records that cross the same boundary: scanned and parsed rows, the
// temporary encoding buffer, the bulk-load row. A language binding
// implements the interfaces over its own objects; the table client never
// sees those objects. The virtual slot order of every interface is fixed:
// do not reorder, insert or remove a virtual function.
//
// Threading: an object of these interfaces is used by one thread at a time
// (the calling thread during a call; for a buffered row, the thread that
// flushes its buffer, which hands the row its environment with setEnv).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/common/rowfmt/rowcoldecoder.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/proto/protowrap.h"
#include "fs/server/db/stringref.h"

namespace quor {
namespace fs {

struct BatchedGetOp;
struct BulkLoadRow;

// Row types (ApiCommonPut::getType). Bit 0x10 marks the delete types: a row
// of such a type without cells is still sent, any other row without cells
// is skipped.
enum TableRowType : char {
  kRowPut = 0,          // cells of the first form; the only type append takes
  kRowPutCallback = 1,  // cells of the second form; completed by callBack
  kRowDeleteRow = 17,   // whole-row delete: no cells, flag + timestamp
  kRowDeleteRow2 = 18,
  kRowDelete = 20,   // delete, first cell form
  kRowDelete2 = 24,  // delete, second cell form
};
constexpr char kRowDeleteBit = 0x10;
inline bool IsDeleteType(char type) { return (type & kRowDeleteBit) != 0; }
inline bool IsWholeRowDelete(char type) { return type == kRowDeleteRow || type == kRowDeleteRow2; }

// One row handed out by the scanner. `data` points into the scanner's row
// buffer and `fIds` / `fLengths` into its arena: valid until the scanner's
// next step.
struct ScannedRow {
  size_t keyLength = 0;
  size_t rowLength = 0;  // sum of fLengths
  char *data = nullptr;  // key, then the families' encodings in fIds order
  int *fIds = nullptr;
  int *fLengths = nullptr;
  int families = 0;
};

// One decoded row as offsets from `baseAddr`. Owned by whoever decodes.
struct ParsedRow {
  const char *baseAddr = nullptr;
  std::vector<int> coff, clen;      // per column: name offset and length
  std::vector<int> valoff, vallen;  // per binary value
  std::vector<int64_t> ts;          // per value: its version
  std::vector<int> versions;        // per column: number of values
  int currentVersions = 0;

  void Clear(const char *base) {
    baseAddr = base;
    coff.clear();
    clen.clear();
    valoff.clear();
    vallen.clear();
    ts.clear();
    versions.clear();
    currentVersions = 0;
  }
};

// The decoding callbacks of gets and scans; `arg` is a ParsedRow*.
void ParseColumn(void *arg, const char *name, size_t nameLen);
void ParseVal(void *arg, int64_t version, bool isLast);
void ParseBin(void *arg, const char *bytes, size_t length);
// The callback table with the three above; delete, delete-exact and
// external-file values do nothing of their own but still count as values.
// Static storage, never freed.
const RowColDecoder::TokenCallbacks *ParsedRowCallbacks();

// A caller-owned output buffer of the encoder (check-and-put).
struct TempBuf {
  char *buffer = nullptr;
  size_t len = 0;  // capacity
  size_t off = 0;  // bytes written
  bool overflow = false;  // a copy would have passed `len` and was dropped
};
// Encoder output callback (arg = TempBuf*): appends n bytes, or, when they
// would pass the capacity, traces an ERROR, writes nothing and marks the
// buffer overflowed so that its owner fails instead of sending a short row.
void CopyTempBytes(void *arg, const char *bytes, size_t n);

// Smallest and largest cell version of a family.
struct DBTimeRange {
  int64_t mints_ = INT64_MAX;
  int64_t maxts_ = INT64_MIN;
};

// One row for the bulk loader. `key` and each family's `data` are set by
// the caller; ParseRow fills nFam and each family's id, len and timeRange.
struct BulkLoadRow {
  static constexpr int kMaxFamilies = 64;
  struct FamilyInfo {
    int id = 0;
    int len = 0;
    StringRef data;
    DBTimeRange timeRange;
  };
  StringRef key;
  int nFam = 0;
  FamilyInfo famInfos[kMaxFamilies];
};

}  // namespace fs
}  // namespace quor

class ApiCommonKeyValue;
class ApiCommonRowConstraint;

// A row or row mutation. Slots 0..22 in this order.
class ApiCommonPut {
 public:
  virtual ~ApiCommonPut() {}
  // 2: append: fills the request's values and the constraint's qualifiers.
  virtual int readKeyValues(quor::fs::RowConstraint *constraint, quor::fs::AppendRequest *req) = 0;
  virtual void setTimeStamp(long ts) = 0;  // 3
  virtual long getTimeStamp() = 0;         // 4
  virtual char getType() = 0;              // 5
  virtual int getNumCells() = 0;           // 6
  virtual int getNumFamilies() = 0;        // 7
  // 8: the row's size in bytes as the implementation counts it; the table
  // client's estimate (RowSizeEstimate) must cover the encoded row.
  virtual int getRowSize() = 0;
  // 9: a new[] copy of the key into *key; the caller frees it with delete[].
  virtual void getKey(quor::fs::StringRef *key) = 0;
  // 10: the key, valid until releaseKey.
  virtual quor::fs::StringRef *getKey() = 0;
  virtual void releaseKey() = 0;  // 11
  // 12: encodes the families through `encoder` (whose output callback
  // advances *counter); a put appends a FamilyValueIndex per family with
  // cells to crow->families, a bulk load (crow null) fills brow. 0 or EINVAL.
  virtual int encodeRow(quor::fs::CompressedRow *crow, quor::fs::BulkLoadRow *brow,
                        quor::fs::RowColEncoder *encoder, size_t start, size_t *counter) = 0;
  // 13: check-and-put: encodes into `buf` through CopyTempBytes and appends
  // a FamilyValueIndex per family to req->putFamilies. 0 or nonzero.
  virtual int encodeRow(quor::fs::RowColEncoder *encoder, quor::fs::TempBuf *buf,
                        quor::fs::CheckAndPutRequest *req) = 0;
  virtual void releaseInternalReference() = 0;  // 14
  virtual void acquireGlobalReference() = 0;    // 15
  // 16: on the first type-1 row of a flushed buffer, with the flush's result;
  // the others are chained through setNext.
  virtual void callBack(int status) = 0;
  virtual void setNext(ApiCommonPut *next) = 0;  // 17
  virtual void setStatus(int status) = 0;        // 18
  virtual ApiCommonKeyValue *getKeyValue(int index) = 0;        // 19
  virtual void releaseKeyValue(ApiCommonKeyValue *kv) = 0;      // 20
  virtual void releaseAllKeyValues() = 0;                       // 21
  virtual void setEnv(void *env) = 0;                           // 22

  void setNeedResult(bool v) { needResult = v; }
  bool needResult = false;
};

// One row to read.
class ApiCommonGet {
 public:
  virtual ~ApiCommonGet() {}
  // 2: on the first get of a call only: the arena (an Arena*) that holds the
  // call's row data; the caller's after a successful call.
  virtual void setAllocator(long arena) = 0;
  virtual ApiCommonRowConstraint *getRowConstraint() = 0;              // 3, never null
  virtual void releaseRowConstraint(ApiCommonRowConstraint *rc) = 0;   // 4
  virtual quor::fs::FilterMsg *getFilterMsg() = 0;                     // 5, may be null
  virtual void releaseFilterMsg(quor::fs::FilterMsg *filter) = 0;      // 6, also for null
  virtual quor::fs::StringRef *getKey() = 0;                           // 7
  virtual void releaseKey(quor::fs::StringRef *key) = 0;               // 8
  // 9: for each row with row_status 0. 0 or an error that ends the get.
  virtual int setResult(const quor::fs::BatchedGetOp *op, const quor::fs::GetResponse::Row &row,
                        quor::fs::RowColDecoder *decoder) = 0;
};

// A scan to open; every operation is called once, when the scanner is made.
class ApiCommonScan {
 public:
  virtual ~ApiCommonScan() {}
  virtual ApiCommonRowConstraint *getRowConstraint() = 0;             // 2, may be null
  virtual void releaseRowConstraint(ApiCommonRowConstraint *rc) = 0;  // 3, non-null only
  virtual quor::fs::FilterMsg *getFilterMsg() = 0;                    // 4, may be null
  virtual void releaseFilterMsg(quor::fs::FilterMsg *filter) = 0;     // 5, always
  virtual quor::fs::StringRef *getStartKey() = 0;                     // 6
  virtual quor::fs::StringRef *getStopKey() = 0;                      // 7, empty: no bound
  virtual void releaseStartKey(quor::fs::StringRef *key) = 0;         // 8
  virtual void releaseStopKey(quor::fs::StringRef *key) = 0;          // 9
  virtual bool getShouldFlush() = 0;                                  // 10
};

// One scanned row to fill.
class ApiCommonResult {
 public:
  virtual ~ApiCommonResult() {}
  // 2: 0, or an error that stops the scan step at this row.
  virtual int parseScannedRow(quor::fs::ScannedRow &row, quor::fs::RowColDecoder *decoder) = 0;
};

// One cell.
class ApiCommonKeyValue {
 public:
  virtual ~ApiCommonKeyValue() {}
  virtual void updateValue(const std::string &value) = 0;  // 2: append with results
};

class ApiCommonRowConstraint {
 public:
  explicit ApiCommonRowConstraint(bool setMaxVersions) : setMaxVersions(setMaxVersions) {}
  virtual ~ApiCommonRowConstraint() {}
  virtual void encodeRowConstraintMsg(quor::fs::RowConstraint *msg) = 0;  // 2
  bool setMaxVersions;
};

// One row's counters.
class ApiCommonIncrement {
 public:
  virtual ~ApiCommonIncrement() {}
  virtual void encodeRowConstraintMsg(quor::fs::RowConstraint *msg) = 0;    // 2
  virtual int getNumColumns() = 0;                                          // 3
  virtual void encodeIncDeltas(quor::fs::IncrementRequest *req) = 0;        // 4
  virtual quor::fs::StringRef *getKey() = 0;                                // 5
  virtual void releaseKey(quor::fs::StringRef *key) = 0;                    // 6
  virtual int processResponse(quor::fs::IncrementResponse *resp) = 0;       // 7
};

namespace quor {
namespace fs {

// The admission size estimate of a row: getRowSize + 15 per cell (a value's
// type, version and widest length prefix, a column's name length) + 1 per
// family. Negative counts count as 0.
size_t RowSizeEstimate(ApiCommonPut *row);

// Turns one row into its wire form: for a put (crow set) the row's delete
// flag, timestamp and families; for a bulk load (brow set) its family
// records. The caller owns the encoder and its output callback. 0 or the
// row's encodeRow result. Releases the row's internal reference after
// encoding, except for type-1 rows (released after their callBack).
int ParseRow(ApiCommonPut *row, CompressedRow *crow, BulkLoadRow *brow, RowColEncoder *encoder, size_t start,
             size_t *counter);

}  // namespace fs
}  // namespace quor
