// The files a test cluster writes into its home directory (laid out like an
// installation directory, QUOR_HOME): the cluster configuration file, the
// settings file and, for a secure cluster, the key-file key, the server
// ticket file and the calling user's ticket file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fs/proto/security.pb.h"

namespace quor {
namespace testcluster {

struct HomeLayout {
  static std::string ClusterConf(const std::string &home) { return home + "/conf/quor-clusters.conf"; }
  static std::string CoreSite(const std::string &home) { return home + "/hadoop/hadoop-0.20.2/conf/core-site.xml"; }
  static std::string KeyFileKey(const std::string &home) { return home + "/conf/quorkeyfilekey"; }
  static std::string ServerTicket(const std::string &home) { return home + "/conf/quorserverticket"; }
  static std::string UserTicket(const std::string &home) { return home + "/conf/quorticket"; }
};

// mkdir -p; existing directories are kept as they are. 0 or an errno.
int MakeDirs(const std::string &path, mode_t mode);

// 0 when `path` is a directory itself (not a symbolic link), owned by this
// process's user and not writable by group or others; else ENOTDIR, EACCES
// or the errno of looking at it.
int CheckPrivateDir(const std::string &path);

// Replaces `path` with `content` (written to a temporary file in the same
// directory, then renamed over it; never through a symbolic link). 0 or an
// errno; on failure the old file stays.
int ReplaceFile(const std::string &path, const std::string &content, mode_t mode);

// One cluster line: the name, "secure=true" when secure, then one host spec
// "a.b.c.d:port" per cluster-directory server, in order.
std::string ClusterConfLine(const std::string &name, bool secure,
                            const std::vector<std::pair<uint32_t, uint16_t>> &cldbs);

// A settings file that names the default cluster without a host
// (fs.default.name quorfs:///), so the cluster configuration file decides.
std::string CoreSiteXml();

// The key-file key setting: 64 hexadecimal digits and a newline.
std::string KeyFileKeyText(const uint8_t key[32]);

// The key-file coding of a record (Base64 without line breaks of its
// AES-256-GCM encryption under `fileKey`), as the library's readers decode
// it. 0 or the encryption's error.
int EncodeForKeyFile(const uint8_t fileKey[32], const std::string &record, std::string *text);

// The calling user's identity: uid, name and groups (primary first).
struct UserIdentity {
  uint32_t uid = 0;
  std::string name;
  std::vector<uint32_t> gids;
};
UserIdentity CallingUser();

// A ticket sealed with `sealKey` (its descriptor says `keyType`) for `user`,
// expiring at `expiry` (seconds since the epoch). 0 or the maker's error.
int MakeTicket(fs::ServerKeyType keyType, const fs::Key &sealKey, const UserIdentity &user, uint64_t expiry,
               fs::TicketAndKey *out);

}  // namespace testcluster
}  // namespace quor
