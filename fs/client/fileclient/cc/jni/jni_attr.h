// The attribute natives' builder of JNIFileStatus objects and its pure
// half: the 24 constructor values taken from an attribute record, and the
// compression names. Any thread; nothing is kept but the constructor id.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>

#include "fs/client/fileclient/cc/client.h"

namespace quor {
namespace fs {

// The values of JNIFileStatus's constructor that come from the record
// (owner, group, authority, link target and path come from elsewhere).
struct FileStatusArgs {
  int64_t length = 0;          // 1
  bool isDir = false;          // 2
  bool isTable = false;        // 3
  int32_t replication = 0;     // 4: low 16 bits, sign-extended
  int64_t chunkSize = 0;       // 5
  int64_t mtime = 0;           // 6
  int64_t atime = 0;           // 7
  int16_t mode = 0;            // 8: low 16 bits
  bool compress = false;       // 14
  std::string compressorName;  // 15
  int32_t cid = 0, cinum = 0, uniq = 0;  // 16-18
  bool hasVolume = false;                // 19 is null without
  std::string volumeName;                // 19
  int32_t volCid = 0, volCinum = 0, volUniq = 0, volLinkType = 0;  // 20-23
  bool wireSecure = false;               // 24
};
FileStatusArgs StatusArgsFromAttr(const QuorClntFileAttr &fattr);

// 0 with the type of "default", "lzf", "lz4" or "zlib" (exact match); -1
// (type 0) for anything else.
int CompressionIdFromName(const char *name, uint8_t *type);

// A new JNIFileStatus, or null. `path`: the Java path string passed on
// unless `needSlashQuor`; `pathname` its text; `auth` the authority text
// (null or empty: the client's own).
jobject createJNIFileStatus(JNIEnv *env, QuorClient *client, jstring path, const QuorClntFileAttr *fattr,
                            jclass FileStatusClass, jstring sympath, bool needSlashQuor, const char *pathname,
                            const char *auth);

}  // namespace fs
}  // namespace quor
