// The C API's configuration reader: settings file, cluster file, entries.
#include "fs/client/fileclient/cc/libhdfs/fcclusterconf.h"

#include <tinyxml.h>
#include <uriparser/Uri.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clientsetup.h"
#include "fs/common/clusteroptions.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_LIBHDFS_FCCLUSTERCONF_CC;
constexpr uint8_t kMod = Module::LibHdfsFCClusterConf;

// The copy comes from new[], so it must be given back with delete[] and not free. It is null when
// memory runs out, and the text must not be null because strlen runs first.
char *CopyString(const char *s) {
  size_t n = strlen(s);
  char *c = new (std::nothrow) char[n + 1];
  if (c) memcpy(c, s, n + 1);
  return c;
}

bool IsTrue(const char *v) { return v && strcasecmp(v, "true") == 0; }
bool IsFalse(const char *v) { return v && strcasecmp(v, "false") == 0; }
}  // namespace

// 18 is octal 022. The value is static and so shared by all readers: a reader whose settings give
// no umask leaves in place what an earlier reader stored.
std::atomic<int> FCClusterConfParser::globalUmask{18};

// strtoll stops at the first character that is not a digit, so "64k" gives 64 and "abc" gives 0.
// Callers act only on values above 0 or in a range, so unreadable text counts as no setting.
int64_t ConfNumber(const char *text) {
  if (!text) return 0;
  return strtoll(text, nullptr, 10);
}

// A leading zero selects octal: "022" and "18" both give 18. Blanks are skipped first so that the
// test sees the first digit and not a space.
int64_t ConfUmask(const char *text) {
  if (!text) return 0;
  const char *p = text;
  while (*p == ' ' || *p == '\t') ++p;
  return strtoll(p, nullptr, *p == '0' ? 8 : 10);
}

// ---- mapping rules ---------------------------------------------------------------

QuorTableMappingRules::QuorTableMappingRules(const char *mappingRulesValue, size_t valLen) {
  // The rules keep pointers into this buffer (glob, uri and defaultTablePath), which strtok_r and
  // the colon cut below split in place. It must therefore live as long as the object and must not
  // be changed after the loop.
  namespaceMappingsValue.reset(new char[valLen + 1]);
  memcpy(namespaceMappingsValue.get(), mappingRulesValue, valLen);
  namespaceMappingsValue[valLen] = '\0';
  char *save = nullptr;
  for (char *piece = strtok_r(namespaceMappingsValue.get(), ",", &save); piece;
       piece = strtok_r(nullptr, ",", &save)) {
    char *colon = strchr(piece, ':');
    // Exactly one colon with text after it is accepted: "a:/t/x" is a rule, while "a", "a:" and
    // "a:b:c" are skipped without ending the loop.
    if (!colon || strchr(colon + 1, ':') || colon[1] == '\0') continue;  // no path, or too many ':'
    *colon = '\0';
    const char *glob = piece, *uri = colon + 1;
    // A lone "*" is not a valid extended expression to compile, so it is kept apart as the
    // fallback path. When it occurs twice, the later one wins.
    if (strcmp(glob, "*") == 0) {
      hasDefaultTablePath = true;
      defaultTablePath = uri;
      continue;
    }
    bool dup = false;
    for (Rule *r : rules) {
      // The new pattern's text is matched against the earlier patterns as if it were a table name.
      // After "t.*:/a", the rule "t1:/b" is dropped, since getTablePath would stop at the first
      // rule for t1 anyway.
      if (regexec(&r->pattern, glob, 0, nullptr, 0) == 0) {
        GTRACE_ERROR(kFile, kMod, "Duplicate mapping %s found, ignoring. Original rule '%s:%s'", glob, r->glob,
                     r->uri);
        dup = true;
        break;
      }
    }
    if (dup) continue;
    std::unique_ptr<Rule> rule(new Rule());
    // A pattern that fails to compile never reaches the rules list, so the destructor calls
    // regfree only on compiled ones; the unique_ptr frees the rest.
    if (regcomp(&rule->pattern, glob, REG_EXTENDED | REG_NOSUB) != 0) {
      GTRACE_ERROR(kFile, kMod, "Error compiling regeular expression for %s", glob);
      continue;
    }
    rule->glob = glob;
    rule->uri = uri;
    rules.push_back(rule.release());
  }
}

QuorTableMappingRules::~QuorTableMappingRules() {
  for (Rule *r : rules) {
    regfree(&r->pattern);
    delete r;
  }
}

void QuorTableMappingRules::dumpAllRules() const {
  for (const Rule *r : rules) GTRACE_DEBUG(kFile, kMod, "MappingRule: %s:%s", r->glob, r->uri);
}

// The first matching rule in configuration order decides. A rule path ending in a slash is a
// directory and gets the table name appended ("/t/" and "users" give "/t/users"), while any other
// is the whole answer ("/t/x" stays "/t/x"). The fallback path always gets the name appended, with
// a slash put in if needed. Null means no rule and no fallback; otherwise the caller owns the
// new[] copy.
char *QuorTableMappingRules::getTablePath(const char *tableName) const {
  if (!tableName) return nullptr;
  std::string out;
  bool found = false;
  for (const Rule *r : rules) {
    if (regexec(&r->pattern, tableName, 0, nullptr, 0) == 0) {
      size_t n = strlen(r->uri);
      out = (n > 0 && r->uri[n - 1] == '/') ? std::string(r->uri) + tableName : std::string(r->uri);
      found = true;
      break;
    }
  }
  if (!found) {
    if (!hasDefaultTablePath) return nullptr;
    size_t n = strlen(defaultTablePath);
    out = defaultTablePath;
    if (n == 0 || defaultTablePath[n - 1] != '/') out += '/';
    out += tableName;
  }
  return CopyString(out.c_str());
}

// ---- the reader -----------------------------------------------------------------

FCClusterConfParser::FCClusterConfParser() {
  const char *home = getenv("QUOR_HOME");
  Read(home ? home : "/opt/quor/");
}

FCClusterConfParser::FCClusterConfParser(const char *home) { Read(home ? home : "/opt/quor/"); }

FCClusterConfParser::~FCClusterConfParser() = default;

// Defaults are filled in first because ApplySetting changes only the values that a setting names
// and accepts.
void FCClusterConfParser::Read(const char *home) {
  QuorClient::InitTracing();
  clientInitParams.reset(new QuorClientInitParams());
  QuorClientInitParams &p = *clientInitParams;
  p.aggregateWrites = true;
  p.memPoolSize = 2560;
  p.numWriters = 8;
  p.readBuffering = true;
  p.spoofedGroup.reset(CopyString("root"));
  p.spoofedUser.reset(CopyString("root"));

  // An installation directory too long for the path buffers reads as one
  // without files: no settings and no cluster file.
  char settings[kPathBuf], clusters[kPathBuf];
  int n1 = snprintf(settings, sizeof(settings), "%s%s", home, "/hadoop/hadoop-0.20.2/conf/core-site.xml");
  int n2 = snprintf(clusters, sizeof(clusters), "%s%s", home, "/conf/quor-clusters.conf");
  if (n1 < 0 || size_t(n1) >= sizeof(settings) || n2 < 0 || size_t(n2) >= sizeof(clusters)) {
    GTRACE_ERROR(kFile, kMod, "installation directory path too long (%zu bytes)", strlen(home));
    clusterFilePath = std::string(home) + "/conf/quor-clusters.conf";
    clusterFileError = ENAMETOOLONG;
    return;
  }
  // The settings must be read before the cluster file: an entry made by fs.default.name then
  // stands first in the table, which is what GetDefaultClusterEntry returns.
  ReadSettings(settings);
  ReadClusterFile(clusters);
}

void FCClusterConfParser::ReadSettings(const char *path) {
  coreSiteXml.reset(new TiXmlDocument(path));
  if (!coreSiteXml->LoadFile()) return;  // missing or not XML: defaults
  TiXmlElement *root = coreSiteXml->FirstChildElement();
  if (!root) return;
  // Each child of the root is taken whatever its element name, as long as it has a non-empty name
  // child. Settings are applied in document order, which matters for the keys that look at earlier
  // ones.
  for (TiXmlElement *prop = root->FirstChildElement(); prop; prop = prop->NextSiblingElement()) {
    TiXmlElement *nameEl = prop->FirstChildElement("name");
    if (!nameEl || !nameEl->FirstChild()) continue;
    const char *key = nameEl->FirstChild()->Value();
    if (!key || !*key) continue;
    const char *value = nullptr;
    TiXmlElement *valueEl = prop->FirstChildElement("value");
    if (valueEl && valueEl->FirstChild()) value = valueEl->FirstChild()->Value();
    // An empty value becomes null, so ApplySetting has a single form for a key without a value.
    if (value && !*value) value = nullptr;
    ApplySetting(key, value);
  }
}

void FCClusterConfParser::ApplySetting(const char *key, const char *value) {
  QuorClientInitParams &p = *clientInitParams;
  if (strcasecmp(key, "fs.default.name") == 0) {
    // The result is dropped on purpose of going on: a URI that cannot be used adds no cluster, and
    // the remaining settings are still applied.
    if (value) ParseURI(value);
  } else if (strcasecmp(key, "fs.quor.disable.namecache") == 0) {
    if (IsTrue(value)) disableNameCache = true;
  } else if (strcasecmp(key, "fs.quor.aggregate.writes") == 0) {
    if (IsFalse(value)) p.aggregateWrites = false;
  } else if (strcasecmp(key, "fs.quor.threads") == 0) {
    // Without a value the count becomes 32, but only if an earlier property already turned write
    // aggregation off; placed before that property, it leaves the default of 8.
    if (value) {
      int64_t v = ConfNumber(value);
      if (v > 0) p.numWriters = int32_t(v);
    } else if (!p.aggregateWrites) {
      p.numWriters = 32;
    }
  } else if (strcasecmp(key, "fs.quor.shmpool.size") == 0) {
    int64_t v = ConfNumber(value);
    if (v > 0) p.memPoolSize = int32_t(v);
  } else if (strcasecmp(key, "fs.quor.rpc.timeout") == 0) {
    // The values hdfsSetRpcTimeout takes; any other would be dropped later
    // without a word.
    int64_t v = ConfNumber(value);
    if (v >= kMinRpcTimeoutSeconds && v <= kMaxRpcTimeoutSeconds) {
      p.rpcTimeout = int32_t(v);
    } else {
      GTRACE_WARN(kFile, kMod, "fs.quor.rpc.timeout %s refused: 30 to 904 seconds are taken, the default is 300",
                  value ? value : "(no value)");
    }
  } else if (strcasecmp(key, "fs.quor.trace") == 0) {
    p.allTrace.reset(CopyString(value ? value : ""));
    QuorClient::SetTracing(p.allTrace.get());
  } else if (strcasecmp(key, "fs.quor.io.remoteonly") == 0) {
    if (IsTrue(value)) p.disableLocalIO = true;
  } else if (strcasecmp(key, "fs.quor.readbuffering") == 0) {
    if (IsFalse(value)) p.readBuffering = false;
  } else if (strcasecmp(key, "fs.quor.block.size") == 0) {
    int64_t v = ConfNumber(value);
    if (v > 0) {
      chunkSize = uint64_t(v);
      chunkSizePresentInConf = true;
    }
  } else if (strcasecmp(key, "dfs.block.size") == 0) {
    int64_t v = ConfNumber(value);
    // This key only fills a gap, while fs.quor.block.size overwrites, so the latter wins in either
    // order. Of two dfs.block.size settings the first one counts.
    if (v > 0 && !chunkSizePresentInConf) {
      chunkSize = uint64_t(v);
      chunkSizePresentInConf = true;
    }
  } else if (strcasecmp(key, "dfs.umaskmode") == 0 || strcasecmp(key, "dfs.umask") == 0) {
    // dfs.umask is the weaker key: it is ignored once a umask was taken, while dfs.umaskmode
    // replaces an earlier one. The result is the same whichever comes first.
    bool weak = strcasecmp(key, "dfs.umask") == 0;
    int64_t v = ConfUmask(value);
    if (v > 0 && !(weak && umaskPresentInConf)) {
      globalUmask.store(int(v));
      umaskPresentInConf = true;
    }
  } else if (strcasecmp(key, "fs.quor.working.dir") == 0) {
    if (value) workingDir.reset(CopyString(value));
  } else if (strcasecmp(key, "fs.quor.slowops.threshold") == 0) {
    int64_t v = ConfNumber(value);
    if (v > 0) p.slowOpsThreshold = int32_t(v);
  } else if (strcasecmp(key, "hbase.mappingrule.impl") == 0) {
    useQuorTableMappingRules = value && strcasecmp(value, "com.quor.fs.QuorTableMappingRules") == 0;
  } else if (strcasecmp(key, "hbase.available") == 0) {
    hbaseAvailable = IsTrue(value);
  } else if (strcasecmp(key, "hbase.table.namespace.mappings") == 0) {
    // The implementation key must come earlier in the document. Otherwise the mappings are
    // ignored, and rules taken from an earlier property are dropped as well.
    if (useQuorTableMappingRules && value) {
      tableMappingRules.reset(new QuorTableMappingRules(value, strlen(value)));
      tableMappingRules->dumpAllRules();
    } else {
      tableMappingRules.reset();
    }
  }
}

// Returns 0 or EINVAL. A URI without a host part gives 0 and adds nothing, whereas a host part of
// zero length is EINVAL.
int FCClusterConfParser::ParseURI(const char *text) {
  UriParserStateA state;
  UriUriA uri;
  state.uri = &uri;
  if (uriParseUriA(&state, text) != URI_SUCCESS) {
    uriFreeUriMembersA(&uri);
    return EINVAL;
  }
  int rc = 0;
  size_t schemeLen = uri.scheme.first ? size_t(uri.scheme.afterLast - uri.scheme.first) : 0;
  if (schemeLen < 6 || strncasecmp(uri.scheme.first, "quorfs", 6) != 0) {
    rc = EINVAL;
  } else if (uri.hostText.first) {
    // The parser's ranges point into the text and have no terminating null, so host and port are
    // copied into strings before being used as C strings.
    std::string host(uri.hostText.first, uri.hostText.afterLast);
    if (host.empty()) {
      rc = EINVAL;
    } else {
      long port = 0;
      if (uri.portText.first) port = strtol(std::string(uri.portText.first, uri.portText.afterLast).c_str(), nullptr, 10);
      AddCluster(host.c_str(), port > 0 ? int(port) : kDefaultPort);
    }
  }
  uriFreeUriMembersA(&uri);
  return rc;
}

void FCClusterConfParser::ReadClusterFile(const char *path) {
  clusterFilePath = path;
  FILE *fp = fopen(path, "r");
  if (!fp) {
    // errno is saved at once, before the trace calls below can change it.
    clusterFileError = errno;
    if (errno == ENOENT) {
      GTRACE_WARN(kFile, kMod, "File %s not found", path);
    } else {
      GTRACE_ERROR(kFile, kMod, "error opening %s, err: %s", path, strerror(errno));
    }
    return;
  }
  // GetNextEntry skips rejected lines itself, so null here means the end of the file and a bad
  // line does not hide the ones after it.
  while (GetNextEntry(fp)) {
  }
  // The local host goes in last, so it is the default cluster only when neither the settings nor
  // the file gave an entry. It is not added when the file cannot be opened.
  AddCluster("127.0.0.1", kDefaultPort);
  initSuccess = true;
  fclose(fp);
}

FCClusterConfEntry *FCClusterConfParser::GetNextEntry(FILE *confFp_) {
  char buf[kPathBuf];
  while (fgets(buf, sizeof(buf), confFp_)) {
    size_t len = strlen(buf);
    // A last line without a newline also lacks this mark, which is why feof is checked too. For an
    // overlong line, the part already in the buffer is still parsed.
    bool whole = len > 0 && buf[len - 1] == '\n';
    if (!whole && !feof(confFp_)) {
      // A line past 4095 characters: its rest is dropped, not read as a line.
      int c;
      while ((c = fgetc(confFp_)) != EOF && c != '\n') {
      }
    }
    char *p = buf;
    while (*p == ' ') ++p;
    if (*p == '#') continue;
    len = strlen(p);
    if (len > 0 && p[len - 1] == '\n') p[--len] = '\0';
    if (len == 0) continue;
    FCClusterConfEntry *e = ParseAndAddCluster(p, true);
    if (e) return e;
  }
  return nullptr;
}

// Takes a line such as "c1 k=v h1:7000 h2:7000": the first word is the name, words with "=" are
// options, the others are hosts. Null means no name, a refused option, no usable host or no
// memory, and only the last sets errno here. The caller's line stays whole because strtok_r cuts
// the entry's own copy.
FCClusterConfEntry *FCClusterConfParser::ParseAndAddCluster(char *line, bool fromClusterFile) {
  std::unique_ptr<FCClusterConfEntry> e(new (std::nothrow) FCClusterConfEntry());
  size_t n = strlen(line);
  char *copy = e ? new (std::nothrow) char[n + 1] : nullptr;
  if (!copy) {
    errno = ENOMEM;
    return nullptr;
  }
  memcpy(copy, line, n + 1);
  e->line_.reset(copy);
  e->fromClusterFile_ = fromClusterFile;
  char *save = nullptr;
  char *tok = strtok_r(copy, " ", &save);
  if (!tok) return nullptr;
  e->name_.reset(CopyString(tok));
  if (!e->name_) {
    errno = ENOMEM;
    return nullptr;
  }
  while ((tok = strtok_r(nullptr, " ", &save)) != nullptr) {
    if (strchr(tok, '=')) {
      if (ParseClusterOptions(e->name(), tok) != 0) return nullptr;
      continue;
    }
    // Surplus hosts are passed over rather than ending the loop, so options that follow them are
    // still read.
    if (int(e->vec_.size()) >= kMaxHostSpecs) continue;
    std::unique_ptr<CLDBHost> h(new CLDBHost(tok));
    // Every kept host has at least one address, which GetClusterHostPorts relies on when it takes
    // address 0.
    if (h->GetNumIps() < 1) continue;
    // vec_ borrows the pointer and store_ owns the host, so both must change together, and the
    // pointer has to be taken before the move.
    e->vec_.push_back(h.get());
    e->store_.push_back(std::move(h));
  }
  if (e->vec_.empty()) return nullptr;
  SetClusterConfParsingDone();
  std::lock_guard<std::mutex> g(clusterTableMutex);
  // The table holds owning pointers, so growing it moves those and not the entries. A returned
  // entry pointer stays good after the lock is released, for as long as the entry is in the table.
  clusterTable.push_back(std::move(e));
  return clusterTable.back().get();
}

// Builds a cluster line whose name is its only host: "nn" and 7000 give "nn:7000 nn:7000". A host
// too long for the buffer gives null instead of a shortened name. Existing entries are not
// checked, so a repeated call adds a second one, and lookups by name find the first.
FCClusterConfEntry *FCClusterConfParser::AddCluster(const char *host, int port) {
  if (!host || !*host) return nullptr;
  char line[1024];
  int n = snprintf(line, sizeof(line), "%s:%d %s:%d", host, port, host, port);
  if (n < 0 || size_t(n) >= sizeof(line)) return nullptr;
  return ParseAndAddCluster(line, false);
}

FCClusterConfEntry *FCClusterConfParser::LookupCluster(const char *cluster) {
  if (!cluster || !*cluster) return nullptr;
  std::lock_guard<std::mutex> g(clusterTableMutex);
  for (auto &e : clusterTable) {
    if (strcasecmp(e->name(), cluster) == 0) return e.get();
  }
  return nullptr;
}

namespace {
// A spec matches by its name, or by any address when `host` is a dotted quad
// (`dotted`, `ip`); port 0 matches any port.
bool SpecMatches(const CLDBHost *h, const char *host, bool dotted, uint32_t ip, uint16_t tport) {
  if (tport != 0 && tport != h->GetPort()) return false;
  if (h->GetHost() && strcasecmp(h->GetHost(), host) == 0) return true;
  if (dotted) {
    for (int i = 0; i < h->GetNumIps(); ++i) {
      if (h->GetIp(i) == ip) return true;
    }
  }
  return false;
}
}  // namespace

// The first entry in table order wins, so for a host also listed in the cluster file, the entry
// made from fs.default.name is found before it.
FCClusterConfEntry *FCClusterConfParser::LookupCluster(const char *host, uint16_t tport) {
  if (!host || !*host) return nullptr;
  uint32_t ip = 0;
  bool dotted = ConvertIP(host, &ip);
  std::lock_guard<std::mutex> g(clusterTableMutex);
  for (auto &e : clusterTable) {
    for (CLDBHost *h : e->vec_) {
      if (SpecMatches(h, host, dotted, ip, tport)) return e.get();
    }
  }
  return nullptr;
}

// Goes on past an entry of the right name that lacks the host, because several entries may carry
// the same name.
bool FCClusterConfParser::ClusterHasHost(const char *cluster, const char *host, uint16_t tport) {
  if (!cluster || !*cluster || !host || !*host) return false;
  uint32_t ip = 0;
  bool dotted = ConvertIP(host, &ip);
  std::lock_guard<std::mutex> g(clusterTableMutex);
  for (auto &e : clusterTable) {
    if (!e->name() || strcasecmp(e->name(), cluster) != 0) continue;
    for (CLDBHost *h : e->vec_) {
      if (SpecMatches(h, host, dotted, ip, tport)) return true;
    }
  }
  return false;
}

FCClusterConfEntry *FCClusterConfParser::GetDefaultClusterEntry() {
  std::lock_guard<std::mutex> g(clusterTableMutex);
  return clusterTable.empty() ? nullptr : clusterTable.front().get();
}

const char *FCClusterConfParser::GetDefaultClusterName() {
  FCClusterConfEntry *e = GetDefaultClusterEntry();
  return e ? e->name() : nullptr;
}

// Each element packs a host's first address into the upper 32 bits and its port into the lower:
// 0x0A000001 with port 7000 gives 0x0A00000100001B58. A null ipPorts only asks for the count. The
// caller owns the new[] array. On a null entry or lack of memory the result is 0 and *ipPorts is
// not written.
int FCClusterConfParser::GetClusterHostPorts(const FCClusterConfEntry *cce, uint64_t **ipPorts) {
  if (!cce) return 0;
  int n = int(cce->vec_.size());
  if (ipPorts) {
    uint64_t *a = new (std::nothrow) uint64_t[n > 0 ? n : 1];
    if (!a) {
      errno = ENOMEM;
      return 0;
    }
    for (int i = 0; i < n; ++i) {
      const CLDBHost *h = cce->vec_[size_t(i)];
      // The address is widened before the shift, since shifting a 32-bit value by 32 is undefined.
      a[i] = uint64_t(h->GetIp(0)) << 32 | uint32_t(h->GetPort());
    }
    *ipPorts = a;
  }
  return n;
}

// A null client is ignored, so this call cannot clear one already set. The table's mutex also
// guards client_, which pairs this with GetEntryClient.
void FCClusterConfParser::SetClient(FCClusterConfEntry *cce, QuorClient *clnt) {
  if (!cce || !clnt) return;
  std::lock_guard<std::mutex> g(clusterTableMutex);
  cce->client_ = clnt;
}

QuorClient *FCClusterConfParser::GetEntryClient(FCClusterConfEntry *cce) {
  if (!cce) return nullptr;
  std::lock_guard<std::mutex> g(clusterTableMutex);
  return cce->client_;
}

// Counts the entries made for fs.default.name and the local host too, not just those of the
// cluster file.
size_t FCClusterConfParser::numEntries() {
  std::lock_guard<std::mutex> g(clusterTableMutex);
  return clusterTable.size();
}

}  // namespace fs
}  // namespace quor
