// The cluster directory's server-ticket procedure and its request log.
#include <cerrno>
#include <ctime>
#include <vector>

#include "fs/common/credentials.h"
#include "fs/common/security.h"
#include "testcluster/services.h"

namespace quor {
namespace testcluster {

namespace {
constexpr size_t kRequestsPerProc = 256;
// Tickets handed out by the directory last a day.
constexpr uint64_t kTicketSeconds = 86400;
}  // namespace

void CldbService::Record(uint32_t proc, const void *msg, uint32_t len) {
  std::lock_guard<std::mutex> g(requestsMu_);
  size_t same = 0;
  for (const auto &r : requests_) same += r.first == proc;
  if (same >= kRequestsPerProc) {
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
      if (it->first != proc) continue;
      requests_.erase(it);
      break;
    }
  }
  requests_.emplace_back(proc, std::string(static_cast<const char *>(msg), len));
}

std::vector<std::string> CldbService::Requests(uint32_t proc) const {
  std::lock_guard<std::mutex> g(requestsMu_);
  std::vector<std::string> out;
  for (const auto &r : requests_)
    if (r.first == proc) out.push_back(r.second);
  return out;
}

void CldbService::ClearRequests() {
  std::lock_guard<std::mutex> g(requestsMu_);
  requests_.clear();
}

bool CldbService::CallerHoldsServerTicket(const CallerIdentity &who, ClusterSecrets *s) const {
  {
    std::lock_guard<std::mutex> g(mu_);
    *s = secrets_;
  }
  return who.authenticated && !s->serverTicketUserKey.empty() && who.ticketUserKey == s->serverTicketUserKey;
}

ServiceReply CldbService::ServerTicket(const void *msg, uint32_t len, const CallerIdentity &who) {
  fs::cldb::GetServerTicketRequest req;
  auto resp = std::make_unique<fs::cldb::GetServerTicketResponse>();
  auto answer = [&resp]() { return ServiceReply::Of(std::unique_ptr<google::protobuf::MessageLite>(resp.release())); };
  if (!req.ParseFromArray(msg, int(len)) || !req.has_clustername() || req.clustername().empty() ||
      !fs::IsStoredKeyType(int(req.keytype()))) {
    resp->set_status(EINVAL);
    return answer();
  }
  // Like the server key, only for the holder of the server ticket; the
  // ticket is made for the identity that authenticated, not for the
  // credentials the request names.
  ClusterSecrets s;
  if (!CallerHoldsServerTicket(who, &s)) {
    resp->set_status(EPERM);
    return answer();
  }
  std::vector<uint32_t> gids(who.creds.gids().begin(), who.creds.gids().end());
  fs::TicketAndKey tk;
  int err = fs::Security::GenerateTicketAndKeyUsingServerKey(
      req.keytype(), &s.serverKey, nullptr, 0, who.creds.uid(), gids.data(), uint32_t(gids.size()),
      uint64_t(time(nullptr)) + kTicketSeconds, 0, false, &tk);
  if (err != 0) {
    resp->set_status(err);
    return answer();
  }
  resp->set_status(0);
  *resp->mutable_serverticket() = tk;
  return answer();
}

}  // namespace testcluster
}  // namespace quor
