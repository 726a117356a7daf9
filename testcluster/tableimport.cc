// The test cluster's table server: bulk-load imports (not served yet: they
// are rejected).
#include "testcluster/tables.h"
#include "testcluster/tablewire.h"

namespace quor {
namespace testcluster {

ServiceReply TableService::HandleImportLocked(int, uint32_t, const void *, uint32_t) {
  return ServiceReply::Rejected();
}

}  // namespace testcluster
}  // namespace quor
