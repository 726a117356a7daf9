// Replication program schema: procedure and enum validity, required fields
// (also nested ones), and wire bytes worked out by hand: a tag is (field number
// << 3) | wire type (0 varint, 2 length-delimited), varints carry 7 bits per
// byte, low group first, the high bit set on every byte but the last; a
// negative int32 takes 10 bytes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include <google/protobuf/stubs/logging.h>

#include "fs/proto/protowrap.h"
#include "tests/proto/schemacases.h"
#include "tests/support/bytes.h"

namespace quor {
namespace fs {
namespace {

using testsupport::Bytes;
using testsupport::SpacedHex;

TEST(DbSchemaReplication, EnumValidity) {
  struct Range {
    const char* name;
    bool (*isValid)(int);
    int low, high;  // every value tested from low to high
    std::initializer_list<int> valid;
  };
  const Range ranges[] = {
      {"ReplicationProg", ReplicationProg_IsValid, -1, 60,
       {1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 21, 31, 32, 41, 42, 51, 52, 53, 54, 55}},
      {"ResyncType", ResyncType_IsValid, -1, 5, {1, 2, 3}},
      {"OpType", OpType_IsValid, -1, 4, {1, 2}},
      {"ResyncProgressStatus", ResyncProgressStatus_IsValid, -1, 4, {0, 1, 2}},
      {"DumpRecordType", DumpRecordType_IsValid, -1, 9, {1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& r : ranges) {
    for (int v = r.low; v <= r.high; ++v) {
      bool expected = false;
      for (int ok : r.valid) expected = expected || ok == v;
      EXPECT_EQ(r.isValid(v), expected) << r.name << " " << v;
    }
  }
}

using prototest::ParseCase;
using prototest::Parses;

TEST(DbSchemaReplication, RequiredFieldsAndDroppedEnums) {
  google::protobuf::LogSilencer quiet;  // the refused parses are expected
  // An inode whose mtime (field 13: 0x6a) holds sec 1 but no husec.
  const std::string halfTimeInode = Bytes({0x6a, 0x02, 0x08, 0x01});
  const ParseCase cases[] = {
      // opType 3 is dropped, so the required field is missing.
      {"create VN with opType 3", Bytes({0x08, 0x03}), Parses<CreateVNRequest>, false},
      {"create VN with opType 2", Bytes({0x08, 0x02}),
       [](const std::string& b) {
         CreateVNRequest m;
         return m.ParseFromString(b) && m.optype() == WriteOp;
       },
       true},
      {"commit VN without version", Bytes({0x08, 0x01}), Parses<CommitVNRequest>, false},
      {"commit VN complete", Bytes({0x08, 0x01, 0x10, 0x07}), Parses<CommitVNRequest>, true},
      // resyncType is field 13: 0x68; 0 is no value and reads as the default.
      {"resync type 0", Bytes({0x68, 0x00}),
       [](const std::string& b) {
         DoResyncRequest m;
         return m.ParseFromString(b) && !m.has_resynctype() && m.resynctype() == dumpFileResync;
       },
       true},
      {"undo complete request without status", Bytes({0x10, 0x05}),
       Parses<ResyncUndoDataCompleteRequest>, false},
      {"undo complete request with status", Bytes({0x08, 0x00, 0x10, 0x05}),
       Parses<ResyncUndoDataCompleteRequest>, true},
      {"progress record without status", Bytes({0x08, 0x00, 0x12, 0x02, 0x10, 0x07}),
       Parses<ContainerResyncProgressInfoResponse>, false},
      {"progress record with status", Bytes({0x08, 0x00, 0x12, 0x04, 0x08, 0x01, 0x10, 0x07}),
       [](const std::string& b) {
         ContainerResyncProgressInfoResponse m;
         return m.ParseFromString(b) && m.cntrrecord(0).status() == UndoInProgress &&
                m.cntrrecord(0).srccid() == 7;
       },
       true},
      {"resync end response without status", "", Parses<ResyncEndResponse>, true},
      {"resync response without status", "", Parses<DoResyncResponse>, false},
      {"replace node response without status", "", Parses<FSReplaceNodeResponse>, false},
      // consumeVN is field 34: tag 274 = 0x92 0x02.
      {"operation without header", Bytes({0x92, 0x02, 0x00}), Parses<ReplicationOpRequest>,
       false},
      {"operation with an empty header", Bytes({0x0a, 0x00, 0x92, 0x02, 0x00}),
       Parses<ReplicationOpRequest>, true},
      // opTimeOnPrimary is field 4 of the header (0x22).
      {"header time without husec", Bytes({0x0a, 0x04, 0x22, 0x02, 0x08, 0x01}),
       Parses<ReplicationOpRequest>, false},
      {"header time complete", Bytes({0x0a, 0x06, 0x22, 0x04, 0x08, 0x01, 0x10, 0x02}),
       Parses<ReplicationOpRequest>, true},
      {"batch element without header", Bytes({0x0a, 0x00}), Parses<BulkReplicationOpRequest>,
       false},
      {"record holding a half-set inode time", Bytes({0x1a, 0x04}) + halfTimeInode,
       Parses<ResyncRecord>, false},
      // resyncRecord is field 6 of the data request (0x32).
      {"data request carrying that record", Bytes({0x32, 0x06, 0x1a, 0x04}) + halfTimeInode,
       Parses<ResyncDataRequest>, false},
      {"empty resync record", "",
       [](const std::string& b) {
         ResyncRecord m;
         return m.ParseFromString(b) && m.isorphanlistnew() && !m.hasmoreorphanelements();
       },
       true},
      {"dump record type 8", Bytes({0x08, 0x08}),
       [](const std::string& b) {
         VolumeDumpFileRecord m;
         return m.ParseFromString(b) && !m.has_recordtype() &&
                m.recordtype() == TypeVolumeDumpHeader;
       },
       true},
      {"empty operation reply", "",
       [](const std::string& b) {
         ReplicationOpResponse m;
         return m.ParseFromString(b) && m.status() == 0 && m.failurecause() == NO_FAILURE;
       },
       true},
      {"dump header page size", "",
       [](const std::string& b) {
         GetVolumeDumpHeaderRequest m;
         return m.ParseFromString(b) && m.maxcount() == 100;
       },
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.parse(c.bytes), c.parses) << c.what;
  }
}

struct GoldenCase {
  const char* what;
  std::function<std::string()> build;
  std::string golden;
};

TEST(DbSchemaReplication, GoldenBytes) {
  const GoldenCase cases[] = {
      // Declared 1, 4..8, 2, 3, 9 but written by number: ftype (3) 0x18,
      // verifyOffset (5) 0x28, fname (7) 0x3a.
      {"delete-unconfirmed in number order",
       [] {
         DoDeleteUnconfirmedRequest r;
         r.set_fname("a");
         r.set_verifyoffset(5);
         r.set_ftype(FTDirectory);
         return r.SerializeAsString();
       },
       Bytes({0x18, 0x02, 0x28, 0x05, 0x3a, 0x01, 0x61})},
      // An unsigned status fits in 5 bytes, a negative signed one takes 10.
      {"unsigned status",
       [] {
         VerifyResyncSrcContainerResponse r;
         r.set_status(0xffffffffu);
         return r.SerializeAsString();
       },
       Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0x0f})},
      {"negative signed status",
       [] {
         ResyncEndResponse r;
         r.set_status(-1);
         return r.SerializeAsString();
       },
       Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      // Repeated uint32 lists that are not packed: one key per element.
      {"progress request ids",
       [] {
         ContainerResyncProgressInfoRequest r;
         r.add_cid(1);
         r.add_cid(2);
         r.add_volid(3);
         return r.SerializeAsString();
       },
       Bytes({0x08, 0x01, 0x08, 0x02, 0x10, 0x03})},
      {"inode delete list",
       [] {
         ResyncRecord r;
         r.add_deleteinodelist(4);
         r.add_deleteinodelist(5);
         return r.SerializeAsString();
       },
       Bytes({0x48, 0x04, 0x48, 0x05})},
      // Device numbers: uint32 in InodeMsg (44: 352 = 0xe0 0x02, 45: 0xe8 0x02),
      // int32 in DoCreateRequest (18: 144 = 0x90 0x01, 19: 0x98 0x01).
      {"inode device numbers",
       [] {
         InodeMsg m;
         m.set_major(1);
         m.set_minor(2);
         return m.SerializeAsString();
       },
       Bytes({0xe0, 0x02, 0x01, 0xe8, 0x02, 0x02})},
      {"create device numbers",
       [] {
         DoCreateRequest m;
         m.set_major(-1);
         m.set_minor(2);
         return m.SerializeAsString();
       },
       Bytes({0x90, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x98, 0x01,
              0x02})},
      // The replication schema's own snapshot record: snapId 0x08, snapCid 0x10,
      // inside field 3 of the list (0x1a).
      {"snapshot list",
       [] {
         SnapshotList l;
         l.set_startsnapid(1);
         SnapshotInfo* s = l.add_snapshotinfo();
         s->set_snapid(2);
         s->set_snapcid(3);
         return l.SerializeAsString();
       },
       Bytes({0x08, 0x01, 0x1a, 0x04, 0x08, 0x02, 0x10, 0x03})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpacedHex(c.build()), SpacedHex(c.golden)) << c.what;
  }
  static_assert(!std::is_same<SnapshotInfo, cldb::SnapshotInfo>::value,
                "two different snapshot records");
  EXPECT_EQ(SnapshotInfo().GetTypeName(), "quor.fs.SnapshotInfo");
  EXPECT_EQ(cldb::SnapshotInfo().GetTypeName(), "quor.fs.cldb.SnapshotInfo");
}

}  // namespace
}  // namespace fs
}  // namespace quor
