// Frame layout and prefix checks against bytes worked out by hand from the
// frame layout tables (protobuf encodings written out field by field).
#include "fs/rpc/rpcframe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcheader.pb.h"

namespace quor {
namespace fs {
namespace {

using Bytes = std::vector<uint8_t>;

// version 1, epoch 0x01020304, program_proc 667 << 16 | 5, sequence 1,
// callid 1, request true, connid 7.
RpcHeader BaseHeader() {
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(0x01020304);
  h.set_program_proc(667u << 16 | 5);
  h.set_sequence(1);
  h.set_callid(1);
  h.set_request(true);
  h.set_connid(7);
  return h;
}

// The header above on the wire (fields in number order):
//   08 01            version = 1 (field 1, varint)
//   15 04 03 02 01   epoch (field 2, fixed32 little-endian)
//   1d 05 00 9b 02   program_proc 0x029b0005 (field 3, fixed32)
//   20 01            sequence = 1 (field 4)
//   28 01            callid = 1 (field 5)
//   30 01            request = true (field 6)
//   60 07            connid = 7 (field 12: tag 12 << 3 = 0x60)
// 20 bytes; XOR of them worked out byte by byte = 0xc7.
const Bytes kBaseHdr = {0x08, 0x01, 0x15, 0x04, 0x03, 0x02, 0x01, 0x1d, 0x05, 0x00,
                        0x9b, 0x02, 0x20, 0x01, 0x28, 0x01, 0x30, 0x01, 0x60, 0x07};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct LayoutCase {
  const char *name;
  bool secure;
  bool reply;          // request false, doNotTimeout true
  bool portAndIp;      // port 5000, ipaddr 127.0.0.1
  bool withMsg;        // RpcTraceRequest{level: 5}
  std::vector<std::string> iov;
  Bytes expectFront;
  uint64_t expectData;
};

TEST(RpcFrame, GoldenLayouts) {
  // Reply variant: 30 00 instead of 30 01, plus 58 01 (doNotTimeout, field
  // 11, tag 0x58) before connid: 22 bytes, XOR 0xc7 ^ 0x01 ^ 0x58 ^ 0x01 = 0x9f.
  Bytes replyHdr = {0x08, 0x01, 0x15, 0x04, 0x03, 0x02, 0x01, 0x1d, 0x05, 0x00, 0x9b,
                    0x02, 0x20, 0x01, 0x28, 0x01, 0x30, 0x00, 0x58, 0x01, 0x60, 0x07};
  // Port/ip variant: 38 88 27 (port 5000 varint) and 50 81 80 80 f8 07
  // (ipaddr 0x7f000001 varint) before connid: 29 bytes,
  // XOR 0xc7 ^ (38^88^27 = 0x97) ^ (50^81^80^80^f8^07 = 0x2e) = 0x7e.
  Bytes ipHdr = {0x08, 0x01, 0x15, 0x04, 0x03, 0x02, 0x01, 0x1d, 0x05, 0x00, 0x9b, 0x02, 0x20, 0x01, 0x28,
                 0x01, 0x30, 0x01, 0x38, 0x88, 0x27, 0x50, 0x81, 0x80, 0x80, 0xf8, 0x07, 0x60, 0x07};
  const std::vector<LayoutCase> cases = {
      // totalLen = 7 + 20 = 27; msgLen 0, msgXor 0.
      {"no message, no data", false, false, false, false, {},
       Cat({{0, 0, 0, 0x1b, 0x00, 0x14, 0, 0, 0, 0xc7, 0x00}, kBaseHdr}), 0},
      // The single buffer "abc" is the message part: msgLen 3 (LE 24-bit),
      // msgXor 61^62^63 = 0x60, totalLen 7 + 20 + 3 = 30.
      {"one buffer is the message", false, false, false, false, {"abc"},
       Cat({{0, 0, 0, 0x1e, 0x00, 0x14, 3, 0, 0, 0xc7, 0x60}, kBaseHdr, {0x61, 0x62, 0x63}}), 0},
      // Two buffers are data: message part empty, totalLen 30, front 31 bytes.
      {"two buffers are data", false, false, false, false, {"ab", "c"},
       Cat({{0, 0, 0, 0x1e, 0x00, 0x14, 0, 0, 0, 0xc7, 0x00}, kBaseHdr}), 3},
      // Message 08 05: msgLen 2, msgXor 0x0d, totalLen 7 + 20 + 2 = 29.
      {"message and data", false, false, false, true, {"xyz"},
       Cat({{0, 0, 0, 0x20, 0x00, 0x14, 2, 0, 0, 0xc7, 0x0d}, kBaseHdr, {0x08, 0x05}}), 3},
      // Secure prefix, not encrypted: totalLen 11 + 20 = 31, encryptMsg 0,
      // ticketLen 0 (3 bytes), hdrLen 00 14, msgLen 0, xors.
      {"secure prefix in clear", true, false, false, false, {},
       Cat({{0, 0, 0, 0x1f, 0, 0, 0, 0, 0x00, 0x14, 0, 0, 0, 0xc7, 0x00}, kBaseHdr}), 0},
      // Reply: hdrLen 22, totalLen 7 + 22 = 29.
      {"reply with doNotTimeout", false, true, false, false, {},
       Cat({{0, 0, 0, 0x1d, 0x00, 0x16, 0, 0, 0, 0x9f, 0x00}, replyHdr}), 0},
      // Port and address: hdrLen 29, totalLen 36.
      {"port and address", false, false, true, false, {},
       Cat({{0, 0, 0, 0x24, 0x00, 0x1d, 0, 0, 0, 0x7e, 0x00}, ipHdr}), 0},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.name);
    RpcHeader h = BaseHeader();
    if (c.reply) {
      h.set_request(false);
      h.set_donottimeout(true);
    }
    if (c.portAndIp) {
      h.set_port(5000);
      h.add_ipaddr(0x7f000001);
    }
    RpcTraceRequest msg;
    msg.set_level(5);
    std::vector<std::string> bufs = c.iov;
    std::vector<iovec> iov;
    for (std::string &b : bufs) iov.push_back({&b[0], b.size()});
    FrameParts parts;
    parts.secure = c.secure;
    parts.hdr = &h;
    parts.msg = c.withMsg ? &msg : nullptr;
    parts.iovlen = int(iov.size());
    parts.iov = iov.data();
    uint8_t area[512];
    FrameLayout out;
    long n = LayoutFrame(parts, area, sizeof area, &out);
    ASSERT_EQ(n, long(c.expectFront.size() + c.expectData));
    EXPECT_EQ(Bytes(out.front, out.front + out.frontLen), c.expectFront);
    EXPECT_EQ(out.dataLen, c.expectData);
    EXPECT_EQ(out.totalLen + 4, uint64_t(n));
    EXPECT_FALSE(out.frontAllocated);
    EXPECT_EQ(out.iovIsMessage, iov.size() == 1 && !c.withMsg);
  }
}

TEST(RpcFrame, WriterLimits) {
  RpcHeader h = BaseHeader();
  struct Case {
    size_t singleBuf;
    long expect;  // bytes to send, or negated error
    bool allocated;
  };
  // Front part = 11 + 20 + message part.
  const Case cases[] = {
      {481, 512, false},                        // exactly the inline area
      {482, 513, true},                         // one byte more allocates
      {16777214, 11 + 20 + 16777214, true},     // largest message part
      {16777215, -E2BIG, false},                // one more fails before sending
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.singleBuf);
    std::string buf(c.singleBuf, 'q');
    iovec v = {&buf[0], buf.size()};
    FrameParts parts;
    parts.hdr = &h;
    parts.iovlen = 1;
    parts.iov = &v;
    uint8_t area[512];
    FrameLayout out;
    long n = LayoutFrame(parts, area, sizeof area, &out);
    EXPECT_EQ(n, c.expect);
    EXPECT_EQ(out.frontAllocated, c.allocated);
    if (out.frontAllocated) delete[] out.front;
  }
}

TEST(RpcFrame, EncryptedLayoutCarriesTicketAndSealedParts) {
  RpcHeader h = BaseHeader();
  Key key;
  key.set_key(std::string(32, 'k'));
  const std::string ticket = "TICKET";  // 6 opaque bytes, copied as they are
  const std::string data = "zz";
  RpcTraceRequest msg;
  msg.set_level(5);  // 08 05: 2 bytes
  struct Case {
    const char *name;
    const std::string *ticket;
    Bytes prefix;
  };
  // Header 20 + 32 = 52 (0x34) bytes, message 2 + 32 = 34 (0x22) bytes,
  // check bytes 0. totalLen = 11 + ticket + 52 + 34 + 2 data bytes:
  // 99 (0x63) without the ticket, 105 (0x69) with it.
  const std::vector<Case> cases = {
      {"with ticket", &ticket, {0, 0, 0, 0x69, 0x01, 0x06, 0, 0, 0x00, 0x34, 0x22, 0, 0, 0x00, 0x00}},
      {"without ticket", nullptr, {0, 0, 0, 0x63, 0x01, 0x00, 0, 0, 0x00, 0x34, 0x22, 0, 0, 0x00, 0x00}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    iovec iov = {const_cast<char *>(data.data()), data.size()};
    FrameParts parts;
    parts.secure = true;
    parts.encrypt = true;
    parts.ticket = c.ticket;
    parts.hdr = &h;
    parts.msg = &msg;
    parts.key = &key;
    parts.iovlen = 1;
    parts.iov = &iov;
    uint8_t area[512];
    FrameLayout out;
    long n = LayoutFrame(parts, area, sizeof area, &out);
    ASSERT_EQ(n, long(c.prefix[3]) + 4 + 0);
    ASSERT_EQ(out.dataLen, 2u);
    Bytes front(out.front, out.front + out.frontLen);
    ASSERT_EQ(Bytes(front.begin(), front.begin() + 15), c.prefix);
    size_t off = 15;
    if (c.ticket) {
      EXPECT_EQ(std::string(front.begin() + 15, front.begin() + 21), ticket);
      off += 6;
    }
    // The sealed parts open with the key to the plain header and message.
    uint8_t plain[64];
    uint32_t plainLen = 0;
    ASSERT_EQ(DecryptFramePart(key, front.data() + off, 52, plain, sizeof plain, &plainLen), 0);
    EXPECT_EQ(Bytes(plain, plain + plainLen), kBaseHdr);
    ASSERT_EQ(DecryptFramePart(key, front.data() + off + 52, 34, plain, sizeof plain, &plainLen), 0);
    EXPECT_EQ(Bytes(plain, plain + plainLen), (Bytes{0x08, 0x05}));
    // A flipped byte, or another key, does not open.
    Key other;
    other.set_key(std::string(32, 'j'));
    EXPECT_NE(DecryptFramePart(other, front.data() + off, 52, plain, sizeof plain, &plainLen), 0);
    front[off + 20] ^= 1;
    EXPECT_NE(DecryptFramePart(key, front.data() + off, 52, plain, sizeof plain, &plainLen), 0);
    EXPECT_EQ(plainLen, 0u);
    // No plain header byte run is left on the wire.
    EXPECT_EQ(std::search(front.begin(), front.end(), kBaseHdr.begin(), kBaseHdr.end()), front.end());
    if (out.frontAllocated) delete[] out.front;
  }
  // Without a key an encrypting frame is refused, never sent in clear.
  FrameParts parts;
  parts.secure = true;
  parts.encrypt = true;
  parts.hdr = &h;
  uint8_t area[512];
  FrameLayout out;
  EXPECT_LT(LayoutFrame(parts, area, sizeof area, &out), 0);
  EXPECT_EQ(out.front, nullptr);
}

TEST(RpcFrame, FormatMsgFillsHeaderAndVectors) {
  // A binding in a process without RPC server: no port or addresses in the
  // header, so the request header is exactly kBaseHdr.
  uint32_t ip = 0x0a000001;
  RpcBinding *b = RpcBinding::GetBindingTo(1, &ip, 7000, 0, 0, false, nullptr, 1, false, false);
  struct Case {
    int buffers;
    bool heapVectors;
  };
  for (Case c : {Case{0, false}, Case{2, false}, Case{32, false}, Case{33, true}}) {
    SCOPED_TRACE(c.buffers);
    std::vector<std::string> bufs(size_t(c.buffers), std::string("xy"));
    std::vector<iovec> iov;
    for (std::string &s : bufs) iov.push_back({&s[0], s.size()});
    RpcWorkArea wa;
    bool close = true;
    long n = b->FormatMsg(&wa, true, false, false, true, nullptr, 667, 5, 1, 0x01020304, 1, 7, nullptr,
                          int(iov.size()), iov.data(), &close);
    EXPECT_FALSE(close);
    // Two or more buffers are data; none leaves an empty message part.
    size_t data = c.buffers >= 2 ? 2 * size_t(c.buffers) : 0;
    uint32_t total = uint32_t(7 + 20 + data);
    ASSERT_EQ(n, long(total + 4));
    Bytes prefix = {uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total), 0x00, 0x14,
                    0, 0, 0, 0xc7, 0x00};
    EXPECT_EQ(Bytes(wa.msg, wa.msg + 31), Cat({prefix, kBaseHdr}));
    EXPECT_EQ(wa.mustFreeIovs_, c.heapVectors);
    EXPECT_EQ(wa.outIovLen, c.buffers >= 2 ? c.buffers + 1 : 1);
    EXPECT_EQ(wa.lenToXmit, n);
    wa.FreeFrameBuffers();
  }
}

TEST(RpcFrame, PrefixChecks) {
  struct Case {
    const char *name;
    bool secure;
    Bytes prefix;
    PrefixResult expect;
    uint64_t dataLen;
  };
  const std::vector<Case> cases = {
      {"wake-up frame", false, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, PrefixResult::Wakeup, 0},
      {"totalLen 11", false, {0, 0, 0, 11, 0, 10, 0, 0, 0, 0, 0}, PrefixResult::TotalLenBad, 0},
      // 12 passes the range check; with hdrLen 10 the parts then do not fit.
      {"totalLen 12", false, {0, 0, 0, 12, 0, 10, 0, 0, 0, 0, 0}, PrefixResult::LengthsWrong, 0},
      {"totalLen above max", false, {0x82, 0x01, 0x00, 0x08, 0, 10, 0, 0, 0, 0, 0}, PrefixResult::TotalLenBad, 0},
      {"hdrLen 9", false, {0, 0, 0, 40, 0, 9, 0, 0, 0, 0, 0}, PrefixResult::HdrLenBad, 0},
      {"hdrLen 151", false, {0, 0, 0, 200, 0, 151, 0, 0, 0, 0, 0}, PrefixResult::HdrLenBad, 0},
      // 7 + 10 header + 0 message = 17: no data.
      {"exact fit", false, {0, 0, 0, 17, 0, 10, 0, 0, 0, 0, 0}, PrefixResult::Ok, 0},
      // totalLen 20 >= hdr 10 + msg 5 = 15, but 20 - 7 = 13 < 15: must not wrap.
      {"short frame does not underflow", false, {0, 0, 0, 20, 0, 10, 5, 0, 0, 0, 0}, PrefixResult::LengthsWrong, 0},
      // msgLen is little-endian 24-bit: 0x000100 = 256; 7 + 10 + 256 + 44 = 317.
      {"msgLen little-endian", false, {0, 0, 0x01, 0x3d, 0, 10, 0x00, 0x01, 0x00, 0, 0}, PrefixResult::Ok, 44},
      // Secure: ticketLen low 16 bits; 11 + 3 + 10 + 1 = 25 and 5 data bytes.
      {"secure prefix", true, {0, 0, 0, 30, 1, 3, 0, 0x7f, 0, 10, 1, 0, 0, 0, 0}, PrefixResult::Ok, 5},
      {"secure short", true, {0, 0, 0, 22, 1, 3, 0, 0, 0, 10, 0, 0, 0, 0, 0}, PrefixResult::LengthsWrong, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FramePrefix fp;
    EXPECT_EQ(DecodeFramePrefix(c.prefix.data(), c.secure, &fp), c.expect);
    if (c.expect == PrefixResult::Ok) {
      EXPECT_EQ(fp.dataLen, c.dataLen);
    }
  }
}

TEST(RpcFrame, Xor) {
  const uint8_t bytes[] = {1, 2, 4, 8, 16, 32, 64, 128, 0xff, 0x0f};
  // 1^2^4^...^128 = 0xff; ^0xff = 0; ^0x0f = 0x0f.
  EXPECT_EQ(ComputeXor(bytes, sizeof bytes), 0x0f);
  EXPECT_EQ(ComputeXor(bytes, 8), 0xff);
  EXPECT_EQ(ComputeXor(bytes, 0), 0);
}

}  // namespace
}  // namespace fs
}  // namespace quor
