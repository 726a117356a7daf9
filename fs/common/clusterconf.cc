/*
 * Turns the lines of a text file into entries made of a cluster name and its IPv4 hosts.
 * GetNextEntry reads a line and ParseLine cuts it in place at spaces, sending tokens with '=' to
 * the security option table and the others to CLDBHost::Parse. Names and hosts point into the one
 * line buffer and the fixed host slots, so reading on overwrites the entry returned before.
 * FindEntry and GetDefaultClusterName start again from the top of the file.
 */
#include "fs/common/clusterconf.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fs/common/clusteroptions.h"
#include "fs/common/linereader.h"
#include "fs/common/securityglobals.h"

namespace quor {
namespace fs {

namespace {

constexpr long kMaxPort = 65535;

// Text that starts like a dotted address ("%d.%d.%d.%d"): when ConvertIP
// refuses it, it is a bad address, not a host name to look up.
bool LooksLikeIPv4(const char *s) {
  int a, b, c, d;
  return sscanf(s, "%d.%d.%d.%d", &a, &b, &c, &d) == 4;
}

}  // namespace

bool ConvertIP(const char *ipaddr, uint32_t *ip) {
  *ip = 0;
  uint32_t value = 0;
  const char *p = ipaddr;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (*p != '.') return false;
      ++p;
    }
    int digits = 0;
    uint32_t n = 0;
    // Up to four digits are taken so that a part like "0001" fails the digits > 3 test below; the
    // limit also keeps n at 9999 or less, so it cannot overflow.
    while (*p >= '0' && *p <= '9' && digits < 4) {
      n = n * 10 + uint32_t(*p - '0');
      ++p;
      ++digits;
    }
    if (digits == 0 || digits > 3 || n > 255) return false;
    value = value << 8 | n;
  }
  if (*p != '\0') return false;
  *ip = value;
  return true;
}

void CLDBHost::Reset() {
  host_ = nullptr;
  for (auto &ip : ips_) ip = 0;
  numIps_ = 0;
  port_ = DefaultPort;
}

void CLDBHost::Parse(char *h, bool quiet) {
  Reset();
  quiet_ = quiet;
  char *save = nullptr;
  for (char *item = strtok_r(h, ";", &save); item && numIps_ < MaxIps;
       item = strtok_r(nullptr, ";", &save)) {
    ips_[numIps_] = 0;
    ParseCldbInfo(item);
    if (ips_[numIps_] != 0) ++numIps_;
  }
}

void CLDBHost::ParseCldbInfo(char *h) {
  if (numIps_ >= MaxIps) return;
  char *displayName = nullptr;
  char *addr = h;
  char *comma = strchr(h, ',');
  if (comma) {
    *comma = '\0';
    displayName = h;
    addr = comma + 1;
  }
  char *colon = strchr(addr, ':');
  if (colon) {
    *colon = '\0';
    errno = 0;
    long port = strtol(colon + 1, nullptr, 10);
    // A port past 65535 would reach the socket cut to 16 bits: another port.
    if (errno == ERANGE || port > kMaxPort) {
      if (!quiet_) SecLog(kSecError, "Ignoring CLDB address %s with bad port %s\n", addr, colon + 1);
      return;
    }
    if (port > 0) port_ = int(port);
  }
  uint32_t ip = 0;
  if (ConvertIP(addr, &ip)) {
    ips_[numIps_] = ip;
    if (displayName) host_ = displayName;
    return;
  }
  if (LooksLikeIPv4(addr)) {
    if (!quiet_) SecLog(kSecError, "Ignoring bad CLDB address %s\n", addr);
    return;
  }
  host_ = addr;
  ResolveName(addr);
}

uint32_t CLDBHost::ResolveName(const char *hostname) {
  if (numIps_ >= MaxIps) return 0;
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  uint32_t ip = 0;
  if (getaddrinfo(hostname, nullptr, &hints, &res) == 0) {
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET && ai->ai_addr) {
        // Only the first IPv4 result is kept, turned to host byte order to match what ConvertIP
        // gives.
        ip = ntohl(reinterpret_cast<sockaddr_in *>(ai->ai_addr)->sin_addr.s_addr);
        break;
      }
    }
    freeaddrinfo(res);
  }
  // Fills the slot without advancing numIps_; Parse does the counting.
  ips_[numIps_] = ip;
  return ip;
}

std::string ClusterConfParser::DefaultPath() {
  const char *home = getenv("QUOR_HOME");
  std::string path = home ? home : "/opt/quor";
  path += "/conf/quor-clusters.conf";
  return path;
}

ClusterConfParser::ClusterConfParser(const char *confFile)
    : confFp_(nullptr), path_(confFile ? confFile : DefaultPath()) {
  line_[0] = '\0';
  entry_.clear();
  confFp_ = fopen(path_.c_str(), "re");
  if (!confFp_) {
    int err = errno;
    fprintf(stderr, "error opening %s, err=%s\n", path_.c_str(), strerror(err));
  }
}

ClusterConfParser::~ClusterConfParser() {
  if (confFp_) fclose(confFp_);
}

// Loops until a line gives an entry, so null means the end of the file or a file that did not
// open. Skipped lines are still counted, which keeps the line numbers in messages true to the
// file.
ClusterConfEntry *ClusterConfParser::GetNextEntry() {
  entry_.clear();
  if (!confFp_) return nullptr;
  for (;;) {
    LineResult r = ReadLimitedLine(confFp_, line_, kLineLimit);
    if (r == LineResult::kEof) return nullptr;
    ++lineNo_;
    quiet_ = lineNo_ <= linesSaid_;
    if (!quiet_) linesSaid_ = lineNo_;
    if (r == LineResult::kTooLong) {
      // Pieces of an over-long line would read as bogus clusters.
      if (!quiet_) {
        SecLog(kSecError, "Skipping a line longer than %zu characters in %s\n", kLineLimit,
               path_.c_str());
      }
      continue;
    }
    if (line_[0] == '#') continue;
    StripNewline(line_);
    if (line_[0] == '\0') continue;
    vec_.clear();
    int rc = ParseLine(line_);
    // Noting a line a second time would find its own cluster already defined and report the line
    // as a repeat of itself.
    if (!quiet_) NoteLine(rc == 0);
    if (rc == 0) return &entry_;
  }
}

ClusterConfParser::Seen *ClusterConfParser::SeenFor(const char *name) {
  for (Seen &s : seen_) {
    if (s.name == name) return &s;
  }
  // Growing seen_ may move its elements, so a pointer returned earlier must not be used after
  // this.
  seen_.push_back(Seen{name, 0, {}});
  return &seen_.back();
}

// A later line for a cluster already defined gives no entry a lookup
// reaches (the first line wins), yet its options stay set for the cluster:
// a stray secure=true would change the cluster without a word.
void ClusterConfParser::NoteLine(bool accepted) {
  if (lineName_.empty()) return;
  int firstLine = 0;
  for (const Seen &s : seen_) {
    // Case is ignored because FindEntry ignores it too. SeenFor compares the exact spelling, as
    // GetRecord does for stored options.
    if (accepted && s.definedOn > 0 && strcasecmp(s.name.c_str(), lineName_.c_str()) == 0) {
      firstLine = s.definedOn;
      break;
    }
  }
  Seen *mine = SeenFor(lineName_.c_str());
  std::string added;
  for (const std::string &opt : lineOptions_) {
    bool known = false;
    for (const std::string &o : mine->options) known = known || strcasecmp(o.c_str(), opt.c_str()) == 0;
    if (known) continue;
    // Options of a refused line are recorded as well, since those taken before the refusal stay in
    // the option table.
    mine->options.push_back(opt);
    if (!added.empty()) added += ' ';
    added += opt;
  }
  if (!accepted) return;
  if (firstLine == 0) {
    mine->definedOn = lineNo_;
    return;
  }
  const char *name = lineName_.c_str();
  if (added.empty()) {
    SecLog(kSecError, "Ignoring the hosts of line %d of %s: cluster %s is already defined on line %d\n", lineNo_,
           path_.c_str(), name, firstLine);
  } else {
    SecLog(kSecError,
           "Ignoring the hosts of line %d of %s: cluster %s is already defined on line %d; the options %s of line %d "
           "are kept for cluster %s\n",
           lineNo_, path_.c_str(), name, firstLine, added.c_str(), lineNo_, name);
  }
}

// One refused option refuses the whole line, but options stored before it stay: "c1 secure=true
// nokey=1" returns 1 and still leaves secure set for c1.
int ClusterConfParser::ParseLine(char *line) {
  entry_.clear();
  vec_.clear();
  lineOptions_.clear();
  lineName_.clear();
  char *save = nullptr;
  char *name = strtok_r(line, " ", &save);
  if (!name) return 1;
  lineName_ = name;
  int specs = 0;
  for (char *tok = strtok_r(nullptr, " ", &save); tok; tok = strtok_r(nullptr, " ", &save)) {
    if (strchr(tok, '=')) {
      std::string text = tok;  // ParseClusterOptions cuts the token
      if (ParseClusterOptions(name, tok) != 0) {
        vec_.clear();
        return 1;
      }
      lineOptions_.push_back(text);
      continue;
    }
    // Host specs past the limit are passed over without ending the loop, so options that follow
    // them still take effect.
    if (specs >= MaxCLDBHosts) continue;
    cldbHost_[specs].Parse(tok, quiet_);
    // A spec without any address does not advance specs, so the next one reuses its slot.
    if (cldbHost_[specs].GetNumIps() > 0) {
      vec_.push_back(&cldbHost_[specs]);
      ++specs;
    }
  }
  if (specs == 0) return 1;
  // A line without options never reaches SetClusterOption, which sets this flag itself; until it
  // is set, the option getters give errors instead of defaults.
  SetClusterConfParsingDone();
  entry_.name_ = name;
  entry_.vec_ = &vec_;
  return 0;
}

ClusterConfEntry *ClusterConfParser::FindEntry(const char *clustername) {
  if (!confFp_ || !clustername) return nullptr;
  rewind(confFp_);
  // The numbering restarts with the file, while linesSaid_ is kept so that old messages are not
  // repeated.
  lineNo_ = 0;
  for (ClusterConfEntry *e = GetNextEntry(); e; e = GetNextEntry()) {
    if (strcasecmp(e->GetClusterName(), clustername) == 0) return e;
  }
  return nullptr;
}

const char *ClusterConfParser::GetDefaultClusterName() {
  if (!confFp_) return nullptr;
  rewind(confFp_);
  lineNo_ = 0;
  ClusterConfEntry *e = GetNextEntry();
  return e ? e->GetClusterName() : nullptr;
}

}  // namespace fs
}  // namespace quor
