// Fuzzes what the Java natives hand across the boundary without a JVM: the
// name conversion between a name's bytes and Java's UTF-16, and the inode
// handle table. Every input is used three ways:
//   - as names (cut at each NUL): each converts to UTF-16 and back to the
//     same bytes, and two different names never give one string;
//   - as UTF-16 units (little-endian pairs): a string accepted as a name's
//     bytes converts back to itself, so no two strings name one file;
//   - as handle operations (three bytes each) against a model: opens,
//     closes and forged handles (live ones shifted, bit-flipped, inode
//     addresses); only a handle handed out and not closed is ever live,
//     with the inode, access and identity its open had.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/common/modules.h"

namespace {

using quor::fs::HandleAccess;
using quor::fs::HandleIdentity;
using quor::fs::Inode;
using quor::fs::InodeHandleInfo;
using quor::fs::QuorClient;

void CheckNames(const uint8_t *data, size_t size) {
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0) {
      names.emplace_back(reinterpret_cast<const char *>(data) + start, i - start);
      start = i + 1;
    }
  }
  std::vector<std::vector<uint16_t>> strings;
  for (const std::string &n : names) {
    std::vector<uint16_t> u;
    quor::fs::NameToUtf16(n.data(), n.size(), &u);
    for (size_t i = 0; i < u.size(); ++i) {
      // A lone low surrogate is an escape of a byte at or above 0x80; a
      // high one always has its pair.
      if (u[i] >= 0xDC00 && u[i] <= 0xDFFF && (i == 0 || u[i - 1] < 0xD800 || u[i - 1] > 0xDBFF) &&
          u[i] < 0xDC80)
        abort();
      if (u[i] >= 0xD800 && u[i] <= 0xDBFF) {
        if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) abort();
        ++i;
      }
    }
    std::string back;
    if (!quor::fs::NameFromUtf16(u.data(), u.size(), &back) || back != n) abort();
    strings.push_back(std::move(u));
  }
  for (size_t i = 0; i < names.size(); ++i)
    for (size_t j = i + 1; j < names.size(); ++j)
      if (names[i] != names[j] && strings[i] == strings[j]) abort();
}

void CheckUnits(const uint8_t *data, size_t size) {
  std::vector<uint16_t> u(size / 2);
  for (size_t i = 0; i < u.size(); ++i) u[i] = uint16_t(data[2 * i] | (data[2 * i + 1] << 8));
  std::string bytes;
  if (!quor::fs::NameFromUtf16(u.data(), u.size(), &bytes)) return;
  if (memchr(bytes.data(), 0, bytes.size())) abort();
  std::vector<uint16_t> back;
  quor::fs::NameToUtf16(bytes.data(), bytes.size(), &back);
  if (back != u) abort();
  // One character more makes another name and another string.
  std::vector<uint16_t> longer = u;
  longer.push_back('x');
  std::string other;
  if (!quor::fs::NameFromUtf16(longer.data(), longer.size(), &other) || other == bytes) abort();
}

struct Open {
  int client;
  int inode;
  HandleAccess access;
  bool bound;
  HandleIdentity opener;
  uint32_t refs;
};

void CheckHandles(const uint8_t *data, size_t size) {
  alignas(QuorClient) static char fake[2][sizeof(QuorClient)];  // never used as clients
  static Inode inodes[4];
  QuorClient *clients[2] = {reinterpret_cast<QuorClient *>(fake[0]), reinterpret_cast<QuorClient *>(fake[1])};
  std::map<jlong, Open> live;  // the model

  auto expectLive = [&](int client, jlong h) {
    auto it = live.find(h);
    bool want = it != live.end() && it->second.client == client;
    InodeHandleInfo info;
    bool got = quor::fs::LookupInodeHandle(clients[client], h, &info);
    if (got != want) abort();
    if ((quor::fs::InodeFromHandle(clients[client], h) != nullptr) != want) abort();
    bool writable = want && it->second.access == HandleAccess::kWrite;
    if (quor::fs::HandleWritable(clients[client], h) != writable) abort();
    if (!want) return;
    const Open &o = it->second;
    if (info.inode != &inodes[o.inode] || info.access != o.access || info.hasOpener != o.bound) abort();
    if (o.bound && info.opener != o.opener) abort();
  };

  for (size_t i = 0; i + 3 <= size; i += 3) {
    uint8_t op = data[i], a = data[i + 1], b = data[i + 2];
    int client = a & 1;
    int inode = (a >> 1) & 3;
    HandleAccess access = (a & 8) ? HandleAccess::kWrite : HandleAccess::kRead;
    // A live handle picked by b (or none).
    jlong pick = 0;
    if (!live.empty()) {
      auto it = live.begin();
      std::advance(it, b % live.size());
      pick = it->first;
    }
    switch (op % 5) {
      case 0: {  // an open of a file, by one of four identities
        HandleIdentity who{5000u + (b & 3), {5000u + (b & 3)}};
        if (b & 4) who.gids.push_back(100);
        jlong h = quor::fs::AddInodeHandle(clients[client], &inodes[inode], access, who);
        if (h <= 0 || live.count(h)) abort();
        live[h] = Open{client, inode, access, true, who, 1};
        break;
      }
      case 1: {  // an open of a table: shared per inode and access
        jlong h = quor::fs::AddInodeHandle(clients[client], &inodes[inode], access);
        if (h <= 0) abort();
        auto it = live.find(h);
        if (it != live.end()) {
          const Open &o = it->second;
          if (o.bound || o.client != client || o.inode != inode || o.access != access) abort();
          ++it->second.refs;
        } else {
          for (const auto &kv : live)
            if (!kv.second.bound && kv.second.client == client && kv.second.inode == inode &&
                kv.second.access == access)
              abort();  // a table handle of that open was live: it must have been shared
          live[h] = Open{client, inode, access, false, HandleIdentity{}, 1};
        }
        break;
      }
      case 2: {  // a close, through either client
        if (!pick) break;
        auto it = live.find(pick);
        bool own = it->second.client == client;
        Inode *got = quor::fs::TakeInodeHandle(clients[client], pick);
        if (got != (own ? &inodes[it->second.inode] : nullptr)) abort();
        if (own && --it->second.refs == 0) live.erase(it);
        break;
      }
      case 3: {  // a forged handle near a live one, or an inode's address
        jlong base = pick ? pick : jlong(reinterpret_cast<uintptr_t>(&inodes[inode]));
        int64_t delta = int64_t(int8_t(b));
        const jlong forged[] = {jlong(uint64_t(base) + uint64_t(delta)), base ^ jlong(1 + (b & 7)), base | 1,
                                jlong(reinterpret_cast<uintptr_t>(&inodes[inode])) | (b & 1)};
        for (jlong f : forged) {
          expectLive(client, f);
          if (!live.count(f) && quor::fs::TakeInodeHandle(clients[client], f) != nullptr) abort();
        }
        break;
      }
      default:  // a look-up of a live handle through either client
        if (pick) expectLive(client, pick);
        break;
    }
  }
  // Every live handle as the model has it, then all closed: the next input
  // starts from an empty table.
  for (auto &kv : live) {
    expectLive(kv.second.client, kv.first);
    for (uint32_t r = 0; r < kv.second.refs; ++r)
      if (quor::fs::TakeInodeHandle(clients[kv.second.client], kv.first) != &inodes[kv.second.inode]) abort();
  }
  for (QuorClient *c : clients)
    if (!quor::fs::InodeHandlesOf(c).empty()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    for (int m = 0; m < 52; ++m) quor::fs::SetModuleLevel(m, 0);
    return true;
  }();
  (void)quiet;
  CheckNames(data, size);
  CheckUnits(data, size);
  CheckHandles(data, size);
  return 0;
}
