/*
 * Keeps the registry behind the object pools: the constructor pushes each pool onto the list of
 * its creating thread's queue and the destructor unlinks it, both under one mutex.
 */
#include "fs/server/common/slab.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fs/rpc/globaldispatch.h"

namespace quor {
namespace fs {

namespace {
// Pools may be made on several threads at once (unbound threads share queue
// 0), so the registry alone is guarded.
std::mutex &RegistryMutex() {
  // Never deleted, so pools destroyed during process exit can still lock it.
  static std::mutex *m = new std::mutex();
  return *m;
}
}  // namespace

BaseSlab *BaseSlab::slabHead[BaseSlab::NumQueues];

BaseSlab::BaseSlab(const char *name, size_t objSize) {
  // Copies at most 79 bytes; the zeroed array supplies the final null.
  std::strncpy(objName_, name ? name : "", MaxSlabNameLen - 1);
  objSize_ = int(objSize);
  // Objects of 200 bytes give 5242 free places; objects above 1 MiB give 0, so each is destroyed
  // when returned.
  maxFreeCount_ = objSize ? int(DefaultMaxFreeSize / objSize) : 0;
  qid_ = int(GlobalDispatch::GetMyCpuQid());
  std::lock_guard<std::mutex> l(RegistryMutex());
  next_ = slabHead[qid_];
  slabHead[qid_] = this;
}

BaseSlab::~BaseSlab() {
  std::lock_guard<std::mutex> l(RegistryMutex());
  for (BaseSlab **p = &slabHead[qid_]; *p; p = &(*p)->next_) {
    if (*p == this) {
      *p = next_;
      break;
    }
  }
}

void BaseSlab::FillThreadInfos(google::protobuf::RepeatedPtrField<ThreadInfo> *) {}

BaseSlab *BaseSlab::SlabHead(unsigned qid) {
  return qid < unsigned(NumQueues) ? slabHead[qid] : nullptr;
}

void BaseSlab::FreeWithNoneActive(const char *name) {
  std::fprintf(stderr, "Slab %s: assertion failed: activeCount_ > 0\n", name);
  std::abort();
}

}  // namespace fs
}  // namespace quor
