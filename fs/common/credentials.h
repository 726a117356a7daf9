// The two stores of the security object: server keys by key type, and the
// tickets (TicketAndKey records) of the clusters the process talks to, with
// the loaders of key files and ticket files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "fs/proto/security.pb.h"

namespace quor {
namespace fs {

class Security;

// Key types 0..3 own a slot; everything else is refused with 22.
constexpr int kNumKeySlots = 4;
inline bool IsStoredKeyType(int keyType) { return keyType >= 0 && keyType < kNumKeySlots; }

struct KeyInfo {
  Key key;
  uint64_t expiryTime = 0;  // always 0, kept for the record layout
};

// Ownership: owns its KeyInfo records. Threading: REQUIRES security_mtx held
// by the caller for every call. Failure: int errno values; a failed call
// leaves the slot as it was.
class KeyStore {
 public:
  KeyStore();
  ~KeyStore();
  KeyStore(const KeyStore &) = delete;
  KeyStore &operator=(const KeyStore &) = delete;

  // Installs a copy of `key`, replacing the slot's old one. 0 or 22.
  int SetKey(ServerKeyType keyType, const Key *key);
  // Copies the slot's key. 0, 22 (bad type) or 2 (empty slot).
  int GetKey(ServerKeyType keyType, Key *key) const;
  // Installs the key held by the first useful line of `keyFile`. 0 (also for
  // a file without a useful line: nothing installed), the open errno, 22 (bad
  // type), 7 (line or record too long), 9 (the line does not decode or parse).
  int SetKeyFile(Security *security, ServerKeyType keyType, const char *keyFile);

 private:
  bool IsValidType(int keyType) const { return keyType >= 0 && keyType < maxKeyType_; }

  ServerKeyType maxKeyType_;
  KeyInfo *keyInfo_[kNumKeySlots];
};

struct TicketAndKeyInfo {
  bool hasClusterName = false;  // false: an entry stored without a name
  std::string clusterName;
  TicketAndKey ticketAndKey;
  TicketAndKeyInfo *next = nullptr;
};

// Ownership: owns its entries; entries are replaced, never removed.
// Threading: REQUIRES security_mtx held by the caller for every call.
// Failure: int errno values; on failure the out-parameters are untouched.
class TicketAndKeyStore {
 public:
  static constexpr int kMaxLineChars = 65535;
  static constexpr int kMaxRecordBytes = 65536;

  TicketAndKeyStore();
  ~TicketAndKeyStore();
  TicketAndKeyStore(const TicketAndKeyStore &) = delete;
  TicketAndKeyStore &operator=(const TicketAndKeyStore &) = delete;

  // Stores a copy under `clusterName` (null: no name), replacing the entry of
  // the same name in place; new names go to the head. 0 or 22.
  int SetTicketAndKey(ServerKeyType keyType, const char *clusterName,
                      const TicketAndKey *ticketAndKey);
  // 0 with a copy of the matching entry, 22 (bad type) or 2 (none).
  int GetTicketAndKeyForCluster(ServerKeyType keyType, const char *clusterName,
                                TicketAndKey *ticketAndKey) const;
  // The entry at `entryIndex` from the head (0 = latest). 0, 22, 2 (list too
  // short) or 7 (the name and its NUL do not fit `outClusterNameLen`). An
  // entry without a name is reported with an empty name.
  int GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex, char *outClusterName,
                           int outClusterNameLen, TicketAndKey *ticketAndKey) const;

  // Loads a ticket file. With `newClusterAdded`, lines whose cluster already
  // holds a ticket of their key type are skipped. 0, the open errno, 22 (a
  // line without its record), 7 (line or record too long), 9 (a record that
  // does not decode or parse). Entries stored before a failing line stay.
  int SetTicketAndKeyFile(Security *security, const char *ticketAndKeyFile,
                          bool newClusterAdded);
  int SetTicketAndKeyFile(Security *security, const char *ticketAndKeyFile) {
    return SetTicketAndKeyFile(security, ticketAndKeyFile, false);
  }
  // The same over an already opened file (`fileName` is for messages only);
  // does not close `fp`.
  int LoadTicketAndKeyStream(FILE *fp, const char *fileName, bool newClusterAdded);

 private:
  bool IsValidType(int keyType) const { return keyType >= 0 && keyType < maxKeyType_; }
  TicketAndKeyInfo *Find(int keyType, const char *clusterName) const;

  ServerKeyType maxKeyType_;
  TicketAndKeyInfo *ticketAndKeyInfo_[kNumKeySlots];
};

}  // namespace fs
}  // namespace quor
