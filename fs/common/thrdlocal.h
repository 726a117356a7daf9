// Thread-local stores: each thread gets its own block of memory in a store,
// made on demand and destroyed with the store's destructor when the thread
// exits, deletes it, or the store itself is destroyed.
#pragma once

#include <pthread.h>

#include <cstddef>

namespace quor {
namespace fs {

// One store. Lookups are one thread-specific read without a lock; creating
// and deleting blocks take the process mutex gblThrdLock once. A thread's
// area is used only by that thread. The store's destructor `thrdDestr` runs
// without gblThrdLock held (it may use other stores).
// REQUIRES: no thread uses its area while the store is being destroyed.
class ThreadLocalStore {
 public:
  // Called on a block's area before the block is freed.
  typedef void ThrdDestr(void *area);

  // Creates the key; a key that cannot be had stops the process (start-up).
  explicit ThreadLocalStore(ThrdDestr *destr);
  // Deletes every block still in the store (running thrdDestr on each, on
  // the calling thread), then the key.
  ~ThreadLocalStore();
  ThreadLocalStore(const ThreadLocalStore &) = delete;
  ThreadLocalStore &operator=(const ThreadLocalStore &) = delete;

  // The calling thread's new area of `size` bytes (not cleared), owned by the
  // store; null when memory or the key fails (nothing is left behind).
  // REQUIRES: the thread has no area yet (getLocalStore returned null).
  void *createLocalStore(size_t size);
  // The calling thread's area, or null when it has none.
  void *getLocalStore();
  // Deletes the calling thread's area, if any.
  void deleteLocalStore();
  // Deletes the calling thread's area in every store. 0, or the error of
  // taking gblThrdLock.
  static int deleteAllLocalStoreForThread();

 private:
  struct Link {
    Link *prev;
    Link *next;
  };
  struct StoreLink : Link {
    ThreadLocalStore *store;
  };
  // Header in front of every area; callers see only the area after it.
  struct alignas(16) thrdMemPrefix {
    Link gblMemQueue;  // link in the owner's thrdQueue
    ThreadLocalStore *ownerObject;
    pthread_t ownerThrd;
  };

  static void destroyLocalStore(void *block);  // the key's destructor
  static void FreeBlock(thrdMemPrefix *prefix);

  pthread_key_t thrdKey;
  ThrdDestr *thrdDestr;
  Link thrdQueue;         // this store's blocks, under gblThrdLock
  StoreLink globalQueueEntry;  // link in globalQueue, under gblThrdLock

  static Link globalQueue;
  static pthread_mutex_t gblThrdLock;
};

}  // namespace fs
}  // namespace quor
