// Which request and response message each procedure of the table-server
// program (35) and of the replication program (30) carries, as fixed tables of
// the same form as the cluster-directory and file-server tables.
#ifndef QUOR_FS_PROTO_DBPROGTABLES_H_
#define QUOR_FS_PROTO_DBPROGTABLES_H_

#include "fs/proto/progtables.h"

namespace quor {
namespace fs {

// DBProg (program 35): every procedure but TedEventProc 93, which has no
// messages of its own name.
// ReplicationProg (program 30): every procedure but SendOpProc 1,
// BulkSendOpProc 3 and SendOpAliasProc 4, whose messages are not fixed by
// their names; FSReconnectToProc 31 carries the cluster directory's
// quor.fs.cldb.FSReconnectToRequest and FSReconnectToResponse.
// Static data, sorted by procedure number: safe to read from any thread. Look
// entries up with FindProcMessages, NewRequestFor and NewResponseFor.
const ProcTable& DbProcTable();
const ProcTable& ReplicationProcTable();

}  // namespace fs
}  // namespace quor

#endif  // QUOR_FS_PROTO_DBPROGTABLES_H_
