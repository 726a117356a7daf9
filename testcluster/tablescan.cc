// The test cluster's table server: scan requests. A reply carries the
// addressed tablet's rows from the start key on, as many as fit in the
// request's buffer size (at least one), with their selected cells as data
// behind the message, and the key to continue from.
#include <cerrno>

#include "testcluster/tables.h"
#include "testcluster/tablewire.h"

namespace quor {
namespace testcluster {

ServiceReply TableService::HandleScanLocked(int fsIndex, const void *msg, uint32_t len) {
  fs::ScanRequest req;
  if (!ParseTableMsg(&req, msg, len)) return ServiceReply::StatusOnly(EINVAL);
  size_t idx = 0;
  TableRecord *t = TableOfTabletLocked(FidFromMsg(req.tablet()), &idx);
  if (!t) return ServiceReply::StatusOnly(ESTALE);
  if (!Holds(fsIndex, req.tablet().cid())) return ServiceReply::StatusOnly(ENODEV);
  auto scripted = scanReplyScripts_.find(KeyOf(FidFromMsg(req.tablet())));
  if (scripted != scanReplyScripts_.end()) {
    std::unique_ptr<fs::ScanResponse> resp(new fs::ScanResponse(scripted->second.reply));
    ServiceReply reply = TableReply(std::move(resp));
    reply.data = scripted->second.data;
    if (--scripted->second.times <= 0) scanReplyScripts_.erase(scripted);
    return reply;
  }
  auto script = scanStatusScripts_.find(KeyOf(FidFromMsg(req.tablet())));
  if (script != scanStatusScripts_.end() && script->second.second != 0) {
    int st = script->second.first;
    if (script->second.second > 0 && --script->second.second == 0) scanStatusScripts_.erase(script);
    return ServiceReply::StatusOnly(st);
  }
  const TabletRecord &tablet = t->tablets[idx];
  const std::string &start = req.startkey();
  const std::string &end = req.endkey();
  if (!tablet.Holds(start)) return ServiceReply::StatusOnly(34);  // outside the tablet

  std::unique_ptr<fs::ScanResponse> resp(new fs::ScanResponse());
  resp->set_status(0);
  if (req.schemaversion() < t->version) resp->set_schemaversionold(true);
  const fs::RowConstraint *constraint = req.has_constraint() ? &req.constraint() : nullptr;
  std::string data;
  bool more = false;  // stopped at a row that did not fit
  std::string stoppedAt;
  for (auto it = t->rows.lower_bound(start); it != t->rows.end(); ++it) {
    const std::string &key = it->first;
    if (!end.empty() && key >= end) break;
    if (!tablet.Holds(key)) break;
    auto fams = SelectFamilies(it->second, constraint);
    if (fams.empty()) continue;
    std::string row = key;
    for (const auto &f : fams) row += f.second;
    if (resp->rows_size() > 0 && data.size() + row.size() > req.bufsz()) {
      more = true;
      stoppedAt = key;
      break;
    }
    fs::ScanRow *sr = resp->add_rows();
    sr->set_keylength(uint32_t(key.size()));
    for (const auto &f : fams) {
      fs::FamilyValueIndex *v = sr->add_values();
      v->set_id(f.first);
      v->set_length(uint32_t(f.second.size()));
    }
    data += row;
  }
  if (more) {
    resp->set_nextkey(stoppedAt);
  } else if (idx + 1 < t->tablets.size() && !tablet.end.empty() && (end.empty() || end > tablet.end)) {
    // This tablet is used up; the scan goes on in the next one.
    resp->set_nextkey(tablet.end);
  }
  if (!data.empty() && WireSecureLocked(*t)) {
    if (EncryptReplyData(&data, resp->mutable_scankey()) != 0) return ServiceReply::StatusOnly(EIO);
    resp->set_encryptedlength(uint32_t(data.size()));
  }
  ServiceReply reply = TableReply(std::move(resp));
  reply.data = std::move(data);
  return reply;
}

void TableService::ScriptScanStatus(const Fid &tablet, int status, int times) {
  std::lock_guard<std::mutex> g(mu_);
  if (times == 0)
    scanStatusScripts_.erase(KeyOf(tablet));
  else
    scanStatusScripts_[KeyOf(tablet)] = {status, times};
}

void TableService::ScriptScanReply(const Fid &tablet, const fs::ScanResponse &reply, const std::string &data,
                                   int times) {
  std::lock_guard<std::mutex> g(mu_);
  if (times <= 0) {
    scanReplyScripts_.erase(KeyOf(tablet));
    return;
  }
  ScriptedScanReply &s = scanReplyScripts_[KeyOf(tablet)];
  s.reply = reply;
  s.data = data;
  s.times = times;
}

}  // namespace testcluster
}  // namespace quor
