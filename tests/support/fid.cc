/*
 * Fills a file id message from its three numbers.
 */
#include "tests/support/fid.h"

namespace quor {
namespace testsupport {

fs::FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  fs::FidMsg f;
  f.set_cid(cid);
  f.set_cinum(cinum);
  f.set_uniq(uniq);
  return f;
}

}  // namespace testsupport
}  // namespace quor
