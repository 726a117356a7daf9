// The chunk fid map: lookups, fills by one thread per group with the others
// waiting, and the clears after stale fids and truncates.
#include "fs/client/fileclient/cc/fidmap.h"

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/inode.h"
#include "fs/common/fileids.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_FIDMAP_CC;

bool SamePfid(const FidMsg &a, const FidMsg &b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

void SetFid(FidMsg *f, uint32_t cid, uint32_t cinum, uint32_t uniq) {
  f->set_cid(cid);
  f->set_cinum(cinum);
  f->set_uniq(uniq);
}

void ToSecondary(SecondaryFid *s, uint64_t chunk, const FidMsg &f) {
  if (!s) return;
  s->chunkIdx = chunk;
  s->cid = f.cid();
  s->cinum = f.cinum();
  s->uniq = f.uniq();
}
}  // namespace

Fidmap::Fidmap() {
  for (auto &b : map_) b = nullptr;
}

Fidmap::~Fidmap() {
  std::lock_guard<std::mutex> g(mtx_);
  for (auto &b : map_) b = nullptr;
  while (lruHead_) {
    FidEntry *e = lruHead_;
    lruHead_ = e->lruNext;
    delete e;
  }
  lruTail_ = nullptr;
}

uint32_t Fidmap::ComputeHash(const FidMsg &pfid, uint64_t feId) {
  uint32_t sum = pfid.uniq() + pfid.cinum();
  return static_cast<uint32_t>((feId + sum) % FidTabSz);
}

Fidmap::FidEntry *Fidmap::Find(const FidMsg &pfid, uint64_t feId) {
  for (FidEntry *e = map_[ComputeHash(pfid, feId)]; e; e = e->hashNext)
    if (e->feId == feId && SamePfid(e->pfid, pfid)) return e;
  return nullptr;
}

void Fidmap::LruPop(FidEntry *e) {
  if (!e->inlru) return;
  if (e->lruPrev) e->lruPrev->lruNext = e->lruNext;
  else lruHead_ = e->lruNext;
  if (e->lruNext) e->lruNext->lruPrev = e->lruPrev;
  else lruTail_ = e->lruPrev;
  e->lruNext = e->lruPrev = nullptr;
  e->inlru = 0;
}

void Fidmap::LruPushHead(FidEntry *e) {
  if (e->inlru) return;
  e->lruPrev = nullptr;
  e->lruNext = lruHead_;
  if (lruHead_) lruHead_->lruPrev = e;
  else lruTail_ = e;
  lruHead_ = e;
  e->inlru = 1;
}

void Fidmap::LruPushTail(FidEntry *e) {
  if (e->inlru) return;
  e->lruNext = nullptr;
  e->lruPrev = lruTail_;
  if (lruTail_) lruTail_->lruNext = e;
  else lruHead_ = e;
  lruTail_ = e;
  e->inlru = 1;
}

Fidmap::FidEntry *Fidmap::LruPopHead() {
  if (lruHead_ && lruLen_ > FidLruSz) {
    FidEntry *e = lruHead_;
    LruPop(e);
    return e;
  }
  ++lruLen_;
  return new FidEntry();
}

void Fidmap::RemoveFromHash(FidEntry *e) {
  if (!e->inhash) return;
  FidEntry **pp = &map_[ComputeHash(e->pfid, e->feId)];
  while (*pp && *pp != e) pp = &(*pp)->hashNext;
  if (*pp) *pp = e->hashNext;
  e->hashNext = nullptr;
  e->inhash = 0;
}

int Fidmap::GetFidForOffset(QuorClient *client, Inode *inode, uint64_t offset, bool isUpdate, FidMsg *fid,
                            SecondaryFid *sfid) {
  const uint64_t chunkSize = inode->fattr_.chunkSize;
  if (offset < 65536 || chunkSize == 0) {
    fid->CopyFrom(inode->primaryFid_);
    return 0;
  }
  const uint64_t chunk = offset / chunkSize;
  if (sfid && sfid->chunkIdx == chunk) {
    SetFid(fid, sfid->cid, sfid->cinum, sfid->uniq);
    return 0;
  }
  const int slot = static_cast<int>(chunk % MaxFids);
  const uint64_t group = chunk / MaxFids;
  const FidMsg &pfid = inode->primaryFid_;

  std::unique_lock<std::mutex> g(mtx_);
  FidEntry *e;
  for (;;) {
    e = Find(pfid, group);
    if (e == nullptr) {
      e = LruPopHead();
      RemoveFromHash(e);
      uint32_t b = ComputeHash(pfid, group);
      e->pfid.CopyFrom(pfid);
      e->feId = group;
      e->hashNext = map_[b];
      map_[b] = e;
      e->inhash = 1;
      e->waiters = nullptr;
      for (auto &f : e->fids) SetFid(&f, 0, 0, 0);
      e->valid = 0;
      e->filling = 1;
      break;
    }
    bool usable = (e->valid & (1u << slot)) != 0 && (!isUpdate || e->fids[slot].cid() != 0);
    if (usable) {
      fid->CopyFrom(e->fids[slot]);
      // An entry being filled for another slot is owned by its filler and
      // stays off the list until the fill ends.
      if (!e->filling) {
        LruPop(e);
        LruPushTail(e);
      }
      g.unlock();
      ToSecondary(sfid, chunk, *fid);
      return 0;
    }
    if (e->filling) {
      FidWaiter w;
      w.next = e->waiters;
      e->waiters = &w;
      w.cv.wait(g, [&w] { return w.woken; });
      continue;
    }
    LruPop(e);
    e->filling = 1;
    break;
  }
  g.unlock();

  // The request fills fids of its own: other slots of the entry stay
  // readable under mtx_ while it runs, so they are replaced under it.
  int err;
  uint32_t mask = 0;
  FidMsg got[MaxFids];
  if (isUpdate) {
    err = client->AllocateFid(inode, chunk, &got[slot]);
    mask = 1u << slot;
  } else {
    err = client->FetchFidsForChunks(inode, group * MaxFids, MaxFids, got, &mask);
  }

  g.lock();
  FidWaiter *waiters = e->waiters;
  e->waiters = nullptr;
  e->filling = 0;
  if (err != 0) {
    RemoveFromHash(e);
    e->valid = 0;
    LruPushHead(e);
  } else {
    for (int i = 0; i < MaxFids; ++i)
      if (mask & (1u << i)) e->fids[i].CopyFrom(got[i]);
    if (isUpdate) e->valid |= 1u << slot;
    else {
      // A slot the reply left out holds no fid now, not the one of an
      // earlier fill: such a chunk reads as one without data.
      e->valid = mask & 0xf;
      for (int i = 0; i < MaxFids; ++i)
        if (!(mask & (1u << i))) SetFid(&e->fids[i], 0, 0, 0);
    }
    fid->CopyFrom(e->fids[slot]);
    LruPushTail(e);
  }
  // Each waiter's record lives on its own stack until it is signalled and
  // takes mtx_ again, so the list may be walked under mtx_ only.
  for (FidWaiter *w = waiters; w;) {
    FidWaiter *next = w->next;
    w->woken = true;
    w->cv.notify_one();
    w = next;
  }
  g.unlock();
  if (err == 0) ToSecondary(sfid, chunk, *fid);
  return err;
}

void Fidmap::ClearEntryForOffset(Inode *inode, uint64_t offset) {
  const uint64_t chunkSize = inode->fattr_.chunkSize;
  if (offset < 65536 || chunkSize == 0) return;
  const uint64_t chunk = offset / chunkSize;
  std::lock_guard<std::mutex> g(mtx_);
  FidEntry *e = Find(inode->primaryFid_, chunk / MaxFids);
  if (!e) return;
  GTRACE_DEBUG(kFile, Module::Fidmap, "ClearEntryForOffset: File %s, invalidating fid for offset %llu",
               inode->fattr_.name, static_cast<unsigned long long>(offset));
  e->valid &= ~(1u << (chunk % MaxFids));
}

void Fidmap::ClearAllEntriesForFid(const FidMsg &pfid) {
  std::lock_guard<std::mutex> g(mtx_);
  for (FidEntry *b : map_)
    for (FidEntry *e = b; e; e = e->hashNext)
      if (SamePfid(e->pfid, pfid)) e->valid = 0;
}

int32_t Fidmap::NumEntries() {
  std::lock_guard<std::mutex> g(mtx_);
  return lruLen_;
}

}  // namespace fs
}  // namespace quor
