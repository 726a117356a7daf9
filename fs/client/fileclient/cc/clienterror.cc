#include "fs/client/fileclient/cc/clienterror.h"

#include <cstring>

namespace quor {
namespace fs {

const char *STRERROR(int err) {
  // Computed without negating INT_MIN, which has no positive counterpart.
  unsigned code = err < 0 ? 0u - unsigned(err) : unsigned(err);
  switch (code) {
    case 0:
      return "Success";
    case 116:
      return "Stale File handle";
    case unsigned(kErrCrossClusterSymlink):
      return "Path has symlinks to another cluster";
    case unsigned(kErrNoTicket):
      return "No ticket to communicate with the server";
    case unsigned(kErrInvalidTicket):
      return "Invalid ticket used to communicate with the server";
    default:
      break;
  }
  // strerror() may format unknown codes into a shared buffer; the
  // description table is constant and safe from any thread.
  const char *text = code <= 0x7fffffffu ? strerrordesc_np(int(code)) : nullptr;
  return text ? text : "Unknown error";
}

}  // namespace fs
}  // namespace quor
