/*
 * Ranks container servers and volume mirrors by their distance from a client in a slash-separated
 * topology path, then rewrites the reply lists in that order. Both list sorters fill two parallel
 * arrays, the distance and the original index of each entry, and pass them to one sort that moves
 * them together. The new list is copied out by index and then swapped in, so the source stays
 * intact while it is read.
 */
#include "fs/common/topology.h"

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "fs/common/clock.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/common.pb.h"

namespace quor {
namespace fs {

int Topology::GetDistance(const char *from, int fromLen, const char *to, int toLen) {
  if (from == nullptr || fromLen <= 0 || from[0] != '/' || to == nullptr || toLen <= 0 ||
      to[0] != '/') {
    return kUnknown;
  }
  // lastSep is the last slash both paths share, so a partly matching name is not a shared level.
  // From "/a/b/c" to "/a/x" the match stops at index 3 with lastSep 2, and the slashes at 2 and 4
  // give distance 2.
  int lastSep = 0;
  int p = 1;
  while (p < fromLen && p < toLen && from[p] == to[p]) {
    if (from[p] == '/') lastSep = p;
    ++p;
  }
  int start = lastSep;
  // Without the slash test "/a/b" would pass for an ancestor of "/a/bc"; with it the distance is
  // 1.
  if (p == fromLen) {
    if (toLen == fromLen || (toLen > fromLen && to[fromLen] == '/')) return 0;
  } else if (p == toLen && from[p] == '/') {
    // The other path is an ancestor of ours, ending on a level boundary.
    start = p;
  }
  int levels = 0;
  for (int i = start; i < fromLen; ++i) levels += from[i] == '/';
  return levels;
}

void Topology::SortAndShuffle(int n, int *distance, int *position) {
  if (n < 2) return;
  for (int j = 0; j < n - 1; ++j) {
    for (int i = j + 1; i < n; ++i) {
      if (distance[i] < distance[j]) {
        std::swap(distance[i], distance[j]);
        std::swap(position[i], position[j]);
      }
    }
  }
  int dmin = distance[0];
  // Entries without a known distance are not shuffled.
  if (dmin >= kUnknown) return;
  int nmin = 1;
  while (nmin < n && distance[nmin] <= dmin) ++nmin;
  if (nmin == 1) return;
  srand48(static_cast<long>(Clock::Get().WallUs() / 1000000));
  // Only position is permuted: the first nmin distances are equal, so both arrays still match
  // index by index.
  for (int b = nmin - 1; b >= 0; --b) {
    int r = static_cast<int>(lrand48() % nmin);
    if (r != b) std::swap(position[b], position[r]);
  }
}

void Topology::SortActiveServers(cldb::ContainerInfo *container, const char *clientPath,
                                 int clientLen) {
  const int n = container->aservers_size();
  if (n < 2) return;
  std::vector<int> distance(n), position(n);
  for (int i = 0; i < n; ++i) {
    const Server &s = container->aservers(i);
    position[i] = i;
    distance[i] = s.has_topology()
                      ? GetDistance(clientPath, clientLen, s.topology().data(),
                                    static_cast<int>(s.topology().size()))
                      : kUnknown;
  }
  SortAndShuffle(n, distance.data(), position.data());
  google::protobuf::RepeatedPtrField<Server> sorted;
  sorted.Reserve(n);
  for (int k = 0; k < n; ++k) *sorted.Add() = container->aservers(position[k]);
  container->mutable_aservers()->Swap(&sorted);
}

void Topology::SortMirrorContainers(cldb::ContainerRootLookupResponse *reply,
                                    const char *clientPath, int clientLen) {
  const int n = reply->mirrorcontainers_size();
  if (n < 2 || n != reply->mirrorvolprops_size()) return;
  // The tolerance is read from a default-constructed message, so it is the schema's default value.
  const QuorClusterDefaults defaults;
  const int64_t toleranceMs =
      static_cast<int64_t>(defaults.mirrortimeskewtolerancesec()) * 1000;
  std::vector<int64_t> synced(n);
  // The newest time must be known before a mirror can be judged stale, hence the two passes. A
  // mirror without mirror info counts as time 0.
  int64_t maxSynced = 0;
  for (int i = 0; i < n; ++i) {
    const cldb::VolumeProperties &vp = reply->mirrorvolprops(i);
    synced[i] = vp.has_mirrorinfo()
                    ? static_cast<int64_t>(vp.mirrorinfo().datasrcsnapcreatetimemillis())
                    : 0;
    if (synced[i] > maxSynced) maxSynced = synced[i];
  }
  std::vector<int> distance(n), position(n);
  for (int j = 0; j < n; ++j) {
    const cldb::VolumeProperties &vp = reply->mirrorvolprops(j);
    position[j] = j;
    if (synced[j] < maxSynced - toleranceMs) {
      distance[j] = kStale;
    } else if (vp.has_topology()) {
      const std::string &t = vp.topology().topologyrestricted();
      distance[j] = GetDistance(clientPath, clientLen, t.data(), static_cast<int>(t.size()));
    } else {
      distance[j] = kUnknown;
    }
  }
  SortAndShuffle(n, distance.data(), position.data());
  google::protobuf::RepeatedPtrField<cldb::ContainerInfo> containers;
  google::protobuf::RepeatedPtrField<cldb::VolumeProperties> props;
  for (int k = 0; k < n; ++k) {
    if (distance[k] == kStale) continue;
    *containers.Add() = reply->mirrorcontainers(position[k]);
    *props.Add() = reply->mirrorvolprops(position[k]);
  }
  reply->mutable_mirrorcontainers()->Swap(&containers);
  reply->mutable_mirrorvolprops()->Swap(&props);
}

}  // namespace fs
}  // namespace quor
