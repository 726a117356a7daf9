// The test cluster's namespace over the real transport: trees set up through
// the model, then walked, listed and changed with raw file-server requests,
// checked against what the client reads from each reply.
#include "tests/testcluster/clustertest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/common/clock.h"
#include "testcluster/testcluster.h"
#include "testcluster/wire.h"

namespace quor {
namespace testcluster {
namespace {

using test::BindTo;
using test::Call;
using test::kLoopback;
using test::Watchdog;

// Sends requests to the file servers' ports and compares the replies with the model, which the
// test reaches directly in its own process. Tree starts the cluster and adds entries through the
// model, so the set-up does not depend on the procedures under test. Two results must be kept
// apart: what Send returns is the error of the call itself, while the file system's answer is the
// status inside the reply. Nodes held by a test are copies from the time they were fetched, so
// they are looked up again where a request has changed them.
constexpr uint32_t kFsProg = fs::FileServerProgramId;

ServerRef Fs(int i) { return {ServerRef::FileServer, i}; }

// Looks up the server's port for each call. A return of 0 says only that a reply came and was
// read; the caller still has to check the reply's status.
int Send(TestCluster &c, int fsIndex, uint32_t proc, const google::protobuf::MessageLite &req,
         google::protobuf::MessageLite *resp) {
  return Call(BindTo(kLoopback, c.Port(Fs(fsIndex))), kFsProg, proc, req, resp);
}

void ToMsg(const Node &n, fs::FidMsg *f) {
  f->set_cid(n.cid);
  f->set_cinum(n.cinum);
  f->set_uniq(n.uniq);
}

// All three parts count. The roots of the two volumes share kRootCinum and kRootUniq, so only the
// container id tells them apart.
bool SameFid(const fs::FidMsg &f, const Node &n) {
  return f.cid() == n.cid && f.cinum() == n.cinum && f.uniq() == n.uniq;
}

// Goes from the volume's name to its root container and takes the inode at the fixed root number
// there, so it works for a volume whether or not it is mounted.
Node Root(TestCluster &c, const char *volume = kRootVolumeName) {
  VolumeEntry v;
  EXPECT_TRUE(c.model().GetVolume(volume, &v));
  Node n;
  EXPECT_TRUE(c.model().names().Get(v.rootCid, kRootCinum, kRootUniq, &n));
  return n;
}

// `text` is the target for a symbolic link and the volume's name for a volume link; other types
// ignore it. The entry is made in the model, without a request.
Node Make(TestCluster &c, const Node &parent, const std::string &name, NodeType type, const std::string &text = "",
          uint32_t mode = 0755) {
  NewNode n;
  n.type = type;
  n.mode = mode;
  // An owner that the requests in the tests below do not use, so a reply shows whether it carries
  // the stored owner or the one that was asked for.
  n.uid = 1234;
  n.gid = 5678;
  if (type == NodeType::Symlink) n.target = text;
  if (type == NodeType::VolLink) {
    n.volName = text;
    n.volLinkType = fs::VolLinkAttrTypeWritable;
  }
  if (type == NodeType::Kvstore) n.keyType = fs::VarKey;
  Node out;
  EXPECT_EQ(c.model().names().Create(parent, name, n, &out), 0) << name;
  return out;
}

// Checks only that a reply came. The status is left to the caller, since many walks are meant to
// end with an error.
fs::PathWalkPlusResponse Walk(TestCluster &c, int fsIndex, const Node &from, const std::vector<std::string> &comps) {
  fs::PathWalkPlusRequest req;
  ToMsg(from, req.mutable_parent());
  for (const std::string &s : comps) req.add_pathcomponents(s);
  fs::PathWalkPlusResponse resp;
  EXPECT_EQ(Send(c, fsIndex, fs::PathWalkPlusProc, req, &resp), 0);
  return resp;
}

// A cluster of four file servers: the root volume on 0-2, the second volume
// on 3-1 (master 3), and below the root: /a/b, /a/f (a file), /a/ln -> /a/b,
// /a/vl (a volume link to the second volume).
struct Tree {
  TestCluster c{[] {
    ClusterOptions o;
    o.fileservers = 4;
    return o;
  }()};
  Node root, a, b, f, ln, vl, vol2, edge;
  Tree() {
    // Must come first: the lookups below rely on the volumes, and on "edge" in the second one,
    // being there once the cluster has started.
    EXPECT_EQ(c.Start(), 0);
    root = Root(c);
    a = Make(c, root, "a", NodeType::Directory);
    b = Make(c, a, "b", NodeType::Directory);
    f = Make(c, a, "f", NodeType::Regular, "", 0600);
    ln = Make(c, a, "ln", NodeType::Symlink, "/a/b");
    vl = Make(c, a, "vl", NodeType::VolLink, TestCluster::kSecondVolume);
    // Looked up and not made: this is the second volume's own root, not the entry at which it is
    // mounted.
    vol2 = Root(c, TestCluster::kSecondVolume);
    EXPECT_EQ(c.model().names().Lookup(vol2, "edge", &edge), 0);
  }
};

TEST(TestClusterNamespace, AWalkStopsAtLinksAndContainerEdges) {
  Watchdog dog(60);
  Tree t;
  struct Case {
    const char *name;
    int fs;
    Node from;
    std::vector<std::string> comps;
    int status;
    // Why the walk ended, apart from `status`: a walk cut short at a link or a container edge
    // still has status 0.
    int pstatus;
    size_t results;
    Node last;  // the last result (when there is one)
  };
  // The result count includes the inode the walk stopped at. For a/ln/x that is two, a and ln,
  // with x left for the client. For a/nope/x it is one, because the missing name gives no result.
  // Dot-dot counts as a step, so a/b/../f gives four. A file in the middle is reported itself, and
  // the error is ENOTDIR.
  const Case cases[] = {
      {"down two directories", 0, t.root, {"a", "b"}, 0, fs::WalkDone, 2, t.b},
      {"an empty path is the start itself", 1, t.root, {"."}, 0, fs::WalkDone, 1, t.root},
      {"dot-dot goes back up", 0, t.root, {"a", "b", "..", "f"}, 0, fs::WalkDone, 4, t.f},
      {"a symbolic link in the middle", 0, t.root, {"a", "ln", "x"}, 0, fs::WalkAbortedAtSymlink, 2, t.ln},
      {"a symbolic link at the end is reported too", 2, t.root, {"a", "ln"}, 0, fs::WalkAbortedAtSymlink, 2, t.ln},
      {"a volume link", 0, t.root, {"a", "vl", "edge"}, 0, fs::WalkAbortedAtVolLink, 2, t.vl},
      {"a mounted volume is the first inode of another container", 0, t.root, {"vol2", "edge"}, 0,
       fs::WalkAbortedAtContainer, 1, t.vol2},
      {"inside a volume, a directory in another container", 3, t.vol2, {"edge"}, 0, fs::WalkAbortedAtContainer, 1,
       t.edge},
      {"a missing name: the results so far", 0, t.root, {"a", "nope", "x"}, ENOENT, fs::WalkAbortedOnError, 1, t.a},
      {"a file in the middle", 0, t.root, {"a", "f", "x"}, ENOTDIR, fs::WalkAbortedOnError, 2, t.f},
      {"a server without the start's container", 3, t.root, {"a"}, ENODEV, fs::WalkAbortedOnError, 0, t.root},
      {"dot from a file goes on from the file", 1, t.f, {"."}, 0, fs::WalkDone, 1, t.f},
      {"dot from a symbolic link is the link", 1, t.ln, {"."}, 0, fs::WalkAbortedAtSymlink, 1, t.ln},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    fs::PathWalkPlusResponse r = Walk(t.c, k.fs, k.from, k.comps);
    EXPECT_EQ(r.status(), k.status);
    EXPECT_EQ(int(r.pstatus()), k.pstatus);
    ASSERT_EQ(size_t(r.presult_size()), k.results);
    // Without results there is no last one to read, and `last` in the case is only a filler.
    if (k.results == 0) continue;
    const fs::PathWalkComponentResult &last = r.presult(r.presult_size() - 1);
    EXPECT_TRUE(SameFid(last.node(), k.last)) << last.node().cid() << "." << last.node().cinum();
    // The type number on the wire is expected to equal the model's own, so the two are compared as
    // plain integers.
    EXPECT_EQ(int(last.attr().type()), int(k.last.type));
  }
  // What the client reads of the links it stops at.
  fs::PathWalkPlusResponse r = Walk(t.c, 0, t.root, {"a", "vl"});
  ASSERT_EQ(r.presult_size(), 2);
  // The volume's name has to come with the walk's result, since the client needs it to go on from
  // the link.
  EXPECT_EQ(r.presult(1).attr().volname(), TestCluster::kSecondVolume);
  EXPECT_EQ(r.presult(1).attr().vollinkattr().type(), fs::VolLinkAttrTypeWritable);
  fs::ReadlinkRequest rl;
  ToMsg(t.ln, rl.mutable_node());
  fs::ReadlinkResponse rlr;
  // Server 1, not the one walked on above: the root volume is on servers 0 to 2, and a replica
  // other than the first must know the link too.
  ASSERT_EQ(Send(t.c, 1, fs::ReadlinkProc, rl, &rlr), 0);
  EXPECT_EQ(rlr.status(), 0);
  EXPECT_EQ(rlr.symname(), "/a/b");
  // Following a walk to its end from the inode it stopped at.
  r = Walk(t.c, 3, t.edge, {"."});
  // The walk from the second volume's root stopped at this inode with WalkAbortedAtContainer.
  // Started from the inode itself, on a server that holds its container, the walk is done.
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(int(r.pstatus()), fs::WalkDone);
}

// Each creating procedure over a name that exists answers 17 with the fid and
// attributes of what is there, not of what was asked for.
TEST(TestClusterNamespace, AnExistingNameGives17WithTheExistingAttributes) {
  Watchdog dog(60);
  Tree t;
  // Gives the file a size other than 0, so that the size check below can tell its attributes from
  // those of a new file. The same node goes in and comes out, which keeps t.f up to date.
  ASSERT_EQ(t.c.model().names().SetAttr(t.f, [] {
    AttrChange ch;
    ch.setSize = true;
    ch.size = 4096;
    return ch;
  }(), &t.f), 0);
  struct Case {
    const char *name;
    uint32_t proc;
    std::string entry;
    Node existing;
  };
  // The existing entries are of several types, and most differ from the type asked for, so a reply
  // built from the request would show the wrong one.
  const Case cases[] = {
      {"create over a file", fs::CreateProc, "f", t.f},
      {"create over a directory", fs::CreateProc, "b", t.b},
      {"mkdir over a directory", fs::MkdirProc, "b", t.b},
      {"mkdir (twin number) over a symbolic link", fs::MkdirSUProc, "ln", t.ln},
      {"mkdir over a volume link", fs::MkdirProc, "vl", t.vl},
      {"symlink over a file", fs::SymlinkProc, "f", t.f},
      {"volume link over a directory", fs::VolLinkAddProc, "b", t.b},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // Mode 0777 and owner 1 differ from those of every entry in the table, which has 0600 or 0755
    // and owner 1234.
    fs::SetattrMsg sattr;
    sattr.set_mode(0777);
    sattr.set_uid(1);
    sattr.set_gid(1);
    fs::FidMsg child;
    fs::AttrMsg attr;
    int status = -1;
    // The reply types share no common accessor, so each branch copies out the same three things
    // for the checks after it.
    if (k.proc == fs::CreateProc) {
      fs::CreateRequest req;
      ToMsg(t.a, req.mutable_parent());
      req.set_name(k.entry);
      req.set_needrespattrs(true);
      *req.mutable_sattr() = sattr;
      fs::CreateResponse resp;
      ASSERT_EQ(Send(t.c, 0, k.proc, req, &resp), 0);
      status = resp.status();
      child = resp.child();
      attr = resp.postchildattr();
    } else if (k.proc == fs::SymlinkProc) {
      fs::SymlinkRequest req;
      ToMsg(t.a, req.mutable_parent());
      req.set_name(k.entry);
      req.set_symname("/elsewhere");
      *req.mutable_sattr() = sattr;
      fs::SymlinkResponse resp;
      // This request does not ask for attributes, nor does the one for a volume link, yet both
      // replies are expected to carry them.
      ASSERT_EQ(Send(t.c, 0, k.proc, req, &resp), 0);
      status = resp.status();
      child = resp.child();
      attr = resp.postchildattr();
    } else if (k.proc == fs::VolLinkAddProc) {
      fs::VolLinkAddRequest req;
      ToMsg(t.a, req.mutable_parent());
      req.set_name(k.entry);
      req.set_volname(TestCluster::kSecondVolume);
      *req.mutable_sattr() = sattr;
      fs::VolLinkAddResponse resp;
      ASSERT_EQ(Send(t.c, 0, k.proc, req, &resp), 0);
      status = resp.status();
      child = resp.child();
      attr = resp.postchildattr();
    } else {
      // Takes in both mkdir numbers, since they use the same messages; k.proc decides which one is
      // called.
      fs::MkdirRequest req;
      ToMsg(t.a, req.mutable_parent());
      req.set_name(k.entry);
      req.set_needrespattrs(true);
      *req.mutable_sattr() = sattr;
      fs::MkdirResponse resp;
      ASSERT_EQ(Send(t.c, 0, k.proc, req, &resp), 0);
      status = resp.status();
      child = resp.child();
      attr = resp.postchildattr();
    }
    EXPECT_EQ(status, EEXIST);
    EXPECT_TRUE(SameFid(child, k.existing));
    EXPECT_EQ(int(attr.type()), int(k.existing.type));
    EXPECT_EQ(attr.mode(), k.existing.mode);
    EXPECT_EQ(attr.uid(), 1234u);
    // 4096 for the file, as set above; the other entries keep the size they were made with.
    EXPECT_EQ(attr.size(), k.existing.size);
    if (k.existing.type == NodeType::VolLink) {
      EXPECT_EQ(attr.volname(), TestCluster::kSecondVolume);
    }
  }
}

// A create whose reply was lost is sent again with the same time stamps: the
// second answer is 17 with a file of size 0 and exactly those stamps, which
// is how the client knows it made the file itself.
TEST(TestClusterNamespace, ARepeatedCreateMeetsItsOwnTimes) {
  Watchdog dog(60);
  Tree t;
  fs::CreateRequest req;
  ToMsg(t.a, req.mutable_parent());
  req.set_name("new");
  req.set_needrespattrs(true);
  req.set_needcontainersize(true);
  // Points into the request, so the lines below fill in the very message that is sent twice.
  fs::SetattrMsg *s = req.mutable_sattr();
  s->set_mode(0640);
  s->set_uid(77);
  s->set_gid(88);
  s->mutable_mtime()->set_sec(1700000000);
  // The time has a part below the second, so a server that kept whole seconds only would be found
  // out.
  s->mutable_mtime()->set_husec(4321);
  *s->mutable_atime() = s->mtime();
  fs::CreateResponse first, again;
  ASSERT_EQ(Send(t.c, 0, fs::CreateProc, req, &first), 0);
  ASSERT_EQ(first.status(), 0);
  EXPECT_GT(first.containernumblocks(), 0u);
  // The same request object without any change, as a client's retry would be.
  ASSERT_EQ(Send(t.c, 0, fs::CreateProc, req, &again), 0);
  EXPECT_EQ(again.status(), EEXIST);
  // The same container, inode and uniq: the second call made no other file.
  EXPECT_EQ(again.child().SerializeAsString(), first.child().SerializeAsString());
  // One set of values for both replies. The first describes the file just made, the second the
  // file found, and a client can compare the latter with what it sent.
  for (const fs::CreateResponse *r : {&first, &again}) {
    EXPECT_EQ(r->postchildattr().size(), 0u);
    EXPECT_EQ(r->postchildattr().mtime().sec(), 1700000000u);
    EXPECT_EQ(r->postchildattr().mtime().husec(), 4321u);
    EXPECT_EQ(r->postchildattr().atime().husec(), 4321u);
    EXPECT_EQ(r->postchildattr().mode(), 0640u);
    EXPECT_EQ(r->postchildattr().uid(), 77u);
    EXPECT_EQ(r->postchildattr().gid(), 88u);
  }
}

// The status of any reply (field 1, the one field every reply has first).
int StatusOf(const google::protobuf::MessageLite &resp) {
  // Works on the bytes because MessageLite, the one type the replies share, has no accessor for
  // the field. Gives -1 when the reply does not begin with field 1 as a varint.
  std::string b = resp.SerializeAsString();
  if (b.empty() || b[0] != 0x08) return -1;
  uint64_t v = 0;
  // Seven bits a byte, lowest first, up to ten bytes. EEXIST is the bytes 08 11 and gives 17 at
  // once; for 08 ac 02 it is 0x2c + (2 << 7) = 300.
  for (size_t i = 1, shift = 0; i < b.size() && shift < 64; ++i, shift += 7) {
    v |= uint64_t(uint8_t(b[i]) & 0x7f) << shift;
    if (!(uint8_t(b[i]) & 0x80)) break;
  }
  // A negative status was widened to 64 bits before coding, so cutting it to int brings the same
  // number back.
  return int(int64_t(v));
}

// A change whose reply is lost after the server made it: the retry meets the
// change (17 for a name now there, 2 for one now gone), which is what a
// client must recognise as its own first try.
TEST(TestClusterNamespace, AChangeWhoseReplyIsLostHasTakenEffect) {
  Watchdog dog(120);
  Tree t;
  // The dropped reply ends only by timeout, and the test moves time forward itself; with another
  // clock it is skipped.
  auto *clock = dynamic_cast<fs::FakeClock *>(&fs::Clock::Get());
  if (!clock) GTEST_SKIP() << "needs the fake clock of this test program";
  // A static setting, so it holds for every binding in the process. It has to be in place before
  // the calls whose timeout is tested.
  fs::RpcBinding::timeoutSeconds_.store(3);
  // Asks the model directly: 0 when /a has the name, ENOENT when not. No request is sent, so the
  // call counts below are not disturbed.
  auto named = [&](const std::string &name) { return t.c.model().names().Lookup(t.a, name, nullptr); };
  struct Case {
    const char *name;
    uint32_t proc;
    // Held by the common base type, so that one loop can send requests of different kinds.
    std::shared_ptr<google::protobuf::MessageLite> req;
    std::shared_ptr<google::protobuf::MessageLite> resp;
    bool dropInsteadOfClose;
    int retryStatus;
    std::function<bool()> done;
  };
  auto unlink = std::make_shared<fs::UnlinkRequest>();
  ToMsg(t.a, unlink->mutable_parent());
  unlink->set_name("f");
  auto mkdir = std::make_shared<fs::MkdirRequest>();
  ToMsg(t.a, mkdir->mutable_parent());
  mkdir->set_name("m");
  auto symlink = std::make_shared<fs::SymlinkRequest>();
  ToMsg(t.a, symlink->mutable_parent());
  symlink->set_name("s");
  symlink->set_symname("b");
  auto rename = std::make_shared<fs::RenameRequest>();
  ToMsg(t.a, rename->mutable_srcparent());
  ToMsg(t.a, rename->mutable_dstparent());
  rename->set_srcname("b");
  rename->set_dstname("b2");
  auto rmvl = std::make_shared<fs::VolLinkRemoveRequest>();
  ToMsg(t.a, rmvl->mutable_parent());
  rmvl->set_name("vl");
  auto create = std::make_shared<fs::CreateRequest>();
  ToMsg(t.a, create->mutable_parent());
  create->set_name("c");
  // Each case uses a name of its own below /a and a procedure of its own, so none spoils the next
  // one or its call count. A repeated rename answers ENOENT, because its source name went with the
  // first try.
  const Case cases[] = {
      {"unlink", fs::UnlinkProc, unlink, std::make_shared<fs::UnlinkResponse>(), false, ENOENT,
       [&] { return named("f") == ENOENT; }},
      {"mkdir", fs::MkdirProc, mkdir, std::make_shared<fs::MkdirResponse>(), false, EEXIST,
       [&] { return named("m") == 0; }},
      {"symlink", fs::SymlinkProc, symlink, std::make_shared<fs::SymlinkResponse>(), false, EEXIST,
       [&] { return named("s") == 0; }},
      {"rename", fs::RenameProc, rename, std::make_shared<fs::RenameResponse>(), false, ENOENT,
       [&] { return named("b") == ENOENT && named("b2") == 0; }},
      {"volume-link removal", fs::VolLinkRemoveProc, rmvl, std::make_shared<fs::VolLinkRemoveResponse>(), false,
       ENOENT, [&] { return named("vl") == ENOENT; }},
      {"create, the reply dropped", fs::CreateProc, create, std::make_shared<fs::CreateResponse>(), true, EEXIST,
       [&] { return named("c") == 0; }},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    // The two faults look different to the caller. A closed connection fails the call at once with
    // some other error than ETIMEDOUT; a dropped reply leaves it waiting until the timeout.
    if (k.dropInsteadOfClose) {
      t.c.faults().LoseReplyAfterApply(Fs(0), kFsProg, int(k.proc));
    } else {
      t.c.faults().CloseAfterApply(Fs(0), kFsProg, int(k.proc));
    }
    // In another thread, because Send blocks until the call ends and this thread has to move the
    // clock meanwhile.
    auto first = std::async(std::launch::async, [&] { return Send(t.c, 0, k.proc, *k.req, k.resp.get()); });
    int err = 0;
    if (k.dropInsteadOfClose) {
      // Each round waits 2 ms of real time and moves the fake clock by just over a second, so the
      // timeout of 3 seconds is passed after a few rounds. The empty job makes the RPC thread run
      // between the steps. The bound of 600 ends the loop if the call never times out.
      for (int i = 0; i < 600 && first.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready; ++i) {
        clock->AdvanceMs(1001);
        RunOnRpcThread([] {});
      }
      err = first.get();
      EXPECT_EQ(err, ETIMEDOUT);
    } else {
      err = first.get();
      EXPECT_NE(err, 0);
      EXPECT_NE(err, ETIMEDOUT);
    }
    // Before the retry, so that the change can only be the work of the first call.
    EXPECT_TRUE(k.done());
    // The same message takes the second reply; nothing from the first try may be left in it.
    k.resp->Clear();
    // No fault is set again: the first call used it up, and this one must get its reply.
    ASSERT_EQ(Send(t.c, 0, k.proc, *k.req, k.resp.get()), 0);
    EXPECT_EQ(StatusOf(*k.resp), k.retryStatus);
    // The try whose reply was lost counts as well. More than two would mean that a call was sent
    // again without the test asking for it.
    EXPECT_EQ(t.c.Calls(Fs(0), kFsProg, k.proc), 2u);
  }
}

TEST(TestClusterNamespace, AListingPagesByCookieAndEndsWithEod) {
  Watchdog dog(120);
  Tree t;
  Node big = Make(t.c, t.root, "big", NodeType::Directory);
  // More than two full pages of 16384 (32768 entries), so even the largest page size here needs
  // three replies.
  const int kEntries = 40000;
  NewNode n;
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(t.c.model().names().Create(big, "e" + std::to_string(i), n, nullptr), 0);
  // Hidden by name only: its flag is not set, so it is listed in every case and makes the + 1 in
  // the expected counts.
  Make(t.c, big, "hidden", NodeType::VolLink, TestCluster::kSecondVolume);
  ASSERT_EQ(t.c.model().names().Remove(big, "hidden", false), EINVAL);  // volume links go by their own removal
  NewNode h;
  h.type = NodeType::VolLink;
  h.volName = TestCluster::kSecondVolume;
  h.hidden = true;
  // This one has the flag. It appears only when hidden entries are asked for, which makes the
  // count 40002 and not 40001.
  ASSERT_EQ(t.c.model().names().Create(big, "secret", h, nullptr), 0);

  struct Case {
    const char *name;
    uint32_t dircount, bytecount;
    bool showHidden;
    size_t expected;  // entries without "." and ".."
  };
  // The second case keeps the entry limit and lowers the byte limit to 65536, so the pages are cut
  // by size before they reach 16384 entries.
  const Case cases[] = {
      {"pages of 16384 entries", 16384, 1048576, false, size_t(kEntries) + 1},
      {"pages cut by bytes", 16384, 65536, false, size_t(kEntries) + 1},
      {"hidden entries on request", 16384, 1048576, true, size_t(kEntries) + 2},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    std::set<std::string> seen;
    uint64_t cookie = 0, lastCookie = 0;
    int pages = 0;
    bool eod = false;
    while (!eod) {
      // Stops a listing that never reports its end, for instance when the cookies do not move
      // forward.
      ASSERT_LT(pages, 1000);
      fs::ReaddirRequest req;
      ToMsg(big, req.mutable_parent());
      // 0 starts the listing; after that it is the cookie of the last entry received, and the
      // server goes on behind it.
      req.set_cookie(cookie);
      req.set_needrespattrschild(true);
      req.set_dircount(k.dircount);
      req.set_bytecount(k.bytecount);
      if (k.showHidden) req.set_showhidden(true);
      fs::ReaddirResponse resp;
      // Goes round servers 0, 1 and 2, which all hold the root volume, so a cookie given out by
      // one server has to mean the same on the next.
      ASSERT_EQ(Send(t.c, pages % 3, fs::ReaddirProc, req, &resp), 0);
      ASSERT_EQ(resp.status(), 0);
      ASSERT_LE(uint32_t(resp.ent_size()), k.dircount);
      ASSERT_LE(resp.ByteSizeLong(), size_t(k.bytecount));
      ++pages;
      eod = resp.eod();
      // A page with no entries and no end would leave the cookie as it is, and the same request
      // would go out again.
      if (!eod) {
        ASSERT_GT(resp.ent_size(), 0);
      }
      for (const fs::ReaddirEnt &e : resp.ent()) {
        // lastCookie is not reset between pages, so the cookies must rise over the whole listing
        // and not just inside a reply.
        EXPECT_GT(e.cookie(), lastCookie);
        lastCookie = e.cookie();
        EXPECT_TRUE(e.has_attr());
        // The two dot entries are not part of the expected count and belong to the first page
        // only.
        if (e.name() == "." || e.name() == "..") {
          EXPECT_EQ(pages, 1);
          continue;
        }
        // The insert fails for a name seen before, so an entry repeated at a page's edge is caught
        // here, and a skipped one by the count after the loop.
        EXPECT_TRUE(seen.insert(e.name()).second) << e.name();
      }
      // The last page may be empty, and then there is no last entry to take a cookie from.
      if (resp.ent_size()) cookie = resp.ent(resp.ent_size() - 1).cookie();
    }
    EXPECT_EQ(seen.size(), k.expected);
    EXPECT_GE(pages, 3);
    EXPECT_EQ(seen.count("secret"), k.showHidden ? 1u : 0u);
  }
  // A listing's volume link carries the link's attributes for the client to resolve.
  fs::ReaddirRequest req;
  // No cookie and no limits are given: the listing starts at the beginning, and six entries fit
  // into one reply.
  ToMsg(t.a, req.mutable_parent());
  req.set_needrespattrschild(true);
  fs::ReaddirResponse resp;
  ASSERT_EQ(Send(t.c, 0, fs::ReaddirProc, req, &resp), 0);
  ASSERT_TRUE(resp.eod());
  std::vector<std::string> names;
  for (const fs::ReaddirEnt &e : resp.ent()) {
    names.push_back(e.name());
    if (e.name() == "vl") {
      EXPECT_EQ(e.attr().type(), fs::FTVolLink);
      EXPECT_EQ(e.attr().volname(), TestCluster::kSecondVolume);
    }
  }
  // The entries were made in this order, which is also the order of their names, so the check does
  // not tell the two apart.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b", "f", "ln", "vl"}));
}

TEST(TestClusterNamespace, RemovalsAndRenamesAnswerWhatTheEntryAllows) {
  Watchdog dog(60);
  Tree t;
  Node other = Make(t.c, t.root, "other", NodeType::Directory);
  // Makes /a/b a directory that is not empty, which the first case needs.
  Make(t.c, t.b, "inner", NodeType::Regular);
  struct Case {
    const char *name;
    uint32_t proc;
    Node parent;
    std::string entry;
    Node dstParent;
    std::string dst;
    int status;
  };
  // Order matters, as all cases work on one tree. The refused ones come first and must change
  // nothing: "f" has to be in place still for the rename over it and for the move. Once it has
  // moved to /other, the last unlink finds no "f" in /a.
  const Case cases[] = {
      {"rmdir of a directory that is not empty", fs::RmdirProc, t.a, "b", {}, "", ENOTEMPTY},
      {"rmdir of a file", fs::RmdirProc, t.a, "f", {}, "", ENOTDIR},
      {"rmdir of a mount point", fs::RmdirProc, t.root, "vol2", {}, "", EBUSY},
      {"unlink of a directory", fs::UnlinkProc, t.a, "b", {}, "", EISDIR},
      {"unlink of a missing name", fs::UnlinkProc, t.a, "gone", {}, "", ENOENT},
      {"rename of a directory below itself", fs::RenameProc, t.root, "a", t.b, "a2", EINVAL},
      {"rename into another volume", fs::RenameProc, t.a, "f", t.vol2, "f", EXDEV},
      {"rename of a directory over a file", fs::RenameProc, t.a, "b", t.a, "f", ENOTDIR},
      {"rename across directories", fs::RenameProc, t.a, "f", other, "moved", 0},
      {"unlink of a symbolic link", fs::UnlinkProc, t.a, "ln", {}, "", 0},
      {"unlink of what was just moved away", fs::UnlinkProc, t.a, "f", {}, "", ENOENT},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int status = -1;
    int server = k.proc == fs::RenameProc ? 2 : 0;  // 2 holds both volumes' root containers
    if (k.proc == fs::RenameProc) {
      fs::RenameRequest req;
      ToMsg(k.parent, req.mutable_srcparent());
      ToMsg(k.dstParent, req.mutable_dstparent());
      req.set_srcname(k.entry);
      req.set_dstname(k.dst);
      req.set_needrespattrs(true);
      fs::RenameResponse resp;
      ASSERT_EQ(Send(t.c, server, k.proc, req, &resp), 0);
      status = resp.status();
      // A refused rename has no changed directory to describe, so the attributes are looked for
      // only after success.
      if (status == 0) {
        EXPECT_TRUE(resp.has_postdstparentattr());
      }
    } else if (k.proc == fs::RmdirProc) {
      fs::RmdirRequest req;
      ToMsg(k.parent, req.mutable_parent());
      req.set_name(k.entry);
      fs::RmdirResponse resp;
      ASSERT_EQ(Send(t.c, server, k.proc, req, &resp), 0);
      status = resp.status();
    } else {
      fs::UnlinkRequest req;
      ToMsg(k.parent, req.mutable_parent());
      req.set_name(k.entry);
      fs::UnlinkResponse resp;
      ASSERT_EQ(Send(t.c, server, k.proc, req, &resp), 0);
      status = resp.status();
    }
    EXPECT_EQ(status, k.status);
  }
  // The moved file keeps its fid under its new name and path.
  Node moved;
  ASSERT_EQ(t.c.model().names().Lookup(other, "moved", &moved), 0);
  // The same inode number as before the move, so a client holding the fid still reaches the file.
  EXPECT_EQ(moved.cinum, t.f.cinum);
  std::string path;
  ASSERT_EQ(t.c.model().names().PathOf(moved, &path), 0);
  EXPECT_EQ(path, "/other/moved");
}

// Paths of fids inside their own volume, and mount points where a volume
// starts: what the client joins into a full path.
TEST(TestClusterNamespace, PathsOfFidsStopAtTheirVolume) {
  Watchdog dog(60);
  Tree t;
  // Below "edge", which is in another container than the volume's root, so its path has to be
  // followed across a container edge.
  Node deep = Make(t.c, t.edge, "deep", NodeType::Regular);
  VolumeEntry v2, root;
  ASSERT_TRUE(t.c.model().GetVolume(TestCluster::kSecondVolume, &v2));
  ASSERT_TRUE(t.c.model().GetVolume(kRootVolumeName, &root));
  Node mountPoint;
  // The entry at which the volume is mounted is an inode of the root volume, apart from the second
  // volume's own root.
  ASSERT_TRUE(t.c.model().names().Get(v2.mountDirFid.cid, v2.mountDirFid.cinum, v2.mountDirFid.uniq, &mountPoint));
  struct Case {
    const char *name;
    int fs;
    Node node;
    std::string path;
    uint32_t volId;
  };
  // The path ends at the volume's root and does not go on through the mount. For the deep file the
  // client gets /edge/deep and the volume's id, then /vol2 for the mount point, and joins them to
  // /vol2/edge/deep. The volume's root is therefore "/" and its mount point "/vol2".
  const Case cases[] = {
      {"a file two containers into the second volume", 3, deep, "/edge/deep", v2.id},
      {"the second volume's root", 3, t.vol2, "/", v2.id},
      {"its mount point in the root volume", 0, mountPoint, "/vol2", root.id},
      {"a directory of the root volume", 1, t.b, "/a/b", root.id},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    fs::GetPathForFidRequest req;
    ToMsg(k.node, req.mutable_node());
    fs::GetPathForFidResponse resp;
    ASSERT_EQ(Send(t.c, k.fs, fs::GetPathForFidProc, req, &resp), 0);
    EXPECT_EQ(resp.status(), 0);
    EXPECT_EQ(resp.pathname(), k.path);
    EXPECT_EQ(resp.volid(), k.volId);
  }
  // Unmounting over the wire takes the entry away and marks the volume.
  fs::VolUnmountRequest um;
  ToMsg(t.root, um.mutable_parent());
  um.set_name("vol2");
  fs::VolUnmountResponse umr;
  ASSERT_EQ(Send(t.c, 0, fs::VolUnmountProc, um, &umr), 0);
  EXPECT_EQ(umr.status(), 0);
  // Read again, since v2 still holds the entry from before the unmount.
  ASSERT_TRUE(t.c.model().GetVolume(TestCluster::kSecondVolume, &v2));
  EXPECT_FALSE(v2.mounted);
  fs::PathWalkPlusResponse r = Walk(t.c, 0, t.root, {"vol2"});
  EXPECT_EQ(r.status(), ENOENT);
  // ... and mounting puts it back under another name.
  fs::VolMountRequest m;
  ToMsg(t.a, m.mutable_parent());
  m.set_name("here");
  m.set_volname(TestCluster::kSecondVolume);
  m.set_pathname("/a/here");
  m.mutable_sattr()->set_mode(0700);
  fs::VolMountResponse mr;
  ASSERT_EQ(Send(t.c, 0, fs::VolMountProc, m, &mr), 0);
  EXPECT_EQ(mr.status(), 0);
  // Stops at the second step: "here" leads to the root inode of the second volume, which is in
  // another container, so "edge" is not looked at. The two results are /a and that root.
  r = Walk(t.c, 0, t.root, {"a", "here", "edge"});
  EXPECT_EQ(int(r.pstatus()), fs::WalkAbortedAtContainer);
  ASSERT_EQ(r.presult_size(), 2);
  EXPECT_TRUE(SameFid(r.presult(1).node(), t.vol2));
  ASSERT_TRUE(t.c.model().GetVolume(TestCluster::kSecondVolume, &v2));
  // The volume's record follows the new place, and is not left at /vol2.
  EXPECT_EQ(v2.mountDir, "/a/here");
  mr.Clear();
  // The same request once more: the name exists and the volume is mounted, and the answer is
  // EBUSY, not EEXIST.
  ASSERT_EQ(Send(t.c, 0, fs::VolMountProc, m, &mr), 0);
  EXPECT_EQ(mr.status(), EBUSY);
}

TEST(TestClusterNamespace, KeyValueScansPageByCookie) {
  Watchdog dog(60);
  Tree t;
  // Read, changed in one field and written back, so that the other facts keep their values.
  ClusterFacts facts = t.c.model().Facts();
  facts.kvScanBatch = 8;
  t.c.model().SetFacts(facts);
  Node store = Make(t.c, t.a, "kv", NodeType::Kvstore);
  for (int i = 0; i < 20; ++i) {
    char key[8];
    // Two digits, so that the order of the keys as text is the order of the numbers: without the
    // zero, k10 would come before k2.
    snprintf(key, sizeof key, "k%02d", i);
    ASSERT_EQ(t.c.model().names().KvPut(store, key, "v" + std::to_string(i)), 0);
  }
  auto key = [](const std::string &s) {
    fs::KvStoreKey k;
    k.set_type(fs::VarKey);
    k.set_varkey(s);
    return k;
  };
  struct Case {
    const char *name;
    // Flags, because an empty string in `start` or `end` only means that the field is not to be
    // sent.
    bool hasStart, hasEnd;
    std::string start, end;
    std::vector<size_t> pages;  // entries per reply
    std::string first, last;
  };
  // A reply holds at most 8 entries, as set above. The 20 keys come as 8 + 8 + 4; k05 to k19 are
  // 15, so 8 + 7; k02 to k11 are 10, so 8 + 2, with the end key k12 not counted.
  const Case cases[] = {
      {"the whole store", false, false, "", "", {8, 8, 4}, "k00", "k19"},
      {"from a key on", true, false, "k05", "", {8, 7}, "k05", "k19"},
      {"up to an end key, which is left out", true, true, "k02", "k12", {8, 2}, "k02", "k11"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    fs::KvstoreScanRequest req;
    ToMsg(store, req.mutable_fid());
    if (k.hasStart) *req.mutable_startkey() = key(k.start);
    if (k.hasEnd) *req.mutable_endkey() = key(k.end);
    req.set_keysonly(false);
    std::vector<size_t> pages;
    std::vector<std::string> keys;
    for (bool more = true; more;) {
      // Ends a scan that keeps saying there is more; the longest one here takes three replies.
      ASSERT_LT(pages.size(), 10u);
      fs::KvstoreScanResponse resp;
      ASSERT_EQ(Send(t.c, 1, fs::KvstoreScanProc, req, &resp), 0);
      ASSERT_EQ(resp.status(), 0);
      pages.push_back(size_t(resp.kvmsg_size()));
      for (const fs::KvMsg &m : resp.kvmsg()) keys.push_back(m.key().varkey());
      more = resp.hasmore();
      // The cookie goes back as the next start key just as it came, while the end key stays in the
      // request, so the later pages stop at the same place.
      if (more) {
        ASSERT_TRUE(resp.has_cookie());
        *req.mutable_startkey() = resp.cookie();
      }
    }
    // The page sizes also show that no key came twice where two pages meet, which the sorted check
    // would let pass.
    EXPECT_EQ(pages, k.pages);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), k.first);
    EXPECT_EQ(keys.back(), k.last);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  }
  struct Lookup {
    std::string key;
    int status;
    std::string value;
  };
  for (const Lookup &l : {Lookup{"k07", 0, "v7"}, Lookup{"k99", ENOENT, ""}}) {
    fs::KvstoreLookupRequest req;
    ToMsg(store, req.mutable_fid());
    *req.mutable_key() = key(l.key);
    fs::KvstoreLookupResponse resp;
    ASSERT_EQ(Send(t.c, 2, fs::KvstoreLookupProc, req, &resp), 0);
    EXPECT_EQ(resp.status(), l.status) << l.key;
    // Empty for the missing key: no value comes with ENOENT.
    EXPECT_EQ(resp.value(), l.value);
  }
  // A key of the wrong type is refused rather than read as some other key.
  fs::KvstoreLookupRequest bad;
  ToMsg(store, bad.mutable_fid());
  // Make gives its stores the key type VarKey, so an integer key does not fit this one.
  bad.mutable_key()->set_type(fs::UintKey);
  bad.mutable_key()->set_intkey(7);
  fs::KvstoreLookupResponse badResp;
  ASSERT_EQ(Send(t.c, 0, fs::KvstoreLookupProc, bad, &badResp), 0);
  EXPECT_EQ(badResp.status(), EINVAL);
}

TEST(TestClusterNamespace, ASnapshotRepeatedWithItsVerifierIsRecognised) {
  Watchdog dog(60);
  Tree t;
  VolumeEntry v2;
  ASSERT_TRUE(t.c.model().GetVolume(TestCluster::kSecondVolume, &v2));
  // Asks for the same snapshot name every time; only the verifier changes, so the differences
  // between the replies come from it alone.
  auto snap = [&](uint64_t verifier) {
    fs::SnapVolumeV2Request req;
    req.set_snapname("s1");
    req.set_volid(v2.id);
    req.set_rwrootcid(v2.rootCid);
    req.set_verifier(verifier);
    fs::SnapVolumeResponse resp;
    EXPECT_EQ(Send(t.c, 3, fs::SnapVolumeV2Proc, req, &resp), 0);
    return resp;
  };
  // Wider than 32 bits, so a verifier cut short on its way would not compare equal. The cast comes
  // before the shift, which would overflow an int.
  const uint64_t kVerifier = (uint64_t(1700000000) << 31) + 1234;
  fs::SnapVolumeResponse first = snap(kVerifier);
  EXPECT_EQ(first.status(), 0);
  fs::SnapVolumeResponse again = snap(kVerifier);
  EXPECT_EQ(again.status(), EEXIST);
  // The status alone is the same for any snapshot of that name. The verifier, equal to the one
  // sent, tells the caller that its own earlier request made it.
  EXPECT_EQ(again.snapshotinfo().verifier(), kVerifier);
  EXPECT_FALSE(again.snapshotinfo().snapshotinprogress());
  EXPECT_EQ(again.snapshotinfo().snapshotid(), first.snapshotinfo().snapshotid());
  fs::SnapVolumeResponse other = snap(kVerifier + 1);
  EXPECT_EQ(other.status(), EEXIST);
  // Another verifier gets the stored one back and not its own, so this caller can see that the
  // snapshot was made by someone else.
  EXPECT_EQ(other.snapshotinfo().verifier(), kVerifier);
  // A creation left half-made says so, and goes once the directory removes it.
  SnapshotEntry s;
  ASSERT_TRUE(t.c.model().FindSnapshot(v2.id, "s1", &s));
  ASSERT_EQ(t.c.model().RemoveSnapshot(s.id), 0);
  // Made again from the copy, which keeps the name and the verifier; only the mark for an
  // unfinished creation is new.
  s.inProgress = true;
  ASSERT_EQ(t.c.model().CreateSnapshot(&s), 0);
  fs::SnapVolumeResponse half = snap(kVerifier);
  EXPECT_EQ(half.status(), EEXIST);
  // Status and verifier look as they do for a finished snapshot, so this flag is what tells the
  // caller that the creation was not completed.
  EXPECT_TRUE(half.snapshotinfo().snapshotinprogress());
  // By the id from the reply, as a client would do it; the entry was created anew, so the first id
  // is not relied on.
  ASSERT_EQ(t.c.model().RemoveSnapshot(uint32_t(half.snapshotinfo().snapshotid())), 0);
  // With the half-made entry gone, the same name and verifier succeed as if for the first time.
  EXPECT_EQ(snap(kVerifier).status(), 0);
}

TEST(TestClusterNamespace, FaultsAndCountersApplyToNamespaceProcedures) {
  Watchdog dog(60);
  Tree t;
  // From here on the counts cover only the calls of this test and nothing from the set-up.
  t.c.ResetCounters();
  // A status fault still gives a well-formed reply, so Walk's own check passes and ESTALE arrives
  // in the status. It holds for one call: the second walk gets through.
  t.c.faults().AnswerStatus(Fs(0), kFsProg, fs::PathWalkPlusProc, ESTALE);
  t.c.faults().Reject(Fs(0), kFsProg, fs::MkdirSUProc);
  fs::PathWalkPlusResponse r = Walk(t.c, 0, t.root, {"a", "b"});
  EXPECT_EQ(r.status(), ESTALE);
  EXPECT_EQ(r.presult_size(), 0);
  r = Walk(t.c, 0, t.root, {"a", "b"});
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.presult_size(), 2);
  fs::MkdirRequest req;
  ToMsg(t.a, req.mutable_parent());
  req.set_name("m");
  fs::MkdirResponse resp;
  // A rejected call fails as a call: the error comes from Send itself, and there is no reply to
  // read a status from.
  EXPECT_EQ(Send(t.c, 0, fs::MkdirSUProc, req, &resp), ENOSYS);
  Node none;
  EXPECT_EQ(t.c.model().names().Lookup(t.a, "m", &none), ENOENT);  // the rejected call changed nothing
  resp.Clear();
  ASSERT_EQ(Send(t.c, 0, fs::MkdirSUProc, req, &resp), 0);
  EXPECT_EQ(resp.status(), 0);
  // Calls met by a fault are counted like the others: one that was hit and one that went through,
  // for both procedures.
  EXPECT_EQ(t.c.Calls(Fs(0), kFsProg, fs::PathWalkPlusProc), 2u);
  EXPECT_EQ(t.c.Calls(Fs(0), kFsProg, fs::MkdirSUProc), 2u);
  // The two mkdir numbers are counted apart, though they use the same messages.
  EXPECT_EQ(t.c.TotalCalls(kFsProg, fs::MkdirProc), 0u);
}

}  // namespace
}  // namespace testcluster
}  // namespace quor
