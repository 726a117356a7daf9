// The column-family schema cache of an open table and the table client's
// error texts. (Put buffers join this unit later.)
#include <cstdio>
#include <cstring>

#include "fs/client/fileclient/cc/client.h"
#include "fs/client/fileclient/cc/clienterror.h"
#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/tableinode.h"
#include "fs/common/gtrace.h"

namespace quor {
namespace fs {

namespace {
// Answers column-family lookups by name or id from a cached copy of the table's schema, and builds
// error texts. UpdateSchema fetches the schema from the server and replaces the cache when the
// reply is newer; GetFamilyId and GetFamilyName call it once on a miss and look again. The list,
// its two index maps, the serialized form and the version change together under tableLock_, which
// is not held during the fetch. Strings and byte arrays handed out are new[] copies that the
// caller frees.
constexpr uint16_t kFile = FS_CLIENT_FILECLIENT_CC_PUTBUFFER_CC;

char *NewText(const std::string &s) {
  char *p = new char[s.size() + 1];
  memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

const char *ActionName(int a) {
  switch (a) {
    case AccessResponse::READ:
      return "READ";
    case AccessResponse::WRITE:
      return "WRITE";
    case AccessResponse::APPEND:
      return "APPEND";
    default:
      return "UNKNOWN";
  }
}
}  // namespace

// With an access response, err is ignored and the text names action, user, family and qualifier.
// The family comes from the cache alone, without a fetch, and stays empty when the id is unknown
// there. Other errors give the system text with the number, cut to fit the local buffer.
char *ErrorString(Inode *inode, const char *user, int err, const AccessResponse *accessResponse) {
  if (accessResponse) {
    SchemaFamily f;
    std::string family;
    if (TableOf(inode) && TableOf(inode)->GetSchemaFamily(uint32_t(accessResponse->family()), &f) == 0) family = f.name();
    std::string text = "Permission denied(13), action=";
    text += ActionName(accessResponse->action());
    text += ", user=";
    text += user ? user : "";
    text += ", family=";
    text += family;
    text += ":";
    text += accessResponse->qualifier();
    return NewText(text);
  }
  char buf[512];
  snprintf(buf, sizeof buf, "%s(%d)", STRERROR(err), err);
  return NewText(buf);
}

bool TableSide::schemaLoaded() {
  std::lock_guard<std::mutex> g(*tableLock_);
  return schemaLoaded_;
}

uint64_t TableSide::schemaVersion() {
  std::lock_guard<std::mutex> g(*tableLock_);
  return schemaVersion_;
}

int TableSide::UpdateSchema(QuorClient *client) {
  GTRACE_DEBUG(kFile, Module::Client, "UpdateSchema: table %s, schema version from rpc = %llu, on inode = %llu",
               name_, 0ULL, (unsigned long long)schemaVersion());
  ColumnFamilyScanResponse resp;
  int err = client->ListColumnFamily(&primaryFid_, false, &resp);
  // A call that went through can still carry a failure in the response's status; both end up in
  // one error, and the cache stays as it was.
  if (err == 0 && resp.status() != 0) err = resp.status();
  if (err != 0) {
    GTRACE_ERROR(kFile, Module::Client,
                 "Failed to get recent schema for table %s, fid = %llu.%llu.%llu, schemaVersion = %lld, error = %lld",
                 name_, primaryFid_.cid(), primaryFid_.cinum(), primaryFid_.uniq(), (long long)schemaVersion(),
                 (long long)err);
    return err;
  }
  std::lock_guard<std::mutex> g(*tableLock_);
  // Several threads may fetch at once, since the lock is taken after the reply. With version 7
  // cached, a late reply of version 6 or 7 is dropped and counts as success.
  if (schemaLoaded_ && schemaVersion_ >= resp.version()) return 0;
  ClearSchemaLocked();
  GTRACE_DEBUG(kFile, Module::Client, "UpdateSchema: table %s, numCfs = %lld", name_,
               (long long)resp.sflist_size());
  serializedSchema_ = resp.SerializeAsString();
  schemaFamily_.reserve(size_t(resp.sflist_size()));
  for (int i = 0; i < resp.sflist_size(); ++i) {
    schemaFamily_.push_back(resp.sflist(i));
    const SchemaFamily &f = schemaFamily_.back();
    GTRACE_DEBUG(kFile, Module::Client, "UpdateSchema: Table %s, adding cf = %s and id = %lld", name_,
                 f.name().c_str(), (long long)f.id());
    // A later family of the same name or id is the one found.
    cfNameToSchema_[f.name()] = size_t(i);
    cfIdToSchema_[f.id()] = size_t(i);
  }
  schemaLoaded_ = true;
  schemaVersion_ = resp.version();
  schemaLoads_++;
  return 0;
}

// REQUIRES: tableLock_ held. The maps hold positions in schemaFamily_, so they must be emptied
// with it. schemaLoaded_ and schemaVersion_ are left to the caller.
void TableSide::ClearSchemaLocked() {
  cfNameToSchema_.clear();
  cfIdToSchema_.clear();
  schemaFamily_.clear();
  serializedSchema_.clear();
}

// Returns 2 with *id at 0 for a null or unknown name. A failed fetch is not reported as such; it
// also ends in 2. The lock is dropped between the passes because UpdateSchema takes it itself.
int TableSide::GetFamilyId(QuorClient *client, const char *name, int *id) {
  *id = 0;
  if (!name) return 2;
  for (int pass = 0; pass < 2; ++pass) {
    {
      std::lock_guard<std::mutex> g(*tableLock_);
      auto it = cfNameToSchema_.find(name);
      if (it != cfNameToSchema_.end()) {
        *id = schemaFamily_[it->second].id();
        return 0;
      }
    }
    if (pass == 0) (void)UpdateSchema(client);
  }
  return 2;
}

char *TableSide::GetFamilyName(QuorClient *client, int id) {
  for (int pass = 0; pass < 2; ++pass) {
    {
      std::lock_guard<std::mutex> g(*tableLock_);
      auto it = cfIdToSchema_.find(id);
      if (it != cfIdToSchema_.end()) return NewText(schemaFamily_[it->second].name());
    }
    if (pass == 0) (void)UpdateSchema(client);
  }
  return nullptr;
}

// Never fetches, so it needs no client. On a miss it returns 2 and leaves *out untouched.
uint32_t TableSide::GetSchemaFamily(uint32_t id, SchemaFamily *out) {
  std::lock_guard<std::mutex> g(*tableLock_);
  auto it = cfIdToSchema_.find(int(id));
  if (it == cfIdToSchema_.end()) return 2;
  out->CopyFrom(schemaFamily_[it->second]);
  return 0;
}

void TableSide::GetSchemaFamilyIds(std::vector<unsigned int> *ids) {
  ids->clear();
  std::lock_guard<std::mutex> g(*tableLock_);
  for (const SchemaFamily &f : schemaFamily_) ids->push_back(unsigned(f.id()));
}

// Hands out bytes only when the cache is newer than the caller's version: with version 5 cached, a
// caller at 5 gets length 0 and a caller at 4 gets the bytes. At length 0, *out is not written.
void TableSide::GetSerializedSchemaBytes(uint64_t version, size_t *len, char **out) {
  *len = 0;
  std::lock_guard<std::mutex> g(*tableLock_);
  if (!schemaLoaded_ || schemaVersion_ <= version) return;
  *len = serializedSchema_.size();
  if (*len) {
    *out = new char[*len];
    memcpy(*out, serializedSchema_.data(), *len);
  }
}

void TableSide::GetSerializedSchemaBytes(QuorClient *client, size_t *len, char **out) {
  (void)UpdateSchema(client);
  // The refresh result is ignored, so after a failed fetch the caller still gets the bytes cached
  // earlier, if there are any.
  std::lock_guard<std::mutex> g(*tableLock_);
  *len = serializedSchema_.size();
  if (*len) {
    *out = new char[*len];
    memcpy(*out, serializedSchema_.data(), *len);
  }
}

void TableSide::ResetTable() {
  ClearTabletCache();
  // Under the table lock: a forced reset may meet lookups and loads of other
  // holders of the table.
  std::lock_guard<std::mutex> g(*tableLock_);
  // Clearing the flag lets the next UpdateSchema accept any version, also one equal to or below
  // the one dropped here.
  schemaLoaded_ = false;
  schemaVersion_ = 0;
  ClearSchemaLocked();
}

}  // namespace fs
}  // namespace quor
