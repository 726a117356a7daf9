// The client's walks and listings against a file server that lies: the
// test cluster's fault layer rewrites its path-walk and listing replies, so
// the real client meets them over the wire. Walks that abort at a container
// edge for ever, listing pages whose cookie does not move forward, and
// listed names that are not names of the directory's entries (left out).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/client/cluster/cluster_support.h"

namespace quor {
namespace fs {
namespace {

using testcluster::NewNode;
using testcluster::Node;
using testcluster::NodeType;
using testing::FidOf;
using testing::FileServer;
using testing::TestCluster;

constexpr uint32_t kFsProg = FileServerProgramId;
// Far more hostile replies than any bound of the client: a client without
// the bound would take them all and then meet the true answer.
constexpr int kManyReplies = 200;

struct Listed {
  std::vector<QuorClntFileAttr *> v;
  ~Listed() {
    for (QuorClntFileAttr *a : v) delete a;
  }
  bool Has(const std::string &name) const {
    for (QuorClntFileAttr *a : v)
      if (name == a->name) return true;
    return false;
  }
};

class HostileNamespaceTest : public testing::ClusterClientTest {
 protected:
  void SetUp() override {
    StartClusterAndClient(1);
    if (HasFatalFailure()) return;
    testcluster::VolumeEntry v;
    ASSERT_TRUE(tc_->model().GetVolume(testcluster::kRootVolumeName, &v));
    ASSERT_TRUE(tc_->model().names().Get(v.rootCid, 16, 2, &root_));
  }
  Node Make(const Node &parent, const std::string &name, NodeType type) {
    NewNode n;
    n.type = type;
    n.mode = 0777;
    Node out;
    EXPECT_EQ(tc_->model().names().Create(parent, name, n, &out), 0) << name;
    return out;
  }
  uint64_t Calls(int proc) { return tc_->TotalCalls(kFsProg, uint32_t(proc)); }
  void Rewrite(int proc, std::function<void(ReaddirResponse *, std::string *)> edit) {
    tc_->faults().RewriteReplyAs<ReaddirResponse>(FileServer(0), kFsProg, proc, std::move(edit), kManyReplies);
  }

  testing::Watchdog dog_{180, "hostile namespace"};
  testing::RecordingSleeper sleeper_;
  Node root_;
};

// A walk answered "aborted at container" again and again: an edge back to
// the directory asked from is refused at once (EIO); edges that do move are
// followed at most 31 times, like links, and the 32nd is ELOOP.
TEST_F(HostileNamespaceTest, AWalkThatKeepsAbortingAtAContainerEnds) {
  Node d = Make(root_, "d", NodeType::Directory);
  Make(d, "f", NodeType::Regular);
  const FidMsg rootFid = FidOf(root_), dirFid = FidOf(d);
  struct Case {
    const char *what;
    bool moves;  // alternate between the root and d, else always the root
    int want;
    uint64_t walks;
  } cases[] = {
      {"an edge back to the same node", false, EIO, 1},
      {"edges that move for ever", true, ELOOP, 32},
  };
  for (const Case &c : cases) {
    auto n = std::make_shared<int>(0);
    tc_->faults().RewriteReplyAs<PathWalkPlusResponse>(
        FileServer(0), kFsProg, PathWalkPlusProc,
        [&c, n, rootFid, dirFid](PathWalkPlusResponse *r, std::string *) {
          r->set_status(0);
          r->clear_presult();
          *r->add_presult()->mutable_node() = (c.moves && (*n)++ % 2 == 0) ? dirFid : rootFid;
          r->set_pstatus(WalkAbortedAtContainer);
        },
        kManyReplies);
    client_->fidCache().PurgeFidCacheEntries(1, std::vector<const char *>{""}.data());
    tc_->ResetCounters();
    FidMsg f;
    EXPECT_EQ(client_->LookupFid("/d/f", nullptr, nullptr, &f, true, nullptr, nullptr, nullptr), c.want) << c.what;
    EXPECT_EQ(Calls(PathWalkPlusProc), c.walks) << c.what;
    tc_->faults().Clear();
  }
  // The true answers still resolve.
  FidMsg f;
  EXPECT_EQ(client_->LookupFid("/d/f", nullptr, nullptr, &f, true, nullptr, nullptr, nullptr), 0);
}

// Listing pages served again (the same cookie, a page of only "."), or with
// a cookie that goes back, end the listing with EIO after the page that did
// not move; no entry is handed out twice.
TEST_F(HostileNamespaceTest, AListingWhoseCookieDoesNotMoveForwardIsEIO) {
  Node dir = Make(root_, "ld", NodeType::Directory);
  Make(dir, "a", NodeType::Regular);
  Make(dir, "b", NodeType::Regular);
  struct Page {
    std::vector<std::pair<std::string, uint64_t>> ents;  // name, cookie
  };
  struct Case {
    const char *what;
    std::vector<Page> pages;  // served in turn, the last one for ever
    std::vector<std::string> listed;
  } cases[] = {
      {"the same page again", {{{{".", 1}, {"x", 2}}}}, {"x"}},
      {"a page of only \".\"", {{{{".", 1}}}}, {}},
      {"a cookie that goes back", {{{{"x", 5}}}, {{{"y", 3}}}}, {"x"}},
  };
  for (const Case &c : cases) {
    auto n = std::make_shared<size_t>(0);
    Rewrite(ReaddirProc, [&c, n](ReaddirResponse *r, std::string *) {
      const Page &p = c.pages[std::min(*n, c.pages.size() - 1)];
      ++*n;
      r->set_status(0);
      r->clear_ent();
      for (const auto &e : p.ents) {
        ReaddirEnt *ent = r->add_ent();
        ent->set_name(e.first);
        ent->set_cookie(e.second);
      }
      r->set_eod(false);
    });
    tc_->ResetCounters();
    Listed l;
    EXPECT_EQ(client_->ReaddirPlus(FidOf(dir), "/ld", &l.v, false, false, false), EIO) << c.what;
    EXPECT_EQ(Calls(ReaddirProc), 2u) << c.what;
    std::vector<std::string> names;
    for (QuorClntFileAttr *a : l.v) names.push_back(a->name);
    EXPECT_EQ(names, c.listed) << c.what;
    tc_->faults().Clear();
  }
  Listed l;
  EXPECT_EQ(client_->ReaddirPlus(FidOf(dir), "/ld", &l.v, false, false, false), 0);
  EXPECT_EQ(l.v.size(), 2u);
}

// Listed names that are no entry names of the directory ("../../x", "a/b",
// "", one with a NUL) and names longer than NAME_MAX are left out of the
// listing, whose other entries still list; none reaches the caller or the
// path cache, so a later open walks instead of trusting the listing. A name
// of 255 bytes is an entry name and lists whole.
TEST_F(HostileNamespaceTest, ListedNamesThatAreNoEntryNamesAreLeftOut) {
  Node evil = Make(root_, "evil", NodeType::Directory);
  Make(evil, "a", NodeType::Directory);
  Node b = Make(evil, "b", NodeType::Regular);
  const FidMsg bFid = FidOf(b);
  struct Case {
    std::string name;
    bool listed;
  } cases[] = {
      {"../../etc/passwd", false},
      {"a/b", false},
      {"", false},
      {std::string("x\0y", 3), false},
      {std::string(256, 'n'), false},
      {std::string(255, 'n'), true},
  };
  for (const Case &c : cases) {
    Rewrite(ReaddirProc, [&c, bFid](ReaddirResponse *r, std::string *) {
      uint64_t last = 0;
      for (const ReaddirEnt &e : r->ent()) last = std::max<uint64_t>(last, e.cookie());
      ReaddirEnt *ent = r->add_ent();
      ent->set_name(c.name);
      ent->set_cookie(last + 1);
      *ent->mutable_node() = bFid;
      ent->mutable_attr()->set_type(FTRegular);
      ent->mutable_attr()->set_mode(0777);
    });
    client_->fidCache().PurgeFidCacheEntries(1, std::vector<const char *>{""}.data());
    Listed l;
    EXPECT_EQ(client_->ReaddirPlus(FidOf(evil), "/evil", &l.v, false, false, false), 0) << c.name.size();
    EXPECT_EQ(l.Has(c.name), c.listed) << c.name.size();
    EXPECT_TRUE(l.Has("a") && l.Has("b")) << c.name.size();
    EXPECT_EQ(l.v.size(), c.listed ? 3u : 2u) << c.name.size();
    if (!c.listed) {
      EXPECT_FALSE(l.Has(c.name.substr(0, 255))) << c.name.size();
      FidMsg f;
      EXPECT_FALSE(client_->fidCache().GetFidFromCache(("/evil/" + c.name).c_str(), &f)) << c.name.size();
    }
    tc_->faults().Clear();
  }
  // "/evil/a/b" was listed as an entry of /evil: the open walks and the
  // server says there is no such file.
  Rewrite(ReaddirProc, [bFid](ReaddirResponse *r, std::string *) {
    ReaddirEnt *ent = r->add_ent();
    ent->set_name("a/b");
    ent->set_cookie(1000);
    *ent->mutable_node() = bFid;
    ent->mutable_attr()->set_type(FTRegular);
  });
  Listed l;
  EXPECT_EQ(client_->ReaddirPlus(FidOf(evil), "/evil", &l.v, false, false, false), 0);
  EXPECT_FALSE(l.Has("a/b"));
  tc_->faults().Clear();
  tc_->ResetCounters();
  int ret = 0;
  Inode *in = client_->Open("/evil/a/b", &ret, true, nullptr, READ_ACCESS_CHECK);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(ret, ENOENT);
  EXPECT_GE(Calls(PathWalkPlusProc), 1u);
  if (in) client_->inodeTab().Release(in);
}

}  // namespace
}  // namespace fs
}  // namespace quor
