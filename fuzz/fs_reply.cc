// Fuzzes the client's handling of file-server replies: the reply to a read
// (block list, counts, data after the message, over the connection or said
// to be in shared memory), to a directory listing page, to a path walk and
// to an attribute fetch. The real client makes the call; the file server's
// fault layer answers it with the input (see clientfuzz.h).
//
// Byte 0: operation (low 2 bits: read, list, walk, attributes) and variant.
#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/clientfuzz.h"

namespace {

using quor::fs::FidMsg;
using quor::fs::FileServerProgramId;
using quor::fs::QuorClntFileAttr;
using quor::fuzz::FileServer0;
using quor::fuzz::FuzzCluster;
using quor::fuzz::ReplyInput;
using quor::fs::QuorClient;

void Read(FuzzCluster &fc, const ReplyInput &in) {
  const uint8_t v = in.op >> 2;
  quor::fs::configuredLocalIO.store((v & 1) != 0);  // shared memory or over the connection
  const uint64_t off = (v & 2) ? 8192 - 100 : 0;   // across a page boundary, or from the start
  const uint32_t len = (v & 4) ? 3 * 8192 : 8192;
  std::vector<uint8_t> buf(len + 1, 0);
  std::vector<iovec> iov;
  for (uint64_t k = 0; k < len;) {
    uint64_t n = std::min<uint64_t>(8192 - (off + k) % 8192, len - k);
    iov.push_back({buf.data() + k, size_t(n)});
    k += n;
  }
  FuzzCluster::Rewrite r1(FileServer0(), FileServerProgramId, quor::fs::FileReadProc, in);
  FuzzCluster::Rewrite r2(FileServer0(), FileServerProgramId, quor::fs::FileReadMCProc, in);
  bool eof = false;
  uint64_t local = 0;
  QuorClient *c = fc.client();
  int got;
  if (v & 8) {
    // By name below a directory: the inode comes from the reply's attributes.
    FidMsg dir = fc.root();
    quor::fs::Inode *made = nullptr;
    got = c->ReadRPC(nullptr, off, len, off + len, int(iov.size()), iov.data(), &eof, nullptr, &local, &dir,
                     FuzzCluster::kFile + 1, 0, &made);
    if (made) c->inodeTab().Release(made);
  } else {
    got = c->ReadRPC(fc.file(), off, len, off + len, int(iov.size()), iov.data(), &eof, nullptr, &local, nullptr,
                     nullptr, 0, nullptr);
  }
  if (got > int(len) || buf[len] != 0) abort();  // more than was asked, or past the caller's vectors
}

void List(FuzzCluster &fc, const ReplyInput &in) {
  // A few lying pages, then the truth: a page whose cookie does not move is
  // the client's to catch, but the rewrite must not answer it for ever.
  FuzzCluster::Rewrite r(FileServer0(), FileServerProgramId, quor::fs::ReaddirProc, in, 16);
  std::vector<QuorClntFileAttr *> out;
  (void)fc.client()->ReaddirPlus(fc.dir(), (in.op & 4) ? FuzzCluster::kDir : nullptr, &out, (in.op & 8) != 0,
                                 (in.op & 16) != 0, false);
  for (QuorClntFileAttr *a : out) delete a;
}

void Walk(FuzzCluster &fc, const ReplyInput &in) {
  static const char *const kPaths[] = {"/fuzzdir/a", "/fuzzdir", "/fuzzdir/a/b/c", "/vol2/x"};
  const char *path = kPaths[(in.op >> 2) & 3];
  QuorClient *c = fc.client();
  c->DeletePathFromCache(path);
  FuzzCluster::Rewrite r(FileServer0(), FileServerProgramId, quor::fs::PathWalkPlusProc, in, 16);
  FidMsg fid;
  QuorClntFileAttr attr;
  char *trail = nullptr;
  (void)c->LookupFid(path, nullptr, (in.op & 16) ? &trail : nullptr, &fid, (in.op & 32) != 0, nullptr,
                     (in.op & 64) ? &attr : nullptr, nullptr);
  free(trail);
  c->DeletePathFromCache(path);
}

void Attr(FuzzCluster &fc, const ReplyInput &in) {
  FidMsg fid = fc.dir();
  fid.set_cinum(fid.cinum() + 1000 + (in.op >> 2));  // nothing the inode table holds
  QuorClient *c = fc.client();
  FuzzCluster::Rewrite r(FileServer0(), FileServerProgramId, quor::fs::GetattrProc, in);
  QuorClntFileAttr attr;
  (void)c->GetAttr(fid, &attr, nullptr);
  c->inodeTab().Invalidate(fid, true);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quor::fuzz::UsePlainSchedule(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReplyInput in;
  if (!quor::fuzz::SplitReply(data, size, &in)) return 0;
  FuzzCluster &fc = FuzzCluster::Get();
  switch (in.op & 3) {
    case 0: Read(fc, in); break;
    case 1: List(fc, in); break;
    case 2: Walk(fc, in); break;
    default: Attr(fc, in); break;
  }
  return 0;
}
