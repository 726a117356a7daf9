// quorticket: makes ticket files and server key files in the coded form the
// library reads, and prints what a ticket file holds (never a key).
//
//   quorticket create --cluster NAME --user NAME --uid N --gids N,...
//                     --server-key-file F --out F [--expiry SECONDS]
//   quorticket genkey --out F
//   quorticket print F
//
// create adds the ticket to --out: a new file is written 0600 through a
// temporary name; an existing one is taken only when it is a ticket file of
// the caller's (a regular file it owns, mode 0600, one link, every line a
// ticket) and is replaced the same way with the new line added.
//
// The key-file key comes from QUOR_KEYFILE_KEY_FILE (else conf/quorkeyfilekey
// under QUOR_HOME), as for the library.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "fs/common/linereader.h"
#include "fs/common/security.h"

namespace {

using quor::fs::Key;
using quor::fs::Security;
using quor::fs::ServerKeyType;
using quor::fs::TicketAndKey;

constexpr uint64_t kDefaultExpirySeconds = 14 * 24 * 3600;

// On standard error with status 2, or (--help) on standard output with 0.
int Usage(FILE *to = stderr, int rc = 2) {
  fprintf(to,
          "usage:\n"
          "  quorticket create --cluster NAME --user NAME --uid N --gids N,... "
          "--server-key-file F --out F [--expiry SECONDS]\n"
          "  quorticket genkey --out F\n"
          "  quorticket print F\n"
          "--expiry is counted from now (default %llu seconds). The key-file key is read from "
          "QUOR_KEYFILE_KEY_FILE, else $QUOR_HOME/conf/quorkeyfilekey.\n",
          static_cast<unsigned long long>(kDefaultExpirySeconds));
  return rc;
}

bool ParseU64(const std::string &s, uint64_t max, uint64_t *out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = uint64_t(c - '0');
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool ParseGids(const std::string &s, std::vector<uint32_t> *gids) {
  if (s.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string part = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    uint64_t v = 0;
    if (!ParseU64(part, UINT32_MAX, &v)) return false;
    gids->push_back(uint32_t(v));
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// "--name value" pairs; false on anything else.
bool ParseOptions(int argc, char **argv, int first, std::map<std::string, std::string> *opts) {
  for (int i = first; i < argc; i += 2) {
    std::string name = argv[i];
    if (name.compare(0, 2, "--") != 0 || i + 1 >= argc) return false;
    (*opts)[name.substr(2)] = argv[i + 1];
  }
  return true;
}

// Key-file coding of a record, as text.
int Encode(const std::string &record, std::string *text) {
  int len = Security::GetEncodedLengthForKeyFileData(int(record.size()));
  std::vector<uint8_t> buf(size_t(len > 0 ? len : 1));
  int n = 0;
  int err = Security::EncodeDataForWritingToKeyFile(
      reinterpret_cast<const uint8_t *>(record.data()), int(record.size()), buf.data(),
      int(buf.size()), &n);
  if (err != 0) return err;
  text->assign(buf.begin(), buf.begin() + n);
  return 0;
}

int WriteAll(int fd, const std::string &s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    off += size_t(n);
  }
  return 0;
}

// Files holding keys are private to their owner and never written through a link.
int WriteFileLine(const std::string &path, const std::string &line, int extraFlags) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0600);
  if (fd < 0) return errno;
  int err = WriteAll(fd, line);
  if (close(fd) != 0 && err == 0) err = errno;
  return err;
}

// Decodes one ticket line's record: 0 or the error.
int DecodeTicket(const char *record, std::vector<uint8_t> *decoded, TicketAndKey *tk) {
  int n = 0;
  int err = record ? Security::DecodeDataFromKeyFile(reinterpret_cast<const uint8_t *>(record),
                                                     int(strlen(record)), decoded->data(),
                                                     int(decoded->size()), &n)
                   : EINVAL;
  if (err == 0 && !tk->ParseFromArray(decoded->data(), n)) err = EBADF;
  return err;
}

// The text of an existing ticket file the caller may add to, or false with
// *why: it must be a regular file of the caller's with mode 0600 and one
// link (opened without following a link), and every line a comment or a
// cluster with a ticket.
bool ReadOwnTicketFile(const std::string &path, std::string *text, std::string *why) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ELOOP ? "it is a symbolic link" : strerror(errno);
    return false;
  }
  struct stat st;
  const char *bad = nullptr;
  if (fstat(fd, &st) != 0) bad = strerror(errno);
  else if (!S_ISREG(st.st_mode)) bad = "it is not a regular file";
  else if (st.st_uid != geteuid()) bad = "it belongs to another user";
  else if ((st.st_mode & 07777) != 0600) bad = "its mode is not 0600";
  else if (st.st_nlink != 1) bad = "it has other links";
  FILE *fp = bad ? nullptr : fdopen(fd, "r");
  if (!fp) {
    *why = bad ? bad : strerror(errno);
    close(fd);
    return false;
  }
  bool ok = true;
  constexpr size_t kLimit = quor::fs::TicketAndKeyStore::kMaxLineChars;
  std::unique_ptr<char[]> line(new char[kLimit + 1]);
  std::vector<uint8_t> decoded(quor::fs::TicketAndKeyStore::kMaxRecordBytes);
  for (int lineNo = 1; ok; ++lineNo) {
    quor::fs::LineResult r = quor::fs::ReadLimitedLine(fp, line.get(), kLimit);
    if (r == quor::fs::LineResult::kEof) break;
    if (r == quor::fs::LineResult::kTooLong) {
      *why = "line " + std::to_string(lineNo) + " is too long";
      ok = false;
      break;
    }
    text->append(line.get());
    if (!text->empty() && text->back() != '\n') text->push_back('\n');
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\0') continue;
    quor::fs::StripNewline(line.get());
    char *save = nullptr;
    char *cluster = strtok_r(line.get(), " \t", &save);
    if (!cluster || cluster[0] == '#') continue;
    TicketAndKey tk;
    if (DecodeTicket(strtok_r(nullptr, " \t", &save), &decoded, &tk) != 0) {
      *why = "line " + std::to_string(lineNo) + " is not a ticket";
      ok = false;
    }
  }
  fclose(fp);
  return ok;
}

// Writes `text` to a new private file next to `path` and moves it there:
// over the old file when `replace`, else only while nothing has the name.
int WriteThroughTemporary(const std::string &path, const std::string &text, bool replace) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string tmp = dir + "/.quorticket.XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);  // 0600, a name no one else had
  if (fd < 0) return errno;
  int err = fchmod(fd, 0600) != 0 ? errno : 0;
  if (err == 0) err = WriteAll(fd, text);
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0) {
    if (replace) {
      if (rename(name.data(), path.c_str()) != 0) err = errno;
    } else if (link(name.data(), path.c_str()) != 0) {
      err = errno;  // EEXIST when the name appeared meanwhile
    }
  }
  if (err != 0 || !replace) unlink(name.data());
  return err;
}

const char *KeyTypeName(int t) {
  switch (t) {
    case quor::fs::CldbKey: return "CldbKey";
    case quor::fs::ServerKey: return "ServerKey";
    case quor::fs::QsrvUtilKey: return "QsrvUtilKey";
    case quor::fs::ClusterKey: return "ClusterKey";
    default: return "invalid";
  }
}

int Create(int argc, char **argv) {
  std::map<std::string, std::string> o;
  if (!ParseOptions(argc, argv, 2, &o)) return Usage();
  for (const char *need : {"cluster", "user", "uid", "gids", "server-key-file", "out"}) {
    if (!o.count(need)) {
      fprintf(stderr, "quorticket create: --%s is required\n", need);
      return Usage();
    }
  }
  for (const auto &kv : o) {
    static const char *known[] = {"cluster", "user", "uid", "gids", "server-key-file", "out",
                                  "expiry"};
    bool ok = false;
    for (const char *k : known) ok = ok || kv.first == k;
    if (!ok) {
      fprintf(stderr, "quorticket create: unknown option --%s\n", kv.first.c_str());
      return Usage();
    }
  }
  const std::string &cluster = o["cluster"];
  if (cluster.empty() || cluster[0] == '#' || cluster.find_first_of(" \t\r\n") != std::string::npos) {
    fprintf(stderr, "quorticket create: the cluster name must be one word not starting with '#'\n");
    return 1;
  }
  const std::string &user = o["user"];
  uint64_t uid = 0;
  if (!ParseU64(o["uid"], UINT32_MAX, &uid)) {
    fprintf(stderr, "quorticket create: bad --uid %s\n", o["uid"].c_str());
    return 1;
  }
  std::vector<uint32_t> gids;
  if (!ParseGids(o["gids"], &gids)) {
    fprintf(stderr, "quorticket create: bad --gids %s\n", o["gids"].c_str());
    return 1;
  }
  uint64_t expirySeconds = kDefaultExpirySeconds;
  if (o.count("expiry") && !ParseU64(o["expiry"], Security::MAX_EXPIRY_TIME, &expirySeconds)) {
    fprintf(stderr, "quorticket create: bad --expiry %s\n", o["expiry"].c_str());
    return 1;
  }

  Security keys;
  int err = keys.SetKeyFile(quor::fs::ServerKey, o["server-key-file"].c_str());
  Key serverKey;
  if (err == 0) err = keys.GetKey(quor::fs::ServerKey, &serverKey);
  if (err != 0) {
    fprintf(stderr, "quorticket create: cannot read a server key from %s (error %d)\n",
            o["server-key-file"].c_str(), err);
    return 1;
  }
  uint64_t now = quor::fs::Clock::Get().WallUs() / 1000000;
  uint64_t expiry = now + expirySeconds;
  if (expiry > Security::MAX_EXPIRY_TIME) expiry = Security::MAX_EXPIRY_TIME;
  TicketAndKey tk;
  err = Security::GenerateTicketAndKeyUsingServerKey(
      quor::fs::ServerKey, &serverKey, user.data(), uint32_t(user.size()), uint32_t(uid),
      gids.data(), uint32_t(gids.size()), expiry, 0, false, &tk);
  if (err != 0) {
    fprintf(stderr, "quorticket create: cannot make the ticket (error %d)\n", err);
    return 1;
  }
  std::string text;
  err = Encode(tk.SerializeAsString(), &text);
  if (err != 0) {
    fprintf(stderr, "quorticket create: cannot code the ticket (error %d)\n", err);
    return 1;
  }
  const std::string &out = o["out"];
  std::string content;
  struct stat st;
  bool exists = lstat(out.c_str(), &st) == 0;
  if (exists) {
    std::string why;
    if (!ReadOwnTicketFile(out, &content, &why)) {
      fprintf(stderr, "quorticket create: %s exists and is not a ticket file of yours with mode 0600 (%s)\n",
              out.c_str(), why.c_str());
      return 1;
    }
  }
  content += cluster + " " + text + "\n";
  err = WriteThroughTemporary(out, content, exists);
  if (err != 0) {
    fprintf(stderr, "quorticket create: cannot write %s: %s\n", out.c_str(), strerror(err));
    return 1;
  }
  return 0;
}

int GenKey(int argc, char **argv) {
  std::map<std::string, std::string> o;
  if (!ParseOptions(argc, argv, 2, &o) || o.size() != 1 || !o.count("out")) return Usage();
  Key key;
  Security::GenerateRandomKey(&key);
  std::string text;
  int err = Encode(key.SerializeAsString(), &text);
  if (err != 0) {
    fprintf(stderr, "quorticket genkey: cannot code the key (error %d)\n", err);
    return 1;
  }
  // Never replace an existing key: tickets sealed with it would become useless.
  err = WriteFileLine(o["out"], text + "\n", O_EXCL);
  if (err != 0) {
    fprintf(stderr, "quorticket genkey: cannot create %s: %s\n", o["out"].c_str(),
            strerror(err));
    return 1;
  }
  return 0;
}

int Print(const char *path) {
  FILE *fp = fopen(path, "re");
  if (!fp) {
    fprintf(stderr, "quorticket print: cannot open %s: %s\n", path, strerror(errno));
    return 1;
  }
  constexpr size_t kLimit = quor::fs::TicketAndKeyStore::kMaxLineChars;
  std::unique_ptr<char[]> line(new char[kLimit + 1]);
  std::vector<uint8_t> decoded(quor::fs::TicketAndKeyStore::kMaxRecordBytes);
  int status = 0;
  for (int lineNo = 1;; ++lineNo) {
    quor::fs::LineResult r = quor::fs::ReadLimitedLine(fp, line.get(), kLimit);
    if (r == quor::fs::LineResult::kEof) break;
    if (r == quor::fs::LineResult::kTooLong) {
      fprintf(stderr, "quorticket print: %s line %d is too long\n", path, lineNo);
      status = 1;
      continue;
    }
    if (line[0] == '#' || line[0] == '\n' || line[0] == '\0') continue;
    quor::fs::StripNewline(line.get());
    char *save = nullptr;
    char *cluster = strtok_r(line.get(), " \t", &save);
    if (!cluster || cluster[0] == '#') continue;
    TicketAndKey tk;
    int err = DecodeTicket(strtok_r(nullptr, " \t", &save), &decoded, &tk);
    ServerKeyType type = quor::fs::CldbKey;
    const std::string &sealed = tk.encryptedticket();
    if (err == 0) {
      err = Security::GetTicketKeyType(reinterpret_cast<const uint8_t *>(sealed.data()),
                                       int(sealed.size()), &type);
    }
    if (err != 0) {
      fprintf(stderr, "quorticket print: %s line %d (cluster %s) cannot be read (error %d)\n",
              path, lineNo, cluster, err);
      status = 1;
      continue;
    }
    std::string gids;
    for (int i = 0; i < tk.usercreds().gids_size(); ++i) {
      if (i) gids += ",";
      gids += std::to_string(tk.usercreds().gids(i));
    }
    printf("cluster=%s user=%s uid=%u gids=%s expiry=%llu keytype=%s\n", cluster,
           tk.usercreds().username().c_str(), tk.usercreds().uid(), gids.c_str(),
           static_cast<unsigned long long>(tk.expirytime()), KeyTypeName(type));
  }
  fclose(fp);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h") return Usage(stdout, 0);
  if (cmd == "create") return Create(argc, argv);
  if (cmd == "genkey") return GenKey(argc, argv);
  if (cmd == "print" && argc == 3) return Print(argv[2]);
  return Usage();
}
