/*
 * Three indexes over one set of entries let threads find a waiting socket by serial, by number or
 * by peer address, all under a single mutex. The entries live in bySerial, while bySock and byPeer
 * hold only serials that point into it, so Admit fills all three and EraseLocked clears all three
 * in one locked step. A caller keeps the serial that Admit returned and passes it back later,
 * which tells its socket from a newer one with the same number. Results are copied out, so they
 * may be stale once the lock is dropped.
 */
#include "fs/rpc/rpcaccepted.h"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

namespace quor {
namespace fs {

namespace {

// Never destroyed: the RPC and accept threads use it until the process ends.
struct Table {
  std::mutex mtx;
  uint64_t nextSerial = 1;
  std::map<uint64_t, AcceptedSockets::Entry> bySerial;  // accept order
  std::unordered_map<int, uint64_t> bySock;
  std::map<uint32_t, std::set<uint64_t>> byPeer;  // serials of each peer address
  // Pairs of socket and serial, checked against bySock only when taken, so an entry may leave the
  // table while it is still queued.
  std::vector<std::pair<int, uint64_t>> overLimit;
};

Table &T() {
  static Table *t = new Table();
  return *t;
}

// REQUIRES: t.mtx held.
void EraseLocked(Table &t, std::unordered_map<int, uint64_t>::iterator it) {
  auto e = t.bySerial.find(it->second);
  if (e != t.bySerial.end()) {
    // The peer index is cleaned first because it needs the address and serial held in the entry
    // that is erased below.
    auto p = t.byPeer.find(e->second.peerIp);
    if (p != t.byPeer.end()) {
      p->second.erase(e->first);
      if (p->second.empty()) t.byPeer.erase(p);
    }
    t.bySerial.erase(e);
  }
  t.bySock.erase(it);
}

}  // namespace

uint64_t AcceptedSockets::Admit(int sock, uint32_t peerIp, uint16_t peerPort, uint16_t localPort, uint64_t nowMs) {
  Table &t = T();
  std::lock_guard<std::mutex> g(t.mtx);
  auto it = t.bySock.find(sock);
  // Without this, overwriting bySock would strand the old serial in the other two indexes, where
  // it would go on being counted.
  if (it != t.bySock.end()) EraseLocked(t, it);
  Entry e;
  e.sock = sock;
  e.peerIp = peerIp;
  e.peerPort = peerPort;
  e.localPort = localPort;
  e.acceptedMs = nowMs;
  e.serial = t.nextSerial++;
  t.bySerial[e.serial] = e;
  t.bySock[sock] = e.serial;
  t.byPeer[peerIp].insert(e.serial);
  return e.serial;
}

void AcceptedSockets::MarkWatched(int sock, uint64_t serial) {
  Table &t = T();
  std::lock_guard<std::mutex> g(t.mtx);
  auto it = t.bySock.find(sock);
  // The match comes first because operator[] would insert a blank entry for a serial that has
  // already left.
  if (it != t.bySock.end() && it->second == serial) t.bySerial[serial].watched = true;
}

void AcceptedSockets::Leave(int sock) {
  Table &t = T();
  std::lock_guard<std::mutex> g(t.mtx);
  auto it = t.bySock.find(sock);
  if (it != t.bySock.end()) EraseLocked(t, it);
}

void AcceptedSockets::LeaveIfStill(int sock, uint64_t serial) {
  Table &t = T();
  std::lock_guard<std::mutex> g(t.mtx);
  auto it = t.bySock.find(sock);
  // If socket 7 had serial 3, closed, and was admitted again with serial 4, a late call with (7,
  // 3) changes nothing.
  if (it != t.bySock.end() && it->second == serial) EraseLocked(t, it);
}

bool AcceptedSockets::Lookup(int sock, Entry *out) {
  Table &t = T();
  std::lock_guard<std::mutex> g(t.mtx);
  auto it = t.bySock.find(sock);
  if (it == t.bySock.end()) return false;
  *out = t.bySerial[it->second];
  return true;
}

int AcceptedSockets::CountFor(uint32_t peerIp) {
  Table &t = T();
  std::lock_guard<std::mutex> g(t.mtx);
  auto p = t.byPeer.find(peerIp);
  return p == t.byPeer.end() ? 0 : int(p->second.size());
}

int AcceptedSockets::Count() {
  Table &t = T();
  std::lock_guard<std::mutex> g(t.mtx);
  return int(t.bySerial.size());
}

bool AcceptedSockets::Oldest(uint32_t peerIp, bool perPeer, int except, Entry *out,
                             bool (*take)(const Entry &)) {
  Table &t = T();
  std::lock_guard<std::mutex> g(t.mtx);
  int tried = 0;
  auto fits = [&](const Entry &e) {
    // Entries skipped here do not use up a try; only calls to take are counted.
    if (e.sock == except || !e.watched) return false;
    return !take || (tried++ < kOldestTried && take(e));
  };
  if (perPeer) {
    auto p = t.byPeer.find(peerIp);
    if (p == t.byPeer.end()) return false;
    // The set iterates in ascending serial order, so the first entry that fits is the oldest.
    for (uint64_t serial : p->second) {
      const Entry &e = t.bySerial[serial];
      if (fits(e)) {
        *out = e;
        return true;
      }
      if (tried >= kOldestTried) return false;
    }
    return false;
  }
  for (const auto &kv : t.bySerial) {
    if (fits(kv.second)) {
      *out = kv.second;
      return true;
    }
    if (tried >= kOldestTried) return false;
  }
  return false;
}

std::vector<AcceptedSockets::Entry> AcceptedSockets::AcceptedBy(uint64_t cutoffMs) {
  Table &t = T();
  std::vector<Entry> out;
  std::lock_guard<std::mutex> g(t.mtx);
  // Serials follow accept order, and so (nearly) the accept times: every
  // entry past the first later one is later too, give or take the moment
  // between reading the clock and taking the lock.
  for (const auto &kv : t.bySerial) {
    if (kv.second.acceptedMs > cutoffMs) break;
    if (kv.second.watched) out.push_back(kv.second);
  }
  return out;
}

bool AcceptedSockets::QueueOverLimit(int sock, uint64_t serial) {
  Table &t = T();
  std::lock_guard<std::mutex> g(t.mtx);
  t.overLimit.emplace_back(sock, serial);
  // Of three sockets queued in a row only the first gets true; the next true comes after
  // TakeOverLimit has emptied the queue.
  return t.overLimit.size() == 1;
}

std::vector<AcceptedSockets::Entry> AcceptedSockets::TakeOverLimit() {
  Table &t = T();
  std::vector<Entry> out;
  std::lock_guard<std::mutex> g(t.mtx);
  for (const auto &q : t.overLimit) {
    auto it = t.bySock.find(q.first);
    if (it == t.bySock.end() || it->second != q.second) continue;  // bound or closed since
    out.push_back(t.bySerial[it->second]);
  }
  t.overLimit.clear();
  return out;
}

}  // namespace fs
}  // namespace quor
