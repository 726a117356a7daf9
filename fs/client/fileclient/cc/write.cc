// The write requests: WriteBuffered, DoWriteRPC, AllocateFid.
#include <cerrno>

#include "fs/client/fileclient/cc/client.h"

namespace quor {
namespace fs {

// Placeholders until the write path lands.
int QuorClient::AllocateFid(Inode *, uint64_t, FidMsg *) { return ENOSYS; }

}  // namespace fs
}  // namespace quor
