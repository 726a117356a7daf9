// Stand-ins for the client's data-path calls that the C API's streams use,
// until their bodies are in the tree: weak, so the real definitions replace
// them, and failing with ENOSYS, so a stream reports that it cannot move
// data instead of pretending to. Remove once the data path is merged.
#include <cerrno>

#include "fs/client/fileclient/cc/client.h"

namespace quor {
namespace fs {

__attribute__((weak)) int QuorClient::ReadRPC(Inode *, uint64_t, uint32_t, uint64_t, int, iovec *, bool *eofp,
                                              SecondaryFid *, uint64_t *localBytesReadp, FidMsg *, const char *,
                                              uint64_t, Inode **) {
  if (eofp) *eofp = false;
  if (localBytesReadp) *localBytesReadp = 0;
  return -ENOSYS;
}

__attribute__((weak)) int QuorClient::WriteBuffered(Inode *, uint64_t, int, int, iovec *, bool, bool, uint8_t,
                                                    bool) {
  return -ENOSYS;
}

__attribute__((weak)) int QuorClient::FlushBuffersNoWait(Inode *) { return 0; }

__attribute__((weak)) int QuorClient::GetFidMap(Inode *, uint64_t, std::vector<char *> *, std::vector<unsigned short> *,
                                                const char **, unsigned short *, FidMsg *) {
  return ENOSYS;
}

}  // namespace fs
}  // namespace quor
