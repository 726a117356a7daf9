// The table API's write entry point over records, the family look-ups and
// the key-range test shared by the other table operations.
#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/putbuffer.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/client/fileclient/cc/table/tableops.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
// Takes callers' rows into a table's put buffers and, on request, flushes the buffers that this
// call filled. Rows go in one at a time, or together as a single mutation under the first row's
// key, and rows with nothing to send are passed over in both forms. Admission stops at the first
// error, yet the flush still runs for what was admitted before it. The family look-ups resolve the
// inode to its table side first and fail when there is none.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC;
// Totals up to this value still fit an int, which the cast of the total for PutRowMut relies on.
constexpr uint64_t kRowMutLimit = 2147483646;

// At most 64 bytes of a key, non-printable bytes as \xNN.
std::string Printable(const StringRef &key) {
  std::string out;
  for (size_t i = 0; i < key.size() && i < 64; i++) {
    // The cast matters where char is signed: byte 0x80 would extend to ffffff80 and be cut to \xff
    // by the five-byte buffer. With it, 0x80 gives \x80, and 64 such bytes give at most 256
    // characters.
    unsigned char c = static_cast<unsigned char>(key.data()[i]);
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(char(c));
    } else {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Both tests are needed: a whole-row delete (type 17, 17 & 0x10 = 16) has no cells and must still
// be sent, while a put of type 0 without cells carries nothing.
bool Skipped(ApiCommonPut *row) { return row->getNumCells() == 0 && !IsDeleteType(row->getType()); }
}  // namespace

// An empty start has no lower bound either. With start "b" and end "d", keys "b" and "c" are in
// range and "d" is not.
bool InRange(const StringRef &start, const StringRef &end, const StringRef &key) {
  if (!end.empty() && key.Compare(end) >= 0) return false;
  if (start.empty()) return true;
  return key.Compare(start) >= 0;
}

char *apiCommonGetFamilyName(QuorClient *client, Inode *table, int id) {
  TableSide *t = TableOf(table);
  return t ? t->GetFamilyName(client, id) : nullptr;
}

int apiCommonGetFamilyId(QuorClient *client, Inode *table, const char *name, int *id) {
  TableSide *t = TableOf(table);
  // *id is left unwritten on this path.
  if (!t) return EINVAL;
  return t->GetFamilyId(client, name, id);
}

int apiCommonPutOrDelete(const std::vector<ApiCommonPut *> &rows, Inode *table, QuorClient *client, bool shouldFlush,
                         bool shouldBlock, bool isRowMut) {
  TableSide *t = TableOf(table);
  // Uses TableName(table) because t has not been tested for null yet.
  GTRACE_DEBUG(kFile, Module::ApiCommon, " -- Enter API PutOrDeleteRPC -- table %s", TableName(table));
  if (!t) return EINVAL;
  DbClntPutBufferWaiter waiter;
  std::vector<DbClntPutBuffer *> pbufs;
  DbClntPutBufferWaiter *w = shouldBlock ? &waiter : nullptr;
  std::vector<DbClntPutBuffer *> *vec = shouldFlush ? &pbufs : nullptr;
  int err = 0;
  // Counts admitted rows for the closing trace; a later flush error does not lower it.
  long long admitted = 0;
  if (!isRowMut) {
    for (size_t i = 0; i < rows.size(); i++) {
      ApiCommonPut *row = rows[i];
      GTRACE_DEBUG(kFile, Module::ApiCommon, " PutOrDeleteRPC numCells = %lld, iter=%lld, typ=%lld",
                   (long long)row->getNumCells(), (long long)i, (long long)row->getType());
      if (Skipped(row)) {
        GTRACE_DEBUG(kFile, Module::ApiCommon, "PutOrDeleteRPC: Ignoring put request with no data for table %s, row# %lld",
                     t->name(), (long long)i);
        continue;
      }
      // Taken before the hand-over, because once PutRow admits the row it belongs to its buffer
      // and may be used by the thread that flushes it.
      row->acquireGlobalReference();
      err = t->PutRow(client, row, RowSizeEstimate(row), w, vec);
      if (err != 0) {
        GTRACE_ERROR(kFile, Module::ApiCommon, "PutRow failed for table %s, error: %s (%lld), row# %lld", t->name(),
                     STRERROR(err), (long long)err, (long long)i);
        row->releaseInternalReference();
        break;
      }
      admitted++;
    }
  } else if (!rows.empty()) {
    StringRef key;
    // This getKey makes a new[] copy, freed at the end of the branch. The first row supplies the
    // key even if it is itself skipped for having no cells.
    rows[0]->getKey(&key);
    std::deque<ApiCommonPut *> putList;
    std::deque<int> sizes;
    uint64_t total = 0;
    for (size_t i = 0; i < rows.size() && err == 0; i++) {
      ApiCommonPut *row = rows[i];
      GTRACE_DEBUG(kFile, Module::ApiCommon, " RowMut numCells = %lld, iter=%lld, typ=%lld, nf=%lld, rs=%lld",
                   (long long)row->getNumCells(), (long long)i, (long long)row->getType(),
                   (long long)row->getNumFamilies(), (long long)row->getRowSize());
      if (Skipped(row)) {
        GTRACE_DEBUG(kFile, Module::ApiCommon, "PutRowMut: Ignoring put request with no data for table %s, row# %lld",
                     t->name(), (long long)i);
        continue;
      }
      size_t size = RowSizeEstimate(row);
      total += size;
      // The sum is kept in 64 bits so it can pass the int range without wrapping: estimates of
      // 1500000000 and 700000000 give 2200000000, and the second row refuses the whole mutation.
      // Setting err then keeps PutRowMut from being called.
      if (total > kRowMutLimit) {
        GTRACE_ERROR(kFile, Module::ApiCommon,
                     "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld, iter=%lld", t->name(),
                     Printable(key).c_str(), (unsigned long)total, (long long)kRowMutLimit + 1, (long long)i);
        for (ApiCommonPut *taken : putList) delete taken;
        putList.clear();
        err = 7;
        break;
      }
      row->acquireGlobalReference();
      putList.push_back(row);
      sizes.push_back(int(size));
    }
    if (err == 0 && !putList.empty()) {
      // Read before the call, so the count does not depend on what PutRowMut leaves in putList.
      const long long n = (long long)putList.size();
      err = t->PutRowMut(client, key, putList, sizes, w, vec, int(total));
      if (err == 0) admitted = n;
      if (err != 0) {
        GTRACE_ERROR(kFile, Module::ApiCommon, "PutRowMut failed for table %s, error: %s (%lld), row# %lld", t->name(),
                     STRERROR(err), (long long)err, (long long)rows.size());
        // The rows taken for the mutation were not admitted: release them
        // as an over-limit mutation does.
        for (ApiCommonPut *taken : putList) delete taken;
      }
    }
    delete[] key.data();
  }
  // Not conditional on err: if PutRow refuses row 3, the buffers filled by rows 0 to 2 are still
  // flushed.
  if (shouldFlush && !pbufs.empty()) {
    GTRACE_DEBUG(kFile, Module::ApiCommon, "PutOrDeleteRPC: Flushing %lld", (long long)pbufs.size());
    int fe = t->FlushSpecificPutBuffers(client, &pbufs, w, shouldBlock);
    // The admission error comes first; a flush error is returned when admission succeeded.
    if (err == 0) err = fe;
  }
  GTRACE_DEBUG(kFile, Module::ApiCommon, " -- Done PutOrDeleteRPC -- table %s, error=%lld, suc=%lld", t->name(),
               (long long)err, admitted);
  GTRACE_DEBUG(kFile, Module::ApiCommon, " -- Exit API PutOrDeleteRPC -- table %s, error = %lld", t->name(),
               (long long)err);
  return err;
}

}  // namespace fs
}  // namespace quor
