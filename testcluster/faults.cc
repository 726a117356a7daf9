/*
 * Keeps the scripted faults and the call tallies of the test cluster, filled by a test and used up
 * by the servers as calls arrive. Call rules and reply edits are lists searched in the order they
 * were added, while read faults are plain counts per server. Taking a fault and spending one use
 * happen under the same lock, so two threads cannot both get the last one. The local read gate is
 * the one place that waits, on a condition variable tied to that lock. CallCounters has a mutex of
 * its own and shares nothing with Faults.
 */
#include "testcluster/faults.h"

#include <chrono>

namespace quor {
namespace testcluster {

std::string ServerRef::Name() const {
  return std::string(kind == Cldb ? "cldb " : "fs ") + std::to_string(index);
}

void Faults::Add(ServerRef s, uint32_t program, int procedure, int count, Decision d) {
  // A stored 0 would match for ever, because Take counts down and erases just those rules whose
  // count is above 0.
  if (count == 0 || count < -1) return;
  std::lock_guard<std::mutex> g(mu_);
  rules_.push_back({s, program, procedure, count, d});
}

void Faults::DropReply(ServerRef s, uint32_t program, int procedure, int count) {
  // The values follow the field order of Decision: action, delayMs, status, msg, data.
  Add(s, program, procedure, count, {Action::Drop, 0, 0, {}, {}});
}

void Faults::DelayReply(ServerRef s, uint32_t program, int procedure, int delayMs, int count) {
  Add(s, program, procedure, count, {Action::Delay, delayMs < 0 ? 0 : delayMs, 0, {}, {}});
}

void Faults::CloseConnection(ServerRef s, uint32_t program, int procedure, int count) {
  Add(s, program, procedure, count, {Action::Close, 0, 0, {}, {}});
}

void Faults::Reject(ServerRef s, uint32_t program, int procedure, int count) {
  Add(s, program, procedure, count, {Action::Reject, 0, 0, {}, {}});
}

void Faults::AnswerStatus(ServerRef s, uint32_t program, int procedure, int status, int count) {
  // The status goes third; in second place it would be read as a delay.
  Add(s, program, procedure, count, {Action::Status, 0, status, {}, {}});
}

void Faults::HoldReply(ServerRef s, uint32_t program, int procedure, int count) {
  Add(s, program, procedure, count, {Action::Hold, 0, 0, {}, {}});
}

void Faults::LoseReplyAfterApply(ServerRef s, uint32_t program, int procedure, int count) {
  Add(s, program, procedure, count, {Action::ApplyThenDrop, 0, 0, {}, {}});
}

void Faults::CloseAfterApply(ServerRef s, uint32_t program, int procedure, int count) {
  Add(s, program, procedure, count, {Action::ApplyThenClose, 0, 0, {}, {}});
}

void Faults::RewriteReply(ServerRef s, uint32_t program, int procedure, std::string msg, std::string data,
                          int count) {
  Decision d;
  d.action = Action::Rewrite;
  d.msg = std::move(msg);
  d.data = std::move(data);
  Add(s, program, procedure, count, std::move(d));
}

void Faults::StartRecording(size_t maxReplies) {
  std::lock_guard<std::mutex> g(mu_);
  recording_ = true;
  maxRecorded_ = maxReplies;
  // Starting again discards what an earlier recording left behind.
  recorded_.clear();
}

std::vector<Faults::RecordedReply> Faults::StopRecording() {
  std::lock_guard<std::mutex> g(mu_);
  recording_ = false;
  std::vector<RecordedReply> out;
  // The swap empties recorded_, so a second stop returns nothing.
  out.swap(recorded_);
  return out;
}

bool Faults::Recording() const {
  std::lock_guard<std::mutex> g(mu_);
  return recording_;
}

void Faults::Record(ServerRef s, uint32_t program, uint32_t procedure, std::string msg, std::string data) {
  std::lock_guard<std::mutex> g(mu_);
  // Checked again under the lock, since recording may have stopped after the caller asked
  // Recording. Once full, the earliest replies are kept and later ones dropped.
  if (!recording_ || recorded_.size() >= maxRecorded_) return;
  recorded_.push_back({s, program, procedure, std::move(msg), std::move(data)});
}

// Leaves recording untouched, and atGate_ too: each waiting read lowers that itself when it wakes.
void Faults::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  rules_.clear();
  corruptReads_.clear();
  remoteReads_.clear();
  rewrites_.clear();
  gatedReads_.clear();
  ++gateOpenings_;
  gateCv_.notify_all();
}

void Faults::CorruptReadData(ServerRef s, int count) {
  std::lock_guard<std::mutex> g(mu_);
  // Uses add up: 2 and then 3 give 5. Zero and negative counts are ignored, so there is no "for
  // ever" here.
  if (count > 0) corruptReads_[s] += count;
}

void Faults::AnswerLocalReadsRemote(ServerRef s, int count) {
  std::lock_guard<std::mutex> g(mu_);
  if (count > 0) remoteReads_[s] += count;
}

namespace {
// Spends one use for s; the caller must hold mu_. With a count of 2, two calls return true and the
// third false. The entry is erased at 0, so an entry in the map means uses are left, which
// LocalReadsGated relies on.
bool TakeOne(std::map<ServerRef, int> *m, ServerRef s) {
  auto it = m->find(s);
  if (it == m->end()) return false;
  if (--it->second <= 0) m->erase(it);
  return true;
}
}  // namespace

bool Faults::TakeCorruptRead(ServerRef s) {
  std::lock_guard<std::mutex> g(mu_);
  return TakeOne(&corruptReads_, s);
}

bool Faults::TakeLocalReadRemote(ServerRef s) {
  std::lock_guard<std::mutex> g(mu_);
  return TakeOne(&remoteReads_, s);
}

void Faults::GateLocalReads(ServerRef s, int count) {
  std::lock_guard<std::mutex> g(mu_);
  if (count > 0) gatedReads_[s] += count;
}

bool Faults::LocalReadsGated(ServerRef s) const {
  std::lock_guard<std::mutex> g(mu_);
  return gatedReads_.count(s) != 0;
}

int Faults::NumAtLocalReadGate() const {
  std::lock_guard<std::mutex> g(mu_);
  return atGate_;
}

void Faults::OpenLocalReadGate() {
  std::lock_guard<std::mutex> g(mu_);
  // Frees the reads waiting now. Unspent uses in gatedReads_ stay, so later reads can still stop.
  ++gateOpenings_;
  gateCv_.notify_all();
}

void Faults::PassLocalReadGate(ServerRef s) {
  std::unique_lock<std::mutex> g(mu_);
  if (!TakeOne(&gatedReads_, s)) return;
  // Remembering the number of openings avoids a flag that someone must reset. A read that saw 4
  // leaves when it becomes 5, while one arriving afterwards sees 5 and waits for 6.
  const uint64_t opening = gateOpenings_;
  ++atGate_;
  // The wait releases mu_, so other threads can go on using Faults and open the gate. On a timeout
  // the read simply proceeds.
  gateCv_.wait_for(g, std::chrono::minutes(1), [&] { return gateOpenings_ != opening; });
  --atGate_;
}

void Faults::RewriteReplyBytes(ServerRef s, uint32_t program, int procedure, ReplyEdit edit, int count) {
  // An empty edit is refused because TakeReplyEdit returns one to say that no rewrite applies.
  if (!edit || count == 0 || count < -1) return;
  std::lock_guard<std::mutex> g(mu_);
  rewrites_.push_back({s, program, procedure, count, std::move(edit)});
}

Faults::ReplyEdit Faults::TakeReplyEdit(ServerRef s, uint32_t program, uint32_t procedure) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = rewrites_.begin(); it != rewrites_.end(); ++it) {
    if (!(it->server == s) || it->program != program) continue;
    if (it->procedure != -1 && uint32_t(it->procedure) != procedure) continue;
    // Copied before the erase below destroys the rule. The caller runs the copy after mu_ is
    // released, so an edit may itself call Faults.
    ReplyEdit e = it->edit;
    if (it->count > 0 && --it->count == 0) rewrites_.erase(it);
    return e;
  }
  return ReplyEdit();
}

// Finds the first matching rule and spends one use. With a one-use drop added before an endless
// delay for the same call, the first call is dropped and all later ones are delayed.
Faults::Decision Faults::Take(ServerRef s, uint32_t program, uint32_t procedure) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (!(it->server == s) || it->program != program) continue;
    // The -1 test comes first, as the cast would turn -1 into a large procedure number.
    if (it->procedure != -1 && uint32_t(it->procedure) != procedure) continue;
    Decision d = it->decision;
    if (it->count > 0 && --it->count == 0) rules_.erase(it);
    return d;
  }
  // A default Decision has Action::None, meaning no rule applies.
  return Decision();
}

int Faults::NumRules() const {
  std::lock_guard<std::mutex> g(mu_);
  // Counts call rules alone, not reply edits, read faults or gated reads.
  return int(rules_.size());
}

// ---- counters ---------------------------------------------------------------------------

void CallCounters::Count(ServerRef s, uint32_t program, uint32_t procedure) {
  std::lock_guard<std::mutex> g(mu_);
  // A missing key starts at 0, so the first call makes it 1.
  ++counts_[Key(int(s.kind), s.index, program, procedure)];
}

uint64_t CallCounters::Calls(ServerRef s, uint32_t program, uint32_t procedure) const {
  std::lock_guard<std::mutex> g(mu_);
  // Uses find because indexing would add a zero entry, which Snapshot would then list.
  auto it = counts_.find(Key(int(s.kind), s.index, program, procedure));
  return it == counts_.end() ? 0 : it->second;
}

uint64_t CallCounters::TotalCalls(uint32_t program, uint32_t procedure) const {
  std::lock_guard<std::mutex> g(mu_);
  // Sums over servers: 2 calls on "fs 0" and 3 on "fs 1" give 5.
  uint64_t sum = 0;
  for (const auto &kv : counts_)
    if (std::get<2>(kv.first) == program && std::get<3>(kv.first) == procedure) sum += kv.second;
  return sum;
}

void CallCounters::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  counts_.clear();
}

std::vector<CallCounters::Line> CallCounters::Snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Line> out;
  // The map is sorted by its key tuple, which gives the promised order with cldbs ahead of file
  // servers.
  for (const auto &kv : counts_) {
    ServerRef s{ServerRef::Kind(std::get<0>(kv.first)), std::get<1>(kv.first)};
    out.push_back({s, std::get<2>(kv.first), std::get<3>(kv.first), kv.second});
  }
  return out;
}

}  // namespace testcluster
}  // namespace quor
