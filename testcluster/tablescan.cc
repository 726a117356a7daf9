// The test cluster's table server: scan requests (not served yet: a request
// naming a tablet that moved answers 116, any other an empty success).
#include <cerrno>

#include "testcluster/tables.h"
#include "testcluster/tablewire.h"

namespace quor {
namespace testcluster {

ServiceReply TableService::HandleScanLocked(int fsIndex, const void *msg, uint32_t len) {
  fs::TabletStatRequest req;  // every data request names its tablet in field 1
  size_t i = 0;
  if (!ParseTableMsg(&req, msg, len) || !TableOfTabletLocked(FidFromMsg(req.tablet()), &i))
    return ServiceReply::StatusOnly(ESTALE);
  if (!Holds(fsIndex, req.tablet().cid())) return ServiceReply::StatusOnly(ENODEV);
  return ServiceReply::StatusOnly(0);
}

}  // namespace testcluster
}  // namespace quor
