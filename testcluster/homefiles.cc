/*
 * Builds the text of a cluster's configuration and key files and puts directories and files on
 * disk. The two halves meet only in the caller: the builders return strings, and ReplaceFile takes
 * a string and a mode. CallingUser gathers the identity that MakeTicket passes on to the ticket
 * generator.
 */
#include "testcluster/homefiles.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "fs/common/security.h"

namespace quor {
namespace testcluster {

int MakeDirs(const std::string &path, mode_t mode) {
  if (path.empty()) return EINVAL;
  // Starts at 1 so that a leading slash is not taken for a part of its own: "/a/b" makes "/a",
  // then "/a/b".
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST above may have come from a plain file, so the final path is checked here. stat follows
  // links, so a link to a directory passes.
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int CheckPrivateDir(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return EACCES;
  return 0;
}

int ReplaceFile(const std::string &path, const std::string &content, mode_t mode) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  // A leftover from an earlier process with the same pid would make O_EXCL fail, so it goes first.
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int err = 0;
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    off += size_t(n);
  }
  if (err == 0 && fchmod(fd, mode) != 0) err = errno;  // whatever the umask says
  // A failed close counts as a failed write and must be known before the rename puts the file in
  // place.
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(tmp.c_str());
  return err;
}

std::string ClusterConfLine(const std::string &name, bool secure,
                            const std::vector<std::pair<uint32_t, uint16_t>> &cldbs) {
  std::string line = name;
  if (secure) line += " secure=true";
  for (const auto &a : cldbs) {
    char spec[32];
    snprintf(spec, sizeof spec, " %u.%u.%u.%u:%u", a.first >> 24, (a.first >> 16) & 0xff, (a.first >> 8) & 0xff,
             a.first & 0xff, unsigned(a.second));
    line += spec;
  }
  return line + "\n";
}

std::string CoreSiteXml() {
  return "<?xml version=\"1.0\"?>\n"
         "<configuration>\n"
         "  <property>\n"
         "    <name>fs.default.name</name>\n"
         "    <value>quorfs:///</value>\n"
         "  </property>\n"
         "</configuration>\n";
}

std::string KeyFileKeyText(const uint8_t key[32]) {
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s.push_back(hex[key[i] >> 4]);
    s.push_back(hex[key[i] & 15]);
  }
  return s + "\n";
}

namespace {
std::string Base64(const uint8_t *p, size_t n) {
  static const char tab[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < n; i += 3) {
    // Missing bytes count as zero and their digits become '='. The single byte 0x4d gives v =
    // 0x4d0000, digits 19 and 16, and so "TQ==".
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out.push_back(tab[(v >> 18) & 63]);
    out.push_back(tab[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? tab[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? tab[v & 63] : '=');
  }
  return out;
}
}  // namespace

int EncodeForKeyFile(const uint8_t fileKey[32], const std::string &record, std::string *text) {
  int cap = fs::Security::GetEncryptedSize(int(record.size()));
  // At least one byte, so that enc.data() points at real storage whatever size was reported.
  std::vector<uint8_t> enc(size_t(cap > 0 ? cap : 1));
  int n = 0;
  int err = fs::Security::Encrypt(fileKey, 32, reinterpret_cast<const uint8_t *>(record.data()), int(record.size()),
                                  enc.data(), int(enc.size()), &n);
  if (err != 0) return err;
  *text = Base64(enc.data(), size_t(n));
  return 0;
}

UserIdentity CallingUser() {
  UserIdentity u;
  u.uid = uint32_t(getuid());
  long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system sets no limit, hence the fallback size.
  std::vector<char> buf(size_t(sz > 0 ? sz : 16384));
  passwd pw, *res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res) {
    u.name = res->pw_name;
  } else {
    // Without a passwd entry the decimal uid serves as the name, so the name is not left empty.
    u.name = std::to_string(u.uid);
  }
  // The primary group goes in first; the loop below skips it because getgroups may list it again.
  u.gids.push_back(uint32_t(getgid()));
  int n = getgroups(0, nullptr);
  if (n > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
      if (uint32_t(groups[size_t(i)]) != u.gids[0]) u.gids.push_back(uint32_t(groups[size_t(i)]));
  }
  return u;
}

int MakeTicket(fs::ServerKeyType keyType, const fs::Key &sealKey, const UserIdentity &user, uint64_t expiry,
               fs::TicketAndKey *out) {
  return fs::Security::GenerateTicketAndKeyUsingServerKey(keyType, &sealKey, user.name.data(),
                                                         uint32_t(user.name.size()), user.uid, user.gids.data(),
                                                         uint32_t(user.gids.size()), expiry, 0, false, out);
}

}  // namespace testcluster
}  // namespace quor
