// Single-row updates that go to the table server at once, outside the put
// buffers: counter increments, appends to cells, and the conditional put or
// whole-row delete (check-and-put). Each optionally flushes the buffered
// puts of the row's range first and follows the tablet when the server
// says it moved; those refreshes are bounded (kMaxPutBatchRetries), so a
// server that keeps answering "outside the tablet" ends the call with 34.
//
// Threading: the caller's thread only; the tablet and schema caches and the
// put buffers lock for themselves. The record objects are used only during
// the call and never kept.
#pragma once

#include "fs/server/db/stringref.h"

class ApiCommonIncrement;
class ApiCommonPut;

namespace quor {
namespace fs {

class Inode;
class QuorClient;

// Adds the object's amounts to its counter cells and hands the reply to its
// processResponse. 0, EINVAL (22) for a null object or a handle that is not
// an open table, the tablet lookup's error, the request's error (34 after
// the bounded refreshes, 116 when a refresh gives the same stale tablet, 95
// for a bulk-load table), or processResponse's error.
int apiCommonIncrement(ApiCommonIncrement *inc, Inode *table, QuorClient *client, bool shouldFlush);

// Appends the row's values to its cells (readKeyValues). With needResult the
// cells get their new values (updateValue) and the row the reply's
// timestamp; a reply with a different number of values changes nothing and
// gives -22. A row whose type is not 0 is refused with EINVAL (22) before
// anything is sent. Otherwise 0, readKeyValues's error, the lookup's error
// or the request's error as for apiCommonIncrement.
int apiCommonAppend(ApiCommonPut *row, Inode *table, QuorClient *client, bool shouldFlush, bool needResult);

// Puts the row (or, for the types 17 and 18, deletes the whole row) only
// when the cell (familyId when useCf, column, may be null) holds `value`
// (null: the cell must be absent). When the server says it executed the
// put, the row's setStatus(1) is called, whatever the result. 0, -22 when
// the row cannot be encoded (nothing is sent), EINVAL (22) for a null row
// or key or a handle that is not an open table, the lookup's error, or the
// request's error as for apiCommonIncrement. `key`, `column` and `value`
// are read during the call only.
int apiCommonCheckAndPutOrDeleteRPC(ApiCommonPut *row, Inode *table, QuorClient *client, bool shouldFlush,
                                    StringRef *key, int familyId, StringRef *column, StringRef *value, bool useCf);

}  // namespace fs
}  // namespace quor
