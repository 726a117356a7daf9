#include "fs/client/fileclient/cc/jni/jni_handles.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quor {
namespace fs {
namespace {

std::mutex handlesMtx;
// Signalled when a call on a closing handle ends.
std::condition_variable &CallEnded() {
  static auto *cv = new std::condition_variable();
  return *cv;
}
// Live clients and the authority reference each owns.
std::map<QuorClient *, jstring> &Clients() {
  static auto *m = new std::map<QuorClient *, jstring>();
  return *m;
}

struct InodeEntry {
  QuorClient *client = nullptr;
  InodeHandleInfo info;
  uint32_t refs = 1;  // references handed to Java under this token
  uint32_t calls = 0;    // natives running on it (InodeHandleCall)
  bool closing = false;  // its last reference is taken: no new call
};
// Token -> the open it stands for, for every client.
std::unordered_map<uint64_t, InodeEntry> &Inodes() {
  static auto *m = new std::unordered_map<uint64_t, InodeEntry>();
  return *m;
}
// Handles without an identity (tables) are shared: every open of one inode
// with one access in one client gets the same token, counting references.
using SharedKey = std::tuple<QuorClient *, Inode *, HandleAccess>;
std::map<SharedKey, uint64_t> &Shared() {
  static auto *m = new std::map<SharedKey, uint64_t>();
  return *m;
}

// A closing shared entry takes no further opens: they get a token of their
// own. handlesMtx held.
void Unshare(uint64_t token, const InodeEntry &e) {
  if (e.info.hasOpener) return;
  auto it = Shared().find(SharedKey{e.client, e.info.inode, e.info.access});
  if (it != Shared().end() && it->second == token) Shared().erase(it);
}

// Removes the entry of `token` (and its shared key); handlesMtx held.
void Erase(uint64_t token) {
  auto it = Inodes().find(token);
  if (it == Inodes().end()) return;
  Unshare(token, it->second);
  Inodes().erase(it);
}

QuorClient *AsClient(jlong handle) { return reinterpret_cast<QuorClient *>(static_cast<uintptr_t>(handle)); }

// 63 random bits from the kernel's generator (positive as a Java long, so
// that no caller mistakes a handle for an error); 0 when none can be had.
uint64_t RandomToken() {
  uint64_t v = 0;
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = getrandom(&v, sizeof v, 0);
    if (n == ssize_t(sizeof v)) return v & 0x7fffffffffffffffull;
    if (n < 0 && errno != EINTR) break;
  }
  try {
    std::random_device rd;
    v = (uint64_t(rd()) << 32) ^ uint64_t(rd());
    return v & 0x7fffffffffffffffull;
  } catch (...) {
    return 0;
  }
}

// The live entry of `handle` for `client`, or null (also while it is
// being closed); handlesMtx held.
InodeEntry *Find(QuorClient *client, jlong handle) {
  if (handle <= 0) return nullptr;
  auto it = Inodes().find(uint64_t(handle));
  if (it == Inodes().end() || it->second.client != client || it->second.closing) return nullptr;
  return &it->second;
}

jlong Add(QuorClient *client, Inode *inode, HandleAccess access, const HandleIdentity *opener) {
  if (!inode) return 0;
  InodeEntry e;
  e.client = client;
  e.info.inode = inode;
  e.info.access = access;
  if (opener) {
    e.info.hasOpener = true;
    e.info.opener = *opener;
  } else {
    std::lock_guard<std::mutex> g(handlesMtx);
    auto it = Shared().find(SharedKey{client, inode, access});
    if (it != Shared().end()) {
      ++Inodes()[it->second].refs;
      return jlong(it->second);
    }
  }
  // Drawn outside the lock; a token already live is drawn again.
  for (int tries = 0; tries < 16; ++tries) {
    uint64_t token = RandomToken();
    if (token == 0) continue;
    std::lock_guard<std::mutex> g(handlesMtx);
    if (!opener) {
      // Another thread may have shared one meanwhile.
      auto it = Shared().find(SharedKey{client, inode, access});
      if (it != Shared().end()) {
        ++Inodes()[it->second].refs;
        return jlong(it->second);
      }
    }
    if (!Inodes().emplace(token, e).second) continue;
    if (!opener) Shared()[SharedKey{client, inode, access}] = token;
    return jlong(token);
  }
  return 0;
}

}  // namespace

void RegisterClientHandle(QuorClient *client, jstring authorityRef) {
  std::lock_guard<std::mutex> g(handlesMtx);
  Clients()[client] = authorityRef;
}

QuorClient *ClientFromHandle(jlong handle) {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> g(handlesMtx);
  auto it = Clients().find(AsClient(handle));
  return it == Clients().end() ? nullptr : it->first;
}

jstring ClientAuthority(QuorClient *client) {
  std::lock_guard<std::mutex> g(handlesMtx);
  auto it = Clients().find(client);
  return it == Clients().end() ? nullptr : it->second;
}

QuorClient *UnregisterClientHandle(jlong handle, jstring *authorityRef) {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> g(handlesMtx);
  auto it = Clients().find(AsClient(handle));
  if (it == Clients().end()) return nullptr;
  QuorClient *c = it->first;
  if (authorityRef) *authorityRef = it->second;
  Clients().erase(it);
  return c;
}

HandleIdentity CallerIdentity(QuorClient *client) {
  HandleIdentity who;
  CredentialsMsg c;
  client->AddCredentials(&c, nullptr, nullptr);
  who.uid = c.uid();
  for (int i = 0; i < c.gids_size(); ++i) who.gids.push_back(c.gids(i));
  return who;
}

jlong AddInodeHandle(QuorClient *client, Inode *inode, HandleAccess access, const HandleIdentity &opener) {
  return Add(client, inode, access, &opener);
}

jlong AddInodeHandle(QuorClient *client, Inode *inode, HandleAccess access) {
  return Add(client, inode, access, nullptr);
}

Inode *InodeFromHandle(QuorClient *client, jlong handle) {
  std::lock_guard<std::mutex> g(handlesMtx);
  InodeEntry *e = Find(client, handle);
  return e ? e->info.inode : nullptr;
}

bool LookupInodeHandle(QuorClient *client, jlong handle, InodeHandleInfo *info) {
  std::lock_guard<std::mutex> g(handlesMtx);
  InodeEntry *e = Find(client, handle);
  if (!e) return false;
  if (info) *info = e->info;
  return true;
}

bool HandleWritable(QuorClient *client, jlong handle) {
  std::lock_guard<std::mutex> g(handlesMtx);
  InodeEntry *e = Find(client, handle);
  return e && e->info.access == HandleAccess::kWrite;
}

Inode *TakeInodeHandle(QuorClient *client, jlong handle) {
  std::unique_lock<std::mutex> g(handlesMtx);
  InodeEntry *e = Find(client, handle);
  if (!e) return nullptr;
  Inode *inode = e->info.inode;
  if (--e->refs > 0) return inode;  // other opens keep the inode
  e->closing = true;
  const uint64_t token = uint64_t(handle);
  Unshare(token, *e);
  // The entry stays in the table (closing) until its calls have ended.
  CallEnded().wait(g, [token] {
    auto it = Inodes().find(token);
    return it == Inodes().end() || it->second.calls == 0;
  });
  Erase(token);
  return inode;
}

bool InodeHandleCall::Begin(QuorClient *client, jlong handle) {
  if (token_ != 0) return false;
  std::lock_guard<std::mutex> g(handlesMtx);
  InodeEntry *e = Find(client, handle);
  if (!e) return false;
  ++e->calls;
  token_ = uint64_t(handle);
  info_ = e->info;
  return true;
}

void InodeHandleCall::End() {
  if (token_ == 0) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> g(handlesMtx);
    auto it = Inodes().find(token_);
    if (it != Inodes().end() && it->second.calls > 0) {
      --it->second.calls;
      wake = it->second.closing && it->second.calls == 0;
    }
  }
  token_ = 0;
  if (wake) CallEnded().notify_all();
}

std::vector<Inode *> InodeHandlesOf(QuorClient *client) {
  std::vector<Inode *> out;
  {
    std::lock_guard<std::mutex> g(handlesMtx);
    for (const auto &kv : Inodes())
      if (kv.second.client == client) out.push_back(kv.second.info.inode);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void DropInodeHandles(QuorClient *client) {
  std::vector<std::pair<Inode *, uint32_t>> held;
  {
    std::unique_lock<std::mutex> g(handlesMtx);
    // No new call takes them; those in flight end first. An entry that a
    // close already took is left to that close.
    std::vector<uint64_t> tokens;
    for (auto &kv : Inodes()) {
      if (kv.second.client != client || kv.second.closing) continue;
      kv.second.closing = true;
      Unshare(kv.first, kv.second);
      tokens.push_back(kv.first);
    }
    CallEnded().wait(g, [&tokens] {
      for (uint64_t t : tokens) {
        auto it = Inodes().find(t);
        if (it != Inodes().end() && it->second.calls > 0) return false;
      }
      return true;
    });
    for (uint64_t t : tokens) {
      auto it = Inodes().find(t);
      if (it == Inodes().end()) continue;
      held.emplace_back(it->second.info.inode, it->second.refs);
      Erase(t);
    }
  }
  // The inode table's own lock is taken outside ours.
  for (auto &h : held)
    for (uint32_t i = 0; i < h.second; ++i) client->inodeTab().Release(h.first);
}

}  // namespace fs
}  // namespace quor
