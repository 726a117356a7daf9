// Fuzzes the frame receiver: every input is the byte stream a peer sends on
// one connection; the receiver reads it from a socket pair until it closes
// the connection, and the calls it dispatched run on this thread.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fs/rpc/rpcserver.h"

using quor::fs::g_Dispatch;
using quor::fs::GlobalDispatch;
using quor::fs::RpcBinding;
using quor::fs::RpcConnection;
using quor::fs::RpcServer;

namespace {

RpcServer *TheServer() {
  static RpcServer *server = [] {
    signal(SIGPIPE, SIG_IGN);
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
    return new RpcServer(false, nullptr);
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
  if (srv->DataArrived(fd, 0) >= 0) {
    // Paused on data a program has not asked for yet: let the program run
    // (its reply resumes the reader), then read again.
    RunQueue();
    srv->DataArrived(fd, 0);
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
