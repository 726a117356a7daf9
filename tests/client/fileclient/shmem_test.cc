#include "fs/client/fileclient/cc/shmem.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace quor {
namespace fs {
namespace {

// Points QUOR_HOME at a fresh directory, with conf/daemon.conf holding
// `conf` (no file when null), for the life of the object.
class QuorHome {
 public:
  explicit QuorHome(const char *conf) {
    char tmpl[] = "/tmp/quor_shmem_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::string confDir = dir_ + "/conf";
    mkdir(confDir.c_str(), 0700);
    if (conf != nullptr) {
      FILE *f = fopen((confDir + "/daemon.conf").c_str(), "w");
      fputs(conf, f);
      fclose(f);
    }
    const char *old = getenv("QUOR_HOME");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("QUOR_HOME", dir_.c_str(), 1);
  }
  ~QuorHome() {
    if (hadOld_) {
      setenv("QUOR_HOME", old_.c_str(), 1);
    } else {
      unsetenv("QUOR_HOME");
    }
    std::string conf = dir_ + "/conf/daemon.conf";
    unlink(conf.c_str());
    rmdir((dir_ + "/conf").c_str());
    rmdir(dir_.c_str());
  }

 private:
  std::string dir_, old_;
  bool hadOld_ = false;
};

// A group of the system other than our own, so a change of group shows.
std::pair<std::string, gid_t> OtherGroup() {
  for (gid_t g : {1u, 2u, 3u, 4u, 100u, 65534u}) {
    if (g == getegid()) continue;
    if (struct group *gr = getgrgid(g)) return {gr->gr_name, g};
  }
  struct group *gr = getgrgid(getegid());
  return {gr != nullptr ? gr->gr_name : "root", getegid()};
}

TEST(GetQuorGid, ReadsTheNamedGroup) {
  auto [name, gid] = OtherGroup();
  const std::string named = "# comment\n\nother.key=1\nquor.daemon.group=" + name + "\n";
  const std::string longerKey = "quor.daemon.groups=" + name + "\n";
  const struct {
    const char *label;
    const char *conf;  // null: no file
    bool wantNamed;
    uint32_t wantGid;
  } cases[] = {
      {"no_file", nullptr, false, 0},
      {"empty", "", false, 0},
      {"blank_lines_no_key", "\n\nquor.other=x\n", false, 0},
      {"key_without_value", "quor.daemon.group=\n", false, 0},
      {"unknown_group", "quor.daemon.group=no_such_group_quor_test\n", false, 0},
      {"named", named.c_str(), true, static_cast<uint32_t>(gid)},
      {"key_must_match_exactly", longerKey.c_str(), false, 0},
  };
  for (const auto &c : cases) {
    QuorHome home(c.conf);
    uint32_t got = 12345;
    EXPECT_EQ(LookupQuorGid(&got), c.wantNamed) << c.label;
    EXPECT_EQ(got, c.wantGid) << c.label;
    EXPECT_EQ(GetQuorGid(), c.wantGid) << c.label;
  }
}

struct shmid_ds Stat(int id) {
  struct shmid_ds ds {};
  EXPECT_EQ(shmctl(id, IPC_STAT, &ds), 0);
  return ds;
}

TEST(Shmem, SegmentModeAndGroup) {
  auto [name, gid] = OtherGroup();
  const std::string named = "quor.daemon.group=" + name + "\n";
  const struct {
    const char *label;
    const char *conf;
    mode_t wantMode;
    gid_t wantGid;
  } cases[] = {
      // Shared only with a group that the configuration names.
      {"daemon_group", named.c_str(), 0660, gid},
      // No group named: the segment stays the owner's alone.
      {"no_group", nullptr, 0600, getegid()},
      {"unknown_group", "quor.daemon.group=no_such_group_quor_test\n", 0600, getegid()},
  };
  for (const auto &c : cases) {
    QuorHome home(c.conf);
    Shmem pool;
    ASSERT_EQ(pool.Init(3, 1), 0) << c.label;
    struct shmid_ds ds = Stat(pool.GetShmid());
    EXPECT_EQ(ds.shm_perm.mode & 0777, c.wantMode) << c.label;
    EXPECT_EQ(ds.shm_perm.gid, c.wantGid) << c.label;
    EXPECT_EQ(ds.shm_perm.uid, geteuid()) << c.label;
    EXPECT_EQ(ds.shm_segsz, 3u * 8192) << c.label;
    // Already marked for removal: nothing outlives the process.
    EXPECT_NE(ds.shm_perm.mode & SHM_DEST, 0) << c.label;
  }
}

// What another process sees of a pool: whether it, running as `uid` with
// only group `gid`, can attach the segment, read what the pool's owner wrote
// at `off` and write back. -1 when the child could not be run.
int PeerAttaches(int shmid, uint32_t off, uid_t uid, gid_t gid) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (uid != 0 && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(3);
    void *p = shmat(shmid, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) _exit(1);
    volatile uint8_t *b = static_cast<uint8_t *>(p) + off;
    if (b[0] != 0x5a) _exit(2);
    b[1] = 0xa5;
    _exit(0);
  }
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st) == 0 ? 1 : (WEXITSTATUS(st) == 1 ? 0 : -1);
}

// The segment is shared with the named daemon group only: a file server
// running as another user of that group reads and writes it, one outside
// it cannot; with no group named, only the owner and root attach it.
TEST(Shmem, AFileServerOfTheDaemonGroupAttachesTheSegment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  auto [name, gid] = OtherGroup();
  const uid_t peer = 54321;  // no such user: only the ids matter
  const std::string named = "quor.daemon.group=" + name + "\n";
  const struct {
    const char *label;
    const char *conf;
    bool groupPeerAttaches;
  } cases[] = {
      {"daemon_group", named.c_str(), true},
      {"no_group", nullptr, false},
      {"unknown_group", "quor.daemon.group=no_such_group_quor_test\n", false},
  };
  for (const auto &c : cases) {
    QuorHome home(c.conf);
    Shmem pool;
    ASSERT_EQ(pool.Init(2, 0), 0) << c.label;
    uint8_t *page = pool.AllocPage();
    ASSERT_NE(page, nullptr);
    page[0] = 0x5a;
    page[1] = 0;
    EXPECT_EQ(PeerAttaches(pool.GetShmid(), pool.GetShmOff(page), peer, gid), c.groupPeerAttaches ? 1 : 0) << c.label;
    EXPECT_EQ(page[1], c.groupPeerAttaches ? 0xa5 : 0) << c.label;
    EXPECT_EQ(PeerAttaches(pool.GetShmid(), pool.GetShmOff(page), peer, gid + 1000), 0) << c.label << ": a user outside the group";
    page[1] = 0;
    EXPECT_EQ(PeerAttaches(pool.GetShmid(), pool.GetShmOff(page), 0, 0), 1) << c.label << ": a file server running as root";
    EXPECT_EQ(page[1], 0xa5) << c.label;
    pool.FreePage(page);
  }
}

TEST(Shmem, NoSegmentForZeroOrHugeSizes) {
  for (int pages : {0, -1, 262144, 300000}) {
    Shmem pool;
    EXPECT_EQ(pool.Init(pages, 7), 0) << pages;
    EXPECT_EQ(pool.GetShmBase(), nullptr);
    EXPECT_EQ(pool.GetShmSize(), 0u);
    EXPECT_EQ(pool.TotalPages(), 0);
    EXPECT_EQ(pool.GetNumRAPages(), 7);
    EXPECT_EQ(pool.GetNumAvailRAPages(), 7);
    EXPECT_EQ(pool.AllocPage(), nullptr);
    EXPECT_EQ(pool.AllocRAPage(), nullptr);
    iovec iov[1] = {{nullptr, 0}};
    EXPECT_FALSE(pool.AllocIov(iov, 1));
  }
}

TEST(Shmem, PagesListsAndReadAheadShare) {
  QuorHome home(nullptr);
  Shmem pool;
  ASSERT_EQ(pool.Init(4, 1), 0);
  uint8_t *base = pool.GetShmBase();
  ASSERT_NE(base, nullptr);
  auto page = [&](int i) { return base + i * 8192; };

  // A new pool hands out its pages from the end down.
  uint8_t *p3 = pool.AllocPage();
  uint8_t *p2 = pool.AllocPage();
  EXPECT_EQ(p3, page(3));
  EXPECT_EQ(p2, page(2));
  EXPECT_EQ(pool.GetPageIndex(p2), 2);
  EXPECT_EQ(pool.GetShmOff(p2), 2u * 8192);

  // All or nothing: 3 pages with only 2 free takes none, list unchanged.
  iovec iov[3] = {{nullptr, 0}, {nullptr, 0}, {nullptr, 0}};
  EXPECT_FALSE(pool.AllocIov(iov, 3));
  for (const iovec &v : iov) EXPECT_EQ(v.iov_base, nullptr);
  ASSERT_TRUE(pool.AllocIov(iov, 2));
  EXPECT_EQ(iov[0].iov_base, page(1));
  EXPECT_EQ(iov[1].iov_base, page(0));
  EXPECT_EQ(iov[0].iov_len, 8192u);

  // FreeIov stops at the first null base; a second free returns nothing.
  iovec partial[3] = {iov[0], {nullptr, 0}, iov[1]};
  pool.FreeIov(partial, 3);
  EXPECT_EQ(partial[0].iov_base, nullptr);
  EXPECT_EQ(partial[2].iov_base, page(0));  // not returned
  pool.FreeIov(partial, 3);
  EXPECT_EQ(pool.AllocPage(), page(1));
  EXPECT_EQ(pool.AllocPage(), nullptr);  // page 0 is still out

  // The read-ahead share: one page, then null although pages are free.
  pool.FreePage(p3);
  pool.FreePage(p2);
  uint8_t *ra = pool.AllocRAPage();
  EXPECT_EQ(ra, p2);
  EXPECT_EQ(pool.GetNumAvailRAPages(), 0);
  EXPECT_EQ(pool.AllocRAPage(), nullptr);
  pool.FreeRAPage(ra);
  EXPECT_EQ(pool.GetNumAvailRAPages(), 1);
  EXPECT_EQ(pool.AllocRAPage(), p2);
}

// Pages named to a server by calls in flight and pages held for it share
// one bound: a call is refused the pages that would take the two past it,
// a timed-out call's pages move from named to held, a page held again for
// another server counts for that one, and the end of a server's holds gives
// its room back.
TEST(Shmem, NamedAndHeldPagesShareOneBoundPerServer) {
  QuorHome home(nullptr);
  Shmem pool;
  ASSERT_EQ(pool.Init(16, 0), 0);
  uint8_t *base = pool.GetShmBase();
  ASSERT_NE(base, nullptr);
  pool.SetHeldLimit(4);
  int a = 0, b = 0;  // two servers
  auto pages = [&](int first, int n) {
    std::vector<iovec> v;
    for (int i = 0; i < n; ++i) v.push_back(iovec{base + (first + i) * 8192, 8192});
    return v;
  };
  std::vector<iovec> three = pages(0, 3), two = pages(3, 2), one = pages(5, 1);
  int n3 = 0, n2 = 0, n1 = 0;
  ASSERT_TRUE(pool.NameToServer(&a, three.data(), 3, &n3));
  EXPECT_EQ(n3, 3);
  EXPECT_FALSE(pool.NameToServer(&a, two.data(), 2, &n2)) << "3 in flight + 2 is past 4";
  EXPECT_EQ(n2, 0);
  EXPECT_TRUE(pool.NameToServer(&b, two.data(), 2, &n2)) << "another server has room of its own";
  ASSERT_TRUE(pool.NameToServer(&a, one.data(), 1, &n1));
  pool.EndNamed(&b, n2);
  // a's three time out: held now, no longer in flight.
  pool.Hold(three.data(), 3, &a);
  pool.EndNamed(&a, n3);
  EXPECT_EQ(pool.NumHeld(), 3);
  int n = 0;
  EXPECT_FALSE(pool.NameToServer(&a, one.data(), 1, &n)) << "3 held + 1 in flight + 1 is past 4";
  pool.EndNamed(&a, n1);
  EXPECT_TRUE(pool.NameToServer(&a, one.data(), 1, &n));
  pool.EndNamed(&a, n);
  // Held again for b: they count for b, not for a.
  pool.Hold(three.data(), 2, &b);
  EXPECT_TRUE(pool.NameToServer(&a, three.data() + 2, 1, &n)) << "a holds 1 and names 1";
  pool.EndNamed(&a, n);
  EXPECT_FALSE(pool.NameToServer(&b, three.data(), 3, &n)) << "b holds 2";
  pool.ReleaseHeld(&b);
  pool.ReleaseHeld(&a);
  EXPECT_EQ(pool.NumHeld(), 0);
  EXPECT_TRUE(pool.NameToServer(&b, pages(0, 4).data(), 4, &n)) << "room comes back when the holds end";
  EXPECT_EQ(n, 4);
  pool.EndNamed(&b, n);
  pool.SetHeldLimit(0);
}

TEST(PageList, LastInFirstOutAndNullSkipping) {
  uint8_t *a = AllocOnePage();
  uint8_t *b = AllocOnePage();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  FreeOnePage(a);
  FreeOnePage(b);
  EXPECT_EQ(AllocOnePage(), b);
  EXPECT_EQ(AllocOnePage(), a);

  // FreeRegIov skips null entries and nulls what it returns.
  iovec iov[3] = {{a, 8192}, {nullptr, 0}, {b, 8192}};
  FreeRegIov(iov, 3);
  for (const iovec &v : iov) EXPECT_EQ(v.iov_base, nullptr);
  FreeRegIov(iov, 3);  // nothing more goes back

  // List pages first (newest first), then the heap.
  iovec got[3];
  ASSERT_TRUE(AllocRegIov(got, 3));
  EXPECT_EQ(got[0].iov_base, b);
  EXPECT_EQ(got[1].iov_base, a);
  EXPECT_NE(got[2].iov_base, nullptr);
  for (const iovec &v : got) EXPECT_EQ(v.iov_len, 8192u);
  FreeRegIov(got, 3);

  // Another page size never takes from the list.
  iovec big[1];
  ASSERT_TRUE(AllocRegIov(big, 1, 16384));
  EXPECT_EQ(big[0].iov_len, 16384u);
  EXPECT_NE(big[0].iov_base, got[2].iov_base);
  EXPECT_NE(big[0].iov_base, a);
  EXPECT_NE(big[0].iov_base, b);
  delete[] static_cast<uint8_t *>(big[0].iov_base);
}

}  // namespace
}  // namespace fs
}  // namespace quor
