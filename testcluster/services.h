// The test cluster's servers: the cluster directory (program 2345) and the
// file server (program 28) as functions from one request to one reply over
// the model. They know the messages but not the transport: the wire layer
// hands them the request bytes and the caller's authenticated identity and
// sends what they answer.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/proto/protowrap.h"
#include "testcluster/model.h"

namespace quor {
namespace testcluster {

// Who made a call, as the transport established it (never what the request
// claims about itself).
struct CallerIdentity {
  bool authenticated = false;  // the call's connection authenticated with a ticket
  bool peerLocal = false;      // the peer is on this host (same address or loopback)
  int connFd = -1;             // the call's socket (for the peer's kernel identity)
  // The call's connection as the transport knows it (to tell later whether
  // it is still up): its record, its binding's epoch and its id.
  const void *conn = nullptr;
  uint32_t connEpoch = 0;
  uint32_t connId = 0;
  // The user owning the peer's socket, noted while the call's socket was
  // surely its own (a worker may run after the connection is gone).
  bool peerUidKnown = false;
  uint32_t peerUid = 0;
  fs::CredentialsMsg creds;    // that ticket's user, when authenticated
  std::string ticketUserKey;   // that ticket's user key, when authenticated
  bool mayImpersonate = false; // that ticket may act for other users

  // A call on a secure cluster whose ticket may not act for others runs as
  // the ticket's uid and groups, whatever its request claims.
  bool BoundToTicket() const { return authenticated && !mayImpersonate; }
  // The identity the call acts for: `claimed` (the request's credentials)
  // unless the call is bound to its ticket.
  const fs::CredentialsMsg &ActingCreds(const fs::CredentialsMsg &claimed) const {
    return BoundToTicket() ? creds : claimed;
  }
  // The owner of a new entry: the asked-for uid and gid (when given), else
  // the acting identity's uid and first group; a call bound to its ticket
  // always gets the ticket's uid, and an asked-for group only when it is
  // one of the ticket's.
  void NewOwner(bool hasUid, uint32_t uid, bool hasGid, uint32_t gid, const fs::CredentialsMsg &claimed,
                uint32_t *outUid, uint32_t *outGid) const;
  // Whether a change of owner to uid / group to gid is the caller's to make:
  // always unless the call is bound to its ticket; then only to the ticket's
  // uid and to one of its groups.
  bool MayChown(bool setUid, uint32_t uid, bool setGid, uint32_t gid) const;
};

// One answer: a reply message, pre-serialized reply bytes, or a reject reply
// of kind 2.
struct ServiceReply {
  enum Kind { Message, Raw, Reject } kind = Reject;
  std::unique_ptr<google::protobuf::MessageLite> msg;
  std::string raw;
  std::string data;  // sent after the message (not with a reject)

  static ServiceReply Of(std::unique_ptr<google::protobuf::MessageLite> m);
  // A reply whose only field is `status` as field 1 (int32), which is where
  // every served response keeps it.
  static ServiceReply StatusOnly(int status);
  static ServiceReply Rejected() { return ServiceReply(); }
};

// The secrets of a secure cluster. Ownership: copies.
struct ClusterSecrets {
  bool secure = false;
  fs::Key serverKey;
  // The user key inside the server ticket: a call whose connection
  // authenticated with that ticket may fetch the server key.
  std::string serverTicketUserKey;
};

// The cluster directory. One object serves all CLDBs of a cluster; exactly
// one of them is master, the others answer 30, and a master that is being
// promoted answers 3 to a number of calls first.
// Threading: Handle and the role setters may run on different threads (one
// internal mutex for the roles, taken before the model's).
class CldbService {
 public:
  CldbService(Model *model, int numCldbs) : model_(model), numCldbs_(numCldbs) {}
  CldbService(const CldbService &) = delete;
  CldbService &operator=(const CldbService &) = delete;

  void SetSecrets(const ClusterSecrets &s);
  void SetMaster(int index);
  void Promote(int index, int answer3Calls);
  int Master() const;

  // Answers procedure `proc` of program 2345 for CLDB `index`.
  ServiceReply Handle(int index, uint32_t proc, const void *msg, uint32_t len, const CallerIdentity &who);

  // The request bytes of the calls of procedure `proc` that any CLDB
  // answered itself (not those a fault rule answered; the latest 256 per
  // procedure), oldest first.
  std::vector<std::string> Requests(uint32_t proc) const;
  void ClearRequests();

 private:
  ServiceReply ContainerLookup(const void *msg, uint32_t len);
  ServiceReply ContainerRootLookup(const void *msg, uint32_t len);
  ServiceReply FileServerFail(const void *msg, uint32_t len);
  ServiceReply VolumeProperties(const void *msg, uint32_t len);
  ServiceReply SnapshotRemove(const void *msg, uint32_t len);
  ServiceReply ClusterInfo(const void *msg, uint32_t len);
  ServiceReply ServerKey(const void *msg, uint32_t len, const CallerIdentity &who);
  // A ticket of the asked key type for the asked cluster, made for the
  // caller's authenticated identity with this cluster's server key.
  ServiceReply ServerTicket(const void *msg, uint32_t len, const CallerIdentity &who);
  // Whether the call's connection authenticated with the server ticket.
  bool CallerHoldsServerTicket(const CallerIdentity &who, ClusterSecrets *s) const;
  void Record(uint32_t proc, const void *msg, uint32_t len);

  Model *model_;
  int numCldbs_;
  mutable std::mutex mu_;
  int master_ = 0;
  int answer3Left_ = 0;
  ClusterSecrets secrets_;
  mutable std::mutex requestsMu_;  // a leaf
  std::vector<std::pair<uint32_t, std::string>> requests_;
};

// The file server: the namespace of the containers the model places on it
// (a fid of any other container: 19), volume mounts and links, container
// roots and sizes, volume snapshots and key-value stores. A walk stops at a
// symbolic link, a volume link or the first inode of another container; a
// name that exists answers 17 with the existing entry's attributes.
// Threading: any thread.
class FileServerService {
 public:
  explicit FileServerService(Model *model);
  ServiceReply Handle(int index, uint32_t proc, const void *msg, uint32_t len, const CallerIdentity &who);
  // The wire attributes of an inode.
  void FillAttr(const Node &n, fs::AttrMsg *a) const;
  bool Holds(int index, uint32_t cid) const;

 private:
  // The inode of `fid` when this server holds its container: 0, ENODEV, ESTALE.
  int Resolve(int index, const fs::FidMsg &fid, Node *out) const;
  ServiceReply Getattr(int index, const void *msg, uint32_t len);
  ServiceReply Setattr(int index, const void *msg, uint32_t len, const CallerIdentity &who);
  ServiceReply Readdir(int index, const void *msg, uint32_t len);
  ServiceReply Create(int index, const void *msg, uint32_t len, const CallerIdentity &who);
  ServiceReply Mkdir(int index, const void *msg, uint32_t len, const CallerIdentity &who);
  template <typename Req, typename Resp>
  ServiceReply CreatedReply(const Req &req, std::unique_ptr<Resp> resp, const Node &parent, const Node &child,
                            int err);
  ServiceReply Remove(int index, uint32_t proc, const void *msg, uint32_t len);
  ServiceReply Rename(int index, const void *msg, uint32_t len);
  ServiceReply Symlink(int index, const void *msg, uint32_t len, const CallerIdentity &who);
  ServiceReply Readlink(int index, const void *msg, uint32_t len);
  ServiceReply PathForFid(int index, const void *msg, uint32_t len);
  ServiceReply PathWalkPlus(int index, const void *msg, uint32_t len);
  ServiceReply CreateKvstore(int index, const void *msg, uint32_t len, const CallerIdentity &who);
  ServiceReply KvLookup(int index, const void *msg, uint32_t len);
  ServiceReply KvScan(int index, const void *msg, uint32_t len);
  ServiceReply CreateDangling(int index, const void *msg, uint32_t len, const CallerIdentity &who);
  ServiceReply GetRoot(int index, const void *msg, uint32_t len);
  ServiceReply ContainerStat(int index, const void *msg, uint32_t len);
  ServiceReply SnapVolume(int index, const void *msg, uint32_t len);
  ServiceReply VolMount(int index, const void *msg, uint32_t len, const CallerIdentity &who);
  ServiceReply VolUnmount(int index, const void *msg, uint32_t len);
  ServiceReply VolLinkAdd(int index, const void *msg, uint32_t len, const CallerIdentity &who);
  ServiceReply VolLinkRemove(int index, const void *msg, uint32_t len);

  Model *model_;
  uint32_t bootTime_;
};

// The wire form of a model container, as lookups answer it.
void FillContainerInfo(const Model &model, const ContainerEntry &c, fs::cldb::ContainerInfo *out);

}  // namespace testcluster
}  // namespace quor
