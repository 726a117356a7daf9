// Batched gets: the rows of one get call are gathered per tablet into
// requests of at most 100 rows; each request is one BatchedGetOp, and the
// requests of different tablets are in flight together.
#pragma once

#include <sys/uio.h>

#include <memory>
#include <vector>

#include "fs/client/fileclient/cc/table/tabletentry.h"
#include "fs/proto/protowrap.h"

class ApiCommonGet;

namespace quor {
namespace fs {

class Inode;
class QuorClient;

// One request of a get call. Owned by the call and freed after its rows
// were handed out; `iov` points into the call's arena.
struct BatchedGetOp {
  static constexpr int kMaxRows = 100;
  int startRow = 0;  // index of the request's first row in the caller's list
  std::vector<int> rowIndex;  // the caller's index of each row, in request order
  GetRequest getReq;
  GetResponse getResp;
  BatchedGetOp *next = nullptr;
  TabletEntry tablet;  // a copy
  iovec iov = {nullptr, 0};
  // How many times the rows of this request were already re-requested
  // (after 27 or 34); bounds a server that never serves a row.
  int retryRound = 0;
  // The last send: its result, whether the reply said the schema is old,
  // and the tablet refreshes after 116 so far.
  int sendErr = 0;
  bool schemaOld = false;
  int refreshes = 0;
};

// Reads the rows of `gets` from `table` (an open table): the rows of one
// tablet share requests of up to 100 rows (in the caller's order within a
// request), whatever order the caller gives them in; the requests of
// different tablets are sent together, at most FetchPool::kMaxThreads + 1
// at once, those of one tablet one after the other. Found rows are handed
// to their get object's setResult on the caller's thread, rows not found
// leave it without a result. With shouldFlush, the buffered puts of each
// row's range are sent and waited for first.
//
// Ownership: the first get receives, through setAllocator, the address of
// a new Arena that holds all row data of the call (the results point into
// it). After a successful call the arena is the caller's: free it with
// `delete reinterpret_cast<Arena *>(address)` once the results are read
// (an Arena is made with new and frees all its blocks in its destructor).
// After a failed call it has already been destroyed and the address must
// not be used. An empty list makes no arena and calls nothing.
//
// Failure: 0 when every row was served (found or not). Otherwise the first
// error: the tablet lookup's, the request loop's (positive, or -2), 116
// when a refreshed tablet is the same one, -22 for a reply with a wrong
// row count, -27 when every row of a request was too large for a reply,
// 34 (or -27) when a row was still refused after the bounded number of
// re-requests, -status for a row status this client does not know, or a
// get object's setResult error; EINVAL for an inode not opened as a table.
// A request that fails fails only its own rows: the rows of the other
// requests are still handed out, and the call returns the error of the
// first failing request (in the order of the requests' first rows, then
// of re-requests). A setResult error stops the handing out at once.
//
// Threading: runs on the caller's thread; blocks in the requests. The
// tablet cache, the schema cache and the put buffers lock for themselves.
int apiCommonGet(const std::vector<ApiCommonGet *> &gets, bool shouldFlush, Inode *table, QuorClient *client);

}  // namespace fs
}  // namespace quor
