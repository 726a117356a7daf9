// Fuzzes the client's handling of file-server replies: the reply to a read
// (block list, counts, data after the message, over the connection or said
// to be in shared memory), to a directory listing page, to a path walk and
// to an attribute fetch. The real client makes the call; the file server's
// fault layer answers it with the input (see clientfuzz.h). Reads of more
// than one piece (the first 64 KiB and chunks of 128 KiB) go into a buffer
// that is not zeroed, and every piece the input did not answer must read
// back as the file holds it.
//
// Byte 0: operation (low 2 bits: read, list, walk, attributes) and variant.
#include <sys/uio.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fs/client/fileclient/cc/readblocks.h"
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

// A file of four pieces and a bit: 64 KiB in the primary fid, then chunks
// of 128 KiB; LZ4 on, pages that compress mixed with pages that do not.
constexpr uint64_t kMultiChunk = 131072;
constexpr uint64_t kMultiSize = 5 * 65536 + 777;

uint8_t MultiByte(uint64_t i) {
  const uint64_t page = i / 8192;
  if (page % 3 == 2) {
    uint64_t x = (i + 1) * 0x9e3779b97f4a7c15ull;
    return uint8_t(x >> 56);
  }
  return uint8_t('a' + (i / 64 + page) % 5);
}

quor::fs::Inode *MultiFile(FuzzCluster &fc) {
  static quor::fs::Inode *file = nullptr;
  if (file) return file;
  QuorClient *c = fc.client();
  QuorClntFileAttr a;
  a.mode = 0644;
  a.mask = 128;  // chunk size
  a.chunkSize = kMultiChunk;
  int err = -1;
  QuorClntFileAttr got;
  quor::fs::Inode *i = c->Create(fc.root(), "fuzzmulti", &a, nullptr, &err, &got, nullptr);
  if (!i) abort();
  QuorClntFileAttr z;
  z.mask = 64 | 512;  // compression on, LZ4
  z.canCompress = true;
  z.compressorType = 2;
  if (c->SetAttr(i->primaryFid_, &z) != 0) abort();
  std::vector<uint8_t> bytes(kMultiSize);
  for (uint64_t k = 0; k < kMultiSize; ++k) bytes[k] = MultiByte(k);
  for (uint64_t off = 0; off < kMultiSize;) {
    uint64_t n = std::min<uint64_t>(65536 - off % 65536, kMultiSize - off);
    std::vector<iovec> v;
    for (uint64_t k = 0; k < n;) {
      uint64_t l = std::min<uint64_t>(8192 - (off + k) % 8192, n - k);
      v.push_back({bytes.data() + off + k, size_t(l)});
      k += l;
    }
    if (c->WriteBuffered(i, off, int(n), int(v.size()), v.data(), false, false, 0, false) != int(n)) abort();
    off += n;
  }
  if (i->FlushBuffers(c, 0, true) != 0) abort();
  file = i;
  return file;
}

// Bits of the variant: transport, start offset, length, and how many read
// replies the input answers (the rest are the server's own).
void ReadPieces(FuzzCluster &fc, const ReplyInput &in) {
  static const uint64_t kOffsets[] = {0, 100, 65536 - 30, kMultiChunk + 5000};
  const uint8_t v = in.op >> 2;
  quor::fs::configuredLocalIO.store((v & 1) != 0);
  const uint64_t off = kOffsets[(v >> 1) & 3];
  const uint32_t len = (v & 8) ? uint32_t(kMultiSize + 100 - off) : 200000;
  const int lies = 1 + ((v >> 4) & 1);
  quor::fs::Inode *file = MultiFile(fc);
  std::vector<uint8_t> buf(len + 1, 0xa5);
  std::vector<iovec> iov;
  for (uint64_t k = 0; k < len;) {
    uint64_t n = std::min<uint64_t>(8192 - (off + k) % 8192, len - k);
    iov.push_back({buf.data() + k, size_t(n)});
    k += n;
  }
  int got;
  {
    FuzzCluster::Rewrite r(FileServer0(), FileServerProgramId, quor::fs::FileReadMCProc, in, lies);
    bool eof = false;
    uint64_t local = 0;
    got = fc.client()->ReadRPC(file, off, len, off + len, int(iov.size()), iov.data(), &eof, nullptr, &local,
                               nullptr, nullptr, 0, nullptr);
  }
  if (got > int(len) || buf[len] != 0xa5) abort();  // more than was asked, or past the caller's vectors
  if (got < 0) return;
  // Each piece read is the file's bytes, but for the few the input answered.
  int wrong = 0;
  uint64_t at = off, left = len;
  while (at < off + uint64_t(got)) {
    quor::fs::ReadPiece p = quor::fs::NextReadPiece(at, left, kMultiChunk);
    const uint64_t end = std::min<uint64_t>(at + p.len, off + uint64_t(got));
    for (uint64_t k = at; k < end; ++k) {
      if (buf[k - off] != (k < kMultiSize ? MultiByte(k) : 0)) {
        ++wrong;
        break;
      }
    }
    at += p.len;
    left -= p.len;
  }
  if (wrong > lies) abort();
  // Never more than the file holds.
  if (off + uint64_t(got) > kMultiSize) abort();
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
    case 0:
      if (in.op & 0x80) ReadPieces(fc, in);
      else Read(fc, in);
      break;
    case 1: List(fc, in); break;
    case 2: Walk(fc, in); break;
    default: Attr(fc, in); break;
  }
  return 0;
}
