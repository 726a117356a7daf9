/*
 * Runs codec, checksum and cipher jobs, inline or on background threads, and reports each result
 * through a callback. The public calls fill the caller's work area and pass it to Submit, which
 * either runs HandleCompDecomp at once or queues WorkerStep on a compression queue. WorkerStep
 * then does the same work and, when the submitter has a queue of its own, sends CallbackStep back
 * to it. The work area carries operands, result and queue record through all these steps, so it
 * must outlive the callback.
 */
#include "fs/common/compression.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "fs/common/security.h"
#include "fs/common/xorcrc.h"

namespace quor {
namespace fs {

namespace {

constexpr int kFirstQueue = GlobalDispatch::CpuQ_Compress1;

// Threads serving queues 15.. of the process; each queue has one for good.
std::mutex threadsMtx;
// Guarded by threadsMtx and shared by all Compression objects. It is also the index of the next
// thread: if one object asks for 2 and a later one for 3, the second starts only index 2.
int threadsStarted = 0;

// The checksum of the compressed input: the first vector at grid position
// 0, each next one continuing where the one before ended.
uint32_t InputCrc(const iovec *iov, int nIov) {
  uint32_t crc = 0;
  uint32_t pos = 0;
  for (int i = 0; i < nIov; i++) {
    const uint8_t *p = static_cast<const uint8_t *>(iov[i].iov_base);
    // The running position makes the split into vectors part of the computation: vectors of 100
    // and 50 bytes are summed at positions 0 and 100, and the partial results combine by XOR.
    crc ^= XorCrc32::ComputeAt(p, iov[i].iov_len, pos);
    pos += uint32_t(iov[i].iov_len);
  }
  return crc;
}

int64_t IovBytes(const iovec *iov, int n) {
  int64_t total = 0;
  for (int i = 0; i < n; i++) total += int64_t(iov[i].iov_len);
  return total;
}

int RunCipher(void *arg) {
  CompressionCipherJob *job = static_cast<CompressionCipherJob *>(arg);
  // Cleared first so that a job which fails does not show the length left by an earlier use of the
  // same record.
  job->resultLen = 0;
  if (job->inIov) {
    return job->encrypt ? Security::Encrypt(job->key, job->inIov, job->nInIov, job->outIov, job->nOutIov,
                                            &job->resultLen)
                        : Security::Decrypt(job->key, job->inIov, job->nInIov, job->outIov, job->nOutIov,
                                            &job->resultLen);
  }
  return job->encrypt ? Security::Encrypt(job->key, job->inBuf, job->inLen, job->outBuf, job->outLen,
                                          &job->resultLen)
                      : Security::Decrypt(job->key, job->inBuf, job->inLen, job->outBuf, job->outLen,
                                          &job->resultLen);
}

void Fill(CompressionWA *wa, CallbackFunc *cb, void *cbarg) {
  wa->err = 0;
  wa->retlen = 0;
  wa->crcOut = 0;
  wa->cb = cb;
  wa->cbarg = cbarg;
  // HandleCompDecomp tests workerFunc before anything else, so a work area reused after RunWorker
  // would run the old function again if this were not reset.
  wa->workerFunc = nullptr;
  wa->workerArg = nullptr;
}

}  // namespace

int Compression::Initialize(int numBgThreads) {
  int want = numBgThreads < 0 ? 0 : (numBgThreads > MaxThreads ? MaxThreads : numBgThreads);
  std::lock_guard<std::mutex> g(threadsMtx);
  while (threadsStarted < want) {
    try {
      std::thread(&Compression::CompressionThread, threadsStarted).detach();
    } catch (const std::system_error &e) {
      // Threads already running stay usable: this object takes as many as exist, and because the
      // count was not raised for the failed start, a later call tries the same index again.
      numThreads_.store(threadsStarted);
      return e.code().value() > 0 ? e.code().value() : EAGAIN;
    }
    threadsStarted++;
  }
  numThreads_.store(want);
  return want;
}

void Compression::CompressionThread(int index) {
  // The queue id must be set before dispatching starts; WorkerStep also reads it to tell whether
  // it already runs on the submitter's queue. Index 0 serves queue 15, index 2 queue 17.
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(kFirstQueue + index));
  g_Dispatch.Dispatch(true);  // never returns
}

void Compression::Compress(CompressionWA *wa, uint32_t type, uint8_t *buf, int buflen, iovec *iov, int nIov,
                           CallbackFunc *cb, void *cbarg) {
  Fill(wa, cb, cbarg);
  wa->doCompress = true;
  wa->verifyCRC = false;
  wa->compressionType = type;
  wa->buf = buf;
  wa->buflen = buflen;
  wa->iov = iov;
  wa->nIov = nIov;
  Submit(wa, buflen);
}

void Compression::Decompress(CompressionWA *wa, uint32_t type, iovec *iov, int nIov, uint8_t *buf, int buflen,
                             CallbackFunc *cb, void *cbarg) {
  Fill(wa, cb, cbarg);
  wa->doCompress = false;
  wa->verifyCRC = false;
  wa->compressionType = type;
  wa->buf = buf;
  wa->buflen = buflen;
  wa->iov = iov;
  wa->nIov = nIov;
  Submit(wa, IovBytes(iov, nIov));
}

void Compression::DecompressAndVerifyCRC(CompressionWA *wa, uint32_t type, iovec *iov, int nIov, uint32_t crc,
                                         uint8_t *buf, int buflen, CallbackFunc *cb, void *cbarg) {
  Fill(wa, cb, cbarg);
  wa->doCompress = false;
  wa->verifyCRC = true;
  wa->crc = crc;
  wa->compressionType = type;
  wa->buf = buf;
  wa->buflen = buflen;
  wa->iov = iov;
  wa->nIov = nIov;
  Submit(wa, IovBytes(iov, nIov));
}

void Compression::RunWorker(CompressionWA *wa, CompressionWorkerFunc *func, void *workerArg, int dataLen,
                            CallbackFunc *cb, void *cbarg) {
  Fill(wa, cb, cbarg);
  wa->workerFunc = func;
  wa->workerArg = workerArg;
  Submit(wa, dataLen);
}

void Compression::EncryptDecryptCommon(CompressionWA *wa, CompressionCipherJob *job, CallbackFunc *cb,
                                       void *cbarg) {
  Fill(wa, cb, cbarg);
  wa->workerFunc = RunCipher;
  wa->workerArg = job;
  Submit(wa, job->inIov ? IovBytes(job->inIov, job->nInIov) : int64_t(job->inLen));
}

void Compression::HandleCompDecomp(CompressionWA *wa) {
  if (wa->workerFunc) {
    wa->err = wa->workerFunc(wa->workerArg);
    return;
  }
  if (wa->compressionType > CompressionType::MaxVal) {
    wa->err = -EINVAL;
    return;
  }
  if (wa->doCompress) {
    // A negative length is taken as 0, since the conversion to unsigned would otherwise turn it
    // into a huge one.
    wa->err = Compressor::Compress(wa->compressionType, wa->buf, unsigned(wa->buflen < 0 ? 0 : wa->buflen), wa->iov,
                                   wa->nIov, &wa->retlen, &wa->crcOut, nullptr);
    return;
  }
  // The checksum is compared before the codec sees the input, so a mismatch leaves the output
  // buffer untouched.
  if (wa->verifyCRC && InputCrc(wa->iov, wa->nIov) != wa->crc) {
    wa->err = EBADE;
    return;
  }
  int r = Compressor::Decompress(wa->compressionType, wa->iov, wa->nIov, wa->buf, wa->buflen, nullptr);
  // Codec errors may come back negative and are turned positive, so -22 becomes 22. The full
  // expected length means success.
  wa->err = r < 0 ? -r : (r == wa->buflen ? 0 : r);
}

void Compression::Submit(CompressionWA *wa, int64_t dataLen) {
  wa->cbQid = GlobalDispatch::GetMyCpuQid();
  int threads = numThreads_.load();
  // A job of 16384 bytes stays here, one of 16385 is queued. The test for no threads also keeps
  // the modulo below from dividing by zero.
  if (dataLen <= MinLenForCtxSwitch || threads == 0) {
    HandleCompDecomp(wa);
    wa->cb(wa->cbarg, wa->err);
    return;
  }
  unsigned q = wa->cbQid < unsigned(DispatchThreaded::NumQueues) ? wa->cbQid : 0;
  // The turn is counted per submitting queue and starts at 1: with three threads, a queue's first
  // jobs go to queues 16, 17, 15 and then 16 again.
  unsigned turn = numCalls_[q].fetch_add(1) + 1;
  int at = kFirstQueue + int(turn % unsigned(threads));
  g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(at), WorkerStep, wa, 0, 0, &wa->globWA);
}

void Compression::WorkerStep(void *arg, int) {
  CompressionWA *wa = static_cast<CompressionWA *>(arg);
  HandleCompDecomp(wa);
  // A submitter bound to a queue hears back on it; any other thread has no
  // queue that anybody serves, so the callback runs here.
  if (wa->cbQid != 0 && wa->cbQid < unsigned(DispatchThreaded::NumQueues) &&
      wa->cbQid != GlobalDispatch::GetMyCpuQid()) {
    // The callback may run on the other thread before this call returns, and the owner may then
    // reuse or free the work area, so nothing here touches it afterwards.
    g_Dispatch.ExecuteAt(static_cast<GlobalDispatch::CpuQid>(wa->cbQid), CallbackStep, wa, wa->err, 0,
                         &wa->globWA);
    return;
  }
  wa->cb(wa->cbarg, wa->err);
}

void Compression::CallbackStep(void *arg, int err) {
  CompressionWA *wa = static_cast<CompressionWA *>(arg);
  wa->cb(wa->cbarg, err);
}

}  // namespace fs
}  // namespace quor
