// The configuration of the C file-system API: the settings file
// (hadoop/hadoop-0.20.2/conf/core-site.xml under QUOR_HOME) read into the
// client's start-up parameters and the C API's own settings, and the
// cluster configuration file (conf/quor-clusters.conf) read into cluster
// entries, with a local entry appended.
#pragma once

#include <regex.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/clientparams.h"
#include "fs/common/clusterconf.h"

class TiXmlDocument;

namespace quor {
namespace fs {

class QuorClient;

// One cluster: its name and up to 12 cluster-directory host specs.
// Ownership: the reader owns its entries; the host specs point into the
// entry's own copy of its line. The client is not owned (the C API's client
// registry owns every client). Threading: name, hosts and fromClusterFile
// never change once the entry is in a reader; client_ only under the
// reader's clusterTableMutex.
class FCClusterConfEntry {
 public:
  FCClusterConfEntry() = default;
  FCClusterConfEntry(const FCClusterConfEntry &) = delete;
  FCClusterConfEntry &operator=(const FCClusterConfEntry &) = delete;

  const char *name() const { return name_.get(); }
  const std::vector<CLDBHost *> &hosts() const { return vec_; }
  // The entry is a line of the cluster configuration file (not the local
  // entry, a settings-file URI or a host a caller named).
  bool fromClusterFile() const { return fromClusterFile_; }

  QuorClient *client_ = nullptr;

 private:
  friend class FCClusterConfParser;
  std::unique_ptr<char[]> name_;
  std::unique_ptr<char[]> line_;  // the tokens the host specs point into
  std::vector<std::unique_ptr<CLDBHost>> store_;
  std::vector<CLDBHost *> vec_;
  bool fromClusterFile_ = false;
};

// The table-name mapping rules of hbase.table.namespace.mappings
// ("pattern:path,..."), parsed and traced; nothing looks tables up by them.
// Ownership: owns the rules and the text they point into.
class QuorTableMappingRules {
 public:
  struct Rule {
    regex_t pattern;
    const char *glob;
    const char *uri;
  };
  QuorTableMappingRules(const char *mappingRulesValue, size_t valLen);
  ~QuorTableMappingRules();
  QuorTableMappingRules(const QuorTableMappingRules &) = delete;
  QuorTableMappingRules &operator=(const QuorTableMappingRules &) = delete;

  void dumpAllRules() const;
  // A new (new[]) path for the table, or null when no rule and no default
  // applies.
  char *getTablePath(const char *tableName) const;
  size_t numRules() const { return rules.size(); }

  std::vector<Rule *> rules;
  std::unique_ptr<char[]> namespaceMappingsValue;
  bool hasDefaultTablePath = false;
  const char *defaultTablePath = nullptr;
};

// Ownership: the C API keeps the current reader in a shared pointer; a
// reader owns its entries, parameters and rules but no client. Threading:
// complete when the constructor returns; afterwards only the entry table
// (AddCluster) and the entries' clients change, under clusterTableMutex,
// which is held only for a scan or an append. Failure: the constructor
// never fails; initSuccess tells whether the cluster file was read.
class FCClusterConfParser {
 public:
  static constexpr size_t kPathBuf = 4096;
  static constexpr int kDefaultPort = 7222;
  static constexpr int kMaxHostSpecs = 12;

  // Reads QUOR_HOME (default "/opt/quor/").
  FCClusterConfParser();
  // Reads the given installation directory (tests).
  explicit FCClusterConfParser(const char *home);
  ~FCClusterConfParser();
  FCClusterConfParser(const FCClusterConfParser &) = delete;
  FCClusterConfParser &operator=(const FCClusterConfParser &) = delete;

  // Entries by name (case ignored), or by cluster-directory host and port
  // (port 0: any); null when none.
  FCClusterConfEntry *LookupCluster(const char *cluster);
  FCClusterConfEntry *LookupCluster(const char *host, uint16_t tport);
  // Whether an entry named `cluster` (case ignored) has a host spec that
  // LookupCluster(host, tport) would match (host names are not resolved).
  bool ClusterHasHost(const char *cluster, const char *host, uint16_t tport);
  FCClusterConfEntry *GetDefaultClusterEntry();
  const char *GetDefaultClusterName();
  // A new entry "host:port" with the one spec host:port (port <= 0: 7222),
  // or null for a null or empty host or an unusable spec.
  FCClusterConfEntry *AddCluster(const char *host, int port);
  // The number of the entry's host entries; with ipPorts a new[] array of
  // first address << 32 | port of each (ENOMEM and 0 when it cannot be had).
  int GetClusterHostPorts(const FCClusterConfEntry *cce, uint64_t **ipPorts);
  void SetClient(FCClusterConfEntry *cce, QuorClient *clnt);
  // The entry's client under the mutex (null when none yet).
  QuorClient *GetEntryClient(FCClusterConfEntry *cce);

  // fs.default.name: 0, 22 for an unusable URI, 12 out of memory.
  int ParseURI(const char *uri);
  // One cluster line (cut in place): the entry it adds, or null.
  FCClusterConfEntry *ParseAndAddCluster(char *line, bool fromClusterFile = false);
  FCClusterConfEntry *GetNextEntry(FILE *confFp_);

  size_t numEntries();

  // The mask for new files and directories (decimal 18 is octal 022).
  static std::atomic<int> globalUmask;

  bool disableNameCache = false;
  bool umaskPresentInConf = false;
  std::unique_ptr<char[]> workingDir;
  bool initSuccess = false;
  // The cluster file looked for, and why it could not be read (an errno,
  // 0 once read): what a failed connect reports.
  std::string clusterFilePath;
  int clusterFileError = 0;
  uint64_t chunkSize = 0;
  bool chunkSizePresentInConf = false;
  std::unique_ptr<QuorClientInitParams> clientInitParams;
  bool useQuorTableMappingRules = true;
  bool hbaseAvailable = false;
  std::unique_ptr<QuorTableMappingRules> tableMappingRules;

 private:
  void Read(const char *home);
  void ReadSettings(const char *path);
  void ApplySetting(const char *key, const char *value);
  void ReadClusterFile(const char *path);

  std::vector<std::unique_ptr<FCClusterConfEntry>> clusterTable;
  std::mutex clusterTableMutex;
  std::unique_ptr<TiXmlDocument> coreSiteXml;
};

// Settings-file numbers: decimal leading digits (0 when none). Umask values
// with a leading 0 are octal ("022" is 18); others decimal ("18").
int64_t ConfNumber(const char *text);
int64_t ConfUmask(const char *text);

}  // namespace fs
}  // namespace quor
