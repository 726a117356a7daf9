// Helpers of the test-cluster tests: a raw caller over the library's RPC
// client side, a watchdog that fails a hung test, and the address of a
// non-loopback interface.
#pragma once

#include <arpa/inet.h>
#include <ftw.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Message headers before the RPC layer's (its Server() hides a message class).
#include "fs/proto/protowrap.h"
#include "fs/rpc/rpcthr.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace testcluster {
namespace test {

constexpr uint32_t kLoopback = 0x7f000001;

// A binding of this process to ip:port; a cluster name makes it a binding of
// that cluster (secure when the cluster is), with tickets of `keyType`.
inline fs::RpcBinding *BindTo(uint32_t ip, uint16_t port, const char *cluster = nullptr,
                              int keyType = fs::ServerKey, bool secure = false) {
  return fs::RpcBinding::GetBindingTo(1, &ip, port, uint16_t(fs::ListenPort.load()), 0, false, cluster, keyType,
                                      false, secure);
}

// One call; the transport's result (0 when a reply was parsed into `resp`).
inline int Call(fs::RpcBinding *b, uint32_t program, uint32_t proc, const google::protobuf::MessageLite &req,
                google::protobuf::MessageLite *resp) {
  return fs::RpcThr::SendRequest(b, uint16_t(program), uint16_t(proc), &req, 0, nullptr, resp, 0, nullptr, nullptr,
                                 nullptr);
}

using Watchdog = testsupport::Watchdog;

// A fresh directory under $TMPDIR (or /tmp), removed with what it holds.
class TempDir {
 public:
  TempDir() {
    const char *tmp = getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/qtc-test-XXXXXX";
    std::vector<char> buf(t.begin(), t.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    if (!path_.empty())
      nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
             remove(p);
             return 0;
           }, 16,
           FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// The first IPv4 address of an interface that is up and not loopback, host
// order; 0 when there is none.
inline uint32_t NonLoopbackAddress() {
  ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs *i = ifs; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
    if ((a >> 24) != 127) found = a;
  }
  freeifaddrs(ifs);
  return found;
}

}  // namespace test
}  // namespace testcluster
}  // namespace quor
