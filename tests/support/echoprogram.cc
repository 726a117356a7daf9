/*
 * Answers RPC requests with their own message, and offers a client that checks this over a raw
 * socket. Each reply lives in a heap-allocated Pending, handed to the send as the callback's
 * argument and deleted in Done.
 */
#include "tests/support/echoprogram.h"

#include <unistd.h>

#include <vector>

#include "fs/rpc/globaldispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcworkarea.h"
#include "tests/support/rawpeer.h"

namespace quor {
namespace testsupport {
namespace {

// Keeps the work area and the bytes being sent at a fixed address until the send completes.
struct Pending {
  fs::RpcWorkArea wa;
  std::vector<uint8_t> msg;
};

void Done(void *arg, int) {
  Pending *p = static_cast<Pending *>(arg);
  // The buffers go first, while the work area that refers to them still exists.
  p->wa.FreeFrameBuffers();
  delete p;
}

}  // namespace

EchoProgram::EchoProgram(uint16_t program) : RpcProgram(program, fs::GlobalDispatch::CpuQ_Rpc) {}

void EchoProgram::RequestArrived(fs::RpcBinding *b, fs::RpcCallContext *ctx, uint16_t, uint32_t len, void *msg) {
  Pending *p = new Pending();
  // A copy, so the reply does not depend on how long `msg` stays valid.
  p->msg.assign(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + len);
  b->SendRawReply(ctx, p->msg.data(), uint32_t(p->msg.size()), 0, nullptr, Done, p, &p->wa);
}

int AskEcho(uint32_t from, uint32_t to, uint16_t port, uint16_t program) {
  int fd = ConnectTcp(to, port, from);
  if (fd < 0) return -1;
  const std::vector<uint8_t> msg = {9, 8, 7};
  int result;
  bool wrote = WriteFully(fd, PlainFrame(RequestHeader(program, 1, 1, 3), msg));
  RawFrame f;
  if (wrote && ReadPlainFrame(fd, &f)) {
    result = f.msg == msg ? 1 : -1;
  } else {
    // A read that ended at the hang-up sees it again at once.
    result = SeesHangUp(fd, wrote ? 0 : 20000) ? 0 : -1;
  }
  close(fd);
  return result;
}

}  // namespace testsupport
}  // namespace quor
