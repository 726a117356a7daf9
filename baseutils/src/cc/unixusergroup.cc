/*
 * Each lookup of a single passwd or group entry runs a lambda inside LookupWithGrowingBuffer,
 * starting from a size that sysconf suggested and two atomics cache for all threads. A user's
 * group list comes from two getgrouplist calls instead, one for the count and one for the ids.
 * SetProcessUser builds on both kinds: it resolves the target user and records the present groups
 * and group ids before it changes anything. It then goes through the IdentityOps table, with the
 * user id last because the earlier steps need the privilege that setuid gives up.
 */
#include "baseutils/src/cc/unixusergroup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

namespace quor {
namespace fs {
namespace {

// 0 until first use, then the same value from every thread.
std::atomic<size_t> userBufSize{0};
std::atomic<size_t> groupBufSize{0};

// Threads racing on first use may each call sysconf and store the result; that is harmless, and
// relaxed order is enough because no other data hangs on the slot.
size_t BufSizeOnce(std::atomic<size_t> *slot, int sysconfName) {
  size_t v = slot->load(std::memory_order_relaxed);
  if (v == 0) {
    v = IdBufSizeFromSysconf(sysconf(sysconfName));
    slot->store(v, std::memory_order_relaxed);
  }
  return v;
}

// Upper bound on a user's group count (the kernel's NGROUPS_MAX is 65536).
constexpr int kMaxGroups = 65536;

int GetGroupsSys(int size, gid_t *list) { return getgroups(size, list); }
int SetGroupsSys(size_t size, const gid_t *list) { return setgroups(size, list); }
int GetResGidSys(gid_t *r, gid_t *e, gid_t *s) { return getresgid(r, e, s); }
int SetResGidSys(gid_t r, gid_t e, gid_t s) { return setresgid(r, e, s); }
int SetGidSys(gid_t gid) { return setgid(gid); }
int SetUidSys(uid_t uid) { return setuid(uid); }

// Takes copies because it sorts them. Order and repeats don't count: {7, 5, 5} equals {5, 7}.
bool SameGroupSet(std::vector<gid_t> a, std::vector<gid_t> b) {
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  std::sort(b.begin(), b.end());
  b.erase(std::unique(b.begin(), b.end()), b.end());
  return a == b;
}

}  // namespace

size_t IdBufSizeFromSysconf(long answer) {
  // Zero must not pass through: BufSizeOnce reads 0 as "not yet asked".
  return answer < 0 ? kDefaultIdBufSize : (answer == 0 ? kDefaultIdBufSize : size_t(answer));
}

size_t getUserBufSize() { return BufSizeOnce(&userBufSize, _SC_GETPW_R_SIZE_MAX); }
size_t getGroupBufSize() { return BufSizeOnce(&groupBufSize, _SC_GETGR_R_SIZE_MAX); }

int LookupUserName(uid_t uid, std::string *name) {
  int r = LookupWithGrowingBuffer(getUserBufSize(), kIdLookupDoubleUpTo, [&](char *buf, size_t size) {
    struct passwd pw;
    struct passwd *found = nullptr;
    int e = getpwuid_r(uid, &pw, buf, size, &found);
    // Returning ERANGE unchanged is what makes the helper double the buffer and call again.
    if (e != 0) return e;
    // getpwuid_r reports a missing entry as success with a null result, so it needs its own check.
    if (!found || !found->pw_name) return ENOENT;
    // The name points into `buf`, which is freed after this call, so it must be copied here.
    name->assign(found->pw_name);
    return 0;
  });
  return r == 0 ? 0 : ENOENT;
}

int LookupGroupName(gid_t gid, std::string *name) {
  int r = LookupWithGrowingBuffer(getGroupBufSize(), kIdLookupDoubleUpTo, [&](char *buf, size_t size) {
    struct group gr;
    struct group *found = nullptr;
    int e = getgrgid_r(gid, &gr, buf, size, &found);
    if (e != 0) return e;
    if (!found || !found->gr_name) return ENOENT;
    name->assign(found->gr_name);
    return 0;
  });
  return r == 0 ? 0 : ENOENT;
}

int LookupUser(const char *user, uid_t *uid, gid_t *gid) {
  if (!user) return ENOENT;
  int r = LookupWithGrowingBuffer(getUserBufSize(), kIdLookupDoubleUpTo, [&](char *buf, size_t size) {
    struct passwd pw;
    struct passwd *found = nullptr;
    int e = getpwnam_r(user, &pw, buf, size, &found);
    if (e != 0) return e;
    if (!found) return ENOENT;
    // Written only once an entry is found; a failed lookup leaves the caller's values alone.
    if (uid) *uid = found->pw_uid;
    if (gid) *gid = found->pw_gid;
    return 0;
  });
  return r == 0 ? 0 : ENOENT;
}

int LookupGroupId(const char *group, gid_t *gid) {
  if (!group) return ENOENT;
  int r = LookupWithGrowingBuffer(getGroupBufSize(), kIdLookupDoubleUpTo, [&](char *buf, size_t size) {
    struct group gr;
    struct group *found = nullptr;
    int e = getgrnam_r(group, &gr, buf, size, &found);
    if (e != 0) return e;
    if (!found) return ENOENT;
    *gid = found->gr_gid;
    return 0;
  });
  return r == 0 ? 0 : ENOENT;
}

int LookupUserGroups(const char *user, gid_t gid, std::vector<gid_t> *groups) {
  if (!user) return ENOENT;
  // Asked with room for none, getgrouplist answers -1 and the count.
  gid_t none = 0;
  int count = 0;
  if (getgrouplist(user, gid, &none, &count) >= 0) {
    // Cannot happen for a count of 0 (the primary group is always listed);
    // treat it as a lookup failure rather than trust it.
    return ENOENT;
  }
  // Bounds the count before it sizes an allocation.
  if (count <= 0 || count > kMaxGroups) return ENOENT;
  std::vector<gid_t> list(static_cast<size_t>(count));
  int n = count;
  // Membership can change between the two calls. A list that grew makes this one fail; one that
  // shrank is cut to `n` below.
  if (getgrouplist(user, gid, list.data(), &n) < 0 || n < 0 || n > count) return ENOENT;
  list.resize(size_t(n));
  groups->swap(list);
  return 0;
}

std::string LoggedinUsername() {
  uid_t uid = getuid();
  std::string name;
  // The lower limit ends growth sooner: from 16384, the size 1048576 still doubles, but 2097152
  // exceeds 2097151 and is the last tried.
  int r = LookupWithGrowingBuffer(getUserBufSize(), kLoggedinDoubleUpTo, [&](char *buf, size_t size) {
    struct passwd pw;
    struct passwd *found = nullptr;
    int e = getpwuid_r(uid, &pw, buf, size, &found);
    if (e != 0) return e;
    if (!found || !found->pw_name) return ENOENT;
    name.assign(found->pw_name);
    return 0;
  });
  if (r == 0) return name;
  char digits[24];
  snprintf(digits, sizeof digits, "%u", unsigned(uid));
  return digits;
}

const IdentityOps &SystemIdentityOps() {
  static const IdentityOps ops = {GetGroupsSys, SetGroupsSys, GetResGidSys,
                                  SetResGidSys, SetGidSys,    SetUidSys};
  return ops;
}

SetUserResult SetProcessUser(const char *user, const IdentityOps &ops) {
  uid_t uid = 0;
  gid_t gid = 0;
  // A null `user` ends here too, since LookupUser answers ENOENT for it.
  if (LookupUser(user, &uid, &gid) != 0) return kSetUserUnknown;
  std::vector<gid_t> target;
  if (LookupUserGroups(user, gid, &target) != 0) return kSetUserFailed;

  // What to put back when a later step fails.
  int n = ops.getGroups(0, nullptr);
  if (n < 0 || n > kMaxGroups) return kSetUserFailed;
  std::vector<gid_t> oldGroups(static_cast<size_t>(n));
  if (n > 0) {
    // If the process gained groups since the count was taken, getgroups fails here, with nothing
    // changed yet.
    n = ops.getGroups(n, oldGroups.data());
    if (n < 0) return kSetUserFailed;
    oldGroups.resize(size_t(n));
  }
  gid_t oldR = 0, oldE = 0, oldS = 0;
  // All three ids are saved because a privileged setgid overwrites the real, effective and saved
  // group id together.
  if (ops.getResGid(&oldR, &oldE, &oldS) != 0) return kSetUserFailed;

  // Only a privileged process may set groups, even unchanged ones; a user
  // switching to itself keeps working without privilege.
  bool groupsChanged = false;
  if (!SameGroupSet(oldGroups, target)) {
    if (ops.setGroups(target.size(), target.data()) != 0) return kSetUserFailed;
    groupsChanged = true;
  }
  if (ops.setGid(gid) != 0) {
    // The group id did not change, so only the supplementary groups need putting back.
    if (groupsChanged) ops.setGroups(oldGroups.size(), oldGroups.data());
    return kSetUserFailed;
  }
  if (ops.setUid(uid) != 0) {
    // setuid failed, so the process still has the privilege it used above.
    ops.setResGid(oldR, oldE, oldS);
    if (groupsChanged) ops.setGroups(oldGroups.size(), oldGroups.data());
    return kSetUserFailed;
  }
  return kSetUserDone;
}

}  // namespace fs
}  // namespace quor
