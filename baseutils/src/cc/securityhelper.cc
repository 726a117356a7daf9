/*
 * Obtains server keys and tickets from a list of CLDB servers and installs them in the Security
 * instance. A retrieval ends early when security is off or the wanted ticket is already stored;
 * otherwise it fills a ServerKeyReqToCLDBWA and queues its first step on CpuQ_Rpc. There each step
 * sends one request, and its completion function installs the reply, retries, or moves to the next
 * binding through TryNextCLDB. Every such path ends in Callback, which wipes the received keys,
 * empties the work area and reports one status. The steps share their state through that work
 * area, so it must live until then.
 */
#include "baseutils/src/cc/securityhelper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/common/clusterconf.h"
#include "fs/common/credentials.h"
#include "fs/common/security.h"
#include "fs/common/securityglobals.h"
#include "fs/rpc/rpcbinding.h"
#include "fs/rpc/rpcserver.h"

namespace quor {
namespace fs {

namespace {

// Status values that HandleAnswer singles out in a CLDB reply; kNotMaster is also the result when
// there are no bindings to ask.
constexpr int kNotMaster = 30;
constexpr int kBecomingMaster = 3;
constexpr int kNoPrivilege = 1;
constexpr int kPathMax = 4096;

// Splits an address from its highest byte down: 0x0A000001 prints as 10.0.0.1. The argument is
// evaluated four times, so pass a plain variable.
#define SKR_IPQ(ip) int((ip) >> 24), int(((ip) >> 16) & 0xff), int(((ip) >> 8) & 0xff), int((ip)&0xff)

// Overwrites a key's bytes before the message that holds it is freed.
void WipeKey(Key *key) {
  if (!key || key->key().empty()) return;
  std::string *k = key->mutable_key();
  // The volatile pointer keeps the compiler from dropping these writes as dead stores; clearing
  // the string alone could leave the bytes in its buffer. The clear afterwards makes a second
  // WipeKey on the same key a no-op.
  volatile char *p = &(*k)[0];
  for (size_t i = 0; i < k->size(); ++i) p[i] = 0;
  k->clear();
}

// Gives null for an index outside the bindings. StartCall relies on the index being in range:
// retrievals start at 0 with at least one binding, and TryNextCLDB checks the index before
// sending.
RpcBinding *Current(ServerKeyReqToCLDBWA *wa) {
  if (wa->curBindingIndex < 0 || wa->curBindingIndex >= wa->numOfBindings) return nullptr;
  return wa->bindings[size_t(wa->curBindingIndex)];
}

// The waiting record of the synchronous form.
struct AwaitRecord {
  // The steps use wa on the RPC thread while the caller waits; mtx guards only done and status,
  // which the callback writes and the caller reads.
  ServerKeyReqToCLDBWA wa;
  std::mutex mtx;
  std::condition_variable cond;
  bool done = false;
  int status = 0;
};

void PopulateQuorServerKeyAwaitCb(void *arg, int status) {
  AwaitRecord *r = static_cast<AwaitRecord *>(arg);
  SecLog(kSecDebug, "Waking up the sync populate server key call\n");
  // Holding the lock through notify_one keeps the waiter from returning and freeing this record
  // while the callback is still notifying.
  std::lock_guard<std::mutex> g(r->mtx);
  r->status = status;
  r->done = true;
  r->cond.notify_one();
}

// A null name counts as not secure, so the callers report success without fetching anything.
bool ClusterIsSecure(const char *clusterName) {
  return clusterName &&
         Security::GetSecurityInstance()->GetClusterOptions()->IsSecurityEnabled(clusterName);
}

// Steps 1 to 5 of a retrieval: 0 with the CldbKey ticket's credentials in
// *creds when a key must be fetched; -1 when nothing needs fetching; else
// the error.
int PrepareServerKeyRetrieval(const char *clusterName, bool traceTicketPresent,
                              CredentialsMsg *creds) {
  SecLog(kSecDebug, "Call to populate the server key for cluster %s.\n", clusterName);
  if (!ClusterIsSecure(clusterName)) return -1;
  if (SecurityHelper::CheckTicketPresence(clusterName, ServerKey) == 0) {
    if (traceTicketPresent) SecLog(kSecInfo, "Server Ticket already present.\n");
    return -1;
  }
  int rc = SecurityHelper::LoadQuorServerTicketEntries();
  if (rc != 0) return rc;
  TicketAndKey tk;
  // The lookup follows the load, because the CldbKey ticket may only just have come from the file;
  // its credentials later go into the request.
  rc = Security::GetSecurityInstance()->GetTicketAndKeyForCluster(CldbKey, clusterName, &tk);
  if (rc != 0) return rc;
  *creds = tk.usercreds();
  return 0;
}

void FillWorkArea(ServerKeyReqToCLDBWA *wa, RpcBinding **bindings, int n, const char *clusterName,
                  const CredentialsMsg &creds, CallbackFunc *cb, void *arg) {
  // The list, name and credentials are copied, so the caller's array and string need not outlast
  // the call, but the bindings themselves must. keyType and srcCpuQid are left alone and have to
  // be set separately.
  wa->bindings.assign(bindings, bindings + (n > 0 ? n : 0));
  wa->numOfBindings = n > 0 ? n : 0;
  wa->clusterName = clusterName;
  wa->creds = creds;
  wa->cb = cb;
  wa->cbarg = arg;
  wa->becomingMasterWaits = 0;
  wa->lastStatus = kNotMaster;
}

// Starts a call of the current server with the retrieval's own work area.
void StartCall(ServerKeyReqToCLDBWA *wa, uint16_t proc, const google::protobuf::MessageLite *req,
               google::protobuf::MessageLite *resp, CallbackFunc *done) {
  RpcBinding *b = Current(wa);
  RpcWorkArea &w = wa->rpcWA;
  w.encryptMsg_ = true;  // a secure binding encrypts the call
  w.hasRawMsg = false;
  w.rawReply = false;
  w.envCB = nullptr;
  w.iovSetupCB = nullptr;
  // A retry reuses the response object, so fields from an earlier server's reply must not remain.
  resp->Clear();
  // wa goes along as the callback argument and its rpcWA as the call's storage, so one work area
  // can carry only one call at a time.
  b->SendRequest(CldbProgramId, proc, req, -1, nullptr, 0, nullptr, RpcBinding::timeoutSeconds_.load(),
                 resp, nullptr, done, wa, &w);
}

// The common answer handling of the key and ticket requests: true when the
// reply's status was 0 (the caller installs), false when the retrieval has
// moved on or ended.
bool HandleAnswer(ServerKeyReqToCLDBWA *wa, int err, int status, const char *what,
                  CallbackFunc *sendStep) {
  // The frames go first because the branches below may start another call with the same rpcWA or
  // hand wa back to its owner.
  wa->rpcWA.FreeFrameBuffers();
  RpcBinding *b = Current(wa);
  uint32_t ip = b ? b->LowestPeerIp() : 0;
  int port = b ? b->port() : 0;
  if (err != 0) {
    SecLog(kSecInfo, "RPC to CLDB %d.%d.%d.%d:%d failed with error: %d. Will try the next CLDB..\n\n",
           SKR_IPQ(ip), port, err);
    // A server that refused or dropped the connection is not a read-only
    // one: when it was the last, the retrieval ends with that error.
    wa->lastStatus = err;
    // After TryNextCLDB or Callback the work area may already serve another call or be freed, so
    // false tells the caller to return without touching wa.
    ServerKeyRetriever::TryNextCLDB(wa, sendStep, false);
    return false;
  }
  switch (status) {
    case 0:
      return true;
    case kBecomingMaster:
    case kNotMaster:
      SecLog(kSecInfo, "%s RPC to CLDB %d.%d.%d.%d:%d failed with status: %d. Will try the next CLDB..\n\n",
             what, SKR_IPQ(ip), port, status);
      // Even a becoming-master reply records kNotMaster; TryNextCLDB changes it to kBecomingMaster
      // only once the waits are used up.
      wa->lastStatus = kNotMaster;
      ServerKeyRetriever::TryNextCLDB(wa, sendStep, status == kBecomingMaster);
      return false;
    case kNoPrivilege:
      SecLog(kSecError,
             "%s RPC to CLDB %d.%d.%d.%d:%d failed with status: %d. The provided uid %d lacks "
             "privileges to send this RPC.\n\n",
             what, SKR_IPQ(ip), port, status, int(wa->creds.uid()));
      ServerKeyRetriever::Callback(wa, status);
      return false;
    default:
      SecLog(kSecError, "%s RPC to CLDB %d.%d.%d.%d:%d failed with status: %d. Exiting..\n\n", what,
             SKR_IPQ(ip), port, status);
      ServerKeyRetriever::Callback(wa, status);
      return false;
  }
}

void FreeBlacklistWA(void *arg, int) {
  BlacklistWA *bwa = static_cast<BlacklistWA *>(arg);
  delete[] bwa->uids;
  delete[] bwa->blacklistTimes;
  delete bwa;
}

}  // namespace

// ---- entry points --------------------------------------------------------------------

int SecurityHelper::GetServerTicketFileLocation(char *nameBuf, int nameBufLen) {
  const char *home = getenv("QUOR_HOME");
  int n = snprintf(nameBuf, size_t(nameBufLen > 0 ? nameBufLen : 0), "%s/%s", home ? home : "/opt/quor",
                   "conf/quorserverticket");
  // snprintf counts without the terminator: the default path has 31 characters, so a 31-byte
  // buffer gives n >= nameBufLen and E2BIG, while 32 bytes are enough.
  return (n < 0 || n >= nameBufLen) ? E2BIG : 0;
}

int SecurityHelper::CheckTicketPresence(const char *clusterName, ServerKeyType keyType) {
  SecLog(kSecDebug, "Checking the presence of server ticket for cluster %s.\n", clusterName);
  TicketAndKey tk;
  return Security::GetSecurityInstance()->GetTicketAndKeyForCluster(keyType, clusterName, &tk);
}

int SecurityHelper::LoadQuorServerTicketEntries() {
  char file[kPathMax];
  int rc = GetServerTicketFileLocation(file, sizeof file);
  if (rc != 0) return rc;
  std::lock_guard<std::mutex> g(security_mtx);
  return Security::GetSecurityInstance()->SetTicketAndKeyFileLockTaken(file);
}

int SecurityHelper::AddNewQuorServerTicketEntries() {
  char file[kPathMax];
  int rc = GetServerTicketFileLocation(file, sizeof file);
  if (rc != 0) return rc;
  return Security::GetSecurityInstance()->AddNewQuorServerTicketEntries(file);
}

bool SecurityHelper::ServerTicketAvailable(const char *clusterName) {
  if (!clusterName || LoadQuorServerTicketEntries() != 0) return false;
  TicketAndKey tk;
  return Security::GetSecurityInstance()->GetTicketAndKeyForCluster(CldbKey, clusterName, &tk) == 0;
}

int SecurityHelper::PopulateServerTicketAndKey(const uint64_t *ips, int numIps,
                                               const char *clusterName) {
  if (!ClusterIsSecure(clusterName)) return 0;
  if (CheckTicketPresence(clusterName, ServerKey) == 0) return 0;
  if (!ips || numIps < 1) return EINVAL;
  // The bindings present the cluster's server ticket (key type CldbKey):
  // this process has no ticket of its own yet, and the request must be
  // authenticated with the ticket whose credentials it carries. The ticket
  // file is loaded first so that new bindings find that ticket.
  int rc = LoadQuorServerTicketEntries();
  if (rc != 0) return rc;
  std::vector<RpcBinding *> bindings;
  for (int i = 0; i < numIps; ++i) {
    uint32_t ip = uint32_t(ips[i] >> 32);
    uint16_t port = uint16_t(ips[i] & 0xffff);
    if (ip == 0 || port == 0) return EINVAL;
    bindings.push_back(RpcBinding::GetBindingTo(1, &ip, port, uint16_t(ListenPort.load()), 0, false,
                                                clusterName, CldbKey, true, false));
  }
  return PopulateQuorServerKeyAwait(bindings.data(), int(bindings.size()), clusterName);
}

int SecurityHelper::PopulateQuorServerKeyAwait(RpcBinding **bindings, int numOfBindings,
                                               const char *clusterName) {
  CredentialsMsg creds;
  int rc = PrepareServerKeyRetrieval(clusterName, true, &creds);
  if (rc < 0) return 0;
  if (rc != 0) return rc;
  if (numOfBindings < 1) return kNotMaster;
  std::unique_ptr<AwaitRecord> r(new AwaitRecord);
  FillWorkArea(&r->wa, bindings, numOfBindings, clusterName, creds, PopulateQuorServerKeyAwaitCb,
               r.get());
  // Naming the RPC queue as the origin makes Callback call PopulateQuorServerKeyAwaitCb directly
  // instead of queueing it again.
  r->wa.srcCpuQid = GlobalDispatch::CpuQ_Rpc;
  SecLog(kSecDebug, "Dispatching the sync call to populate the server key to RpC CPU\n");
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, ServerKeyRetriever::GetAndInstallServerKeyInRpc,
                       &r->wa, 0, 0, &r->wa.gwa);
  std::unique_lock<std::mutex> g(r->mtx);
  // done is tested under the lock, so a callback that finishes before the wait begins is not
  // missed. There is no timeout, and the RPC thread must not call this function, since it has to
  // run the steps being waited for.
  r->cond.wait(g, [&] { return r->done; });
  return r->status;
}

void SecurityHelper::PopulateQuorServerKey(RpcBinding **bindings, int numOfBindings,
                                           const char *clusterName, CallbackFunc *callback,
                                           void *arg, ServerKeyReqToCLDBWA *wa) {
  CredentialsMsg creds;
  int rc = PrepareServerKeyRetrieval(clusterName, false, &creds);
  // These early results reach the callback on the calling thread, before this function returns,
  // and leave wa unfilled.
  if (rc != 0 || numOfBindings < 1) {
    callback(arg, rc < 0 ? 0 : (rc != 0 ? rc : kNotMaster));
    return;
  }
  // From here wa belongs to the retrieval until the callback runs; srcCpuQid must already name the
  // queue on which the callback is wanted.
  FillWorkArea(wa, bindings, numOfBindings, clusterName, creds, callback, arg);
  SecLog(kSecDebug, "Dispatching the async call to populate server key to RPC CPU\n");
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, ServerKeyRetriever::GetAndInstallServerKeyInRpc, wa,
                       0, 0, &wa->gwa);
}

void SecurityHelper::PopulateQuorServerTicket(RpcBinding **bindings, int numOfBindings,
                                              const char *curClusterName,
                                              const char *targetClusterName, int keyType,
                                              CallbackFunc *callback, void *arg,
                                              ServerKeyReqToCLDBWA *wa) {
  SecLog(kSecDebug, "Call to populate the ticket for cluster %s.\n", targetClusterName);
  // A key type that is not a stored one skips the presence lookup and goes on, to be refused with
  // EINVAL by GetTicketInRpc.
  if (!ClusterIsSecure(curClusterName) ||
      (IsStoredKeyType(keyType) &&
       CheckTicketPresence(targetClusterName, ServerKeyType(keyType)) == 0)) {
    callback(arg, 0);
    return;
  }
  TicketAndKey tk;
  // The credentials come from the current cluster's CldbKey ticket, while the ticket asked for and
  // stored is the target cluster's.
  int rc = Security::GetSecurityInstance()->GetTicketAndKeyForCluster(CldbKey, curClusterName, &tk);
  if (rc != 0 || numOfBindings < 1) {
    callback(arg, rc != 0 ? rc : kNotMaster);
    return;
  }
  FillWorkArea(wa, bindings, numOfBindings, targetClusterName, tk.usercreds(), callback, arg);
  wa->keyType = keyType;  // checked on the RPC thread
  SecLog(kSecDebug, "Dispatching the async call to populate ticket to RPC CPU\n");
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, ServerKeyRetriever::GetTicketInRpc, wa, 0, 0,
                       &wa->gwa);
}

int SecurityHelper::PopulateQsrvUtilsTicket(const char *serverTicketFileLocation) {
  Security *sec = Security::GetSecurityInstance();
  {
    std::lock_guard<std::mutex> g(security_mtx);
    int rc = sec->SetTicketAndKeyFileLockTaken(serverTicketFileLocation);
    if (rc != 0) {
      SecLog(kSecError, "Failed to set the server ticket file %s, err (%d) %s\n",
             serverTicketFileLocation, rc, strerror(rc));
      return -1;
    }
  }
  ClusterConfParser parser(nullptr);
  const char *cluster = parser.GetDefaultClusterName();
  TicketAndKey tk;
  int rc = cluster ? sec->GetTicketAndKeyForCluster(CldbKey, cluster, &tk) : ENOENT;
  if (rc != 0) {
    SecLog(kSecError, "Could not find ticketandkey entry err (%d) %s\n", rc, strerror(rc));
    return -1;
  }
  const CredentialsMsg &c = tk.usercreds();
  if (c.gids_size() == 0) return -1;
  // The user key of the CldbKey ticket becomes the QsrvUtilKey, and the new ticket is generated
  // with that same key and the same uid and gids, so the stored key and ticket belong together.
  if (sec->SetKey(QsrvUtilKey, &tk.userkey()) != 0) return -1;
  std::vector<uint32_t> gids(c.gids().begin(), c.gids().end());
  TicketAndKey util;
  if (Security::GenerateTicketAndKeyUsingServerKey(QsrvUtilKey, &tk.userkey(), nullptr, 0, c.uid(),
                                                   gids.data(), uint32_t(gids.size()),
                                                   Security::MAX_EXPIRY_TIME, 0, false, &util) != 0)
    return -1;
  if (sec->SetTicketAndKey(QsrvUtilKey, cluster, &util) != 0) return -1;
  return 0;
}

int SecurityHelper::PopulateQsrvUtilsTicket() {
  char file[kPathMax];
  if (GetServerTicketFileLocation(file, sizeof file) != 0) return -1;
  return PopulateQsrvUtilsTicket(file);
}

// ---- the steps on the RPC thread -----------------------------------------------------

void ServerKeyRetriever::GetAndInstallServerKeyInRpc(void *arg, int) {
  ServerKeyReqToCLDBWA *wa = static_cast<ServerKeyReqToCLDBWA *>(arg);
  wa->curBindingIndex = 0;
  wa->waitTimeInSecs = 0;
  // The request is built once; later servers and retries are sent this same object, and only the
  // response is cleared between calls.
  wa->keyReq.reset(new cldb::GetServerKeyRequest);
  *wa->keyReq->mutable_creds() = wa->creds;
  wa->keyReq->set_sendblacklistinfo(true);
  wa->keyResp.reset(new cldb::GetServerKeyResponse);
  SendReqToCLDBForServerKey(wa, 0);
}

void ServerKeyRetriever::SendReqToCLDBForServerKey(void *arg, int) {
  ServerKeyReqToCLDBWA *wa = static_cast<ServerKeyReqToCLDBWA *>(arg);
  StartCall(wa, cldb::GetServerKeyProc, wa->keyReq.get(), wa->keyResp.get(), GetServerKeyDone);
}

void ServerKeyRetriever::GetServerKeyDone(void *arg, int err) {
  ServerKeyReqToCLDBWA *wa = static_cast<ServerKeyReqToCLDBWA *>(arg);
  SecLog(kSecDebug, "Received the call back from the cldb request\n");
  // After a failed call the reply's status is not read; 0 is just a filler, because HandleAnswer
  // tests err before status.
  int status = err == 0 ? wa->keyResp->status() : 0;
  if (!HandleAnswer(wa, err, status, "GetServerKeyRequest", SendReqToCLDBForServerKey)) return;
  Callback(wa, InstallServerKeyAndTicket(wa));
}

void ServerKeyRetriever::GetTicketInRpc(void *arg, int) {
  ServerKeyReqToCLDBWA *wa = static_cast<ServerKeyReqToCLDBWA *>(arg);
  wa->curBindingIndex = 0;
  wa->waitTimeInSecs = 0;
  if (!IsStoredKeyType(wa->keyType)) {
    Callback(wa, EINVAL);
    return;
  }
  wa->ticketReq.reset(new cldb::GetServerTicketRequest);
  *wa->ticketReq->mutable_creds() = wa->creds;
  wa->ticketReq->set_keytype(ServerKeyType(wa->keyType));
  wa->ticketReq->set_clustername(wa->clusterName);
  wa->ticketResp.reset(new cldb::GetServerTicketResponse);
  SendReqToCLDBForTicket(wa, 0);
}

void ServerKeyRetriever::SendReqToCLDBForTicket(void *arg, int) {
  ServerKeyReqToCLDBWA *wa = static_cast<ServerKeyReqToCLDBWA *>(arg);
  StartCall(wa, cldb::GetServerTicketProc, wa->ticketReq.get(), wa->ticketResp.get(), GetTicketDone);
}

void ServerKeyRetriever::GetTicketDone(void *arg, int err) {
  ServerKeyReqToCLDBWA *wa = static_cast<ServerKeyReqToCLDBWA *>(arg);
  SecLog(kSecDebug, "Received the call back from the cldb request\n");
  int status = err == 0 ? wa->ticketResp->status() : 0;
  if (!HandleAnswer(wa, err, status, "GetServerTicketRequest", SendReqToCLDBForTicket)) return;
  SecLog(kSecDebug, "Received the server ticket from cldb.\n");
  int rc = Security::GetSecurityInstance()->SetTicketAndKey(
      ServerKeyType(wa->keyType), wa->clusterName.c_str(), &wa->ticketResp->serverticket());
  // The reply's key is wiped once the store call has returned; wiping sooner would hand over an
  // empty key.
  WipeKey(wa->ticketResp->mutable_serverticket()->mutable_userkey());
  Callback(wa, rc);
}

int ServerKeyRetriever::InstallServerKeyAndTicket(ServerKeyReqToCLDBWA *wa) {
  cldb::GetServerKeyResponse *resp = wa->keyResp.get();
  int n = resp->blacklistedaes_size();
  if (n > 0) {
    // The record and its arrays must stay allocated until FreeBlacklistWA frees them, so nothing
    // here deletes them. The list is passed on before the key is checked, and so even when the key
    // is then refused.
    BlacklistWA *bwa = new BlacklistWA;
    bwa->uids = new uint32_t[size_t(n)];
    bwa->blacklistTimes = new uint64_t[size_t(n)];
    for (int i = 0; i < n; ++i) {
      bwa->uids[i] = resp->blacklistedaes(i).id();
      bwa->blacklistTimes[i] = resp->blacklistedaes(i).blacklisttime();
    }
    bwa->numUids = n;
    bwa->reinitBlacklist = false;
    bwa->cb = FreeBlacklistWA;
    bwa->cbarg = bwa;
    bwa->srcCpuQid = GlobalDispatch::CpuQ_Rpc;
    RpcBinding::BlacklistAndClose(bwa);
  }
  SecLog(kSecDebug, "Received the server key from cldb.\n");
  // A key of any other size would replace the process's server key with one
  // that can neither seal nor open a ticket: refuse it before storing anything.
  if (resp->serverkey().key().size() != size_t(Security::KeySizeInBytes)) {
    SecLog(kSecError, "GetServerKeyRequest: the server key received has %d bytes, not %d.\n",
           int(resp->serverkey().key().size()), Security::KeySizeInBytes);
    return EINVAL;
  }
  Security *sec = Security::GetSecurityInstance();
  int rc = 0;
  {
    ClusterConfParser parser(nullptr);
    const char *def = parser.GetDefaultClusterName();
    // Only the default cluster's key replaces the process's ServerKey; for another cluster rc
    // stays 0 and just the ticket made from its key is stored.
    if (def && wa->clusterName == def) rc = sec->SetKey(ServerKey, &resp->serverkey());
  }
  if (rc == 0) {
    SecLog(kSecDebug, "Generating the server ticket and key using server key received.\n");
    std::vector<uint32_t> gids(wa->creds.gids().begin(), wa->creds.gids().end());
    TicketAndKey tk;
    rc = Security::GenerateTicketAndKeyUsingServerKey(ServerKey, &resp->serverkey(), nullptr, 0,
                                                      wa->creds.uid(), gids.data(),
                                                      uint32_t(gids.size()),
                                                      Security::MAX_EXPIRY_TIME, 0, false, &tk);
    if (rc == 0) {
      SecLog(kSecDebug, "Setting the server key and ticket in the ticket and keystore.\n");
      rc = sec->SetTicketAndKey(ServerKey, wa->clusterName.c_str(), &tk);
    }
    WipeKey(tk.mutable_userkey());
  }
  WipeKey(resp->mutable_serverkey());
  return rc;
}

void ServerKeyRetriever::TryNextCLDB(ServerKeyReqToCLDBWA *wa, CallbackFunc *sendStep,
                                     bool becomingMaster) {
  if (becomingMaster) {
    // The count is raised before the comparison, so a server is given at most
    // MAX_BECOMING_MASTER_WAITS waits in a row; its next such answer moves on.
    if (++wa->becomingMasterWaits <= MAX_BECOMING_MASTER_WAITS) {
      SecLog(kSecDebug, "Waiting for %d secs as CLDB is becoming master.\n", MIN_WAITING_TIME_IN_SECS);
      wa->waitTimeInSecs = MIN_WAITING_TIME_IN_SECS;
      SecLog(kSecDebug, "Sleeping for %d before retrying for server key\n", wa->waitTimeInSecs);
      // The binding index is unchanged, so the timer sends to the same server again.
      g_Dispatch.AddTimed(uint64_t(wa->waitTimeInSecs) * 1000, sendStep, wa, 0, 0, &wa->gwa);
      return;
    }
    // A server that stays becoming master must not hold the retrieval (and
    // a client's Init) for ever: it counts as not the master.
    SecLog(kSecInfo, "CLDB is still becoming master after %d tries.\n", MAX_BECOMING_MASTER_WAITS);
    wa->lastStatus = kBecomingMaster;
  }
  wa->becomingMasterWaits = 0;
  SecLog(kSecDebug, "Trying the next CLDB.\n");
  ++wa->curBindingIndex;
  if (wa->curBindingIndex < wa->numOfBindings) {
    sendStep(wa, 0);
    return;
  }
  // The list is walked once. After the last server the caller gets the latest recorded status, so
  // an early connection error is hidden by a later not-master answer.
  Callback(wa, wa->lastStatus);
}

void ServerKeyRetriever::Callback(ServerKeyReqToCLDBWA *wa, int status) {
  // Covers the paths that never reach the install step too; a key already wiped is empty and is
  // skipped. The wipes must come before the resets, which free the messages.
  if (wa->keyResp) WipeKey(wa->keyResp->mutable_serverkey());
  if (wa->ticketResp) WipeKey(wa->ticketResp->mutable_serverticket()->mutable_userkey());
  wa->keyReq.reset();
  wa->keyResp.reset();
  wa->ticketReq.reset();
  wa->ticketResp.reset();
  wa->bindings.clear();
  wa->clusterName.clear();
  // cb and arg are read out first because a direct callback may lead to wa being freed, as the
  // waiter of the await form does with its AwaitRecord; nothing may touch wa after that call.
  CallbackFunc *cb = wa->cb;
  void *arg = wa->cbarg;
  if (wa->srcCpuQid == GlobalDispatch::CpuQ_Rpc) {
    cb(arg, status);
    return;
  }
  SecLog(kSecDebug, "Dispatching to CPU %d for the call back\n", int(wa->srcCpuQid));
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQid(wa->srcCpuQid), cb, arg, status, 0, &wa->gwa);
}

}  // namespace fs
}  // namespace quor
