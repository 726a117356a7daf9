// Same-process calls: a call on a Local or Program binding becomes an
// incoming-call context without a socket, and its reply goes straight back.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <google/protobuf/message_lite.h>

#include "fs/rpc/rpcserver.h"

namespace quor {
namespace fs {

// Expands to four int arguments for a "%d.%d.%d.%d" format, high byte first: 0x7f000001 gives 127,
// 0, 0, 1. The argument is evaluated four times.
#define IPQ(ip) int((ip) >> 24), int(((ip) >> 16) & 0xff), int(((ip) >> 8) & 0xff), int((ip)&0xff)

// Makes the request one contiguous message in ctx. With a serialized or raw message the vectors
// are merely counted into dataLen and stay with the caller for a later read; without one the
// vectors themselves are joined into the message. On a non-zero result the caller still owns ctx
// and must free it, as LocalRequest does.
int RpcServer::FlattenMsgIntoContext(RpcCallContext *ctx, const google::protobuf::MessageLite *protoMsg, int iovlen,
                                     const iovec *iov, const uint8_t *rawMsg, uint32_t rawLen, bool hasRaw) {
  // Summed in 64 bits, stopping at the largest value: a sum that wrapped
  // would pass the limits below and the copy would run past the buffer.
  uint64_t dataLen = 0;
  for (int i = 0; i < iovlen; ++i)
    dataLen = iov[i].iov_len > UINT64_MAX - dataLen ? UINT64_MAX : dataLen + iov[i].iov_len;
  // Points msg at the inline area when the message fits, else at a new buffer that mustFreeMsg
  // marks for deletion.
  auto place = [&](size_t len) {
    ctx->msg = ctx->tmpArea;
    if (len > RpcCallContext::TmpAreaLen) {
      ctx->msg = new uint8_t[len];
      ctx->mustFreeMsg = true;
    }
  };
  if (protoMsg || hasRaw) {
    size_t len = hasRaw ? rawLen : protoMsg->ByteSizeLong();
    // The same bound as kMaxMsgPartLen, so a local call takes no larger message than a frame's
    // writer; it also keeps the casts to int and uint32_t exact.
    if (len > 16777214) {
      fprintf(stderr, "localrpc: msglen %d too large\n", int(len));
      return -3;
    }
    place(len);
    if (hasRaw) {
      if (len) std::memcpy(ctx->msg, rawMsg, len);
    } else if (!protoMsg->SerializeToArray(ctx->msg, int(len))) {
      fprintf(stderr, "localrpc: body serialize failed\n");
      return -2;
    }
    ctx->msgLen = uint32_t(len);
    ctx->dataLen = dataLen;
    ctx->state = dataLen ? RpcCallContext::WaitingForDataRead : RpcCallContext::HaveRequest;
  } else {
    // Checked before place() allocates; it also bounds off, which is 32 bits wide.
    if (dataLen > 16777215) {
      fprintf(stderr, "localrpc: iov data len %llu too large\n", static_cast<unsigned long long>(dataLen));
      return -4;
    }
    place(dataLen);
    uint32_t off = 0;
    for (int i = 0; i < iovlen; ++i) {
      // An empty vector may have a null base, and memcpy must not be given null even for zero
      // bytes.
      if (iov[i].iov_len) std::memcpy(ctx->msg + off, iov[i].iov_base, iov[i].iov_len);
      off += uint32_t(iov[i].iov_len);
    }
    ctx->msgLen = uint32_t(dataLen);
    ctx->dataLen = 0;
    ctx->state = RpcCallContext::HaveRequest;
  }
  // Nothing is encrypted inside the process, so the plain view that DefaultNewCallDispatcher hands
  // to the program is the message itself.
  ctx->decryptedMsg = ctx->msg;
  ctx->decryptedMsgLen = ctx->msgLen;
  return 0;
}

// Serves iwa as an incoming call. The context remembers it in localWA, where LocalReply finds the
// caller again. An unknown program and a message that cannot be flattened both complete iwa with
// ENOSYS.
void RpcServer::LocalRequest(RpcBinding *binding, RpcWorkArea *iwa) {
  RpcCallContext *ctx = RpcCallContext::Allocate();
  ctx->program = LookupProgram(iwa->programId);
  ctx->procedureId = iwa->procedureId;
  int err = ctx->program ? FlattenMsgIntoContext(ctx, iwa->requestMsg, iwa->iovlen, iwa->iov, iwa->rawMsg,
                                                 iwa->rawMsgLen, iwa->hasRawMsg)
                         : -1;
  if (err != 0) {
    ctx->Free();
    RpcBinding::CallAllCBs(iwa, ENOSYS);
    return;
  }
  if (trace())
    fprintf(stderr, ">LRpc %d.%d.%d.%d:%d %d.%d len:%d dlen:%llu\n", IPQ(binding->LowestPeerIp()), int(binding->port_),
            int(iwa->programId), int(iwa->procedureId), int(ctx->msgLen), static_cast<unsigned long long>(ctx->dataLen));
  ctx->hdr.set_request(true);
  ctx->hdr.set_program_proc(uint32_t(iwa->programId) << 16 | iwa->procedureId);
  ctx->localWA = iwa;
  iwa->context = ctx;
  ctx->bindingEpoch = binding->epoch_;
  ctx->doNotTimeout = true;
  RpcConnection *conn = binding->peer(0);
  if (ctx->dataLen) iwa->isReply_ = false;
  stats_.localCallsRecd++;
  DispatchNewCall(ctx, conn);
}

// Here iwa is the caller's work area and rpcWA the program's reply. Without data left to read,
// iwa's callbacks run first, then the context is freed, then rpcWA completes. iwa->context is
// cleared before its callbacks, so they cannot reach a context about to be freed.
void RpcServer::LocalReply(RpcBinding *binding, RpcCallContext *context, RpcWorkArea *rpcWA) {
  RpcWorkArea *iwa = context->localWA;
  iwa->moreToRead = 0;
  if (trace())
    fprintf(stderr, ">Lreply %d.%d.%d.%d:%d %d.%d\n", IPQ(binding->LowestPeerIp()), int(binding->port_),
            int(iwa->programId), int(iwa->procedureId));
  int result = 0;
  if (rpcWA->programId == 1) {
    // A rejection: the caller fails with 38, the reject itself went through.
    iwa->context = nullptr;
    RpcBinding::CallAllCBs(iwa, ENOSYS);
    context->Free();
    RpcBinding::CallAllCBs(rpcWA, 0);
    return;
  } else if (rpcWA->replyMsg || rpcWA->hasRawMsg) {
    std::string bytes;
    bool ok = true;
    if (rpcWA->hasRawMsg) {
      bytes.assign(reinterpret_cast<const char *>(rpcWA->rawMsg), rpcWA->rawMsgLen);
    } else {
      ok = rpcWA->replyMsg->SerializeToString(&bytes);
    }
    if (!ok) {
      fprintf(stderr, "******* local serialize failed\n");
      result = -1;
    } else if (iwa->replyMsg) {
      iwa->replyMsg->Clear();
      if (!iwa->replyMsg->ParseFromString(bytes)) result = EPROTO;
    } else if (iwa->envCB) {
      // bytes is a local string, so the pointer is good only during the callback.
      iwa->envCB(int(bytes.size()), reinterpret_cast<uint8_t *>(&bytes[0]), iwa->envCBArg);
    }
    if (result == 0 && rpcWA->iovlen > 0 && (iwa->replyMsg || iwa->rawReply)) {
      // The data is copied when the caller asks for it; the reply completes then.
      context->localWA = rpcWA;
      iwa->context = context;
      context->state = RpcCallContext::WaitingForDataRead;
      uint64_t dl = 0;
      for (int i = 0; i < rpcWA->iovlen; ++i) dl += rpcWA->iov[i].iov_len;
      context->dataLen = dl;
      context->hdr.set_request(false);
      iwa->moreToRead = uint32_t(dl);
      iwa->err = result;
      rpcWA->callerWA = iwa;
      rpcWA->isReply_ = true;
      RpcBinding::CallAllCBs(iwa, result);
      return;
    }
  } else if (rpcWA->iovlen == 1) {
    // Without a message part, a single buffer is itself taken as the serialized reply.
    if (iwa->replyMsg) {
      if (!iwa->replyMsg->ParseFromArray(rpcWA->iov[0].iov_base, int(rpcWA->iov[0].iov_len))) {
        fprintf(stderr, "local reply: parse from IOV failed\n");
        result = -2;
      }
    } else if (iwa->envCB) {
      iwa->envCB(int(rpcWA->iov[0].iov_len), static_cast<uint8_t *>(rpcWA->iov[0].iov_base), iwa->envCBArg);
    }
  }
  iwa->context = nullptr;
  RpcBinding::CallAllCBs(iwa, result);
  context->Free();
  RpcBinding::CallAllCBs(rpcWA, result);
}

}  // namespace fs
}  // namespace quor
