// Object pools: per-type free lists that keep up to 1 MiB of returned objects
// for reuse, so the RPC layer's work areas and scratch records are not
// allocated and freed per call. Pools live for the process.
#pragma once

#include <cstddef>
#include <new>

namespace google {
namespace protobuf {
template <typename T>
class RepeatedPtrField;
}  // namespace protobuf
}  // namespace google

namespace quor {
namespace fs {

class ThreadInfo;  // the common thread-report record

// The pool's base: counters, name and the per-queue registry of pools.
// Threading: a pool takes no lock; one thread at a time may use a given pool
// (the RPC layer, its only user, keeps to that). Creating and destroying
// pools is safe from any thread.
class BaseSlab {
 public:
  static constexpr int DefaultMaxFreeSize = 1048576;
  static constexpr int MaxSlabNameLen = 80;
  static constexpr int NumQueues = 18;

  // Empties the free list (objects are destroyed).
  virtual void Shrink() = 0;
  // Adds the pool's part to a thread report; pools here add nothing.
  virtual void FillThreadInfos(google::protobuf::RepeatedPtrField<ThreadInfo> *infos);
  virtual ~BaseSlab();
  BaseSlab(const BaseSlab &) = delete;
  BaseSlab &operator=(const BaseSlab &) = delete;

  int ActiveCount() const { return activeCount_; }
  int AvailCount() const { return availCount_; }
  int MaxFreeCount() const { return maxFreeCount_; }
  int ObjSize() const { return objSize_; }
  int Qid() const { return qid_; }
  const char *ObjName() const { return objName_; }
  BaseSlab *Next() const { return next_; }
  // The first pool created on queue `qid` (0..17), or null. The list is
  // read without a lock: use it only while pools are not being made.
  static BaseSlab *SlabHead(unsigned qid);

 protected:
  // Names the pool (cut to 79 bytes), sizes its free list and registers it
  // under the creating thread's queue.
  BaseSlab(const char *name, size_t objSize);
  // Fatal internal error: an object returned to a pool with none out.
  [[noreturn]] static void FreeWithNoneActive(const char *name);

  BaseSlab *next_ = nullptr;
  int maxFreeCount_ = 0;
  int activeCount_ = 0;
  int availCount_ = 0;
  int qid_ = 0;
  bool isArrayAlloc_ = false;
  int objSize_ = 0;
  char objName_[MaxSlabNameLen] = {};

  static BaseSlab *slabHead[NumQueues];
};

// A pool of T. T is default-constructible and has a member `next` (T*) that
// links the free list; destroying a T frees what it owns. Objects handed out
// belong to the caller until returned with Free; a returned object is reused
// as it is (not reset).
template <typename T>
class Slab : public BaseSlab {
 public:
  explicit Slab(const char *name) : BaseSlab(name, sizeof(T)) {}
  ~Slab() override { Shrink(); }

  // Pops the free list, else makes a new object. Null only when memory fails.
  T *Alloc() {
    T *obj = availp_;
    if (obj) {
      availp_ = obj->next;
      availCount_--;
    } else {
      obj = new (std::nothrow) T();
      if (!obj) return nullptr;
    }
    activeCount_++;
    return obj;
  }

  // Takes back an object from Alloc: kept while fewer than maxFreeCount_ are
  // free, else destroyed.
  void Free(T *obj) {
    if (activeCount_ <= 0) FreeWithNoneActive(objName_);
    activeCount_--;
    if (availCount_ < maxFreeCount_) {
      obj->next = availp_;
      availp_ = obj;
      availCount_++;
    } else {
      delete obj;
    }
  }

  void Shrink() override {
    while (availp_) {
      T *obj = availp_;
      availp_ = obj->next;
      delete obj;
    }
    availCount_ = 0;
  }

 private:
  T *availp_ = nullptr;
};

}  // namespace fs
}  // namespace quor
