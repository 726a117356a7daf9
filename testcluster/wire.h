// The test cluster on the wire: every server is a listening port of this
// process; one routing program per program id (the process has one program
// table) finds the server by the local port a call came in on, counts the
// call, applies the fault layer and hands it to the cluster directory or file
// server service, then answers through the library's served-call operations.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <unordered_set>
#include <vector>

#include "fs/rpc/rpcbinding.h"
#include "testcluster/callpool.h"
#include "testcluster/faults.h"
#include "testcluster/filedata.h"
#include "testcluster/model.h"
#include "testcluster/services.h"
#include "testcluster/tables.h"
#include "testcluster/testcluster.h"

namespace quor {
namespace testcluster {

struct PendingCall;

// Everything the RPC thread needs of one cluster. Shared between the
// TestCluster that owns it and calls in flight on the RPC thread.
// Threading: the public members may be called from any thread but the RPC
// thread, except HandleCall, FinishDataCall and AfterWorker, which run only
// there. Data and table calls are answered on a pool of workers: calls that
// name the same fid or tablet first run in arrival order, others side by
// side, and each answer goes back to the RPC thread to be sent. Lock order:
// mu_ before an endpoint's mutex; the model, fault, counter and worker
// mutexes are leaves.
class ClusterCore {
 public:
  ClusterCore(int numCldbs, int numFileServers);
  ~ClusterCore();  // REQUIRES: Shutdown has run
  ClusterCore(const ClusterCore &) = delete;
  ClusterCore &operator=(const ClusterCore &) = delete;

  Model model;
  Faults faults;
  CallCounters counters;
  CldbService cldb;
  FileServerService fileServer;
  TableService tables;  // program 35 and the table paths of program 28
  FileDataService fileData;  // the data procedures of program 28

  // Opens one listening port per server on `bindAddress` (ports from the
  // system) and starts serving. 0 or an errno (nothing stays open then).
  // `self` is the owning pointer of this object.
  // The port a server listens on when Open runs (0, the default: a free
  // one). Only before Open.
  void PresetPort(ServerRef s, uint16_t port);
  int Open(const std::shared_ptr<ClusterCore> &self, const std::string &bindAddress);
  // The server stops answering: its port stops listening (new connections
  // are refused) but stays bound to this process, so no other socket can
  // take it; calls its workers run are finished or dropped (their answers
  // are not sent), then its open connections are closed, and calls it holds
  // or delays are dropped. Idempotent. Blocks until done.
  void Stop(ServerRef s);
  // The server listens again on the same port. 0, EINVAL for an unknown
  // server, or the errno of listening (or, when the kept socket cannot
  // listen again, of binding the port anew).
  int Restart(ServerRef s);
  bool Running(ServerRef s) const;
  uint16_t Port(ServerRef s) const;
  AcceptCounts Accepts() const;
  int NumServers(ServerRef::Kind k) const { return k == ServerRef::Cldb ? numCldbs_ : numFileServers_; }
  bool Valid(ServerRef s) const { return s.index >= 0 && s.index < NumServers(s.kind); }

  // Sends every held reply now; returns how many.
  int ReleaseHeld();
  int NumHeld() const;

  // Stops everything: ports, connections, the accept and delay threads and
  // the workers (running calls finish, queued ones are dropped); delayed
  // and held replies are dropped. Idempotent.
  void Shutdown();

  // A call for program `program` that came in on server `s`. RPC thread.
  void HandleCall(ServerRef s, fs::RpcBinding *b, fs::RpcCallContext *ctx, uint32_t program, uint16_t proc,
                  uint32_t len, void *msg);
  // The rest of a data call once the data after its message is in. RPC thread.
  void FinishDataCall(PendingCall *pc, int err);
  // A worker's answer back on the RPC thread: it goes on like any other.
  void AfterWorker(PendingCall *pc);

 private:
  struct Endpoint {
    ServerRef ref{ServerRef::Cldb, 0};
    uint16_t port = 0;
    std::atomic<bool> running{false};
    // The socket bound to the port, from Open to Shutdown (under mu_); the
    // accept thread polls it while `listening` and alone stops it then.
    int listenFd = -1;
    bool listening = false;      // under mu_
    bool stopRequested = false;  // under mu_
    std::mutex acceptedMu;
    // Socket numbers accepted on this port. One entry per number, so it
    // never outgrows the process's descriptors; a number the transport has
    // closed since stays until Stop looks at it or an accept reuses it.
    std::unordered_set<int> accepted;
  };

  Endpoint *Find(ServerRef s) const;
  // Binds and listens on the endpoint's port (a free one when it has none).
  int Listen(Endpoint *e);
  // The kept socket of a stopped endpoint listens again. 0 or an errno
  // (the socket is then closed).
  int Relisten(Endpoint *e);
  // Stops listening; the socket stays bound. Blocks until the accept thread
  // has let go of it.
  void Unlisten(Endpoint *e);
  // REQUIRES: mu_, and the accept thread is not polling the socket.
  void StopListeningLocked(Endpoint *e);
  void AcceptLoop();
  // Takes in up to `max` connections waiting on `listenFd`, `e`'s port;
  // how many, or -1 when the process is out of descriptors. Accept thread.
  int AcceptSome(Endpoint *e, int listenFd, int max);
  void DelayLoop();
  void CloseAcceptedConnections(Endpoint *e);
  void Queue(PendingCall *pc, bool held);
  void DropQueued(ServerRef s);
  // Sends, delays, holds or drops an answered call as its fault decision says.
  void Dispatch(PendingCall *pc, const Faults::Decision &d);
  size_t EndpointIndex(ServerRef s) const;
  // Hands a data or table call to the workers (RPC thread); RunInWorker
  // answers it there and posts it back.
  void Submit(PendingCall *pc);
  void RunInWorker(PendingCall *pc, bool run);
  // Until no call of server `s` runs in a worker or waits for one.
  void WaitWorkers(ServerRef s);
  // Closes the connection of `pc` and releases the call, once no other call
  // of that connection runs in a worker (RPC thread). A caller takes a
  // closed connection for a server done with the pool pages its calls
  // named, so a worker must not write them after the close.
  void CloseWhenIdle(PendingCall *pc);

  const int numCldbs_;
  const int numFileServers_;
  std::string bindAddress_;
  std::weak_ptr<ClusterCore> self_;  // set by Open; data reads keep the core alive
  std::vector<std::unique_ptr<Endpoint>> endpoints_;  // CLDBs first, then file servers

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool opened_ = false;
  bool shutDown_ = false;
  int wakeFds_[2] = {-1, -1};
  std::thread acceptThread_;
  std::atomic<uint64_t> accepted_{0};
  // Held sockets that taking in a connection looked at: the accept loop
  // looks at none, so this stays 0; a test sees from it at once if an
  // accept's work grows with what is open again.
  std::atomic<uint64_t> socketChecks_{0};
  std::thread delayThread_;
  std::vector<PendingCall *> delayed_;  // under mu_
  std::vector<PendingCall *> held_;     // under mu_
  // Data and table calls are answered here, off the RPC thread.
  CallPool pool_;
  std::mutex workMu_;  // a leaf
  std::condition_variable workCv_;
  std::vector<int> inWorkers_;  // per endpoint: calls submitted and not yet handed back
  // RPC thread only: per incoming connection (its record and id), its calls
  // in workers and the closes waiting for them to end.
  struct ConnWork {
    int inWorkers = 0;
    std::vector<PendingCall *> closes;
  };
  std::map<std::pair<const fs::RpcConnection *, uint32_t>, ConnWork> connWork_;
};

// Runs f on the RPC thread and waits for it. REQUIRES: the RPC layer runs and
// the caller is not the RPC thread.
void RunOnRpcThread(const std::function<void()> &f);

}  // namespace testcluster
}  // namespace quor
