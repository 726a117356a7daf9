// File ids made from their three numbers, for tests that name files
// directly. Pure; safe from any thread.
#pragma once

#include <cstdint>

#include "fs/proto/common.pb.h"

namespace quor {
namespace testsupport {

fs::FidMsg Fid(uint32_t cid, uint32_t cinum, uint32_t uniq);

}  // namespace testsupport
}  // namespace quor
