// The test cluster's table server: increments, appends and check-and-puts
// on one stored row. Every request must name a known tablet (else 116) of
// a container this server holds and a key inside that tablet (else 34).
// New values get a version at least as new as the column's newest one, so
// that a read afterwards sees them first.
#include <algorithm>
#include <cerrno>
#include <memory>

#include "testcluster/tables.h"
#include "testcluster/tablewire.h"

namespace quor {
namespace testcluster {

namespace {

struct Column {
  int family;
  std::string name;
};

// The columns a request names, in the order of its constraint.
std::vector<Column> ColumnsOf(const fs::RowConstraint &c) {
  // The order matters because amounts and values are matched to columns by position: family 1 with
  // a and b, then family 2 with c, gives 1:a, 1:b, 2:c.
  std::vector<Column> out;
  for (const fs::Qualifier &q : c.qualifiers())
    for (const std::string &name : q.qualifiers()) out.push_back(Column{q.family(), name});
  return out;
}

// These are the types BinaryCell writes. Newest skips cells of other types, so a column holding
// only those counts as absent.
bool IsBinary(const StoredCell &c) { return c.type == 16 || c.type == 17 || c.type == 18; }

// The column's newest binary value (the highest version; of equal versions
// the one put last), or null.
const StoredCell *Newest(const std::vector<StoredCell> *cells, const std::string &column) {
  if (!cells) return nullptr;
  // The result points into the vector and is valid only until that vector changes.
  const StoredCell *best = nullptr;
  for (const StoredCell &c : *cells)
    if (c.column == column && IsBinary(c) && (!best || c.version >= best->version)) best = &c;
  return best;
}

// Looks up with find, because indexing the maps would create the row or family that is merely
// being asked about.
const std::vector<StoredCell> *FamilyOf(const TableRecord &t, const std::string &key, int family) {
  auto row = t.rows.find(key);
  if (row == t.rows.end()) return nullptr;
  auto fam = row->second.find(family);
  return fam == row->second.end() ? nullptr : &fam->second;
}

StoredCell BinaryCell(const std::string &column, int64_t version, std::string value) {
  StoredCell c;
  c.column = column;
  c.version = version;
  // The type follows from the length: 255 bytes give 16, 256 give 17 and 65536 give 18. It must be
  // set before the value is moved away.
  c.type = value.size() < 256 ? 16 : value.size() < 65536 ? 17 : 18;
  c.value = std::move(value);
  return c;
}

// Counters are stored as eight bytes, high byte first: 300 ends in 01 2C.
std::string CounterBytes(int64_t v) {
  std::string s(8, '\0');
  uint64_t u = uint64_t(v);
  for (int i = 7; i >= 0; i--, u >>= 8) s[size_t(i)] = char(u & 0xff);
  return s;
}

bool CounterValue(const std::string &bytes, int64_t *v) {
  if (bytes.size() != 8) return false;
  uint64_t u = 0;
  // The cast stops a byte of 0x80 or more from being sign-extended over the higher bits.
  for (char c : bytes) u = (u << 8) | uint8_t(c);
  *v = int64_t(u);
  return true;
}

}  // namespace

// Uses up one scripted status. Scripts are kept per tablet and proc, so one for increments leaves
// appends alone. `status` is untouched when nothing is queued.
bool TableService::TakeRowOpScriptLocked(const Fid &tablet, uint32_t proc, int *status) {
  auto it = rowOpScripts_.find({KeyOf(tablet), proc});
  if (it == rowOpScripts_.end() || it->second.empty()) return false;
  *status = it->second.front();
  it->second.erase(it->second.begin());
  if (it->second.empty()) rowOpScripts_.erase(it);
  return true;
}

// The common opening of the three handlers. True means that req, resp and t are ready and the key
// lies in the tablet; false means that `early` is the finished reply, and resp may be null or
// moved away.
template <typename Req, typename Resp>
bool TableService::OpenRowOpLocked(int fsIndex, uint32_t proc, const void *msg, uint32_t len, Req *req,
                                   std::unique_ptr<Resp> *resp, TableRecord **t, ServiceReply *early) {
  if (!ParseTableMsg(req, msg, len)) {
    *early = ServiceReply::StatusOnly(EINVAL);
    return false;
  }
  size_t idx = 0;
  const Fid tabletFid = FidFromMsg(req->tablet());
  *t = TableOfTabletLocked(tabletFid, &idx);
  if (!*t) {
    *early = ServiceReply::StatusOnly(ESTALE);
    return false;
  }
  if (!Holds(fsIndex, req->tablet().cid())) {
    *early = ServiceReply::StatusOnly(ENODEV);
    return false;
  }
  *resp = std::make_unique<Resp>();
  int scripted = 0;
  // A scripted status is answered before the key is checked, and the row is left as it was.
  if (TakeRowOpScriptLocked(tabletFid, proc, &scripted)) {
    (*resp)->set_status(scripted);
    *early = TableReply(std::move(*resp));
    return false;
  }
  // An outdated schema version is only flagged; the request is still served.
  if (req->has_schemaversion() && req->schemaversion() < (*t)->version) (*resp)->set_schemaversionold(true);
  if (!(*t)->tablets[idx].Holds(req->key())) {
    (*resp)->set_status(34);
    *early = TableReply(std::move(*resp));
    return false;
  }
  return true;
}

int64_t TableService::NextRowOpVersionLocked() {
  // Versions strictly increase even when the clock stands still or steps back: after 1000, with
  // the clock still at 1000, the next is 1001.
  lastRowOpVersion_ = std::max(lastRowOpVersion_ + 1, ServerNowMs());
  return lastRowOpVersion_;
}

ServiceReply TableService::HandleIncrementLocked(int fsIndex, const void *msg, uint32_t len) {
  fs::IncrementRequest req;
  std::unique_ptr<fs::IncrementResponse> resp;
  TableRecord *t = nullptr;
  ServiceReply early;
  if (!OpenRowOpLocked(fsIndex, fs::IncrementProc, msg, len, &req, &resp, &t, &early)) return early;
  std::vector<Column> cols = ColumnsOf(req.constraint());
  // Without one amount per column the pairing is undefined, so the request is refused before any
  // cell changes.
  if (cols.size() != size_t(req.amount_size())) {
    rowOpFaults_.push_back("increment of " + std::to_string(cols.size()) + " columns with " +
                           std::to_string(req.amount_size()) + " amounts");
    resp->set_status(EINVAL);
    return TableReply(std::move(resp));
  }
  // One stamp serves all columns of the request.
  const int64_t stamp = NextRowOpVersionLocked();
  resp->set_timestamp(stamp);
  for (size_t i = 0; i < cols.size(); i++) {
    fs::IncrementResponse::Cell *cell = resp->add_cells();
    const StoredCell *old = Newest(FamilyOf(*t, req.key(), cols[i].family), cols[i].name);
    // A missing column counts from 0. A stored value that is not eight bytes long fails its own
    // cell only; the other columns are still incremented.
    int64_t value = 0;
    if (old && !CounterValue(old->value, &value)) {
      cell->set_status(EINVAL);  // not a counter
      continue;
    }
    // Two's complement wrap, as a 64-bit counter does.
    value = int64_t(uint64_t(value) + uint64_t(req.amount(int(i))));
    // A stored version of 5000 against a stamp of 3000 keeps 5000, and Newest then picks the later
    // of the equal ones. `old` points into the cells, so it must be read before the push below.
    int64_t version = old ? std::max(old->version, stamp) : stamp;
    // Creates the row and the family when they are missing.
    std::vector<StoredCell> &cells = t->rows[req.key()][cols[i].family];
    cells.push_back(BinaryCell(cols[i].name, version, CounterBytes(value)));
    KeepVersions(t->MaxVersions(cols[i].family), &cells);
    cell->set_status(0);
    cell->set_newvalue(value);
  }
  resp->set_status(0);
  return TableReply(std::move(resp));
}

ServiceReply TableService::HandleAppendLocked(int fsIndex, const void *msg, uint32_t len) {
  fs::AppendRequest req;
  std::unique_ptr<fs::AppendResponse> resp;
  TableRecord *t = nullptr;
  ServiceReply early;
  if (!OpenRowOpLocked(fsIndex, fs::AppendProc, msg, len, &req, &resp, &t, &early)) return early;
  std::vector<Column> cols = ColumnsOf(req.constraint());
  if (cols.size() != size_t(req.values_size())) {
    rowOpFaults_.push_back("append to " + std::to_string(cols.size()) + " columns with " +
                           std::to_string(req.values_size()) + " values");
    resp->set_status(EINVAL);
    return TableReply(std::move(resp));
  }
  const int64_t stamp = NextRowOpVersionLocked();
  resp->set_timestamp(stamp);
  std::vector<std::string> newValues;
  for (size_t i = 0; i < cols.size(); i++) {
    const StoredCell *old = Newest(FamilyOf(*t, req.key(), cols[i].family), cols[i].name);
    // A missing column is appended to as if it were empty.
    std::string value = (old ? old->value : std::string()) + req.values(int(i));
    int64_t version = old ? std::max(old->version, stamp) : stamp;
    std::vector<StoredCell> &cells = t->rows[req.key()][cols[i].family];
    // The value is copied here because the reply may still need it.
    cells.push_back(BinaryCell(cols[i].name, version, value));
    KeepVersions(t->MaxVersions(cols[i].family), &cells);
    newValues.push_back(std::move(value));
  }
  if (req.needresults()) {
    // Only the reply is shortened: the last value is dropped from it although its cell has been
    // stored. Requests that want no results do not use up the count.
    if (shortAppendReplies_ > 0 && !newValues.empty()) {
      shortAppendReplies_--;
      newValues.pop_back();
    }
    for (const std::string &v : newValues) resp->add_newvalues(v);
  }
  resp->set_status(0);
  return TableReply(std::move(resp));
}

ServiceReply TableService::HandleCheckAndPutLocked(int fsIndex, const void *msg, uint32_t len) {
  fs::CheckAndPutRequest req;
  std::unique_ptr<fs::CheckAndPutResponse> resp;
  TableRecord *t = nullptr;
  ServiceReply early;
  if (!OpenRowOpLocked(fsIndex, fs::CheckAndPutProc, msg, len, &req, &resp, &t, &early)) return early;
  const Fid tabletFid = FidFromMsg(req.tablet());
  // The mutation is checked whether or not the comparison holds, so that a
  // malformed request never passes unseen.
  std::string why;
  std::vector<std::pair<int, StoredFamily>> fams;
  if (req.putisdelete()) {
    // A delete carries the checksum of the key alone, a put that of the key followed by putData.
    if (req.has_putdata() || req.putfamilies_size() > 0) why = "whole-row delete with cells";
    else if (RowChecksum(req.key()) != req.putcrc()) why = "putCrc of the key";
  } else if (RowChecksum(req.key() + req.putdata()) != req.putcrc()) {
    why = "putCrc";
  } else {
    size_t off = 0;
    for (const fs::FamilyValueIndex &f : req.putfamilies()) {
      // Compared with what is left rather than added to `off`, so a huge length cannot wrap.
      // Lengths of 10 and 20 over 30 bytes move `off` from 0 to 10 to 30.
      if (f.length() > req.putdata().size() - off) {
        why = "family lengths past putData";
        break;
      }
      StoredFamily fam;
      std::string bad;
      if (!DecodeFamily(req.putdata().data() + off, f.length(), &fam, &bad)) {
        why = "cell encoding: " + bad;
        break;
      }
      // Families are collected first, so a fault in a later one leaves the row unchanged.
      fams.emplace_back(f.id(), std::move(fam));
      off += f.length();
    }
    if (why.empty() && off != req.putdata().size()) why = "family lengths do not add up to putData";
  }
  if (!why.empty()) {
    rowOpFaults_.push_back(why);
    resp->set_status(EINVAL);
    return TableReply(std::move(resp));
  }
  // No value in the request: the cell must be absent.
  const StoredCell *cur = Newest(FamilyOf(*t, req.key(), req.family()), req.qualifier());
  // A value in the request, even an empty one, needs an existing cell with exactly those bytes.
  bool holds = req.has_value() ? cur && cur->value == req.value() : cur == nullptr;
  if (holds) {
    if (req.putisdelete()) {
      t->rows.erase(req.key());
    } else {
      t->rows[req.key()];  // present even when no family is put
      for (auto &f : fams) t->Apply(req.key(), f.first, std::move(f.second));
    }
  }
  // A comparison that fails is no error: the status stays 0 and this flag tells the outcome.
  resp->set_executedput(holds);
  resp->set_status(0);
  // Applied after the work is done, so the caller sees the scripted status although the put may
  // have taken effect. It serves once, and requests refused earlier do not use it up.
  auto after = checkAndPutAfterServing_.find(KeyOf(tabletFid));
  if (after != checkAndPutAfterServing_.end()) {
    resp->set_status(after->second);
    checkAndPutAfterServing_.erase(after);
  }
  return TableReply(std::move(resp));
}

void TableService::ScriptRowOpStatus(const Fid &tablet, uint32_t proc, const std::vector<int> &statuses) {
  std::lock_guard<std::mutex> g(mu_);
  auto &q = rowOpScripts_[{KeyOf(tablet), proc}];
  q.insert(q.end(), statuses.begin(), statuses.end());
}

void TableService::ShortenAppendReplies(int times) {
  std::lock_guard<std::mutex> g(mu_);
  // Sets the count anew instead of adding to it, and applies to appends on every tablet.
  shortAppendReplies_ = times;
}

void TableService::ScriptCheckAndPutStatusAfterServing(const Fid &tablet, int status) {
  std::lock_guard<std::mutex> g(mu_);
  // One status can wait per tablet; a second call replaces the first.
  checkAndPutAfterServing_[KeyOf(tablet)] = status;
}

std::vector<std::string> TableService::RowOpFaults() const {
  std::lock_guard<std::mutex> g(mu_);
  return rowOpFaults_;
}

}  // namespace testcluster
}  // namespace quor
