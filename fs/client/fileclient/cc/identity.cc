// Identity of the client's requests: the default identity of each client,
// the per-thread acting identity in the process's thread store, the
// credentials of requests, impersonation through the proxy-user directory,
// the access test against a file's mode bits, and user and group lookups.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/common/clock.h"
#include "fs/common/gtrace.h"
#include "fs/common/security.h"
#include "fs/common/thrdlocal.h"

namespace quor {
namespace fs {

namespace {
// Decides which user and groups a request acts as. InitCreds fills the default identity from the
// process and TakeTicketIdentity can replace it with the one in the cluster's ticket, while
// SetThreadLocalUserInfo gives the calling thread an identity of its own. AddCredentials and
// CheckUserAccess look at the thread's block first and fall back to the defaults.
// UserValidForOperation answers from the cached result of CheckImpersonation and renews it when it
// is too old. The name and id lookups share two buffer sizes that only grow, raised under
// clientInitMutex.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_CLIENT_CC;
// Upper limit for a doubled lookup buffer. Starting from 1024, the sizes run up to 2097152; the
// next doubling would give 4194304, which is over the limit, so the lookup gives up there.
constexpr int32_t kMaxLookupBuffer = 4194303;
constexpr uint32_t kImpersonationRecheckSeconds = 300;

uint32_t NowSeconds() { return uint32_t(Clock::Get().WallUs() / 1000000); }

// Remembers the buffer size a lookup needed, so that later lookups start with it. The value never
// goes down. `locked` tells that the caller already holds clientInitMutex, which must not be
// locked twice by one thread. Without it, the size is tested once before the lock to keep the
// usual case cheap and again under it, since another thread may have raised it in between.
void RaiseBufferSize(std::atomic<int32_t> *size, int32_t used, bool locked) {
  if (used <= size->load()) return;
  if (locked) {
    if (used > size->load()) size->store(used);
    return;
  }
  std::lock_guard<std::mutex> g(clientInitMutex);
  if (used > size->load()) size->store(used);
}

// Sixteen bytes are enough for any 32-bit int: the longest, -2147483648, takes 11 characters and
// the terminator. The caller frees the text with delete[].
char *DecimalText(int id) {
  char *s = new char[16];
  snprintf(s, 16, "%d", id);
  return s;
}

// Gives null both for an empty list and when memory runs out, so a caller must set its count to 0
// whenever the result is null. The copy comes from malloc because the identity records release
// their lists with free.
uint32_t *CopyGroups(const uint32_t *src, int n) {
  if (n <= 0 || !src) return nullptr;
  uint32_t *p = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * size_t(n)));
  if (p) memcpy(p, src, sizeof(uint32_t) * size_t(n));
  return p;
}

// The proxy-user directory: QUOR_HOME (else /opt/quor/) + "conf/proxy".
std::string ProxyDirectory() {
  const char *home = getenv("QUOR_HOME");
  std::string d = home ? home : "/opt/quor/";
  if (d.empty() || d.back() != '/') d += '/';
  return d + "conf/proxy";
}

// Mode bits printed so that the hexadecimal digits read as the octal ones.
unsigned OctalAsHex(mode_t m) { return ((m >> 6) & 7) * 256 + ((m >> 3) & 7) * 16 + (m & 7); }
}  // namespace

// While this is null, ThreadBlock returns null on every thread and requests use the client's
// default identity.
ThreadLocalStore *QuorClient::thrdStore = nullptr;

// Frees the group list that the block owns, but not the block itself. Clearing the pointer keeps a
// second call from freeing the list twice.
void QuorClient::threadStoreDestr(void *block) {
  QuorClientThrdStore *s = static_cast<QuorClientThrdStore *>(block);
  free(s->userInfo.groupIDList);
  s->userInfo.groupIDList = nullptr;
}

// Returns the calling thread's identity block, or null when there is no store, no memory, or no
// block and `create` is false. Readers pass false so that merely asking does not give the thread
// an identity.
QuorClientThrdStore *QuorClient::ThreadBlock(bool create) {
  ThreadLocalStore *store = thrdStore;
  if (!store) return nullptr;
  void *p = store->getLocalStore();
  if (!p && create) {
    p = store->createLocalStore(sizeof(QuorClientThrdStore));
    // The store hands out raw memory, so the block is constructed in place; its group list must be
    // valid before SetThreadLocalUserInfo frees the old one.
    if (p) new (p) QuorClientThrdStore();
  }
  return static_cast<QuorClientThrdStore *>(p);
}

// Sets the default identity from the process's real and effective ids and its supplementary
// groups. A failure of the first count changes nothing; a failure of the second call leaves the
// ids set and the group list empty. Both return -1.
int QuorClient::InitCreds() {
  int n = getgroups(0, nullptr);
  if (n < 0) {
    GTRACE_ERROR(kFile, Module::Client, "Failed to get group information %s(%ld)", STRERROR(errno),
                 errno);
    return -1;
  }
  numGroups = n;
  GTRACE_DEBUG(kFile, Module::Client, "InitCreds: number of groups = %ld", n);
  // The extra element keeps the vector from being empty when the process has no supplementary
  // groups.
  std::vector<gid_t> groups(size_t(n) + 1);
  int got = getgroups(n, groups.data());
  clientUid = getuid();
  clientGid = getgid();
  eclientUid = geteuid();
  clientEgid = getegid();
  GTRACE_DEBUG(kFile, Module::Client, "InitCreds: default user ID = %lu", clientUid);
  if (got < 0) {
    GTRACE_ERROR(kFile, Module::Client, "Failed to get group information %s(%ld)", STRERROR(errno),
                 errno);
    numGroups = 0;
    clientGids.clear();
    return -1;
  }
  // The count returned by the second call is the one that holds, since only that many entries were
  // filled in.
  numGroups = got;
  clientGids.assign(groups.begin(), groups.begin() + got);
  bool found = false;
  for (uint32_t g : clientGids) {
    GTRACE_DEBUG(kFile, Module::Client, "Added gid %ld", g);
    if (g == clientEgid) found = true;
  }
  if (found) {
    GTRACE_DEBUG(kFile, Module::Client, "effective gid %ld found in the group list", clientEgid);
    return 0;
  }
  // The first entry of the list is treated as the primary group elsewhere, so the missing
  // effective gid goes to the front and the entry it displaces moves to the end. Example: groups
  // 10, 20 with effective gid 5 become 5, 20, 10.
  GTRACE_DEBUG(kFile, Module::Client, "effective gid not found - adding");
  if (clientGids.empty()) {
    clientGids.push_back(clientEgid);
  } else {
    clientGids.push_back(clientGids[0]);
    clientGids[0] = clientEgid;
  }
  numGroups = int(clientGids.size());
  return 0;
}

// Replaces the default user with the one named in the cluster's ticket. On either error return,
// nothing of the default identity has been changed, because the ticket is checked before the first
// assignment.
int QuorClient::TakeTicketIdentity() {
  GTRACE_DEBUG(kFile, Module::Client, "Getting ticket and key");
  TicketAndKey tk;
  // Without a cluster name there is nothing to look up, which is treated like a missing ticket.
  int rc = clusterName_ ? Security::GetSecurityInstance()->GetTicketAndKeyForCluster(
                              ServerKey, clusterName_.get(), &tk)
                        : ENOENT;
  // The caller reports a failure: the cluster's server ticket may still
  // stand in for the user's (FetchServerTicket).
  if (rc != 0) {
    GTRACE_DEBUG(kFile, Module::Client, "No ticket for the cluster: %s(%ld)", STRERROR(rc), rc);
    return kErrNoTicket;
  }
  // A ticket that names nobody must not make the client act as uid 0.
  if (!tk.has_usercreds() || !tk.usercreds().has_uid()) {
    GTRACE_DEBUG(kFile, Module::Client, "The cluster's ticket names no user: %s(%ld)",
                 STRERROR(kErrInvalidTicket), kErrInvalidTicket);
    return kErrInvalidTicket;
  }
  const CredentialsMsg &c = tk.usercreds();
  if (c.gids_size() > 0) {
    // The ticket's first group becomes both the real and the effective gid; the whole list, that
    // group included, replaces the process's groups.
    clientGid = clientEgid = c.gids(0);
    clientGids.assign(c.gids().begin(), c.gids().end());
    numGroups = int(clientGids.size());
  } else {
    GTRACE_ERROR(kFile, Module::Client, "Failed to get groups Info Info %s(%ld)", STRERROR(ENOENT),
                 ENOENT);
  }
  clientUid = eclientUid = c.uid();
  GTRACE_DEBUG(kFile, Module::Client, "Default uid set to secure uid = %lu", clientUid);
  return 0;
}

// Fills `c` from the first source that applies: the named user, the thread's acting identity, or
// the client's defaults. When `sattr` is given, it receives the same owner and the primary group.
// Returns -1 only when the named user cannot be looked up, and `c` is then left cleared.
int QuorClient::AddCredentials(CredentialsMsg *c, const char *userNameIn, SetattrMsg *sattr) {
  c->Clear();
  if (userNameIn) {
    GTRACE_DEBUG(kFile, Module::Client, "AddCredentials: entered with user name %s", userNameIn);
    int32_t size = UserBufferSize.load();
    std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 1024));
    passwd pw;
    passwd *res = nullptr;
    int rc = getpwnam_r(userNameIn, &pw, buf.data(), buf.size(), &res);
    if (rc != 0 || !res) {
      GTRACE_ERROR(kFile, Module::Client, "GetUid failed, could not get userinfo for user %s, error %ld",
                   userNameIn, rc != 0 ? rc : ENOENT);
      return -1;
    }
    GTRACE_DEBUG(kFile, Module::Client, "AddCredentials: Setting user %s ID as %ld in credentials",
                 userNameIn, pw.pw_uid);
    c->set_uid(pw.pw_uid);
    // The first call offers room for one group. When the user has more, getgrouplist returns -1
    // and puts the needed count in n: a user in three groups gives n = 3, and the second call then
    // fills a vector of three.
    int n = 1;
    gid_t one = 0;
    int r = getgrouplist(userNameIn, pw.pw_gid, &one, &n);
    if (r >= 0 || n <= 1) {
      if (r < 0)
        GTRACE_ERROR(kFile, Module::Client, "Failed to get group information for user %s, Error: %s",
                     userNameIn, STRERROR(errno));
      c->add_gids(pw.pw_gid);
    } else {
      std::vector<gid_t> groups(static_cast<size_t>(n));
      r = getgrouplist(userNameIn, pw.pw_gid, groups.data(), &n);
      if (r < 0) {
        GTRACE_ERROR(kFile, Module::Client, "Failed to get group information for user %s, Error: %s",
                     userNameIn, STRERROR(errno));
        // If the list still cannot be read, the credentials carry the primary group from the
        // password entry, so they are not left without a group.
        c->add_gids(pw.pw_gid);
      } else {
        GTRACE_DEBUG(kFile, Module::Client, "Adding groups for user %s, numGroups: %ld", userNameIn, n);
        for (int i = 0; i < n; ++i) c->add_gids(groups[size_t(i)]);
      }
    }
    if (sattr) {
      sattr->set_uid(pw.pw_uid);
      sattr->set_gid(pw.pw_gid);
    }
    return 0;
  }
  QuorClientThrdStore *t = ThreadBlock(false);
  // A block holding the default uid is passed over, and the credentials then come from the
  // client's own uid and group list below.
  if (t && t->userInfo.userID != clientUid) {
    GTRACE_DEBUG(kFile, Module::Client,
                 "AddCredentials: Setting user ID as %ld and group ID as %ld in credentials from "
                 "thread storage at %p in thread %ld",
                 t->userInfo.userID, t->userInfo.num_groups > 0 ? t->userInfo.groupIDList[0] : 0, t,
                 GetMyThreadId());
    c->set_uid(t->userInfo.userID);
    for (int i = 0; i < t->userInfo.num_groups; ++i) c->add_gids(t->userInfo.groupIDList[i]);
    if (sattr) {
      sattr->set_uid(t->userInfo.userID);
      // An identity without groups leaves the gid in `sattr` as the caller had it.
      if (t->userInfo.num_groups > 0) sattr->set_gid(t->userInfo.groupIDList[0]);
    }
    return 0;
  }
  c->set_uid(clientUid);
  for (uint32_t g : clientGids) c->add_gids(g);
  if (sattr) {
    sattr->set_uid(clientUid);
    sattr->set_gid(clientGid);
  }
  return 0;
}

// Makes the calling thread act as the given user from now on. The group list is copied, so the
// caller keeps its own. A null or empty list stores a count of 0, which keeps the loops over the
// groups from touching a null pointer.
void QuorClient::SetThreadLocalUserInfo(uid_t userID, const gid_t *groupIDList, int num_groups) {
  QuorClientThrdStore *t = ThreadBlock(true);
  if (!t) return;  // no memory: the thread keeps acting as before
  // The copy is made before the old list is freed. If memory runs out, the old identity stays
  // whole, and a caller may even pass the block's own list.
  uint32_t *copy = nullptr;
  if (num_groups > 0 && groupIDList) {
    copy = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * size_t(num_groups)));
    if (!copy) return;
    for (int i = 0; i < num_groups; ++i) copy[i] = groupIDList[i];
  }
  free(t->userInfo.groupIDList);
  t->userInfo.userID = userID;
  t->userInfo.num_groups = copy ? num_groups : 0;
  t->userInfo.groupIDList = copy;
  GTRACE_DEBUG(kFile, Module::Client,
               "SetThreadLocalUserInfo: set user ID to %ld, group ID[0] to %ld in thread memory at %p",
               userID, copy ? copy[0] : 0, t);
}

// Writes the defaults into the thread's block instead of deleting the block. It is a snapshot:
// CheckUserAccess goes on reading these groups even if the client's defaults change later.
void QuorClient::SetThreadLocalDefaultUserInfo() {
  GTRACE_DEBUG(kFile, Module::Client, "SetThreadLocalDefaultUserInfo: setting default user ID of %ld",
               clientUid);
  std::vector<gid_t> g(clientGids.begin(), clientGids.end());
  SetThreadLocalUserInfo(clientUid, g.data(), int(g.size()));
}

// Records the thread's identity before a switch to `uid`. Each non-null result must go to
// RestoreThreadLocalUserInfo once, which frees it.
void *QuorClient::SaveThreadLocalUserInfo(uid_t uid) {
  QuorClientThrdStore *t = ThreadBlock(false);
  if (!t) return nullptr;
  currentUserInfo *saved = new (std::nothrow) currentUserInfo();
  if (!saved) return nullptr;
  saved->userID = t->userInfo.userID;
  // When the thread already acts as `uid`, only the id is saved. Restoring then finds equal ids
  // and leaves the block's groups alone, so a copy of them would not be used.
  if (uid != t->userInfo.userID) {
    saved->groupIDList = CopyGroups(t->userInfo.groupIDList, t->userInfo.num_groups);
    saved->num_groups = saved->groupIDList ? t->userInfo.num_groups : 0;
  }
  return saved;
}

// Puts back what SaveThreadLocalUserInfo recorded and consumes the record, so it must not be used
// again.
void QuorClient::RestoreThreadLocalUserInfo(void *savedArg) {
  currentUserInfo *saved = static_cast<currentUserInfo *>(savedArg);
  if (!saved) {
    // Without a record the thread's block is deleted, and the thread falls back to the client's
    // default identity.
    if (thrdStore) thrdStore->deleteLocalStore();
    return;
  }
  QuorClientThrdStore *t = ThreadBlock(true);
  if (t && t->userInfo.userID != saved->userID) {
    free(t->userInfo.groupIDList);
    t->userInfo.userID = saved->userID;
    t->userInfo.num_groups = saved->num_groups;
    t->userInfo.groupIDList = saved->groupIDList;  // the block takes the list
    saved->groupIDList = nullptr;
  }
  // The pointer is null if the block took the list, and free then does nothing; otherwise the
  // unused copy is released here.
  free(saved->groupIDList);
  delete saved;
}

// Looks for an entry named after `userName` in the proxy directory and stores the answer in
// impersonationEnabled_. Only the presence of the entry counts; its contents are not read. The
// directory has to belong to root, be no symbolic link, have mode 0755 exactly and be accessible
// to this process.
void QuorClient::CheckImpersonation(const char *userName) {
  const char *env = getenv("QUOR_IMPERSONATION_ENABLED");
  if (!env) {
    GTRACE_DEBUG(kFile, Module::Client,
                 "CheckImpersonation: Impersonation is disabled; all attempts at impersonation will "
                 "use the process user");
    PerformImpersonationCheck = false;
    impersonationEnabled_.store(false);
    return;
  }
  GTRACE_DEBUG(kFile, Module::Client, "CheckImpersonation: environment variable %s=%s",
               "QUOR_IMPERSONATION_ENABLED", env);
  // The time is stored before the checks, so a refusal is remembered for the same 300 seconds as a
  // permission.
  lastImpersonationCheck_.store(NowSeconds());
  std::string dir = ProxyDirectory();
  bool allowed = false;
  struct stat st;
  // lstat describes a symbolic link itself and not its target, which the link test below depends
  // on. The mode test includes the set-id and sticky bits, so 01755 is refused like any other mode
  // but 0755.
  if (lstat(dir.c_str(), &st) != 0) {
    GTRACE_DEBUG(kFile, Module::Client, "CheckImpersonation: Unable to stat the directory %s, errno %d",
                 dir.c_str(), errno);
  } else if (st.st_uid != 0) {
    GTRACE_ERROR(kFile, Module::Client, "CheckImpersonation: The directory %s is not owned by root",
                 dir.c_str());
  } else if (S_ISLNK(st.st_mode)) {
    GTRACE_ERROR(kFile, Module::Client,
                 "CheckImpersonation: The directory %s is invalid, it is a symbolic link", dir.c_str());
  } else if ((st.st_mode & 07777) != 0755) {
    GTRACE_ERROR(kFile, Module::Client,
                 "CheckImpersonation: The permissions for directory %s are not valid; permissions are "
                 "%04x but should be %04x",
                 dir.c_str(), OctalAsHex(st.st_mode), OctalAsHex(0755));
  } else if (access(dir.c_str(), R_OK | X_OK) != 0) {
    GTRACE_DEBUG(kFile, Module::Client,
                 "CheckImpersonation: Access to %s is not allowed for this user, rc = %ld", dir.c_str(),
                 errno);
  } else {
    GTRACE_DEBUG(kFile, Module::Client, "CheckImpersonation: Access to %s is allowed for this user",
                 dir.c_str());
    std::string entry = dir + "/" + (userName ? userName : "");
    struct stat es;
    // A slash in the name would lead the path to some place below or outside the directory, so
    // such a name is turned down before lstat is called.
    if (!userName || !*userName || strchr(userName, '/') || lstat(entry.c_str(), &es) != 0) {
      GTRACE_DEBUG(kFile, Module::Client, "CheckImpersonation: Unable to stat the file %s. errno %d",
                   entry.c_str(), errno);
    } else if (S_ISLNK(es.st_mode)) {
      GTRACE_ERROR(kFile, Module::Client,
                   "CheckImpersonation: The file %s is invalid, it is a symbolic link", entry.c_str());
    } else {
      allowed = true;
    }
  }
  // The answer is stored once, at the end, so other threads see the previous answer while the
  // checks run and no half-finished one.
  impersonationEnabled_.store(allowed);
  if (!allowed)
    GTRACE_DEBUG(kFile, Module::Client, "Impersonation not allowed for this process");
}

// Tells whether this client may act for `userID`. The proxy entry consulted is that of the
// process's own user, not of the user to be impersonated; `userName` only has to be non-null.
bool QuorClient::UserValidForOperation(uid_t userID, const char *userName) {
  if (!PerformImpersonationCheck) {
    GTRACE_DEBUG(kFile, Module::Client, "UserValidForOperation: Impersonation check not required");
    return true;
  }
  if (userID == clientUid) {
    GTRACE_DEBUG(kFile, Module::Client,
                 "UserValidForOperation: userID passed, %u, is the same as default userID %u; "
                 "impersonation not in effect",
                 userID, clientUid);
    return true;
  }
  if (!userName) {
    GTRACE_ERROR(kFile, Module::Client,
                 "User %d is attempting to impersonate user %u but no user name was found for user "
                 "ID %u",
                 clientUid, userID, userID);
    return false;
  }
  // An answer is used for up to 300 seconds: at 300 it still holds, at 301 the directory is read
  // again. A new or removed proxy entry can thus take that long to be noticed.
  if (NowSeconds() - lastImpersonationCheck_.load() > kImpersonationRecheckSeconds) {
    char *self = GetUserName(int(clientUid));
    CheckImpersonation(self);
    delete[] self;
  }
  if (impersonationEnabled_.load()) return true;
  GTRACE_ERROR(kFile, Module::Client,
               "User %d is attempting to impersonate user %d but impersonation is not enabled for %u. "
               " Check your configuration to ensure that impersonation is enabled for %u",
               clientUid, userID, clientUid, clientUid);
  return false;
}

// Tests one permission for the acting user and returns non-zero when it is granted: the bit itself
// (4, 2 or 1), or 1 when no check is wanted. Uid 0 gets no special treatment here.
int QuorClient::CheckUserAccess(const QuorClntFileAttr *fattr, AccessCheckType type) {
  if (type == NO_ACCESS_CHECK) return 1;
  uint32_t uid = clientUid;
  const uint32_t *groups = clientGids.data();
  int n = int(clientGids.size());
  QuorClientThrdStore *t = ThreadBlock(false);
  if (t) {
    uid = t->userInfo.userID;
    groups = t->userInfo.groupIDList;
    n = t->userInfo.num_groups;
  }
  // Exactly one class of bits is used: the owner's, else the group's, else the others'. Example
  // with mode 0640: the owner shifts by 6 and gets 6, so read and write pass; a group member
  // shifts by 3 and gets 4 in the low digit, so write gives 0. An owner who lacks a bit is not
  // helped by the group's.
  int bits = fattr->mode & 07777;
  if (uid == uint32_t(fattr->uid)) {
    bits >>= 6;
  } else {
    for (int i = 0; i < n; ++i) {
      if (groups[i] == uint32_t(fattr->gid)) {
        bits >>= 3;
        break;
      }
    }
  }
  switch (type) {
    case READ_ACCESS_CHECK:
      return bits & 4;
    case WRITE_ACCESS_CHECK:
      return bits & 2;
    default:
      return bits & 1;
  }
}

// ---- user and group lookups -------------------------------------------------------

namespace {

// Finds the name for an id, doubling the buffer while the lookup reports ERANGE. The result is
// never null: an unknown id, an error or an entry beyond the limit gives the id as decimal text.
// The caller frees it with delete[].
template <typename Entry, typename Lookup, typename NameOf>
char *NameLookup(int id, std::atomic<int32_t> *bufSize, Lookup lookup, NameOf nameOf) {
  int32_t size = bufSize->load();
  // The floor of 16 bytes also leaves room for the decimal id, which is written into this same
  // buffer when no entry is found.
  if (size < 16) size = 16;
  char *buf = new char[size_t(size)];
  for (;;) {
    Entry ent;
    Entry *res = nullptr;
    int rc = lookup(id, &ent, buf, size_t(size), &res);
    if (rc == ERANGE) {
      if (int64_t(size) * 2 > kMaxLookupBuffer) {
        delete[] buf;
        return DecimalText(id);
      }
      delete[] buf;
      size *= 2;
      buf = new char[size_t(size)];
      continue;
    }
    if (rc != 0 || !res) {
      snprintf(buf, size_t(size), "%d", id);
      RaiseBufferSize(bufSize, size, false);
      return buf;
    }
    const char *name = nameOf(ent);
    // When the name lies at the very start of the buffer, the buffer itself can be handed over
    // without a copy. At any other position it could not be passed to delete[], so the name is
    // copied out.
    if (name == buf) {
      RaiseBufferSize(bufSize, size, false);
      return buf;
    }
    size_t len = strlen(name);
    char *copy = new char[len + 1];
    memcpy(copy, name, len + 1);
    delete[] buf;
    RaiseBufferSize(bufSize, int32_t(len + 1), false);
    return copy;
  }
}

// Finds the id for a name and returns 0 or an errno value; `*id` is written only on success. A
// name without an entry gives EINVAL, because the lookup itself reports no error in that case. An
// entry beyond the buffer limit gives ERANGE without a log message.
template <typename Entry, typename Lookup, typename IdOf>
int IdLookup(const char *name, int *id, std::atomic<int32_t> *bufSize, bool locked, Lookup lookup,
             IdOf idOf, const char *failText) {
  int32_t size = bufSize->load();
  if (size < 16) size = 16;
  std::vector<char> buf(static_cast<size_t>(size));
  for (;;) {
    Entry ent;
    Entry *res = nullptr;
    int rc = lookup(name, &ent, buf.data(), buf.size(), &res);
    if (rc == ERANGE) {
      if (int64_t(size) * 2 > kMaxLookupBuffer) return ERANGE;
      size *= 2;
      buf.assign(size_t(size), 0);
      continue;
    }
    RaiseBufferSize(bufSize, size, locked);
    if (rc == 0 && res) {
      *id = idOf(ent);
      return 0;
    }
    int err = rc != 0 ? rc : EINVAL;
    GTRACE_ERROR(kFile, Module::Client, failText, name, STRERROR(err), err);
    return err;
  }
}

}  // namespace

// Falls back to the number as text, so callers can print or pass on the result without a null
// test; release it with delete[].
char *GetUserName(int uid) {
  return NameLookup<passwd>(
      uid, &UserBufferSize,
      [](int id, passwd *e, char *b, size_t n, passwd **r) { return getpwuid_r(uid_t(id), e, b, n, r); },
      [](const passwd &e) { return static_cast<const char *>(e.pw_name); });
}

char *GetGroupName(int gid) {
  return NameLookup<group>(
      gid, &GroupBufferSize,
      [](int id, group *e, char *b, size_t n, group **r) { return getgrgid_r(gid_t(id), e, b, n, r); },
      [](const group &e) { return static_cast<const char *>(e.gr_name); });
}

int GetUid(const char *username, int *uid) {
  return IdLookup<passwd>(
      username, uid, &UserBufferSize, false,
      [](const char *n, passwd *e, char *b, size_t len, passwd **r) { return getpwnam_r(n, e, b, len, r); },
      [](const passwd &e) { return int(e.pw_uid); },
      "GetUid failed, could not get userinfo for user %s, error: %s(%ld)");
}

// Pass `locked` as true when clientInitMutex is already held; the lookup may need to raise
// GroupBufferSize, and that would otherwise lock the mutex again.
int GetGid(const char *groupname, int *gid, bool locked) {
  return IdLookup<group>(
      groupname, gid, &GroupBufferSize, locked,
      [](const char *n, group *e, char *b, size_t len, group **r) { return getgrnam_r(n, e, b, len, r); },
      [](const group &e) { return int(e.gr_gid); },
      "GetGid failed, could not get groupinfo for group %s, error: %s(%ld)");
}

}  // namespace fs
}  // namespace quor
