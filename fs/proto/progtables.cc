/*
 * Maps a procedure number to the names and prototypes of its two messages, and builds empty
 * messages from that mapping. Two constant arrays hold the rows, one for each program, and a small
 * table object gives each array its program id and length. A caller picks the table of the program
 * it talks to and passes it with the number; FindProcMessages does the binary search, and
 * NewRequestFor and NewResponseFor call it and then clone the prototype of the row found. Nothing
 * is written after start-up, so the lookups need no lock and no order of calls. The search relies
 * on rows in ascending number order.
 */
#include "fs/proto/progtables.h"

#include <algorithm>
#include <iterator>

#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {
namespace {

// Each instantiation is a separate plain function without arguments, so its address fits the two
// prototype fields of ProcMessages whatever the message class is. Storing the function rather than
// the default instance keeps the rows free of run-time work: numbers, string literals and function
// addresses are all constants, so the arrays are ready before dynamic initialisation begins and do
// not depend on when the protobuf runtime sets up its own objects.
template <class T>
const google::protobuf::MessageLite* Proto() {
  // The conversion to the base pointer needs the full class definition, not a forward declaration,
  // which is why the generated headers have to be included here. The instance is shared by the
  // whole process and is meant only for reading and for cloning; it must not be changed or
  // deleted.
  return &T::default_instance();
}

// The procedure number comes from the generated enumeration, so a name that
// is not a member does not compile.
#define QUOR_CLDB_PROC(proc, req, resp)                                            \
  {                                                                                \
    cldb::proc, #proc, "quor.fs.cldb." #req, "quor.fs.cldb." #resp,                \
        &Proto<cldb::req>, &Proto<cldb::resp>                                      \
  }
// The type name and the prototype come from the same macro argument, so the text of a row cannot
// drift from the class it creates. For GetattrRequest, # makes the string "GetattrRequest", which
// joins the literal before it to give "quor.fs.GetattrRequest", while Proto<GetattrRequest>
// supplies the instance. The procedure and its messages are separate arguments because the stems
// may differ, as with FileReadMCProc and ReadFileRequest. A message whose class is not available
// here cannot use the macro and needs a row written out with null prototypes.
#define QUOR_FS_PROC(proc, req, resp) \
  { proc, #proc, "quor.fs." #req, "quor.fs." #resp, &Proto<req>, &Proto<resp> }

// Not listed, having no messages of their own: FileServerResyncContainerOn-
// FileServerFailProc 38, ModifyVirtualIpProc 92, MirrorRemoveProc 113,
// AddCRLProc 125, ShowCRLProc 126, RLimitGetRequestProc 135,
// RLimitSetRequestProc 136, SplitTokenReleaseProc 181, AlarmRemoveProc 204.
const ProcMessages kCldbProcs[] = {
    QUOR_CLDB_PROC(ContainerCreateProc, ContainerCreateRequest, ContainerCreateResponse),
    QUOR_CLDB_PROC(ContainerAssignProc, ContainerAssignRequest, ContainerAssignResponse),
    QUOR_CLDB_PROC(ContainerRemoveProc, ContainerRemoveRequest, ContainerRemoveResponse),
    QUOR_CLDB_PROC(ContainerLookupProc, ContainerLookupRequest, ContainerLookupResponse),
    QUOR_CLDB_PROC(ContainerRootLookupProc,
                   ContainerRootLookupRequest,
                   ContainerRootLookupResponse),
    QUOR_CLDB_PROC(ContainerUpdateProc, ContainerUpdateRequest, ContainerUpdateResponse),
    QUOR_CLDB_PROC(ContainerCorruptProc, ContainerCorruptRequest, ContainerCorruptResponse),
    QUOR_CLDB_PROC(ContainerOnFileServerFailProc,
                   ContainerOnFileServerFailRequest,
                   ContainerOnFileServerFailResponse),
    QUOR_CLDB_PROC(ContainerLookupForVerificationProc,
                   ContainerLookupForVerificationRequest,
                   ContainerLookupForVerificationResponse),
    QUOR_CLDB_PROC(ContainerChooseCopyProc,
                   ContainerChooseCopyRequest,
                   ContainerChooseCopyResponse),
    QUOR_CLDB_PROC(VolumeCreateProc, VolumeCreateRequest, VolumeCreateResponse),
    QUOR_CLDB_PROC(VolumeRemoveProc, VolumeRemoveRequest, VolumeRemoveResponse),
    QUOR_CLDB_PROC(VolumeUpdateProc, VolumeUpdateRequest, VolumeUpdateResponse),
    QUOR_CLDB_PROC(VolumeMountProc, VolumeMountRequest, VolumeMountResponse),
    QUOR_CLDB_PROC(VolumeUnMountProc, VolumeUnMountRequest, VolumeUnMountResponse),
    QUOR_CLDB_PROC(VolumeLookupProc, VolumeLookupRequest, VolumeLookupResponse),
    QUOR_CLDB_PROC(VolumePropertiesLookupProc,
                   VolumePropertiesLookupRequest,
                   VolumePropertiesLookupResponse),
    QUOR_CLDB_PROC(VolumeListProc, VolumeListRequest, VolumeListResponse),
    QUOR_CLDB_PROC(VolumeContainersMapProc,
                   VolumeContainersMapRequest,
                   VolumeContainersMapResponse),
    QUOR_CLDB_PROC(VolumeMoveProc, VolumeMoveRequest, VolumeMoveResponse),
    QUOR_CLDB_PROC(SnapshotCreateProc, SnapshotCreateRequest, SnapshotCreateResponse),
    QUOR_CLDB_PROC(SnapshotRemoveProc, SnapshotRemoveRequest, SnapshotRemoveResponse),
    QUOR_CLDB_PROC(SnapshotListProc, SnapshotListRequest, SnapshotListResponse),
    QUOR_CLDB_PROC(SnapshotLookupProc, SnapshotLookupRequest, SnapshotLookupResponse),
    QUOR_CLDB_PROC(SnapshotContainersMapProc,
                   SnapshotContainersMapRequest,
                   SnapshotContainersMapResponse),
    QUOR_CLDB_PROC(SnapshotUpdateProc, SnapshotUpdateRequest, SnapshotUpdateResponse),
    QUOR_CLDB_PROC(SnapshotCreateInitProc, SnapshotCreateInitRequest, SnapshotCreateInitResponse),
    QUOR_CLDB_PROC(SnapshotCreateAllocCidsProc,
                   SnapshotCreateAllocCidsRequest,
                   SnapshotCreateAllocCidsResponse),
    QUOR_CLDB_PROC(SnapshotCreateDoneProc, SnapshotCreateDoneRequest, SnapshotCreateDoneResponse),
    QUOR_CLDB_PROC(FileServerRegisterProc, FileServerRegisterRequest, FileServerRegisterResponse),
    QUOR_CLDB_PROC(FileServerUnRegisterProc,
                   FileServerUnRegisterRequest,
                   FileServerUnRegisterResponse),
    QUOR_CLDB_PROC(FileServerHeartbeatProc,
                   FileServerHeartbeatRequest,
                   FileServerHeartbeatResponse),
    QUOR_CLDB_PROC(FileServerContainerReportProc,
                   FileServerContainerReportRequest,
                   FileServerContainerReportResponse),
    QUOR_CLDB_PROC(FileServerCompleteRWListProc,
                   FileServerCompleteRWListRequest,
                   FileServerCompleteRWListResponse),
    QUOR_CLDB_PROC(FileServerSnapshotCidMapsProc,
                   FileServerSnapshotCidMapsRequest,
                   FileServerSnapshotCidMapsResponse),
    QUOR_CLDB_PROC(FileServerContainerOnFileServerFailProc,
                   FileServerContainerOnFileServerFailRequest,
                   FileServerContainerOnFileServerFailResponse),
    QUOR_CLDB_PROC(FileServerUpdateEpochProc,
                   FileServerUpdateEpochRequest,
                   FileServerUpdateEpochResponse),
    QUOR_CLDB_PROC(FileServerListProc, FileServerListRequest, FileServerListResponse),
    QUOR_CLDB_PROC(FileServerRemoveProc, FileServerRemoveRequest, FileServerRemoveResponse),
    QUOR_CLDB_PROC(FileServerActiveContainerReportProc,
                   FileServerActiveContainerReportRequest,
                   FileServerActiveContainerReportResponse),
    QUOR_CLDB_PROC(FileServerMoveProc, FileServerMoveRequest, FileServerMoveResponse),
    QUOR_CLDB_PROC(FileServerMarkMaintenanceProc,
                   FileServerMarkMaintenanceRequest,
                   FileServerMarkMaintenanceResponse),
    QUOR_CLDB_PROC(FileServerLookupProc, FileServerLookupRequest, FileServerLookupResponse),
    QUOR_CLDB_PROC(FileServerAllowIntoClusterProc,
                   FileServerAllowIntoClusterRequest,
                   FileServerAllowIntoClusterResponse),
    QUOR_CLDB_PROC(FileServerModifyProc, FileServerModifyRequest, FileServerModifyResponse),
    QUOR_CLDB_PROC(ClusterInfoProc, ClusterInfoRequest, ClusterInfoResponse),
    QUOR_CLDB_PROC(ClusterTopologyProc, ClusterTopologyRequest, ClusterTopologyResponse),
    QUOR_CLDB_PROC(ChangeLogLevelProc, ChangeLogLevelRequest, ChangeLogLevelResponse),
    QUOR_CLDB_PROC(CLDBConfigProc, CLDBConfigRequest, CLDBConfigResponse),
    QUOR_CLDB_PROC(SchedulePolicyProc, SchedulePolicyProcRequest, SchedulePolicyProcResponse),
    QUOR_CLDB_PROC(DumpInfoProc, DumpInfoRequest, DumpInfoResponse),
    QUOR_CLDB_PROC(AeLookupProc, AeLookupRequest, AeLookupResponse),
    QUOR_CLDB_PROC(AeModifyProc, AeModifyRequest, AeModifyResponse),
    QUOR_CLDB_PROC(SnapshotsPreserveProc, SnapshotsPreserveRequest, SnapshotsPreserveResponse),
    QUOR_CLDB_PROC(AlarmLookupProc, AlarmLookupRequest, AlarmLookupResponse),
    QUOR_CLDB_PROC(AlarmUpdateProc, AlarmUpdateRequest, AlarmUpdateResponse),
    QUOR_CLDB_PROC(AddVirtualIpProc, AddVirtualIpRequest, AddVirtualIpResponse),
    QUOR_CLDB_PROC(RemoveVirtualIpProc, RemoveVirtualIpRequest, RemoveVirtualIpResponse),
    QUOR_CLDB_PROC(ListVirtualIpProc, ListVirtualIpRequest, ListVirtualIpResponse),
    QUOR_CLDB_PROC(ClusterUpgradeProc, ClusterUpgradeRequest, ClusterUpgradeResponse),
    QUOR_CLDB_PROC(VerifyQuorUserUidProc, VerifyQuorUserUidRequest, VerifyQuorUserUidResponse),
    QUOR_CLDB_PROC(SecurityGetAclProc, SecurityGetAclRequest, SecurityGetAclResponse),
    QUOR_CLDB_PROC(SecurityModifyAclProc, SecurityModifyAclRequest, SecurityModifyAclResponse),
    QUOR_CLDB_PROC(IsCLDBMasterProc, isCLDBMasterRequest, isCLDBMasterResponse),
    QUOR_CLDB_PROC(MirrorStartProc, MirrorStartRequest, MirrorStartResponse),
    QUOR_CLDB_PROC(MirrorStopProc, MirrorStopRequest, MirrorStopResponse),
    QUOR_CLDB_PROC(MirrorDumpRestoreUpdateProc,
                   MirrorDumpRestoreUpdateRequest,
                   MirrorDumpRestoreUpdateResponse),
    QUOR_CLDB_PROC(MirrorDumpInitResyncProc,
                   MirrorDumpInitResyncRequest,
                   MirrorDumpInitResyncResponse),
    QUOR_CLDB_PROC(MirrorDumpGetMirrorId,
                   MirrorDumpGetMirrorIdRequest,
                   MirrorDumpGetMirrorIdResponse),
    QUOR_CLDB_PROC(MirrorDumpPermCheckProc,
                   MirrorDumpPermCheckRequest,
                   MirrorDumpPermCheckResponse),
    QUOR_CLDB_PROC(FileServerSnapshotListProc,
                   FileServerSnapshotListRequest,
                   FileServerSnapshotListResponse),
    QUOR_CLDB_PROC(FileServerVolumeListProc,
                   FileServerVolumeListRequest,
                   FileServerVolumeListResponse),
    QUOR_CLDB_PROC(FileServerReadwriteCidMapsProc,
                   FileServerReadwriteCidMapsRequest,
                   FileServerReadwriteCidMapsResponse),
    QUOR_CLDB_PROC(MirrorAddNewContainerList,
                   MirrorAddNewContainerListRequest,
                   MirrorAddNewContainerListResponse),
    QUOR_CLDB_PROC(MirrorGetNewContainerList,
                   MirrorGetNewContainerListRequest,
                   MirrorGetNewContainerListResponse),
    QUOR_CLDB_PROC(DialHomeEnableRequestProc, DialHomeEnableRequest, DialHomeEnableResponse),
    QUOR_CLDB_PROC(DialHomeStatusRequestProc, DialHomeStatusRequest, DialHomeStatusResponse),
    QUOR_CLDB_PROC(DialHomeSuccessfulAckRequestProc,
                   DialHomeSuccessfulAckRequest,
                   DialHomeSuccessfulAckResponse),
    QUOR_CLDB_PROC(DialHomeLastDialedRequestProc,
                   DialHomeLastDialedRequest,
                   DialHomeLastDialedResponse),
    QUOR_CLDB_PROC(ContainerRemoveInvalidReplicaProc,
                   ContainerRemoveInvalidReplicaRequest,
                   ContainerRemoveInvalidReplicaResponse),
    QUOR_CLDB_PROC(ContainerForceMasterProc,
                   ContainerForceMasterRequest,
                   ContainerForceMasterResponse),
    QUOR_CLDB_PROC(ContainerSwitchMasterProc,
                   ContainerSwitchMasterRequest,
                   ContainerSwitchMasterResponse),
    QUOR_CLDB_PROC(ContainerMoveReplicaProc,
                   ContainerMoveReplicaRequest,
                   ContainerMoveReplicaResponse),
    QUOR_CLDB_PROC(ContainerAssignForTabletProc,
                   ContainerAssignForTabletRequest,
                   ContainerAssignForTabletResponse),
    QUOR_CLDB_PROC(MoveVirtualIpProc, MoveVirtualIpRequest, MoveVirtualIpResponse),
    QUOR_CLDB_PROC(TabletInfoProc, TabletInfoRequest, TabletInfoResponse),
    QUOR_CLDB_PROC(BlacklistAddProc, BlacklistAddRequest, BlacklistAddResponse),
    QUOR_CLDB_PROC(BlacklistListProc, BlacklistListRequest, BlacklistListResponse),
    QUOR_CLDB_PROC(GetServerKeyProc, GetServerKeyRequest, GetServerKeyResponse),
    QUOR_CLDB_PROC(GetQuorUserTicket, GetQuorUserTicketReq, GetQuorUserTicketResp),
    QUOR_CLDB_PROC(GetServerTicketProc, GetServerTicketRequest, GetServerTicketResponse),
    QUOR_CLDB_PROC(GetClusterTicketProc, GetClusterTicketReq, GetClusterTicketResp),
    QUOR_CLDB_PROC(AlarmAddProc, AlarmAddRequest, AlarmAddResponse),
    QUOR_CLDB_PROC(AlarmEditProc, AlarmEditRequest, AlarmEditResponse),
    QUOR_CLDB_PROC(AlarmViewProc, AlarmViewRequest, AlarmViewResponse),
    QUOR_CLDB_PROC(VolumeRenameProc, VolumeRenameRequest, VolumeRenameResponse),
    QUOR_CLDB_PROC(VolumePutInGfsckProc, VolumePutInGfsckRequest, VolumePutInGfsckResponse),
    QUOR_CLDB_PROC(VolumeRemoveFromGfsckProc,
                   VolumeRemoveFromGfsckRequest,
                   VolumeRemoveFromGfsckResponse),
    QUOR_CLDB_PROC(VolumeShowMountsProc, VolumeShowMountsRequest, VolumeShowMountsResponse),
};

// Not listed, having no messages of their own: ReaddirplusProc 10,
// KvMultiopProc 33, SnapVolumeDeleteUnconfirmedProc 68, PrintServerInfoProc 70,
// SetSealProc 128, FileClusterScanProc 129. The twins 22/122 and 23/123 share
// the read and write messages, 124 and 125 those of 12 and 2.
const ProcMessages kFsProcs[] = {
    QUOR_FS_PROC(GetattrProc, GetattrRequest, GetattrResponse),
    QUOR_FS_PROC(SetattrProc, SetattrRequest, SetattrResponse),
    QUOR_FS_PROC(PermissionProc, PermissionRequest, PermissionResponse),
    QUOR_FS_PROC(ReadFileProc, ReadFileRequest, ReadFileResponse),
    QUOR_FS_PROC(WriteFileProc, WriteFileRequest, WriteFileResponse),
    QUOR_FS_PROC(GetFidMapProc, GetFidMapRequest, GetFidMapResponse),
    QUOR_FS_PROC(LookupProc, LookupRequest, LookupResponse),
    QUOR_FS_PROC(ReaddirProc, ReaddirRequest, ReaddirResponse),
    QUOR_FS_PROC(CreateProc, CreateRequest, CreateResponse),
    QUOR_FS_PROC(MkdirProc, MkdirRequest, MkdirResponse),
    QUOR_FS_PROC(UnlinkProc, UnlinkRequest, UnlinkResponse),
    QUOR_FS_PROC(RmdirProc, RmdirRequest, RmdirResponse),
    QUOR_FS_PROC(RenameProc, RenameRequest, RenameResponse),
    QUOR_FS_PROC(SymlinkProc, SymlinkRequest, SymlinkResponse),
    QUOR_FS_PROC(ReadlinkProc, ReadlinkRequest, ReadlinkResponse),
    QUOR_FS_PROC(PathWalkProc, PathWalkRequest, PathWalkResponse),
    QUOR_FS_PROC(AllocateFidProc, AllocateFidRequest, AllocateFidResponse),
    QUOR_FS_PROC(GetPathForFidProc, GetPathForFidRequest, GetPathForFidResponse),
    QUOR_FS_PROC(PathWalkPlusProc, PathWalkPlusRequest, PathWalkPlusResponse),
    QUOR_FS_PROC(FileReadProc, ReadFileRequest, ReadFileResponse),
    QUOR_FS_PROC(FileWriteProc, WriteFileRequest, WriteFileResponse),
    QUOR_FS_PROC(SyncFileProc, SyncFileRequest, SyncFileResponse),
    QUOR_FS_PROC(ContainerDeleteProc, ContainerDeleteRequest, ContainerDeleteResponse),
    QUOR_FS_PROC(ContainerCreateProc, ContainerCreateRequest, ContainerCreateResponse),
    QUOR_FS_PROC(ContainerCreateConfirmProc,
                 ContainerCreateConfirmRequest,
                 ContainerCreateConfirmResponse),
    QUOR_FS_PROC(SnapContainerProc, SnapContainerRequest, SnapContainerResponse),
    QUOR_FS_PROC(SnapVolumeProc, SnapVolumeRequest, SnapVolumeResponse),
    QUOR_FS_PROC(SnapVolumeDeleteProc, SnapVolumeDeleteRequest, SnapVolumeDeleteResponse),
    QUOR_FS_PROC(CloneContainerProc, CloneContainerRequest, CloneContainerResponse),
    QUOR_FS_PROC(CreateKvstoreProc, CreateKvstoreRequest, CreateKvstoreResponse),
    QUOR_FS_PROC(KvstoreLookupProc, KvstoreLookupRequest, KvstoreLookupResponse),
    QUOR_FS_PROC(KvstoreScanProc, KvstoreScanRequest, KvstoreScanResponse),
    QUOR_FS_PROC(KvstoreGetKeyProc, KvstoreGetKeyRequest, KvstoreGetKeyResponse),
    QUOR_FS_PROC(KvstoreRangeDeleteProc, KvstoreRangeDeleteRequest, KvstoreRangeDeleteResponse),
    QUOR_FS_PROC(BulkInsertProc, BulkInsertRequest, BulkInsertResponse),
    QUOR_FS_PROC(KvstoreLookupNearProc, KvstoreLookupNearRequest, KvstoreLookupNearResponse),
    QUOR_FS_PROC(CreateDanglingProc, CreateDanglingRequest, CreateDanglingResponse),
    QUOR_FS_PROC(CreateConfirmProc, CreateConfirmRequest, CreateConfirmResponse),
    QUOR_FS_PROC(DeleteDanglingProc, DeleteDanglingRequest, DeleteDanglingResponse),
    QUOR_FS_PROC(DeleteConfirmProc, DeleteConfirmRequest, DeleteConfirmResponse),
    QUOR_FS_PROC(CreateDanglingWithTimeoutProc,
                 CreateDanglingWithTimeoutRequest,
                 CreateDanglingWithTimeoutResponse),
    QUOR_FS_PROC(TestShardProc, TestShardRequest, TestShardResponse),
    QUOR_FS_PROC(TestDnlcProc, TestDnlcRequest, TestDnlcResponse),
    QUOR_FS_PROC(TestCaseProc, TestCaseRequest, TestCaseResponse),
    QUOR_FS_PROC(GetRootProc, GetRootRequest, GetRootResponse),
    QUOR_FS_PROC(ContainerStatProc, ContainerStatRequest, ContainerStatResponse),
    QUOR_FS_PROC(ContainerMapProc, ContainerMapRequest, ContainerMapResponse),
    QUOR_FS_PROC(SnapVolumeV2Proc, SnapVolumeV2Request, SnapVolumeResponse),
    QUOR_FS_PROC(SnapMultiContainerProc, SnapMultiContainerRequest, SnapMultiContainerResponse),
    QUOR_FS_PROC(TracingInfoProc, TracingInfoRequest, TracingInfoResponse),
    QUOR_FS_PROC(SetTraceLevelProc, SetTraceLevelRequest, SetTraceLevelResponse),
    QUOR_FS_PROC(GetContainerStateProc, GetContainerStateRequest, GetContainerStateResponse),
    QUOR_FS_PROC(DumpContainersProc, DumpContainersRequest, DumpContainersResponse),
    QUOR_FS_PROC(SetDebugInfoProc, SetDebugInfoRequest, SetDebugInfoResponse),
    QUOR_FS_PROC(SlabInfoProc, SlabInfoRequest, SlabInfoResponse),
    QUOR_FS_PROC(PunchHoleProc, PunchHoleRequest, PunchHoleResponse),
    QUOR_FS_PROC(TruncateProc, TruncateRequest, TruncateResponse),
    QUOR_FS_PROC(XTruncateProc, XTruncateRequest, XTruncateResponse),
    QUOR_FS_PROC(GrowFileProc, GrowFileRequest, GrowFileResponse),
    QUOR_FS_PROC(SetFmAttrProc, SetFmAttrRequest, SetFmAttrResponse),
    QUOR_FS_PROC(VolMountProc, VolMountRequest, VolMountResponse),
    QUOR_FS_PROC(VolUnmountProc, VolUnmountRequest, VolUnmountResponse),
    QUOR_FS_PROC(VolLinkAddProc, VolLinkAddRequest, VolLinkAddResponse),
    QUOR_FS_PROC(VolLinkRemoveProc, VolLinkRemoveRequest, VolLinkRemoveResponse),
    QUOR_FS_PROC(ContainerGetInodesProc, ContainerGetInodesRequest, ContainerGetInodesResponse),
    QUOR_FS_PROC(ContainerRepairProc, ContainerRepairRequest, ContainerRepairResponse),
    QUOR_FS_PROC(FidMapRepairProc, FidMapRepairRequest, FidMapRepairResponse),
    QUOR_FS_PROC(SnapChainListProc, SnapChainListRequest, SnapChainListResponse),
    QUOR_FS_PROC(MoveDanglingProc, MoveDanglingRequest, MoveDanglingResponse),
    QUOR_FS_PROC(RollForwardProc, RollForwardRequest, RollForwardResponse),
    QUOR_FS_PROC(ContainerSetCentryProc, ContainerSetCentryRequest, ContainerSetCentryResponse),
    QUOR_FS_PROC(KvStoreMultiOpDBProc, KvStoreMultiOpDBRequest, KvStoreMultiOpDBResponse),
    QUOR_FS_PROC(SyncUptoVNProc, SyncUptoVNRequest, SyncUptoVNResponse),
    QUOR_FS_PROC(BulkInsertFinishProc, BulkInsertFinishRequest, BulkInsertFinishResponse),
    QUOR_FS_PROC(AssignForTabletProc, AssignForTabletRequest, AssignForTabletResponse),
    QUOR_FS_PROC(DirConnectProc, DirConnectRequest, DirConnectResponse),
    QUOR_FS_PROC(TabletRangeCheckProc, TabletRangeCheckRequest, TabletRangeCheckResponse),
    QUOR_FS_PROC(DeleteDBStoreProc, DeleteDBStoreRequest, DeleteDBStoreResponse),
    // Messages of the table-server schema, not linked from here.
    {KeyMapScanProc, "KeyMapScanProc", "quor.fs.KeyMapScanRequest",
     "quor.fs.KeyMapScanResponse", nullptr, nullptr},
    QUOR_FS_PROC(SyncFileAndConfirmProc, SyncFileAndConfirmRequest, SyncFileAndConfirmResponse),
    QUOR_FS_PROC(FileReadMCProc, ReadFileRequest, ReadFileResponse),
    QUOR_FS_PROC(FileWriteMCProc, WriteFileRequest, WriteFileResponse),
    QUOR_FS_PROC(MkdirSUProc, MkdirRequest, MkdirResponse),
    QUOR_FS_PROC(SetattrSUProc, SetattrRequest, SetattrResponse),
    QUOR_FS_PROC(AdviseFileProc, AdviseFileRequest, AdviseFileResponse),
    QUOR_FS_PROC(BulkContainerCreateProc, BulkContainerCreateRequest, BulkContainerCreateResponse),
    QUOR_FS_PROC(CreateDevProc, CreateDevRequest, CreateDevResponse),
    QUOR_FS_PROC(VolumeCheckProc, VolumeCheckRequest, VolumeCheckResponse),
    QUOR_FS_PROC(FsNullProc, FsNullProcRequest, FsNullProcResponse),
};

#undef QUOR_CLDB_PROC
#undef QUOR_FS_PROC

// The length is taken from the array itself, so adding or removing a row needs no second edit.
// This works only after the array's definition, where its size is known. The table points at the
// rows and does not copy them, so the array has to have static storage, as it has here. A new row
// must go in at its place by number, not at the end, or the binary search can miss it and its
// neighbours.
const ProcTable kCldbTable = {CldbProgramId, kCldbProcs, std::size(kCldbProcs)};
// Procedure numbers have a meaning only within one program, so the choice of table matters as much
// as the number. For example, 125 is SetattrSUProc here and finds SetattrRequest, while in the
// cluster directory's table the same 125 is AddCRLProc, which has no row, and finds nothing.
const ProcTable kFsTable = {FileServerProgramId, kFsProcs, std::size(kFsProcs)};

// Bit 15 marks local data calls that must not time out; it is no part of the
// procedure number on the wire.
constexpr uint32_t kNoTimeoutBit = 0x8000;

}  // namespace

// The reference is to a constant that lives as long as the process, so callers may keep it, and
// may keep pointers to its rows. As the table is initialised from constants, it can also be used
// by the static initialisers of other code. Each row here is built by the macro, so both
// prototypes are set throughout this table.
const ProcTable& CldbProcTable() { return kCldbTable; }

// Unlike the cluster directory's table, this one has a row with null prototypes, KeyMapScanProc.
// Code that walks the rows itself must test the two function pointers before calling them;
// NewRequestFor and NewResponseFor already do.
const ProcTable& FsProcTable() { return kFsTable; }

// Takes logarithmic time and allocates nothing. Only the rows and their count are read: the
// program id is not compared with anything, so a table of the wrong program gives a wrong row or
// null without any sign of the mistake. Any other table of the same form can be passed too, as
// long as its rows are sorted by number.
const ProcMessages* FindProcMessages(const ProcTable& table, uint32_t proc) {
  // The rows hold plain numbers, so the flag has to go before the search, or a flagged call would
  // find no row. For example, 0x807A, which is 122 with bit 15 set, becomes 0x7A and finds
  // FileReadMCProc. Bits above 15 are kept and count as part of the number. The argument is a
  // copy, so the caller's value keeps its flag.
  proc &= ~kNoTimeoutBit;
  // This is one past the last row, used as a bound and as the sign of no match, and must not be
  // dereferenced. With a size of 0 it equals the start, and the search returns it at once.
  const ProcMessages* end = table.entries + table.size;
  // Finds the first row whose number is not less than the one sought, which may be a larger number
  // and so is not yet a match. The lambda takes the row first and the number second, the order in
  // which std::lower_bound calls it; std::upper_bound would need them the other way round. If two
  // rows had the same number, the first would be returned.
  const ProcMessages* it = std::lower_bound(
      table.entries, end, proc,
      [](const ProcMessages& entry, uint32_t value) { return entry.proc < value; });
  // The end test must come first, because a number above the last row leaves nothing to look at.
  // The second test catches gaps: SetSealProc 128 has no row in the file-server table, so the
  // search stops at the next higher number there, and without this comparison the caller would get
  // the messages of a different procedure.
  if (it == end || it->proc != proc) return nullptr;
  // Points into the table, so it is not to be freed, and two lookups of one number give the same
  // pointer.
  return it;
}

// Each call makes a separate message, so the caller may fill it in or parse into it without
// affecting the table or other callers. Numbers that share messages give the same class: 22 and
// 122 both yield a ReadFileRequest. The static type is only the base class; the concrete type can
// be told from GetTypeName or from the row's requestType.
std::unique_ptr<google::protobuf::MessageLite> NewRequestFor(const ProcTable& table,
                                                             uint32_t proc) {
  // The number is passed on as it came, flag included, since FindProcMessages removes bit 15.
  // Keeping that in one place means the two message functions and a direct lookup agree on which
  // row a number means.
  const ProcMessages* entry = FindProcMessages(table, proc);
  // There are two ways to end up with null: no row at all, or a row whose classes are not linked.
  // For KeyMapScanProc, FindProcMessages still returns a row with both type names, but no message
  // can be made from it. A caller that has to tell the cases apart must do the lookup itself. The
  // row is tested first because the second test reads through it.
  if (entry == nullptr || entry->requestPrototype == nullptr) return nullptr;
  // New is virtual, so calling it on the default instance creates an object of the instance's own
  // class, on the heap and with no field set. It returns a raw pointer that the caller must
  // delete; wrapping it at once leaves no path on which it could leak. Deleting through the base
  // pointer works because MessageLite has a virtual destructor.
  return std::unique_ptr<google::protobuf::MessageLite>(entry->requestPrototype()->New());
}

// Follows the same path as NewRequestFor but uses the row's other column, and neither function
// depends on the other having been called. The response class has to come from the table, not from
// the request's name: SnapVolumeV2Proc has a request of its own but is answered with
// SnapVolumeResponse, the same class that SnapVolumeProc uses. To decode a reply, pass the table
// and number of the call that was sent.
std::unique_ptr<google::protobuf::MessageLite> NewResponseFor(const ProcTable& table,
                                                              uint32_t proc) {
  // The search is repeated here rather than sharing a row with an earlier NewRequestFor call. As
  // the tables do not change, both functions reach the same row for the same table and number.
  const ProcMessages* entry = FindProcMessages(table, proc);
  // Only the response column is tested, so a row that linked just one of its two classes would
  // still produce that one.
  if (entry == nullptr || entry->responsePrototype == nullptr) return nullptr;
  // For example, 0x8016 loses its flag to become 22, finds FileReadProc and gives an empty
  // ReadFileResponse; MkdirSUProc 124 gives a MkdirResponse, as MkdirProc 12 does. The prototype
  // stays with the protobuf runtime, and the caller owns only the new object.
  return std::unique_ptr<google::protobuf::MessageLite>(entry->responsePrototype()->New());
}

}  // namespace fs
}  // namespace quor
