// The table API's write entry point over records, the family look-ups and
// the key-range test. All run on the caller's thread.
#pragma once

#include <vector>

#include "fs/server/db/stringref.h"

class ApiCommonPut;

namespace quor {
namespace fs {

class Inode;
class QuorClient;

// Admits the rows (or, with isRowMut, one row's mutations, all for the key
// of the first row) into the table's put buffers; with shouldFlush sends
// the buffers this call filled, with shouldBlock too waits for them.
// Ownership: an admitted row belongs to its put buffer; a row that was
// skipped or refused stays the caller's, except that the rows of a refused
// row mutation are deleted. 0, 5, 7, 12, or a flush error (positive).
int apiCommonPutOrDelete(const std::vector<ApiCommonPut *> &rows, Inode *table, QuorClient *client, bool shouldFlush,
                         bool shouldBlock, bool isRowMut);
// new[] copy of the family's name (caller frees), or null.
char *apiCommonGetFamilyName(QuorClient *client, Inode *table, int id);
// 0 and *id, or 2 (not found), or EINVAL for a table not opened as one.
int apiCommonGetFamilyId(QuorClient *client, Inode *table, const char *name, int *id);
// Whether key lies in [start, end); an empty end has no upper bound.
bool InRange(const StringRef &start, const StringRef &end, const StringRef &key);

}  // namespace fs
}  // namespace quor
