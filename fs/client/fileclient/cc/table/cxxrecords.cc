// Plain C++ implementations of the table record interfaces.
#include "fs/client/fileclient/cc/table/cxxrecords.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/table/batchedget.h"

namespace quor {
namespace fs {

namespace {

// Indexes of `families` grouped by family in the order each family first
// appears, stable within a family: the order in which values must follow
// the constraint's qualifiers, which are grouped that way.
template <typename T, typename F>
std::vector<size_t> GroupedByFamily(const std::vector<T> &items, F familyOf) {
  // Both passes are linear scans, so this suits short lists. Families 2, 1, 2 give seen = {2, 1}
  // and order = {0, 2, 1}.
  std::vector<int> seen;
  for (const T &it : items)
    if (std::find(seen.begin(), seen.end(), familyOf(it)) == seen.end()) seen.push_back(familyOf(it));
  std::vector<size_t> order;
  for (int f : seen)
    for (size_t i = 0; i < items.size(); i++)
      if (familyOf(items[i]) == f) order.push_back(i);
  return order;
}

// Decoder state carried through the callbacks' void pointer. The column and version stay set until
// replaced, so several values can follow one column name.
struct CellCollector {
  int family;
  std::vector<CxxCell> *out;
  std::string column;
  int64_t version = 0;
};

void CollectColumn(void *arg, const char *name, size_t len) { static_cast<CellCollector *>(arg)->column.assign(name, len); }
void CollectValue(void *arg, int64_t version, bool) { static_cast<CellCollector *>(arg)->version = version; }
// Completes a cell from the latest column and version. The bytes are copied, so the cell does not
// depend on the decoded buffer.
void CollectBinary(void *arg, const char *bytes, size_t len) {
  CellCollector *c = static_cast<CellCollector *>(arg);
  CxxCell cell;
  cell.family = c->family;
  cell.qualifier = c->column;
  cell.version = c->version;
  cell.value.assign(bytes, len);
  c->out->push_back(std::move(cell));
}
const RowColDecoder::TokenCallbacks kCollect = {CollectColumn, CollectValue, nullptr, nullptr, CollectBinary, nullptr};

}  // namespace

// Appends to *out without clearing it, which lets callers decode a row one family at a time. On an
// error, cells decoded before it stay in *out.
int DecodeCxxCells(int family, const char *data, size_t len, std::vector<CxxCell> *out) {
  CellCollector c{family, out, std::string(), 0};
  RowColDecoder d(&kCollect);
  return d.Decode(data, len, &c);
}

CxxPut &CxxPut::Add(int family, std::string qualifier, std::string value, int64_t version) {
  CxxCell c;
  c.family = family;
  c.qualifier = std::move(qualifier);
  c.value = std::move(value);
  c.version = version;
  cells_.push_back(std::move(c));
  return *this;
}

// First-appearance order; both encodeRow overloads write the families in this order, and
// getNumFamilies counts the same list.
std::vector<int> CxxPut::Families() const {
  std::vector<int> fams;
  for (const CxxCell &c : cells_) {
    bool seen = false;
    for (int f : fams) seen = seen || f == c.family;
    if (!seen) fams.push_back(c.family);
  }
  return fams;
}

int CxxPut::getNumFamilies() { return int(Families().size()); }

// Counts key, qualifier and value bytes only, without versions or encoding overhead. A 3-byte key
// with a 2-byte qualifier and a 5-byte value gives 10, or 5 for a delete type, whose values are
// not sent.
int CxxPut::getRowSize() {
  size_t n = key_.size();
  for (const CxxCell &c : cells_) n += c.qualifier.size() + (IsDeleteType(type_) ? 0 : c.value.size());
  return n > size_t(INT32_MAX) ? INT32_MAX : int(n);
}

// The copy is made with new[], so it must be released with delete[]. The extra byte is not
// written: the length bounds the key, not a terminator.
void CxxPut::getKey(StringRef *key) {
  char *copy = new char[key_.size() + 1];
  memcpy(copy, key_.data(), key_.size());
  *key = StringRef(copy, key_.size());
}

// Encodes the cells of one family in the order they were added. Only explicit versions widen
// *range; cells with the default version leave it as it was.
int CxxPut::EncodeFamily(int family, RowColEncoder *encoder, DBTimeRange *range) {
  encoder->Reset();
  const bool del = IsDeleteType(type_);
  for (size_t i = 0; i < cells_.size(); i++) {
    const CxxCell &c = cells_[i];
    if (c.family != family) continue;
    if (c.version != kRowColDefaultVersion) {
      if (c.version < range->mints_) range->mints_ = c.version;
      if (c.version > range->maxts_) range->maxts_ = c.version;
    }
    // A delete without a qualifier becomes a row delete for this family, with no column or value
    // of its own.
    if (del && c.qualifier.empty()) {
      if (encoder->BuildRowDelete(c.version) != 0) return EINVAL;
      continue;
    }
    // A column is the run of cells of this family with the same qualifier.
    size_t prev = i;
    // Neighbours are looked up within the family, skipping cells of others. For (1,a), (2,x),
    // (1,a), (1,b), family 1 writes column a once with two values, the second marked last, then
    // column b.
    bool newColumn = true;
    for (size_t j = i; j-- > 0;)
      if (cells_[j].family == family) {
        prev = j;
        break;
      }
    if (prev != i && cells_[prev].qualifier == c.qualifier) newColumn = false;
    bool last = true;
    for (size_t j = i + 1; j < cells_.size(); j++)
      if (cells_[j].family == family) {
        last = cells_[j].qualifier != c.qualifier;
        break;
      }
    if (newColumn && encoder->PutColumn(c.qualifier.data(), c.qualifier.size()) != 0) return EINVAL;
    if (encoder->PutValue(c.version, last) != 0) return EINVAL;
    int r = del ? encoder->PutDelete() : encoder->PutBinary(c.value.data(), c.value.size());
    if (r != 0) return EINVAL;
  }
  return 0;
}

// The encoder must already be set up so that its output advances *counter: each family's length is
// the counter's growth across EncodeFamily. With crow given, brow only has its family count reset.
int CxxPut::encodeRow(CompressedRow *crow, BulkLoadRow *brow, RowColEncoder *encoder, size_t, size_t *counter) {
  if (brow) brow->nFam = 0;
  for (int f : Families()) {
    size_t before = *counter;
    DBTimeRange range;
    int err = EncodeFamily(f, encoder, &range);
    if (err) return err;
    size_t len = *counter - before;
    if (crow) {
      FamilyValueIndex *fv = crow->add_families();
      fv->set_id(f);
      fv->set_length(uint32_t(len));
    } else if (brow) {
      if (brow->nFam >= BulkLoadRow::kMaxFamilies) return EINVAL;
      BulkLoadRow::FamilyInfo &fi = brow->famInfos[brow->nFam++];
      fi.id = f;
      fi.len = int(len);
      fi.timeRange = range;
    }
  }
  return 0;
}

// Unlike the other overload, this one points the encoder at buf itself and takes lengths from
// buf->off. Overflow is checked after each family, before its length is recorded in the request.
int CxxPut::encodeRow(RowColEncoder *encoder, TempBuf *buf, CheckAndPutRequest *req) {
  encoder->Init(CopyTempBytes, buf);
  for (int f : Families()) {
    size_t before = buf->off;
    DBTimeRange range;
    if (EncodeFamily(f, encoder, &range) != 0 || buf->overflow) return EINVAL;
    FamilyValueIndex *fv = req->add_putfamilies();
    fv->set_id(f);
    fv->set_length(uint32_t(buf->off - before));
  }
  return 0;
}

int CxxPut::readKeyValues(RowConstraint *constraint, AppendRequest *req) {
  // Values go out family by family, as the constraint lists the columns;
  // appendOrder_ maps each value back to its cell for the new values.
  appendOrder_ = GroupedByFamily(cells_, [](const CxxCell &c) { return c.family; });
  for (size_t i : appendOrder_) {
    const CxxCell &c = cells_[i];
    Qualifier *q = nullptr;
    for (int k = 0; k < constraint->qualifiers_size(); k++)
      if (constraint->qualifiers(k).family() == c.family) q = constraint->mutable_qualifiers(k);
    if (!q) {
      q = constraint->add_qualifiers();
      q->set_family(c.family);
    }
    q->add_qualifiers(c.qualifier);
    req->add_values(c.value);
  }
  return 0;
}

// After readKeyValues, index is a position in the sent values: with families 1, 2, 1, index 1 is
// cell 2. Before it, index is the cell's own. Each call makes a new wrapper, kept in kvs_, that
// points into cells_, so adding cells later can leave it dangling.
ApiCommonKeyValue *CxxPut::getKeyValue(int index) {
  if (index < 0 || size_t(index) >= cells_.size()) return nullptr;
  size_t cell = size_t(index) < appendOrder_.size() ? appendOrder_[size_t(index)] : size_t(index);
  kvs_.emplace_back(new CxxKeyValue(&cells_[cell]));
  return kvs_.back().get();
}

void CxxRowConstraint::encodeRowConstraintMsg(RowConstraint *msg) {
  msg->set_mintimestamp(minTs);
  msg->set_maxtimestamp(maxTs);
  msg->set_maxversions(maxVersions);
  for (const auto &col : columns) {
    Qualifier *q = nullptr;
    for (int i = 0; i < msg->qualifiers_size(); i++)
      if (msg->qualifiers(i).family() == col.first) q = msg->mutable_qualifiers(i);
    if (!q) {
      q = msg->add_qualifiers();
      q->set_family(col.first);
    }
    // An empty qualifier still lists its family but adds no name, so a family given only that way
    // goes out with no qualifiers.
    if (!col.second.empty()) q->add_qualifiers(col.second);
  }
}

// The row's families lie back to back from row.offset() in the request's buffer. Cells are
// appended as copies, so they outlive the arena; found is set even when decoding then fails.
int CxxGet::setResult(const BatchedGetOp *op, const GetResponse::Row &row, RowColDecoder *) {
  const char *base = static_cast<const char *>(op->iov.iov_base);
  size_t total = op->iov.iov_len;
  size_t off = row.offset();
  found = true;
  for (const FamilyValueIndex &fv : row.values()) {
    // Testing off first keeps total - off from wrapping, and subtracting avoids overflow in off +
    // length. With total 100 and off 90, a length of 20 exceeds the 10 left and is refused.
    if (off > total || fv.length() > total - off) return -22;
    if (DecodeCxxCells(fv.id(), base + off, fv.length(), &cells) != 0) return -22;
    off += fv.length();
  }
  return 0;
}

// The key comes first in row.data, then each family's bytes in fIds order. Clearing cells lets one
// result object be reused from row to row.
int CxxResult::parseScannedRow(ScannedRow &row, RowColDecoder *) {
  key.assign(row.data, row.keyLength);
  cells.clear();
  const char *p = row.data + row.keyLength;
  for (int i = 0; i < row.families; i++) {
    // A negative length would turn into a huge size_t in the call below.
    if (row.fLengths[i] < 0) return -22;
    if (DecodeCxxCells(row.fIds[i], p, size_t(row.fLengths[i]), &cells) != 0) return -22;
    p += row.fLengths[i];
  }
  return 0;
}

CxxIncrement &CxxIncrement::Add(int family, std::string qualifier, int64_t amount) {
  amounts_.push_back(Amount{family, std::move(qualifier), amount});
  return *this;
}

// Saves the grouping in order_, which encodeIncDeltas and processResponse use to match amounts and
// replies to these qualifiers.
void CxxIncrement::encodeRowConstraintMsg(RowConstraint *msg) {
  // Amounts go out family by family, as the qualifiers are grouped.
  order_ = GroupedByFamily(amounts_, [](const Amount &a) { return a.family; });
  for (size_t i : order_) {
    const Amount &a = amounts_[i];
    Qualifier *q = nullptr;
    for (int k = 0; k < msg->qualifiers_size(); k++)
      if (msg->qualifiers(k).family() == a.family) q = msg->mutable_qualifiers(k);
    if (!q) {
      q = msg->add_qualifiers();
      q->set_family(a.family);
    }
    q->add_qualifiers(a.qualifier);
  }
}

void CxxIncrement::encodeIncDeltas(IncrementRequest *req) {
  // Regroups when order_ does not cover the current amounts, as when the constraint has not been
  // encoded yet.
  if (order_.size() != amounts_.size()) order_ = GroupedByFamily(amounts_, [](const Amount &a) { return a.family; });
  for (size_t i : order_) req->add_amount(amounts_[i].amount);
}

// newValues follows the order of the Add calls, not the reply's: with families 1, 2, 1, reply cell
// 1 lands in newValues[2]. Both sizes must match before order_ is indexed. A cell with a nonzero
// status ends the loop, leaving its entry and those not yet reached at 0.
int CxxIncrement::processResponse(IncrementResponse *resp) {
  newValues.assign(amounts_.size(), 0);
  timestamp = resp->timestamp();
  if (size_t(resp->cells_size()) != amounts_.size() || order_.size() != amounts_.size()) return EINVAL;
  for (int k = 0; k < resp->cells_size(); k++) {
    const auto &c = resp->cells(k);
    if (c.status() != 0) return c.status();
    newValues[order_[size_t(k)]] = c.newvalue();
  }
  return 0;
}

}  // namespace fs
}  // namespace quor
