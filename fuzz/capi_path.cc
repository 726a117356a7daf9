// Fuzzes the C API's reading of paths and URIs: what a connect by path or
// "quorfs" URI would reach (without connecting), the path part of a path or
// URI, its cluster, its absolute form against the working directory, the
// working directory itself with "$USERNAME" put in, and the check that a
// URI's host names the connected cluster (with a client of the fuzz
// cluster, connected through the C API). The input is the text (cut at its
// first NUL).
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/common/clusterconf.h"
#include "fs/common/modules.h"
#include "fuzz/clientfuzz.h"

namespace api = quor::fs::hdfsapi;

namespace {

// A client of the fuzz cluster made by a C API connect, so the current
// configuration names that cluster, and the cluster directory's port.
struct Connected {
  quor::fs::QuorClient *client = nullptr;
  unsigned long port = 0;
};

const Connected &Connect() {
  static Connected *c = [] {
    quor::fuzz::FuzzCluster &fc = quor::fuzz::FuzzCluster::Get();
    setenv("QUOR_HOME", fc.cluster().Home().c_str(), 1);
    Connected *out = new Connected();
    out->client = api::connectCluster("default", 0, false);
    std::string hp = fc.cluster().CldbHostPorts()[0];
    out->port = strtoul(hp.c_str() + hp.find(':') + 1, nullptr, 10);
    if (!out->client || out->port == 0) {
      fprintf(stderr, "capi_path: no client of the fuzz cluster\n");
      abort();
    }
    return out;
  }();
  return *c;
}

// A URI the check lets through names this cluster: "default", its name or
// its cluster-directory address as the host, on no port or that address's
// port; user information never passes.
void CheckAuthority(const char *uri) {
  const Connected &c = Connect();
  int rc = api::CheckUriAuthority(c.client, uri);
  if (rc != 0 && rc != EINVAL) abort();
  if (strncasecmp(uri, "quorfs://", 9) != 0) {
    if (rc != 0) abort();  // not a URI with a host: nothing to check
    return;
  }
  if (rc != 0) return;
  const char *start = uri + 9;
  const char *end = strchr(start, '/');
  std::string authority(start, end ? size_t(end - start) : strlen(start));
  if (authority.empty()) return;
  if (authority.find('@') != std::string::npos) abort();
  std::string host = authority;
  unsigned long port = 0;
  size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    host = authority.substr(0, colon);
    std::string digits = authority.substr(colon + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) abort();
    port = digits.empty() ? 0 : strtoul(digits.c_str(), nullptr, 10);
  }
  uint32_t ip = 0;
  bool named = strcasecmp(host.c_str(), "default") == 0 || strcasecmp(host.c_str(), "testcluster") == 0;
  bool addressed = quor::fs::ConvertIP(host.c_str(), &ip) && ip == 0x7f000001u;
  if (!named && !addressed) abort();
  if (port != 0 && port != c.port) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    for (int m = 0; m < 52; ++m) quor::fs::SetModuleLevel(m, 0);
    return true;
  }();
  (void)quiet;
  (void)Connect();
  // An exact-size copy, so a read past the text's end shows.
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));
  std::unique_ptr<char[]> uri(new char[text.size() + 1]);
  std::memcpy(uri.get(), text.c_str(), text.size() + 1);
  const char *end = uri.get() + text.size();

  std::string host;
  tPort port = 0;
  const char *clusterPath = nullptr;
  if (uri[0] != '\0' && api::ParseConnectTarget(uri.get(), &host, &port, &clusterPath)) {
    if (host.empty()) {
      // Inside the text, or empty for a URI too short to hold a path.
      if (!clusterPath || ((clusterPath < uri.get() || clusterPath > end) && *clusterPath != '\0')) abort();
      if (strncmp(clusterPath, "/quor/", 6) == 0) free(api::parseClusterName(clusterPath));
    } else if (port == 0) {
      abort();
    }
  }

  const char *parsed = api::parsePath(uri.get());
  if (parsed && (parsed < uri.get() || parsed > end)) abort();
  if (parsed && *parsed) {
    std::string abs;
    if (api::ResolvePath(parsed, &abs) == 0 && abs.size() >= api::kPathBuf) abort();
  }
  CheckAuthority(uri.get());
  // Only names under "/quor/" are read without a configuration.
  if (strncmp(uri.get(), "/quor/", 6) == 0) free(api::parseClusterName(uri.get()));

  if (api::setWorkingDirectory(uri.get()) == 0) {
    if (api::GetWorkingDirectory().size() >= api::kPathBuf) abort();
    std::string abs;
    (void)api::ResolvePath("x/y", &abs);
  }
  // Back to where every input starts.
  if (api::setWorkingDirectory("/") != 0) abort();
  return 0;
}
