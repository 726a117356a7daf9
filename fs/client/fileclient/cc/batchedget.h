// Batched gets: the rows of one get call go out in requests of at most 100
// rows per tablet; each request is one BatchedGetOp.
#pragma once

#include <sys/uio.h>

#include "fs/client/fileclient/cc/tabletentry.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

// One request of a get call. Owned by the call and freed after its rows
// were handed out; `iov` points into the call's arena.
struct BatchedGetOp {
  static constexpr int kMaxRows = 100;
  int startRow = 0;  // index of the request's first row in the caller's list
  GetRequest getReq;
  GetResponse getResp;
  BatchedGetOp *next = nullptr;
  TabletEntry tablet;  // a copy
  iovec iov = {nullptr, 0};
};

}  // namespace fs
}  // namespace quor
