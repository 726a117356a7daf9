// The fault layer of the test cluster: scripted rules that sit between the
// wire and the servers (drop, delay, hold or reject a call, close its
// connection, answer a status) and the per-server, per-procedure counters of
// the calls that arrived.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace quor {
namespace testcluster {

// Which server of the cluster.
struct ServerRef {
  enum Kind { Cldb, FileServer } kind;
  int index;  // 0-based

  bool operator==(const ServerRef &o) const { return kind == o.kind && index == o.index; }
  bool operator<(const ServerRef &o) const { return std::tie(kind, index) < std::tie(o.kind, o.index); }
  // "cldb N" or "fs N".
  std::string Name() const;
};

// Rules are matched per server and (program, procedure); procedure -1 matches
// any; count -1 applies for ever. The first rule added that matches a call
// and has uses left decides it and uses one up. Thread safety: every member
// may be called from any thread (one internal mutex, a leaf lock).
class Faults {
 public:
  enum class Action { None, Drop, Delay, Close, Reject, Status, Hold, ApplyThenDrop, ApplyThenClose, Rewrite };
  struct Decision {
    Action action = Action::None;
    int delayMs = 0;
    int status = 0;
    std::string msg, data;  // Rewrite: the reply sent instead
  };
  // One reply as it went out: the message's bytes and the data after it.
  struct RecordedReply {
    ServerRef server;
    uint32_t program;
    uint32_t procedure;
    std::string msg;
    std::string data;
  };

  Faults() = default;
  Faults(const Faults &) = delete;
  Faults &operator=(const Faults &) = delete;

  // No reply at all: the caller's call times out.
  void DropReply(ServerRef s, uint32_t program, int procedure, int count = 1);
  // The reply goes out `delayMs` milliseconds later.
  void DelayReply(ServerRef s, uint32_t program, int procedure, int delayMs, int count = 1);
  // The connection the call came on is closed instead of answering.
  void CloseConnection(ServerRef s, uint32_t program, int procedure, int count = 1);
  // A reject reply of kind 2 (the caller sees ENOSYS).
  void Reject(ServerRef s, uint32_t program, int procedure, int count = 1);
  // A reply whose only field is status S (field 1 of every served response).
  void AnswerStatus(ServerRef s, uint32_t program, int procedure, int status, int count = 1);
  // The server carries the call out, then its reply is lost: dropped (the
  // call times out) or its connection closed. A retry meets what the first
  // try did.
  void LoseReplyAfterApply(ServerRef s, uint32_t program, int procedure, int count = 1);
  void CloseAfterApply(ServerRef s, uint32_t program, int procedure, int count = 1);
  // The reply waits until TestCluster::ReleaseHeldReplies (or a stop of the
  // server, which drops it): lets a test line calls up without timing.
  void HoldReply(ServerRef s, uint32_t program, int procedure, int count = 1);
  // Data faults of file server `s`: the next `count` read replies that carry
  // data have one byte of one block flipped (its checksum left as stored);
  // the next `count` reads asking for shared-memory transfer are answered
  // over the connection instead.
  void CorruptReadData(ServerRef s, int count = 1);
  void AnswerLocalReadsRemote(ServerRef s, int count = 1);
  // The next `count` local reads of file server `s` stop in the server just
  // before they write the caller's pages, until OpenLocalReadGate or Clear
  // (or, as a safety net, a minute): lets a test act on the cluster while a
  // server is in the middle of a call, without timing. NumAtLocalReadGate
  // tells how many wait there now.
  void GateLocalReads(ServerRef s, int count = 1);
  int NumAtLocalReadGate() const;
  void OpenLocalReadGate();
  // Whether reads of file server `s` may still stop at the gate. Such a
  // read keeps no later call of its file waiting behind it (a test's retry
  // of the held read is answered while it waits), as on a real server.
  bool LocalReadsGated(ServerRef s) const;
  // Called by the server's worker before it writes the pages of a local
  // read; waits at the gate when one is set for `s`.
  void PassLocalReadGate(ServerRef s);
  // The server carries the call out, then `msg` (the bytes of a reply
  // message, parsed or not) followed by `data` goes out instead of its reply:
  // a reply that lies in any way a test or a fuzz target wants.
  void RewriteReply(ServerRef s, uint32_t program, int procedure, std::string msg, std::string data,
                    int count = 1);
  // While recording, every reply message the servers send (rewritten ones
  // too) is kept, at most `maxReplies` of them: real traffic for seeds.
  void StartRecording(size_t maxReplies);
  std::vector<RecordedReply> StopRecording();
  bool Recording() const;
  void Record(ServerRef s, uint32_t program, uint32_t procedure, std::string msg, std::string data);
  // Each uses up one of its fault when one is set for `s`.
  bool TakeCorruptRead(ServerRef s);
  bool TakeLocalReadRemote(ServerRef s);

  // Reply rewrites, to make a server lie to the real client (lengths,
  // counts, cookies that do not move, walks that loop). The next `count`
  // replies of (program, procedure) from `s` that carry a message go out as
  // `edit` leaves them. Only calls the server answers take a rewrite (not
  // those a rule above drops, closes, rejects or answers with a status),
  // and a rewritten reply still meets its call's rule (a delay, a hold).
  // `edit` gets the serialized message and the data sent after it, runs on
  // the RPC thread and must not block.
  using ReplyEdit = std::function<void(std::string *message, std::string *data)>;
  void RewriteReplyBytes(ServerRef s, uint32_t program, int procedure, ReplyEdit edit, int count = 1);
  // The same with the message parsed as `Resp`, the procedure's response.
  template <class Resp>
  void RewriteReplyAs(ServerRef s, uint32_t program, int procedure, std::function<void(Resp *, std::string *)> edit,
                      int count = 1) {
    RewriteReplyBytes(
        s, program, procedure,
        [edit](std::string *message, std::string *data) {
          Resp r;
          if (!r.ParsePartialFromString(*message)) return;
          edit(&r, data);
          message->clear();
          r.SerializePartialToString(message);
        },
        count);
  }
  // The rewrite for one reply, or an empty function; uses one use up.
  ReplyEdit TakeReplyEdit(ServerRef s, uint32_t program, uint32_t procedure);

  void Clear();

  // The decision for one arriving call; uses up one use of its rule.
  Decision Take(ServerRef s, uint32_t program, uint32_t procedure);
  // Rules with uses left.
  int NumRules() const;

 private:
  struct Rule {
    ServerRef server;
    uint32_t program;
    int procedure;
    int count;
    Decision decision;
  };
  void Add(ServerRef s, uint32_t program, int procedure, int count, Decision d);

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::map<ServerRef, int> corruptReads_;
  std::map<ServerRef, int> remoteReads_;
  std::map<ServerRef, int> gatedReads_;
  int atGate_ = 0;            // under mu_
  uint64_t gateOpenings_ = 0;  // under mu_: bumped by every opening
  std::condition_variable gateCv_;
  struct RewriteRule {
    ServerRef server;
    uint32_t program;
    int procedure;
    int count;
    ReplyEdit edit;
  };
  std::vector<RewriteRule> rewrites_;
  bool recording_ = false;
  size_t maxRecorded_ = 0;
  std::vector<RecordedReply> recorded_;
};

// Calls received per server and (program, procedure), faulted ones included.
// Thread safety: any thread (one internal mutex, a leaf lock).
class CallCounters {
 public:
  struct Line {
    ServerRef server;
    uint32_t program;
    uint32_t procedure;
    uint64_t calls;
  };

  void Count(ServerRef s, uint32_t program, uint32_t procedure);
  uint64_t Calls(ServerRef s, uint32_t program, uint32_t procedure) const;
  uint64_t TotalCalls(uint32_t program, uint32_t procedure) const;
  void Reset();
  // Every counter that is not 0, ordered by server, program, procedure.
  std::vector<Line> Snapshot() const;

 private:
  using Key = std::tuple<int, int, uint32_t, uint32_t>;
  mutable std::mutex mu_;
  std::map<Key, uint64_t> counts_;
};

}  // namespace testcluster
}  // namespace quor
