#include "tests/support/echoprogram.h"

#include <vector>

#include "fs/rpc/globaldispatch.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcworkarea.h"

namespace quor {
namespace testsupport {
namespace {

struct Pending {
  fs::RpcWorkArea wa;
  std::vector<uint8_t> msg;
};

void Done(void *arg, int) {
  Pending *p = static_cast<Pending *>(arg);
  p->wa.FreeFrameBuffers();
  delete p;
}

}  // namespace

EchoProgram::EchoProgram(uint16_t program) : RpcProgram(program, fs::GlobalDispatch::CpuQ_Rpc) {}

void EchoProgram::RequestArrived(fs::RpcBinding *b, fs::RpcCallContext *ctx, uint16_t, uint32_t len, void *msg) {
  Pending *p = new Pending();
  p->msg.assign(static_cast<uint8_t *>(msg), static_cast<uint8_t *>(msg) + len);
  b->SendRawReply(ctx, p->msg.data(), uint32_t(p->msg.size()), 0, nullptr, Done, p, &p->wa);
}

}  // namespace testsupport
}  // namespace quor
