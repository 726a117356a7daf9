// Fuzzes the readers of the settings file (core-site.xml) and the cluster
// configuration file (quor-clusters.conf): the C API's configuration reader
// over both, with lookups of what it read, and the library's own cluster
// file reader. Both files are written into a scratch installation
// directory for every input.
//
// Input: u16 settings length N (little-endian), N bytes of settings file,
// then the cluster file.
//
// Host names are resolved by a stand-in that knows numbers and "localhost"
// only: a fuzzed name must not become a DNS query.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fs/client/fileclient/cc/libhdfs/fcclusterconf.h"
#include "fs/common/clusterconf.h"
#include "fs/common/modules.h"
#include "fuzz/scratchdir.h"

extern "C" int getaddrinfo(const char *node, const char *, const struct addrinfo *, struct addrinfo **res) {
  in_addr a;
  if (!node || !res) return EAI_NONAME;
  if (strcmp(node, "localhost") == 0) {
    a.s_addr = htonl(0x7f000001);
  } else if (inet_pton(AF_INET, node, &a) != 1) {
    return EAI_NONAME;
  }
  auto *ai = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in)));
  if (!ai) return EAI_MEMORY;
  auto *sin = reinterpret_cast<sockaddr_in *>(ai + 1);
  sin->sin_family = AF_INET;
  sin->sin_addr = a;
  ai->ai_family = AF_INET;
  ai->ai_socktype = SOCK_STREAM;
  ai->ai_addrlen = sizeof(sockaddr_in);
  ai->ai_addr = reinterpret_cast<sockaddr *>(sin);
  *res = ai;
  return 0;
}

extern "C" void freeaddrinfo(struct addrinfo *res) {
  while (res) {
    addrinfo *next = res->ai_next;
    free(res);
    res = next;
  }
}

namespace {

struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/fuzz_conf_files.XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d) abort();
    home = d;
    quor::fuzz::RemoveAtExit(home);
    mkdir((home + "/conf").c_str(), 0700);
    mkdir((home + "/hadoop").c_str(), 0700);
    mkdir((home + "/hadoop/hadoop-0.20.2").c_str(), 0700);
    mkdir((home + "/hadoop/hadoop-0.20.2/conf").c_str(), 0700);
    settings = home + "/hadoop/hadoop-0.20.2/conf/core-site.xml";
    clusters = home + "/conf/quor-clusters.conf";
    for (int m = 0; m < 52; ++m) quor::fs::SetModuleLevel(m, 0);
  }
  std::string home, settings, clusters;
};

bool WriteAll(const std::string &path, const uint8_t *data, size_t n) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = n == 0 || fwrite(data, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Scratch scratch;
  if (size < 2) return 0;
  size_t n = size_t(data[0]) | size_t(data[1]) << 8;
  data += 2;
  size -= 2;
  if (n > size) n = size;
  if (!WriteAll(scratch.settings, data, n) || !WriteAll(scratch.clusters, data + n, size - n)) return 0;

  {
    quor::fs::FCClusterConfParser reader(scratch.home.c_str());
    const char *def = reader.GetDefaultClusterName();
    if (def) (void)reader.LookupCluster(def);
    (void)reader.LookupCluster("127.0.0.1", 7222);
    for (quor::fs::FCClusterConfEntry *e : {reader.GetDefaultClusterEntry(), reader.LookupCluster("my.cluster.com")}) {
      if (!e) continue;
      uint64_t *ipPorts = nullptr;
      int k = reader.GetClusterHostPorts(e, &ipPorts);
      if (k < 0 || (k > 0 && !ipPorts)) abort();
      delete[] ipPorts;
    }
    if (reader.tableMappingRules) delete[] reader.tableMappingRules->getTablePath("t1");
  }
  {
    quor::fs::ClusterConfParser parser(scratch.clusters.c_str());
    while (quor::fs::ClusterConfEntry *e = parser.GetNextEntry()) {
      for (const quor::fs::CLDBHost *h : e->GetHosts())
        if (h->GetNumIps() < 0 || h->GetNumIps() > quor::fs::CLDBHost::MaxIps) abort();
    }
  }
  return 0;
}
