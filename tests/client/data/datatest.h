// Client data-path tests against the in-process test cluster: a cluster
// with one file server, a client of it, files made in the cluster's model,
// and a raw writer that puts a file's bytes on the cluster with hand-built
// write requests (so reads can be tested without the client's write path).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/common/compressor.h"
#include "fs/common/xorcrc.h"
#include "fs/rpc/rpcthr.h"
#include "testcluster/testcluster.h"
#include "tests/client/cluster/cluster_support.h"
#include "tests/support/testdata.h"

namespace quor {
namespace fs {
namespace testing {

constexpr uint32_t kPage = 8192;

// Bytes that differ at nearly every position, so a misplaced byte shows.
using testsupport::Pattern;

// Compressible bytes: runs of a few values, different per page.
inline std::string Compressible(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + ((i / 64 + i / kPage + seed) % 5));
  return s;
}

// Caller vectors for a read of [off, off + len) into `buf` (one per file
// page the range touches).
inline std::vector<iovec> PageVectors(uint8_t *buf, uint64_t off, uint64_t len) {
  std::vector<iovec> v;
  while (len > 0) {
    size_t n = size_t(std::min<uint64_t>(len, kPage - off % kPage));
    v.push_back({buf, n});
    buf += n;
    off += n;
    len -= n;
  }
  return v;
}

class DataTest : public ClusterClientTest {
 protected:
  void SetUp() override {
    StartClusterAndClient(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testsupport::VolumeRootNode(*tc_, testcluster::kRootVolumeName, &rootDir_));
    uint32_t ip = 0x7f000001;
    raw_ = RpcBinding::GetBindingTo(1, &ip, tc_->Port(FileServer(0)), uint16_t(ListenPort.load()), 0, false,
                                    nullptr, ServerKey, false, false);
    ASSERT_NE(raw_, nullptr);
    savedLocalIO_ = configuredLocalIO.load();
  }
  void TearDown() override {
    configuredLocalIO.store(savedLocalIO_);
    for (Inode *i : open_) client_->inodeTab().Release(i);
    StopClusterAndClient();
  }

  // A file of the root directory in the model; its primary fid.
  FidMsg NewFile(const std::string &name, uint64_t chunkSize, bool canCompress = true) {
    testcluster::NewNode n;
    n.chunkSize = chunkSize;
    n.uid = uint32_t(getuid());
    n.gid = uint32_t(getgid());
    n.canCompress = canCompress;
    testcluster::Node out;
    EXPECT_EQ(tc_->model().names().Create(rootDir_, name, n, &out), 0);
    FidMsg f;
    f.set_cid(out.cid);
    f.set_cinum(out.cinum);
    f.set_uniq(out.uniq);
    return f;
  }

  // Opens "/name" through the client; the inode is released at the end.
  Inode *OpenFile(const std::string &name) {
    int ret = 0;
    Inode *i = client_->Open(("/" + name).c_str(), &ret, true, nullptr, READ_ACCESS_CHECK);
    EXPECT_NE(i, nullptr) << ret;
    if (i) open_.push_back(i);
    return i;
  }

  // Writes `bytes` at file offset `off` of the file with hand-made write
  // requests: one per fid and page run, blocks cut at 8 KiB pages, whole
  // pages compressed with `codec` (0: none) where they shrink enough.
  // 0, or the first failing status or transport error (negated).
  int RawWrite(const FidMsg &primary, uint64_t chunkSize, uint64_t off, const std::string &bytes,
               uint32_t codec = 0) {
    size_t at = 0;
    while (at < bytes.size()) {
      uint64_t fileOff = off + at;
      FidMsg target = primary;
      uint64_t fidOff = fileOff;
      uint64_t end = off + bytes.size();
      if (chunkSize != 0) {
        uint64_t chunkEnd = (fileOff / chunkSize + 1) * chunkSize;
        if (fileOff < 65536) chunkEnd = 65536;
        if (end > chunkEnd) end = chunkEnd;
        if (fileOff >= 65536) {
          int rc = ChunkFid(primary, fileOff / chunkSize, &target);
          if (rc != 0) return rc;
          fidOff = fileOff % chunkSize;
        }
      }
      WriteFileRequest req;
      req.mutable_fid()->CopyFrom(target);
      req.set_offset(fidOff);
      req.set_isremote(true);
      req.set_compressortype(codec == 0 ? 1 : codec);
      req.mutable_creds()->set_uid(uint32_t(getuid()));
      req.mutable_creds()->add_gids(uint32_t(getgid()));
      std::string data;
      uint64_t pos = fidOff;
      const uint64_t runLen = end - fileOff;
      for (uint64_t done = 0; done < runLen;) {
        uint64_t n = std::min<uint64_t>(runLen - done, kPage - pos % kPage);
        const uint8_t *src = reinterpret_cast<const uint8_t *>(bytes.data()) + at + done;
        WriteRequestBlockInfo *bi = req.add_blockinfo();
        std::string packed(kPage, '\0');
        iovec ov{&packed[0], packed.size()};
        uint16_t clen = 0;
        uint32_t crc = 0;
        if (codec != 0 && n == kPage &&
            Compressor::Compress(codec, src, kPage, &ov, 1, &clen, &crc, nullptr) == 0) {
          bi->set_iscompressed(true);
          bi->set_length(clen);
          bi->set_crc(crc);
          data.append(packed, 0, clen);
        } else {
          bi->set_iscompressed(false);
          bi->set_length(uint32_t(n));
          // The checksum of plain bytes lies on the fid's grid.
          std::string padded(size_t(pos % 4), '\0');
          padded.append(reinterpret_cast<const char *>(src), size_t(n));
          bi->set_crc(XorCrc32::ComputeUnalign(reinterpret_cast<const uint8_t *>(padded.data()), int(pos % 4),
                                               int(n)));
          data.append(reinterpret_cast<const char *>(src), size_t(n));
        }
        done += n;
        pos += n;
      }
      req.set_count(uint32_t(runLen));
      iovec iov{&data[0], data.size()};
      WriteFileResponse resp;
      // Codecs other than LZF need the newer write procedure.
      const uint16_t proc = codec >= 2 ? FileWriteMCProc : FileWriteProc;
      int err =
          RpcThr::SendRequest(raw_, FileServerProgramId, proc, &req, 1, &iov, &resp, 0, nullptr, nullptr, nullptr);
      if (err != 0) return -err;
      if (resp.status() != 0) return resp.status();
      at += size_t(runLen);
    }
    return 0;
  }

  // The fid of a chunk, allocated on the cluster when it has none.
  int ChunkFid(const FidMsg &primary, uint64_t index, FidMsg *out) {
    AllocateFidRequest req;
    req.mutable_primaryfid()->CopyFrom(primary);
    req.set_chunkindex(index);
    req.mutable_creds()->set_uid(uint32_t(getuid()));
    req.mutable_creds()->add_gids(uint32_t(getgid()));
    AllocateFidResponse resp;
    int err = RpcThr::SendRequest(raw_, FileServerProgramId, AllocateFidProc, &req, 0, nullptr, &resp, 0, nullptr,
                                  nullptr, nullptr);
    if (err != 0) return -err;
    if (resp.status() != 0) return resp.status();
    out->CopyFrom(resp.fid());
    return 0;
  }

  // A read through the client into one buffer; the bytes read into *out.
  int Read(Inode *inode, uint64_t off, uint32_t len, std::string *out, bool *eof = nullptr,
           uint64_t *localBytes = nullptr, SecondaryFid *sfid = nullptr) {
    std::vector<uint8_t> buf(len + 1, 0xee);
    std::vector<iovec> iov = PageVectors(buf.data(), off, len);
    bool e = false;
    uint64_t local = 0;
    int r = client_->ReadRPC(inode, off, len, off + len, int(iov.size()), iov.data(), &e, sfid, &local, nullptr,
                             nullptr, 0, nullptr);
    if (eof) *eof = e;
    if (localBytes) *localBytes = local;
    EXPECT_EQ(buf[len], 0xee) << "a byte past the buffer was written";
    if (r > 0) out->assign(reinterpret_cast<const char *>(buf.data()), size_t(r));
    else out->clear();
    return r;
  }

  uint64_t ReadCalls() {
    return tc_->TotalCalls(FileServerProgramId, FileReadProc) + tc_->TotalCalls(FileServerProgramId, FileReadMCProc);
  }

  Watchdog wd_{240, "data test"};
  RecordingSleeper sleeper_;
  testcluster::Node rootDir_;
  RpcBinding *raw_ = nullptr;
  std::vector<Inode *> open_;
  bool savedLocalIO_ = true;
};

}  // namespace testing
}  // namespace fs
}  // namespace quor
