// Reads of a file with wire security from a secure test cluster: the data
// travels sealed under the reply's data key, the client opens it and checks
// its blocks, and what crossed the wire is not the plain text. Its own
// program: a process runs secure clusters or plain ones, not both, and the
// secure cluster starts before anything else starts the RPC layer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/common/security.h"
#include "fs/common/xorcrc.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"
#include "fs/rpc/rpcthr.h"
#include "testcluster/testcluster.h"
#include "tests/client/clienttest.h"
#include "tests/client/datasecure/securedata.h"
#include "tests/support/testdata.h"

namespace quor {
namespace fs {
namespace {

using testcluster::ServerRef;
using testcluster::TestCluster;

std::string Pattern(size_t n, uint32_t seed) { return testsupport::Pattern(n, seed, 3); }

TEST(SecureReadTest, AWireSecureFileIsReadSealedAndOpenedByTheClient) {
  testing::Watchdog dog(120, "secure read");
  TestCluster tc(testing::SecureClusterOptions());
  ASSERT_TRUE(testing::StartSecureCluster(tc));

  testcluster::Node file;
  ASSERT_TRUE(testing::MakeWireSecureFile(tc, "secured", &file));

  // The file's bytes, written by a raw caller of the secure cluster.
  const uint16_t port = tc.Port({ServerRef::FileServer, 0});
  uint32_t ip = 0x7f000001;
  RpcBinding *raw = RpcBinding::GetBindingTo(1, &ip, port, uint16_t(ListenPort.load()), 0, false,
                                             TestCluster::kClusterName, ServerKey, false, true);
  ASSERT_NE(raw, nullptr);
  const std::string text = Pattern(20000, 1);
  FidMsg fid;
  fid.set_cid(file.cid);
  fid.set_cinum(file.cinum);
  fid.set_uniq(file.uniq);
  {
    WriteFileRequest req;
    req.mutable_fid()->CopyFrom(fid);
    req.set_offset(0);
    req.set_count(uint32_t(text.size()));
    req.set_isremote(true);
    for (size_t at = 0; at < text.size(); at += 8192) {
      size_t len = std::min<size_t>(8192, text.size() - at);
      WriteRequestBlockInfo *bi = req.add_blockinfo();
      bi->set_length(uint32_t(len));
      bi->set_crc(XorCrc32::ComputeUnalign(reinterpret_cast<const uint8_t *>(text.data()) + at, 0, int(len)));
    }
    Key key;
    Security::GenerateRandomKey(&key);
    std::string sealed(size_t(Security::GetEncryptedSize(int(text.size()))), '\0');
    int len = 0;
    ASSERT_EQ(Security::Encrypt(&key, reinterpret_cast<const uint8_t *>(text.data()), int(text.size()),
                                reinterpret_cast<uint8_t *>(&sealed[0]), int(sealed.size()), &len),
              0);
    req.set_encryptedlength(uint32_t(len));
    req.mutable_datakey()->CopyFrom(key);
    iovec iov{&sealed[0], sealed.size()};
    WriteFileResponse resp;
    ASSERT_EQ(RpcThr::SendRequest(raw, FileServerProgramId, FileWriteProc, &req, 1, &iov, &resp, 0, nullptr,
                                  nullptr, nullptr),
              0);
    ASSERT_EQ(resp.status(), 0);
  }

  // A client bound straight to the file server (its tickets from the
  // cluster's files).
  QuorClient *client = QuorClient::GetClient(nullptr, TestCluster::kClusterName, nullptr, 0, file.cid,
                                             0x7f000001, port, "localhost", nullptr, false, nullptr);
  ASSERT_NE(client, nullptr);
  configuredLocalIO.store(false);
  QuorClntFileAttr a;
  a.chunkSize = file.chunkSize;
  a.fileSize = text.size();
  a.fid.CopyFrom(fid);
  strcpy(a.name, "/secured");
  Inode *in = client->inodeTab().CreateOrUpdate(fid, &a, nullptr, true, false, true);
  ASSERT_NE(in, nullptr);

  tc.ResetDataBytes();
  struct Range {
    uint64_t off;
    uint32_t len;
  } ranges[] = {{0, 20000}, {100, 8192}, {8190, 5}, {19990, 100}};
  for (const Range &r : ranges) {
    std::vector<uint8_t> buf(r.len + 1, 0xee);
    std::vector<iovec> iov;
    uint64_t o2 = r.off, left = r.len;
    uint8_t *p = buf.data();
    while (left > 0) {
      size_t k = size_t(std::min<uint64_t>(left, 8192 - o2 % 8192));
      iov.push_back({p, k});
      p += k;
      o2 += k;
      left -= k;
    }
    bool eof = false;
    uint64_t local = 0;
    int got = client->ReadRPC(in, r.off, r.len, 0, int(iov.size()), iov.data(), &eof, nullptr, &local, nullptr,
                              nullptr, 0, nullptr);
    uint64_t want = std::min<uint64_t>(r.len, text.size() - r.off);
    ASSERT_EQ(got, int(want)) << r.off;
    EXPECT_EQ(std::memcmp(buf.data(), text.data() + r.off, want), 0) << r.off;
    EXPECT_EQ(buf[r.len], 0xee) << r.off;
  }
  EXPECT_GT(tc.DataBytesMoved().readRemote, 0u);
  client->inodeTab().Release(in);
  QuorClient::PutClient(client);
}

}  // namespace
}  // namespace fs
}  // namespace quor
