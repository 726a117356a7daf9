// quordemo: a short tour of what the library does so far, in one process:
// the build version, AES-256-GCM, the block codecs, the row cell encoding, an
// RPC round trip to a peer over loopback and, when QUOR_HOME holds a cluster
// configuration, a file-system client of its default cluster.
//   quordemo [--peer HOST:PORT]   (the peer: `rpcpeer serve`)
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/cidcache.h"
#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/buildversion.h"
#include "fs/common/clusterconf.h"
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

// Seals a text with a random key, opens it again and compares the bytes, then damages the sealed
// copy and expects the second open to fail. The step passes only if both outcomes are as expected.
int DemoEncryption() {
  uint8_t key[32];
  Security::GenerateRandomBlock(key, sizeof key);
  const char text[] = "quor keeps its secrets";
  // sizeof text counts the closing NUL, so 23 bytes are sealed. The output buffer is 55 bytes, 32
  // more than the text, to leave room for the IV and the tag.
  std::vector<uint8_t> sealed(sizeof text + 32), back(sizeof text);
  int n = 0, m = 0;
  int rc = Security::Encrypt(key, 32, reinterpret_cast<const uint8_t *>(text), int(sizeof text),
                             sealed.data(), int(sealed.size()), &n);
  if (rc == 0) rc = Security::Decrypt(key, 32, sealed.data(), n, back.data(), int(back.size()), &m);
  printf("aes-256-gcm: %zu bytes -> %d sealed (IV + text + tag) -> %d opened, %s\n", sizeof text, n,
         m, rc == 0 && memcmp(back.data(), text, sizeof text) == 0 ? "match" : "MISMATCH");
  // GCM authenticates what it decrypts, so a single changed bit must make the open fail. Index 20
  // lies inside the 55-byte buffer even if sealing failed.
  sealed[20] ^= 1;
  int bad = Security::Decrypt(key, 32, sealed.data(), n, back.data(), int(back.size()), &m);
  printf("aes-256-gcm: one flipped bit -> error %d\n", bad);
  return rc == 0 && bad != 0 ? 0 : 1;
}

int DemoCodecs() {
  std::string block;
  while (block.size() < 8192) block += "row-" + std::to_string(block.size() % 97) + " value ";
  // The loop stops at the first length of 8192 or more, so the last row may overshoot. Cutting it
  // gives the exact size that the compress and decompress calls below are told.
  block.resize(8192);
  int fails = 0;
  for (uint32_t type : {1u, 2u, 3u}) {
    // The 512 spare bytes leave room for output larger than the input.
    std::vector<uint8_t> packed(8192 + 512), back(8192);
    iovec ov{packed.data(), packed.size()};
    uint16_t len = 0;
    uint32_t crc = 0;
    int rc = Compressor::Compress(type, reinterpret_cast<const uint8_t *>(block.data()), 8192, &ov,
                                  1, &len, &crc, nullptr);
    // Stays -1 when compression fails, as decompression is then not tried.
    int out = -1;
    if (rc == 0) {
      // Only the len bytes that Compress reported are handed back, not the whole buffer.
      iovec iv{packed.data(), len};
      out = Compressor::Decompress(type, &iv, 1, back.data(), 8192, nullptr);
    }
    bool ok = rc == 0 && out == 8192 && memcmp(back.data(), block.data(), 8192) == 0;
    fails += !ok;
    printf("codec %-4s: 8192 -> %u bytes, checksum %08x, round trip %s\n", CompressionName(uint8_t(type)),
           unsigned(len), crc, ok ? "ok" : "FAILED");
  }
  // However many codecs failed, the result is 1, because main adds up steps.
  return fails ? 1 : 0;
}

// Output callback for the encoder. arg must be the std::string given to Init, since the cast is
// unchecked; the explicit count keeps zero bytes in the data.
void Append(void *arg, const char *bytes, size_t count) {
  static_cast<std::string *>(arg)->append(bytes, count);
}

// Encodes one column with two versions into a string, prints it as hex, then decodes it through
// callbacks that print each token. Success rests on the return codes; the decoded values are
// shown, not compared.
int DemoRowFormat() {
  std::string enc;
  RowColEncoder e;
  e.Init(Append, &enc);
  const char v1[] = "alice", v2[] = "bob";
  int rc = e.PutColumn("name", 4) | e.PutValue(2, false) | e.PutBinary(v1, 5) | e.PutValue(1, true) |
           e.PutBinary(v2, 3);
  std::string hex;
  // The unsigned type matters: a negative char would be sign-extended and print as eight hex
  // digits, which b cannot hold.
  for (unsigned char c : enc) {
    char b[4];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  printf("row cells: column \"name\" with 2 versions -> %zu bytes: %s\n", enc.size(), hex.c_str());
  // Zeroed first, so the callbacks not set below are null.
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
  // A positive result is the port listened on, which the binding below also needs; zero or less
  // means failure.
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
  // Only the call's own error decides the step; the status inside the reply is just printed.
  return rc == 0 ? 0 : 1;
}

// Connects a client to the default cluster of $QUOR_HOME/conf/quor-clusters.conf
// and shows how it resolved the root volume. Skipped without that file.
int DemoClient() {
  if (!getenv("QUOR_HOME")) {
    printf("client: QUOR_HOME is not set, no cluster to connect to\n");
    return 0;
  }
  std::string conf = quor::fs::ClusterConfParser::DefaultPath();
  struct stat st;
  // Checked before parsing, so that a missing file skips the step while a file naming no cluster
  // fails it.
  if (stat(conf.c_str(), &st) != 0) {
    printf("client: no %s, no cluster to connect to\n", conf.c_str());
    return 0;
  }
  quor::fs::ClusterConfParser parser(nullptr);
  const char *def = parser.GetDefaultClusterName();
  quor::fs::ClusterConfEntry *entry = def ? parser.FindEntry(def) : nullptr;
  if (!entry) {
    printf("client: %s names no cluster\n", conf.c_str());
    return 1;
  }
  std::string name = entry->GetClusterName();
  std::vector<uint64_t> cldbs;
  for (const quor::fs::CLDBHost *h : entry->GetHosts())
    for (int i = 0; i < h->GetNumIps(); ++i)
      cldbs.push_back(uint64_t(h->GetIp(i)) << 32 | uint16_t(h->GetPort()));
  quor::fs::QuorClient::InitTracing();
  quor::fs::DisableHardMount(true);  // a demo gives up instead of waiting for ever
  quor::fs::QuorClient *c = quor::fs::QuorClient::GetClient(
      nullptr, name.c_str(), cldbs.data(), int(cldbs.size()), 0, 0, 0, nullptr, nullptr, false, nullptr);
  if (!c) {
    printf("client: could not connect to cluster %s through %zu CLDB address(es)\n", name.c_str(),
           cldbs.size());
    return 1;
  }
  printf("client: connected to cluster %s (%s) through %zu CLDB address(es)%s\n", name.c_str(),
         c->clusterPath(), cldbs.size(), c->securityEnabled() ? ", secure" : "");
  printf("client: root volume %s is container %u\n", c->rootVolumeName(), c->rootCid());
  std::vector<uint64_t> servers;
  int fails = 0;
  // An empty list counts as a failure just as an error does.
  if (c->cidCache().GetIpPortsForCid(c->rootCid(), &servers) == 0 && !servers.empty()) {
    for (uint64_t s : servers) {
      // Undoes the same packing: IP on top, port in the low 16 bits.
      uint32_t ip = uint32_t(s >> 32);
      printf("client: container %u is served by %u.%u.%u.%u:%u\n", c->rootCid(), ip >> 24,
             (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff, unsigned(s & 0xffff));
    }
  } else {
    printf("client: no file server known for container %u\n", c->rootCid());
    fails = 1;
  }
  // Pairs with GetClient above; c must not be used after this.
  quor::fs::QuorClient::PutClient(c);
  return fails;
}

}  // namespace

const char kUsage[] =
    "usage: quordemo [--peer HOST:PORT]\n"
    "  a short tour of the library in one process: the build version, AES-256-GCM, the block codecs,\n"
    "  the row cell encoding, with --peer an RPC round trip to `rpcpeer serve` at HOST:PORT, and,\n"
    "  when QUOR_HOME holds a cluster configuration, a client of its default cluster.\n"
    "Exit status: 0 when every step worked, 1 when one failed, 2 on usage.\n";

int main(int argc, char **argv) {
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(kUsage, stdout);
    // Help that could not be written out gives status 1.
    return fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc != 1 && !(argc == 3 && strcmp(argv[1], "--peer") == 0)) {
    fprintf(stderr, "quordemo: unknown arguments (the only option is --peer HOST:PORT)\n%s", kUsage);
    return 2;
  }
  printf("quor client library %s\n%s\n", getQuorBuildVersion(), getQuorBuildVersionId());
  // Each step returns 0 or 1, so the sum is the number of failed steps.
  int fails = DemoEncryption() + DemoCodecs() + DemoRowFormat();
  if (argc == 3 && strcmp(argv[1], "--peer") == 0) fails += DemoRpc(argv[2]);
  fails += DemoClient();
  // The success text has no conversion, so the extra argument is ignored.
  printf(fails ? "demo: %d step(s) FAILED\n" : "demo: all steps ok\n", fails);
  // _exit does not flush stdio buffers; without this, output sent to a pipe or file could be lost.
  fflush(stdout);
  _exit(fails ? 1 : 0);  // the RPC threads run for the life of the process
}
