// A small namespace served through FakeFileServer: directories, files,
// symbolic links and volume links in containers, answering the walk and
// readlink the way a file server does (a walk stops at a symbolic link, a
// volume link or the container's edge). Tests build it directly.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tests/client/clienttest.h"
#include "tests/client/fileclient/fakefs.h"

namespace quor {
namespace fs {
namespace testing {

class FakeNamespace {
 public:
  struct Entry {
    FidMsg fid;
    FileType type = FTRegular;
    std::string target;   // symbolic link
    std::string volname;  // volume link
    uint64_t size = 0;
    FileTimeMsg mtime, atime;
  };

  FakeNamespace() { Add(Root(1)); }

  static FidMsg Root(uint32_t cid) { return Fid(cid, 16, 2); }
  void Add(const FidMsg &dir) { entries_[Key(dir)]; }
  // Adds `name` below `dir`; returns the new fid (in `cid`, or dir's).
  FidMsg Put(const FidMsg &dir, const std::string &name, FileType type, const std::string &text = "",
             uint32_t cid = 0) {
    Entry e;
    e.fid = Fid(cid ? cid : dir.cid(), next_++, 1);
    e.type = type;
    if (type == FTSymlink) e.target = text;
    if (type == FTVolLink) e.volname = text;
    children_[{Key(dir), name}] = e;
    return e.fid;
  }
  // A new directory at the root of container `cid` (what a volume link or a
  // container edge leads to).
  FidMsg Dir(const FidMsg &dir, const std::string &name, uint32_t cid = 0) {
    return Put(dir, name, FTDirectory, "", cid);
  }

  int Handle(int proc, const google::protobuf::MessageLite &req, google::protobuf::MessageLite *resp) {
    if (proc == PathWalkPlusProc) return Walk(As<PathWalkPlusRequest>(req), As<PathWalkPlusResponse>(resp));
    if (proc == ReadlinkProc) return Readlink(As<ReadlinkRequest>(req), As<ReadlinkResponse>(resp));
    if (proc == GetattrProc) {
      auto *r = As<GetattrResponse>(resp);
      const Entry *e = Find(As<GetattrRequest>(req).node());
      r->set_status(e ? 0 : ESTALE);
      if (e) Fill(*e, r->mutable_attr());
      return 0;
    }
    if (proc == MkdirSUProc || proc == MkdirProc) {
      const auto &q = As<MkdirRequest>(req);
      auto *r = As<MkdirResponse>(resp);
      mkdirs.push_back(q.name());
      MakeEntry(q.parent(), q.name(), FTDirectory, r);
      return 0;
    }
    if (proc == CreateProc) {
      const auto &q = As<CreateRequest>(req);
      auto *r = As<CreateResponse>(resp);
      Entry *e = MakeEntry(q.parent(), q.name(), FTRegular, r);
      if (r->status() == 0) {
        e->mtime = q.sattr().mtime();
        e->atime = q.sattr().atime();
        Fill(*e, r->mutable_postchildattr());
        r->set_containernumblocks(3);
      }
      return 0;
    }
    return 38;  // not served
  }

  std::vector<std::string> mkdirs;  // every directory name asked for

  std::vector<PathWalkPlusRequest> walks;  // every walk request seen

 private:
  using Key3 = std::tuple<uint32_t, uint32_t, uint32_t>;
  static Key3 Key(const FidMsg &f) { return Key3{f.cid(), f.cinum(), f.uniq()}; }

  const Entry *Find(const FidMsg &f) {
    for (auto &kv : children_)
      if (Key(kv.second.fid) == Key(f)) return &kv.second;
    static Entry root;
    if (f.cinum() == 16 && f.uniq() == 2) {
      root.fid = f;
      root.type = FTDirectory;
      return &root;
    }
    return nullptr;
  }
  static void Fill(const Entry &e, AttrMsg *a) {
    a->set_type(e.type);
    a->set_mode(0755);
    a->set_size(e.size);
    if (e.mtime.IsInitialized()) *a->mutable_mtime() = e.mtime;
    if (e.atime.IsInitialized()) *a->mutable_atime() = e.atime;
    if (e.type == FTVolLink) {
      a->set_volname(e.volname);
      a->mutable_vollinkattr()->set_type(VolLinkAttrTypeWritable);
    }
  }

  int Walk(const PathWalkPlusRequest &req, PathWalkPlusResponse *resp) {
    walks.push_back(req);
    FidMsg cur = req.parent();
    resp->set_status(0);
    for (const std::string &c : req.pathcomponents()) {
      const Entry *e = nullptr;
      Entry self;
      if (c == ".") {
        self.fid = cur;
        self.type = FTDirectory;
        e = &self;
      } else {
        auto it = children_.find({Key(cur), c});
        if (it == children_.end()) {
          resp->set_status(ENOENT);
          resp->set_pstatus(WalkAbortedOnError);
          return 0;
        }
        e = &it->second;
      }
      PathWalkComponentResult *r = resp->add_presult();
      *r->mutable_node() = e->fid;
      Fill(*e, r->mutable_attr());
      if (e->type == FTSymlink) {
        resp->set_pstatus(WalkAbortedAtSymlink);
        return 0;
      }
      if (e->type == FTVolLink) {
        resp->set_pstatus(WalkAbortedAtVolLink);
        return 0;
      }
      if (e->fid.cid() != cur.cid()) {
        resp->set_pstatus(WalkAbortedAtContainer);
        return 0;
      }
      cur = e->fid;
    }
    resp->set_pstatus(WalkDone);
    return 0;
  }
  template <class Resp>
  Entry *MakeEntry(const FidMsg &dir, const std::string &name, FileType type, Resp *r) {
    auto it = children_.find({Key(dir), name});
    if (it != children_.end()) {
      r->set_status(EEXIST);
      *r->mutable_child() = it->second.fid;
      Fill(it->second, r->mutable_postchildattr());
      return &it->second;
    }
    Put(dir, name, type);
    Entry &e = children_[{Key(dir), name}];
    r->set_status(0);
    *r->mutable_child() = e.fid;
    Fill(e, r->mutable_postchildattr());
    return &e;
  }
  int Readlink(const ReadlinkRequest &req, ReadlinkResponse *resp) {
    const Entry *e = Find(req.node());
    resp->set_status(e && e->type == FTSymlink ? 0 : EINVAL);
    if (e) resp->set_symname(e->target);
    return 0;
  }

  uint32_t next_ = 100;
  std::map<Key3, int> entries_;
  std::map<std::pair<Key3, std::string>, Entry> children_;
};

// Whether two file ids name the same file.
inline bool Same(const FidMsg &a, const FidMsg &b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

// A fixture base: a client named `clientName` bound to a file server that is
// never contacted, whose requests FakeFileServer answers from ns_; container
// 2 lives there, and root_ is the namespace's root. A subclass that
// overrides SetUp calls this one first.
class FakeNamespaceTest : public ::testing::Test {
 protected:
  explicit FakeNamespaceTest(const char *clientName) : clientName_(clientName) {}
  void SetUp() override {
    client_ = MakeLocalClient(clientName_);
    ASSERT_NE(client_, nullptr);
    client_->cidCache().AddEntryForCid(2, 0x7f000001, 5660, "localhost", false);
  }
  void TearDown() override { QuorClient::PutClient(client_); }

  const char *clientName_;
  Watchdog wd_{120};
  FakeNamespace ns_;
  FakeFileServer fs_{[this](int p, const google::protobuf::MessageLite &q, google::protobuf::MessageLite *r,
                            uint16_t) { return ns_.Handle(p, q, r); }};
  QuorClient *client_ = nullptr;
  FidMsg root_ = FakeNamespace::Root(1);
};

}  // namespace testing
}  // namespace fs
}  // namespace quor
