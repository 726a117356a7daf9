// The table client against the test cluster's table server: creation (plain
// and pre-split), opening by path, the schema cache, column families, the
// tablet cache and its LRU, moved tablets, soft-mode retries and tablet
// administration.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/clientparams.h"
#include "tests/client/table/table_support.h"

namespace quor {
namespace fs {
namespace {

using testing::RecordingSleeper;
using testing::TableClusterTest;
using testing::Watchdog;

class TableTest : public TableClusterTest {};

// A pre-split creation: the table without a name, one tablet per split key
// chained by prevCid, then the directory connect; three tablets result.
TEST_F(TableTest, APreSplitCreateSendsTableThenChainedTabletsThenTheLink) {
  Watchdog dog(120, "pre-split create");
  Start();
  std::vector<std::string> splits = {"g", "p"};
  FidMsg fid;
  ASSERT_EQ(Create("t", &splits, &fid), 0);

  auto creates = Sent(DBServerProgramId, TableCreateProc);
  ASSERT_EQ(creates.size(), 1u);
  TableCreateRequest cr;
  ASSERT_TRUE(cr.ParseFromString(creates[0].bytes));
  EXPECT_FALSE(cr.has_name());
  EXPECT_TRUE(cr.skipdirconnect());
  EXPECT_EQ(cr.endkeyforinitialtablet(), "g");

  auto crafts = Sent(DBServerProgramId, TabletCraftProc);
  ASSERT_EQ(crafts.size(), 2u);
  testcluster::TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(ToFid(fid), &rec));
  ASSERT_EQ(rec.tablets.size(), 3u);
  struct Want {
    const char *start;
    bool hasEnd;
    const char *end;
    uint32_t prevCid;
  } want[] = {{"g", true, "p", rec.tablets[0].fid.cid}, {"p", false, "", rec.tablets[1].fid.cid}};
  for (size_t i = 0; i < crafts.size(); ++i) {
    TabletCraftRequest r;
    ASSERT_TRUE(r.ParseFromString(crafts[i].bytes));
    EXPECT_EQ(r.startkey(), want[i].start) << i;
    EXPECT_EQ(r.has_endkey(), want[i].hasEnd) << i;
    EXPECT_EQ(r.endkey(), want[i].end) << i;
    EXPECT_EQ(r.prevcid(), want[i].prevCid) << i;
    EXPECT_FALSE(r.has_server());
  }
  auto links = Sent(FileServerProgramId, DirConnectProc);
  ASSERT_EQ(links.size(), 1u);
  DirConnectRequest dc;
  ASSERT_TRUE(dc.ParseFromString(links[0].bytes));
  EXPECT_EQ(dc.name(), "t");
  EXPECT_EQ(dc.child().cinum(), fid.cinum());
  // The link comes after every tablet.
  auto all = tc_->tables().Requests();
  size_t lastCraft = 0, link = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].program == DBServerProgramId && all[i].proc == TabletCraftProc) lastCraft = i;
    if (all[i].program == FileServerProgramId && all[i].proc == DirConnectProc) link = i;
  }
  EXPECT_GT(link, lastCraft);
  EXPECT_TRUE(tc_->tables().FindTable("/tables/t", &rec));
}

// Split keys out of order or equal are refused before anything is sent; a
// key that is a prefix of the next is in order; an empty split list takes
// the pre-split road with no tablet creation.
TEST_F(TableTest, SplitKeysAreCheckedBeforeAnythingIsSent) {
  Watchdog dog(120, "split keys");
  Start();
  struct Case {
    const char *name;
    std::vector<std::string> keys;
    int result;
    size_t crafts;
  } cases[] = {
      {"down", {"b", "a"}, EINVAL, 0},
      {"equal", {"a", "a"}, EINVAL, 0},
      {"third", {"a", "c", "b"}, EINVAL, 0},
      {"prefix", {"a", "ab"}, 0, 2},
      {"none", {}, 0, 0},
  };
  for (const Case &c : cases) {
    tc_->tables().ClearRequests();
    uint64_t creates = Calls35(TableCreateProc);
    EXPECT_EQ(Create(c.name, &c.keys), c.result) << c.name;
    EXPECT_EQ(Sent(DBServerProgramId, TabletCraftProc).size(), c.crafts) << c.name;
    EXPECT_EQ(Calls35(TableCreateProc) - creates, c.result == 0 ? 1u : 0u) << c.name;
    if (c.result != 0) {
      // Only the walk to the parent directory went out.
      for (const auto &r : tc_->tables().Requests())
        EXPECT_TRUE(r.program == FileServerProgramId && r.proc == PathWalkPlusProc) << c.name;
    }
  }
  auto creates = Sent(DBServerProgramId, TableCreateProc);
  ASSERT_EQ(creates.size(), 1u);
  TableCreateRequest cr;
  ASSERT_TRUE(cr.ParseFromString(creates[0].bytes));
  EXPECT_FALSE(cr.has_endkeyforinitialtablet());
  EXPECT_FALSE(cr.has_name());
}

// A table's name is held to the limit of every entry name, plain or
// pre-split: 255 bytes are made and listed whole, a longer name is
// ENAMETOOLONG before anything is sent (a pre-split table would otherwise
// be made unlinked and then fail its link, or be linked under a name that
// listings leave out).
TEST_F(TableTest, TableNamesHoldToTheNameLimit) {
  Watchdog dog(120, "table names");
  Start();
  const std::vector<std::string> splits = {"g", "p"};
  struct Case {
    const char *what;
    const std::vector<std::string> *splits;
  } cases[] = {{"plain", nullptr}, {"pre-split", &splits}};
  for (const Case &c : cases) {
    for (size_t len : {size_t(255), size_t(256), size_t(300)}) {
      const std::string name = std::string(len - 1, c.what[1]) + "x";
      const uint64_t creates = Calls35(TableCreateProc), links = Calls28(DirConnectProc);
      testcluster::TableRecord rec;
      if (len <= kMaxNameLen) {
        EXPECT_EQ(Create(name, c.splits), 0) << c.what << " " << len;
        EXPECT_TRUE(tc_->tables().FindTable("/tables/" + name, &rec)) << c.what << " " << len;
      } else {
        EXPECT_EQ(Create(name, c.splits), ENAMETOOLONG) << c.what << " " << len;
        EXPECT_EQ(Calls35(TableCreateProc), creates) << c.what << " " << len;
        EXPECT_EQ(Calls28(DirConnectProc), links) << c.what << " " << len;
        EXPECT_FALSE(tc_->tables().FindTable("/tables/" + name, &rec)) << c.what << " " << len;
      }
    }
  }
  // Both 255-byte tables are listed whole.
  FidMsg dir;
  QuorClntFileAttr da;
  ASSERT_EQ(client_->LookupFid("/tables", nullptr, nullptr, &dir, true, nullptr, &da, nullptr), 0);
  std::vector<QuorClntFileAttr *> list;
  ASSERT_EQ(client_->ReaddirPlus(dir, "/tables", &list, false, false, false), 0);
  int longOnes = 0;
  for (QuorClntFileAttr *a : list) {
    longOnes += std::string(a->name).size() == kMaxNameLen;
    delete a;
  }
  EXPECT_EQ(longOnes, 2);
  // The direct calls refuse the same way.
  TableAttr attr;
  TableAces aces;
  FidMsg f;
  const std::string longName(256, 'd');
  EXPECT_EQ(client_->CreateTableRPC(longName.c_str(), &dir, nullptr, 0644, &attr, &aces, &f), ENAMETOOLONG);
  StringRef key("k", 1);
  EXPECT_EQ(client_->CreatePreSplitTableRPC(longName.c_str(), &dir, nullptr, 0644, &attr, &aces, &key, 1, &f),
            ENAMETOOLONG);
}

// A plain creation is one request and links the table under its name; bad
// paths give 22 and create nothing.
TEST_F(TableTest, PlainCreateAndBadPaths) {
  Watchdog dog(120, "plain create");
  Start();
  ASSERT_EQ(tc_->tables().MakeNode("/tables/file", FTRegular, FSTInval), 0);
  FidMsg fid;
  ASSERT_EQ(Create("plain", nullptr, &fid), 0);
  EXPECT_EQ(Calls35(TableCreateProc), 1u);
  EXPECT_EQ(Calls35(TabletCraftProc), 0u);
  EXPECT_EQ(Calls28(DirConnectProc), 0u);
  testcluster::TableRecord rec;
  ASSERT_TRUE(tc_->tables().FindTable("/tables/plain", &rec));
  EXPECT_EQ(rec.fid.cinum, fid.cinum());
  struct Case {
    const char *path;
    int result;
  } cases[] = {{"/tables/", EINVAL}, {"/tables/file/t", EINVAL}, {"/missing/t", ENOENT}, {"nopath", EINVAL}};
  for (const Case &c : cases) {
    TableAttr attr;
    TableAces aces;
    FidMsg f;
    EXPECT_EQ(apiCommonCreateTable(client_, c.path, &f, nullptr, 0644, &attr, &aces, nullptr, 0), c.result) << c.path;
  }
  EXPECT_EQ(Calls35(TableCreateProc), 1u);
}

// The user a creation names is honoured only when the caller may act for
// that user: another user is refused before anything is sent.
TEST_F(TableTest, ACreationForAnotherUserIsRefusedWithoutImpersonation) {
  Watchdog dog(120, "creation user");
  Start();
  TableAttr attr;
  TableAces aces;
  FidMsg f;
  const char *other = getuid() == 65534 ? "root" : "nobody";
  EXPECT_EQ(apiCommonCreateTable(client_, "/tables/other", &f, other, 0644, &attr, &aces, nullptr, 0), EPERM);
  EXPECT_EQ(Calls35(TableCreateProc), 0u);
  char *self = GetUserName(int(getuid()));
  EXPECT_EQ(apiCommonCreateTable(client_, "/tables/mine", &f, self, 0644, &attr, &aces, nullptr, 0), 0);
  delete[] self;
  EXPECT_EQ(Calls35(TableCreateProc), 1u);
}

// Opening by path loads the schema; opening twice shares the inode; what
// is not a table gives 22 and holds nothing.
TEST_F(TableTest, OpeningByPathLoadsTheSchemaAndRefusesNonTables) {
  Watchdog dog(120, "open");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  ColumnFamilyAttr cf;
  ASSERT_EQ(client_->CreateColumnFamily(&fid, "cf1", &cf), 0);
  uint64_t scans = Calls35(ColumnFamilyScanProc);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(Calls35(ColumnFamilyScanProc), scans + 1);
  EXPECT_TRUE(TableOf(t)->schemaLoaded());
  int id = 0;
  EXPECT_EQ(TableOf(t)->GetFamilyId(client_, "cf1", &id), 0);
  EXPECT_EQ(id, 1);
  EXPECT_STREQ(TableOf(t)->name(), "/tables/t");
  // The error text names a refused family by its name in the schema.
  AccessResponse refused;
  refused.set_action(AccessResponse::WRITE);
  refused.set_family(id);
  refused.set_qualifier("q");
  char *text = ErrorString(t, "bob", 13, &refused);
  EXPECT_STREQ(text, "Permission denied(13), action=WRITE, user=bob, family=cf1:q");
  delete[] text;
  Inode *again = Open("t");
  EXPECT_EQ(again, t);
  EXPECT_EQ(t->ref(), 2u);

  ASSERT_EQ(tc_->tables().MakeNode("/tables/kv", FTKvstore, FSTKvTabletMap), 0);
  ASSERT_EQ(tc_->tables().MakeNode("/tables/file", FTRegular, FSTInval), 0);
  for (const char *name : {"kv", "file", "missing"}) {
    int err = 0;
    EXPECT_EQ(Open(name, &err), nullptr) << name;
    EXPECT_EQ(err, std::string(name) == "missing" ? ENOENT : EINVAL) << name;
  }
  int err = 0;
  EXPECT_EQ(client_->OpenTable("/tables", nullptr, &err), nullptr);
  EXPECT_EQ(err, EINVAL);
}

// A schema version bump causes exactly one reload; an equal version none.
TEST_F(TableTest, ASchemaVersionBumpCausesExactlyOneReload) {
  Watchdog dog(120, "schema reload");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  uint64_t loads = TableOf(t)->schemaLoads();
  uint64_t v = TableOf(t)->schemaVersion();
  ASSERT_EQ(TableOf(t)->UpdateSchema(client_), 0);
  EXPECT_EQ(TableOf(t)->schemaLoads(), loads);  // same version: nothing replaced
  ASSERT_EQ(tc_->tables().BumpSchemaVersion(ToFid(fid)), 0);
  ASSERT_EQ(TableOf(t)->UpdateSchema(client_), 0);
  ASSERT_EQ(TableOf(t)->UpdateSchema(client_), 0);
  EXPECT_EQ(TableOf(t)->schemaLoads(), loads + 1);
  EXPECT_EQ(TableOf(t)->schemaVersion(), v + 1);
  // A name that is not in the schema causes one reload per lookup, not more.
  uint64_t scans = Calls35(ColumnFamilyScanProc);
  int id = 7;
  EXPECT_EQ(TableOf(t)->GetFamilyId(client_, "nope", &id), 2);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(Calls35(ColumnFamilyScanProc), scans + 1);
  EXPECT_EQ(TableOf(t)->GetFamilyName(client_, 99), nullptr);
  EXPECT_EQ(Calls35(ColumnFamilyScanProc), scans + 2);
  // The serialized schema only for an older version.
  size_t len = 0;
  char *bytes = nullptr;
  TableOf(t)->GetSerializedSchemaBytes(TableOf(t)->schemaVersion(), &len, &bytes);
  EXPECT_EQ(len, 0u);
  TableOf(t)->GetSerializedSchemaBytes(TableOf(t)->schemaVersion() - 1, &len, &bytes);
  ASSERT_GT(len, 0u);
  ColumnFamilyScanResponse parsed;
  EXPECT_TRUE(parsed.ParseFromArray(bytes, int(len)));
  EXPECT_EQ(parsed.version(), TableOf(t)->schemaVersion());
  delete[] bytes;
}

// Column families created, listed, changed and deleted; past 64 the create
// gives 22; the list is completed from sfList when the server sends no
// attribute list.
TEST_F(TableTest, ColumnFamiliesCreatedListedChangedDeleted) {
  Watchdog dog(120, "families");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  ColumnFamilyAttr attr;
  attr.mutable_schfamily()->set_name("other");  // the given name is replaced
  attr.mutable_schfamily()->set_maxversions(3);
  for (const char *n : {"a", "b", "c"}) ASSERT_EQ(apiCommonCreateColumnFamily(client_, &fid, n, &attr), 0) << n;
  auto creates = Sent(DBServerProgramId, ColumnFamilyCreateProc);
  ASSERT_EQ(creates.size(), 3u);
  ColumnFamilyCreateRequest cr;
  ASSERT_TRUE(cr.ParseFromString(creates[0].bytes));
  EXPECT_EQ(cr.schfamily().name(), "a");
  EXPECT_EQ(cr.cfattr().schfamily().name(), "a");
  EXPECT_EQ(cr.schfamily().maxversions(), 3);

  ColumnFamilyScanResponse list;
  ASSERT_EQ(client_->ListColumnFamily(&fid, false, &list), 0);
  ASSERT_EQ(list.sflist_size(), 3);
  ASSERT_EQ(list.cfattrlist_size(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list.cfattrlist(i).schfamily().SerializeAsString(), list.sflist(i).SerializeAsString());

  ColumnFamilyAttr changed;
  changed.mutable_schfamily()->set_maxversions(9);
  ASSERT_EQ(apiCommonModifyColumnFamily(client_, &fid, "b", &changed), 0);
  auto mods = Sent(DBServerProgramId, ColumnFamilyModifyProc);
  ASSERT_EQ(mods.size(), 1u);
  ColumnFamilyModifyRequest mr;
  ASSERT_TRUE(mr.ParseFromString(mods[0].bytes));
  EXPECT_EQ(mr.cfname(), "b");
  EXPECT_FALSE(mr.schfamily().has_name());
  ASSERT_EQ(apiCommonDeleteColumnFamily(client_, &fid, "a"), 0);
  EXPECT_EQ(apiCommonDeleteColumnFamily(client_, &fid, "a"), ENOENT);

  ColumnFamilyScanResponse after;
  ASSERT_EQ(client_->ListColumnFamily(&fid, true, &after), 0);
  ASSERT_EQ(after.sflist_size(), 2);
  EXPECT_EQ(after.sflist(0).name(), "b");
  EXPECT_EQ(after.sflist(0).maxversions(), 9);
  EXPECT_EQ(after.sflist(1).name(), "c");

  for (int i = 2; i < 64; ++i) ASSERT_EQ(client_->CreateColumnFamily(&fid, ("f" + std::to_string(i)).c_str(), &attr), 0);
  EXPECT_EQ(client_->CreateColumnFamily(&fid, "toomany", &attr), EINVAL);
}

// Table attributes: a change returns the new version; empty aces are not
// sent; the attributes read back.
TEST_F(TableTest, TableAttributesChangeAndReadBack) {
  Watchdog dog(120, "attributes");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  TableAttr attr;
  attr.set_bulkload(true);
  TableAces none;
  uint64_t vn = 0;
  ASSERT_EQ(client_->ModifyTableAttr(&fid, &attr, &none, &vn), 0);
  testcluster::TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(ToFid(fid), &rec));
  EXPECT_EQ(vn, rec.version);
  auto mods = Sent(DBServerProgramId, AttrModifyProc);
  ASSERT_EQ(mods.size(), 1u);
  AttrModifyRequest mr;
  ASSERT_TRUE(mr.ParseFromString(mods[0].bytes));
  EXPECT_FALSE(mr.has_tableaces());
  GetTableSchemaResponse schema;
  ASSERT_EQ(client_->GetTableAttr(&fid, &schema), 0);
  EXPECT_TRUE(schema.attr().bulkload());
  FidMsg tablet = ToMsg(rec.tablets[0].fid);
  EXPECT_EQ(client_->SchemaRefresh(&tablet, vn), 0);
}

// The tablet cache across several tables never holds more entries than
// its limit allows; hits move entries up and cost no request.
TEST_F(TableTest, TheLruNeverHoldsMoreThanItsLimitAcrossTables) {
  Watchdog dog(120, "lru");
  Start();
  const int saved = TabletLRUlimit;
  TabletLRUlimit = 6;
  std::vector<std::string> splits = {"b", "c", "d", "e"};
  std::vector<Inode *> tables;
  for (const char *n : {"t1", "t2", "t3"}) {
    ASSERT_EQ(Create(n, &splits), 0);
    tables.push_back(Open(n));
    ASSERT_NE(tables.back(), nullptr);
  }
  const int before = TableSide::LruItems();
  for (Inode *t : tables) {
    for (const char *k : {"a", "b", "c", "d", "e"}) {
      TabletEntry e;
      ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef(k), &e, false), 0);
      EXPECT_TRUE(e.Holds(StringRef(k)));
      EXPECT_LT(TableSide::LruItems() - before, TabletLRUlimit);
      EXPECT_LT(TableSide::LruItems(), TabletLRUlimit);
    }
  }
  // The most recent entry is a hit.
  uint64_t lookups = Calls35(TabletLookupProc);
  TabletEntry e;
  ASSERT_EQ(TableOf(tables[2])->GetTabletEntry(client_, StringRef("e"), &e, false), 0);
  EXPECT_EQ(Calls35(TabletLookupProc), lookups);
  int cached = 0;
  for (Inode *t : tables) cached += TableOf(t)->NumCachedTablets();
  EXPECT_EQ(cached, TableSide::LruItems());
  for (Inode *t : tables) Close(t);
  EXPECT_EQ(TableSide::LruItems(), 0);
  TabletLRUlimit = saved;
}

// A moved tablet answers 116 at once; the refresh looks it up once and
// finds the new fid; a refresh that gives the same tablet is final.
TEST_F(TableTest, AMovedTabletAnswers116AndTheCacheRefreshesOnce) {
  Watchdog dog(120, "moved tablet");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  TabletEntry e;
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef("k"), &e, false), 0);
  testcluster::Fid moved;
  ASSERT_EQ(tc_->tables().MoveTablet(ToFid(fid), 0, &moved), 0);
  IncrementRequest req;
  IncrementResponse resp;
  uint64_t incs = Calls35(IncrementProc);
  EXPECT_EQ(client_->DBIncrementRPC(t, &e.fid_, &req, &resp), ESTALE);
  EXPECT_EQ(Calls35(IncrementProc), incs + 1);
  uint64_t lookups = Calls35(TabletLookupProc);
  EXPECT_EQ(TableOf(t)->RefreshTabletEntry(client_, StringRef("k"), &e, false), 0);
  EXPECT_EQ(Calls35(TabletLookupProc), lookups + 1);
  EXPECT_EQ(e.fid_.cid(), moved.cid);
  EXPECT_EQ(client_->DBIncrementRPC(t, &e.fid_, &req, &resp), 0);
  // The server still says the same tablet: the error is final.
  EXPECT_EQ(TableOf(t)->RefreshTabletEntry(client_, StringRef("k"), &e, false), ESTALE);
  EXPECT_EQ(Calls35(TabletLookupProc), lookups + 2);
}

// Soft mode: a status the policy retries ends after three tries, with the
// back-offs going to the sleep seam instead of the clock.
TEST_F(TableTest, SoftModeGivesUpAfterItsTries) {
  Watchdog dog(120, "soft mode");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  RecordingSleeper sleeper;
  tc_->faults().AnswerStatus(testing::FileServer(0), DBServerProgramId, ColumnFamilyScanProc, ESRCH, -1);
  uint64_t before = Calls35(ColumnFamilyScanProc);
  ColumnFamilyScanResponse resp;
  EXPECT_NE(client_->ListColumnFamily(&fid, false, &resp), 0);
  EXPECT_EQ(Calls35(ColumnFamilyScanProc) - before, 3u);
  EXPECT_FALSE(sleeper.Sleeps().empty());
  tc_->faults().Clear();
  // A transport 38 ends an administration request at once.
  tc_->faults().Reject(testing::FileServer(0), DBServerProgramId, TabletStatProc, -1);
  testcluster::TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(ToFid(fid), &rec));
  TabletStatResponse stat;
  before = Calls35(TabletStatProc);
  FidMsg tablet = ToMsg(rec.tablets[0].fid);
  EXPECT_EQ(client_->TabletStat(&tablet, &stat), ENOSYS);
  EXPECT_EQ(Calls35(TabletStatProc) - before, 1u);
}

// Tablet administration: stat, pack with its type check, split with and
// without the too-small flag, merge, and paged listings.
TEST_F(TableTest, TabletAdministration) {
  Watchdog dog(120, "tablet admin");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  testcluster::TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(ToFid(fid), &rec));
  FidMsg tablet = ToMsg(rec.tablets[0].fid);

  TabletStatResponse stat;
  ASSERT_EQ(client_->TabletStat(&tablet, &stat), 0);
  EXPECT_TRUE(stat.has_usage());

  struct Pack {
    int type;
    int result;
  } packs[] = {{-1, EINVAL}, {6, EINVAL}, {0, 0}, {5, 0}};
  for (const Pack &p : packs) {
    uint64_t before = Calls35(TabletCompactProc);
    EXPECT_EQ(client_->PackTableRegion(&tablet, p.type), p.result) << p.type;
    EXPECT_EQ(Calls35(TabletCompactProc) - before, p.result == 0 ? 1u : 0u) << p.type;
  }
  auto compacts = Sent(DBServerProgramId, TabletCompactProc);
  TabletCompactRequest cr;
  ASSERT_TRUE(cr.ParseFromString(compacts[0].bytes));
  EXPECT_TRUE(cr.has_type());
  EXPECT_EQ(cr.type(), ForcedCompactionNone);

  EXPECT_EQ(client_->SplitTableRegion(&tablet, false), EINVAL);
  EXPECT_EQ(client_->SplitTableRegion(&tablet, true), 0);
  tc_->faults().AnswerStatus(testing::FileServer(0), DBServerProgramId, TabletSplitProc, EINVAL);
  EXPECT_EQ(client_->SplitTableRegion(&tablet, true), EINVAL);  // 22 without regionTooSmall
  ASSERT_EQ(tc_->tables().ArmSplit(rec.tablets[0].fid, "m"), 0);
  ASSERT_EQ(client_->SplitTableRegion(&tablet, false), 0);
  ASSERT_EQ(tc_->tables().SplitTablet(ToFid(fid), "t"), 0);

  TabletLookupResponse page;
  ASSERT_EQ(client_->GetTabletsRPC(t, StringRef(), 2, &page), 0);
  ASSERT_EQ(page.desc_size(), 2);
  EXPECT_EQ(page.numtotaltablets(), 3u);
  EXPECT_EQ(page.desc(0).startkey(), "");
  EXPECT_EQ(page.desc(1).startkey(), "m");
  TabletLookupResponse next;
  ASSERT_EQ(client_->GetTabletsRPC(t, StringRef(page.desc(1).endkey()), 2, &next), 0);
  ASSERT_EQ(next.desc_size(), 1);
  EXPECT_EQ(next.desc(0).startkey(), "t");

  ASSERT_EQ(client_->MergeTableRegion(&tablet), 0);
  ASSERT_TRUE(tc_->tables().GetTable(ToFid(fid), &rec));
  EXPECT_EQ(rec.tablets.size(), 2u);
  // A tablet that is gone answers 116.
  FidMsg gone = ToMsg(rec.tablets[1].fid);
  ASSERT_EQ(client_->MergeTableRegion(&tablet), 0);
  EXPECT_EQ(client_->TabletStat(&gone, &stat), ESTALE);
}

// A cached entry without partition keys is completed when an incremental
// bulk load asks for it.
TEST_F(TableTest, AnIncrementalHitFetchesMissingPartitionKeys) {
  Watchdog dog(120, "partitions");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  testcluster::TableRecord rec;
  ASSERT_TRUE(tc_->tables().GetTable(ToFid(fid), &rec));
  ASSERT_EQ(tc_->tables().SetPartitionKeys(rec.tablets[0].fid, {"f", "q"}), 0);
  TabletEntry plain;
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef("a"), &plain, false), 0);
  EXPECT_FALSE(plain.hasPartitions());
  uint64_t lookups = Calls35(TabletLookupProc);
  TabletEntry incr;
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef("a"), &incr, true), 0);
  EXPECT_EQ(Calls35(TabletLookupProc), lookups);
  EXPECT_EQ(Calls35(GetPartitionSplitsProc), 1u);
  ASSERT_EQ(incr.getPartitionStartKeysIdx(), 2);
  EXPECT_EQ(incr.getPartnMax(StringRef("a")).ToString(), "f");
  EXPECT_EQ(incr.getPartnMax(StringRef("z")).ToString(), "");
}

// Tables on a cluster that listens on this machine's network address: the
// table server is reached there, through the same request loop.
TEST_F(TableTest, TablesOnTheNonLoopbackAddress) {
  std::string addr = testing::NonLoopbackAddress();
  if (addr.empty()) GTEST_SKIP() << "no non-loopback address";
  Watchdog dog(120, "non-loopback tables");
  Start(2, addr);
  FidMsg fid;
  Inode *t = CreateAndOpen("t", {"k"}, &fid);
  ASSERT_NE(t, nullptr);
  TabletEntry e;
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef("z"), &e, false), 0);
  EXPECT_EQ(e.startKey_.ToString(), "k");
  int slot = 0;
  RpcBinding *b = client_->cidCache().GetBinding(e.fid_.cid(), true, &slot);
  ASSERT_NE(b, nullptr);
  in_addr want;
  ASSERT_EQ(inet_pton(AF_INET, addr.c_str(), &want), 1);
  EXPECT_EQ(b->LowestPeerIp(), ntohl(want.s_addr));
}

// With data security on and a table that asks for it, put data goes out
// encrypted in whole pages: 8192 plain bytes become 8224 under a 32-byte key
// that the request carries.
TEST_F(TableTest, AnEncryptedPutCarriesItsLengthAndKey) {
  Watchdog dog(120, "encrypted put");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  TabletEntry e;
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef("a"), &e, false), 0);
  std::vector<char> page(8192, 'r');
  iovec iov = {page.data(), page.size()};
  struct Case {
    bool clientOn, tableOn, encrypted;
  } cases[] = {{false, true, false}, {true, false, false}, {true, true, true}};
  for (const Case &c : cases) {
    client_->setDataSecurityOn(c.clientOn);
    t->fattr_.wireSecurityEnabled = c.tableOn;
    tc_->tables().ClearRequests();
    PutRequest req;
    PutResponse resp;
    req.add_compressedrows()->set_payloadlength(8192);
    ASSERT_EQ(client_->DBPutRPC(t, &e.fid_, &req, &resp, 1, &iov), 0);
    auto puts = Sent(DBServerProgramId, PutProc);
    ASSERT_EQ(puts.size(), 1u);
    PutRequest got;
    ASSERT_TRUE(got.ParseFromString(puts[0].bytes));
    EXPECT_EQ(got.has_encryptedlength(), c.encrypted);
    EXPECT_EQ(got.has_putkey(), c.encrypted);
    if (c.encrypted) {
      EXPECT_EQ(got.encryptedlength(), 8224u);
      EXPECT_EQ(got.putkey().key().size(), 32u);
    }
    EXPECT_EQ(got.tablet().cid(), e.fid_.cid());
  }
  client_->setDataSecurityOn(false);
  // A tablet with no known server: -2 after the lookup of its container.
  FidMsg nowhere;
  nowhere.set_cid(999999);
  PutRequest req;
  PutResponse resp;
  EXPECT_EQ(client_->DBPutRPC(t, &nowhere, &req, &resp, 1, &iov), -2);
}

// Every administration request for a fid whose container no server holds
// ends with -2, after exactly one lookup of that container.
TEST_F(TableTest, AdministrationWithoutAServerGivesMinus2) {
  Watchdog dog(120, "no server");
  Start();
  FidMsg nowhere;
  nowhere.set_cid(888888);
  nowhere.set_cinum(5);
  nowhere.set_uniq(5);
  struct Case {
    const char *name;
    std::function<int()> call;
  } cases[] = {
      {"stat", [&] { TabletStatResponse r; return client_->TabletStat(&nowhere, &r); }},
      {"attr", [&] { GetTableSchemaResponse r; return client_->GetTableAttr(&nowhere, &r); }},
      {"merge", [&] { return client_->MergeTableRegion(&nowhere); }},
      {"split", [&] { return client_->SplitTableRegion(&nowhere, true); }},
      {"list", [&] { ColumnFamilyScanResponse r; return client_->ListColumnFamily(&nowhere, false, &r); }},
  };
  for (const Case &c : cases) {
    uint64_t lookups = tc_->TotalCalls(CldbProgramId, cldb::ContainerLookupProc);
    EXPECT_EQ(c.call(), -2) << c.name;
    EXPECT_EQ(tc_->TotalCalls(CldbProgramId, cldb::ContainerLookupProc), lookups + 1) << c.name;
  }
  EXPECT_EQ(Calls35(TabletStatProc) + Calls35(GetTableSchemaProc) + Calls35(TabletMergeProc), 0u);
}

// Lookups of several threads on several tables with a tiny LRU, while the
// tables are reset: evictions, resets and map removals never race into a
// freed or foreign entry, and the cache ends consistent.
TEST_F(TableTest, EvictionResetAndLookupsRunTogether) {
  Watchdog dog(240, "lru concurrency");
  Start();
  const int saved = TabletLRUlimit;
  TabletLRUlimit = 3;
  std::vector<std::string> splits = {"c", "f", "i", "l"};
  std::vector<Inode *> tables;
  for (const char *n : {"t1", "t2"}) {
    ASSERT_EQ(Create(n, &splits), 0);
    tables.push_back(Open(n));
    ASSERT_NE(tables.back(), nullptr);
  }
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      const char *keys[] = {"a", "d", "g", "j", "m"};
      for (int i = 0; i < 150; ++i) {
        TabletEntry e;
        const char *k = keys[(i + w) % 5];
        Inode *t = tables[size_t((i / 5 + w) % 2)];
        if (TableOf(t)->GetTabletEntry(client_, StringRef(k), &e, false) != 0 || !e.Holds(StringRef(k))) failures++;
      }
    });
  }
  // Resets of one table, and once a forced invalidation of the other (the
  // inode table's hook) while its holders go on looking tablets up.
  std::thread resetter([&] {
    client_->inodeTab().Invalidate(tables[1]->primaryFid_, true);
    while (!stop.load()) {
      TableOf(tables[0])->ResetTable();
      std::this_thread::yield();
    }
  });
  for (std::thread &t : workers) t.join();
  stop = true;
  resetter.join();
  EXPECT_EQ(failures.load(), 0);
  int cached = 0;
  for (Inode *t : tables) cached += TableOf(t)->NumCachedTablets();
  EXPECT_EQ(cached, TableSide::LruItems());
  EXPECT_LT(TableSide::LruItems(), TabletLRUlimit + 1);
  EXPECT_TRUE(TableOf(tables[1])->dropped());
  // The dropped table's last close leaves none of its tablets in the LRU.
  for (Inode *t : tables) Close(t);
  EXPECT_EQ(TableSide::LruItems(), 0);
  TabletLRUlimit = saved;
}

// Table paths go through the client's own path walk: a symbolic link (here
// relative and absolute) and a volume link lead to the table's one inode,
// and a path into another cluster ends with 136 and the rest of the path.
TEST_F(TableTest, TablePathsFollowLinksAndStopAtAnotherCluster) {
  Watchdog dog(120, "table paths");
  Start();
  FidMsg fid;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  testcluster::Node dir, made, root, vol2;
  testcluster::VolumeEntry rootVol, secondVol;
  ASSERT_TRUE(tc_->model().GetVolume(testcluster::kRootVolumeName, &rootVol));
  ASSERT_TRUE(tc_->model().names().Get(rootVol.rootCid, 16, 2, &root));
  ASSERT_EQ(tc_->model().names().Lookup(root, "tables", &dir), 0);
  auto link = [&](const testcluster::Node &parent, const char *name, testcluster::NodeType type,
                  const std::string &text) {
    testcluster::NewNode n;
    n.type = type;
    n.mode = 0777;
    if (type == testcluster::NodeType::Symlink) n.target = text;
    else n.volName = text, n.volLinkType = VolLinkAttrTypeWritable;
    EXPECT_EQ(tc_->model().names().Create(parent, name, n, &made), 0) << name;
  };
  link(dir, "rel", testcluster::NodeType::Symlink, "t");
  link(dir, "abs", testcluster::NodeType::Symlink, std::string("/quor/") + testcluster::TestCluster::kClusterName + "/tables/t");
  link(dir, "away", testcluster::NodeType::Symlink, "/quor/othercluster/data");

  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  for (const char *name : {"rel", "abs"}) {
    int err = -1;
    Inode *viaLink = Open(name, &err);
    EXPECT_EQ(err, 0) << name;
    EXPECT_EQ(viaLink, t) << name;
  }
  EXPECT_EQ(client_->inodeTab().RefCount(fid), 3);

  char *trail = nullptr;
  int err = 0;
  EXPECT_EQ(client_->OpenTable("/tables/away/t", &trail, &err), nullptr);
  EXPECT_EQ(err, 136);
  ASSERT_NE(trail, nullptr);
  EXPECT_STREQ(trail, "/quor/othercluster/data/t");
  free(trail);

  // A table in the second volume, reached through its mount and through a
  // volume link in the root volume.
  ASSERT_TRUE(tc_->model().GetVolume(testcluster::TestCluster::kSecondVolume, &secondVol));
  ASSERT_TRUE(tc_->model().names().Get(secondVol.rootCid, 16, 2, &vol2));
  TableAttr attr;
  TableAces aces;
  FidMsg inVol2;
  ASSERT_EQ(apiCommonCreateTable(client_, "/vol2/vt", &inVol2, nullptr, 0644, &attr, &aces, nullptr, 0), 0);
  EXPECT_EQ(inVol2.cid(), secondVol.rootCid);
  link(dir, "vl", testcluster::NodeType::VolLink, testcluster::TestCluster::kSecondVolume);
  Inode *a = client_->OpenTable("/vol2/vt", nullptr, &err);
  ASSERT_NE(a, nullptr) << err;
  open_.push_back(a);
  Inode *b = client_->OpenTable("/tables/vl/vt", nullptr, &err);
  ASSERT_NE(b, nullptr) << err;
  open_.push_back(b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b->primaryFid_.cid(), inVol2.cid());
  EXPECT_EQ(b->primaryFid_.uniq(), inVol2.uniq());
  TabletEntry e;
  EXPECT_EQ(TableOf(b)->GetTabletEntry(client_, StringRef("k"), &e, false), 0);
}

// Each open takes one reference on the table's inode and each close gives
// one back; the last close drops the inode out of the inode table and
// empties its caches, so the next open starts afresh. A failed open holds
// nothing.
TEST_F(TableTest, OpenAndCloseCountTheInodesReferences) {
  Watchdog dog(120, "references");
  Start();
  FidMsg fid, other;
  ASSERT_EQ(Create("t", nullptr, &fid), 0);
  ASSERT_EQ(Create("u", nullptr, &other), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(client_->inodeTab().RefCount(fid), 1);
  Inode *again = Open("t");
  EXPECT_EQ(again, t);
  EXPECT_EQ(client_->inodeTab().RefCount(fid), 2);
  TabletEntry e;
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef("a"), &e, false), 0);
  Close(again);
  EXPECT_EQ(client_->inodeTab().RefCount(fid), 1);
  EXPECT_EQ(TableOf(t)->NumCachedTablets(), 1);  // still open: the cache stays
  const int lruBefore = TableSide::LruItems();
  Close(t);
  EXPECT_EQ(client_->inodeTab().RefCount(fid), -1);
  EXPECT_EQ(TableSide::LruItems(), lruBefore - 1);

  uint64_t lookups = Calls35(TabletLookupProc);
  Inode *reopened = Open("t");
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(TableOf(reopened)->NumCachedTablets(), 0);
  ASSERT_EQ(TableOf(reopened)->GetTabletEntry(client_, StringRef("a"), &e, false), 0);
  EXPECT_EQ(Calls35(TabletLookupProc), lookups + 1);
  Close(reopened);

  // A released inode is reused for the next table: it gets that table's side.
  Inode *u = Open("u");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(TableOf(u)->primaryFid().uniq(), other.uniq());
  EXPECT_STREQ(TableOf(u)->name(), "/tables/u");
  EXPECT_EQ(TableOf(u)->NumCachedTablets(), 0);
  Close(u);

  // A schema that cannot be listed: no reference is left behind.
  RecordingSleeper sleeper;
  tc_->faults().AnswerStatus(testing::FileServer(0), DBServerProgramId, ColumnFamilyScanProc, EACCES, -1);
  int err = 0;
  EXPECT_EQ(Open("t", &err), nullptr);
  EXPECT_EQ(err, EACCES);
  EXPECT_EQ(client_->inodeTab().RefCount(fid), -1);
  tc_->faults().Clear();
}

// Removing a table and creating another at the same path: the removal
// invalidates the open inode (its holders keep it, with emptied caches),
// and the new table's open gets a fresh inode and tablet map.
TEST_F(TableTest, AnInvalidatedTableInodeHasItsCachesReset) {
  Watchdog dog(120, "invalidation");
  Start();
  testcluster::Fid dir;
  ASSERT_EQ(tc_->tables().MakeDirectory("/tables", &dir), 0);
  FidMsg first;
  ASSERT_EQ(Create("t", nullptr, &first), 0);
  Inode *t = Open("t");
  ASSERT_NE(t, nullptr);
  TabletEntry before;
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef("a"), &before, false), 0);
  EXPECT_EQ(TableOf(t)->NumCachedTablets(), 1);
  EXPECT_TRUE(TableOf(t)->schemaLoaded());

  ASSERT_EQ(client_->Unlink(ToMsg(dir), "t"), 0);
  client_->DeletePathFromCache("/tables/t");
  EXPECT_EQ(TableOf(t)->NumCachedTablets(), 0);
  EXPECT_FALSE(TableOf(t)->schemaLoaded());
  EXPECT_EQ(t->ref(), 1u);

  FidMsg second;
  ASSERT_EQ(Create("t", nullptr, &second), 0);
  ASSERT_NE(second.uniq(), first.uniq());
  Inode *fresh = Open("t");
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, t);
  EXPECT_EQ(TableOf(fresh)->primaryFid().uniq(), second.uniq());
  EXPECT_EQ(TableOf(fresh)->NumCachedTablets(), 0);
  TabletEntry after;
  ASSERT_EQ(TableOf(fresh)->GetTabletEntry(client_, StringRef("a"), &after, false), 0);
  EXPECT_FALSE(after.SameAs(before));

  // The old holder goes on working with the dropped inode; its close (the
  // last of that inode, which the inode table releases without its hook)
  // takes the refilled tablets out of the process-wide LRU.
  ASSERT_EQ(TableOf(t)->GetTabletEntry(client_, StringRef("a"), &before, false), 0);
  EXPECT_EQ(TableOf(t)->NumCachedTablets(), 1);
  const int lru = TableSide::LruItems();
  Close(t);
  EXPECT_EQ(TableSide::LruItems(), lru - 1);
  EXPECT_EQ(client_->inodeTab().RefCount(second), 1);
}

}  // namespace
}  // namespace fs
}  // namespace quor
