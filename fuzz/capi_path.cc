// Fuzzes the C API's reading of paths and URIs: what a connect by path or
// "quorfs" URI would reach (without connecting), the path part of a path or
// URI, its cluster, its absolute form against the working directory, and
// the working directory itself with "$USERNAME" put in. The input is the
// text (cut at its first NUL).
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fs/client/fileclient/cc/libhdfs/api_support.h"
#include "fs/common/modules.h"

namespace api = quor::fs::hdfsapi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool quiet = [] {
    for (int m = 0; m < 52; ++m) quor::fs::SetModuleLevel(m, 0);
    return true;
  }();
  (void)quiet;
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
