// The security object: credentials, the key and ticket stores, the user
// ticket file, sealing, opening and renewing tickets, and the blacklist.
#include "fs/common/security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "fs/common/clock.h"
#include "fs/common/secretwipe.h"

namespace quor {
namespace fs {

namespace {

std::atomic<Security *> globSecurity_{nullptr};
// While this is null, DecryptTicketAwait decrypts on the calling thread.
std::atomic<RpcThreadPoster> g_rpcThreadPoster{nullptr};

constexpr int kStackBufSize = 8192;

uint64_t NowSeconds() { return Clock::Get().WallUs() / 1000000; }

// The stores go through a volatile pointer so that the compiler keeps them even though the memory
// is not read again.
void Wipe(void *p, size_t n) {
  volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
  while (n--) *v++ = 0;
}

// A buffer on the stack up to 8 KiB, on the heap above.
class ScratchBuffer {
 public:
  // Allocation does not throw: on failure heap_ stays null and data() returns null, which callers
  // must test before use.
  explicit ScratchBuffer(size_t n) : size_(n) {
    if (n > sizeof(stack_)) heap_.reset(new (std::nothrow) uint8_t[n]);
  }
  // Wipes the full size_, whatever part was used. The body runs before heap_ is destroyed, so the
  // heap bytes are zeroed before they are freed.
  ~ScratchBuffer() {
    if (data()) Wipe(data(), size_);
  }
  ScratchBuffer(const ScratchBuffer &) = delete;
  ScratchBuffer &operator=(const ScratchBuffer &) = delete;
  // Uses the same bound as the constructor: 8192 bytes live on the stack, 8193 on the heap.
  uint8_t *data() { return size_ > sizeof(stack_) ? heap_.get() : stack_; }

 private:
  size_t size_;
  uint8_t stack_[kStackBufSize];
  std::unique_ptr<uint8_t[]> heap_;
};

}  // namespace

// ---- singleton and credentials ----

Security *Security::GetSecurityInstance() {
  // The fast path takes no lock. Acquire pairs with the release store below, so a thread that sees
  // the pointer also sees the finished object.
  Security *s = globSecurity_.load(std::memory_order_acquire);
  if (s) return s;
  std::lock_guard<std::mutex> lock(security_mtx);
  // Another thread may have created the object while this one waited for the mutex. Relaxed order
  // is enough because the mutex already orders the two.
  s = globSecurity_.load(std::memory_order_relaxed);
  if (!s) {
    s = new Security();
    globSecurity_.store(s, std::memory_order_release);
  }
  return s;
}

Security::Security()
    : uid_(getuid()),
      euid_(geteuid()),
      gid_(getgid()),
      egid_(getegid()),
      gids_(nullptr),
      numgroups_(-1),
      quorDefaultKeyFileLocation_("/tmp"),
      adminGid_(0),
      keyStore_(new KeyStore()),
      ticketAndKeyStore_(new TicketAndKeyStore()),
      isTicketSet_(false),
      aeHashTable_(new AeHashTable()) {
  // The suffix comes from the effective user id, so with id 1000 the default ticket file is
  // /tmp/quorticket_1000.
  snprintf(quorFileNameSuffix_, sizeof(quorFileNameSuffix_), "%u", unsigned(euid_));
  InitThreadSpecificSecurityInfo();
  // A size of 0 asks only for the number of groups; the second call fetches them. If either call
  // fails, numgroups_ stays -1 and the loop in InitCredentials adds none.
  int count = getgroups(0, nullptr);
  if (count >= 0) {
    gids_ = new gid_t[size_t(count) + 1];
    int got = getgroups(count, gids_);
    if (got >= 0) {
      numgroups_ = got;
    } else {
      delete[] gids_;
      gids_ = nullptr;
    }
  }
  InitCredentials();
}

Security::~Security() {
  delete[] gids_;
  delete keyStore_;
  delete ticketAndKeyStore_;
  delete aeHashTable_;
}

// Puts the admin group first and the effective group second, then the supplementary groups that
// equal neither. With admin group 0, effective group 100 and groups 0, 27, 100 the list becomes 0,
// 100, 27. Appends to creds_, so a rebuild must clear it first.
void Security::InitCredentials() {
  creds_.set_uid(uid_);
  creds_.add_gids(uint32_t(adminGid_));
  creds_.add_gids(egid_);
  for (int i = 0; i < numgroups_; ++i) {
    if (gids_[i] != gid_t(adminGid_) && gids_[i] != egid_) creds_.add_gids(gids_[i]);
  }
}

void Security::SetAdminGid(int gid) {
  if (gid == adminGid_) return;
  adminGid_ = gid;
  // The admin group is also used to filter the other groups, so the whole record is rebuilt. Clear
  // drops the uid as well, and InitCredentials sets it again.
  creds_.Clear();
  InitCredentials();
}

// ---- keys ----

int Security::GetKey(ServerKeyType keyType, Key *key) {
  // The key store is reached under security_mtx here and in the two setters below; key holds a
  // result only when 0 is returned.
  std::lock_guard<std::mutex> lock(security_mtx);
  return keyStore_->GetKey(keyType, key);
}

int Security::SetKey(ServerKeyType keyType, const Key *key) {
  std::lock_guard<std::mutex> lock(security_mtx);
  return keyStore_->SetKey(keyType, key);
}

int Security::SetKeyFile(ServerKeyType keyType, const char *keyFile) {
  std::lock_guard<std::mutex> lock(security_mtx);
  return keyStore_->SetKeyFile(this, keyType, keyFile);
}

// ---- the user ticket file ----

bool Security::FormUserTicketPath(char *buf, int bufLen, bool *isDefault) const {
  // An environment setting replaces the default path entirely. The flag tells the loader which of
  // the two it got, because only the default path gets the ownership checks.
  const char *loc = getenv("QUOR_TICKETFILE_LOCATION");
  if (loc) {
    *isDefault = false;
    size_t n = strlen(loc);
    // The terminator needs a byte too: a path of 9 characters fits a buffer of 10, one of 10 does
    // not.
    if (bufLen <= 0 || n >= size_t(bufLen)) return false;
    memcpy(buf, loc, n + 1);
    return true;
  }
  *isDefault = true;
  int n = snprintf(buf, size_t(bufLen), "%s/quorticket_%s", quorDefaultKeyFileLocation_,
                   quorFileNameSuffix_);
  // snprintf returns the length it needed, so a result of bufLen or more means the path was cut
  // short and must not be used.
  return n >= 0 && n < bufLen;
}

int Security::GetUserTicketAndKeyFileLocation(uint8_t *pathBuf, int pathBufLen) {
  bool isDefault = false;
  return FormUserTicketPath(reinterpret_cast<char *>(pathBuf), pathBufLen, &isDefault) ? 0
                                                                                        : E2BIG;
}

// Loads the user ticket file on first need; the caller holds security_mtx. Once a ticket is set
// this does nothing, while a failure leaves the flag false so the next lookup tries again. A
// failed load is reported as ENOENT, and its real cause appears only in the debug log.
int Security::LoadUserTicketFileLocked(int pathBufLen) {
  if (isTicketSet_) return 0;
  std::unique_ptr<char[]> path(new char[size_t(pathBufLen)]);
  bool isDefault = false;
  if (!FormUserTicketPath(path.get(), pathBufLen, &isDefault)) return ENOENT;
  int err = 0;
  if (isDefault) {
    // The default file lives in a world-writable directory: never follow a
    // link there, and trust only a private file of the effective user. A
    // FIFO planted there must be refused, not wait for a writer while this
    // holds security_mtx.
    int fd = open(path.get(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
    } else {
      // Examines the open descriptor, not the path, so the file that is checked is the same one
      // that is read even if the name is replaced in between.
      struct stat st;
      if (fstat(fd, &st) != 0) {
        err = errno;
      } else if (!S_ISREG(st.st_mode) || st.st_uid != euid_ ||
                 (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        SecLog(kSecError,
               "Refusing ticket file %s: it must be a regular file of this user, not writable "
               "by group or others\n",
               path.get());
        err = EACCES;
      }
      if (err != 0) {
        close(fd);
      } else {
        // After success fp owns the descriptor and fclose closes it; after failure the descriptor
        // is still ours and must be closed by hand.
        FILE *fp = fdopen(fd, "r");
        if (!fp) {
          err = errno;
          close(fd);
        } else {
          err = ticketAndKeyStore_->LoadTicketAndKeyStream(fp, path.get(), false);
          fclose(fp);
        }
      }
    }
  } else {
    err = ticketAndKeyStore_->SetTicketAndKeyFile(this, path.get(), false);
  }
  if (err != 0) {
    SecLog(kSecDebug, "Failed to set default ticket and key file %s, err %s (%u)\n", path.get(),
           strerror(err), unsigned(err));
    return ENOENT;
  }
  isTicketSet_ = true;
  return 0;
}

int Security::GetTicketAndKeyForCluster(ServerKeyType keyType, const char *clusterName,
                                        TicketAndKey *ticketAndKey) {
  // The lock spans both the load and the lookup, so two first callers cannot load the file at the
  // same time.
  std::lock_guard<std::mutex> lock(security_mtx);
  int err = LoadUserTicketFileLocked(kUserTicketPathMax);
  if (err != 0) return err;
  return ticketAndKeyStore_->GetTicketAndKeyForCluster(keyType, clusterName, ticketAndKey);
}

int Security::GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex, char *outClusterName,
                                   int outClusterNameLen, TicketAndKey *ticketAndKey) {
  std::lock_guard<std::mutex> lock(security_mtx);
  int err = LoadUserTicketFileLocked(kEntryPathMax);
  if (err != 0) return err;
  return ticketAndKeyStore_->GetTicketAndKeyEntry(keyType, entryIndex, outClusterName,
                                                  outClusterNameLen, ticketAndKey);
}

int Security::SetTicketAndKey(ServerKeyType keyType, const char *clusterName,
                              const TicketAndKey *ticketAndKey) {
  std::lock_guard<std::mutex> lock(security_mtx);
  int err = ticketAndKeyStore_->SetTicketAndKey(keyType, clusterName, ticketAndKey);
  // Only a ticket actually installed stands in for the user ticket file.
  if (err == 0) isTicketSet_ = true;
  return err;
}

// Leaves isTicketSet_ alone, so loading server tickets does not stop the user ticket file from
// being read on demand.
int Security::AddNewQuorServerTicketEntries(const char *quorServerTicketLoc) {
  std::lock_guard<std::mutex> lock(security_mtx);
  return ticketAndKeyStore_->SetTicketAndKeyFile(this, quorServerTicketLoc, true);
}

// Takes no lock itself, so the caller must already hold security_mtx, which guards the flag and
// the store in the other methods.
int Security::SetTicketAndKeyFileLockTaken(const char *fname) {
  isTicketSet_ = true;
  return ticketAndKeyStore_->SetTicketAndKeyFile(this, fname, false);
}

// ---- sealed tickets ----

int Security::GetTicketKeyType(const uint8_t *encryptedTicket, int len, ServerKeyType *keyType) {
  // A sealed ticket is one byte of descriptor length, the descriptor, then the cipher text. Only
  // the readable front part is examined here, without any key. With a length byte of 2, a total of
  // 3 is accepted although no cipher text follows, and a total of 2 is EINVAL.
  if (len <= 0 || !encryptedTicket) return EINVAL;
  int descLen = encryptedTicket[0];
  if (1 + descLen > len) return EINVAL;
  TicketDescriptor desc;
  if (!desc.ParseFromArray(encryptedTicket + 1, descLen)) return EINVAL;
  *keyType = desc.keytype();
  return 0;
}

// The expiry second itself still counts as valid here: with expiry 1000, a ticket is expired from
// 1001 on.
bool Security::IsTicketExpired(const Ticket *ticket) { return ticket->expirytime() < NowSeconds(); }

// Stricter by one second than IsTicketExpired: with expiry 1000, the ticket is no longer usable at
// 1000.
bool Security::IsTicketAndKeyUsable(const TicketAndKey *ticketAndKey) {
  return NowSeconds() < ticketAndKey->expirytime();
}

namespace {

bool SameKeyBytes(const Key &a, const Key &b) {
  const std::string &x = a.key(), &y = b.key();
  if (x.size() != y.size()) return false;
  // Collects the differences of all bytes instead of stopping at the first, so the time taken does
  // not reveal where two keys of equal length differ.
  uint8_t diff = 0;
  for (size_t i = 0; i < x.size(); ++i) diff |= uint8_t(x[i]) ^ uint8_t(y[i]);
  return diff == 0;
}

}  // namespace

// Compares key with every other slot; a slot whose key cannot be fetched is passed over. The
// caller holds security_mtx, and each fetched copy is wiped before the result is acted on.
bool Security::KeyAlsoHeldUnderOtherTypeLocked(ServerKeyType keyType, const Key &key) const {
  for (int other = 0; other < kNumKeySlots; ++other) {
    if (other == int(keyType)) continue;
    Key held;
    if (keyStore_->GetKey(ServerKeyType(other), &held) != 0) continue;
    bool same = SameKeyBytes(held, key);
    WipeSecret(&held);
    if (same) return true;
  }
  return false;
}

// Opens a sealed ticket in stages: descriptor, server key, decryption, parsing, then the checks on
// session key length, expiry and blacklist. The caller's ticket is written only after all of them
// pass, so any error leaves it as it was. Takes security_mtx itself, so it must not be called with
// that mutex held.
int Security::DecryptTicket(const uint8_t *encryptedTicket, int len, Ticket *ticket) {
  ServerKeyType keyType = CldbKey;
  int err = GetTicketKeyType(encryptedTicket, len, &keyType);
  if (err != 0) return err;
  Key serverKey;
  {
    // Held only while the key is copied out and checked, so decryption does not block other users
    // of the stores.
    std::lock_guard<std::mutex> lock(security_mtx);
    if (!IsStoredKeyType(keyType)) return EINVAL;
    err = keyStore_->GetKey(keyType, &serverKey);
    if (err != 0) return err;
    // The descriptor's key type is not covered by the ticket's tag. A ticket
    // of the type that lets its holder act for others must open only with a
    // key no other type holds, or a relabelled ticket would gain that right.
    if (keyType == ClusterKey && KeyAlsoHeldUnderOtherTypeLocked(keyType, serverKey)) {
      WipeSecret(&serverKey);
      SecLog(kSecError, "Refusing a cluster-key ticket: the cluster key is also installed under another key type\n");
      return EINVAL;
    }
  }
  int descLen = encryptedTicket[0];
  int cipherLen = len - 1 - descLen;
  // A sealed ticket without cipher text holds no ticket at all.
  if (cipherLen == 0) {
    WipeSecret(&serverKey);
    return EINVAL;
  }
  int plainSize = GetDecryptedSize(cipherLen);
  // Asks for at least one byte, so the size is never zero or negative.
  ScratchBuffer plain(size_t(plainSize > 0 ? plainSize : 1));
  if (!plain.data()) {
    WipeSecret(&serverKey);
    return ENOMEM;
  }
  int plainLen = 0;
  err = Decrypt(&serverKey, encryptedTicket + 1 + descLen, cipherLen, plain.data(), plainSize,
                &plainLen);
  // The key has done its work whether or not decryption succeeded, so it is wiped before the
  // result is tested.
  WipeSecret(&serverKey);
  if (err != 0) return err;
  // Parsing goes into a private ticket whose deleter wipes it, so each early return below also
  // erases the session key.
  TicketPtr opened(new Ticket);
  if (!opened->ParseFromArray(plain.data(), plainLen)) return EINVAL;
  // Every frame of the session is sealed with this key: one of another
  // length would make each of them fail.
  if (opened->has_userkey() && opened->userkey().key().size() != size_t(KeySizeInBytes)) return EINVAL;
  if (IsTicketExpired(opened.get())) return ETIME;
  if (IsTicketBlacklisted(opened.get())) return EKEYREVOKED;
  // The old contents are wiped before the swap, since they would otherwise move into opened along
  // with any key they held. The swap then hands over the new ticket without another parse.
  WipeSecret(ticket);
  ticket->Swap(opened.get());
  return 0;
}

void Security::SetRpcThreadPoster(RpcThreadPoster poster) {
  g_rpcThreadPoster.store(poster, std::memory_order_release);
}

// The task run through the poster; the waiting caller owns arg. The result is stored and signalled
// under the mutex, so the waiter cannot see wakeup without err, nor return and free arg until the
// mutex is released.
void Security::DecryptAndValidateTicket(void *arg, int err) {
  (void)err;
  auto *wa = static_cast<ValidateBlacklistWA *>(arg);
  int result = wa->security->DecryptTicket(wa->encryptedTicket, wa->len, wa->ticket);
  std::lock_guard<std::mutex> lock(wa->mtx);
  wa->err = result;
  wa->wakeup = true;
  wa->cond.notify_one();
}

// Runs the decryption through the installed poster and blocks until it is done; without a poster,
// or when the poster refuses, it decrypts directly. The work area borrows the caller's pointers,
// which stay valid because this call does not return before the task finishes.
int Security::DecryptTicketAwait(const uint8_t *encryptedTicket, int len, Ticket *ticket) {
  RpcThreadPoster poster = g_rpcThreadPoster.load(std::memory_order_acquire);
  if (!poster) return DecryptTicket(encryptedTicket, len, ticket);
  std::unique_ptr<ValidateBlacklistWA> wa(new ValidateBlacklistWA);
  wa->security = this;
  wa->ticket = ticket;
  wa->srcCpuQid = 1;
  wa->len = len;
  wa->encryptedTicket = encryptedTicket;
  // A poster that returns false must not run the task later, because the work area is freed on
  // return.
  if (!poster(&Security::DecryptAndValidateTicket, wa.get())) {
    return DecryptTicket(encryptedTicket, len, ticket);
  }
  std::unique_lock<std::mutex> lock(wa->mtx);
  // The predicate covers both a task that finished before the wait began and a spurious wakeup.
  wa->cond.wait(lock, [&] { return wa->wakeup; });
  return wa->err;
}

// ---- making and renewing tickets ----

int Security::GenerateTicketAndKeyUsingServerKey(
    ServerKeyType keyType, const uint8_t *key, uint32_t keyLen, const char *userName,
    uint32_t userNameLen, uint32_t uid, const uint32_t *gids, uint32_t gidLen,
    uint64_t expiryTime, uint64_t creationTimeSec, uint64_t maxRenewalTimeSec, bool isExternal,
    TicketAndKey *ticketAndKey) {
  if (!IsStoredKeyType(keyType)) return EINVAL;
  uint64_t effectiveExpiry = expiryTime;
  // Caps the expiry at the end of the renewal period: creation 1000, period 500 and expiry 2000
  // give 1500. A period of 0 means no cap.
  if (maxRenewalTimeSec != 0 && creationTimeSec + maxRenewalTimeSec < expiryTime) {
    effectiveExpiry = creationTimeSec + maxRenewalTimeSec;
  }
  if (effectiveExpiry == 0) return EINVAL;
  // Checked before any ticket is built, so Encrypt below receives a key of exactly KeySizeInBytes.
  if (keyLen != uint32_t(KeySizeInBytes) || !key) return EINVAL;

  Ticket ticket;
  CredentialsMsg *creds = ticket.mutable_usercreds();
  if (userName) creds->set_username(userName, userNameLen);
  creds->set_uid(uid);
  for (uint32_t i = 0; i < gidLen; ++i) creds->add_gids(gids[i]);
  ticket.set_expirytime(effectiveExpiry);
  ticket.set_creationtimesec(creationTimeSec);
  ticket.set_maxrenewaldurationsec(maxRenewalTimeSec);
  ticket.set_isexternal(isExternal);
  // A fresh session key goes inside the sealed ticket and is also copied beside it in the result,
  // so the holder and the server that opens the ticket share it.
  GenerateRandomKey(ticket.mutable_userkey());

  size_t ticketSize = ticket.ByteSizeLong();
  if (ticketSize > size_t(kMaxPlainTextSize)) return EFAULT;
  ScratchBuffer serialized(ticketSize > 0 ? ticketSize : 1);
  if (!serialized.data()) return ENOMEM;
  if (!ticket.SerializeToArray(serialized.data(), int(ticketSize))) return EFAULT;

  TicketDescriptor desc;
  desc.set_keytype(keyType);
  size_t descSize = desc.ByteSizeLong();
  // The descriptor's length is stored in a single byte, the one GetTicketKeyType reads first.
  if (descSize > 255) return EFAULT;
  int encSize = GetEncryptedSize(int(ticketSize));
  size_t sealedSize = 1 + descSize + size_t(encSize);
  ScratchBuffer sealed(sealedSize);
  if (!sealed.data()) return ENOMEM;
  sealed.data()[0] = uint8_t(descSize);
  if (!desc.SerializeToArray(sealed.data() + 1, int(descSize))) return EFAULT;
  int encLen = 0;
  int err = Encrypt(key, int(keyLen), serialized.data(), int(ticketSize),
                    sealed.data() + 1 + descSize, encSize, &encLen);
  if (err != 0) return err;

  TicketAndKey out;
  // Uses the length Encrypt reported, not the size reserved for it, so no unused tail becomes part
  // of the ticket.
  out.set_encryptedticket(sealed.data(), 1 + descSize + size_t(encLen));
  out.mutable_userkey()->CopyFrom(ticket.userkey());
  out.mutable_usercreds()->CopyFrom(ticket.usercreds());
  out.set_expirytime(effectiveExpiry);
  out.set_creationtimesec(creationTimeSec);
  out.set_maxrenewaldurationsec(maxRenewalTimeSec);
  // Swapping at the very end means that the caller's record changes only on success.
  ticketAndKey->Swap(&out);
  return 0;
}

int Security::GenerateTicketAndKeyUsingServerKey(
    ServerKeyType keyType, const uint8_t *key, uint32_t keyLen, const char *userName,
    uint32_t userNameLen, uint32_t uid, const uint32_t *gids, uint32_t gidLen,
    uint64_t expiryTime, uint64_t maxRenewalTimeSec, bool isExternal,
    TicketAndKey *ticketAndKey) {
  // Stamps the ticket with the current time as its creation time. Renewal calls the longer
  // overload instead, because it must keep the original time.
  return GenerateTicketAndKeyUsingServerKey(keyType, key, keyLen, userName, userNameLen, uid,
                                            gids, gidLen, expiryTime, NowSeconds(),
                                            maxRenewalTimeSec, isExternal, ticketAndKey);
}

int Security::GenerateTicketAndKeyUsingServerKey(ServerKeyType keyType, const Key *key,
                                                 const char *userName, uint32_t userNameLen,
                                                 uint32_t uid, const uint32_t *gids,
                                                 uint32_t gidLen, uint64_t expiryTime,
                                                 uint64_t maxRenewalTimeSec, bool isExternal,
                                                 TicketAndKey *ticketAndKey) {
  const std::string &k = key->key();
  return GenerateTicketAndKeyUsingServerKey(
      keyType, reinterpret_cast<const uint8_t *>(k.data()), uint32_t(k.size()), userName,
      userNameLen, uid, gids, gidLen, expiryTime, maxRenewalTimeSec, isExternal, ticketAndKey);
}

int Security::GenerateTicketAndKey(ServerKeyType keyType, const char *userName,
                                   uint32_t userNameLen, uint32_t uid, const uint32_t *gids,
                                   uint32_t gidLen, uint64_t expiryTime,
                                   uint64_t maxRenewalTimeSec, bool isExternal,
                                   TicketAndKey *ticketAndKey) {
  Key serverKey;
  {
    // The key is copied out under the lock and the ticket is made after its release; random key
    // generation and encryption need no store.
    std::lock_guard<std::mutex> lock(security_mtx);
    int err = keyStore_->GetKey(keyType, &serverKey);
    if (err != 0) return err;
  }
  int err = GenerateTicketAndKeyUsingServerKey(keyType, &serverKey, userName, userNameLen, uid,
                                               gids, gidLen, expiryTime, maxRenewalTimeSec,
                                               isExternal, ticketAndKey);
  // Overwrites the local key copy on success and failure alike, since err is returned only
  // afterwards.
  serverKey.mutable_key()->assign(serverKey.key().size(), '\0');
  return err;
}

int Security::RenewTicketAndKey(ServerKeyType keyType, const TicketAndKey *inTicketAndKey,
                                uint64_t expiryTime, TicketAndKey *ticketAndKey) {
  Key serverKey;
  {
    std::lock_guard<std::mutex> lock(security_mtx);
    int err = keyStore_->GetKey(keyType, &serverKey);
    if (err != 0) return err;
  }
  const std::string &sealed = inTicketAndKey->encryptedticket();
  Ticket opened;
  int err = DecryptTicketAwait(reinterpret_cast<const uint8_t *>(sealed.data()),
                               int(sealed.size()), &opened);
  if (err != 0) {
    SecLog(kSecError, "RenewTicketAndKey failed to decrypt incoming ticket err %u\n",
           unsigned(err));
    return err;
  }
  // The creation time and period come from inside the sealed ticket, not from the readable fields
  // beside it. With creation 1000 and period 500, renewal works up to 1500 and gives ESTALE from
  // 1501.
  if (NowSeconds() > opened.creationtimesec() + opened.maxrenewaldurationsec()) {
    SecLog(kSecInfo,
           "Can not renew the ticket as the ticket has already crossed the max renewal time\n");
    return ESTALE;
  }
  const CredentialsMsg &c = opened.usercreds();
  std::vector<uint32_t> gids(c.gids().begin(), c.gids().end());
  // Passing on the original creation time keeps the renewal limit fixed: repeated renewals
  // approach the same end and are capped there. The identity is carried over, but the new ticket
  // gets a new session key.
  err = GenerateTicketAndKeyUsingServerKey(
      keyType, reinterpret_cast<const uint8_t *>(serverKey.key().data()),
      uint32_t(serverKey.key().size()), c.has_username() ? c.username().data() : nullptr,
      uint32_t(c.username().size()), c.uid(), gids.data(), uint32_t(gids.size()), expiryTime,
      opened.creationtimesec(), opened.maxrenewaldurationsec(), opened.isexternal(),
      ticketAndKey);
  serverKey.mutable_key()->assign(serverKey.key().size(), '\0');
  return err;
}

// ---- blacklist ----

bool Security::IsTicketBlacklisted(const Ticket *ticket) const {
  // Only tickets explicitly marked external can be blacklisted; all others pass without a table
  // lookup.
  if (!ticket->has_isexternal() || !ticket->isexternal()) return false;
  uint64_t t = aeHashTable_->GetBlacklistTime(ticket->usercreds().uid());
  // Creation is in seconds and the table in milliseconds. With a blacklist time of 5000, tickets
  // created at second 5 or earlier are refused and one from second 6 passes. A time of 0 means
  // that the user is not blacklisted.
  return t != 0 && ticket->creationtimesec() * 1000 <= t;
}

void Security::UpdateBlacklistedAe(const uint32_t *ids, const uint64_t *blacklistTimes,
                                   int numUids, bool reinitBlacklist) {
  // With the flag set, the given list replaces the table; without it, the entries are merged in.
  // The two arrays run in parallel, so both need numUids elements.
  if (reinitBlacklist) aeHashTable_->Clear();
  for (int i = 0; i < numUids; ++i) aeHashTable_->AddOrModify(ids[i], blacklistTimes[i]);
}

// Once a user's entry is gone, that user's older tickets are accepted again until they expire.
void Security::RemoveBlacklistedAe(const uint32_t *uids, int numUids) {
  for (int i = 0; i < numUids; ++i) aeHashTable_->Remove(uids[i]);
}

}  // namespace fs
}  // namespace quor
