#include "testcluster/peeruid.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace quor {
namespace testcluster {

namespace {

std::atomic<uint64_t> tableReads{0};

// Time-wait sockets and half-open requests carry no owner (the kernel shows
// root for them); a listener is no connection's end.
bool NamesAUser(unsigned state) {
  return state != TCP_TIME_WAIT && state != TCP_LISTEN && state != TCP_SYN_RECV && state != 12 /* NEW_SYN_RECV */;
}

enum class Lookup { Found, Absent, Unavailable };

// The kernel's own lookup of the socket whose local end is `local` and
// remote end `remote`.
Lookup DiagLookup(const sockaddr_in &local, const sockaddr_in &remote, uint32_t *uid) {
  int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return Lookup::Unavailable;
  struct {
    nlmsghdr hdr;
    inet_diag_req_v2 req;
  } msg;
  memset(&msg, 0, sizeof msg);
  msg.hdr.nlmsg_len = sizeof msg;
  msg.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.hdr.nlmsg_flags = NLM_F_REQUEST;
  msg.hdr.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = local.sin_port;
  msg.req.id.idiag_dport = remote.sin_port;
  msg.req.id.idiag_src[0] = local.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = remote.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  Lookup result = Lookup::Unavailable;
  alignas(nlmsghdr) char buf[1024];
  ssize_t n = -1;
  // The kernel answers while it takes the request in: nothing to wait for.
  if (sendto(nl, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) == ssize_t(sizeof msg))
    n = recv(nl, buf, sizeof buf, MSG_DONTWAIT);
  close(nl);
  if (n < ssize_t(sizeof(nlmsghdr))) return result;
  const nlmsghdr *h = reinterpret_cast<const nlmsghdr *>(buf);
  if (!NLMSG_OK(h, size_t(n))) return result;
  if (h->nlmsg_type == NLMSG_ERROR) {
    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
      int err = -static_cast<const nlmsgerr *>(NLMSG_DATA(h))->error;
      if (err == ENOENT) result = Lookup::Absent;
    }
    return result;
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return result;
  const inet_diag_msg *d = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
  // Only the very socket asked for: no listener or other socket in its place.
  if (d->idiag_family != AF_INET || d->id.idiag_sport != local.sin_port || d->id.idiag_dport != remote.sin_port ||
      d->id.idiag_src[0] != local.sin_addr.s_addr || d->id.idiag_dst[0] != remote.sin_addr.s_addr ||
      !NamesAUser(d->idiag_state))
    return Lookup::Absent;
  *uid = d->idiag_uid;
  return Lookup::Found;
}

// The same from the whole table, which prints addresses as the raw 32-bit
// value.
bool TableLookup(const sockaddr_in &local, const sockaddr_in &remote, uint32_t *uid) {
  char want[64];
  snprintf(want, sizeof want, "%08X:%04X %08X:%04X", unsigned(local.sin_addr.s_addr), unsigned(ntohs(local.sin_port)),
           unsigned(remote.sin_addr.s_addr), unsigned(ntohs(remote.sin_port)));
  FILE *f = fopen("/proc/net/tcp", "r");
  if (!f) return false;
  tableReads.fetch_add(1, std::memory_order_relaxed);
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    char l[64], r[64];
    unsigned state = 0, u = 0;
    if (sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %u", l, r, &state, &u) != 4) continue;
    if ((std::string(l) + " " + r) == want && NamesAUser(state)) {
      *uid = u;
      found = true;
    }
  }
  fclose(f);
  return found;
}

}  // namespace

bool PeerSocketUid(int fd, uint32_t *uid) {
  sockaddr_in peer = {}, self = {};
  socklen_t pl = sizeof peer, sl = sizeof self;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&self), &sl) != 0 || peer.sin_family != AF_INET ||
      self.sin_family != AF_INET)
    return false;
  // Remembered per socket (its inode names it while it is open) and peer port.
  struct stat st = {};
  if (fstat(fd, &st) != 0) return false;
  static std::mutex cacheMu;
  static auto *cache = new std::map<std::pair<uint64_t, uint32_t>, uint32_t>();  // lives as long as the process
  const auto key = std::make_pair(uint64_t(st.st_ino), uint32_t(peer.sin_addr.s_addr) ^ (uint32_t(peer.sin_port) << 16));
  {
    std::lock_guard<std::mutex> g(cacheMu);
    auto it = cache->find(key);
    if (it != cache->end()) {
      *uid = it->second;
      return true;
    }
  }
  // The peer's socket is the one whose local end is our peer and whose
  // remote end is us.
  bool found = false;
  switch (DiagLookup(peer, self, uid)) {
    case Lookup::Found:
      found = true;
      break;
    case Lookup::Absent:
      break;
    case Lookup::Unavailable:
      found = TableLookup(peer, self, uid);
      break;
  }
  if (found) {
    std::lock_guard<std::mutex> g(cacheMu);
    if (cache->size() >= 4096) cache->clear();
    (*cache)[key] = *uid;
  }
  return found;
}

uint64_t PeerSocketTableReads() { return tableReads.load(std::memory_order_relaxed); }

}  // namespace testcluster
}  // namespace quor
