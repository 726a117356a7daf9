// The local user and group lookups and the process user switch behind
// UnixUserGroupHelper: growing buffers, answers from the local account
// database, and SetProcessUser's order of steps and undo on failure (with
// fake identity calls, and for real in forked children when run as root).
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "baseutils/src/cc/unixusergroup.h"

namespace quor {
namespace fs {
namespace {

// ---- buffer sizes ------------------------------------------------------------------

TEST(IdBufSize, SysconfAnswerOrDefault) {
  struct Case {
    // A negative answer, which sysconf gives when there is no fixed limit, becomes the default of
    // 16384. A positive one is taken as it is, even when it is smaller than the default, as 1024
    // shows.
    long answer;
    size_t size;
  } cases[] = {{-1, 16384}, {-22, 16384}, {1024, 1024}, {16384, 16384}, {1 << 20, 1 << 20}};
  for (const Case &c : cases) EXPECT_EQ(IdBufSizeFromSysconf(c.answer), c.size) << c.answer;
}

// The sizes depend on the machine, so the test asks just for non-zero values that stay the same on
// a second call.
TEST(IdBufSize, ProcessWideSizesAreKept) {
  size_t user = getUserBufSize();
  size_t group = getGroupBufSize();
  EXPECT_GT(user, 0u);
  EXPECT_GT(group, 0u);
  EXPECT_EQ(getUserBufSize(), user);
  EXPECT_EQ(getGroupBufSize(), group);
}

// A lookup that needs `need` bytes (ERANGE below that), or fails with `err`.
struct FakeLookup {
  size_t need;
  int err;
  std::vector<size_t> tried;
  int operator()(char *buf, size_t size) {
    // Recorded before the outcome is decided, so attempts that end in ERANGE are in the list too.
    tried.push_back(size);
    buf[size - 1] = 'x';  // the whole buffer is there to be written
    // A fixed error wins over the size check: the EIO row needs 1 byte, which would fit, and still
    // fails.
    if (err) return err;
    return size < need ? ERANGE : 0;
  }
};

// Both ends are included: from 16384 to 2097152 gives 8 sizes, to 8388608 gives 10. `from` must
// not be 0, since doubling 0 would keep the loop running for good.
std::vector<size_t> Doublings(size_t from, size_t to) {
  std::vector<size_t> v;
  for (size_t s = from; s <= to; s *= 2) v.push_back(s);
  return v;
}

TEST(LookupWithGrowingBuffer, DoublesOnErangeWithinItsLimit) {
  struct Case {
    const char *what;
    size_t start;
    size_t doubleUpTo;
    // The two rows around 8 MiB differ by one byte: 8388608 is met by the last buffer tried,
    // 8388609 is not and ends in ERANGE after the same ten attempts.
    size_t need;
    int err;
    int result;
    std::vector<size_t> tried;
  } cases[] = {
      {"fits at once", 16384, kIdLookupDoubleUpTo, 100, 0, 0, {16384}},
      {"an entry over 16384 bytes is still found", 16384, kIdLookupDoubleUpTo, 20000, 0, 0, {16384, 32768}},
      {"8 MiB is the largest tried", 16384, kIdLookupDoubleUpTo, 8388608, 0, 0, Doublings(16384, 8388608)},
      {"past 8 MiB it gives up", 16384, kIdLookupDoubleUpTo, 8388609, 0, ERANGE, Doublings(16384, 8388608)},
      {"the process user's lookup stops at 2 MiB", 16384, kLoggedinDoubleUpTo, 3000000, 0, ERANGE,
       Doublings(16384, 2097152)},
      {"another error stops at once", 16384, kIdLookupDoubleUpTo, 1, EIO, EIO, {16384}},
      {"a zero start means the default", 0, kIdLookupDoubleUpTo, 1, 0, 0, {16384}},
  };
  for (const Case &c : cases) {
    FakeLookup fake{c.need, c.err, {}};
    // The lambda holds the fake by reference, so the sizes land in this row's object. Handing over
    // the fake by value would record them in a copy.
    EXPECT_EQ(LookupWithGrowingBuffer(c.start, c.doubleUpTo, [&](char *b, size_t s) { return fake(b, s); }),
              c.result)
        << c.what;
    EXPECT_EQ(fake.tried, c.tried) << c.what;
  }
}

// ---- the local account database --------------------------------------------------

// A uid and a gid that have no entry here, or 0 when none was found.
uid_t UnusedUid() {
  for (uid_t u : {12345678u, 23456789u, 3987654321u}) {
    if (!getpwuid(u)) return u;
  }
  // Uid 0 is root's own, so it can stand for "none" and callers can use the result directly as a
  // condition.
  return 0;
}
gid_t UnusedGid() {
  for (gid_t g : {12345678u, 23456789u, 3987654321u}) {
    if (!getgrgid(g)) return g;
  }
  return 0;
}

const char kNoSuchName[] = "quor-no-such-account-7e1f";

TEST(UserGroupLookups, RootAndTheCurrentUser) {
  std::string name;
  ASSERT_EQ(LookupUserName(0, &name), 0);
  EXPECT_EQ(name, "root");
  ASSERT_EQ(LookupGroupName(0, &name), 0);
  EXPECT_EQ(name, "root");
  // Starting at 99 makes the zeros expected below proof that the lookup stored them.
  uid_t uid = 99;
  gid_t gid = 99;
  ASSERT_EQ(LookupUser("root", &uid, &gid), 0);
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(gid, 0u);
  ASSERT_EQ(LookupGroupId("root", &gid), 0);
  EXPECT_EQ(gid, 0u);

  struct passwd *me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  // getpwuid answers in static storage that a later account lookup may overwrite, so name and gid
  // are copied out before the next call.
  std::string myName = me->pw_name;
  gid_t myGid = me->pw_gid;
  ASSERT_EQ(LookupUserName(getuid(), &name), 0);
  EXPECT_EQ(name, myName);
  // A null gid pointer is allowed when the caller wants the uid alone.
  ASSERT_EQ(LookupUser(myName.c_str(), &uid, nullptr), 0);
  EXPECT_EQ(uid, getuid());
  EXPECT_EQ(LoggedinUsername(), myName);

  std::vector<gid_t> groups;
  ASSERT_EQ(LookupUserGroups(myName.c_str(), myGid, &groups), 0);
  EXPECT_NE(std::find(groups.begin(), groups.end(), myGid), groups.end()) << "the primary group is listed";
  int n = 0;
  gid_t none;
  // With room for 0 entries getgrouplist stores nothing in the list and puts the number of groups
  // into n, which sizes the vector for the second call.
  getgrouplist(myName.c_str(), myGid, &none, &n);
  std::vector<gid_t> direct(static_cast<size_t>(n));
  ASSERT_GE(getgrouplist(myName.c_str(), myGid, direct.data(), &n), 0);
  // The second call sets n to the number of entries it wrote.
  direct.resize(static_cast<size_t>(n));
  EXPECT_EQ(groups, direct) << "in getgrouplist's order";
}

TEST(UserGroupLookups, NamesAndIdsWithoutEntries) {
  // These start values must survive all the failing lookups: an output is written on success
  // alone.
  std::string name = "unchanged";
  uid_t uid = 7;
  gid_t gid = 7;
  EXPECT_EQ(LookupUser(kNoSuchName, &uid, &gid), ENOENT);
  EXPECT_EQ(LookupGroupId(kNoSuchName, &gid), ENOENT);
  // A null name is answered like an unknown one, with ENOENT and not with EINVAL.
  EXPECT_EQ(LookupUser(nullptr, &uid, &gid), ENOENT);
  EXPECT_EQ(LookupGroupId(nullptr, &gid), ENOENT);
  EXPECT_EQ(uid, 7u);
  EXPECT_EQ(gid, 7u);
  std::vector<gid_t> groups;
  EXPECT_EQ(LookupUserGroups(nullptr, 0, &groups), ENOENT);
  // The check runs just when an id without an entry was found; otherwise it is left out and the
  // test goes on.
  if (uid_t u = UnusedUid()) {
    EXPECT_EQ(LookupUserName(u, &name), ENOENT);
  }
  if (gid_t g = UnusedGid()) {
    EXPECT_EQ(LookupGroupName(g, &name), ENOENT);
  }
  EXPECT_EQ(name, "unchanged");
}

// ---- SetProcessUser over fake identity calls ---------------------------------------

// Records the identity calls; the step named in failAt fails with EPERM.
struct FakeIdentity {
  std::vector<gid_t> groups;  // the process's groups as getgroups reports them
  // Real, effective and saved gid. They start at 5 because the switch to root sets 0, so a 5 at
  // the end means unchanged or put back.
  gid_t r = 5, e = 5, s = 5;
  std::string failAt;
  // One entry per changing call with its argument, such as "setgid0"; the two getters leave no
  // trace here.
  std::vector<std::string> log;
};
// IdentityOps takes plain functions, which carry no state of their own, so they reach the current
// row's object through this pointer. It must be set before the operations are used.
FakeIdentity *fake;

int FakeGetGroups(int size, gid_t *list) {
  // As with the real getgroups, size 0 asks for the count, and a list that is too short is an
  // error.
  if (size == 0) return int(fake->groups.size());
  if (size < int(fake->groups.size())) return -1;
  std::copy(fake->groups.begin(), fake->groups.end(), list);
  return int(fake->groups.size());
}
int FakeSetGroups(size_t size, const gid_t *list) {
  fake->log.push_back("setgroups" + std::to_string(size));
  // The call is logged first, so a failing step shows in the log while the groups stay as they
  // were.
  if (fake->failAt == "setgroups") return -1;
  fake->groups.assign(list, list + size);
  return 0;
}
int FakeGetResGid(gid_t *r, gid_t *e, gid_t *s) {
  *r = fake->r, *e = fake->e, *s = fake->s;
  return 0;
}
// This is the undo of setgid. It has no failing case, and the logged triple shows that all three
// saved ids were handed back.
int FakeSetResGid(gid_t r, gid_t e, gid_t s) {
  fake->log.push_back("setresgid" + std::to_string(r) + "," + std::to_string(e) + "," + std::to_string(s));
  fake->r = r, fake->e = e, fake->s = s;
  return 0;
}
int FakeSetGid(gid_t gid) {
  fake->log.push_back("setgid" + std::to_string(gid));
  if (fake->failAt == "setgid") return -1;
  // Like setgid in a privileged process, this changes all three ids, so undoing it takes setresgid
  // and not another setgid.
  fake->r = fake->e = fake->s = gid;
  return 0;
}
int FakeSetUid(uid_t uid) {
  fake->log.push_back("setuid" + std::to_string(uid));
  // The uid is not stored: it is the last step, and the tests read it from the log.
  return fake->failAt == "setuid" ? -1 : 0;
}
// The initializers go by position, so their order must be that of the fields in IdentityOps.
const IdentityOps kFakeOps = {FakeGetGroups, FakeSetGroups, FakeGetResGid, FakeSetResGid, FakeSetGid, FakeSetUid};

// A failed lookup is reported here, but the helper still returns, with whatever the list then
// holds.
std::vector<gid_t> GroupsOf(const char *user, gid_t gid) {
  std::vector<gid_t> g;
  EXPECT_EQ(LookupUserGroups(user, gid, &g), 0);
  return g;
}

TEST(SetProcessUser, GroupsThenGidThenUidAndAllOrNothing) {
  std::vector<gid_t> rootGroups = GroupsOf("root", 0);
  // Root's groups differ between machines, so the expected "setgroups" entry is built from the
  // count found here. The undo entry uses 2, the size of {41, 42}.
  std::string n = std::to_string(rootGroups.size());
  std::string old = std::to_string(2);
  struct Case {
    const char *what;
    std::vector<gid_t> startGroups;
    std::string failAt;
    SetUserResult result;
    // The exact sequence, undo included. When setuid fails, the steps run groups, gid, uid and
    // then back: the gids to 5,5,5 first, the two old groups after them.
    std::vector<std::string> log;
    bool groupsRestored;
  } cases[] = {
      {"all steps, in order", {41, 42}, "", kSetUserDone, {"setgroups" + n, "setgid0", "setuid0"}, false},
      {"groups already held are not set again", rootGroups, "", kSetUserDone, {"setgid0", "setuid0"}, false},
      {"failing groups change nothing", {41, 42}, "setgroups", kSetUserFailed, {"setgroups" + n}, true},
      {"failing gid puts the groups back",
       {41, 42},
       "setgid",
       kSetUserFailed,
       {"setgroups" + n, "setgid0", "setgroups" + old},
       true},
      {"failing uid puts gid and groups back",
       {41, 42},
       "setuid",
       kSetUserFailed,
       {"setgroups" + n, "setgid0", "setuid0", "setresgid5,5,5", "setgroups" + old},
       true},
  };
  for (const Case &c : cases) {
    FakeIdentity f;
    f.groups = c.startGroups;
    f.failAt = c.failAt;
    // The fake lives for one pass of the loop, so the pointer is set again for each row.
    fake = &f;
    EXPECT_EQ(SetProcessUser("root", kFakeOps), c.result) << c.what;
    EXPECT_EQ(f.log, c.log) << c.what;
    if (c.groupsRestored) {
      EXPECT_EQ(f.groups, c.startGroups) << c.what;
      EXPECT_EQ(f.r, 5u) << c.what;
      EXPECT_EQ(f.e, 5u) << c.what;
    } else {
      EXPECT_EQ(f.groups, rootGroups) << c.what;
    }
  }
  FakeIdentity f;
  // The loop's objects are gone by now, so the pointer needs a live one before the next calls.
  fake = &f;
  EXPECT_EQ(SetProcessUser(kNoSuchName, kFakeOps), kSetUserUnknown);
  EXPECT_EQ(SetProcessUser(nullptr, kFakeOps), kSetUserUnknown);
  EXPECT_TRUE(f.log.empty()) << "an unknown user changes nothing";
}

// ---- for real, in forked children ---------------------------------------------------

// Runs `body` in a child process and answers its exit status (0 = passed).
// The child kills itself after 60 s, so a hang fails instead of blocking.
template <class Body>
int InChild(Body body) {
  // A real switch of user cannot be taken back, so it happens in a child and the test process
  // keeps its identity.
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise run or print twice.
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A signal shows as 128 plus its number: the alarm's SIGALRM, 14 on Linux, gives 142. A failed
  // fork or wait gives -1, so neither looks like a pass.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<gid_t> ProcessGroups() {
  int n = getgroups(0, nullptr);
  std::vector<gid_t> g(static_cast<size_t>(n));
  n = getgroups(n, g.data());
  g.resize(static_cast<size_t>(n));
  // The order getgroups reports is not fixed, so lists are sorted before they are compared.
  std::sort(g.begin(), g.end());
  return g;
}

struct Account {
  std::string name;
  uid_t uid;
  gid_t gid;
};
bool FindAccount(const char *name, Account *a) {
  struct passwd *pw = getpwnam(name);
  // An account with uid 0 counts as not found, because the tests need one without privilege.
  if (!pw || pw->pw_uid == 0) return false;
  *a = {pw->pw_name, pw->pw_uid, pw->pw_gid};
  return true;
}

TEST(SetProcessUserForReal, RootBecomesTheUserWithItsOwnGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Account nobody;
  if (!FindAccount("nobody", &nobody)) GTEST_SKIP() << "no unprivileged account nobody";
  // Looked up before the fork, so the child compares with a list that its own switch cannot
  // influence.
  std::vector<gid_t> want = GroupsOf(nobody.name.c_str(), nobody.gid);
  std::sort(want.begin(), want.end());
  // The child reports through exit codes, one per step from 10 to 15, because a gtest failure
  // recorded in its memory would not reach the parent.
  int status = InChild([&] {
    // Start from a root that holds group 0 among its groups: none of it may
    // survive the switch.
    gid_t rootGroups[] = {0, 1};
    if (setgroups(2, rootGroups) != 0) return 10;
    if (SetProcessUser(nobody.name.c_str(), SystemIdentityOps()) != kSetUserDone) return 11;
    uid_t r, e, s;
    gid_t gr, ge, gs;
    // The saved id is checked too: a process that kept 0 there could take root back.
    if (getresuid(&r, &e, &s) != 0 || r != nobody.uid || e != nobody.uid || s != nobody.uid) return 12;
    if (getresgid(&gr, &ge, &gs) != 0 || gr != nobody.gid || ge != nobody.gid || gs != nobody.gid) return 13;
    if (ProcessGroups() != want) return 14;
    // No way back: the saved ids are gone too.
    if (setuid(0) == 0 || setgid(0) == 0) return 15;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(SetProcessUserForReal, UnprivilegedProcessSwitchesOnlyToItself) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  Account nobody;
  if (!FindAccount("nobody", &nobody)) GTEST_SKIP() << "no unprivileged account nobody";
  int status = InChild([&] {
    std::vector<gid_t> groups = GroupsOf(nobody.name.c_str(), nobody.gid);
    // The uid goes last, since giving it up also gives up the privilege that setgroups and setgid
    // need.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(nobody.gid) != 0 || setuid(nobody.uid) != 0) {
      return 10;
    }
    // Taken after privileges are dropped; the refused switch to root below must leave exactly this
    // list.
    std::vector<gid_t> before = ProcessGroups();
    // To itself it works without privilege (its groups need no setting).
    if (SetProcessUser(nobody.name.c_str(), SystemIdentityOps()) != kSetUserDone) return 11;
    // To root it fails, and the process keeps what it had.
    if (SetProcessUser("root", SystemIdentityOps()) != kSetUserFailed) return 12;
    if (getuid() != nobody.uid || geteuid() != nobody.uid || getgid() != nobody.gid) return 13;
    if (ProcessGroups() != before) return 14;
    if (SetProcessUser(kNoSuchName, SystemIdentityOps()) != kSetUserUnknown) return 15;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(SetProcessUserForReal, ProcessUserWithoutEntryIsNamedByNumber) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  uid_t unused = UnusedUid();
  if (!unused) GTEST_SKIP() << "no unused uid";
  int status = InChild([&] {
    if (setgroups(0, nullptr) != 0 || setuid(unused) != 0) return 10;
    std::string name;
    if (LookupUserName(unused, &name) != ENOENT) return 11;
    // Without an entry the name is the uid in decimal, so 12345678 is named "12345678".
    return LoggedinUsername() == std::to_string(unused) ? 0 : 12;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace fs
}  // namespace quor
