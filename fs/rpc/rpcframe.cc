/*
 * Lays out outgoing RPC frames and takes incoming ones apart again. A frame is a prefix with the
 * lengths and XOR bytes, then an optional ticket, the header, the message and the data.
 * LayoutFrame builds everything up to the data in one buffer and merely counts the data, which the
 * caller sends after it; DecodeFramePrefix recovers the same lengths on the receiving side. The
 * prefix offsets and byte orders in these two must change together. When a frame is encrypted,
 * header and message are encrypted separately and each grows by 32 bytes.
 */
#include "fs/rpc/rpcframe.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fs/common/secretwipe.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcheader.pb.h"

namespace quor {
namespace fs {

using namespace rpcframe;

// XORs the bytes into one check byte: 01 02 04 gives 07, and an empty range gives 0. Byte order
// does not affect the result, because each byte of the accumulator is folded in at the end.
uint8_t ComputeXor(const void *m, size_t mlen) {
  const uint8_t *p = static_cast<const uint8_t *>(m);
  // Fold 8 bytes at a time; the XOR of the word's bytes is the byte XOR.
  uint64_t acc = 0;
  size_t i = 0;
  for (; i + 8 <= mlen; i += 8) {
    uint64_t w;
    // Copied rather than read through a cast pointer, since p + i need not be aligned for a 64-bit
    // load.
    std::memcpy(&w, p + i, 8);
    acc ^= w;
  }
  uint8_t x = 0;
  for (; i < mlen; ++i) x ^= p[i];
  for (int b = 0; b < 8; ++b) x ^= uint8_t(acc >> (8 * b));
  return x;
}

// Gives the same byte as ComputeXor over the joined buffers, however the bytes are split among
// them.
uint8_t ComputeXorIov(const iovec *iov, int iovlen) {
  uint8_t x = 0;
  for (int i = 0; i < iovlen; ++i) x ^= ComputeXor(iov[i].iov_base, iov[i].iov_len);
  return x;
}

// The caller must already hold the full prefix: up to p[14] is read when secure, up to p[10]
// otherwise. A length of zero returns Wakeup with the other fields left at their defaults.
PrefixResult DecodeFramePrefix(const uint8_t *p, bool secure, FramePrefix *out) {
  *out = FramePrefix();
  out->totalLen = GetBe32(p);
  if (out->totalLen == 0) return PrefixResult::Wakeup;
  if (out->totalLen < kMinTotalLen || out->totalLen > kMaxTotalLen) return PrefixResult::TotalLenBad;
  uint32_t prefixLen;
  if (secure) {
    out->encrypted = (p[4] & 1) != 0;
    // Only the low 16 bits of the ticket length are taken.
    out->ticketLen = uint32_t(p[5]) | uint32_t(p[6]) << 8;
    out->hdrLen = GetBe16(p + 8);
    out->msgLen = GetLe24(p + 10);
    out->hdrXor = p[13];
    out->msgXor = p[14];
    prefixLen = kSecurePrefixLen;
  } else {
    out->hdrLen = GetBe16(p + 4);
    out->msgLen = GetLe24(p + 6);
    out->hdrXor = p[9];
    out->msgXor = p[10];
    prefixLen = kPlainPrefixLen;
  }
  if (out->hdrLen < kMinHdrLen || out->hdrLen > kMaxHdrLen) return PrefixResult::HdrLenBad;
  // Count from after the prefix (not from after the length field) so that a
  // short frame cannot make the data length wrap around.
  uint64_t rest = uint64_t(out->totalLen) - (prefixLen - 4);
  uint64_t parts = uint64_t(out->ticketLen) + out->hdrLen + out->msgLen;
  // The first test must stay: for a shorter total, the subtraction above has wrapped to a huge
  // value that would pass the second. With rest 100, header 20, message 30 and no ticket, dataLen
  // becomes 50.
  if (out->totalLen < prefixLen - 4 || rest < parts) return PrefixResult::LengthsWrong;
  out->restLen = rest;
  out->dataLen = rest - parts;
  return PrefixResult::Ok;
}

// Returns 0 or a positive error code, which LayoutFrame negates.
int EncryptFramePart(const Key &key, const uint8_t *in, size_t inLen, uint8_t *out, size_t outCap) {
  if (inLen > size_t(Security::kMaxPlainTextSize) || outCap > 0x7fffffff) return EINVAL;
  int n = 0;
  int err = Security::Encrypt(&key, in, int(inLen), out, int(outCap), &n);
  if (err) return err;
  // LayoutFrame has fixed the part's length before encrypting, so any other output size would
  // shift what follows and is refused.
  return size_t(n) == inLen + 32 ? 0 : EINVAL;
}

// On failure *outLen stays 0. Input shorter than the 32 bytes that encryption adds is refused
// before decrypting.
int DecryptFramePart(const Key &key, const uint8_t *in, size_t inLen, uint8_t *out, size_t outCap,
                     uint32_t *outLen) {
  *outLen = 0;
  if (inLen < 32 || inLen > 0x7fffffff || outCap > 0x7fffffff) return EINVAL;
  int n = 0;
  int err = Security::Decrypt(&key, in, int(inLen), out, int(outCap), &n);
  if (err) return err;
  *outLen = uint32_t(n);
  return 0;
}

namespace {
constexpr uint32_t kEncryptOverhead = 32;

// The format must take exactly eight ints: length, four address bytes, port, program and
// procedure.
void PrintPeer(const FrameParts &s, const char *fmt, long len) {
  if (s.trace == 0) return;
  std::fprintf(stderr, fmt, int(len), int(s.peerIp >> 24), int((s.peerIp >> 16) & 0xff),
               int((s.peerIp >> 8) & 0xff), int(s.peerIp & 0xff), int(s.peerPort), int(s.programId),
               int(s.procedureId));
}
}  // namespace

// Returns the byte count of the whole frame on the wire, or a negative value. On failure *out
// stays at its defaults and any buffer allocated here is released, so the caller has nothing to
// free.
long LayoutFrame(const FrameParts &parts, uint8_t *inlineBuf, size_t inlineLen, FrameLayout *out) {
  *out = FrameLayout();
  // The plain prefix has no flag byte to announce encryption, so a connection that is not secure
  // sends in the clear.
  const bool encrypt = parts.encrypt && parts.secure;
  const uint32_t prefixLen = parts.secure ? kSecurePrefixLen : kPlainPrefixLen;

  // This call also caches the sizes that the serialization below relies on; the header must not
  // change in between, and the same holds for the message.
  size_t hdrPlain = parts.hdr->ByteSizeLong();
  if (hdrPlain > kRpcHdrLen) {
    if (parts.trace) std::fprintf(stderr, "hdr serialize failed\n");
    return -3;
  }
  // A single buffer with no other message is sent as the message itself: it is copied into the
  // front and not counted as data.
  const bool iovIsMessage = parts.msg == nullptr && !parts.hasRawMsg && parts.iovlen == 1;
  uint64_t msgPlain = 0;
  if (parts.hasRawMsg) {
    msgPlain = parts.rawMsgLen;
  } else if (parts.msg) {
    msgPlain = parts.msg->ByteSizeLong();
  } else if (iovIsMessage) {
    msgPlain = parts.iov[0].iov_len;
  }
  uint64_t dataLen = 0;
  if (!iovIsMessage) {
    for (int i = 0; i < parts.iovlen; ++i) dataLen += parts.iov[i].iov_len;
  }
  uint32_t ticketLen = (encrypt && parts.ticket) ? uint32_t(parts.ticket->size()) : 0;
  uint64_t hdrSent = hdrPlain + (encrypt ? kEncryptOverhead : 0);
  // An empty message is sent as zero bytes even when encrypting; one of 100 bytes becomes 132.
  uint64_t msgSent = msgPlain == 0 ? 0 : msgPlain + (encrypt ? kEncryptOverhead : 0);
  if (msgSent > kMaxMsgPartLen) {
    if (iovIsMessage) {
      if (parts.trace)
        std::fprintf(stderr, "rpcbinding: serialize failed, len %d too large, max %d allowed\n", int(msgSent),
                     int(kMaxMsgLenExtended));
    } else {
      PrintPeer(parts, "rpcbinding: message too big, msglen %d - RPC to %d.%d.%d.%d:%d program %d, procedure %d\n",
                long(msgSent));
    }
    return -E2BIG;
  }
  // The header is tested again because it may have fitted only before the 32 bytes were added.
  if (hdrSent > kRpcHdrLen || ticketLen > kMaxTicketLen || dataLen > kMaxMsgPayloadLen) return -E2BIG;

  uint64_t frontLen = prefixLen + ticketLen + hdrSent + msgSent;
  uint8_t *front = inlineBuf;
  std::unique_ptr<uint8_t[]> owned;
  if (frontLen > inlineLen) {
    owned.reset(new uint8_t[frontLen]);
    front = owned.get();
  }
  uint8_t *p = front + prefixLen;
  if (ticketLen) {
    std::memcpy(p, parts.ticket->data(), ticketLen);
    p += ticketLen;
  }
  uint8_t hdrXor = 0, msgXor = 0;
  if (!encrypt) {
    uint8_t *end = parts.hdr->SerializeWithCachedSizesToArray(p);
    if (size_t(end - p) != hdrPlain) {
      if (parts.trace) std::fprintf(stderr, "hdr serialize failed\n");
      return -3;
    }
    hdrXor = ComputeXor(p, hdrPlain);
    p += hdrPlain;
    if (parts.hasRawMsg && msgPlain) {
      std::memcpy(p, parts.rawMsg, msgPlain);
    } else if (parts.msg && msgPlain) {
      end = parts.msg->SerializeWithCachedSizesToArray(p);
      if (uint64_t(end - p) != msgPlain) {
        PrintPeer(parts,
                  "rpcbinding: body serialize failed, msglen %d - RPC to %d.%d.%d.%d:%d program %d, procedure %d\n",
                  long(msgPlain));
        return -E2BIG;
      }
    } else if (iovIsMessage && msgPlain) {
      std::memcpy(p, parts.iov[0].iov_base, msgPlain);
    }
    msgXor = ComputeXor(p, msgPlain);
    p += msgPlain;
  } else {
    if (parts.key == nullptr) return -EINVAL;
    // Plain header and message can carry keys: wiped when done.
    WipedString plainStore;
    std::string &plain = *plainStore;
    if (!parts.hdr->SerializeToString(&plain)) {
      if (parts.trace) std::fprintf(stderr, "hdr serialize failed\n");
      return -3;
    }
    int err = EncryptFramePart(*parts.key, reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), p, hdrSent);
    if (err) {
      if (parts.trace) std::fprintf(stderr, "Encryption of hdr failed\n");
      return -err;
    }
    p += hdrSent;
    if (msgPlain) {
      // Wiped before reuse: a longer message could make the string reallocate and release the old
      // block with the header still in it.
      WipeString(&plain);
      if (parts.hasRawMsg) {
        plain.assign(reinterpret_cast<const char *>(parts.rawMsg), msgPlain);
      } else if (parts.msg) {
        if (!parts.msg->SerializeToString(&plain)) return -E2BIG;
      } else {
        plain.assign(static_cast<const char *>(parts.iov[0].iov_base), msgPlain);
      }
      err = EncryptFramePart(*parts.key, reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), p, msgSent);
      if (err) {
        if (parts.trace) std::fprintf(stderr, "Encryption of msg failed\n");
        return -err;
      }
      p += msgSent;
    }
  }

  // The length field does not count its own 4 bytes: a front of 200 with 1000 bytes of data gives
  // 1196, and 1200 is returned.
  uint64_t totalLen = frontLen - 4 + dataLen;
  if (totalLen > kMaxTotalLen) return -E2BIG;
  PutBe32(front, uint32_t(totalLen));
  if (parts.secure) {
    front[4] = encrypt ? 1 : 0;
    PutLe24(front + 5, ticketLen);
    PutBe16(front + 8, uint32_t(hdrSent));
    PutLe24(front + 10, uint32_t(msgSent));
    // Both XOR bytes are still 0 when the frame is encrypted.
    front[13] = hdrXor;
    front[14] = msgXor;
  } else {
    PutBe16(front + 4, uint32_t(hdrSent));
    PutLe24(front + 6, uint32_t(msgSent));
    front[9] = hdrXor;
    front[10] = msgXor;
  }
  if (parts.trace > 2)
    std::fprintf(stderr, "-->totalLen %d, ticketLen %d, hdrLen %d, reqLen %d\n", int(totalLen), int(ticketLen),
                 int(hdrSent), int(msgSent));
  out->front = front;
  out->frontLen = uint32_t(frontLen);
  // Must be read before release(), which empties the pointer. When true, the caller owns front and
  // must delete[] it; otherwise front is the caller's inline buffer.
  out->frontAllocated = owned != nullptr;
  owned.release();
  out->iovIsMessage = iovIsMessage;
  out->dataLen = dataLen;
  out->totalLen = uint32_t(totalLen);
  return long(totalLen) + 4;
}

}  // namespace fs
}  // namespace quor
