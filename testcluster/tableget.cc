// The test cluster's table server: get requests. Each requested row is
// answered in order: 34 when its key lies outside the addressed tablet, 2
// when nothing is stored for it (or its constraint selects nothing), else 0
// with its families' encodings in the reply data, one row after the other;
// sealed under a fresh key when the table has wire security.
#include <cerrno>
#include <memory>

#include "fs/common/security.h"
#include "testcluster/tables.h"
#include "testcluster/tablewire.h"

namespace quor {
namespace testcluster {

namespace {
constexpr int kRowFound = 0;
constexpr int kRowNotFound = 2;
constexpr int kRowOutsideTablet = 34;
}  // namespace

ServiceReply TableService::HandleGetLocked(int fsIndex, const void *msg, uint32_t len) {
  fs::GetRequest req;
  if (!ParseTableMsg(&req, msg, len)) return ServiceReply::StatusOnly(EINVAL);
  size_t idx = 0;
  const Fid tabletFid = FidFromMsg(req.tablet());
  TableRecord *t = TableOfTabletLocked(tabletFid, &idx);
  if (!t) return ServiceReply::StatusOnly(ESTALE);
  if (!Holds(fsIndex, req.tablet().cid())) return ServiceReply::StatusOnly(ENODEV);
  const FidKey tk = KeyOf(tabletFid);
  auto ws = getStatusScripts_.find(tk);
  if (ws != getStatusScripts_.end() && ws->second.second > 0) {
    int st = ws->second.first;
    if (--ws->second.second == 0) getStatusScripts_.erase(ws);
    return ServiceReply::StatusOnly(st);
  }
  std::vector<int> script;
  bool scripted = false;
  auto rs = getRowScripts_.find(tk);
  if (rs != getRowScripts_.end() && !rs->second.empty()) {
    script = rs->second.front();
    rs->second.erase(rs->second.begin());
    scripted = true;
  }

  std::unique_ptr<fs::GetResponse> resp(new fs::GetResponse());
  resp->set_status(0);
  if (req.schemaversion() < t->version) resp->set_schemaversionold(true);
  const TabletRecord &tablet = t->tablets[idx];
  std::string data;
  for (int i = 0; i < req.keys_size(); i++) {
    if (scripted && size_t(i) >= script.size()) break;
    const fs::GetRequest::Row &want = req.keys(i);
    fs::GetResponse::Row *row = resp->add_rows();
    const int forced = scripted ? script[size_t(i)] : 0;
    if (forced != 0) {
      row->set_row_status(forced);
      continue;
    }
    if (!tablet.Holds(want.key())) {
      row->set_row_status(kRowOutsideTablet);
      continue;
    }
    auto stored = t->rows.find(want.key());
    std::vector<std::pair<int, std::string>> fams;
    if (stored != t->rows.end()) fams = SelectFamilies(stored->second, want.has_constraint() ? &want.constraint() : nullptr);
    if (fams.empty()) {
      row->set_row_status(kRowNotFound);
      continue;
    }
    row->set_row_status(kRowFound);
    row->set_offset(uint32_t(data.size()));
    for (const auto &f : fams) {
      fs::FamilyValueIndex *v = row->add_values();
      v->set_id(f.first);
      v->set_length(uint32_t(f.second.size()));
      data += f.second;
    }
  }
  if (scripted)
    for (size_t i = size_t(resp->rows_size()); i < script.size(); i++) resp->add_rows()->set_row_status(script[i]);
  resp->set_respsz(uint32_t(data.size()));
  if (WireSecureLocked(*t)) {
    // Every reply of such a table carries a key, also one without row data.
    if (data.empty()) {
      fs::Security::GenerateRandomKey(resp->mutable_getkey());
    } else if (EncryptReplyData(&data, resp->mutable_getkey()) != 0) {
      return ServiceReply::StatusOnly(EIO);
    }
    resp->set_encryptedlength(uint32_t(data.size()));
  }
  ServiceReply reply = TableReply(std::move(resp));
  reply.data = std::move(data);
  return reply;
}

void TableService::ScriptGetRowStatuses(const Fid &tablet, const std::vector<std::vector<int>> &statuses) {
  std::lock_guard<std::mutex> g(mu_);
  auto &q = getRowScripts_[KeyOf(tablet)];
  q.insert(q.end(), statuses.begin(), statuses.end());
}

void TableService::ScriptGetStatus(const Fid &tablet, int status, int times) {
  std::lock_guard<std::mutex> g(mu_);
  getStatusScripts_[KeyOf(tablet)] = {status, times};
}

void TableService::ClearGetScripts() {
  std::lock_guard<std::mutex> g(mu_);
  getRowScripts_.clear();
  getStatusScripts_.clear();
}

}  // namespace testcluster
}  // namespace quor
