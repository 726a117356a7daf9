// Small pieces shared by the table server's handler files: message parsing
// and replies, fid conversion, the row checksum, applying a decoded family
// to a stored row and encrypting reply data. Internal to the test cluster.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/proto/protowrap.h"
#include "testcluster/model.h"
#include "testcluster/rowdecode.h"
#include "testcluster/services.h"

namespace quor {
namespace testcluster {

template <typename Msg>
bool ParseTableMsg(Msg *m, const void *msg, uint32_t len) {
  return m->ParseFromArray(msg, int(len));
}

template <typename Msg>
ServiceReply TableReply(std::unique_ptr<Msg> m) {
  return ServiceReply::Of(std::unique_ptr<google::protobuf::MessageLite>(m.release()));
}

inline Fid FidFromMsg(const fs::FidMsg &m) { return Fid{m.cid(), m.cinum(), m.uniq()}; }
inline void FidToMsg(const Fid &f, fs::FidMsg *m) {
  m->set_cid(f.cid);
  m->set_cinum(f.cinum);
  m->set_uniq(f.uniq);
}

// XOR of little-endian 32-bit words from the first byte, the last partial
// word zero-padded: the checksum put rows and check-and-put rows carry.
uint32_t RowChecksum(const std::string &bytes);

// Applies one family's cells to a stored row: a row delete empties the
// family, a delete-all value drops the column's earlier values, a
// delete-exact value the column's value of that version; a value without a
// version is stored with the server's time in milliseconds.
void ApplyFamily(const StoredFamily &fam, std::vector<StoredCell> *stored);
// The same, taking the cells over.
void ApplyFamily(StoredFamily &&fam, std::vector<StoredCell> *stored);

// Drops the cells a table server no longer keeps: per column, the versions
// below its `maxVersions` newest, and of one version all but the last put.
// Nothing for maxVersions <= 0 (all kept). Put order stays.
void KeepVersions(int maxVersions, std::vector<StoredCell> *cells);

// The cells of a stored row that a constraint selects (null: the newest
// value of every column), encoded per family in family-id order: columns by
// name, each column's values newest first, at most maxVersions of them,
// versions in [minTimestamp, maxTimestamp) when set, and only the families
// and qualifiers the constraint names when it names any (a family named
// without qualifiers: all its columns). Families with nothing selected are
// left out.
std::vector<std::pair<int, std::string>> SelectFamilies(const std::map<int, std::vector<StoredCell>> &row,
                                                        const fs::RowConstraint *constraint);

// The server's time in milliseconds since the epoch (versions it stamps).
int64_t ServerNowMs();

// Encrypts reply data in place under a fresh random 32-byte key, which it
// returns in *key. 0 or EIO.
int EncryptReplyData(std::string *data, fs::Key *key);

}  // namespace testcluster
}  // namespace quor
