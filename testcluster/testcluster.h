// The test cluster as a fixture: N cluster-directory servers and M file
// servers of program 2345 and 28, each on its own port of this process, over
// an in-memory model (namespace and file data), with scripted faults and call
// counters. The same
// classes run behind the program quor-testcluster.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testcluster/faults.h"
#include "testcluster/model.h"
#include "testcluster/tables.h"

namespace quor {
namespace testcluster {

class ClusterCore;
struct UserIdentity;

struct DataBytes {
  uint64_t writtenRemote = 0;
  uint64_t writtenShm = 0;
  uint64_t readRemote = 0;
  uint64_t readShm = 0;
  uint64_t adviceCalls = 0;  // procedure 126 calls answered
};

// What the servers' accept loop did, for tests that bound its work.
struct AcceptCounts {
  uint64_t accepted = 0;      // connections taken in, on every port
  uint64_t socketChecks = 0;  // sockets already held that accepting looked at
};

struct ClusterOptions {
  int cldbs = 1;        // 1 to 12
  int fileservers = 1;  // 0 to 64
  bool secure = false;
  std::string home;     // QUOR_HOME-style directory; empty: a fresh temp directory
  // The address the servers listen on; the files and the model name
  // 127.0.0.1 unless this is another specific address.
  std::string bindAddress = "127.0.0.1";
  // The first file server's port; 0: a free one like every other server.
  uint16_t fileServerPort = 0;
};

// The whole cluster in this process (servers on 127.0.0.1, own free port each).
//
// Threading: every member may be called from a test thread while servers run,
// but never from the RPC thread; Start and the destructor not concurrently
// with anything else.
//
// The process has one program table and one security object: a process runs
// either plain clusters or secure ones, never both (Start answers EBUSY), and a
// secure cluster must start before anything else starts the RPC layer.
class TestCluster {
 public:
  static constexpr const char *kClusterName = "testcluster";
  static constexpr const char *kSecondVolume = "quor.test.vol2";

  explicit TestCluster(ClusterOptions opts);
  ~TestCluster();  // stops every server; removes a home it made itself
  TestCluster(const TestCluster &) = delete;
  TestCluster &operator=(const TestCluster &) = delete;

  // Writes HOME/conf/quor-clusters.conf (cluster "testcluster", all CLDB
  // addresses) and HOME/hadoop/hadoop-0.20.2/conf/core-site.xml, in secure
  // mode also the key-file key, conf/quorserverticket (key type CldbKey) and
  // conf/quorticket (the calling user); starts every server and returns 0 once
  // every server answers. Else an errno and nothing runs: EINVAL bad options,
  // EALREADY started before, EBUSY the process's RPC layer runs in the other
  // mode, or the error of a directory, file or socket.
  int Start();
  bool started() const { return started_; }
  const ClusterOptions &options() const { return opts_; }
  // Empty before Start when no home was given.
  const std::string &Home() const { return home_; }

  std::string ClusterConfPath() const;
  std::string CoreSitePath() const;
  std::string KeyFileKeyPath() const;
  std::string ServerTicketPath() const;
  std::string UserTicketPath() const;

  std::vector<std::string> CldbHostPorts() const;  // "127.0.0.1:PORT", in order
  std::vector<uint64_t> CldbAddresses() const;     // address << 32 | port, in order
  uint16_t Port(ServerRef s) const;                // 0 before Start or for an unknown server

  // The server stops answering: connections are closed and new ones refused;
  // its port stays bound to this process (no other socket can take it).
  void StopServer(ServerRef s);
  // Same port, same model data. 0, or EINVAL (not started, unknown server) or
  // the errno of listening on the port again.
  int RestartServer(ServerRef s);
  bool Running(ServerRef s) const;
  AcceptCounts Accepts() const;

  void SetMasterCldb(int index);                  // the others answer status 30
  void PromoteCldb(int index, int answer3Calls);  // index becomes master, but first answers 3 to that many calls
  int MasterCldb() const;

  // Volumes (root volume "quor.cluster.root" first), containers with master
  // and replicas on file servers; tests add and change entries directly. The
  // root volume's container is on the first min(3, M) file servers, master
  // the first. With file servers, a second volume (kSecondVolume) has its
  // root container on the last min(3, M) servers, master the last, and is
  // mounted as "/vol2"; its directory "/vol2/edge" lives in a further
  // container of that volume (a walk to it crosses a container edge).
  Model &model();
  Faults &faults();
  // Tables and the directories above them (program 35, table paths on 28).
  TableService &tables();

  // ---- file data ----
  // Data faults (see Faults::CorruptReadData, Faults::AnswerLocalReadsRemote)
  // go through faults(). A file's size and bytes, by a path from the root
  // volume's root (mount points followed): 0, or ENOENT/ENOTDIR/ESTALE/EISDIR,
  // EIO when a stored block does not inflate.
  int FileContents(const std::string &path, std::string *bytes, uint64_t *size) const;
  // The same for a file by its primary fid (a file without a path, such as a
  // bulk load's spill).
  int FileContentsOf(const Fid &fid, std::string *bytes, uint64_t *size) const;
  int FileSize(const std::string &path, uint64_t *size) const;
  // Puts one entry into the key-value store at `path` (the key's bytes as the
  // store keeps them). 0, ENOENT, or EINVAL for a path that is no store.
  int KvPut(const std::string &path, const std::string &key, const std::string &value);
  int ResolvePath(const std::string &path, Fid *fid) const;
  // File data bytes the file servers received and sent, over the
  // connection and through shared memory.
  DataBytes DataBytesMoved() const;
  void ResetDataBytes();
  // Lets go of the clients' shared-memory segments that no live connection
  // or creator needs any more, then counts those still attached and their
  // bytes. Not on the RPC thread.
  void AttachedSegments(int *count, uint64_t *bytes);

  uint64_t Calls(ServerRef s, uint32_t program, uint32_t procedure) const;  // requests received (also faulted ones)
  uint64_t TotalCalls(uint32_t program, uint32_t procedure) const;          // summed over all servers
  void ResetCounters();
  std::vector<CallCounters::Line> Counters() const;
  // Waits until Calls(...) reaches `atLeast`; false when `timeoutMs` passed
  // first (a watchdog for tests, not a measurement).
  bool WaitForCalls(ServerRef s, uint32_t program, uint32_t procedure, uint64_t atLeast, int timeoutMs) const;

  // The request bytes of the calls of cluster-directory procedure `proc`
  // that reached the directory's service (all CLDBs; calls a fault rule
  // answered are not among them; the latest 256), oldest first.
  std::vector<std::string> CldbRequests(uint32_t proc) const;
  void ClearCldbRequests();

  // Replies kept back by Faults::HoldReply: send them all now (returns how
  // many), or count them.
  int ReleaseHeldReplies();
  int HeldReplies() const;

  // ---- secure clusters: tickets, the blacklist and relays ----
  // Writes a ticket file (one line for this cluster) for the calling user at
  // HOME/conf/NAME, sealed with the server key and expiring `expiryDelta`
  // seconds from now (negative: already expired); `external` marks the user
  // as one the blacklist can refuse. NAME is a plain file name. 0, or EINVAL
  // (not started, not secure, bad name) or the error of making or writing it;
  // `path` gets the file's path.
  int WriteUserTicket(const std::string &name, int64_t expiryDelta, bool external, std::string *path);
  // The same for another user: uid `uid` with that uid as its one group.
  int WriteUserTicketFor(const std::string &name, int64_t expiryDelta, uint32_t uid, std::string *path);
  // Blacklists `uid` from this moment: the cluster directory lists it with the
  // server key, and this process's servers refuse that user's external
  // tickets and close the connections they came on. Returns once the servers
  // apply it; 0, or EINVAL when the cluster is not started or not secure.
  int BlacklistUser(uint32_t uid);
  // The cluster directory names server `s` (a file server, or a cluster
  // directory in its list of them) at `port` of its address from now on (a
  // relay in front of it); the server itself keeps its port, and the files
  // written at Start are not changed. 0 or EINVAL (not started, no such server).
  int AdvertisePort(ServerRef s, uint16_t port);
  // Turns wire security on for the directory or file at `path` (from the
  // root volume's root); what is created below it later inherits it, so the
  // data of those files and tables travels encrypted. 0 or the lookup's error.
  int SetWireSecurity(const std::string &path);

 private:
  int StartLayer();
  int WriteTicketFile(const std::string &name, int64_t expiryDelta, bool external, const UserIdentity &user,
                      std::string *path);
  void AddSecondVolume(int fileservers);
  int WriteFiles();

  ClusterOptions opts_;
  std::string home_;
  bool ownsHome_ = false;
  bool started_ = false;
  uint32_t advertisedIp_ = 0x7f000001;
  std::shared_ptr<ClusterCore> core_;
  struct Secrets;
  std::unique_ptr<Secrets> secrets_;
};

}  // namespace testcluster
}  // namespace quor
