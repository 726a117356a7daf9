// The read path: ReadRPC and the other read-side requests.
#include <cerrno>

#include "fs/client/fileclient/cc/client.h"

namespace quor {
namespace fs {

// Placeholders until the read path lands.
int QuorClient::FetchFidsForChunks(Inode *, uint64_t, int, FidMsg *, uint32_t *) { return ENOSYS; }

}  // namespace fs
}  // namespace quor
