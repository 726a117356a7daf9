// Forward reader of the cluster configuration file (conf/quor-clusters.conf
// under QUOR_HOME): one line per cluster with its name, its options and up to
// 12 cluster-directory host specs; the first accepted line is the default.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quor {
namespace fs {

// One host spec: up to 5 items "[name,]address[:port]" separated by ';'.
// Ownership: `host_` points into the text given to Parse (the parser's line
// buffer). Threading: one thread at a time. Failure: an item without a usable
// address is skipped; a spec without any has GetNumIps() == 0.
class CLDBHost {
 public:
  static constexpr int MaxIps = 5;
  static constexpr int DefaultPort = 7222;

  CLDBHost() { Reset(); }
  // Parses `h` (cut in place).
  explicit CLDBHost(char *h) { Parse(h); }

  // Parses `h` (cut in place); `quiet` keeps the messages about items it
  // ignores to itself (a line read again after a rewind).
  void Parse(char *h, bool quiet = false);
  // Parses one item into the next free address slot. An item whose port is
  // above 65535 gives no address.
  void ParseCldbInfo(char *h);
  // Resolves `hostname` (thread-safe lookup) into the next free slot, host
  // byte order; 0 when it does not resolve.
  uint32_t ResolveName(const char *hostname);

  int GetNumIps() const { return numIps_; }
  uint32_t GetIp(int i) const { return ips_[i]; }
  int GetPort() const { return port_; }
  const char *GetHost() const { return host_; }

 private:
  void Reset();

  const char *host_;
  uint32_t ips_[MaxIps];
  int numIps_;
  int port_;
  bool quiet_ = false;
};

// One accepted line. Valid until the next lookup on its parser.
class ClusterConfEntry {
 public:
  const char *GetClusterName() const { return name_; }
  const std::vector<CLDBHost *> &GetHosts() const { return *vec_; }
  void clear() {
    name_ = nullptr;
    vec_ = &empty_;
  }

 private:
  friend class ClusterConfParser;
  const char *name_ = nullptr;
  const std::vector<CLDBHost *> *vec_ = &empty_;
  std::vector<CLDBHost *> empty_;
};

// Ownership: owns the open file, the line buffer and the host slots; entries,
// names and hosts it hands out stay valid only until its next lookup or its
// destruction. Threading: one thread at a time (no lock); distinct parsers
// may read the same file. Failure: a file that cannot be opened gives a
// message on standard error and null from every lookup. Parsing stores the
// options of every line read in the security object's option table.
// Messages about the file (items ignored, a cluster defined again) are said
// once per parser: lines read again after a rewind say nothing.
class ClusterConfParser {
 public:
  static constexpr int MaxCLDBHosts = 12;
  static constexpr size_t kLineLimit = 4095;

  // A null `confFile` selects the default path.
  explicit ClusterConfParser(const char *confFile);
  ~ClusterConfParser();
  ClusterConfParser(const ClusterConfParser &) = delete;
  ClusterConfParser &operator=(const ClusterConfParser &) = delete;

  // The default path: $QUOR_HOME (or /opt/quor) + "/conf/quor-clusters.conf".
  static std::string DefaultPath();

  ClusterConfEntry *GetNextEntry();
  // Rewinds; the first entry whose name equals `clustername` ignoring case.
  ClusterConfEntry *FindEntry(const char *clustername);
  // Rewinds; the first entry's name, or null.
  const char *GetDefaultClusterName();
  // 0 when `line` is accepted (then the current entry describes it), else 1.
  int ParseLine(char *line);

 private:
  // What earlier lines of this reading said about a cluster (its exact name).
  struct Seen {
    std::string name;
    int definedOn = 0;                 // first accepted line, 0 for none
    std::vector<std::string> options;  // key=value tokens taken so far
  };
  Seen *SeenFor(const char *name);
  // Keeps what line `lineNo_` gave its cluster; an accepted line of a
  // cluster already defined is said.
  void NoteLine(bool accepted);

  FILE *confFp_;
  std::vector<CLDBHost *> vec_;
  ClusterConfEntry entry_;
  CLDBHost cldbHost_[MaxCLDBHosts];
  char line_[kLineLimit + 1];
  std::string path_;
  int lineNo_ = 0;     // of the line just read; 0 after a rewind
  int linesSaid_ = 0;  // lines up to this one have said their messages
  bool quiet_ = false;  // the current line was read before
  std::string lineName_;                   // the current line's cluster name
  std::vector<std::string> lineOptions_;  // its option tokens taken
  std::vector<Seen> seen_;
};

// True when `ipaddr` is a dotted IPv4 address: four decimal parts of 0..255
// and nothing after them; then *ip = a << 24 | b << 16 | c << 8 | d. Else
// *ip = 0 and false.
bool ConvertIP(const char *ipaddr, uint32_t *ip);

}  // namespace fs
}  // namespace quor
