// One include for the generated wire-schema classes. glibc's <sys/sysmacros.h>
// defines function-like macros `major` and `minor`, which break the accessors of
// AttrMsg's device-number fields; this header takes them out once, for good.
#ifndef QUOR_FS_PROTO_PROTOWRAP_H_
#define QUOR_FS_PROTO_PROTOWRAP_H_

// Pull the macro header in first so its include guard is set: a later
// #include <sys/sysmacros.h> is then a no-op and cannot bring the macros back.
// Code that needs device numbers uses gnu_dev_major()/gnu_dev_minor().
#include <sys/sysmacros.h>
#ifdef major
#undef major
#endif
#ifdef minor
#undef minor
#endif

#include "fs/proto/security.pb.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/cli.pb.h"
#include "fs/proto/orphan.pb.h"
#include "fs/proto/metrics.pb.h"
#include "fs/proto/volumemirrorcommon.pb.h"
#include "fs/proto/cldb.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/clustermetrics.pb.h"
#include "fs/proto/gtrace.pb.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"

// The table-server and replication schemas are generated only in trees that
// hold them; include them too when they are there.
#if __has_include("fs/proto/dbfilters.pb.h")
#include "fs/proto/dbfilters.pb.h"
#endif
#if __has_include("fs/proto/dbserver.pb.h")
#include "fs/proto/dbserver.pb.h"
#endif
#if __has_include("fs/proto/replicationserver.pb.h")
#include "fs/proto/replicationserver.pb.h"
#endif

#endif  // QUOR_FS_PROTO_PROTOWRAP_H_
