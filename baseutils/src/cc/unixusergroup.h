// The local user and group database for Java's UnixUserGroupHelper: names of
// ids, ids of names, a user's groups, the process user's name, and switching
// the whole process to another user. Plain C++ over the reentrant libc
// calls; the JNI side is jni_unixusergrouphelper.cc.
//
// Threading: every function may run on any thread at once; each lookup works
// in a buffer of its own. SetProcessUser changes the identity of every
// thread of the process.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

namespace quor {
namespace fs {

constexpr size_t kDefaultIdBufSize = 16384;
// A lookup buffer of at most this size is doubled on ERANGE (so 8 MiB is the
// largest tried from 16384).
constexpr size_t kIdLookupDoubleUpTo = 4194304;
// The process user's own lookup doubles only while the doubled size stays
// at most 4194303 bytes.
constexpr size_t kLoggedinDoubleUpTo = 4194303 / 2;

// The buffer size for a `sysconf` answer: the answer itself, or 16384 when
// it is negative (no limit known).
size_t IdBufSizeFromSysconf(long answer);

// The process-wide starting sizes of passwd and group lookups, taken from
// sysconf on first use and kept for the life of the process.
size_t getUserBufSize();
size_t getGroupBufSize();

// Runs `call(buf, size)` in a heap buffer of `start` bytes; while it answers
// ERANGE and the size is at most `doubleUpTo`, the buffer is doubled and the
// call repeated. Returns the last answer (0 on success), or ENOMEM when a
// buffer cannot be had.
template <class Call>
int LookupWithGrowingBuffer(size_t start, size_t doubleUpTo, Call call) {
  size_t size = start ? start : kDefaultIdBufSize;
  for (;;) {
    char *buf = static_cast<char *>(malloc(size));
    if (!buf) return ENOMEM;
    int r = call(buf, size);
    free(buf);
    if (r != ERANGE || size > doubleUpTo) return r;
    size *= 2;
  }
}

// Each of these answers 0 with the result filled, or ENOENT when there is no
// such entry, the buffer limit was reached or the lookup failed otherwise.
int LookupUserName(uid_t uid, std::string *name);                 // getpwuid_r
int LookupGroupName(gid_t gid, std::string *name);                // getgrgid_r
int LookupUser(const char *name, uid_t *uid, gid_t *gid);         // getpwnam_r; uid, gid may be null
int LookupGroupId(const char *name, gid_t *gid);                  // getgrnam_r
// The groups of `user` with primary group `gid`, in getgrouplist's order
// (the primary group included).
int LookupUserGroups(const char *user, gid_t gid, std::vector<gid_t> *groups);

// The real user's name, or its uid in decimal when it has no entry.
std::string LoggedinUsername();

// The identity calls SetProcessUser makes; tests put fakes in their place.
struct IdentityOps {
  int (*getGroups)(int size, gid_t *list);
  int (*setGroups)(size_t size, const gid_t *list);
  int (*getResGid)(gid_t *rgid, gid_t *egid, gid_t *sgid);
  int (*setResGid)(gid_t rgid, gid_t egid, gid_t sgid);
  int (*setGid)(gid_t gid);
  int (*setUid)(uid_t uid);
};
// The system's own calls.
const IdentityOps &SystemIdentityOps();

enum SetUserResult { kSetUserDone = 0, kSetUserUnknown = 1, kSetUserFailed = 2 };

// Switches the whole process to `user`: first the supplementary groups to
// the user's groups (skipped when the process holds exactly those already),
// then the group id to the user's primary group, then the user id. When a
// step fails, the steps already made are undone and the process keeps its
// identity. kSetUserUnknown when the user has no entry (nothing changed).
SetUserResult SetProcessUser(const char *user, const IdentityOps &ops);

}  // namespace fs
}  // namespace quor
