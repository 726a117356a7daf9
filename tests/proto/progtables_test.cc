// The procedure-to-message tables of the cluster directory and file-server
// programs.
#include "fs/proto/progtables.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {
namespace {

// Every entry: sorted and unique numbers that are members of the program's
// enumeration, and prototypes whose generated type names are the tabled ones.
TEST(ProcTables, EntriesAreSortedMembersWithMatchingPrototypes) {
  // What one table is checked against: the program number it must carry and the generated
  // membership function of its procedure enumeration.
  struct Program {
    // A reference, because the lookup below is compared with the address of an entry inside this
    // very table.
    const ProcTable& table;
    uint32_t programId;
    bool (*isMember)(int);
  };
  const Program programs[] = {
      {CldbProcTable(), CldbProgramId, cldb::CLDBProg_IsValid},
      {FsProcTable(), FileServerProgramId, FSProg_IsValid},
  };
  for (const auto& p : programs) {
    EXPECT_EQ(p.table.programId, p.programId);
    // An empty table would pass the loop without checking anything, so the test stops here
    // instead.
    ASSERT_GT(p.table.size, 0u);
    for (size_t i = 0; i < p.table.size; ++i) {
      const ProcMessages& e = p.table.entries[i];
      EXPECT_TRUE(p.isMember(static_cast<int>(e.proc))) << e.procName;
      if (i > 0) {
        // Strictly less rules out duplicates as well as disorder: 22 followed by 22 fails just as
        // 23 followed by 22 does.
        EXPECT_LT(p.table.entries[i - 1].proc, e.proc) << e.procName;
      }
      // Compares addresses, not contents: the lookup has to return the table's own entry for the
      // number, for the first and last entries as well as those between.
      EXPECT_EQ(FindProcMessages(p.table, e.proc), &e) << e.procName;
      // An entry can name its messages without linking their classes, and then there is no
      // prototype to ask for a type name. The response prototype is called below without a check
      // of its own, so an entry must link both messages or neither.
      if (e.requestPrototype == nullptr) continue;
      // GetTypeName returns the full name with its package, such as quor.fs.ReadFileRequest, so an
      // entry whose text is right but whose class is wrong fails here.
      EXPECT_EQ(e.requestPrototype()->GetTypeName(), e.requestType) << e.procName;
      EXPECT_EQ(e.responsePrototype()->GetTypeName(), e.responseType) << e.procName;
    }
  }
}

// One lookup and the message names it must give. The names are full type names, and a null request
// says that the number must have no entry at all, whether or not it belongs to the enumeration.
struct PairCase {
  const ProcTable& table;
  // May carry bit 15, as in 0x8000 | 22 = 32790, which must find the entry of 22.
  uint32_t proc;
  const char* request;   // null: no pair
  const char* response;
};

// Procedure numbers and message names are written out as literals, so a renumbered procedure or a
// changed name shows up here even if the table and the enumeration still agree with each other.
// Twins are listed one by one: 4, 22 and 122 must all give the ReadFile messages. Sharing can also
// be partial: 67 has a request of its own but the same response as 29.
TEST(ProcTables, RuleExceptionsAndUnpairedProcedures) {
  const ProcTable& c = CldbProcTable();
  const ProcTable& f = FsProcTable();
  const PairCase cases[] = {
      // The rule, on the procedures the client sends to the cluster directory.
      {c, 4, "quor.fs.cldb.ContainerLookupRequest", "quor.fs.cldb.ContainerLookupResponse"},
      {c, 5, "quor.fs.cldb.ContainerRootLookupRequest",
       "quor.fs.cldb.ContainerRootLookupResponse"},
      {c, 8, "quor.fs.cldb.ContainerOnFileServerFailRequest",
       "quor.fs.cldb.ContainerOnFileServerFailResponse"},
      {c, 17, "quor.fs.cldb.VolumePropertiesLookupRequest",
       "quor.fs.cldb.VolumePropertiesLookupResponse"},
      {c, 22, "quor.fs.cldb.SnapshotRemoveRequest", "quor.fs.cldb.SnapshotRemoveResponse"},
      {c, 61, "quor.fs.cldb.ClusterInfoRequest", "quor.fs.cldb.ClusterInfoResponse"},
      {c, 190, "quor.fs.cldb.GetServerKeyRequest", "quor.fs.cldb.GetServerKeyResponse"},
      {c, 192, "quor.fs.cldb.GetServerTicketRequest", "quor.fs.cldb.GetServerTicketResponse"},
      // Exceptions.
      {c, 74, "quor.fs.cldb.SchedulePolicyProcRequest", "quor.fs.cldb.SchedulePolicyProcResponse"},
      {c, 103, "quor.fs.cldb.isCLDBMasterRequest", "quor.fs.cldb.isCLDBMasterResponse"},
      {c, 116, "quor.fs.cldb.MirrorDumpGetMirrorIdRequest",
       "quor.fs.cldb.MirrorDumpGetMirrorIdResponse"},
      {c, 140, "quor.fs.cldb.MirrorAddNewContainerListRequest",
       "quor.fs.cldb.MirrorAddNewContainerListResponse"},
      {c, 150, "quor.fs.cldb.DialHomeEnableRequest", "quor.fs.cldb.DialHomeEnableResponse"},
      {c, 154, "quor.fs.cldb.DialHomeLastDialedRequest", "quor.fs.cldb.DialHomeLastDialedResponse"},
      {c, 191, "quor.fs.cldb.GetQuorUserTicketReq", "quor.fs.cldb.GetQuorUserTicketResp"},
      {c, 193, "quor.fs.cldb.GetClusterTicketReq", "quor.fs.cldb.GetClusterTicketResp"},
      // Members without messages of their own, and non-members.
      {c, 38, nullptr, nullptr},
      {c, 92, nullptr, nullptr},
      {c, 135, nullptr, nullptr},
      {c, 204, nullptr, nullptr},
      {c, 27, nullptr, nullptr},
      {c, 0, nullptr, nullptr},
      {c, 225, nullptr, nullptr},
      // File server: the rule, the twins and the other exceptions.
      {f, 1, "quor.fs.GetattrRequest", "quor.fs.GetattrResponse"},
      {f, 4, "quor.fs.ReadFileRequest", "quor.fs.ReadFileResponse"},
      {f, 22, "quor.fs.ReadFileRequest", "quor.fs.ReadFileResponse"},
      {f, 122, "quor.fs.ReadFileRequest", "quor.fs.ReadFileResponse"},
      {f, 5, "quor.fs.WriteFileRequest", "quor.fs.WriteFileResponse"},
      {f, 23, "quor.fs.WriteFileRequest", "quor.fs.WriteFileResponse"},
      {f, 123, "quor.fs.WriteFileRequest", "quor.fs.WriteFileResponse"},
      {f, 12, "quor.fs.MkdirRequest", "quor.fs.MkdirResponse"},
      {f, 124, "quor.fs.MkdirRequest", "quor.fs.MkdirResponse"},
      {f, 2, "quor.fs.SetattrRequest", "quor.fs.SetattrResponse"},
      {f, 125, "quor.fs.SetattrRequest", "quor.fs.SetattrResponse"},
      {f, 29, "quor.fs.SnapVolumeRequest", "quor.fs.SnapVolumeResponse"},
      {f, 67, "quor.fs.SnapVolumeV2Request", "quor.fs.SnapVolumeResponse"},
      {f, 9999, "quor.fs.FsNullProcRequest", "quor.fs.FsNullProcResponse"},
      {f, 112, "quor.fs.KeyMapScanRequest", "quor.fs.KeyMapScanResponse"},
      {f, 104, "quor.fs.DirConnectRequest", "quor.fs.DirConnectResponse"},
      // Bit 15 (local data call) is not part of the number.
      {f, 0x8000 | 22, "quor.fs.ReadFileRequest", "quor.fs.ReadFileResponse"},
      {f, 0x8000 | 123, "quor.fs.WriteFileRequest", "quor.fs.WriteFileResponse"},
      {f, 10, nullptr, nullptr},
      {f, 33, nullptr, nullptr},
      {f, 68, nullptr, nullptr},
      {f, 70, nullptr, nullptr},
      {f, 128, nullptr, nullptr},
      {f, 129, nullptr, nullptr},
      {f, 7, nullptr, nullptr},
      {f, 9998, nullptr, nullptr},
  };
  for (const auto& k : cases) {
    const ProcMessages* e = FindProcMessages(k.table, k.proc);
    // Without a pair, both ways in must answer with null: the lookup finds no entry, and the
    // factory makes no message.
    if (k.request == nullptr) {
      EXPECT_EQ(e, nullptr) << k.table.programId << "/" << k.proc;
      EXPECT_EQ(NewRequestFor(k.table, k.proc), nullptr) << k.proc;
      // Skips the name checks, which would dereference the null entry.
      continue;
    }
    // A fatal check, since the next lines dereference the entry; a missing one ends the whole
    // test, not just this row.
    ASSERT_NE(e, nullptr) << k.table.programId << "/" << k.proc;
    EXPECT_STREQ(e->requestType, k.request) << k.proc;
    EXPECT_STREQ(e->responseType, k.response) << k.proc;
  }
}

// Goes further than the name checks: a message can be made only where the entry has a linked
// prototype, so a procedure that is merely named in the table would fail here.
TEST(ProcTables, EveryProcedureTheClientSendsHasItsMessages) {
  // The 33 file-server numbers the client sends.
  const uint32_t fsSent[] = {1,  2,  6,  9,  11, 12, 13,  14,  15,  16,  17,
                             19, 20, 21, 22, 23, 32, 34,  35,  44,  63,  64,
                             67, 85, 86, 87, 88, 104, 122, 123, 124, 125, 126};
  for (uint32_t proc : fsSent) {
    // The request and the response are made by separate calls and checked separately, so a
    // half-linked entry is reported for the side that is missing.
    auto req = NewRequestFor(FsProcTable(), proc);
    auto resp = NewResponseFor(FsProcTable(), proc);
    // Fatal, because the size check below dereferences the request.
    ASSERT_NE(req, nullptr) << proc;
    ASSERT_NE(resp, nullptr) << proc;
    // A fresh message is empty and owned by the caller.
    EXPECT_EQ(req->ByteSizeLong(), 0u) << proc;
  }
  // The same eight numbers as the rows for the plain naming rule in the test above; there their
  // names are compared, here their messages are created.
  const uint32_t cldbSent[] = {4, 5, 8, 17, 22, 61, 190, 192};
  for (uint32_t proc : cldbSent) {
    EXPECT_NE(NewRequestFor(CldbProcTable(), proc), nullptr) << proc;
    EXPECT_NE(NewResponseFor(CldbProcTable(), proc), nullptr) << proc;
  }
  // The table-server messages of KeyMapScanProc are named but not linked here.
  EXPECT_EQ(NewRequestFor(FsProcTable(), KeyMapScanProc), nullptr);
}

}  // namespace
}  // namespace fs
}  // namespace quor
