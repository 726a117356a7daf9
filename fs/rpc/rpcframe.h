// The byte layout of one RPC frame: the plain (11-byte) and secure (15-byte)
// prefixes, the check bytes, the writer's layout of the front part and the
// receiver's length checks. Pure functions; bindings and sockets live elsewhere.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace quor {
namespace fs {

class RpcHeader;
class Key;

namespace rpcframe {

constexpr uint32_t kPlainPrefixLen = 11;
constexpr uint32_t kSecurePrefixLen = 15;
constexpr uint32_t kMaxTicketLen = 16777215;
constexpr uint32_t kMaxMsgLen = 65535;
constexpr uint32_t kMaxMsgLenExtended = 16777215;
constexpr uint32_t kMaxMsgPayloadLen = 2147483647;
constexpr uint32_t kRpcHdrLen = 65535;
constexpr uint32_t kMaxTotalLen = 0x82010007u;
// Largest message part a writer puts on the wire.
constexpr uint32_t kMaxMsgPartLen = 0xfffffe;
constexpr uint32_t kMinTotalLen = 12;
constexpr uint32_t kMinHdrLen = 10;
constexpr uint32_t kMaxHdrLen = 150;
// Program id of the reject reply; its procedure is the kind.
constexpr uint16_t kRejectProgram = 1;
constexpr uint16_t kRejectRefused = 2;
constexpr uint16_t kRejectAuth = 3;

// Explicit byte-order helpers (wire structs are never cast over buffers).
inline void PutBe32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void PutBe16(uint8_t *p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void PutLe24(uint8_t *p, uint32_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); }
inline uint32_t GetBe32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint32_t GetBe16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t GetLe24(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

}  // namespace rpcframe

// 8-bit XOR of `mlen` bytes at `m` (0 for an empty part).
uint8_t ComputeXor(const void *m, size_t mlen);
uint8_t ComputeXorIov(const iovec *iov, int iovlen);

// What the receiver learns from a frame prefix.
struct FramePrefix {
  uint32_t totalLen = 0;   // as sent: bytes after the 4-byte length field
  bool encrypted = false;
  uint32_t ticketLen = 0;
  uint32_t hdrLen = 0;
  uint32_t msgLen = 0;
  uint8_t hdrXor = 0;
  uint8_t msgXor = 0;
  // ticket + header + message + data, i.e. what follows the prefix.
  uint64_t restLen = 0;
  uint64_t dataLen = 0;
};

enum class PrefixResult {
  Ok,
  Wakeup,        // totalLen 0: the server's own wake-up frame
  TotalLenBad,   // connection closed with 7
  HdrLenBad,     // 7
  LengthsWrong,  // 7
};

// Decodes an 11-byte (secure false) or 15-byte prefix and applies the
// receiver's range checks. Never reads more than the prefix length and never
// underflows: a short frame whose parts do not fit is LengthsWrong.
PrefixResult DecodeFramePrefix(const uint8_t *p, bool secure, FramePrefix *out);

// What the writer lays out. `ticket`, `key` only matter when encrypting.
struct FrameParts {
  bool secure = false;
  bool encrypt = false;
  const std::string *ticket = nullptr;  // encrypted ticket bytes, or null
  const RpcHeader *hdr = nullptr;
  const google::protobuf::MessageLite *msg = nullptr;  // may be null
  // A pre-serialized message part, used instead of `msg` when hasRawMsg.
  const uint8_t *rawMsg = nullptr;
  uint32_t rawMsgLen = 0;
  bool hasRawMsg = false;
  int iovlen = 0;
  const iovec *iov = nullptr;
  const Key *key = nullptr;
  // For the writer's diagnostics only.
  uint32_t peerIp = 0;
  uint32_t peerPort = 0;
  uint32_t programId = 0;
  uint32_t procedureId = 0;
  int trace = 0;
};

struct FrameLayout {
  uint8_t *front = nullptr;   // prefix, ticket, header and message parts
  uint32_t frontLen = 0;
  bool frontAllocated = false;  // front was new[]-ed and must be delete[]-d
  bool iovIsMessage = false;    // the single data buffer became the message part
  uint64_t dataLen = 0;         // bytes of the data part (the caller's buffers)
  uint32_t totalLen = 0;        // the totalLen field
};

// Lays out a frame's front part into `inlineBuf` (when it fits `inlineLen`)
// or a new buffer. Returns totalLen + 4, or a negated error code:
// -3 header does not serialize, -7 message too big or does not serialize,
// or the negated encryption error. On failure nothing stays allocated.
long LayoutFrame(const FrameParts &parts, uint8_t *inlineBuf, size_t inlineLen, FrameLayout *out);

// AES-256-GCM of one frame part (IV in front, tag behind: inLen + 32 bytes
// at `out`). Returns 0, or an errno when the part cannot be encrypted (then
// the frame fails and nothing goes out in clear).
int EncryptFramePart(const Key &key, const uint8_t *in, size_t inLen, uint8_t *out, size_t outCap);
// The reverse: 0 with *outLen plain bytes at `out`, or an errno (22 when the
// part does not authenticate under `key`); nothing unverified is left.
int DecryptFramePart(const Key &key, const uint8_t *in, size_t inLen, uint8_t *out, size_t outCap,
                     uint32_t *outLen);

}  // namespace fs
}  // namespace quor
