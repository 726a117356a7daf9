// The process's one security object: credentials, server keys and tickets by
// key type, the user blacklist and per-cluster options; it makes, opens and
// renews tickets, and carries the AES-256-GCM primitives every layer uses.
//
// Lock order: the RPC layer's binding table mutex is taken BEFORE
// security_mtx (fs/common/securityglobals.h); nothing here calls out to the
// RPC layer while holding it. Encryption and decryption take no lock.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "fs/common/blacklistedae.h"
#include "fs/common/clusteroptions.h"
#include "fs/common/credentials.h"
#include "fs/common/securityglobals.h"
#include "fs/proto/security.pb.h"

namespace CryptoPP {
class AutoSeededRandomPool;
}

namespace quor {
namespace fs {

class Security;

// Per-thread random state, owned by its thread and freed when it ends.
struct ThreadSpecificSecurityInfo {
  CryptoPP::AutoSeededRandomPool *rng_;
  // The thread's IV counter: bytes 0..12 a big-endian counter, bytes 13..15
  // fixed for the life of the thread.
  uint8_t cachedIV_[16];
  // The process's fork count when the pool was seeded: a forked child must
  // not draw the same IVs and keys as its parent.
  uint32_t forkGeneration_;
};

// Work area of a ticket check run on the RPC thread for another thread.
struct ValidateBlacklistWA {
  Security *security = nullptr;  // whose stores check the ticket
  Ticket *ticket = nullptr;            // out
  uint32_t srcCpuQid = 1;
  int len = 0;
  const uint8_t *encryptedTicket = nullptr;
  std::mutex mtx;
  std::condition_variable cond;
  bool wakeup = false;
  int err = 0;
  ValidateBlacklistWA *next = nullptr;
};

// Answers true for any input; it inspects nothing (the tag check is the
// real validation).
bool ValidEncryptedData(const uint8_t *iv, uint32_t size);

// Runs `func(arg, 0)` on the RPC thread (dispatch queue 1) and answers true,
// or answers false, running nothing, when the process has no RPC server.
using RpcThreadPoster = bool (*)(void (*func)(void *arg, int err), void *arg);

// Ownership: the singleton from GetSecurityInstance lives until the process
// ends; never delete it. Threading: every member is safe to call from any
// thread unless its comment says otherwise; "locked" members take
// security_mtx themselves, "REQUIRES" members expect the caller to hold it.
// Failure: int results are 0 or an errno value (22 bad input or failed
// authentication, 28 output too small, 2 no key or ticket, 7 too long, 9 an
// undecodable file line, 62 expired, 128 blacklisted, 116 past the maximum
// renewal time, 14 a record that does not serialize); a failed call leaves
// the object and its out-parameters usable.
class Security {
 public:
  static constexpr int KeySizeInBytes = 32;
  static constexpr int kIVSize = 16;
  static constexpr int kTagSize = 16;
  static constexpr int kMaxPlainTextSize = 268435456;  // 256 MiB
  static constexpr uint64_t MAX_EXPIRY_TIME = 922337203685477ull;  // seconds
  static constexpr int kUserTicketPathMax = 4096;
  static constexpr int kEntryPathMax = 256;

  // The singleton, made on first use. Never fails.
  static Security *GetSecurityInstance();

  // The process uses GetSecurityInstance; a separately built object (tests)
  // has its own stores, blacklist and options and is freed by its owner.
  Security();
  ~Security();
  Security(const Security &) = delete;
  Security &operator=(const Security &) = delete;

  // ---- encryption primitives (no member state, no lock) ----
  // Any thread may call them at once; each call keys its own cipher, and
  // no cipher state outlives the call.

  // Plain n -> n + 32, 0 stays 0 (and so does a negative size).
  static int GetEncryptedSize(int plainTextSize);
  // Cipher n -> n - 32, 0 stays 0; sizes under 32 hold no message and give 0.
  static int GetDecryptedSize(int cipherTextSize);

  // AES-256-GCM: writes IV (16), cipher text, tag (16) across `outIov`.
  // 0 (length = plain + 32; empty input writes nothing, length 0), 28 (output
  // too small), 22 (key not 32 bytes, first output vector under 16 bytes,
  // plain text over 256 MiB).
  static int Encrypt(const uint8_t *key, int keyLen, iovec *inIov, int inIovLen, iovec *outIov,
                     int outIovLen, int *encryptedLength);
  static int Encrypt(const Key *key, iovec *inIov, int inIovLen, iovec *outIov, int outIovLen,
                     int *encryptedLength);
  static int Encrypt(const Key *key, const uint8_t *inBuf, int inBufLen, uint8_t *outBuf,
                     int outBufLen, int *encryptedLength);
  static int Encrypt(const uint8_t *key, int keyLen, const uint8_t *inBuf, int inBufLen,
                     uint8_t *outBuf, int outBufLen, int *encryptedLength);

  // The reverse; the IV must lie whole in the first input vector. 0 (length
  // = plain size), 28, 22 (tag mismatch, data of 1 to 31 bytes, first vector
  // of 16 bytes or less, bad key). On failure no unverified plain text is
  // left in the output: what was written is zeroed.
  static int Decrypt(const uint8_t *key, int keyLen, iovec *inIov, int inIovLen, iovec *outIov,
                     int outIovLen, int *decryptedLength);
  static int Decrypt(const Key *key, iovec *inIov, int inIovLen, iovec *outIov, int outIovLen,
                     int *decryptedLength);
  static int Decrypt(const Key *key, const uint8_t *inBuf, int inBufLen, uint8_t *outBuf,
                     int outBufLen, int *decryptedLength);
  static int Decrypt(const uint8_t *key, int keyLen, const uint8_t *inBuf, int inBufLen,
                     uint8_t *outBuf, int outBufLen, int *decryptedLength);

  static void GenerateRandomKey(Key *key);
  static void GenerateRandomBlock(uint8_t *buf, int len);
  static uint64_t GenerateRandomNumber();
  // Copies the thread's IV to `iv` (16 bytes) and advances the counter.
  static void GetAndUpdateIV(uint8_t *iv, int dataLen);

  static ThreadSpecificSecurityInfo *GetThreadSpecificSecurityInfo();
  static CryptoPP::AutoSeededRandomPool *GetThreadSpecificRandomPool();
  static uint8_t *GetThreadSpecificIV();
  static void InitThreadSpecificSecurityInfo();
  static void FreeThreadSpecificSecurityInfo(void *p);

  // Key-file coding: Base64 (no line breaks) of the encryption under the
  // key-file key. Encode: 0, 28, or the key-file key's error (2, 13, 22).
  // Decode: 0, 28, 22 (does not authenticate), or the key-file key's error.
  // The encoded text is not NUL-terminated.
  static int EncodeDataForWritingToKeyFile(const uint8_t *serializedProtobuf, int len,
                                           uint8_t *outBuf, int outBufLen, int *encodedLength);
  static int DecodeDataFromKeyFile(const uint8_t *encodedData, int len, uint8_t *outBuf,
                                   int outBufLen, int *decodedLength);
  static int GetEncodedLengthForKeyFileData(int dataLen);
  static int GetDecodedLengthForKeyFileData(const uint8_t *data, int encodedDataLen);
  // Fills `key` with the key-file key (a deployment setting, keyfilekey.h).
  // 0, or the setting's error; `key` is untouched on failure.
  static int GetKeyForKeyFile(Key *key);

  // ---- credentials ----

  const CredentialsMsg &GetCreds() const { return creds_; }
  uid_t GetUid() const { return uid_; }
  uid_t GetEuid() const { return euid_; }
  gid_t GetGid() const { return gid_; }
  gid_t GetEgid() const { return egid_; }
  int GetAdminGid() const { return adminGid_; }
  // Appends uid and gids to `creds_` (callers clear it first).
  void InitCredentials();
  // Rebuilds the credentials with a new admin group. Call during set-up,
  // before other threads read the credentials.
  void SetAdminGid(int gid);

  // ---- keys ----

  // Locked. 0, 22 or 2.
  int GetKey(ServerKeyType keyType, Key *key);
  // Locked. Installs a copy of `key`. 0 or 22.
  int SetKey(ServerKeyType keyType, const Key *key);
  // Locked. Installs the key of a key file (KeyStore::SetKeyFile).
  int SetKeyFile(ServerKeyType keyType, const char *keyFile);
  KeyStore *GetKeyStore() { return keyStore_; }  // REQUIRES security_mtx for use

  // ---- tickets in the store ----

  // Locked. Loads the user ticket file first while it is not loaded; 2 when
  // that fails (retried on the next call) or nothing matches.
  int GetTicketAndKeyForCluster(ServerKeyType keyType, const char *clusterName,
                                TicketAndKey *ticketAndKey);
  int GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex, char *outClusterName,
                           int outClusterNameLen, TicketAndKey *ticketAndKey);
  // Locked. Stores a ticket and marks tickets as set. 0, or 22 (bad key type
  // or no ticket: nothing stored, the user ticket file stays pending).
  int SetTicketAndKey(ServerKeyType keyType, const char *clusterName,
                      const TicketAndKey *ticketAndKey);
  // Locked. Loads `quorServerTicketLoc` adding only clusters not yet held.
  int AddNewQuorServerTicketEntries(const char *quorServerTicketLoc);
  // REQUIRES security_mtx. Marks tickets as set and loads `fname`.
  int SetTicketAndKeyFileLockTaken(const char *fname);
  // The user ticket file's path, NUL-terminated. 0, or 7 when it does not fit.
  int GetUserTicketAndKeyFileLocation(uint8_t *pathBuf, int pathBufLen);
  TicketAndKeyStore *GetTicketAndKeyStore() { return ticketAndKeyStore_; }  // REQUIRES lock
  // Moves the directory of the default user ticket file ("/tmp"); `dir` must
  // outlive the object. For tests, before the first ticket lookup.
  void SetDefaultTicketDirectory(const char *dir) { quorDefaultKeyFileLocation_ = dir; }
  void SetIsTicketSet() { isTicketSet_ = true; }  // REQUIRES security_mtx

  // ---- sealed tickets ----

  // Reads the key type from a sealed ticket's descriptor. 0 or 22.
  static int GetTicketKeyType(const uint8_t *encryptedTicket, int len, ServerKeyType *keyType);
  // Opens and checks a sealed ticket: 0 (`ticket` filled), 22, 2, 62, 128 or
  // Decrypt's error. Reads the blacklist: once the RPC layer runs, call it
  // on the RPC thread only (others use DecryptTicketAwait).
  int DecryptTicket(const uint8_t *encryptedTicket, int len, Ticket *ticket);
  // The same check run on the RPC thread while the process has an RPC server,
  // the caller waiting; directly otherwise. Never call it on the RPC thread.
  int DecryptTicketAwait(const uint8_t *encryptedTicket, int len, Ticket *ticket);
  // The queued step of DecryptTicketAwait; `arg` is a ValidateBlacklistWA.
  static void DecryptAndValidateTicket(void *arg, int err);
  // Installed by the RPC server when it starts; null removes it.
  static void SetRpcThreadPoster(RpcThreadPoster poster);

  static bool IsTicketExpired(const Ticket *ticket);
  static bool IsTicketAndKeyUsable(const TicketAndKey *ticketAndKey);

  // ---- making and renewing tickets ----

  // The ticket maker. 0 with `ticketAndKey` filled, 22 (bad key type, expiry
  // 0, bad server key), 14 (does not serialize); `ticketAndKey` is left as
  // it was on failure.
  static int GenerateTicketAndKeyUsingServerKey(
      ServerKeyType keyType, const uint8_t *key, uint32_t keyLen, const char *userName,
      uint32_t userNameLen, uint32_t uid, const uint32_t *gids, uint32_t gidLen,
      uint64_t expiryTime, uint64_t creationTimeSec, uint64_t maxRenewalTimeSec, bool isExternal,
      TicketAndKey *ticketAndKey);
  // The same, created now.
  static int GenerateTicketAndKeyUsingServerKey(
      ServerKeyType keyType, const uint8_t *key, uint32_t keyLen, const char *userName,
      uint32_t userNameLen, uint32_t uid, const uint32_t *gids, uint32_t gidLen,
      uint64_t expiryTime, uint64_t maxRenewalTimeSec, bool isExternal,
      TicketAndKey *ticketAndKey);
  static int GenerateTicketAndKeyUsingServerKey(
      ServerKeyType keyType, const Key *key, const char *userName, uint32_t userNameLen,
      uint32_t uid, const uint32_t *gids, uint32_t gidLen, uint64_t expiryTime,
      uint64_t maxRenewalTimeSec, bool isExternal, TicketAndKey *ticketAndKey);
  // With the installed server key of `keyType`: 22 bad type, 2 no key.
  int GenerateTicketAndKey(ServerKeyType keyType, const char *userName, uint32_t userNameLen,
                           uint32_t uid, const uint32_t *gids, uint32_t gidLen,
                           uint64_t expiryTime, uint64_t maxRenewalTimeSec, bool isExternal,
                           TicketAndKey *ticketAndKey);
  // A new ticket for the same user with a new expiry: 22, 2, the opening
  // error (62, 128, ...), 116 past the maximum renewal time.
  int RenewTicketAndKey(ServerKeyType keyType, const TicketAndKey *inTicketAndKey,
                        uint64_t expiryTime, TicketAndKey *ticketAndKey);

  // ---- blacklist (no lock: RPC thread only once the RPC layer runs) ----

  uint64_t GetBlacklistTime(uint32_t id) const { return aeHashTable_->GetBlacklistTime(id); }
  bool IsTicketBlacklisted(const Ticket *ticket) const;
  void UpdateBlacklistedAe(const uint32_t *ids, const uint64_t *blacklistTimes, int numUids,
                           bool reinitBlacklist);
  void RemoveBlacklistedAe(const uint32_t *uids, int numUids);

  // ---- cluster options ----

  int SetClusterOption(const char *clusterName, const char *key, const char *value) {
    return quorClusterOptions_.SetClusterOption(clusterName, key, value);
  }
  void SetParsingDone() { quorClusterOptions_.SetParsingDone(); }
  QuorClusterOptions *GetClusterOptions() { return &quorClusterOptions_; }

 private:
  // REQUIRES security_mtx. Whether a key type other than `keyType` holds the
  // same key bytes (compared in constant time).
  bool KeyAlsoHeldUnderOtherTypeLocked(ServerKeyType keyType, const Key &key) const;
  // REQUIRES security_mtx. Loads the user ticket file while not yet loaded;
  // 0, or 2 when it cannot be formed or loaded.
  int LoadUserTicketFileLocked(int pathBufLen);
  // Forms the user ticket file path into `buf` (NUL-terminated); false when
  // it does not fit. `isDefault` tells whether it is the /tmp default.
  bool FormUserTicketPath(char *buf, int bufLen, bool *isDefault) const;

  uid_t uid_;
  uid_t euid_;
  gid_t gid_;
  gid_t egid_;
  gid_t *gids_;
  int numgroups_;
  const char *quorDefaultKeyFileLocation_;
  char quorFileNameSuffix_[256];
  int adminGid_;
  CredentialsMsg creds_;
  KeyStore *keyStore_;
  TicketAndKeyStore *ticketAndKeyStore_;
  bool isTicketSet_;
  AeHashTable *aeHashTable_;
  QuorClusterOptions quorClusterOptions_;
};

}  // namespace fs
}  // namespace quor
