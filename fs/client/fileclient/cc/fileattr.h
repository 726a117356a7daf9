// The client's record of one file's attributes (QuorClntFileAttr), as the
// inode table caches them and the access test reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {

// The longest name of one directory entry (NAME_MAX). Longer names are
// refused where the client makes or renames an entry (ENAMETOOLONG).
constexpr size_t kMaxNameLen = 255;

// Volume-link details of a directory entry listed with volumes shown.
struct QuorClntVolAttr {
  std::string volName;
  VolLinkAttributeType volLinkAttrType = VolLinkAttrTypeDefault;
  uint32_t cid = 0, cinum = 0, uniq = 0;  // the fid of the link itself
};

// A plain value record (owns its volume-link details); copy with care, the
// inode table copies the fields it needs.
struct QuorClntFileAttr {
  int32_t mask = 0;
  int32_t replication = 0;
  uint64_t chunkSize = 0;
  int32_t mode = 0;  // permission and mode bits as the server sends them
  int32_t keytype = 0;
  int32_t uid = 0;
  int32_t gid = 0;
  uint64_t mtime = 0;  // milliseconds since the epoch
  uint64_t atime = 0;
  uint64_t fileSize = 0;
  char name[kMaxNameLen + 1] = {0};  // a whole entry name and its terminator
  std::unique_ptr<QuorClntVolAttr> volAttr;
  FileType fileType = FTRegular;
  FileSubType filesubType = FSTInval;
  FidMsg fid;
  FidMsg parentFid;
  bool canCompress = true;
  uint8_t compressorType = 0;
  uint8_t valid = 0;
  uint64_t nblocks = 0;
  bool wireSecurityEnabled = false;

  int getUserPerm() const { return (mode & 0xfff) >> 6; }
  int getGroupPerm() const { return (mode & 0xfff) >> 3; }
  int getOtherPerm() const { return mode & 0xfff; }
};

}  // namespace fs
}  // namespace quor
