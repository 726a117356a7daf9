// quordemo: a short tour of what the library does so far, in one process:
// the build version, AES-256-GCM, the block codecs, the row cell encoding and
// an RPC round trip to a peer over loopback.
//   quordemo [--peer HOST:PORT]   (the peer: `rpcpeer serve`)
#include <arpa/inet.h>
#include <unistd.h>
#include <sys/uio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/common/buildversion.h"
#include "fs/common/compressor.h"
#include "fs/common/rowfmt/rowcoldecoder.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/common/security.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/rpcthr.h"

using quor::fs::CompressionName;
using quor::fs::Compressor;
using quor::fs::RowColDecoder;
using quor::fs::RowColEncoder;
using quor::fs::RpcBinding;
using quor::fs::RpcThr;
using quor::fs::Security;

namespace {

int DemoEncryption() {
  uint8_t key[32];
  Security::GenerateRandomBlock(key, sizeof key);
  const char text[] = "quor keeps its secrets";
  std::vector<uint8_t> sealed(sizeof text + 32), back(sizeof text);
  int n = 0, m = 0;
  int rc = Security::Encrypt(key, 32, reinterpret_cast<const uint8_t *>(text), int(sizeof text),
                             sealed.data(), int(sealed.size()), &n);
  if (rc == 0) rc = Security::Decrypt(key, 32, sealed.data(), n, back.data(), int(back.size()), &m);
  printf("aes-256-gcm: %zu bytes -> %d sealed (IV + text + tag) -> %d opened, %s\n", sizeof text, n,
         m, rc == 0 && memcmp(back.data(), text, sizeof text) == 0 ? "match" : "MISMATCH");
  sealed[20] ^= 1;
  int bad = Security::Decrypt(key, 32, sealed.data(), n, back.data(), int(back.size()), &m);
  printf("aes-256-gcm: one flipped bit -> error %d\n", bad);
  return rc == 0 && bad != 0 ? 0 : 1;
}

int DemoCodecs() {
  std::string block;
  while (block.size() < 8192) block += "row-" + std::to_string(block.size() % 97) + " value ";
  block.resize(8192);
  int fails = 0;
  for (uint32_t type : {1u, 2u, 3u}) {
    std::vector<uint8_t> packed(8192 + 512), back(8192);
    iovec ov{packed.data(), packed.size()};
    uint16_t len = 0;
    uint32_t crc = 0;
    int rc = Compressor::Compress(type, reinterpret_cast<const uint8_t *>(block.data()), 8192, &ov,
                                  1, &len, &crc, nullptr);
    int out = -1;
    if (rc == 0) {
      iovec iv{packed.data(), len};
      out = Compressor::Decompress(type, &iv, 1, back.data(), 8192, nullptr);
    }
    bool ok = rc == 0 && out == 8192 && memcmp(back.data(), block.data(), 8192) == 0;
    fails += !ok;
    printf("codec %-4s: 8192 -> %u bytes, checksum %08x, round trip %s\n", CompressionName(uint8_t(type)),
           unsigned(len), crc, ok ? "ok" : "FAILED");
  }
  return fails ? 1 : 0;
}

void Append(void *arg, const char *bytes, size_t count) {
  static_cast<std::string *>(arg)->append(bytes, count);
}

int DemoRowFormat() {
  std::string enc;
  RowColEncoder e;
  e.Init(Append, &enc);
  const char v1[] = "alice", v2[] = "bob";
  int rc = e.PutColumn("name", 4) | e.PutValue(2, false) | e.PutBinary(v1, 5) | e.PutValue(1, true) |
           e.PutBinary(v2, 3);
  std::string hex;
  for (unsigned char c : enc) {
    char b[4];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  printf("row cells: column \"name\" with 2 versions -> %zu bytes: %s\n", enc.size(), hex.c_str());
  RowColDecoder::TokenCallbacks cbs = {};
  cbs.StartColumn = [](void *, const char *name, size_t len) { printf("  column %.*s\n", int(len), name); };
  cbs.StartValue = [](void *, int64_t version, bool) { printf("    version %lld: ", (long long)version); };
  cbs.GetBinary = [](void *, const char *b, size_t len) { printf("\"%.*s\"\n", int(len), b); };
  RowColDecoder d(&cbs);
  return rc == 0 && d.Decode(enc.data(), enc.size(), nullptr) == 0 ? 0 : 1;
}

int DemoRpc(const char *peer) {
  std::string s = peer;
  size_t c = s.rfind(':');
  in_addr a;
  if (c == std::string::npos || inet_pton(AF_INET, s.substr(0, c).c_str(), &a) != 1) {
    fprintf(stderr, "quordemo: bad peer address %s\n", peer);
    return 1;
  }
  uint32_t ip = ntohl(a.s_addr);
  uint16_t port = uint16_t(atoi(s.c_str() + c + 1));
  int lp = RpcThr::Initialize(0, nullptr, 0);
  if (lp <= 0) {
    printf("rpc: could not start the RPC layer: %d\n", lp);
    return 1;
  }
  RpcBinding *b = RpcBinding::GetBindingTo(1, &ip, port, uint16_t(lp), 0, false, nullptr, quor::fs::ServerKey, false, false);
  quor::fs::RpcTraceRequest req;
  quor::fs::RpcTraceResponse resp;
  req.set_level(0);
  int rc = RpcThr::SendRequest(b, quor::fs::RpcAdminServerProgramId, quor::fs::TraceLevelProc, &req, 0, nullptr, &resp, 0, nullptr,
                               nullptr, nullptr);
  printf("rpc: listening on %d; admin call to %s -> error %d, status %d, trace level %d\n", lp, peer, rc,
         resp.status(), resp.level());
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  printf("quor client library %s\n%s\n", getQuorBuildVersion(), getQuorBuildVersionId());
  int fails = DemoEncryption() + DemoCodecs() + DemoRowFormat();
  if (argc == 3 && strcmp(argv[1], "--peer") == 0) fails += DemoRpc(argv[2]);
  printf(fails ? "demo: %d step(s) FAILED\n" : "demo: all steps ok\n", fails);
  fflush(stdout);
  _exit(fails ? 1 : 0);  // the RPC threads run for the life of the process
}
