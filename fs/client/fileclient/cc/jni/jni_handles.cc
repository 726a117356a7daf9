#include "fs/client/fileclient/cc/jni/jni_handles.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace quor {
namespace fs {
namespace {

std::mutex handlesMtx;
// Live clients and the authority reference each owns.
std::map<QuorClient *, jstring> &Clients() {
  static auto *m = new std::map<QuorClient *, jstring>();
  return *m;
}
// (client, handle) -> references handed to Java.
std::map<std::pair<QuorClient *, uintptr_t>, uint32_t> &Inodes() {
  static auto *m = new std::map<std::pair<QuorClient *, uintptr_t>, uint32_t>();
  return *m;
}

constexpr uintptr_t kWriteBit = 1;

QuorClient *AsClient(jlong handle) { return reinterpret_cast<QuorClient *>(static_cast<uintptr_t>(handle)); }
uintptr_t HandleKey(jlong handle) { return static_cast<uintptr_t>(handle); }
Inode *InodeOf(uintptr_t key) { return reinterpret_cast<Inode *>(key & ~kWriteBit); }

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

jlong AddInodeHandle(QuorClient *client, Inode *inode, HandleAccess access) {
  if (!inode) return 0;
  static_assert(alignof(Inode) > kWriteBit, "the access bit lies below the inode's alignment");
  uintptr_t key = reinterpret_cast<uintptr_t>(inode) | (access == HandleAccess::kWrite ? kWriteBit : 0);
  std::lock_guard<std::mutex> g(handlesMtx);
  ++Inodes()[{client, key}];
  return static_cast<jlong>(key);
}

Inode *InodeFromHandle(QuorClient *client, jlong handle) {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> g(handlesMtx);
  auto it = Inodes().find({client, HandleKey(handle)});
  return it == Inodes().end() ? nullptr : InodeOf(it->first.second);
}

bool HandleWritable(QuorClient *client, jlong handle) {
  if ((HandleKey(handle) & kWriteBit) == 0) return false;
  return InodeFromHandle(client, handle) != nullptr;
}

Inode *TakeInodeHandle(QuorClient *client, jlong handle) {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> g(handlesMtx);
  auto it = Inodes().find({client, HandleKey(handle)});
  if (it == Inodes().end()) return nullptr;
  Inode *inode = InodeOf(it->first.second);
  if (--it->second == 0) Inodes().erase(it);
  return inode;
}

std::vector<Inode *> InodeHandlesOf(QuorClient *client) {
  std::vector<Inode *> out;
  std::lock_guard<std::mutex> g(handlesMtx);
  auto &m = Inodes();
  for (auto it = m.lower_bound({client, 0}); it != m.end() && it->first.first == client; ++it) {
    Inode *inode = InodeOf(it->first.second);
    if (out.empty() || out.back() != inode) out.push_back(inode);
  }
  return out;
}

void DropInodeHandles(QuorClient *client) {
  std::vector<std::pair<Inode *, uint32_t>> held;
  {
    std::lock_guard<std::mutex> g(handlesMtx);
    auto &m = Inodes();
    for (auto it = m.lower_bound({client, 0}); it != m.end() && it->first.first == client;) {
      held.emplace_back(InodeOf(it->first.second), it->second);
      it = m.erase(it);
    }
  }
  // The inode table's own lock is taken outside ours.
  for (auto &h : held)
    for (uint32_t i = 0; i < h.second; ++i) client->inodeTab().Release(h.first);
}

}  // namespace fs
}  // namespace quor
