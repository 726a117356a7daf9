// The handles that cross the Java boundary as longs: clients made by
// OpenClient and inodes handed out by the open and create natives. Every
// native checks a handle here before it uses it, so a stale or made-up long
// from Java is an error (EINVAL), never a stray pointer.
//
// An inode handle is a random token, not an address: every open of a file
// gets its own, and the entry behind it holds the access the open granted and the
// identity that opened it. Knowing one handle tells nothing of another
// (one handle plus one is no handle), and the data natives check the entry,
// never the bits of the long.
//
// A native that works on an open file or table holds an InodeHandleCall
// for its whole run: the entry counts its calls in flight, and the close
// that takes its last reference refuses new calls at once but waits for
// those in flight before the inode goes, so a close racing a write never
// releases an inode that the write still uses.
//
// Threading: any thread; one mutex guards both tables and is held only for a
// table lookup or change, never across a client call (a closing thread waits
// on a condition variable of that mutex). A client handle must not be closed
// while other natives use it (Java's contract); the table keeps a closed
// handle from being used by later calls.
#pragma once

#include <jni.h>

#include <cstdint>
#include <vector>

#include "fs/client/fileclient/cc/client.h"

namespace quor {
namespace fs {

// Registers a client made by OpenClient with the global reference of its
// authority string (may be null), which CloseClient deletes.
void RegisterClientHandle(QuorClient *client, jstring authorityRef);
// The client of a live handle, or null.
QuorClient *ClientFromHandle(jlong handle);
// The authority reference registered with a live client, or null.
jstring ClientAuthority(QuorClient *client);
// Removes the handle; the client and its authority reference, or null for a
// handle that is not live.
QuorClient *UnregisterClientHandle(jlong handle, jstring *authorityRef);

// The access an open granted; its handle keeps it.
enum class HandleAccess { kRead = 0, kWrite = 1 };

// An acting identity: the uid and groups its requests carry.
struct HandleIdentity {
  uint32_t uid = 0;
  std::vector<uint32_t> gids;
  bool operator==(const HandleIdentity &o) const { return uid == o.uid && gids == o.gids; }
  bool operator!=(const HandleIdentity &o) const { return !(*this == o); }
};
// The identity the calling thread acts as on `client` now (what its next
// request would carry).
HandleIdentity CallerIdentity(QuorClient *client);

// What a live inode handle was opened with.
struct InodeHandleInfo {
  Inode *inode = nullptr;
  HandleAccess access = HandleAccess::kRead;
  bool hasOpener = false;  // false for a handle registered without an identity
  HandleIdentity opener;
};

// Records one reference on `inode` of `client` handed to Java, opened with
// `access` by `opener`; the new handle (positive, never 0 for an inode), or
// 0 for a null inode or when no token could be drawn (nothing recorded).
jlong AddInodeHandle(QuorClient *client, Inode *inode, HandleAccess access, const HandleIdentity &opener);
// The same without an identity (table handles: the table natives check no
// opener, and the data natives refuse writes through such a handle). Such
// a handle is shared: opens of one inode with one access in one client get
// the same one, holding one reference per open.
jlong AddInodeHandle(QuorClient *client, Inode *inode, HandleAccess access = HandleAccess::kRead);
// The inode of a live handle of `client`, or null.
Inode *InodeFromHandle(QuorClient *client, jlong handle);
// True with *info filled for a live handle of `client`; false otherwise.
bool LookupInodeHandle(QuorClient *client, jlong handle, InodeHandleInfo *info);
// True for a live handle of `client` opened for writing.
bool HandleWritable(QuorClient *client, jlong handle);
// Takes one reference of the handle back (closeFile): the inode, or null
// when the handle is not live (nothing changed then). A handle is dead once
// its last reference is taken: from then on no new call takes it, and this
// waits until the calls in flight on it have ended. The caller releases the
// inode's reference. Never call it while holding a call on the same handle.
Inode *TakeInodeHandle(QuorClient *client, jlong handle);

// One native call's use of an inode handle, from Begin (or the
// constructor) to End (or the destructor). Not copyable; lives on the
// calling thread's stack for the native's whole run.
class InodeHandleCall {
 public:
  InodeHandleCall() = default;
  InodeHandleCall(QuorClient *client, jlong handle) { Begin(client, handle); }
  ~InodeHandleCall() { End(); }
  InodeHandleCall(const InodeHandleCall &) = delete;
  InodeHandleCall &operator=(const InodeHandleCall &) = delete;
  // True, with info() filled, for a live handle of `client` that no close
  // has taken; false (and nothing counted) otherwise. Once per object.
  bool Begin(QuorClient *client, jlong handle);
  void End();
  bool active() const { return token_ != 0; }
  const InodeHandleInfo &info() const { return info_; }
  Inode *inode() const { return info_.inode; }

 private:
  uint64_t token_ = 0;
  InodeHandleInfo info_;
};
// The inodes `client` has handles of (each once), for a close that must
// flush them first. The inodes stay valid while their handles are held.
std::vector<Inode *> InodeHandlesOf(QuorClient *client);
// Forgets every inode handle of `client` and gives back the references
// they held (CloseClient: Java's handles die with their client), after the
// calls in flight on them have ended.
void DropInodeHandles(QuorClient *client);

}  // namespace fs
}  // namespace quor
