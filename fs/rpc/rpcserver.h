// The RPC server: the table of programs this process serves, the frame
// receiver for every connection (requests become calls, replies complete the
// process's own calls), the epoll loop of the RPC thread, the accept thread,
// the listen sockets and the RPC thread's wake-up event.
#pragma once

#include <pthread.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fs/rpc/rpcaccepted.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpccallcontext.h"

namespace quor {
namespace fs {

class RpcServer;

typedef void RpcProgramDispatchFunc(RpcBinding *binding, RpcCallContext *ctx);
// Called on the RPC thread when the other listen socket `fd` is readable.
// Non-zero: the server forgets the callback and the socket and closes it.
typedef int FdListenCallback(int fd);

// A served RPC program. Ownership: the program outlives its export (programs
// live until the process ends). Its calls run on queue cpuQ_, or go to
// dispatchFunc_ (on the RPC thread) when that is set.
class RpcProgram {
 public:
  RpcProgram(uint32_t programId, int cpuQ) : programId_(programId), cpuQ_(cpuQ) {}
  virtual ~RpcProgram() {}
  RpcProgram(const RpcProgram &) = delete;
  RpcProgram &operator=(const RpcProgram &) = delete;

  // One new call: `msg` holds the plain request message of msgLen bytes
  // (valid until the reply). The program answers through the binding.
  virtual void RequestArrived(RpcBinding *r, RpcCallContext *ctx, uint16_t procedureId, uint32_t msgLen, void *msg);
  virtual int CpuQ(uint16_t) { return cpuQ_; }

  uint32_t programId_;
  int cpuQ_;
  RpcProgram *next_ = nullptr;
  RpcProgramDispatchFunc *dispatchFunc_ = nullptr;
};

struct RpcStats {
  std::atomic<uint64_t> callsRecd{0}, bytesRecd{0}, callsMade{0}, bytesSent{0}, localCallsRecd{0}, pokes{0},
      falsePokes{0};
};

// Threading: built once, on the thread that becomes the RPC thread, and kept
// for the life of the process. Everything runs on the RPC thread except
// ExportProgram, Poke, the local-address queries (read-only after build) and
// the accept thread's loop.
class RpcServer : public RpcProgram {
 public:
  static constexpr int MaxPorts = 4;
  static constexpr int MaxEvents = 64;
  static constexpr int ProgramTabSize = 11;
  static constexpr int ContextTabSize = 513;
  static constexpr int MaxSubnets = 4;
  // The RPC layer's start makes a thread of its own for the server, and the
  // server an accept thread beside its RPC thread.
  static constexpr int CreateServerThread = 1;
  static constexpr int separateAcceptThread_ = 1;

  RpcServer(bool separateThread, const char *clusterName);
  ~RpcServer() override;

  bool ExportProgram(RpcProgram *program, int cpuq);
  RpcProgram *LookupProgram(uint32_t programId);

  // Reads and handles every complete frame available on socket s.
  int DataArrived(int s, uint16_t srcPort);
  void DispatchNewCall(RpcCallContext *ctx, RpcConnection *conn);
  static void DefaultNewCallDispatcher(void *ctx, int err);
  static void RejectUnknownPrograms(RpcBinding *r, RpcCallContext *ctx);

  bool ValidateRpcHeader(RpcCallContext *ctx, int s);
  bool ValidateRequest(RpcCallContext *ctx, int s, uint16_t srcPort);
  bool IsReplayAttack(RpcCallContext *ctx);

  RpcCallContext *LookupOrCreateContext(int sock);
  RpcCallContext *LookupContext(int sock);
  void DisassociateContextFromSocket(RpcCallContext *ctx);
  void RemoveContextForSocket(int sock);
  int CloseSocket(int s, RpcCallContext *ctx, int err);
  // RPC thread: closes an accepted socket that has no binding (it sent no
  // whole frame yet), when it is still the socket `e` was taken of (its
  // number may name another by now: then only the entry goes).
  void GiveUpUnboundSocket(const AcceptedSockets::Entry &e);
  // RPC thread, once a second (the call timer): closes each accepted socket
  // that has brought no whole frame within kFirstFrameSeconds of its accept,
  // and each connection whose peer has not sent the data its frame
  // announced within the RPC time-out (RpcBinding::timeoutSeconds_) of its
  // read or its discard starting, or of its last bytes, with ETIMEDOUT. A
  // socket with bytes not yet read is left for the next pass.
  void SweepPeers();
  static constexpr int kFirstFrameSeconds = 10;
  // Whether the kernel holds bytes of socket `s` that the loop has not read
  // yet (an event for them is still to come: its peer is not silent).
  static bool BytesWaiting(int s);
  // An accepted socket that has sent nothing the loop has not read: the
  // ones that give way first.
  static bool Silent(const AcceptedSockets::Entry &e);
  // RPC thread: the peer of `ctx` owes the rest of its frame's data within
  // the RPC time-out from now.
  void PeerDataOwedFrom(RpcCallContext *ctx);
  // RPC thread: the program gives a served request's context back (its reply
  // is formatted, or the request released). Freed now, or, while its socket
  // still reads or discards its data, discarded to the frame's end and freed
  // then.
  void ReleaseServedContext(RpcCallContext *ctx);

  int GetLocalIpAddresses(uint32_t *ips, int len);
  bool IsLocalIP(uint32_t ip);
  bool IpInAllowedSubnets(uint32_t ip);
  static bool IpInGivenSubnets(uint32_t ip, const uint32_t *prefix, const uint8_t *shift, int n);
  static void ExtractSubnets(const char *subnetStr, uint32_t *prefix, uint8_t *shift, int n);
  // Local addresses (up to 5, 0-terminated) as found at construction.
  const uint32_t *LocalIps() const { return ip_; }

  // Same-process calls.
  void LocalRequest(RpcBinding *binding, RpcWorkArea *iwa);
  int FlattenMsgIntoContext(RpcCallContext *ctx, const google::protobuf::MessageLite *protoMsg, int iovlen,
                            const iovec *iov, const uint8_t *rawMsg, uint32_t rawLen, bool hasRaw);
  void LocalReply(RpcBinding *binding, RpcCallContext *context, RpcWorkArea *rpcWA);

  // ---- event loop ------------------------------------------------------------
  // Ignores SIGPIPE for the process, then runs the server. Built with a
  // separate RPC thread: starts that thread (Thread) and runs the calling
  // thread's own dispatch queue for ever (REQUIRES: the caller is not bound
  // to queue 1). Otherwise the calling thread becomes the RPC thread. Never
  // returns.
  void Run(bool forever);
  static void *Thread(void *server);
  void Runner();
  static void *AcceptThread(void *server);
  void AcceptRequests();
  // Makes the RPC thread leave epoll_wait. Any thread; one eventfd write,
  // skipped while an earlier wake-up has not been seen yet.
  void Poke();
  static void PokeHook();
  // Opens a TCP listen socket on every local address (port 0: an ephemeral
  // one) and returns the port, or a negated errno. With isONC it becomes the
  // ONC listen socket, whose connections carry record-marked ONC calls;
  // otherwise listen port `portIdx`.
  int Listen(uint16_t port, bool isONC, int portIdx);
  int ListenOn(uint16_t port, bool isWellKnownServer);
  // Registers a freshly accepted socket (owned by the server from here on)
  // with the RPC thread's set; an ONC one from outside the `n` subnets
  // given is closed instead (no subnets: none is). The socket counts
  // against its peer's limits from here until its first frame (past them,
  // the RPC thread makes room or closes it). Any thread.
  void AcceptNewConnection(int sock, uint16_t srcPort, const uint32_t *acceptSubnetPrefix = nullptr,
                           const uint8_t *acceptSubnetShift = nullptr, int n = 0);
  int IsListenSocket(int s);
  void RemoveSocketFromListen(int sock);
  // Makes a listen socket non-blocking and adds it to the accept thread's
  // set: 0, or a negated errno when it cannot be made non-blocking (the
  // socket is then closed). A failed epoll_ctl is printed and ignored.
  int AddSocketToListen(int sock);
  // Accept thread: listen socket `ls` had an error. It is closed and its
  // port listened on again at the same index; when that fails, the failure
  // is printed and the slot stays empty (the port is no longer served).
  void ListenAgain(int ls);
  int AddSocketForReadEvents(int epollFd, int sock, uint16_t srcPort);
  int AddOncSocketToListen(int sock);
  // A socket watched for reads, level-triggered; its events come to the loop
  // with the socket's number only.
  void ListenOnUdpSocket(int sock);
  // RPC thread: watches `fd` (level-triggered reads, as ListenOnUdpSocket)
  // as the other listen socket: `cb` runs on the RPC thread whenever it is
  // readable. One such socket at a time; a later call replaces the first
  // (which is left open and no longer called). An error event on it closes
  // and forgets it. The socket is the server's until it is forgotten.
  void SetOtherListenFd(int fd, FdListenCallback *cb);
  // Kept for callers of the read pair: a connection whose data waits to be
  // asked for stays in the set (DataArrived ignores it meanwhile), so these
  // change nothing.
  void AddSocketToRead(int sock, uint16_t srcPort);
  void RemoveSocketFromRead(int sock, uint16_t srcPort);

  // Accept filters. Any thread; the accept thread (and the RPC thread's
  // own accepts) use the new lists from their next accept on.
  // Only peers in the subnets of "127.0.0.0/8," + subnetStr (at most 50
  // entries) are taken on the ordinary listen ports; the others are closed
  // at once. Without a call every peer is taken.
  void InitWhiteList(const char *subnetStr);
  // ONC connections only from the subnets of subnetStr (at most 4; null
  // stands for "127.0.0.1/8"); cb(cbarg, 0) runs before it returns.
  void AcceptONCRequestsOnlyFrom(const char *subnetStr, CallbackFunc *cb, void *cbarg, RpcWorkArea *wa);
  // The ONC listen port, 0 when none is open.
  uint16_t oncPort() const { return portONC_.load(std::memory_order_acquire); }
  void AddSocketToConnect(int sock, uint16_t srcPort);
  int MarkSocketConnected(int sock, uint16_t srcPort);
  void AddSocketToWrite(int sock, bool keepRead, uint16_t srcPort);
  void RemoveSocketFromWrite(int sock, bool keepRead, uint16_t srcPort);
  void ResumeReadNotify(int sock, bool keepWrite, uint16_t srcPort);
  void StopReadNotify(int sock, bool keepWrite, uint16_t srcPort);

  // RPC thread: sends started while the loop runs its callbacks and its
  // socket events are held back until the loop is about to wait, so that
  // frames queued on one connection leave in one writev (RpcConnection::
  // SendOne gathers them). Outside the loop (no loop yet, or a test driving
  // the transport on its own) sends go out at once.
  bool DeferSend(RpcConnection *conn);
  void FlushDeferredSends();

  // The bytes of socket `sock` read ahead of the frame that needs them
  // (RPC thread only). The loop marks a socket readable on every read
  // event; reads stop at a short read until the next event. The read-ahead
  // room is held only while it holds bytes, so that an idle connection
  // costs no more than this record.
  struct SocketReadBuffer {
    static constexpr uint32_t Size = 32768;
    uint32_t start = 0, end = 0;
    bool drained = false;  // the last read came back short: the socket is empty
    // The peer's hang-up came while the socket's data waited for its reader
    // (the loop leaves such a socket alone): no event tells of it again, so
    // reads go on to the end of the stream instead of stopping when short.
    bool hungUp = false;
    std::unique_ptr<uint8_t[]> bytes;  // Size bytes, or none while empty
    uint8_t *Room() {
      if (!bytes) bytes.reset(new uint8_t[Size]);
      return bytes.get();
    }
    // Gives the room back once everything read ahead has been taken.
    void ReleaseIfEmpty() {
      if (start != end) return;
      start = end = 0;
      bytes.reset();
    }
  };
  SocketReadBuffer *ReadBufferFor(int sock);
  // Drops what was read ahead on `sock`, and its accept record
  // (AcceptedSockets); called whenever the socket closes, before it does,
  // so that a reused socket number never sees another connection's bytes
  // nor is taken for it.
  void DropReadBuffer(int sock);
  // RPC thread: `sock` was closed since the loop's last epoll_wait, so an
  // event for it still in hand is stale.
  bool ClosedSinceWait(int sock) const;
  void MarkReadable(int sock);
  // Reads up to `len` bytes of `sock` into `dst`, first from the read-ahead
  // bytes, else with one readv that also fills the read-ahead buffer.
  // Returns the bytes copied (> 0), 0 when the socket has nothing now,
  // INT_MIN at the end of the stream, or a negated errno.
  int BufferedRead(int sock, uint8_t *dst, uint32_t len);

  int trace() const { return trace_.load(std::memory_order_relaxed); }
  void SetTrace(int level) { trace_.store(level & 0x3fff, std::memory_order_relaxed); }
  uint16_t firstPort() const { return ports_[0]; }
  RpcStats stats_;

 private:
  // Receive-machine steps; each returns 1 to go on reading this socket, 0
  // when the socket has nothing more now, -1 after closing the connection.
  int HandleHeader(RpcCallContext *ctx, int s, uint16_t srcPort);
  int HandleFrame(RpcCallContext *ctx, int s, uint16_t srcPort);
  int HandleReply(RpcCallContext *ctx, RpcConnection *conn, int s);
  // Whether the reply read on `conn` may complete call `w`.
  static bool ReplyMayComplete(const RpcCallContext *ctx, const RpcConnection *conn, const RpcWorkArea *w);
  int ConsumeStale(RpcCallContext *ctx, int s, bool freeAtEnd);
  // False when no binding could be had for the reject (the caller closes).
  bool RejectAuthnFailure(RpcCallContext *ctx, int s, uint16_t srcPort);
  int ReadData(RpcCallContext *ctx, int s);
  int ReadAndChangeState(int sock, RpcCallContext *ctx, void *dataPtr, uint32_t dataSize,
                         RpcCallContext::States nextState);
  int ReadvAndChangeState(int sock, RpcCallContext *ctx, RpcWorkArea *wa, uint64_t dataSize,
                          RpcCallContext::States nextState);
  void StartConsumeStale(RpcCallContext *ctx);
  void SetState(RpcCallContext *ctx, RpcCallContext::States st);
  void PeerOf(int s, uint32_t *ip, uint16_t *port);
  // The frame's connection: the context's, the socket's, or a new (or the
  // peer's existing) binding's for an incoming socket; null when none.
  RpcConnection *ObtainConnection(RpcCallContext *ctx, int s, uint16_t srcPort);
  // Decrypts one part of a ticketless frame with the binding's keys: the
  // session key (or, before there is one, the user key of its ticket), then
  // the next key (rotating to it), then the previous one. 0 or an errno.
  int DecryptWithBindingKeys(RpcCallContext *ctx, RpcBinding *b, const uint8_t *in, uint32_t inLen, uint8_t *out,
                             uint32_t outCap, uint32_t *outLen, bool *usedSessionKey);
  void ModSocket(int sock, uint32_t events, uint16_t srcPort, const char *what);

  // The accept filters as one loop uses them (its own copy of the ONC
  // subnets, taken over when they changed).
  struct LoopFilters {
    uint32_t acceptSubnetPrefix[MaxSubnets] = {};
    uint8_t acceptSubnetShift[MaxSubnets] = {};
  };
  static constexpr int WhiteListMax = 50;
  static constexpr int RpcLoop = 0, AcceptLoop = 1;
  // Takes over the ONC subnets when they changed since this loop last looked.
  void TakeOverAcceptSubnets(int loop, LoopFilters *mine);
  bool InWhiteList(uint32_t ip);
  // Accepts everything waiting on listen socket `ls`, for loop `loop`
  // (RpcLoop or AcceptLoop) with its copy of the filters.
  void AcceptOn(int ls, int loop, LoopFilters *mine);
  // Out of descriptors (or memory) for a connection waiting on `ls`: stops
  // watching `ls` in set `epfd` and posts ShedForDescriptors. Any thread.
  void WaitForDescriptors(int ls, int epfd);
 public:
  // RPC thread: makes room for the connection waiting on `ls`: gives up the
  // oldest accepted socket without a binding, else refuses the waiting
  // connection with the descriptor kept in reserve; then watches `ls`
  // again. When neither can be done it looks again a second later. `job`
  // is the posted record (freed here or reused for the retry).
  void ShedForDescriptors(int ls, int epfd, void *job);

 private:
  // The ONC receive steps of DataArrived.
  int HandleOncLength(RpcCallContext *ctx, int s);
  int HandleOncHeader(RpcCallContext *ctx, int s, uint16_t srcPort);

  // Listen sockets and ports: written by ListenOn and by the accept thread
  // when it reopens one, read by both loops.
  std::atomic<int> socks_[MaxPorts];
  std::atomic<int> sockONC_{-1};
  int otherListenFd_ = -1;                    // RPC thread
  FdListenCallback *fdListenCallback_ = nullptr;  // RPC thread
  std::atomic<uint16_t> ports_[MaxPorts] = {};
  std::atomic<uint16_t> portONC_{0};
  std::atomic<int> numPorts_{0};
  std::atomic<int> trace_{0};
  std::atomic<bool> poked_{false};  // a wake-up is written and not yet seen by the loop
  std::mutex pokeMtx_;              // serialises ExportProgram
  int wakeFd_ = -1;  // eventfd in the RPC thread's epoll set, edge-triggered
  // Held for the moment there is no other descriptor left (RPC thread).
  int reserveFd_ = -1;
  std::vector<std::unique_ptr<SocketReadBuffer>> readBufs_;  // by socket number
  std::vector<int> closedSinceWait_;                          // RPC thread
  bool deferSends_ = false;                                   // the loop runs callbacks or events
  std::vector<RpcConnection *> deferredSends_;
  bool separateRpcThread_ = false;
  pthread_t mytid_ = {};
  pthread_t acceptTid_ = {};
  int epollFd_ = -1;
  int epollAcceptFd_ = -1;
  std::atomic<RpcProgram *> programs_[ProgramTabSize] = {};
  RpcCallContext *ctxTab_[ContextTabSize] = {};
  uint32_t ip_[5] = {};
  uint32_t subnetPrefix_[MaxSubnets] = {};
  uint8_t subnetShift_[MaxSubnets] = {};
  // The filters as set; filterMtx_ guards them (the loops read them while
  // another thread may set them).
  std::mutex filterMtx_;
  int whitelistLen_ = 0;
  uint32_t *whitelistPrefix_ = nullptr;
  uint8_t *whitelistShift_ = nullptr;
  uint32_t acceptSubnetPrefix_[MaxSubnets] = {};
  uint8_t acceptSubnetShift_[MaxSubnets] = {};
  // One flag per loop, so that each loop takes every change over.
  std::atomic<bool> acceptSubnetChanged_[2] = {};
  RpcProgram *adminServer_ = nullptr;
  unsigned localDispatchCount_ = 0;
};

extern std::atomic<RpcServer *> g_Server;
// The first port the server listened on (0 before).
extern std::atomic<uint32_t> ListenPort;
// The process's epoch counter.
extern std::atomic<uint32_t> RpcBindingEpoch;
extern bool partOfSecureCluster;
extern bool isSecurityEnabled;

// Prints the "%04u-%02u-%02u %02u:%02u:%02u,%04lu " time stamp to stderr.
void RpcPrintTimeStamp();
inline RpcServer *Server() { return g_Server.load(std::memory_order_acquire); }
// Runs func(arg, 0) on the RPC thread, posted from any thread; false (and
// nothing runs) when there is no server.
bool PostToRpcThread(void (*func)(void *arg, int err), void *arg);
inline int RpcTrace() {
  RpcServer *s = Server();
  return s ? s->trace() : 0;
}
// Whether a line about something a peer did (a bad frame, an unknown
// program, a refused connection, a socket reset before it was looked at) may
// go to stderr now: at most kPeerNotesPerMinute such lines a minute for the
// whole process, at every RPC trace level, so that no peer can flood the
// host's stderr. Any thread.
constexpr int kPeerNotesPerMinute = 10;
bool RpcPeerNoteAllowed();
inline bool OnRpcThread() { return GlobalDispatch::GetMyCpuQid() == GlobalDispatch::CpuQ_Rpc; }

}  // namespace fs
}  // namespace quor
