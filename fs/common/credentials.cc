/*
 * Holds keys and tickets in memory by key type and loads them from text files. KeyStore has one
 * slot per type; TicketAndKeyStore has a linked list per type, with entries told apart by cluster
 * name. Both file loaders read bounded lines, skip blanks and comments, decode the text token,
 * parse the bytes as a protobuf message and hand the result to the same setters that callers use.
 * The stores own their records and give out copies.
 */
#include "fs/common/credentials.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "fs/common/linereader.h"
#include "fs/common/security.h"
#include "fs/common/securityglobals.h"

namespace quor {
namespace fs {

namespace {

// A null name matches only an entry stored without one. An empty string is a real name and does
// not match such an entry.
bool NamesMatch(const TicketAndKeyInfo *e, const char *name) {
  if (!name) return !e->hasClusterName;
  return e->hasClusterName && e->clusterName == name;
}

// A line's first two blank- or tab-separated tokens. False when the line has
// no first token or it is a comment.
bool SplitLine(char *line, char **first, char **second) {
  // strtok_r writes NULs into the line, and both results point into it, so they last only until
  // the next line is read. The second is null when the line has one token. A comment indented by
  // blanks is caught here, as the loaders' own check looks at the first character only.
  char *save = nullptr;
  *first = strtok_r(line, " \t", &save);
  if (!*first || (*first)[0] == '#') return false;
  *second = strtok_r(nullptr, " \t", &save);
  return true;
}

void WipeBuffer(uint8_t *p, size_t n) {
  // Writing through a volatile pointer keeps the stores from being dropped as dead when the buffer
  // is not read again.
  volatile uint8_t *v = p;
  while (n--) *v++ = 0;
}

}  // namespace

// ---- KeyStore ----

KeyStore::KeyStore() : maxKeyType_(ServerKeyTypeMax) {
  for (auto &slot : keyInfo_) slot = nullptr;
}

KeyStore::~KeyStore() {
  for (auto &slot : keyInfo_) delete slot;
}

// Stores a copy, replacing the key already held for this type; the caller keeps its own object.
// The new record is complete before the old one is deleted, so passing a reference to the stored
// key would still copy valid data.
int KeyStore::SetKey(ServerKeyType keyType, const Key *key) {
  if (!IsValidType(keyType) || !key) return EINVAL;
  KeyInfo *info = new KeyInfo;
  info->key.CopyFrom(*key);
  info->expiryTime = 0;
  delete keyInfo_[keyType];
  keyInfo_[keyType] = info;
  return 0;
}

// On EINVAL or ENOENT the caller's key is left as it was.
int KeyStore::GetKey(ServerKeyType keyType, Key *key) const {
  if (!IsValidType(keyType)) return EINVAL;
  if (!keyInfo_[keyType]) return ENOENT;
  key->CopyFrom(keyInfo_[keyType]->key);
  return 0;
}

// Takes the key from the first line that is neither blank nor a comment, using only its first
// token. A file with no such line returns 0 and leaves the slot as it was. On an error the slot is
// unchanged too, since SetKey is called only after decoding and parsing have both succeeded.
int KeyStore::SetKeyFile(Security *security, ServerKeyType keyType, const char *keyFile) {
  (void)security;  // the coding functions keep no member state
  if (!IsValidType(keyType)) return EINVAL;
  FILE *fp = fopen(keyFile, "re");
  if (!fp) {
    // Saved at once, because the logging calls that follow may change errno.
    int err = errno;
    SecLog(kSecDebug, "Failed to open ticket and key file %s, err %s (%u)\n", keyFile,
           strerror(err), unsigned(err));
    return err;
  }
  constexpr size_t kLineLimit = 255;
  constexpr int kRecordLimit = 256;
  char line[kLineLimit + 1];
  int result = 0;
  for (;;) {
    LineResult r = ReadLimitedLine(fp, line, kLineLimit);
    if (r == LineResult::kEof) break;
    if (r == LineResult::kTooLong) {
      SecLog(kSecError, "TicketAndKey file %s line too big\n", keyFile);
      result = E2BIG;
      break;
    }
    if (line[0] == '\n' || line[0] == '\0' || line[0] == '#') continue;
    StripNewline(line);
    char *token = nullptr;
    char *unused = nullptr;
    if (!SplitLine(line, &token, &unused)) continue;
    int tokenLen = int(strlen(token));
    const uint8_t *text = reinterpret_cast<const uint8_t *>(token);
    // The decoded length is worked out before decoding so that the result fits the fixed buffer:
    // 256 bytes pass, 257 give E2BIG.
    if (Security::GetDecodedLengthForKeyFileData(text, tokenLen) > kRecordLimit) {
      SecLog(kSecError, "TicketAndKey file %s line too big\n", keyFile);
      result = E2BIG;
      break;
    }
    uint8_t decoded[kRecordLimit];
    int decodedLen = 0;
    int err = Security::DecodeDataFromKeyFile(text, tokenLen, decoded, kRecordLimit, &decodedLen);
    if (err != 0) {
      SecLog(kSecError, "Failed to parse (decode phase) the KeyFile entry for file %s err %u\n",
             keyFile, unsigned(err));
      result = EBADF;
      break;
    }
    Key key;
    bool parsed = key.ParseFromArray(decoded, decodedLen);
    // Wiped before the parse result is looked at, so the raw key bytes are cleared whether or not
    // parsing worked.
    WipeBuffer(decoded, sizeof(decoded));
    if (!parsed) {
      SecLog(kSecError,
             "Failed to parse (parse protobuf phase) the KeyFile entry for file %s err %u\n",
             keyFile, 0u);
      result = EBADF;
      break;
    }
    // The result can be ignored: the type was checked on entry and the pointer is not null, the
    // two things SetKey refuses.
    SetKey(keyType, &key);
    key.mutable_key()->assign(key.key().size(), '\0');
    break;  // later lines are never read
  }
  fclose(fp);
  memset(line, 0, sizeof(line));
  return result;
}

// ---- TicketAndKeyStore ----

TicketAndKeyStore::TicketAndKeyStore() : maxKeyType_(ServerKeyTypeMax) {
  for (auto &head : ticketAndKeyInfo_) head = nullptr;
}

TicketAndKeyStore::~TicketAndKeyStore() {
  for (auto &head : ticketAndKeyInfo_) {
    while (head) {
      TicketAndKeyInfo *e = head;
      // The head moves on before the delete, as the next pointer lives in the record being freed.
      head = e->next;
      delete e;
    }
  }
}

// Uses keyType as an array index without checking it, so callers must validate it first. The
// returned record still belongs to the store.
TicketAndKeyInfo *TicketAndKeyStore::Find(int keyType, const char *clusterName) const {
  for (TicketAndKeyInfo *e = ticketAndKeyInfo_[keyType]; e; e = e->next) {
    if (NamesMatch(e, clusterName)) return e;
  }
  return nullptr;
}

// Updates the entry for this type and cluster, or adds one. An update keeps the entry's place in
// the list, while a new entry goes to the front and so shifts the index of the others in
// GetTicketAndKeyEntry: after adding A and then B, index 0 is B.
int TicketAndKeyStore::SetTicketAndKey(ServerKeyType keyType, const char *clusterName,
                                       const TicketAndKey *ticketAndKey) {
  if (!IsValidType(keyType) || !ticketAndKey) return EINVAL;
  TicketAndKeyInfo *e = Find(keyType, clusterName);
  if (e) {
    e->ticketAndKey.CopyFrom(*ticketAndKey);
    return 0;
  }
  e = new TicketAndKeyInfo;
  e->hasClusterName = clusterName != nullptr;
  if (clusterName) e->clusterName = clusterName;
  e->ticketAndKey.CopyFrom(*ticketAndKey);
  e->next = ticketAndKeyInfo_[keyType];
  ticketAndKeyInfo_[keyType] = e;
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyForCluster(ServerKeyType keyType, const char *clusterName,
                                                 TicketAndKey *ticketAndKey) const {
  if (!IsValidType(keyType)) return EINVAL;
  const TicketAndKeyInfo *e = Find(keyType, clusterName);
  if (!e) return ENOENT;
  // A null output turns the call into an existence test, which the file loader relies on.
  if (ticketAndKey) ticketAndKey->CopyFrom(e->ticketAndKey);
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex,
                                            char *outClusterName, int outClusterNameLen,
                                            TicketAndKey *ticketAndKey) const {
  if (!IsValidType(keyType)) return EINVAL;
  // A negative index gets the same answer as one past the end, so a caller can walk from 0 upwards
  // until ENOENT.
  if (entryIndex < 0) return ENOENT;
  const TicketAndKeyInfo *e = ticketAndKeyInfo_[keyType];
  for (int i = 0; e && i < entryIndex; ++i) e = e->next;
  if (!e) return ENOENT;
  const std::string &name = e->clusterName;  // empty for an entry without a name
  // Room is needed for the name and its NUL: "alpha" takes 6 bytes. The check comes before both
  // copies, so E2BIG leaves the outputs untouched.
  if (!outClusterName || outClusterNameLen <= 0 || name.size() + 1 > size_t(outClusterNameLen)) {
    return E2BIG;
  }
  memcpy(outClusterName, name.c_str(), name.size() + 1);
  if (ticketAndKey) ticketAndKey->CopyFrom(e->ticketAndKey);
  return 0;
}

int TicketAndKeyStore::SetTicketAndKeyFile(Security *security, const char *ticketAndKeyFile,
                                           bool newClusterAdded) {
  (void)security;
  FILE *fp = fopen(ticketAndKeyFile, "re");
  if (!fp) {
    int err = errno;
    SecLog(kSecInfo, "Failed to open ticket and key file %s, err %s (%u)\n", ticketAndKeyFile,
           strerror(err), unsigned(err));
    return err;
  }
  int result = LoadTicketAndKeyStream(fp, ticketAndKeyFile, newClusterAdded);
  fclose(fp);
  return result;
}

// Reads lines of a cluster name and an encoded record. The first bad line ends the load with an
// error, but entries stored from earlier lines remain, so a failure does not mean the store is
// unchanged. The stream stays open; the caller closes it.
int TicketAndKeyStore::LoadTicketAndKeyStream(FILE *fp, const char *fileName,
                                              bool newClusterAdded) {
  std::unique_ptr<char[]> line(new char[kMaxLineChars + 1]);
  std::unique_ptr<uint8_t[]> decoded(new uint8_t[kMaxRecordBytes]);
  int result = 0;
  for (;;) {
    LineResult r = ReadLimitedLine(fp, line.get(), kMaxLineChars);
    if (r == LineResult::kEof) break;
    if (r == LineResult::kTooLong) {
      SecLog(kSecError, "TicketAndKey file %s line too big\n", fileName);
      result = E2BIG;
      break;
    }
    if (line[0] == '\n' || line[0] == '\0' || line[0] == '#') continue;
    StripNewline(line.get());
    char *clusterName = nullptr;
    char *record = nullptr;
    if (!SplitLine(line.get(), &clusterName, &record)) continue;
    // A cluster name without a record is an error here, whereas SetKeyFile needs only one token on
    // its line.
    if (!record) {
      SecLog(kSecError, "TicketAndKey file %s parsing failed clusterName %s\n", fileName,
             clusterName);
      result = EINVAL;
      break;
    }
    int recordLen = int(strlen(record));
    const uint8_t *text = reinterpret_cast<const uint8_t *>(record);
    if (Security::GetDecodedLengthForKeyFileData(text, recordLen) > kMaxRecordBytes) {
      SecLog(kSecError, "TicketAndKey file %s line too big\n", fileName);
      result = E2BIG;
      break;
    }
    int decodedLen = 0;
    int err = Security::DecodeDataFromKeyFile(text, recordLen, decoded.get(), kMaxRecordBytes,
                                              &decodedLen);
    if (err != 0) {
      SecLog(kSecError,
             "Failed to parse (decode phase) the TicketAndKeyFile entry for file %s err %u\n",
             fileName, unsigned(err));
      result = EBADF;
      break;
    }
    TicketAndKey tk;
    bool parsed = tk.ParseFromArray(decoded.get(), decodedLen);
    // Only the decoded bytes need clearing, and this happens before the next step can leave the
    // loop.
    WipeBuffer(decoded.get(), size_t(decodedLen));
    if (!parsed) {
      SecLog(kSecError,
             "Failed to parse (parse protobuf phase) the TicketAndKeyFile entry for file %s "
             "err %u\n",
             fileName, 0u);
      result = EBADF;
      break;
    }
    ServerKeyType keyType = CldbKey;
    const std::string &sealed = tk.encryptedticket();
    // The key type is not written in the line but read from the sealed ticket. The order of the
    // tests matters: the ticket must be non-empty to be examined, and keyType is filled by the
    // second test before the third one judges it.
    if (sealed.empty() ||
        Security::GetTicketKeyType(reinterpret_cast<const uint8_t *>(sealed.data()),
                                   int(sealed.size()), &keyType) != 0 ||
        !IsStoredKeyType(keyType)) {
      SecLog(kSecError, "Failed to parse ticket in the TicketAndKeyFile entry for file %s\n",
             fileName);
      result = EBADF;
      break;
    }
    // With newClusterAdded set, a line is skipped if an entry with the ticket's own key type and
    // cluster is already there. Without it, a later line for the same type and cluster overwrites
    // the earlier one.
    if (newClusterAdded && GetTicketAndKeyForCluster(keyType, clusterName, nullptr) == 0) {
      continue;
    }
    SecLog(kSecInfo, "Adding TicketAndKey entry for cluster %s\n", clusterName);
    // Utility tickets are answered as the server tickets of their cluster.
    SetTicketAndKey(keyType == QsrvUtilKey ? ServerKey : keyType, clusterName, &tk);
  }
  memset(line.get(), 0, kMaxLineChars + 1);
  return result;
}

}  // namespace fs
}  // namespace quor
