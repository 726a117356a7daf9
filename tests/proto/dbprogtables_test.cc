// The procedure-to-message tables of the table-server and replication programs.
#include "fs/proto/dbprogtables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {
namespace {

// Every entry: sorted, unique members of the program's enumeration whose
// prototypes carry the tabled type names; every member is listed except the
// ones without messages of their own.
TEST(DbProcTables, EntriesCoverTheEnumerationsWithMatchingPrototypes) {
  struct Program {
    // The table comes from the code under test, while the three values after it are the
    // independent expectations it is held against.
    const ProcTable& table;
    uint32_t programId;
    bool (*isMember)(int);
    // Procedure numbers for which the lookup must return null even when isMember accepts them.
    std::set<uint32_t> unlisted;
  };
  const Program programs[] = {
      {DbProcTable(), DBServerProgramId, DBProg_IsValid, {TedEventProc}},
      {ReplicationProcTable(),
       ReplicationServerProgramId,
       ReplicationProg_IsValid,
       {SendOpProc, BulkSendOpProc, SendOpAliasProc}},
  };
  for (const auto& p : programs) {
    EXPECT_EQ(p.table.programId, p.programId);
    for (size_t i = 0; i < p.table.size; ++i) {
      const ProcMessages& e = p.table.entries[i];
      EXPECT_TRUE(p.isMember(static_cast<int>(e.proc))) << e.procName;
      if (i > 0) {
        // Strictly less, so a repeated number fails as well as a misplaced one; the guard on i
        // keeps the unsigned i - 1 from wrapping at the first entry.
        EXPECT_LT(p.table.entries[i - 1].proc, e.proc) << e.procName;
      }
      // The next checks call through both pointers, so a null one has to end the test here, which
      // also leaves later entries and programs unchecked.
      ASSERT_NE(e.requestPrototype, nullptr) << e.procName;
      ASSERT_NE(e.responsePrototype, nullptr) << e.procName;
      EXPECT_EQ(e.requestPrototype()->GetTypeName(), e.requestType) << e.procName;
      EXPECT_EQ(e.responsePrototype()->GetTypeName(), e.responseType) << e.procName;
    }
    // Walks numbers rather than entries, which finds what the loop above cannot: a member that the
    // table lacks. A procedure added to the enumeration below 256 fails here until it gets an
    // entry or joins unlisted.
    for (uint32_t proc = 0; proc < 256; ++proc) {
      const bool listed = p.isMember(static_cast<int>(proc)) && p.unlisted.count(proc) == 0;
      EXPECT_EQ(FindProcMessages(p.table, proc) != nullptr, listed) << proc;
    }
  }
}

// The test above compares type names with prototypes from the same entry, so a wrong message named
// consistently would pass it. Here the expected names are written out by hand.
TEST(DbProcTables, PairsAndTheirExceptions) {
  struct PairCase {
    const ProcTable& table;
    uint32_t proc;
    const char* request;  // null: no pair
    const char* response;
  };
  const ProcTable& db = DbProcTable();
  const ProcTable& repl = ReplicationProcTable();
  // In the replication program 5 is a gap in the enumeration and 56 lies just past its highest
  // member, 55, so both must find nothing.
  const PairCase cases[] = {
      {db, PutProc, "quor.fs.PutRequest", "quor.fs.PutResponse"},
      {db, ScanProc, "quor.fs.ScanRequest", "quor.fs.ScanResponse"},
      {db, GetProc, "quor.fs.GetRequest", "quor.fs.GetResponse"},
      {db, ColumnFamilyScanProc, "quor.fs.ColumnFamilyScanRequest",
       "quor.fs.ColumnFamilyScanResponse"},
      {db, DBRolesCacheProc, "quor.fs.DBRolesCacheRequest", "quor.fs.DBRolesCacheResponse"},
      {db, ImportBucketProc, "quor.fs.ImportBucketRequest", "quor.fs.ImportBucketResponse"},
      {db, TedEventProc, nullptr, nullptr},
      {db, 8, nullptr, nullptr},
      // The bit that marks local calls without time-out is no part of the number.
      {db, 0x8000 | GetProc, "quor.fs.GetRequest", "quor.fs.GetResponse"},
      {repl, FSReplaceNodeProc, "quor.fs.FSReplaceNodeRequest", "quor.fs.FSReplaceNodeResponse"},
      {repl, ContainerResyncProgressInfoProc, "quor.fs.ContainerResyncProgressInfoRequest",
       "quor.fs.ContainerResyncProgressInfoResponse"},
      // Names that do not follow the stem rule.
      {repl, ResyncGetVersionInfo, "quor.fs.GetVersionInfoRequest",
       "quor.fs.GetVersionInfoResponse"},
      {repl, GetVolumeDumpHeader, "quor.fs.GetVolumeDumpHeaderRequest",
       "quor.fs.GetVolumeDumpHeaderResponse"},
      {repl, FSFirstWrite, "quor.fs.FirstWriteRequest", "quor.fs.FirstWriteResponse"},
      {repl, FSReconnectToProc, "quor.fs.cldb.FSReconnectToRequest",
       "quor.fs.cldb.FSReconnectToResponse"},
      {repl, SendOpProc, nullptr, nullptr},
      {repl, BulkSendOpProc, nullptr, nullptr},
      {repl, SendOpAliasProc, nullptr, nullptr},
      {repl, 5, nullptr, nullptr},
      {repl, 56, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const ProcMessages* e = FindProcMessages(c.table, c.proc);
    auto req = NewRequestFor(c.table, c.proc);
    auto resp = NewResponseFor(c.table, c.proc);
    // Only request is looked at, so a case must set both names or leave both null.
    if (c.request == nullptr) {
      EXPECT_EQ(e, nullptr) << c.proc;
      EXPECT_EQ(req, nullptr) << c.proc;
      EXPECT_EQ(resp, nullptr) << c.proc;
      // Leaves before e, req and resp are dereferenced, as all three are expected to be null here.
      continue;
    }
    ASSERT_NE(e, nullptr) << c.proc;
    // Compares the characters; a plain equality check on C strings would compare addresses.
    EXPECT_STREQ(e->requestType, c.request);
    EXPECT_STREQ(e->responseType, c.response);
    ASSERT_NE(req, nullptr) << c.proc;
    ASSERT_NE(resp, nullptr) << c.proc;
    EXPECT_EQ(req->GetTypeName(), c.request);
    EXPECT_EQ(resp->GetTypeName(), c.response);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
