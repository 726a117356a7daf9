// Server-key retrieval: a process that holds the server ticket of a secure
// cluster (key type CldbKey) but no ticket of its own asks the cluster
// directory for the server key, makes its own ServerKey ticket with it and
// installs both in the process security state. Also the retrieval of a
// ticket for another cluster and the utility-key ticket. The retrieval runs
// as a small state machine on the RPC thread (ServerKeyRetriever); the
// SecurityHelper entry points prepare it and post it there.
//
// The fetched key lives only in process memory: it is never written to a
// file, traced or printed, and the reply's copy is wiped once installed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/proto/protowrap.h"
#include "fs/rpc/globaldispatch.h"
#include "fs/rpc/rpcworkarea.h"

namespace quor {
namespace fs {

class RpcBinding;

// The work area of one retrieval. Ownership: the caller's (the synchronous
// form makes its own); its messages, bindings and name are the retrieval's
// and are freed when it ends, before `cb` runs. Used by the RPC thread only
// from the post until `cb`.
struct ServerKeyReqToCLDBWA {
  WADebugInfo dbgInfo = {};
  GlobalDispatchWA gwa = {};  // posted and timed steps
  RpcWorkArea rpcWA;          // the call in flight
  std::unique_ptr<cldb::GetServerKeyRequest> keyReq;
  std::unique_ptr<cldb::GetServerKeyResponse> keyResp;
  std::unique_ptr<cldb::GetServerTicketRequest> ticketReq;
  std::unique_ptr<cldb::GetServerTicketResponse> ticketResp;
  int curBindingIndex = 0;
  int waitTimeInSecs = 0;
  std::vector<RpcBinding *> bindings;
  int numOfBindings = 0;
  std::string clusterName;
  int keyType = ServerKey;  // a ServerKeyType; checked before it is used
  CallbackFunc *cb = nullptr;
  void *cbarg = nullptr;
  CredentialsMsg creds;
  uint32_t srcCpuQid = 1;  // 1: the callback runs on the RPC thread itself
  ServerKeyReqToCLDBWA *next = nullptr;
  // Waits at the current server while it says it is becoming master, and
  // what the retrieval ends with when no server gave an answer: the last
  // server's 30 or 3, or the error of its call (ECONNRESET for a server
  // that refused the connection).
  int becomingMasterWaits = 0;
  int lastStatus = 30;
};

// Threading: the entry points run on any thread except the RPC thread (the
// synchronous ones block until the RPC thread has finished). Results are 0,
// an errno value, or a cluster-directory status (1: the credentials lack the
// right; 30: no master found; 3: a server stayed becoming master too long).
class SecurityHelper {
 public:
  // The client's entry: one binding per cluster-directory address (each
  // address << 32 | port), presenting the cluster's server ticket, then the
  // synchronous retrieval.
  static int PopulateServerTicketAndKey(const uint64_t *ips, int numIps, const char *clusterName);
  // 0 when the cluster is not secure, already has a ServerKey ticket, or the
  // retrieval installed one.
  static int PopulateQuorServerKeyAwait(RpcBinding **bindings, int numOfBindings,
                                        const char *clusterName);
  // The same without waiting: `callback(arg, status)` runs once, at once
  // when nothing needs fetching or the preparation fails, else on queue
  // `wa->srcCpuQid`.
  static void PopulateQuorServerKey(RpcBinding **bindings, int numOfBindings,
                                    const char *clusterName, CallbackFunc *callback, void *arg,
                                    ServerKeyReqToCLDBWA *wa);
  // Fetches a ticket of `keyType` for `targetClusterName` from the cluster
  // directory of `curClusterName`.
  static void PopulateQuorServerTicket(RpcBinding **bindings, int numOfBindings,
                                       const char *curClusterName, const char *targetClusterName,
                                       int keyType, CallbackFunc *callback, void *arg,
                                       ServerKeyReqToCLDBWA *wa);
  // 0 when the process holds a ticket of `keyType` for the cluster.
  static int CheckTicketPresence(const char *clusterName, ServerKeyType keyType);
  // Writes "$QUOR_HOME/conf/quorserverticket" (default /opt/quor); 0, or 7
  // when it does not fit.
  static int GetServerTicketFileLocation(char *nameBuf, int nameBufLen);
  // Marks the user ticket file as loaded and loads the server ticket file.
  static int LoadQuorServerTicketEntries();
  // Loads the server ticket file, adding only clusters without a ticket.
  static int AddNewQuorServerTicketEntries();
  // Derives and installs the utility-key ticket of the default cluster.
  static int PopulateQsrvUtilsTicket(const char *serverTicketFileLocation);
  static int PopulateQsrvUtilsTicket();
  // True when the server ticket file loads and holds the cluster's CldbKey
  // ticket (so a retrieval can be asked for).
  static bool ServerTicketAvailable(const char *clusterName);
};

// The steps of a retrieval; every one runs on the RPC thread.
class ServerKeyRetriever {
 public:
  static constexpr int MIN_WAITING_TIME_IN_SECS = 3;
  // How often one server is asked again while it says it is becoming master
  // (about 30 seconds); then it counts as not the master.
  static constexpr int MAX_BECOMING_MASTER_WAITS = 10;

  static void GetAndInstallServerKeyInRpc(void *arg, int err);
  static void SendReqToCLDBForServerKey(void *arg, int err);
  static void GetServerKeyDone(void *arg, int err);
  static void GetTicketInRpc(void *arg, int err);
  static void SendReqToCLDBForTicket(void *arg, int err);
  static void GetTicketDone(void *arg, int err);
  static int InstallServerKeyAndTicket(ServerKeyReqToCLDBWA *wa);
  static void TryNextCLDB(ServerKeyReqToCLDBWA *wa, CallbackFunc *sendStep, bool becomingMaster);
  static void Callback(ServerKeyReqToCLDBWA *wa, int status);
};

}  // namespace fs
}  // namespace quor
