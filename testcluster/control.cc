/*
 * Turns one line of text into one action on a running TestCluster and reports the result as text.
 * RunControlCommand splits the line into words and hands them to Run, which picks the command by
 * its first word and passes fault and the ticket, blacklist, port and wire security commands to
 * helpers. Run and the helpers share one contract: true means success, false means the reason is
 * in why, and output lines go to out. RunControlCommand then adds the closing "ok" or "error"
 * line. No state is kept here between commands; it lives in the cluster and its Faults.
 */
#include "testcluster/control.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "fs/common/clock.h"
#include "testcluster/testcluster.h"

namespace quor {
namespace testcluster {

namespace {

// Accepts a whole decimal word within min..max, both included. On failure out is left as it was,
// so callers can preset a default. The length limit of 11 just fits "-2147483648", the longest
// value the callers allow.
bool ParseInt(const std::string &s, long min, long max, long *out) {
  if (s.empty() || s.size() > 11) return false;
  char *end = nullptr;
  errno = 0;
  long v = strtol(s.c_str(), &end, 10);
  // The end check refuses trailing text: "12x" stops at the x and fails instead of passing as 12.
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// "cldb N" or "fs N" from words[i], words[i+1].
bool ParseServer(const TestCluster &c, const std::vector<std::string> &w, size_t i, ServerRef *out,
                 std::string *why) {
  // Both words must exist before either is read; callers may pass an i at or past the end.
  if (i + 1 >= w.size()) {
    *why = "missing server";
    return false;
  }
  long n = 0;
  ServerRef::Kind kind;
  int max;
  if (w[i] == "cldb") {
    kind = ServerRef::Cldb;
    max = c.options().cldbs;
  } else if (w[i] == "fs") {
    kind = ServerRef::FileServer;
    max = c.options().fileservers;
  } else {
    *why = "unknown server kind " + w[i];
    return false;
  }
  // Indexes are 0-based, so with 3 cldbs "cldb 2" passes and "cldb 3" fails. With no servers of a
  // kind the range is 0..-1 and every number fails.
  if (!ParseInt(w[i + 1], 0, max - 1, &n)) {
    *why = "no such server " + w[i] + " " + w[i + 1];
    return false;
  }
  *out = ServerRef{kind, int(n)};
  return true;
}

std::string Addr(uint16_t port, const std::string &hostPortOfCldb0) {
  // The servers share one address; take it from the CLDB list.
  std::string host = hostPortOfCldb0.substr(0, hostPortOfCldb0.find(':'));
  return host + ":" + std::to_string(port);
}

// fault ACTION [ARG] cldb|fs N PROGRAM PROCEDURE|* [COUNT]
bool Fault(TestCluster &c, const std::vector<std::string> &w, std::string *why) {
  if (w.size() < 2) {
    *why = "missing fault";
    return false;
  }
  const std::string &action = w[1];
  // Index of the next unread word. For "fault delay 50 fs 0 7 *" it goes 2, 3 after the delay, 5
  // after the server and 7 after the procedure, which is the end, so count keeps its default of 1.
  size_t i = 2;
  long arg = 0;
  if (action == "delay" || action == "status") {
    // A delay starts at 0, while a status may be any signed 32-bit value.
    if (w.size() <= i || !ParseInt(w[i], action == "delay" ? 0 : -2147483647L - 1, 2147483647L, &arg)) {
      *why = "bad " + action + " value";
      return false;
    }
    ++i;
  } else if (action != "drop" && action != "close" && action != "reject" && action != "hold") {
    *why = "unknown fault " + action;
    return false;
  }
  ServerRef s{ServerRef::Cldb, 0};
  if (!ParseServer(c, w, i, &s, why)) return false;
  i += 2;
  // The -1 stays when the procedure word is "*", and Faults takes -1 as any procedure.
  long program = 0, proc = -1, count = 1;
  if (w.size() <= i + 1 || !ParseInt(w[i], 0, 65535, &program) ||
      !(w[i + 1] == "*" || ParseInt(w[i + 1], 0, 65535, &proc))) {
    *why = "bad program or procedure";
    return false;
  }
  i += 2;
  // Zero is refused here because Faults::Add drops such a rule silently, and the command would
  // still answer "ok".
  if (w.size() > i && (!ParseInt(w[i], -1, 2147483647L, &count) || count == 0)) {
    *why = "bad count";
    return false;
  }
  if (w.size() > i + 1) {
    *why = "too many words";
    return false;
  }
  // All words have been checked by now, so a command that fails adds no rule.
  Faults &f = c.faults();
  uint32_t prog = uint32_t(program);
  int p = int(proc), n = int(count);
  if (action == "drop") f.DropReply(s, prog, p, n);
  else if (action == "close") f.CloseConnection(s, prog, p, n);
  else if (action == "reject") f.Reject(s, prog, p, n);
  else if (action == "hold") f.HoldReply(s, prog, p, n);
  else if (action == "delay") f.DelayReply(s, prog, p, int(arg), n);
  else f.AnswerStatus(s, prog, p, int(arg), n);
  return true;
}

// userticket NAME SECONDS [external] | blacklist UID | advertise cldb|fs N PORT | wiresecure PATH
bool SecureCommand(TestCluster &c, const std::vector<std::string> &w, std::vector<std::string> *out,
                   std::string *why) {
  const std::string &cmd = w[0];
  long n = 0;
  // Stays 0 for a listonly blacklist, which yields no error code and so counts as success.
  int err = 0;
  if (cmd == "userticket") {
    // A value of -1 means no uid was given; the parser accepts 0 and up, so a real uid cannot be
    // mistaken for it.
    long uid = -1;
    bool ok = w.size() >= 3 && w.size() <= 5 && ParseInt(w[2], -2147483647L, 2147483647L, &n);
    // The word count selects the form: three words are the plain ticket, four must end in
    // "external", five must end in "uid UID".
    if (ok && w.size() == 4) ok = w[3] == "external";
    if (ok && w.size() == 5) ok = w[3] == "uid" && ParseInt(w[4], 0, 4294967295L, &uid);
    if (!ok) {
      *why = "usage: userticket NAME SECONDS [external | uid UID]";
      return false;
    }
    std::string path;
    // Four words can mean nothing but "external" after the checks above, so the size serves as
    // that flag.
    err = uid >= 0 ? c.WriteUserTicketFor(w[1], n, uint32_t(uid), &path) : c.WriteUserTicket(w[1], n, w.size() == 4, &path);
    if (err == 0) out->push_back(path);
  } else if (cmd == "blacklist") {
    if (w.size() < 2 || w.size() > 3 || !ParseInt(w[1], 0, 4294967295L, &n) || (w.size() == 3 && w[2] != "listonly")) {
      *why = "usage: blacklist UID [listonly]";
      return false;
    }
    // listonly: the directory names the user with the server key, but
    // this cluster's own servers go on accepting the user's tickets.
    if (w.size() == 3)
      c.model().AddBlacklisted(uint32_t(n), fs::Clock::Get().WallUs() / 1000);
    else
      err = c.BlacklistUser(uint32_t(n));
  } else if (cmd == "wiresecure") {
    if (w.size() != 2) {
      *why = "usage: wiresecure PATH";
      return false;
    }
    err = c.SetWireSecurity(w[1]);
  } else {
    // Reached for advertise, the one name Run passes here that has no branch above.
    ServerRef s{ServerRef::Cldb, 0};
    // The port range makes the cast to uint16_t below lossless. The usage text replaces whatever
    // reason ParseServer left.
    if (w.size() != 4 || !ParseServer(c, w, 1, &s, why) || !ParseInt(w[3], 1, 65535, &n)) {
      *why = "usage: advertise cldb|fs N PORT";
      return false;
    }
    err = c.AdvertisePort(s, uint16_t(n));
  }
  if (err != 0) *why = cmd + " failed: " + strerror(err);
  return err == 0;
}

// Needs at least one word, since w[0] is read at once. Each branch checks its own words before it
// acts on the cluster.
bool Run(TestCluster &c, const std::vector<std::string> &w, std::vector<std::string> *out, std::string *why) {
  const std::string &cmd = w[0];
  if (cmd == "stop" || cmd == "restart") {
    ServerRef s{ServerRef::Cldb, 0};
    if (w.size() != 3 || !ParseServer(c, w, 1, &s, why)) {
      // A wrong word count skips ParseServer and leaves why empty; otherwise its more exact
      // reason, such as "no such server fs 9", is kept.
      if (why->empty()) *why = "usage: " + cmd + " cldb|fs N";
      return false;
    }
    if (cmd == "stop") {
      c.StopServer(s);
      return true;
    }
    int err = c.RestartServer(s);
    if (err != 0) *why = std::string("restart failed: ") + strerror(err);
    return err == 0;
  }
  if (cmd == "master" || cmd == "promote") {
    long n = 0, calls = 0;
    // Word count including the command. It also guards the read of w[2], which is parsed just for
    // promote.
    size_t want = cmd == "master" ? 2 : 3;
    if (w.size() != want || !ParseInt(w[1], 0, c.options().cldbs - 1, &n) ||
        (want == 3 && !ParseInt(w[2], 0, 2147483647L, &calls))) {
      *why = cmd == "master" ? "usage: master N" : "usage: promote N CALLS";
      return false;
    }
    if (cmd == "master") c.SetMasterCldb(int(n));
    else c.PromoteCldb(int(n), int(calls));
    return true;
  }
  if (cmd == "corrupt" || cmd == "remoteread") {
    ServerRef s{ServerRef::Cldb, 0};
    long count = 1;
    // "corrupt cldb 0" names a valid server but is refused, as these faults belong to file
    // servers. COUNT starts at 1 here: the -1 of the fault command has no meaning for these
    // tallies.
    if (w.size() < 3 || w.size() > 4 || !ParseServer(c, w, 1, &s, why) || s.kind != ServerRef::FileServer ||
        (w.size() == 4 && !ParseInt(w[3], 1, 2147483647L, &count))) {
      *why = "usage: " + cmd + " fs N [COUNT]";
      return false;
    }
    if (cmd == "corrupt") c.faults().CorruptReadData(s, int(count));
    else c.faults().AnswerLocalReadsRemote(s, int(count));
    return true;
  }
  if (cmd == "filesize") {
    uint64_t size = 0;
    // EINVAL stands in for a wrong word count, so one test covers both failures; the size then
    // decides between the usage text and the real error.
    int err = w.size() == 2 ? c.FileSize(w[1], &size) : EINVAL;
    if (err != 0) {
      *why = w.size() == 2 ? std::string("filesize failed: ") + strerror(err) : "usage: filesize PATH";
      return false;
    }
    out->push_back(std::to_string(size));
    return true;
  }
  if (cmd == "kvput") {
    int err = w.size() == 4 ? c.KvPut(w[1], w[2], w[3]) : EINVAL;
    if (err != 0) {
      *why = w.size() == 4 ? std::string("kvput failed: ") + strerror(err) : "usage: kvput PATH KEY VALUE";
      return false;
    }
    return true;
  }
  if (cmd == "userticket" || cmd == "blacklist" || cmd == "advertise" || cmd == "wiresecure")
    return SecureCommand(c, w, out, why);
  // The commands below take no arguments, apart from fault, which checks its own words.
  if (w.size() != 1 && cmd != "fault") {
    *why = "usage: " + cmd;
    return false;
  }
  if (cmd == "counters") {
    for (const CallCounters::Line &l : c.Counters())
      out->push_back(l.server.Name() + " " + std::to_string(l.program) + " " + std::to_string(l.procedure) + " " +
                     std::to_string(l.calls));
    return true;
  }
  if (cmd == "segments") {
    int count = 0;
    uint64_t bytes = 0;
    c.AttachedSegments(&count, &bytes);
    out->push_back("segments " + std::to_string(count) + " bytes " + std::to_string(bytes));
    return true;
  }
  if (cmd == "databytes") {
    DataBytes d = c.DataBytesMoved();
    out->push_back("written-remote " + std::to_string(d.writtenRemote) + " written-shm " +
                   std::to_string(d.writtenShm) + " read-remote " + std::to_string(d.readRemote) + " read-shm " +
                   std::to_string(d.readShm));
    return true;
  }
  if (cmd == "reset") {
    // Call counters and moved bytes are kept apart, so both need clearing for a fresh measurement.
    c.ResetCounters();
    c.ResetDataBytes();
    return true;
  }
  if (cmd == "clear") {
    // This also opens the local read gate. Replies already held are let go by release.
    c.faults().Clear();
    return true;
  }
  if (cmd == "release") {
    c.ReleaseHeldReplies();
    return true;
  }
  if (cmd == "ports") {
    std::vector<std::string> cldbs = c.CldbHostPorts();
    // The fallback gives Addr a host to cut out when the cluster has no cldb.
    std::string any = cldbs.empty() ? "127.0.0.1:0" : cldbs[0];
    // First pass lists the cldbs, second the file servers.
    for (int k = 0; k < 2; ++k) {
      ServerRef::Kind kind = k == 0 ? ServerRef::Cldb : ServerRef::FileServer;
      int n = k == 0 ? c.options().cldbs : c.options().fileservers;
      for (int i = 0; i < n; ++i) {
        ServerRef s{kind, i};
        out->push_back(s.Name() + " " + Addr(c.Port(s), any));
      }
    }
    return true;
  }
  if (cmd == "fault") return Fault(c, w, why);
  *why = "unknown command " + cmd;
  return false;
}

}  // namespace

void RunControlCommand(TestCluster &cluster, const std::string &line, std::vector<std::string> *out) {
  std::vector<std::string> words;
  std::istringstream in(line);
  // Splitting on whitespace means that no name, path or value can contain a space; there is no
  // quoting.
  for (std::string w; in >> w;) words.push_back(w);
  // Run reads the first word unchecked, so a blank line has to stop here.
  if (words.empty()) {
    out->push_back("error empty command");
    return;
  }
  std::string why;
  if (Run(cluster, words, out, &why)) {
    out->push_back("ok");
  } else {
    out->push_back("error " + why);
  }
}

}  // namespace testcluster
}  // namespace quor
