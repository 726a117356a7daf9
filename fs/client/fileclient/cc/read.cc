// The read path: ReadRPC (pieces, local and remote transfer, decryption,
// checksums with one resend, decompression, the stale-fid refresh), and the
// other read-side requests: chunk fids, fid maps and read hints.
#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/client/fileclient/cc/readblocks.h"
#include "fs/client/fileclient/cc/readflight.h"
#include "fs/client/fileclient/cc/shmem.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"
#include "fs/common/security.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcthr.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FILEOPS_CC;
// A local read tells the server to keep the call, but times out here all
// the same (a lost reply must not hold the reader for ever). So a local
// read never names the caller's own pages: a server that answers after the
// time-out would write them once they are the caller's again. It names
// staging pages, which are held until that server can write no more, and
// the data is copied.
constexpr uint16_t kLocalCallBits = RpcBinding::kProcNoTimeout | RpcBinding::kProcClientTimed;

using ull = unsigned long long;
using ll = long long;

// The receive layout of one try of a piece. Prepared by the reading thread,
// filled in by SetupReadIovCB on the RPC thread while that thread waits.
struct SetupReadIovArg {
  ReadFileResponse *resp = nullptr;
  uint32_t lenToRead = 0;
  int numIov = 0;
  const iovec *callerIov = nullptr;
  const iovec *stageIov = nullptr;  // numIov + 1 pages, or null
  iovec *recvIov = nullptr;         // numIov + 1 entries handed to the transport
  int numRecv = 0;                  // out
  bool called = false;              // out: the reply carried data
  bool dataIsDirect = false;        // out: the data landed in the caller vectors
  bool compressed = false;          // out: a block is compressed
  bool encrypted = false;           // out: the data is sealed under dataKey
  bool bad = false;                 // out: the reply does not fit what was asked

  void Reset() {
    numRecv = 0;
    called = dataIsDirect = compressed = encrypted = bad = false;
  }
};

uint64_t BlockBytes(const ReadFileResponse &r, int numIov) {
  uint64_t t = 0;
  for (int k = 0; k < r.blockinfo_size() && k < numIov; ++k) t += r.blockinfo(k).length();
  return t;
}

bool AnyCompressed(const ReadFileResponse &r, int numIov) {
  for (int k = 0; k < r.blockinfo_size() && k < numIov; ++k)
    if (r.blockinfo(k).iscompressed()) return true;
  return false;
}

// Vectors whose block k starts at base k: block k's length from the reply.
void BlockVectors(const ReadFileResponse &r, const iovec *pages, int numIov, iovec *out, int *n) {
  int k = 0;
  for (; k < r.blockinfo_size() && k < numIov; ++k) {
    out[k].iov_base = pages[k].iov_base;
    out[k].iov_len = r.blockinfo(k).length();
  }
  *n = k;
}
}  // namespace

// Lays a read reply's data into vectors. A reply whose records do not fit
// the piece gets no vectors at all, so the transport refuses the data
// instead of writing it anywhere.
void SetupReadIovCB(void *argp, int dataLen, int *niovs, iovec **iovs) {
  SetupReadIovArg *a = static_cast<SetupReadIovArg *>(argp);
  const ReadFileResponse &r = *a->resp;
  a->called = true;
  *niovs = 0;
  *iovs = a->recvIov;
  if (CheckReadReplyBlocks(r, a->lenToRead, a->numIov, a->callerIov) != 0) {
    a->bad = true;
    return;
  }
  a->compressed = AnyCompressed(r, a->numIov);
  if (r.has_datakey()) {
    // The sealed bytes go to staging pages; they are opened after the call
    // into the caller vectors (or further pages for compressed blocks).
    const uint64_t enc = r.encryptedlength();
    if (!a->stageIov || enc != uint64_t(dataLen) || enc > uint64_t(a->numIov + 1) * kReadPageSize ||
        Security::GetDecryptedSize(int(enc)) != int(BlockBytes(r, a->numIov))) {
      a->bad = true;
      return;
    }
    a->encrypted = true;
    uint64_t left = enc;
    int n = 0;
    for (; left > 0 && n < a->numIov + 1; ++n) {
      a->recvIov[n].iov_base = a->stageIov[n].iov_base;
      a->recvIov[n].iov_len = left < kReadPageSize ? size_t(left) : kReadPageSize;
      left -= a->recvIov[n].iov_len;
    }
    a->numRecv = *niovs = n;
    return;
  }
  if (uint64_t(dataLen) != BlockBytes(r, a->numIov)) {
    a->bad = true;
    return;
  }
  if (a->compressed) {
    if (!a->stageIov) {
      a->bad = true;
      return;
    }
    BlockVectors(r, a->stageIov, a->numIov, a->recvIov, &a->numRecv);
  } else {
    BlockVectors(r, a->callerIov, a->numIov, a->recvIov, &a->numRecv);
    a->dataIsDirect = true;
  }
  *niovs = a->numRecv;
}

namespace {
// The staging pages of one piece, released to where they came from.
class StagingPages {
 public:
  ~StagingPages() { Release(); }
  void Take(int n, const iovec *callerIov, int numIov) {
    pages_.assign(size_t(n), iovec{nullptr, 0});
    fromPool_ = shmem.AllocIov(pages_.data(), n);
    if (!fromPool_) AllocRegIov(pages_.data(), n);
    for (int k = 0; k < numIov && k < n; ++k) pages_[size_t(k)].iov_len = callerIov[k].iov_len;
  }
  void Release() {
    if (pages_.empty()) return;
    if (fromPool_) shmem.FreeIov(pages_.data(), int(pages_.size()));
    else FreeRegIov(pages_.data(), int(pages_.size()));
    pages_.clear();
    fromPool_ = false;
  }
  // A local try failed without a reply: the server may still write these
  // pages, so they stay out of the pool until no connection to it is left
  // (Shmem::Hold); the piece goes on with fresh pages.
  void HoldAndRenew(const void *server, const iovec *callerIov, int numIov) {
    if (pages_.empty() || !fromPool_) return;
    const int n = int(pages_.size());
    shmem.Hold(pages_.data(), n, server);
    Release();
    Take(n, callerIov, numIov);
  }
  bool taken() const { return !pages_.empty(); }
  bool fromPool() const { return fromPool_; }
  iovec *data() { return pages_.empty() ? nullptr : pages_.data(); }

 private:
  std::vector<iovec> pages_;
  bool fromPool_ = false;
};

// A piece's request as it goes: file offset and length, then the fid with
// the offset sent and the length.
void TraceReadReq(bool local, const char *name, uint64_t fileOff, const FidMsg &f, uint64_t sendOff,
                  uint64_t len) {
  if (local)
    GTRACE_DEBUG(kFile, Module::Client,
                 ">ReadRPC: %s %lld len: %lld, local read req for fid: %llu.%llu.%llu off %lld len %lld", name,
                 ll(fileOff), ll(len), ull(f.cid()), ull(f.cinum()), ull(f.uniq()), ll(sendOff), ll(len));
  else
    GTRACE_DEBUG(kFile, Module::Client,
                 ">ReadRPC: %s %lld len: %lld, remote read req for fid: %llu.%llu.%llu off %lld len %lld", name,
                 ll(fileOff), ll(len), ull(f.cid()), ull(f.cinum()), ull(f.uniq()), ll(sendOff), ll(len));
}
}  // namespace

namespace {
// A read of an inode over more than one piece: the pieces go a few at a
// time, each read exactly as a read of it alone would be, and their results
// count in file order up to the first error or short piece (the bytes read
// then, or that error, in *result). False, with nothing done, for a read of
// one piece, which the caller reads itself.
bool ReadPiecesInFlight(QuorClient *client, Inode *inode, uint64_t startOff, uint32_t reqLength, uint64_t endOff,
                        uint64_t chunkSz, uint64_t intendReadTillOffset, int iovlen, iovec *iov, bool *eofp,
                        SecondaryFid *sfid, uint64_t *localBytesReadp, int *result) {
  struct Piece {
    ReadPiece at;
    int firstVec = 0;
    int n = 0;
    uint64_t localBytes = 0;
    SecondaryFid sfid;
  };
  std::vector<Piece> pieces;
  uint64_t off = startOff, remaining = reqLength;
  int vecIdx = 0;
  while (off < endOff && remaining > 0) {
    Piece p;
    p.at = NextReadPiece(off, remaining, chunkSz);
    p.firstVec = vecIdx;
    if (sfid) p.sfid = *sfid;
    vecIdx += p.at.numIov;
    off += p.at.len;
    remaining -= p.at.len;
    pieces.push_back(p);
  }
  if (pieces.size() < 2) return false;
  // Each piece is read exactly as a read of it alone would be.
  ReadCallerContext caller(client);
  RunReadParts(int(pieces.size()), kReadsInFlight, [&](int i) {
    Piece &p = pieces[size_t(i)];
    if (p.firstVec + p.at.numIov > iovlen) {
      p.n = -EINVAL;  // the caller gave too few vectors
      return false;
    }
    bool eof = false;
    caller.Run([&] {
      p.n = client->ReadRPC(inode, p.at.off, p.at.len, intendReadTillOffset, p.at.numIov, iov + p.firstVec, &eof,
                            sfid ? &p.sfid : nullptr, &p.localBytes, nullptr, nullptr, 0, nullptr);
    });
    return p.n >= 0 && uint32_t(p.n) == p.at.len;
  });
  uint64_t bytesRead = 0;
  bool shortPiece = false;
  for (const Piece &p : pieces) {
    if (p.n < 0) {
      *result = p.n;
      return true;
    }
    bytesRead += uint64_t(p.n);
    *localBytesReadp += p.localBytes;
    if (sfid) *sfid = p.sfid;
    if (uint32_t(p.n) < p.at.len) {
      shortPiece = true;
      break;
    }
  }
  *eofp = bytesRead < reqLength || shortPiece;
  *result = int(bytesRead);
  return true;
}

}  // namespace

int QuorClient::ReadRPC(Inode *inode, uint64_t startOff, uint32_t reqLength, uint64_t intendReadTillOffset,
                        int iovlen, iovec *iov, bool *eofp, SecondaryFid *sfid, uint64_t *localBytesReadp,
                        FidMsg *dirFid, const char *file, uint64_t dirChunkSize, Inode **retInode) {
  (void)intendReadTillOffset;
  *eofp = false;
  *localBytesReadp = 0;
  CheckIfNewRpcsEnabled();
  if (!inode && !dirFid) return -EINVAL;
  const char *name = inode ? inode->fattr_.name : (file ? file : "");
  const InodeIoAttrs attrs = inode ? itab_.IoAttrs(inode) : InodeIoAttrs();
  const uint64_t chunkSz = inode ? attrs.chunkSize : dirChunkSize;
  uint64_t endOff = startOff + reqLength;
  if (inode && attrs.fileSize < endOff) {
    if (attrs.fileSize < startOff)
      GTRACE_DEBUG(kFile, Module::Client,
                   "ReadRPC: Attempting to read past end of file for file %s, EOF is at offset %lld, request "
                   "starts at offset %lld",
                   name, ll(attrs.fileSize), ll(startOff));
    endOff = attrs.fileSize;
  }
  if (startOff >= endOff) {
    *eofp = reqLength > 0;
    return 0;
  }

  if (inode) {
    int rc = 0;
    if (ReadPiecesInFlight(this, inode, startOff, reqLength, endOff, chunkSz, intendReadTillOffset, iovlen, iov, eofp,
                           sfid, localBytesReadp, &rc))
      return rc;
  }

  ReadFileRequest req;
  ReadFileResponse resp;
  uint64_t off = startOff, remaining = reqLength, bytesRead = 0;
  int vecIdx = 0;
  bool shortPiece = false;
  bool madeByName = false;
  std::vector<iovec> recvIov, plainIov, dataIov;

  while (off < endOff && remaining > 0) {
    const ReadPiece piece = NextReadPiece(off, remaining, chunkSz);
    const uint32_t lenToRead = piece.len;
    const int numIov = piece.numIov;
    const uint32_t inPageOff = uint32_t(off % kReadPageSize);
    if (vecIdx + numIov > iovlen) return -EINVAL;  // the caller gave too few vectors
    iovec *callerIov = iov + vecIdx;
    bool clearedFidMap = false;
    bool askedAgainOnEmpty = false;
    int numRetriesOnCrcError = 0;
    StagingPages stage;

  restart_piece:
    req.Clear();
    FidMsg fid;
    if (inode) {
      GTRACE_DEBUG(kFile, Module::Client, "ReadRPC: %s >GetFidForOffset off: %lld", name, ll(off));
      int ferr = fidmap_.GetFidForOffset(this, inode, off, false, &fid, clearedFidMap ? nullptr : sfid);
      GTRACE_DEBUG(kFile, Module::Client, "ReadRPC: %s <GetFidForOffset off: %lld", name, ll(off));
      if (ferr != 0) {
        GTRACE_ERROR(kFile, Module::Client, "Read: Failed for file %s, fid %llu.%llu.%llu off %lld len %lld, error %lld",
                     name, ull(inode->primaryFid_.cid()), ull(inode->primaryFid_.cinum()),
                     ull(inode->primaryFid_.uniq()), ll(off), ll(lenToRead), ll(ferr));
        return ferr < 0 ? ferr : -ferr;
      }
      if (fid.cid() == 0) {
        // A chunk never written reads as zeros, up to the end of the file.
        const uint64_t zeros = endOff - off < lenToRead ? endOff - off : lenToRead;
        uint64_t left = zeros;
        for (int k = 0; k < numIov && left > 0; ++k) {
          const size_t n = callerIov[k].iov_len < left ? callerIov[k].iov_len : size_t(left);
          std::memset(callerIov[k].iov_base, 0, n);
          left -= n;
        }
        bytesRead += zeros;
        if (zeros < lenToRead) {
          shortPiece = true;
          break;
        }
        off += lenToRead;
        remaining -= lenToRead;
        vecIdx += numIov;
        continue;
      }
      req.mutable_fid()->CopyFrom(fid);
    } else {
      fid.CopyFrom(*dirFid);
      req.set_needrespattrs(true);
      if (file) {
        req.mutable_dirfid()->CopyFrom(*dirFid);
        req.set_filepath(file);
      } else {
        req.mutable_fid()->CopyFrom(*dirFid);
      }
    }

    int serverId = 0;
    RpcBinding *b = cidCache_.GetBinding(fid.cid(), false, &serverId);
    if (!b) {
      GTRACE_ERROR(kFile, Module::Client, "Read failed for file %s, no server found for cid %llu", name,
                   ull(fid.cid()));
      return -kErrNoServer;
    }

    const bool localOk = configuredLocalIO.load();
    if (!stage.taken()) stage.Take(numIov + 1, callerIov, numIov);

    req.set_offset(piece.sendOff);
    req.set_count(lenToRead);
    AddCredentials(req.mutable_creds(), nullptr, nullptr);
    req.set_clientid(ReadaheadClientId);
    int numTries = 0;
    recvIov.assign(size_t(numIov + 1), iovec{nullptr, 0});
    SetupReadIovArg arg;
    arg.resp = &resp;
    arg.lenToRead = lenToRead;
    arg.numIov = numIov;
    arg.callerIov = callerIov;
    arg.stageIov = stage.data();
    arg.recvIov = recvIov.data();

    for (;;) {  // one try per pass
      b = cidCache_.GetBinding(fid.cid(), false, &serverId);
      if (!b) {
        GTRACE_ERROR(kFile, Module::Client, "Read failed for file %s, no server found for cid %llu fid %llu.%llu.%llu",
                     name, ull(fid.cid()), ull(fid.cid()), ull(fid.cinum()), ull(fid.uniq()));
        return -kErrNoServer;
      }
      req.clear_shmsegid();
      req.clear_shmindex();
      req.clear_maxcompressortype();
      int proc = FileReadProc;
      if (useMCProc_.load()) {
        proc = FileReadMCProc;
        req.set_maxcompressortype(3);
      }
      int namedPages = 0;
      const bool local = stage.fromPool() && b->peerLocal() && localOk &&
                         shmem.NameToServer(b, stage.data(), numIov + 1, &namedPages);
      const iovec *localPages = stage.data();
      resp.Clear();
      arg.Reset();
      int err;
      if (local) {
        req.set_isremote(false);
        req.set_shmsegid(shmem.GetShmid());
        for (int k = 0; k < numIov; ++k)
          req.add_shmindex(shmem.GetPageIndex(static_cast<const uint8_t *>(localPages[k].iov_base)));
        TraceReadReq(true, name, off, fid, piece.sendOff, lenToRead);
        err = RpcThr::SendRequestWithIovSetupCB(b, FileServerProgramId, uint16_t(proc | kLocalCallBits), &req,
                                                &resp, SetupReadIovCB, &arg);
        if (err == ETIMEDOUT) {
          // The reply never came; the server may still fill the pages it was named.
          stage.HoldAndRenew(b, callerIov, numIov);
          arg.stageIov = stage.data();
        }
        shmem.EndNamed(b, namedPages);
      } else {
        req.set_isremote(true);
        TraceReadReq(false, name, off, fid, piece.sendOff, lenToRead);
        err = RpcThr::SendRequestWithIovSetupCB(b, FileServerProgramId, uint16_t(proc), &req, &resp,
                                                SetupReadIovCB, &arg);
      }
      if (arg.bad) {
        GTRACE_ERROR(kFile, Module::Client,
                     "Read: File %s, reply for fid %llu.%llu.%llu off %lld len %lld does not fit the request", name,
                     ull(fid.cid()), ull(fid.cinum()), ull(fid.uniq()), ll(piece.sendOff), ll(lenToRead));
        return -5;
      }
      int status = err == 0 ? resp.status() : 0;
      int rc = HandleRpcReply(err, status, FileServerProgramId, proc, b, serverId, &fid, false, &numTries);
      GTRACE_DEBUG(kFile, Module::Client,
                   "<ReadRPC: %s %lld len: %lld, resp for fid: %llu.%llu.%llu off %lld len %lld, err: %lld", name,
                   ll(off), ll(lenToRead), ull(fid.cid()), ull(fid.cinum()), ull(fid.uniq()), ll(piece.sendOff),
                   ll(lenToRead), ll(rc));
      if (rc == ESTALE) {
        if (inode) {
          GTRACE_DEBUG(kFile, Module::Client,
                       "ReadRPC: %s, Got ESTALE, deleting fid %llu.%llu.%llu from cache, for off %lld", name,
                       ull(fid.cid()), ull(fid.cinum()), ull(fid.uniq()), ll(off));
          fidmap_.ClearEntryForOffset(inode, off);
        }
        if (!clearedFidMap) {
          clearedFidMap = true;
          stage.Release();
          GTRACE_DEBUG(kFile, Module::Client, "ReadRPC: %s, Got ESTALE, retry-ing read for off %lld, len %lld",
                       name, ll(off), ll(lenToRead));
          goto restart_piece;
        }
      }
      if (rc != 0) {
        if (numTries < TryLimit() && rc != ESTALE) continue;
        GTRACE_ERROR(kFile, Module::Client,
                     "Read failed for file %s, error %s(%lld), off %lld len %lld for fid %llu.%llu.%llu", name,
                     STRERROR(rc), ll(rc), ll(off), ll(lenToRead), ull(fid.cid()), ull(fid.cinum()), ull(fid.uniq()));
        return rc < 0 ? rc : -rc;
      }

      // Where the blocks lie now.
      const bool inPlace = local && !resp.isremote();
      if (!arg.called) {
        // No data followed the reply: only a shared-memory transfer (or an
        // empty answer) may say it delivered bytes.
        if (CheckReadReplyBlocks(resp, lenToRead, numIov, callerIov) != 0 ||
            (!inPlace && BlockBytes(resp, numIov) > 0)) {
          GTRACE_ERROR(kFile, Module::Client, "Read: File %s, reply for off %lld len %lld does not fit the request",
                       name, ll(off), ll(lenToRead));
          return -5;
        }
      }
      const iovec *data = nullptr;
      bool dataIsDirect = false;
      if (inPlace) {
        data = localPages;
      } else if (arg.encrypted) {
        int nPlain = 0;
        plainIov.assign(size_t(numIov), iovec{nullptr, 0});
        if (arg.compressed) {
          AllocRegIov(plainIov.data(), numIov);
          dataIov = plainIov;  // page bases, freed below
          BlockVectors(resp, dataIov.data(), numIov, plainIov.data(), &nPlain);
        } else {
          BlockVectors(resp, callerIov, numIov, plainIov.data(), &nPlain);
        }
        int plainLen = 0;
        const std::string &key = resp.datakey().key();
        int derr = Security::Decrypt(reinterpret_cast<const uint8_t *>(key.data()), int(key.size()), recvIov.data(),
                                     arg.numRecv, plainIov.data(), nPlain, &plainLen);
        if (derr == 0 && uint64_t(plainLen) != BlockBytes(resp, numIov)) derr = EINVAL;
        if (derr != 0) {
          if (arg.compressed) FreeRegIov(dataIov.data(), numIov);
          GTRACE_ERROR(kFile, Module::Client, "Read: File %s, decryption failed, error %lld, off %lld", name,
                       ll(derr), ll(off));
          return -derr;
        }
        if (arg.compressed) {
          data = dataIov.data();
        } else {
          data = callerIov;
          dataIsDirect = true;
        }
      } else {
        dataIsDirect = arg.dataIsDirect || BlockBytes(resp, numIov) == 0;
        data = dataIsDirect ? callerIov : stage.data();
      }
      GTRACE_DEBUG(kFile, Module::Client, "ReadRPC %s resp bytes %lld, eof %lld, blockInfo %lld", name,
                   ll(resp.count()), ll(resp.eof()), ll(resp.blockinfo_size()));

      const bool decryptedPages = arg.encrypted && arg.compressed;
      uint32_t badCrc = 0;
      int bad = FirstBadReadBlock(resp, data, numIov, inPageOff, inPlace, &badCrc);
      if (bad >= 0) {
        const ReadResponseBlockInfo &bi = resp.blockinfo(bad);
        GTRACE_ERROR(kFile, Module::Client,
                     "*** Read: CRC FAILURE on%s block %lld, bad crc %x, expect %x eof(%lld) len(%lld) isRemote(%lld)",
                     bi.iscompressed() ? " Compressed" : "", ll(bad), badCrc, bi.crc(), ll(resp.eof()),
                     ll(bi.length()), ll(resp.isremote()));
        const FidMsg &pfid = inode ? inode->primaryFid_ : *dirFid;
        GTRACE_ERROR(kFile, Module::Client,
                     "***Read: File %s, CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, len %lld, %llu.%llu.%llu off "
                     "%lld len %lld",
                     name, ull(pfid.cid()), ull(pfid.cinum()), ull(pfid.uniq()), ll(startOff), ll(reqLength),
                     ull(fid.cid()), ull(fid.cinum()), ull(fid.uniq()), ll(piece.sendOff), ll(lenToRead));
        if (decryptedPages) FreeRegIov(dataIov.data(), numIov);
        if (numRetriesOnCrcError == 0) {
          numRetriesOnCrcError = 1;
          req.set_retryingoncrcfailure(true);
          numTries = 0;
          continue;
        }
        return -5;
      }
      if (!dataIsDirect) {
        int merr = MoveReadBlocks(resp, data, callerIov, numIov, inPageOff, inPlace);
        if (decryptedPages) FreeRegIov(dataIov.data(), numIov);
        if (merr != 0) {
          GTRACE_ERROR(kFile, Module::Client, "Read: File %s, a block at off %lld did not decompress", name,
                       ll(off));
          return merr;
        }
      }
      if (inode && resp.count() == 0 && lenToRead > 0 && off < attrs.fileSize && !askedAgainOnEmpty) {
        // Nothing where the file is known to have bytes: not the end of the
        // file on one answer's word, the piece is asked for again.
        askedAgainOnEmpty = true;
        GTRACE_ERROR(kFile, Module::Client,
                     "Read: File %s, empty reply at off %lld below the size %lld, fid %llu.%llu.%llu, asking again",
                     name, ll(off), ll(attrs.fileSize), ull(fid.cid()), ull(fid.cinum()), ull(fid.uniq()));
        numTries = 0;
        continue;
      }
      break;
    }
    stage.Release();

    if (!inode && resp.has_attr() && resp.has_child()) madeByName = true;
    bytesRead += resp.count();
    if (req.has_shmsegid() && !resp.isremote()) *localBytesReadp += resp.count();
    if (resp.count() < lenToRead) {
      shortPiece = true;
      break;
    }
    off += lenToRead;
    remaining -= lenToRead;
    vecIdx += numIov;
  }

  if (madeByName) {
    QuorClntFileAttr fattr;
    GetAttrFromMsg(resp.attr(), &fattr);
    const FidMsg &which = file ? resp.child() : *dirFid;
    fattr.fid.CopyFrom(which);
    Inode *made = itab_.CreateOrUpdate(which, &fattr, nullptr, true, false, true);
    if (retInode) *retInode = made;
    else if (made) itab_.Release(made);
  }
  *eofp = bytesRead < reqLength || shortPiece;
  return int(bytesRead);
}

int QuorClient::FetchFidsForChunks(Inode *inode, uint64_t chunkIndex, int nChunks, FidMsg *fids,
                                   uint32_t *bitmap) {
  GetFidMapRequest req;
  req.mutable_primaryfid()->CopyFrom(inode->primaryFid_);
  req.set_chunkindex(chunkIndex);
  req.set_nchunks(uint32_t(nChunks));
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  GetFidMapResponse resp;
  int rc = FsCall(this, GetFidMapProc, "GetFidMapProc", req, &resp, inode->primaryFid_, false);
  if (rc != 0) {
    GTRACE_ERROR(kFile, Module::Client, "Getfidmap failed for file %s, rpc error %s(%lld) for fid %llu.%llu.%llu",
                 inode->fattr_.name, STRERROR(rc), ll(rc), ull(inode->primaryFid_.cid()),
                 ull(inode->primaryFid_.cinum()), ull(inode->primaryFid_.uniq()));
    return rc;
  }
  if (resp.eof()) GTRACE_DEBUG(kFile, Module::Client, "GetFidMap: File %s, eof: %lld", inode->fattr_.name, 1ll);
  GTRACE_DEBUG(kFile, Module::Client, "GetFidMap: File %s, numfids %lld", inode->fattr_.name, ll(resp.fid_size()));
  *bitmap = 0;
  for (int i = 0; i < resp.fid_size() && i < nChunks && i < 32; ++i) {
    fids[i].CopyFrom(resp.fid(i));
    *bitmap |= 1u << i;
    GTRACE_DEBUG(kFile, Module::Client, "GetFidMap: %lld FETCHFID: %llu.%llu.%llu for chunk %lld", ll(i),
                 ull(fids[i].cid()), ull(fids[i].cinum()), ull(fids[i].uniq()), ll(chunkIndex + uint64_t(i)));
  }
  return resp.status();
}

int QuorClient::GetFidMap(Inode *inode, uint64_t start, std::vector<char *> *hostnames,
                          std::vector<unsigned short> *ports, const char **master, unsigned short *masterPort,
                          FidMsg *fid) {
  int err = fidmap_.GetFidForOffset(this, inode, start, false, fid, nullptr);
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::Client,
                 "GetFidMap failed for file %s, Could not get fid for offset %llu, err %lldfor fid %llu.%llu.%llu",
                 inode->fattr_.name, ull(start), ll(err), ull(inode->primaryFid_.cid()),
                 ull(inode->primaryFid_.cinum()), ull(inode->primaryFid_.uniq()));
    return err;
  }
  if (fid->cid() == 0) return 0;
  return cidCache_.GetHostsPortsForCid(fid->cid(), hostnames, ports, master, masterPort);
}

int QuorClient::AdviseFile(Inode *inode, AdviseFileType type, uint64_t startOff, uint64_t length) {
  AdviseFileRequest req;
  req.set_type(type);
  AddCredentials(req.mutable_creds(), nullptr, nullptr);
  const uint64_t size = inode->fattr_.fileSize;
  uint64_t endOff = length != 0 ? startOff + length : size;
  if (endOff > size) endOff = size;
  const uint64_t start = startOff < endOff ? startOff : endOff;
  const char *name = inode->fattr_.name;
  uint64_t off = start;
  while (off < endOff) {
    ReadPiece p = NextReadPiece(off, endOff - off, inode->fattr_.chunkSize);
    FidMsg fid;
    int err = fidmap_.GetFidForOffset(this, inode, off, false, &fid, nullptr);
    if (err != 0) {
      GTRACE_DEBUG(kFile, Module::Client, "AdviseFile: GetFidmap failed for file %s at off %lld len %lld error %lld",
                   name, ll(off), ll(p.len), ll(err));
      break;
    }
    if (fid.cid() != 0) {
      req.mutable_fid()->CopyFrom(fid);
      req.set_offset(p.sendOff);
      req.set_count(p.len);
      GTRACE_DEBUG(kFile, Module::Client,
                   "AdviseFile: file %s off %lld len %lld req sent for fid %llu.%llu.%llu off %lld len %lld", name,
                   ll(off), ll(p.len), ull(fid.cid()), ull(fid.cinum()), ull(fid.uniq()), ll(p.sendOff), ll(p.len));
      int serverId = 0;
      RpcBinding *b = cidCache_.GetBinding(fid.cid(), false, &serverId);
      if (!b) {
        GTRACE_DEBUG(kFile, Module::Client, "AdviseFile: Failed for file %s, no server found for cid %llu", name,
                     ull(fid.cid()));
      } else {
        AdviseFileResponse resp;
        int rc = FsTransport::Get().Send(b, AdviseFileProc, req, &resp);
        if (rc == 0) rc = resp.status();
        if (rc != 0)
          GTRACE_DEBUG(kFile, Module::Client,
                       "AdviseFile: Failed for file %s, error %s(%lld), fid %llu.%llu.%llu off %lld len %lld", name,
                       STRERROR(rc), ll(rc), ull(fid.cid()), ull(fid.cinum()), ull(fid.uniq()), ll(p.sendOff),
                       ll(p.len));
      }
    }
    off += p.len;
  }
  return 0;
}

}  // namespace fs
}  // namespace quor
