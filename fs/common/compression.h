// The Compression worker: runs block codec, checksum and cipher work either
// on the calling thread or on up to three background threads that serve the
// compression dispatch queues (15 to 17), and reports each job through a
// callback. Part of the library for its users; the client's own read and
// write paths call the codecs directly and never start it.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>

#include "fs/common/compressor.h"
#include "fs/rpc/globaldispatch.h"

namespace quor {
namespace fs {

class Key;

// A job's own code, run by RunWorker: returns the job's error (0 success).
typedef int CompressionWorkerFunc(void *workerArg);

// One job. Owned by the caller, who fills nothing but what the submitting
// call does not (the calls below fill every field they use); it must stay
// valid and untouched until its callback has run. Not reusable before then.
struct CompressionWA {
  bool doCompress = false;      // compress buf into iov; else decompress iov into buf
  bool verifyCRC = false;       // decompression checks `crc` over the input first
  uint32_t compressionType = 0;  // CompressionType code
  CompressionWA *next = nullptr;  // free for the caller's lists
  int err = 0;                  // the job's result, set before the callback
  uint8_t *buf = nullptr;       // compression input, or decompression output
  int buflen = 0;               // its length (decompression: the bytes expected)
  iovec *iov = nullptr;         // compression output, or decompression input
  int nIov = 0;
  uint16_t retlen = 0;          // compressed length, on success
  uint32_t crcOut = 0;          // checksum of the compressed bytes, on success
  uint32_t crc = 0;             // the checksum the input must have (verifyCRC)
  CallbackFunc *cb = nullptr;   // cb(cbarg, err) when the job is done
  void *cbarg = nullptr;
  void *workerArg = nullptr;    // RunWorker's job
  CompressionWorkerFunc *workerFunc = nullptr;
  unsigned cbQid = 0;           // the submitter's dispatch queue (0: none)
  GlobalDispatchWA globWA;      // the queue record of the job
};

// The operands of one cipher job (EncryptDecryptCommon), owned by the
// caller like the work area. Vectors when `inIov` is set, else the flat
// buffers.
struct CompressionCipherJob {
  bool encrypt = true;
  const Key *key = nullptr;
  iovec *inIov = nullptr;
  int nInIov = 0;
  iovec *outIov = nullptr;
  int nOutIov = 0;
  const uint8_t *inBuf = nullptr;
  int inLen = 0;
  uint8_t *outBuf = nullptr;
  int outLen = 0;
  int resultLen = 0;  // bytes written, on success
};

// Threading: Initialize once, before the first job; the job calls may then
// come from any thread at once. A job of at most MinLenForCtxSwitch bytes,
// or any job while no thread runs, is done on the calling thread (with that
// thread's own codec scratch memory) and its callback called before the
// submitting call returns. Other jobs go to a background thread in turn per
// submitting queue; the callback is then posted back to the submitter's
// dispatch queue, or, for a submitter that serves no queue, called on the
// background thread. The background threads serve their queues for the life
// of the process (they are process-wide: a second object shares them).
// Failure: every job ends with its callback; nothing here fails otherwise.
class Compression {
 public:
  static constexpr int MaxThreads = 3;
  // Jobs larger than this are worth a thread switch.
  static constexpr int MinLenForCtxSwitch = 16384;

  Compression() = default;
  Compression(const Compression &) = delete;
  Compression &operator=(const Compression &) = delete;

  // Uses min(numBgThreads, 3) background threads, starting those the process
  // does not run yet; 0 (or less) uses none. Returns the number used, or the
  // error of a thread that could not be started (the object then uses those
  // that run).
  int Initialize(int numBgThreads);
  int NumThreads() const { return numThreads_.load(); }

  // Compresses the `buflen` bytes of `buf` into `iov` with the codec of
  // `type`; err as Compressor::Compress gives it (0, or a negative code:
  // -7 not worth it or too small, -22 unknown type), retlen and crcOut set
  // on success.
  void Compress(CompressionWA *wa, uint32_t type, uint8_t *buf, int buflen, iovec *iov, int nIov,
                CallbackFunc *cb, void *cbarg);
  // Decompresses `iov` into `buf` (room for CompressChunkSize bytes),
  // expecting `buflen` bytes: err 0, a codec's code made positive, or -22
  // for an unknown type.
  void Decompress(CompressionWA *wa, uint32_t type, iovec *iov, int nIov, uint8_t *buf, int buflen,
                  CallbackFunc *cb, void *cbarg);
  // As Decompress, after checking that the input's checksum (the first
  // vector at grid position 0, the second continuing at the first's length)
  // is `crc`: err 52 (EBADE), nothing decompressed, when it is not.
  void DecompressAndVerifyCRC(CompressionWA *wa, uint32_t type, iovec *iov, int nIov, uint32_t crc,
                              uint8_t *buf, int buflen, CallbackFunc *cb, void *cbarg);
  // Runs func(workerArg) as a job of `dataLen` bytes; err is its result.
  void RunWorker(CompressionWA *wa, CompressionWorkerFunc *func, void *workerArg, int dataLen,
                 CallbackFunc *cb, void *cbarg);
  // Security::Encrypt or Security::Decrypt over the job's operands; err is
  // its result (0, 22, 28) and job->resultLen the bytes written.
  void EncryptDecryptCommon(CompressionWA *wa, CompressionCipherJob *job, CallbackFunc *cb,
                            void *cbarg);

  // The body of every job, on whichever thread runs it.
  static void HandleCompDecomp(CompressionWA *wa);

 private:
  static void CompressionThread(int index);
  static void WorkerStep(void *arg, int err);
  static void CallbackStep(void *arg, int err);
  void Submit(CompressionWA *wa, int64_t dataLen);

  std::atomic<int> numThreads_{0};
  // Jobs sent to a thread, per submitting queue (18), for the turn.
  std::atomic<unsigned> numCalls_[DispatchThreaded::NumQueues] = {};
};

}  // namespace fs
}  // namespace quor
