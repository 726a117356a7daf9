// File data of a secure test cluster: reads of a file with wire security go
// out encrypted under a fresh data key, writes of it arrive encrypted under
// the caller's key, and what travels is never the plain text. Its own
// process: a process runs secure clusters or plain ones, not both.
#include "tests/testcluster/clustertest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fs/common/security.h"
#include "testcluster/blockcodec.h"
#include "testcluster/testcluster.h"
#include "tests/support/testdata.h"

namespace quor {
namespace testcluster {
namespace {

using test::BindTo;
using test::kLoopback;
using test::NonLoopbackAddress;
using test::ToMsg;
using test::Watchdog;

const uint8_t *U8(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

std::string Pattern(size_t n, uint32_t seed) { return testsupport::Pattern(n, seed, 7); }

// Writes `plain` at offset 0 as raw blocks, encrypted under `key` when given
// (with `sendKey` in the request: a wrong one shows the server decrypts).
int Write(fs::RpcBinding *b, const Node &file, const std::string &plain, const fs::Key *key,
          const fs::Key *sendKey) {
  fs::WriteFileRequest req;
  *req.mutable_fid() = ToMsg(file);
  req.set_offset(0);
  req.set_count(uint32_t(plain.size()));
  req.set_isremote(true);
  for (size_t at = 0; at < plain.size(); at += kBlockSize) {
    size_t n = std::min<size_t>(kBlockSize, plain.size() - at);
    fs::WriteRequestBlockInfo *bi = req.add_blockinfo();
    bi->set_length(uint32_t(n));
    bi->set_crc(XorCrc32(U8(plain) + at, n, at));
  }
  std::string wire = plain;
  if (key) {
    wire.assign(size_t(fs::Security::GetEncryptedSize(int(plain.size()))), '\0');
    int len = 0;
    EXPECT_EQ(fs::Security::Encrypt(key, U8(plain), int(plain.size()), reinterpret_cast<uint8_t *>(&wire[0]),
                                    int(wire.size()), &len),
              0);
    req.set_encryptedlength(uint32_t(len));
    *req.mutable_datakey() = *sendKey;
  }
  iovec iov = {&wire[0], wire.size()};
  fs::WriteFileResponse resp;
  int err = fs::RpcThr::SendRequest(b, fs::FileServerProgramId, fs::FileWriteProc, &req, 1, &iov, &resp, 0, nullptr,
                                    nullptr, nullptr);
  return err != 0 ? -err : resp.status();
}

int Read(fs::RpcBinding *b, const Node &file, uint32_t count, fs::ReadFileResponse *resp, std::string *wire) {
  fs::ReadFileRequest req;
  *req.mutable_fid() = ToMsg(file);
  req.set_offset(0);
  req.set_count(count);
  req.set_isremote(true);
  std::string buf(count + 2 * kBlockSize, '\0');
  iovec iov = {&buf[0], buf.size()};
  int err = fs::RpcThr::SendRequest(b, fs::FileServerProgramId, fs::FileReadProc, &req, 0, nullptr, resp, 1, &iov,
                                    nullptr, nullptr);
  if (err != 0) return -err;
  size_t n = 0;
  for (const fs::ReadResponseBlockInfo &bi : resp->blockinfo()) n += bi.length();
  if (resp->has_encryptedlength()) n = resp->encryptedlength();
  wire->assign(buf, 0, n);
  return resp->status();
}

TEST(SecureTestClusterData, WireSecureFilesTravelEncryptedBothWays) {
  Watchdog dog(120);
  ClusterOptions o;
  o.secure = true;
  o.fileservers = 1;
  o.bindAddress = "0.0.0.0";
  TestCluster c(o);
  ASSERT_EQ(c.Start(), 0);
  setenv("QUOR_KEYFILE_KEY_FILE", c.KeyFileKeyPath().c_str(), 1);
  setenv("QUOR_TICKETFILE_LOCATION", c.UserTicketPath().c_str(), 1);
  VolumeEntry root;
  ASSERT_TRUE(c.model().GetVolume(kRootVolumeName, &root));
  Node dir, secured, plainFile;
  ASSERT_TRUE(c.model().names().Get(root.rootCid, kRootCinum, kRootUniq, &dir));
  NewNode n;
  n.uid = uint32_t(getuid());
  ASSERT_EQ(c.model().names().Create(dir, "secured", n, &secured), 0);
  ASSERT_EQ(c.model().names().Create(dir, "plain", n, &plainFile), 0);
  AttrChange wire;
  wire.setWireSecurity = true;
  wire.wireSecurityEnabled = true;
  ASSERT_EQ(c.model().names().SetAttr(secured, wire, &secured), 0);

  uint16_t port = c.Port({ServerRef::FileServer, 0});
  std::vector<uint32_t> addrs = {kLoopback};
  if (uint32_t eth = NonLoopbackAddress()) addrs.push_back(eth);
  const std::string text = Pattern(20000, 1);
  for (uint32_t ip : addrs) {
    SCOPED_TRACE(ip == kLoopback ? "loopback" : "non-loopback address");
    fs::RpcBinding *b = BindTo(ip, port, TestCluster::kClusterName, fs::ServerKey, true);
    fs::Key key, other;
    fs::Security::GenerateRandomKey(&key);
    fs::Security::GenerateRandomKey(&other);

    // Encrypted under one key, announced with another: refused, nothing applied.
    ASSERT_EQ(Write(b, secured, Pattern(20000, 2), &key, &other), EBADE);
    ASSERT_EQ(Write(b, secured, text, &key, &key), 0);
    std::string stored;
    uint64_t size = 0;
    ASSERT_EQ(c.FileContents("secured", &stored, &size), 0);
    EXPECT_EQ(stored, text);

    fs::ReadFileResponse resp;
    std::string onWire;
    ASSERT_EQ(Read(b, secured, 20000, &resp, &onWire), 0);
    ASSERT_TRUE(resp.has_datakey());
    EXPECT_EQ(resp.datakey().key().size(), 32u);
    EXPECT_EQ(resp.encryptedlength(), 20000u + 32);
    ASSERT_EQ(onWire.size(), 20032u);
    EXPECT_EQ(onWire.find(text.substr(100, 64)), std::string::npos);  // no run of the plain text travels
    std::string plain(20000, '\0');
    int len = 0;
    ASSERT_EQ(fs::Security::Decrypt(&resp.datakey(), U8(onWire), int(onWire.size()),
                                    reinterpret_cast<uint8_t *>(&plain[0]), int(plain.size()), &len),
              0);
    EXPECT_EQ(plain, text);
    size_t at = 0;
    for (int k = 0; k < resp.blockinfo_size(); ++k) {
      EXPECT_EQ(XorCrc32(U8(plain) + at, resp.blockinfo(k).length(), at), resp.blockinfo(k).crc()) << k;
      at += resp.blockinfo(k).length();
    }
    // Each read has a key of its own.
    fs::ReadFileResponse again;
    ASSERT_EQ(Read(b, secured, 20000, &again, &onWire), 0);
    EXPECT_NE(again.datakey().key(), resp.datakey().key());

    // A file without wire security travels plain.
    ASSERT_EQ(Write(b, plainFile, text, nullptr, nullptr), 0);
    fs::ReadFileResponse pr;
    ASSERT_EQ(Read(b, plainFile, 20000, &pr, &onWire), 0);
    EXPECT_FALSE(pr.has_datakey());
    EXPECT_EQ(onWire, text);
  }
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
