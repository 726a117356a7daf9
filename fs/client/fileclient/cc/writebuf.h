// File write buffers: consecutive 64 KiB clusters of one file gathered into
// 16 pages of 8 KiB, full aligned blocks compressed, sent as one write
// request by the write queue's flushers or inline. Also the transport seam
// of write requests, so tests can answer them without a server.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "fs/client/fileclient/cc/writequeue.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

class QuorClient;
class Inode;
class RpcBinding;

// Sends one write request with its data vectors and waits for the reply.
// The default goes through RpcThr::SendRequest (program 28). `procId` may
// carry bit 15 (a call without time-out). Install replaces it process-wide
// (null: the default again); the object must outlive its use. Send is
// called from any thread at once.
class WriteTransport {
 public:
  virtual ~WriteTransport() = default;
  // 0 with `resp` filled, or the transport's error.
  virtual int Send(RpcBinding *binding, int procId, const WriteFileRequest &req, int niov, iovec *iov,
                   WriteFileResponse *resp) = 0;
  static void Install(WriteTransport *t);
  static WriteTransport &Get();
};

// One thread waiting for a buffer (and, by inheritance, the lower buffers of
// the flush list) to finish. Lives on the waiter's stack; linked and
// signalled under the file's flush-wait lock.
struct QuorClntBufferWaiter {
  QuorClntBufferWaiter *next = nullptr;
  std::condition_variable cv;
  bool ready = false;
};

// Ownership: buffers come from Allocate and go back with Free (never to the
// heap); the pages a buffer holds are its own until Reset returns them.
// Threading: an open buffer is used by the one thread that took it out of
// its inode's wbuf_; list links (wNext_, wPrev_) and waiters_ change only
// under the inode's flush-wait lock. Lock order: the flush-wait lock before
// the page pool's mutex and the write queue's mutex; availMtx_ is a leaf.
class QuorClntWriteBuffer : public WriteBuffer {
 public:
  static constexpr int BlockSize = 8192;
  static constexpr int ClusterSize = 65536;
  static constexpr int NumPages = 16;
  static constexpr int MaxSendIov = 64;
  static constexpr bool DoInline = true;

  QuorClntWriteBuffer() = default;
  QuorClntWriteBuffer(const QuorClntWriteBuffer &) = delete;
  QuorClntWriteBuffer &operator=(const QuorClntWriteBuffer &) = delete;

  // A reset buffer from the free list, or a new one.
  static QuorClntWriteBuffer *Allocate();
  // Back onto the free list; the buffer must have been Reset.
  void Free() override;
  // Returns the pages to where they came from and clears every field.
  void Reset();
  // The write queue's entry: FlushWriteBuffer with client_.
  int FlushWrite(JNIEnv **env) override;

  // Whether the buffer must go before the cluster (`off` within `fid`,
  // `len` bytes in `niov` vectors) can be added: another fid, not
  // contiguous, not 8 KiB aligned, wire length over 64 KiB, more than 48
  // send vectors, more than 512 KiB of data, not enough pages or send
  // vectors left for the cluster, or a writer of another identity. False
  // for an empty buffer. Called by the owning thread with the flush-wait
  // lock held.
  bool FlushRequired(QuorClient *client, Inode *inode, uint64_t fileOff, const FidMsg &fid, int niov,
                     const iovec *iov, uint64_t off, uint32_t len);
  // Lays the cluster into the pages (compressing full aligned blocks where
  // the file allows). 1 when the buffer should be sent now, 0 when it may
  // gather more, -ENOMEM without pages, -E2BIG for a cluster that would not
  // fit (nothing is changed then). Owning thread, no lock held.
  int AddCluster(QuorClient *client, Inode *inode, uint64_t fileOff, const FidMsg &fid, int niov,
                 const iovec *iov, uint64_t off, uint32_t len, uint64_t lenLeft, bool useInCompressType,
                 bool inCanCompress, uint8_t inCompressorType, bool inMarkCompressFailed);
  // Gives back the unused pages, then queues the buffer (*mustWait: more
  // than 1000 buffers are queued; 0 returned) or, with doInline, sends it
  // on this thread and returns the send's result; the caller frees an
  // inline buffer afterwards.
  int EnqueueFlush(QuorClient *client, bool *mustWait, bool doInline);
  // Sends the request (one resend after a stale fid), latches the first
  // error on the file, marks the buffer finished and resets it. 0 or a
  // negative errno. No lock held.
  int FlushWriteBuffer(QuorClient *client);

  uint64_t Start() const { return offsetInPrimary_; }
  uint64_t End() const { return offsetInPrimary_ + writeReq_.count() - 1; }
  bool Empty() const { return wirelen_ == 0; }

  // For tests and statistics.
  const WriteFileRequest &request() const { return writeReq_; }
  const CredentialsMsg &creds() const { return creds_; }
  int wirelen() const { return wirelen_; }
  int nsendiov() const { return nsendiov_; }
  const iovec *sendIov() const { return sendIOV_; }
  int pagesInUse() const { return (ctotal_ + BlockSize - 1) / BlockSize; }
  bool pagesFromShm() const { return compressedPagesFromShm_; }

  QuorClntWriteBuffer *wNext_ = nullptr;
  QuorClntWriteBuffer *wPrev_ = nullptr;
  CredentialsMsg creds_;
  Inode *inode_ = nullptr;
  uint64_t offsetInPrimary_ = 0;
  QuorClntBufferWaiter *waiters_ = nullptr;

 private:
  void AppendSendPiece(uint8_t *base, uint32_t len);
  void LayRaw(const uint8_t *data, uint32_t blen, uint64_t blockOff, bool markFailed);

  WriteFileRequest writeReq_;
  iovec compressIOV_[NumPages] = {};
  int ncompressiov_ = 0;
  int ctotal_ = 0;
  iovec sendIOV_[MaxSendIov] = {};
  int nsendiov_ = 0;
  int wirelen_ = 0;
  bool hasUncompressedData_ = false;
  bool compressedPagesFromShm_ = true;
  QuorClient *client_ = nullptr;
  QuorClntWriteBuffer *next_ = nullptr;

  static std::mutex availMtx_;
  static QuorClntWriteBuffer *avail_;
};

// The checksum of `len` bytes laid on the 4-byte grid at position `grid`.
uint32_t XorCrcAtGrid(const uint8_t *data, uint32_t len, uint64_t grid);

}  // namespace fs
}  // namespace quor
