// Which request and response message each procedure of the cluster directory
// program (2345) and of the file-server program (28) carries: the stem + Proc ->
// stem + Request / stem + Response rule with its exceptions, as fixed tables.
#ifndef QUOR_FS_PROTO_PROGTABLES_H_
#define QUOR_FS_PROTO_PROGTABLES_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace quor {
namespace fs {

// One procedure and its message pair. Type names are full protobuf names, as
// MessageLite::GetTypeName() reports them. The prototype functions return the
// generated default instance (owned by the protobuf runtime, valid for the life
// of the process); they are null when the messages belong to a schema that the
// table does not link (the file server's KeyMapScanProc carries table-server
// messages).
struct ProcMessages {
  uint32_t proc;
  const char* procName;
  const char* requestType;
  const char* responseType;
  const google::protobuf::MessageLite* (*requestPrototype)();
  const google::protobuf::MessageLite* (*responsePrototype)();
};

// The procedures of one program that have a message pair, sorted by number.
// Procedures of the enumeration without a pair of their own are not listed.
// Static data: safe to read from any thread.
struct ProcTable {
  uint32_t programId;
  const ProcMessages* entries;
  size_t size;
};

// CLDBProg (program 2345, package quor.fs.cldb) and FSProg (program 28).
// The table-server and replication programs have tables of the same form in
// fs/proto/dbprogtables.h.
const ProcTable& CldbProcTable();
const ProcTable& FsProcTable();

// The entry of `proc`, or null when the program has no message pair for it
// (not a member of the enumeration, or a member without messages). Bit 15 of
// `proc` (the no-time-out flag of local data calls) is ignored.
const ProcMessages* FindProcMessages(const ProcTable& table, uint32_t proc);

// A new, empty request or response message for `proc`, owned by the caller;
// null when FindProcMessages finds nothing or the prototype is not linked.
std::unique_ptr<google::protobuf::MessageLite> NewRequestFor(const ProcTable& table,
                                                             uint32_t proc);
std::unique_ptr<google::protobuf::MessageLite> NewResponseFor(const ProcTable& table,
                                                              uint32_t proc);

}  // namespace fs
}  // namespace quor

#endif  // QUOR_FS_PROTO_PROGTABLES_H_
