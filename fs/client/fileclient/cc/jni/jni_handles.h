// The handles that cross the Java boundary as longs: clients made by
// OpenClient and inodes handed out by the open and create natives. Every
// native checks a handle here before it uses it, so a stale or made-up long
// from Java is an error (EINVAL), never a stray pointer.
//
// Threading: any thread; one mutex guards both tables and is held only for a
// table lookup or change, never across a client call. A client handle must
// not be closed while other natives use it (Java's contract); the table
// keeps a closed handle from being used by later calls.
#pragma once

#include <jni.h>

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

// The access an open granted; a handle remembers it. The inode's address
// is the handle of a read (or table) open, the address with its lowest bit
// set that of a write open: one inode open both ways in one client has two
// handles, and closing one leaves the other's access as it was.
enum class HandleAccess { kRead = 0, kWrite = 1 };

// Records one reference on `inode` of `client` handed to Java; the handle.
jlong AddInodeHandle(QuorClient *client, Inode *inode, HandleAccess access = HandleAccess::kRead);
// The inode of a live handle of `client`, or null.
Inode *InodeFromHandle(QuorClient *client, jlong handle);
// True for a live handle of `client` opened for writing.
bool HandleWritable(QuorClient *client, jlong handle);
// Takes one recorded reference back (closeFile): the inode, or null when
// the handle holds none (nothing changed then). The caller releases the
// inode's reference.
Inode *TakeInodeHandle(QuorClient *client, jlong handle);
// The inodes `client` has handles of (each once), for a close that must
// flush them first. The inodes stay valid while their handles are held.
std::vector<Inode *> InodeHandlesOf(QuorClient *client);
// Forgets every inode handle of `client` and gives back the references
// they held (CloseClient: Java's handles die with their client).
void DropInodeHandles(QuorClient *client);

}  // namespace fs
}  // namespace quor
