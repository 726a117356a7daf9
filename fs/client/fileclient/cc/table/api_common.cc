// The table API's entry points over the client: opening and creating tables
// by path and the column-family forwarders.
#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/tablerecords.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_DBCLIENT_CC;
}  // namespace

Inode *apiCommonOpenTable(QuorClient *client, const char *path, char **trailPath, int *err) {
  return client->OpenTable(path, trailPath, err);
}

int apiCommonCreateTable(QuorClient *client, const char *path, FidMsg *fid, const char *user, int mode,
                         TableAttr *attr, TableAces *aces, StringRef *splitKeys, uint32_t nSplits) {
  FidMsg pfid;
  QuorClntFileAttr pattr;
  int err = client->GetParentFid(path, &pfid, &pattr);
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::ApiCommon, "CreateTable failed to get Parent fid for path %s, fid = %llu.%llu.%llu",
                 path, pfid.cid(), pfid.cinum(), pfid.uniq());
    return err;
  }
  if (pattr.fileType != FTDirectory) {
    GTRACE_ERROR(kFile, Module::ApiCommon,
                 "CreateTable failed invalid parent path not a directory %s, fid = %llu.%llu.%llu", path, pfid.cid(),
                 pfid.cinum(), pfid.uniq());
    return EINVAL;
  }
  const char *name = strrchr(path, '/') + 1;
  if (!*name) {
    GTRACE_ERROR(kFile, Module::ApiCommon, "CreateTable failed, Cannot set name for the table %s, fid = %llu.%llu.%llu",
                 path, pfid.cid(), pfid.cinum(), pfid.uniq());
    return EINVAL;
  }
  if (nSplits > uint32_t(INT32_MAX)) return EINVAL;
  if (splitKeys)
    return client->CreatePreSplitTableRPC(name, &pfid, user, mode, attr, aces, splitKeys, int(nSplits), fid);
  return client->CreateTableRPC(name, &pfid, user, mode, attr, aces, fid);
}

int apiCommonCreateColumnFamily(QuorClient *client, const FidMsg *fid, const char *cfName,
                                ColumnFamilyAttr *schFamily) {
  return client->CreateColumnFamily(fid, cfName, schFamily);
}

int apiCommonModifyColumnFamily(QuorClient *client, const FidMsg *fid, const char *cfName,
                                ColumnFamilyAttr *schFamily) {
  return client->ModifyColumnFamily(fid, cfName, schFamily);
}

int apiCommonDeleteColumnFamily(QuorClient *client, const FidMsg *fid, const char *cfName) {
  return client->DeleteColumnFamily(fid, cfName);
}

// ---- record support ----

void ParseColumn(void *arg, const char *name, size_t nameLen) {
  ParsedRow *r = static_cast<ParsedRow *>(arg);
  r->coff.push_back(int(name - r->baseAddr));
  r->clen.push_back(int(nameLen));
  r->currentVersions = 0;
}

void ParseVal(void *arg, int64_t version, bool isLast) {
  ParsedRow *r = static_cast<ParsedRow *>(arg);
  r->ts.push_back(version);
  r->currentVersions++;
  if (isLast) r->versions.push_back(r->currentVersions);
}

void ParseBin(void *arg, const char *bytes, size_t length) {
  ParsedRow *r = static_cast<ParsedRow *>(arg);
  r->valoff.push_back(int(bytes - r->baseAddr));
  r->vallen.push_back(int(length));
}

namespace {
// Present but doing nothing, so that values of these types still reach
// ParseVal and keep the per-column version counts right.
void IgnoreDelete(void *) {}
void IgnoreExtFile(void *, uint32_t, uint32_t, uint32_t) {}
void IgnoreDeleteExact(void *, int64_t) {}
}  // namespace

const RowColDecoder::TokenCallbacks *ParsedRowCallbacks() {
  static const RowColDecoder::TokenCallbacks cbs = {ParseColumn,   ParseVal, IgnoreDelete,
                                                    IgnoreExtFile, ParseBin, IgnoreDeleteExact};
  return &cbs;
}

void CopyTempBytes(void *arg, const char *bytes, size_t n) {
  TempBuf *tb = static_cast<TempBuf *>(arg);
  if (tb->overflow || n > tb->len || tb->off > tb->len - n) {
    GTRACE_ERROR(kFile, Module::ApiCommon, "CopyTempBytes buffer overflow off = %lld, len = %lld, totalLength = %lld",
                 (long long)tb->off, (long long)tb->len, (long long)(tb->off + n));
    tb->overflow = true;
    return;
  }
  if (n) memcpy(tb->buffer + tb->off, bytes, n);
  tb->off += n;
}

// The encoded form of a row takes, beyond the key, names and values that
// getRowSize counts, one map header per family and per value at most a
// 2-byte column name length, a type byte, an 8-byte version and a 4-byte
// length prefix: 15 bytes a cell when every cell is a column of its own.
// A plain 7 per cell would undercount and let a row overrun its page.
size_t RowSizeEstimate(ApiCommonPut *row) {
  int64_t size = row->getRowSize();
  int64_t cells = row->getNumCells();
  int64_t fams = row->getNumFamilies();
  if (size < 0) size = 0;
  if (cells < 0) cells = 0;
  if (fams < 0) fams = 0;
  return size_t(size) + 15 * size_t(cells) + size_t(fams);
}

int ParseRow(ApiCommonPut *row, CompressedRow *crow, BulkLoadRow *brow, RowColEncoder *encoder, size_t start,
             size_t *counter) {
  char type = row->getType();
  if (IsWholeRowDelete(type)) {
    if (crow) {
      crow->set_isdelete(true);
      crow->set_timestamp(row->getTimeStamp());
    }
    return 0;
  }
  if (crow) crow->set_isdelete(false);
  int err = row->encodeRow(crow, brow, encoder, start, counter);
  if (type != kRowPutCallback) row->releaseInternalReference();
  return err;
}

}  // namespace fs
}  // namespace quor
