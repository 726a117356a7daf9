// Fuzzes the frame receiver: every input is the byte stream a peer sends on
// one connection; the receiver reads it from a socket pair until it closes
// the connection, and the calls it dispatched run on this thread. The first
// byte picks the reader: odd, the connection came through the ONC port and
// carries ONC records (an exported ONC program answers them, reading an NFS
// write's data first); even, ordinary frames.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fs/rpc/rpcserver.h"

using quor::fs::g_Dispatch;
using quor::fs::GlobalDispatch;
using quor::fs::RpcBinding;
using quor::fs::RpcConnection;
using quor::fs::RpcCallContext;
using quor::fs::RpcProgram;
using quor::fs::RpcServer;
using quor::fs::RpcWorkArea;

namespace {

// Answers every ONC call with a 28-byte accepted reply to its xid; an NFS
// write (program 100003, version 3, procedure 7) has its data read first.
class OncAnswer : public RpcProgram {
 public:
  explicit OncAnswer(uint32_t prog) : RpcProgram(prog, GlobalDispatch::CpuQ_Rpc) {}
  void RequestArrived(RpcBinding *b, RpcCallContext *ctx, uint16_t, uint32_t len, void *msg) override {
    Pending *p = new Pending();
    p->b = b;
    p->ctx = ctx;
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    // Record mark, xid, REPLY, MSG_ACCEPTED, null verifier, SUCCESS.
    uint8_t head[] = {0x80, 0, 0, 24, m[0], m[1], m[2], m[3], 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(p->reply, head, sizeof head);
    (void)len;
    uint64_t more = RpcBinding::GetGetdataLen(ctx);
    if (more > 0) {
      p->data.resize(size_t(more));
      p->dataIov = {p->data.data(), p->data.size()};
      b->GetData(ctx, 1, &p->dataIov, DataRead, p, &p->wa);
      return;
    }
    Reply(p);
  }

 private:
  struct Pending {
    RpcWorkArea wa;
    RpcBinding *b = nullptr;
    RpcCallContext *ctx = nullptr;
    uint8_t reply[28];
    iovec iov = {};
    std::vector<uint8_t> data;
    iovec dataIov = {};
  };
  static void Reply(Pending *p) {
    p->iov = {p->reply, sizeof p->reply};
    p->b->SendONCReply(p->ctx, -1, nullptr, 1, &p->iov, Done, p, &p->wa);
  }
  static void DataRead(void *arg, int) { Reply(static_cast<Pending *>(arg)); }
  static void Done(void *arg, int) { delete static_cast<Pending *>(arg); }
};

RpcServer *TheServer() {
  static RpcServer *server = [] {
    signal(SIGPIPE, SIG_IGN);
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
    RpcServer *s = new RpcServer(false, nullptr);
    // The ONC port only marks connections as ONC ones; nothing accepts on it.
    s->Listen(0, true, 0);
    s->ExportProgram(new OncAnswer(100003), GlobalDispatch::CpuQ_Rpc);
    s->ExportProgram(new OncAnswer(100005), GlobalDispatch::CpuQ_Rpc);
    return s;
  }();
  return server;
}

void RunQueue() {
  for (int i = 0; i < 64 && g_Dispatch.Dispatch(false); ++i) {
  }
  g_Dispatch.Dispatch(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RpcServer *srv = TheServer();
  if (size == 0) return 0;
  uint16_t srcPort = (data[0] & 1) ? srv->oncPort() : 0;
  ++data;
  --size;
  if (size > 60000) size = 60000;  // fits a socket pair's buffer
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv) != 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t w = write(sv[1], data + off, size - off);
    if (w <= 0) break;
    off += size_t(w);
  }
  shutdown(sv[1], SHUT_WR);
  int fd = sv[0];
  if (srv->DataArrived(fd, srcPort) >= 0) {
    // Paused on data a program has not asked for yet: let the program run
    // (its reply resumes the reader), then read again.
    RunQueue();
    srv->DataArrived(fd, srcPort);
  }
  RunQueue();
  if (RpcConnection *c = RpcBinding::LookupConnection(fd)) {
    c->CloseConnection(ECONNRESET);
  } else if (srv->LookupContext(fd)) {
    srv->RemoveContextForSocket(fd);
    close(fd);
  } else if (fcntl(fd, F_GETFD) >= 0 && fd == sv[0]) {
    // The receiver closed nothing: the socket is still ours to close.
    close(fd);
  }
  RunQueue();
  // What the event loop does on every pass: the run's binding goes back to
  // the pool, so runs do not pile bindings up.
  RpcBinding::RecycleUnusables(0);
  close(sv[1]);
  return 0;
}
