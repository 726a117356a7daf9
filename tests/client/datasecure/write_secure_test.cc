// Writes of a file with wire security through the client to a secure test
// cluster: the client seals the data under a key of its own, the server
// opens it, and a relay between the two sees no run of the plain text. Its
// own program with the secure reads: a process runs secure clusters only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcserver.h"
#include "testcluster/testcluster.h"
#include "tests/client/clienttest.h"
#include "tests/client/datasecure/securedata.h"
#include "tests/support/relay.h"
#include "tests/support/testdata.h"

namespace quor {
namespace fs {
namespace {

using testcluster::ServerRef;
using testcluster::TestCluster;

std::string Pattern(size_t n, uint32_t seed) { return testsupport::Pattern(n, seed, 5); }

using testsupport::Relay;

TEST(SecureWriteTest, AWireSecureFileIsWrittenSealedAndReadsBackIdentical) {
  // A secure cluster has to start the RPC layer of its process; after an
  // earlier test started it (the whole program run as one process), this
  // one cannot run here. ctest runs each test in a process of its own.
  if (ListenPort.load() != 0) GTEST_SKIP() << "the RPC layer already runs in this process; run this test alone";
  testing::Watchdog dog(120, "secure write");
  TestCluster tc(testing::SecureClusterOptions());
  ASSERT_TRUE(testing::StartSecureCluster(tc));

  testcluster::Node file;
  ASSERT_TRUE(testing::MakeWireSecureFile(tc, "sealed", &file));
  FidMsg fid;
  fid.set_cid(file.cid);
  fid.set_cinum(file.cinum);
  fid.set_uniq(file.uniq);

  // The client reaches the file server only through the relay. The file
  // stays inside its first 64 KiB, so every byte goes to that server.
  Relay relay(tc.Port({ServerRef::FileServer, 0}));
  ASSERT_NE(relay.port(), 0);
  QuorClient *client = QuorClient::GetClient(nullptr, TestCluster::kClusterName, nullptr, 0, file.cid,
                                             0x7f000001, relay.port(), "localhost", nullptr, false, nullptr);
  ASSERT_NE(client, nullptr);
  configuredLocalIO.store(false);
  QuorClntFileAttr a;
  a.chunkSize = file.chunkSize;
  a.fileSize = 0;
  a.wireSecurityEnabled = true;
  a.fid.CopyFrom(fid);
  strcpy(a.name, "/sealed");
  Inode *in = client->inodeTab().CreateOrUpdate(fid, &a, nullptr, true, false, true);
  ASSERT_NE(in, nullptr);

  const std::string text = Pattern(60000, 2);
  tc.ResetDataBytes();
  for (size_t at = 0; at < text.size();) {
    size_t len = std::min<size_t>(65536 - at % 65536, text.size() - at);
    std::vector<iovec> v;
    for (size_t k = 0; k < len;) {
      size_t l = std::min<size_t>(8192 - (at + k) % 8192, len - k);
      v.push_back({const_cast<char *>(text.data()) + at + k, l});
      k += l;
    }
    ASSERT_EQ(client->WriteBuffered(in, at, int(len), int(v.size()), v.data(), false, false, 0, false), int(len));
    at += len;
  }
  ASSERT_EQ(in->FlushBuffers(client, 0, true), 0);
  testcluster::DataBytes moved = tc.DataBytesMoved();
  EXPECT_GE(moved.writtenRemote, text.size());  // sealed data is longer than the plain text
  EXPECT_EQ(moved.writtenShm, 0u);

  std::string stored;
  uint64_t size = 0;
  ASSERT_EQ(tc.FileContents("/sealed", &stored, &size), 0);
  ASSERT_EQ(size, text.size());
  EXPECT_TRUE(stored.substr(0, size) == text);

  std::vector<uint8_t> wire = relay.ToServer();
  std::string sent(wire.begin(), wire.end());
  EXPECT_GT(sent.size(), text.size());
  for (size_t at : {size_t(0), size_t(100), size_t(30000), size_t(59000)})
    EXPECT_EQ(sent.find(text.substr(at, 64)), std::string::npos) << "plain text on the wire at " << at;

  // And back through the client.
  std::vector<uint8_t> buf(text.size() + 1, 0xee);
  std::vector<iovec> iov;
  for (size_t at = 0; at < text.size(); at += 8192) iov.push_back({buf.data() + at, std::min<size_t>(8192, text.size() - at)});
  bool eof = false;
  uint64_t local = 0;
  ASSERT_EQ(client->ReadRPC(in, 0, uint32_t(text.size()), 0, int(iov.size()), iov.data(), &eof, nullptr, &local,
                            nullptr, nullptr, 0, nullptr),
            int(text.size()));
  EXPECT_EQ(std::memcmp(buf.data(), text.data(), text.size()), 0);
  EXPECT_EQ(buf[text.size()], 0xee);
  client->inodeTab().Release(in);
  QuorClient::PutClient(client);
}

}  // namespace
}  // namespace fs
}  // namespace quor
