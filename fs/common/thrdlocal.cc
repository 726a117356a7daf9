#include "fs/common/thrdlocal.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace quor {
namespace fs {

namespace {

template <typename L>
void LinkInit(L *l) {
  l->prev = l->next = l;
}
template <typename L>
void LinkAppend(L *head, L *l) {
  l->prev = head->prev;
  l->next = head;
  head->prev->next = l;
  head->prev = l;
}
template <typename L>
void LinkRemove(L *l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
  l->prev = l->next = l;
}

}  // namespace

// Constant-initialised, so stores made by other units' static initialisers
// find the list and the lock ready.
ThreadLocalStore::Link ThreadLocalStore::globalQueue = {&ThreadLocalStore::globalQueue,
                                                        &ThreadLocalStore::globalQueue};
pthread_mutex_t ThreadLocalStore::gblThrdLock = PTHREAD_MUTEX_INITIALIZER;

ThreadLocalStore::ThreadLocalStore(ThrdDestr *destr) : thrdDestr(destr) {
  globalQueueEntry.store = this;
  if (pthread_key_create(&thrdKey, destroyLocalStore) != 0) {
    std::fprintf(stderr, "ThreadLocalStore: cannot create a thread key\n");
    std::abort();
  }
  LinkInit(&thrdQueue);
  pthread_mutex_lock(&gblThrdLock);
  LinkAppend<Link>(&globalQueue, &globalQueueEntry);
  pthread_mutex_unlock(&gblThrdLock);
}

ThreadLocalStore::~ThreadLocalStore() {
  pthread_mutex_lock(&gblThrdLock);
  LinkRemove<Link>(&globalQueueEntry);
  // Detach every block; they are finished off outside the lock.
  Link detached;
  LinkInit(&detached);
  if (thrdQueue.next != &thrdQueue) {
    detached.next = thrdQueue.next;
    detached.prev = thrdQueue.prev;
    detached.next->prev = &detached;
    detached.prev->next = &detached;
    LinkInit(&thrdQueue);
  }
  pthread_mutex_unlock(&gblThrdLock);

  pthread_t self = pthread_self();
  while (detached.next != &detached) {
    thrdMemPrefix *prefix = reinterpret_cast<thrdMemPrefix *>(detached.next);
    LinkRemove(&prefix->gblMemQueue);
    if (pthread_equal(prefix->ownerThrd, self)) pthread_setspecific(thrdKey, nullptr);
    FreeBlock(prefix);
  }
  // Other threads' slots still point at freed blocks; deleting the key
  // keeps their exit from running the key's destructor on them.
  pthread_key_delete(thrdKey);
}

void ThreadLocalStore::FreeBlock(thrdMemPrefix *prefix) {
  ThrdDestr *destr = prefix->ownerObject->thrdDestr;
  if (destr) destr(prefix + 1);
  prefix->~thrdMemPrefix();
  std::free(prefix);
}

void *ThreadLocalStore::createLocalStore(size_t size) {
  if (size > size_t(-1) - sizeof(thrdMemPrefix)) return nullptr;
  void *mem = std::malloc(sizeof(thrdMemPrefix) + size);
  if (!mem) return nullptr;
  thrdMemPrefix *prefix = new (mem) thrdMemPrefix();
  if (pthread_setspecific(thrdKey, prefix) != 0) {
    prefix->~thrdMemPrefix();
    std::free(mem);
    return nullptr;
  }
  pthread_mutex_lock(&gblThrdLock);
  LinkAppend(&thrdQueue, &prefix->gblMemQueue);
  prefix->ownerObject = this;
  prefix->ownerThrd = pthread_self();
  pthread_mutex_unlock(&gblThrdLock);
  return prefix + 1;
}

void *ThreadLocalStore::getLocalStore() {
  thrdMemPrefix *prefix = static_cast<thrdMemPrefix *>(pthread_getspecific(thrdKey));
  return prefix ? prefix + 1 : nullptr;
}

void ThreadLocalStore::deleteLocalStore() {
  thrdMemPrefix *prefix = static_cast<thrdMemPrefix *>(pthread_getspecific(thrdKey));
  if (!prefix) return;
  pthread_mutex_lock(&gblThrdLock);
  LinkRemove(&prefix->gblMemQueue);
  pthread_mutex_unlock(&gblThrdLock);
  pthread_setspecific(thrdKey, nullptr);
  FreeBlock(prefix);
}

void ThreadLocalStore::destroyLocalStore(void *block) {
  // Run by the thread library at thread exit. The block is freed only if it
  // is still in a live store: a store being destroyed may have taken it.
  thrdMemPrefix *prefix = static_cast<thrdMemPrefix *>(block);
  bool found = false;
  pthread_mutex_lock(&gblThrdLock);
  for (Link *s = globalQueue.next; s != &globalQueue && !found; s = s->next) {
    ThreadLocalStore *store = static_cast<StoreLink *>(s)->store;
    for (Link *b = store->thrdQueue.next; b != &store->thrdQueue; b = b->next) {
      if (b == &prefix->gblMemQueue) {
        found = true;
        break;
      }
    }
  }
  if (found) LinkRemove(&prefix->gblMemQueue);
  pthread_mutex_unlock(&gblThrdLock);
  if (found) FreeBlock(prefix);
}

int ThreadLocalStore::deleteAllLocalStoreForThread() {
  int rc = pthread_mutex_lock(&gblThrdLock);
  if (rc != 0) return rc;
  // Unlink this thread's blocks under the lock, finish them off after it.
  Link mine;
  LinkInit(&mine);
  for (Link *s = globalQueue.next; s != &globalQueue; s = s->next) {
    ThreadLocalStore *store = static_cast<StoreLink *>(s)->store;
    thrdMemPrefix *prefix = static_cast<thrdMemPrefix *>(pthread_getspecific(store->thrdKey));
    if (!prefix) continue;
    LinkRemove(&prefix->gblMemQueue);
    pthread_setspecific(store->thrdKey, nullptr);
    LinkAppend(&mine, &prefix->gblMemQueue);
  }
  pthread_mutex_unlock(&gblThrdLock);
  while (mine.next != &mine) {
    thrdMemPrefix *prefix = reinterpret_cast<thrdMemPrefix *>(mine.next);
    LinkRemove(&prefix->gblMemQueue);
    FreeBlock(prefix);
  }
  return 0;
}

}  // namespace fs
}  // namespace quor
