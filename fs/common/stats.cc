#include "fs/common/stats.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>

#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {

Stats localStats;

// Segments this process created, the only ones it may remove.
std::mutex &MadeMutex() {
  static std::mutex *m = new std::mutex();
  return *m;
}
std::set<int> &MadeHere() {
  static std::set<int> *s = new std::set<int>();
  return *s;
}

bool WasMadeHere(int id) {
  std::lock_guard<std::mutex> l(MadeMutex());
  return MadeHere().count(id) != 0;
}

void NoteMade(int id, bool made) {
  std::lock_guard<std::mutex> l(MadeMutex());
  if (made) {
    MadeHere().insert(id);
  } else {
    MadeHere().erase(id);
  }
}

// Only a segment of this user that no one else may read or write is used,
// so another user cannot read or forge the block.
bool OwnerOnly(int id) {
  shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return false;
  return ds.shm_perm.uid == geteuid() && (ds.shm_perm.mode & 077) == 0;
}

void *Attach(int id) {
  void *addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void *>(-1)) {
    GTRACE_ERROR(FS_COMMON_STATS_CC, Module::FSCommon, "shmat: could not attach, errno %d", errno);
    return nullptr;
  }
  return addr;
}

}  // namespace

Stats *serverStats = &localStats;

void *Stats::CreateShm(int key, size_t size) {
  int err = 0;
  // One retry: after removing a misfit segment of our own the key is free.
  for (int attempt = 0; attempt < 2; attempt++) {
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
    if (id >= 0) {
      NoteMade(id, true);
      return Attach(id);
    }
    err = errno;
    if (err == EEXIST) {
      id = shmget(key, size, 0600);
      if (id >= 0) {
        if (OwnerOnly(id)) return Attach(id);
        err = EACCES;
        break;
      }
      err = errno;
    }
    int old = shmget(key, 0, 0);
    if (old < 0 || !WasMadeHere(old)) break;
    shmctl(old, IPC_RMID, nullptr);
    NoteMade(old, false);
  }
  GTRACE_ERROR(FS_COMMON_STATS_CC, Module::FSCommon, "***shmget failed, key %d, errno %d", key, err);
  return nullptr;
}

void *Stats::AttachShm(int key, size_t size) {
  int id = shmget(key, size, 0);
  if (id < 0) {
    GTRACE_ERROR(FS_COMMON_STATS_CC, Module::FSCommon, "***shmget failed, key %d, errno %d", key, errno);
    return nullptr;
  }
  void *addr = shmat(id, nullptr, 0);
  return addr == reinterpret_cast<void *>(-1) ? nullptr : addr;
}

}  // namespace fs
}  // namespace quor
