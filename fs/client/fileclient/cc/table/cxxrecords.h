// Plain C++ implementations of the table record interfaces, for C++ callers
// of the table client (tests, benchmarks, C programs through wrappers): rows
// are held as cells of (family, qualifier, version, value) in the order the
// caller added them, gets and scans keep decoded results as strings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/tablerecords.h"

namespace quor {
namespace fs {

// One decoded cell of a result.
struct CxxCell {
  int family = 0;
  std::string qualifier;
  int64_t version = kRowColDefaultVersion;
  std::string value;
  bool operator==(const CxxCell &o) const {
    return family == o.family && qualifier == o.qualifier && version == o.version && value == o.value;
  }
};

// Decodes one family's encoding into cells (binary values only; other value
// types are skipped). 0, or -1 when the encoding is malformed.
int DecodeCxxCells(int family, const char *data, size_t len, std::vector<CxxCell> *out);

// One cell of a CxxPut, valid while the row lives.
class CxxKeyValue : public ApiCommonKeyValue {
 public:
  explicit CxxKeyValue(CxxCell *cell) : cell_(cell) {}
  void updateValue(const std::string &value) override { cell_->value = value; }

 private:
  CxxCell *cell_;
};

// A row or row mutation. Cells of one family with the same qualifier that
// were added one after another form one column with several values.
// Ownership: the table client deletes a row it buffered when the buffer is
// reset, so a row handed to a put is made with new and left alone by the
// caller once the put took it. Threading: one thread at a time.
class CxxPut : public ApiCommonPut {
 public:
  CxxPut(std::string key, char type = kRowPut, long timestamp = kRowColDefaultVersion)
      : key_(std::move(key)), type_(type), timestamp_(timestamp) {}
  // Adds a cell; for the delete types the value is ignored (a delete cell
  // with an empty qualifier deletes the whole family at `version`).
  CxxPut &Add(int family, std::string qualifier, std::string value, int64_t version = kRowColDefaultVersion);
  // Called with the flush's result by callBack (write-queue thread).
  std::function<void(int status, CxxPut *first)> onCallBack;
  // Counts of the reference calls, for callers that check the contract.
  int internalReleases = 0;
  int globalAcquires = 0;
  int status = 0;  // from setStatus
  ApiCommonPut *next = nullptr;
  void *env = nullptr;
  const std::string &key() const { return key_; }

  int readKeyValues(RowConstraint *constraint, AppendRequest *req) override;
  void setTimeStamp(long ts) override { timestamp_ = ts; }
  long getTimeStamp() override { return timestamp_; }
  char getType() override { return type_; }
  int getNumCells() override { return int(cells_.size()); }
  int getNumFamilies() override;
  int getRowSize() override;
  void getKey(StringRef *key) override;
  StringRef *getKey() override {
    keyRef_ = StringRef(key_.data(), key_.size());
    return &keyRef_;
  }
  void releaseKey() override {}
  int encodeRow(CompressedRow *crow, BulkLoadRow *brow, RowColEncoder *encoder, size_t start,
                size_t *counter) override;
  int encodeRow(RowColEncoder *encoder, TempBuf *buf, CheckAndPutRequest *req) override;
  void releaseInternalReference() override { internalReleases++; }
  void acquireGlobalReference() override { globalAcquires++; }
  void callBack(int st) override {
    if (onCallBack) onCallBack(st, this);
  }
  void setNext(ApiCommonPut *n) override { next = n; }
  void setStatus(int st) override { status = st; }
  ApiCommonKeyValue *getKeyValue(int index) override;
  void releaseKeyValue(ApiCommonKeyValue *) override {}
  void releaseAllKeyValues() override {}
  void setEnv(void *e) override { env = e; }

  // The cells after an append with results (updateValue of getKeyValue).
  std::vector<CxxCell> cells_;

 private:
  // Encodes the cells of one family through the encoder. 0 or EINVAL.
  int EncodeFamily(int family, RowColEncoder *encoder, DBTimeRange *range);
  std::vector<int> Families() const;

  std::string key_;
  char type_;
  long timestamp_;
  StringRef keyRef_;
  std::vector<std::unique_ptr<CxxKeyValue>> kvs_;
  std::vector<size_t> appendOrder_;  // request value i is cell appendOrder_[i]
};

// A constraint: versions in [minTs, maxTs), up to maxVersions, of the given
// (family, qualifier) pairs (an empty qualifier: the whole family; no pair:
// every family).
class CxxRowConstraint : public ApiCommonRowConstraint {
 public:
  CxxRowConstraint() : ApiCommonRowConstraint(false) {}
  void encodeRowConstraintMsg(RowConstraint *msg) override;
  int64_t minTs = 0;
  int64_t maxTs = INT64_MAX;
  int maxVersions = 1;
  std::vector<std::pair<int, std::string>> columns;
};

// One row to read; the decoded cells land in `cells` and `found`.
class CxxGet : public ApiCommonGet {
 public:
  explicit CxxGet(std::string key) : key_(std::move(key)) {}
  void setAllocator(long arena) override { allocator = arena; }
  ApiCommonRowConstraint *getRowConstraint() override { return &constraint; }
  void releaseRowConstraint(ApiCommonRowConstraint *) override {}
  FilterMsg *getFilterMsg() override { return filter; }
  void releaseFilterMsg(FilterMsg *) override { filterReleases++; }
  StringRef *getKey() override {
    keyRef_ = StringRef(key_.data(), key_.size());
    return &keyRef_;
  }
  void releaseKey(StringRef *) override {}
  int setResult(const BatchedGetOp *op, const GetResponse::Row &row, RowColDecoder *decoder) override;

  CxxRowConstraint constraint;
  FilterMsg *filter = nullptr;  // not owned
  long allocator = 0;           // the Arena* of the call, when this get was first
  int filterReleases = 0;
  bool found = false;
  std::vector<CxxCell> cells;

 private:
  std::string key_;
  StringRef keyRef_;
};

// A scan of [start, stop) (an empty stop: to the end).
class CxxScan : public ApiCommonScan {
 public:
  CxxScan(std::string start, std::string stop) : start_(std::move(start)), stop_(std::move(stop)) {}
  ApiCommonRowConstraint *getRowConstraint() override { return constraint; }
  void releaseRowConstraint(ApiCommonRowConstraint *) override { constraintReleases++; }
  FilterMsg *getFilterMsg() override { return filter; }
  void releaseFilterMsg(FilterMsg *) override { filterReleases++; }
  StringRef *getStartKey() override {
    startRef_ = StringRef(start_.data(), start_.size());
    return &startRef_;
  }
  StringRef *getStopKey() override {
    stopRef_ = StringRef(stop_.data(), stop_.size());
    return &stopRef_;
  }
  void releaseStartKey(StringRef *) override {}
  void releaseStopKey(StringRef *) override {}
  bool getShouldFlush() override { return shouldFlush; }

  CxxRowConstraint *constraint = nullptr;  // not owned; null: none
  FilterMsg *filter = nullptr;             // not owned
  bool shouldFlush = false;
  int constraintReleases = 0;
  int filterReleases = 0;

 private:
  std::string start_, stop_;
  StringRef startRef_, stopRef_;
};

// One scanned row, decoded.
class CxxResult : public ApiCommonResult {
 public:
  int parseScannedRow(ScannedRow &row, RowColDecoder *decoder) override;
  std::string key;
  std::vector<CxxCell> cells;
};

// Counters of one row: amounts per (family, qualifier); the new values land
// in `newValues` in the same order.
class CxxIncrement : public ApiCommonIncrement {
 public:
  explicit CxxIncrement(std::string key) : key_(std::move(key)) {}
  CxxIncrement &Add(int family, std::string qualifier, int64_t amount);
  void encodeRowConstraintMsg(RowConstraint *msg) override;
  int getNumColumns() override { return int(amounts_.size()); }
  void encodeIncDeltas(IncrementRequest *req) override;
  StringRef *getKey() override {
    keyRef_ = StringRef(key_.data(), key_.size());
    return &keyRef_;
  }
  void releaseKey(StringRef *) override {}
  int processResponse(IncrementResponse *resp) override;

  std::vector<int64_t> newValues;
  int64_t timestamp = 0;

 private:
  struct Amount {
    int family;
    std::string qualifier;
    int64_t amount;
  };
  std::string key_;
  StringRef keyRef_;
  std::vector<Amount> amounts_;
  std::vector<size_t> order_;  // request amount i is amounts_[order_[i]]
};

}  // namespace fs
}  // namespace quor
