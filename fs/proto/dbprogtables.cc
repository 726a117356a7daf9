#include "fs/proto/dbprogtables.h"

#include <iterator>

#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {
namespace {

template <class T>
const google::protobuf::MessageLite* Proto() {
  return &T::default_instance();
}

// The procedure number comes from the generated enumeration, so a name that
// is not a member does not compile.
#define QUOR_PROC(proc, req, resp) \
  { proc, #proc, "quor.fs." #req, "quor.fs." #resp, &Proto<req>, &Proto<resp> }
#define QUOR_STEM_PROC(stem) QUOR_PROC(stem##Proc, stem##Request, stem##Response)

// Not listed: TedEventProc 93 (no request or response of its name).
const ProcMessages kDbProcs[] = {
    QUOR_STEM_PROC(Put),
    QUOR_STEM_PROC(Scan),
    QUOR_STEM_PROC(Get),
    QUOR_STEM_PROC(Increment),
    QUOR_STEM_PROC(CheckAndPut),
    QUOR_STEM_PROC(Append),
    QUOR_STEM_PROC(TabletStat),
    QUOR_STEM_PROC(SchemaRefresh),
    QUOR_STEM_PROC(TableCreate),
    QUOR_STEM_PROC(TabletLookup),
    QUOR_STEM_PROC(GetTableSchema),
    QUOR_STEM_PROC(AttrModify),
    QUOR_STEM_PROC(ColumnFamilyCreate),
    QUOR_STEM_PROC(ColumnFamilyModify),
    QUOR_STEM_PROC(ColumnFamilyDelete),
    QUOR_STEM_PROC(ColumnFamilyScan),
    QUOR_STEM_PROC(MergeSrcBegin),
    QUOR_STEM_PROC(MergeSrcFreezePartition),
    QUOR_STEM_PROC(MergeSrcDeletePartition),
    QUOR_STEM_PROC(Info),
    QUOR_STEM_PROC(TestScan),
    QUOR_STEM_PROC(RawSpillScan),
    QUOR_STEM_PROC(TabletSplit),
    QUOR_STEM_PROC(TabletCraft),
    QUOR_STEM_PROC(TabletCompact),
    QUOR_STEM_PROC(TabletMerge),
    QUOR_STEM_PROC(DBRolesCache),
    QUOR_STEM_PROC(ImportSegment),
    QUOR_STEM_PROC(GetPartitionSplits),
    QUOR_STEM_PROC(ImportBucket),
};

// Not listed: SendOpProc 1, BulkSendOpProc 3 and SendOpAliasProc 4, which
// carry replicated operations in more than one form. The enumeration declares
// 51 and 52 before 21; the table keeps number order for the lookup.
const ProcMessages kReplicationProcs[] = {
    QUOR_STEM_PROC(FSReplaceNode),
    QUOR_STEM_PROC(DoResyncFrom),
    QUOR_STEM_PROC(DoResync),
    QUOR_STEM_PROC(ResyncUndoEnd),
    QUOR_STEM_PROC(ResyncUndoData),
    QUOR_STEM_PROC(ResyncUndoDataComplete),
    QUOR_STEM_PROC(ResyncData),
    QUOR_STEM_PROC(ResyncDataEnd),
    QUOR_STEM_PROC(ResyncEnd),
    QUOR_STEM_PROC(GetResyncStatusAndStartResync),
    QUOR_STEM_PROC(UpdateMirrorId),
    QUOR_STEM_PROC(GetReplicationInfo),
    {FSReconnectToProc, "FSReconnectToProc", "quor.fs.cldb.FSReconnectToRequest",
     "quor.fs.cldb.FSReconnectToResponse", &Proto<cldb::FSReconnectToRequest>,
     &Proto<cldb::FSReconnectToResponse>},
    QUOR_PROC(FSFirstWrite, FirstWriteRequest, FirstWriteResponse),
    QUOR_STEM_PROC(CreateVN),
    QUOR_STEM_PROC(CommitVN),
    QUOR_PROC(ResyncGetVersionInfo, GetVersionInfoRequest, GetVersionInfoResponse),
    QUOR_PROC(GetVolumeDumpHeader, GetVolumeDumpHeaderRequest, GetVolumeDumpHeaderResponse),
    QUOR_STEM_PROC(ResyncSessionPing),
    QUOR_STEM_PROC(VerifyResyncSrcContainer),
    QUOR_STEM_PROC(ContainerResyncProgressInfo),
};

#undef QUOR_STEM_PROC
#undef QUOR_PROC

const ProcTable kDbTable = {DBServerProgramId, kDbProcs, std::size(kDbProcs)};
const ProcTable kReplicationTable = {ReplicationServerProgramId, kReplicationProcs,
                                     std::size(kReplicationProcs)};

}  // namespace

const ProcTable& DbProcTable() { return kDbTable; }

const ProcTable& ReplicationProcTable() { return kReplicationTable; }

}  // namespace fs
}  // namespace quor
