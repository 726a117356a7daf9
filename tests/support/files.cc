/*
 * Reads whole files, walks directories and looks up an IPv4 address from the interface list,
 * giving an empty result or 0 on failure.
 */
#include "tests/support/files.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace quor {
namespace testsupport {

std::string ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void ListFiles(const std::string &dir, std::vector<std::string> *files) {
  DIR *d = opendir(dir.c_str());
  if (!d) return;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st;
    // lstat reports a link as a link, neither directory nor regular file, so links are skipped and
    // cannot lead the recursion in circles.
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) ListFiles(p, files);
    else if (S_ISREG(st.st_mode)) files->push_back(p);
  }
  closedir(d);
}

uint32_t NonLoopbackIp() {
  ifaddrs *ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs *i = ifs; i && !found; i = i->ifa_next) {
    // The null check comes first because an interface may have no address.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
        (i->ifa_flags & IFF_LOOPBACK))
      continue;
    uint32_t a = ntohl(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr);
    if ((a >> 24) != 127) found = a;
  }
  freeifaddrs(ifs);
  return found;
}

std::string NonLoopbackAddress() {
  uint32_t ip = NonLoopbackIp();
  if (!ip) return "";
  in_addr a;
  a.s_addr = htonl(ip);
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, text, sizeof text) ? text : "";
}

}  // namespace testsupport
}  // namespace quor
