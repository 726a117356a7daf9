// rpcpeer: a peer for tests, benchmarks and operators.
//   rpcpeer serve [--port N] [--secure --server-key-file F [--cluster NAME]
//                 [--key-renewal SECONDS]]
//   rpcpeer call --to HOST:PORT [--proc P] [--calls N] [--threads T]
//                [--message BYTES] [--data BYTES] [--timeout SECONDS]
//                [--secure --ticket-file F --cluster NAME]
// A secure server reads "blacklist UID" lines on its standard input and
// answers "blacklisted UID" once the user's connections are closed.
//   rpcpeer admin --to HOST:PORT trace LEVEL | list | remove ADDRESS:PORT
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/common/clock.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcthr.h"

using quor::fs::RpcBinding;
using quor::fs::RpcCallContext;
using quor::fs::RpcThr;

namespace {

// On standard error with status 2, or (--help) on standard output with 0.
int Usage(FILE *to = stderr, int rc = 2) {
  fprintf(to,
          "usage: rpcpeer serve [--port N] [--secure --server-key-file F [--cluster NAME] [--key-renewal SECONDS]]\n"
          "       rpcpeer call --to HOST:PORT [--proc P] [--calls N] [--threads T] [--message BYTES] [--data BYTES] "
          "[--timeout SECONDS] [--secure --ticket-file F --cluster NAME]\n"
          "       rpcpeer admin --to HOST:PORT trace LEVEL | list | remove ADDRESS:PORT\n");
  return rc;
}

// Splits at the last colon and takes only a dotted IPv4 address or the word "localhost"; no name
// lookup is done. Both results are in host byte order, and they are written only on success, so a
// caller must not read them after false.
bool ParseHostPort(const std::string &s, uint32_t *ip, uint16_t *port, bool portMayBeZero = false) {
  size_t c = s.rfind(':');
  if (c == std::string::npos) return false;
  in_addr a;
  std::string host = s.substr(0, c);
  if (host == "localhost") host = "127.0.0.1";
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  long p = strtol(s.c_str() + c + 1, nullptr, 10);
  if (p < (portMayBeZero ? 0 : 1) || p > 65535) return false;
  *ip = ntohl(a.s_addr);
  *port = uint16_t(p);
  return true;
}

// Holds everything one blacklist command needs while it is in flight. The work area points into
// uid and timeMs of the same object, so the object must stay in place on the heap until
// BlacklistDone deletes it.
struct BlacklistRequest {
  quor::fs::BlacklistWA wa;
  uint32_t uid = 0;
  uint64_t timeMs = 0;
};

// ---- serve: the echo program ----------------------------------------------------------

struct EchoWA {
  // One echo's state lives on the heap from RequestArrived until EchoReplySent, because reading
  // the data and sending the reply both finish in callbacks.
  quor::fs::RpcWorkArea wa;
  RpcBinding *r = nullptr;
  RpcCallContext *ctx = nullptr;
  std::vector<uint8_t> msg;
  std::vector<uint8_t> data;
  // Kept here and not on the stack, since its address is handed to calls that complete later.
  iovec v = {};
};

// Last step of every echo, reached whether or not the send succeeded. The frame buffers are
// released first because the work area goes away with e.
void EchoReplySent(void *arg, int) {
  EchoWA *e = static_cast<EchoWA *>(arg);
  e->wa.FreeFrameBuffers();
  delete e;
}

// Both paths end here, with or without a data part. Once SendRawReply has been called, e belongs
// to EchoReplySent and must not be touched again.
void EchoReply(EchoWA *e, bool withData) {
  e->v = {e->data.data(), e->data.size()};
  e->r->SendRawReply(e->ctx, e->msg.data(), uint32_t(e->msg.size()), withData ? 1 : 0, withData ? &e->v : nullptr,
                     EchoReplySent, e, &e->wa);
}

// A failed read still gets an answer, one with the message part alone, so the call is completed
// and e is freed on the usual path.
void EchoDataRead(void *arg, int err) {
  EchoWA *e = static_cast<EchoWA *>(arg);
  EchoReply(e, err == 0);
}

// Answers every procedure with the request's message part and data part.
class EchoProgram : public quor::fs::RpcProgram {
 public:
  EchoProgram() : RpcProgram(quor::fs::TestProgramId, 0) {}
  // Copies the message, then either replies at once or first fetches the data part and lets
  // EchoDataRead send the reply. The procedure number is ignored.
  void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t, uint32_t msgLen, void *msg) override {
    EchoWA *e = new EchoWA();
    e->wa.encryptMsg_ = true;  // on a secure binding the answer goes encrypted
    e->r = r;
    e->ctx = ctx;
    e->msg.assign(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + msgLen);
    // The length decides the path: with 0 there is nothing to fetch, so GetData is skipped and the
    // reply has no data part.
    uint64_t dl = RpcBinding::GetGetdataLen(ctx);
    if (dl == 0) {
      EchoReply(e, false);
      return;
    }
    // Size the buffer before taking its address; resizing it later would leave v pointing at freed
    // memory.
    e->data.resize(dl);
    e->v = {e->data.data(), e->data.size()};
    r->GetData(ctx, 1, &e->v, EchoDataRead, e, &e->wa);
  }
};

// Makes the named cluster a secure one for this process.
bool MarkClusterSecure(const std::string &cluster) {
  quor::fs::Security *sec = quor::fs::Security::GetSecurityInstance();
  // The option is set on the process-wide Security instance. Serve and Call both do this before
  // they start the RPC layer.
  return sec->SetClusterOption(cluster.c_str(), "secure", "true") == 0;
}

// The flush lets a program reading this output through a pipe see the answer at once. Deleting r
// also frees the work area that the operation used.
void BlacklistDone(void *arg, int err) {
  BlacklistRequest *r = static_cast<BlacklistRequest *>(arg);
  if (err == 0) {
    printf("blacklisted %u\n", r->uid);
  } else {
    printf("blacklist %u failed: error %d\n", r->uid, err);
  }
  fflush(stdout);
  delete r;
}

// Reads commands until standard input ends, then ends the process.
void ReadCommands() {
  std::string line;
  // An int, so that EOF stays distinct from a byte of 0xff. A command runs only once its newline
  // has arrived.
  int c;
  while ((c = getchar()) != EOF) {
    if (c != '\n') {
      line.push_back(char(c));
      continue;
    }
    unsigned long uid = 0;
    char extra = 0;
    // The trailing %c catches leftovers: "blacklist 7" converts one item and is accepted,
    // "blacklist 7x" converts two and is refused. The bound keeps the cast to 32 bits from
    // changing the number, so 4294967296 is refused as well.
    if (sscanf(line.c_str(), "blacklist %lu%c", &uid, &extra) == 1 && uid <= 0xffffffffUL) {
      BlacklistRequest *r = new BlacklistRequest();
      r->uid = uint32_t(uid);
      r->timeMs = quor::fs::Clock::Get().WallUs() / 1000;
      // The arrays live in the request; this thread serves no queue, so the
      // completion runs on the RPC thread.
      quor::fs::BlacklistWA *w = &r->wa;
      w->uids = &r->uid;
      w->blacklistTimes = &r->timeMs;
      w->numUids = 1;
      w->cb = BlacklistDone;
      w->cbarg = r;
      w->srcCpuQid = quor::fs::GlobalDispatch::CpuQ_Rpc;
      // Moves the work onto the RPC queue. From here on r may already have been deleted by
      // BlacklistDone, so this thread must not use it or w again.
      quor::fs::g_Dispatch.ExecuteAt(
          quor::fs::GlobalDispatch::CpuQ_Rpc,
          [](void *a, int) { RpcBinding::BlacklistAndClose(static_cast<quor::fs::BlacklistWA *>(a)); }, w, 0, 0,
          &w->gwa);
    } else if (!line.empty()) {
      fprintf(stderr, "rpcpeer: unknown command: %s\n", line.c_str());
    }
    line.clear();
  }
  // The signal is blocked in every thread, so it waits for the sigwait in Serve, which then shuts
  // down the same way as for an outside signal. A server started with empty standard input
  // therefore ends almost at once.
  kill(getpid(), SIGTERM);
}

int Serve(int argc, char **argv) {
  long port = 0;
  bool secure = false;
  std::string keyFile, cluster = "rpcpeer.secure";
  // -1 means the option was not given and the library's setting stays; 0 is passed on as a real
  // value.
  long renewal = -1;
  for (int i = 0; i < argc; ++i) {
    if (!strcmp(argv[i], "--port") && i + 1 < argc) {
      port = strtol(argv[++i], nullptr, 10);
    } else if (!strcmp(argv[i], "--secure")) {
      secure = true;
    } else if (!strcmp(argv[i], "--server-key-file") && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (!strcmp(argv[i], "--cluster") && i + 1 < argc) {
      cluster = argv[++i];
    } else if (!strcmp(argv[i], "--key-renewal") && i + 1 < argc) {
      renewal = strtol(argv[++i], nullptr, 10);
    } else {
      return Usage();
    }
  }
  // The two options must come together: --secure without a key file is refused, and so is a key
  // file without --secure.
  if (secure != !keyFile.empty()) return Usage();
  if (secure) {
    quor::fs::Security *sec = quor::fs::Security::GetSecurityInstance();
    int err = sec->SetKeyFile(quor::fs::ServerKey, keyFile.c_str());
    if (err != 0) {
      fprintf(stderr, "rpcpeer: cannot read the server key from %s: error %d\n", keyFile.c_str(), err);
      return 1;
    }
    if (!MarkClusterSecure(cluster)) return Usage();
    if (renewal >= 0) RpcBinding::SetSessionKeyRenewalSecs(int(renewal));
  }
  // This must come before the RPC layer and the command thread start, because threads copy the
  // mask of their creator. A thread with these signals unblocked could take one by default action
  // and end the process before sigwait sees it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // every thread inherits this
  // A positive result is the port printed below; zero or less means failure, with the error code
  // negated.
  int r = RpcThr::Initialize(uint16_t(port), secure ? cluster.c_str() : nullptr, 0);
  if (r <= 0) {
    fprintf(stderr, "rpcpeer: cannot listen on port %ld: error %d\n", port, -r);
    return 1;
  }
  // Exported before the "listening on" line is printed, so a client that waits for that line finds
  // the program in place.
  quor::fs::Server()->ExportProgram(new EchoProgram(), quor::fs::GlobalDispatch::CpuQ_Rpc);
  printf("listening on %d\n", r);
  fflush(stdout);
  // Detached because the thread may sit in getchar forever and nothing joins it.
  std::thread(ReadCommands).detach();
  int sig = 0;
  sigwait(&set, &sig);
  // _exit does not flush stdio buffers, so it has to be done here.
  fflush(stdout);
  _exit(0);  // the RPC threads run for the life of the process
}

// ---- call -------------------------------------------------------------------------------

inline uint8_t Pattern(uint64_t call, uint64_t i, uint8_t salt) { return uint8_t(call * 131 + i * 7 + salt); }

struct ReplyCheck {
  std::vector<uint8_t> msg;
  // Tells an empty reply from no reply: with --message 0 the two message vectors are equal even if
  // the callback never ran.
  bool gotMsg = false;
};

// arg points at a ReplyCheck on the worker's stack, which the worker reads as soon as
// SendRawRequest returns.
void TakeReplyMsg(int len, uint8_t *bytes, void *arg) {
  ReplyCheck *c = static_cast<ReplyCheck *>(arg);
  c->msg.assign(bytes, bytes + len);
  c->gotMsg = true;
}

// Worker threads share one binding and draw call numbers from a common counter; every echo is
// compared with what was sent, and the timings are merged after the threads have joined.
int Call(int argc, char **argv) {
  std::string to, ticketFile, cluster;
  bool secure = false;
  long proc = 1, calls = 1, threads = 1, msgBytes = 0, dataBytes = 0, timeout = -1;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // The one option without a value, so it is handled before the check that a value follows.
    if (a == "--secure") {
      secure = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    const char *v = argv[++i];
    if (a == "--to") to = v;
    else if (a == "--proc") proc = strtol(v, nullptr, 10);
    else if (a == "--calls") calls = strtol(v, nullptr, 10);
    else if (a == "--threads") threads = strtol(v, nullptr, 10);
    else if (a == "--message") msgBytes = strtol(v, nullptr, 10);
    else if (a == "--data") dataBytes = strtol(v, nullptr, 10);
    else if (a == "--timeout") timeout = strtol(v, nullptr, 10);
    else if (a == "--ticket-file") ticketFile = v;
    else if (a == "--cluster") cluster = v;
    else return Usage();
  }
  if (secure && (ticketFile.empty() || cluster.empty())) return Usage();
  if (secure) {
    // The ticket file is this process's user ticket file.
    setenv("QUOR_TICKETFILE_LOCATION", ticketFile.c_str(), 1);
    if (!MarkClusterSecure(cluster)) return Usage();
  }
  uint32_t ip;
  uint16_t port;
  // Zero calls is allowed and reports zeros with exit status 0, but at least one thread is needed.
  if (!ParseHostPort(to, &ip, &port) || calls < 0 || threads < 1 || msgBytes < 0 || dataBytes < 0 ||
      msgBytes > 16777214)
    return Usage();
  if (timeout >= 0) RpcBinding::timeoutSeconds_.store(int(std::min<long>(timeout, RpcBinding::MaxTimeout)));
  int lp = RpcThr::Initialize(0, nullptr, 0);
  if (lp <= 0) {
    fprintf(stderr, "rpcpeer: cannot start the RPC layer: error %d\n", -lp);
    return 1;
  }
  RpcBinding *b = RpcBinding::GetBindingTo(1, &ip, port, uint16_t(lp), 0, false, secure ? cluster.c_str() : nullptr,
                                           quor::fs::ServerKey, false, secure);
  std::atomic<long> next{0}, ok{0}, failed{0};
  // Each worker appends only to its own vector, so no lock is needed; the main thread reads them
  // after the joins.
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (long t = 0; t < threads; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is by reference, which
    // holds because the threads are joined before those locals go away.
    pool.emplace_back([&, t] {
      std::vector<uint8_t> msg(static_cast<size_t>(msgBytes)), data(static_cast<size_t>(dataBytes)), back(static_cast<size_t>(dataBytes));
      for (;;) {
        // Each number is handed out once. With 3 calls and 2 threads, 0, 1 and 2 are run, and 3
        // and 4 tell the two workers to stop.
        long c = next.fetch_add(1);
        if (c >= calls) break;
        // The bytes depend on the call number, so an answer meant for a neighbouring call shows up
        // as a difference. Byte 3 of call 2 is 2*131 + 3*7 + 1 = 284, stored as 28; the same byte
        // of the data part uses salt 77 and is 104.
        for (long i = 0; i < msgBytes; ++i) msg[size_t(i)] = Pattern(uint64_t(c), uint64_t(i), 1);
        for (long i = 0; i < dataBytes; ++i) data[size_t(i)] = Pattern(uint64_t(c), uint64_t(i), 77);
        // Cleared so that bytes left from the previous call are not taken for part of this reply.
        std::fill(back.begin(), back.end(), 0);
        ReplyCheck check;
        iovec in = {data.data(), data.size()};
        iovec out = {back.data(), back.size()};
        auto s = std::chrono::steady_clock::now();
        int r = RpcThr::SendRawRequest(b, quor::fs::TestProgramId, uint16_t(proc), msg.data(), uint32_t(msg.size()),
                                       dataBytes ? 1 : 0, dataBytes ? &in : nullptr, dataBytes ? 1 : 0,
                                       dataBytes ? &out : nullptr, TakeReplyMsg, nullptr, &check);
        auto e = std::chrono::steady_clock::now();
        // Failed calls are timed too, so timeouts show in the percentiles.
        lat[size_t(t)].push_back(std::chrono::duration<double, std::micro>(e - s).count());
        bool good = r == 0 && check.gotMsg && check.msg == msg && back == data;
        if (good) {
          ++ok;
        } else {
          // fetch_add returns the count before this failure, so only the first five across all
          // threads are printed.
          if (failed.fetch_add(1) < 5) fprintf(stderr, "call %ld failed: error %d%s\n", c, r, r == 0 ? " (reply differs)" : "");
        }
      }
    });
  }
  for (std::thread &th : pool) th.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> all;
  for (auto &v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Takes the sample at index p*n rounded down: with 10 samples p50 is index 5 and p99 is index 9.
  // The min keeps p = 1 inside the array.
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * double(all.size())))]; };
  printf("calls %ld ok %ld failed %ld\n", calls, ok.load(), failed.load());
  printf("latency us p50 %.1f p90 %.1f p99 %.1f max %.1f\n", pct(0.5), pct(0.9), pct(0.99), all.empty() ? 0.0 : all.back());
  double perSec = secs > 0 ? double(calls) / secs : 0;
  // Doubled because the bytes travel out and back: 100 calls/s of 500000 bytes is 100 MB/s.
  printf("throughput %.1f calls/s %.1f MB/s\n", perSec, perSec * double(msgBytes + dataBytes) * 2 / 1e6);
  fflush(stdout);
  _exit(failed.load() == 0 && ok.load() == calls ? 0 : 1);
}

// ---- admin ------------------------------------------------------------------------------

std::string Ip(uint32_t a) {
  char b[32];
  // Expects host byte order: 0x7f000001 gives 127.0.0.1.
  snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
  return b;
}

int Admin(int argc, char **argv) {
  if (argc < 3 || strcmp(argv[0], "--to") != 0) return Usage();
  uint32_t ip;
  uint16_t port;
  if (!ParseHostPort(argv[1], &ip, &port)) return Usage();
  std::string what = argv[2];
  int lp = RpcThr::Initialize(0, nullptr, 0);
  if (lp <= 0) return 1;
  RpcBinding *b = RpcBinding::GetBindingTo(1, &ip, port, uint16_t(lp), 0, false, nullptr, quor::fs::ServerKey, false,
                                           false);
  int r;
  if (what == "trace" && argc == 4) {
    quor::fs::RpcTraceRequest req;
    quor::fs::RpcTraceResponse resp;
    req.set_level(int(strtol(argv[3], nullptr, 10)));
    r = RpcThr::SendRequest(b, quor::fs::RpcAdminServerProgramId, quor::fs::TraceLevelProc, &req, 0, nullptr, &resp,
                            0, nullptr, nullptr, nullptr);
    if (r == 0) printf("status %d level %d\n", resp.status(), resp.level());
  } else if (what == "list" && argc == 3) {
    // 0 stands for the first page, for which no start is sent; later rounds send the start value
    // from the previous response.
    int start = 0;
    r = 0;
    for (;;) {
      quor::fs::QueryBindingsRequest req;
      quor::fs::QueryBindingsResponse resp;
      if (start) req.set_start(start);
      r = RpcThr::SendRequest(b, quor::fs::RpcAdminServerProgramId, quor::fs::QueryBindingProc, &req, 0, nullptr,
                              &resp, 0, nullptr, nullptr, nullptr);
      // Pages already printed stay in the output, and the error line follows them.
      if (r) break;
      if (start == 0) printf("status %d\n", resp.status());
      for (const auto &c : resp.connections())
        printf("binding %llx ip %s port %d sock %d state %d wk %d anon %d onc %d wnotify %d rnotifyoff %d\n",
               static_cast<unsigned long long>(c.binding()), Ip(uint32_t(c.ip())).c_str(), c.port(), c.sock(),
               c.state(), int(c.wkconnection()), int(c.anon()), int(c.onc()), int(c.writenotifyenabled()),
               int(c.readnotifydisabled()));
      if (resp.status() != 0 || !resp.hasmore()) break;
      start = resp.start();
    }
  } else if (what == "remove" && argc == 4) {
    uint32_t host;
    uint16_t hp;
    if (!ParseHostPort(argv[3], &host, &hp, true)) return Usage();
    quor::fs::RemoveBindingRequest req;
    quor::fs::RemoveBindingResponse resp;
    req.set_host(int32_t(host));
    r = RpcThr::SendRequest(b, quor::fs::RpcAdminServerProgramId, quor::fs::RemoveIpFromBindingProc, &req, 0,
                            nullptr, &resp, 0, nullptr, nullptr, nullptr);
    if (r == 0) printf("status %d\n", resp.status());
  } else {
    return Usage();
  }
  if (r) printf("error %d\n", r);
  fflush(stdout);
  // The exit status follows the RPC result alone; the status inside the response is only printed.
  _exit(r == 0 ? 0 : 1);
}

}  // namespace

// Drops the program and command names, so each command parses its own arguments from index 0.
int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") return Usage(stdout, 0);
  if (cmd == "serve") return Serve(argc - 2, argv + 2);
  if (cmd == "call") return Call(argc - 2, argv + 2);
  if (cmd == "admin") return Admin(argc - 2, argv + 2);
  return Usage();
}
