// Fuzzes the client's handling of cluster-directory replies: the container
// lookup that fills the container cache, and the volume lookups (a volume's
// root container, a volume's mount point). The real client makes the call;
// the cluster directory's fault layer answers it with the input (see
// clientfuzz.h). The lookup that may replace the client's list of
// cluster-directory servers is left out: a lying list would send the
// process's later calls to addresses the input chose.
//
// Byte 0: operation (low 2 bits: container for reading, container for an
// update, volume root, mount point) and variant.
#include <cstdint>
#include <string>

#include "fuzz/clientfuzz.h"

namespace {

using quor::fs::CldbProgramId;
using quor::fuzz::Cldb0;
using quor::fuzz::FuzzCluster;
using quor::fuzz::ReplyInput;
using quor::fs::FidMsg;
namespace cldb = quor::fs::cldb;

void Container(FuzzCluster &fc, const ReplyInput &in, bool isUpdate) {
  // A container the cache has never seen.
  const uint32_t cid = 5000 + (in.op >> 2);
  quor::fs::CidCache &cache = fc.client()->cidCache();
  {
    FuzzCluster::Rewrite r(Cldb0(), CldbProgramId, cldb::ContainerLookupProc, in);
    int slot = 0;
    (void)cache.GetBinding(cid, isUpdate, &slot);
    std::vector<uint64_t> ipPorts;
    (void)cache.GetIpPortsForCid(cid, &ipPorts);
  }
  cache.RemoveEntryForCid(cid);
}

void VolumeRoot(FuzzCluster &fc, const ReplyInput &in) {
  static const quor::fs::VolLinkAttributeType kTypes[] = {quor::fs::VolLinkAttrTypeWritable,
                                                          quor::fs::VolLinkAttrTypeMirror,
                                                          quor::fs::VolLinkAttrTypeDefault};
  const std::string vol = "fuzz.vol." + std::to_string((in.op >> 2) & 7);
  quor::fs::CidCache &cache = fc.client()->cidCache();
  uint32_t cid = 0;
  {
    FuzzCluster::Rewrite r(Cldb0(), CldbProgramId, cldb::ContainerRootLookupProc, in);
    FidMsg parent = fc.root();
    (void)cache.GetCidForVolume(vol.c_str(), kTypes[(in.op >> 5) % 3], &cid, (in.op & 0x80) ? &parent : nullptr,
                                (in.op & 4) != 0, false);
  }
  cache.RemoveVolume(vol.c_str());
  // The reply may have named any container: the truth is asked again later.
  if (cid != 0) cache.RemoveEntryForCid(cid);
}

void MountPoint(FuzzCluster &fc, const ReplyInput &in) {
  FuzzCluster::Rewrite r(Cldb0(), CldbProgramId, cldb::VolumePropertiesLookupProc, in);
  FidMsg mnt;
  bool isRoot = false;
  (void)fc.client()->cidCache().GetVolumeMountPoint(uint32_t(in.op >> 2), &mnt, &isRoot);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  quor::fuzz::UsePlainSchedule(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ReplyInput in;
  if (!quor::fuzz::SplitReply(data, size, &in)) return 0;
  FuzzCluster &fc = FuzzCluster::Get();
  switch (in.op & 3) {
    case 0: Container(fc, in, false); break;
    case 1: Container(fc, in, true); break;
    case 2: VolumeRoot(fc, in); break;
    default: MountPoint(fc, in); break;
  }
  return 0;
}
