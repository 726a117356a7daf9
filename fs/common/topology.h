// Orders the servers of a container, and the mirrors of a volume, by their
// topology distance from the client, so reads go to the nearest replica and
// equally near replicas share the load through a shuffle.
#pragma once

namespace quor {
namespace fs {
namespace cldb {
class ContainerInfo;
class ContainerRootLookupResponse;
}  // namespace cldb

// Stateless functions. Callers serialise them (the container-id cache calls
// them under its mutex): the shuffle uses the process's 48-bit random
// generator (srand48/lrand48), which nothing else in the library touches.
// Paths carry explicit lengths and need no terminator; a null path or a
// length of 0 or less is an unknown path.
class Topology {
 public:
  static constexpr int kUnknown = 1000;  // either path missing or malformed
  static constexpr int kStale = 1001;    // a mirror too old to use

  // Levels of the client's path `from` below the deepest level both paths
  // share; 0 when `from` equals `to` or is an ancestor of it. Not symmetric.
  static int GetDistance(const char *from, int fromLen, const char *to, int toLen);

  // Sorts `distance` ascending (moving `position` along), then shuffles the
  // positions of the entries tied at the smallest known distance, seeded with
  // the wall clock's seconds on every call.
  static void SortAndShuffle(int n, int *distance, int *position);

  // Reorders `aServers` nearest first; no server is dropped.
  static void SortActiveServers(cldb::ContainerInfo *container, const char *clientPath,
                                int clientLen);

  // Drops mirrors whose source snapshot is older than the freshest one's by
  // more than the cluster's mirror time tolerance, and orders the rest
  // nearest first, keeping each container paired with its volume properties.
  // A reply with fewer than 2 mirrors, or mismatched list lengths, is left
  // as it is.
  static void SortMirrorContainers(cldb::ContainerRootLookupResponse *reply,
                                   const char *clientPath, int clientLen);
};

}  // namespace fs
}  // namespace quor
