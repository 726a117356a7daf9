// Enumeration membership at the edges of each enumeration's ranges and gaps.
#include <gtest/gtest.h>

#include <functional>

#include "fs/proto/protowrap.h"

namespace quor {
namespace fs {
namespace {

// Pins down which integers the generated enumerations accept. Each row joins a generated
// membership function with one number and the answer it must give, and a single loop runs them
// all. The numbers sit at the ends of ranges and inside gaps, so a member added, lost or
// renumbered there flips a row. A second test covers file subtypes, where several names stand for
// one number and membership alone cannot tell them apart.
struct EnumCase {
  const char* what;
  // Holds functions for top-level and nested enumerations alike, as each takes an int and returns
  // a bool.
  std::function<bool(int)> isValid;
  // A plain int, because many rows hold a number that no member has.
  int value;
  // The false rows matter as much as the true ones: the parser leaves a field unset when its
  // number is not a member.
  bool valid;
};

// Neighbouring rows fence a member in: FileCompressionType takes 3, refuses 4 and 30, takes 31 and
// refuses 32, so 31 stands alone beyond a gap. FSProg 7 and CLDBProg 27 are gaps too, and the
// procedure tables must have no entry for them.
TEST(SchemaEnums, ValidityAtTheEdges) {
  const EnumCase cases[] = {
      {"FileCompressionType", FileCompressionType_IsValid, 0, true},
      {"FileCompressionType", FileCompressionType_IsValid, 3, true},
      {"FileCompressionType", FileCompressionType_IsValid, 4, false},
      {"FileCompressionType", FileCompressionType_IsValid, 30, false},
      {"FileCompressionType", FileCompressionType_IsValid, 31, true},
      {"FileCompressionType", FileCompressionType_IsValid, 32, false},
      {"ServerKeyType", ServerKeyType_IsValid, 4, true},
      {"ServerKeyType", ServerKeyType_IsValid, 5, false},
      {"ServerKeyType", ServerKeyType_IsValid, -1, false},
      {"SecurityProg", SecurityProg_IsValid, 0, false},
      {"SecurityProg", SecurityProg_IsValid, 1, true},
      {"SecurityProg", SecurityProg_IsValid, 2, false},
      {"QuorProgramId", QuorProgramId_IsValid, 28, true},
      {"QuorProgramId", QuorProgramId_IsValid, 29, false},
      {"QuorProgramId", QuorProgramId_IsValid, 4001, true},
      {"FileSubType", FileSubType_IsValid, 7, true},
      {"FileSubType", FileSubType_IsValid, 8, false},
      {"FileSubType", FileSubType_IsValid, 15, true},
      {"FSProg", FSProg_IsValid, 0, false},
      {"FSProg", FSProg_IsValid, 1, true},
      {"FSProg", FSProg_IsValid, 7, false},
      {"FSProg", FSProg_IsValid, 66, false},
      {"FSProg", FSProg_IsValid, 141, true},
      {"FSProg", FSProg_IsValid, 142, false},
      {"FSProg", FSProg_IsValid, 9998, false},
      {"FSProg", FSProg_IsValid, 9999, true},
      {"AdviseFileType", AdviseFileType_IsValid, 2, false},
      {"AdviseFileType", AdviseFileType_IsValid, 3, true},
      {"AdviseFileType", AdviseFileType_IsValid, 5, false},
      {"CLDBProg", cldb::CLDBProg_IsValid, 26, true},
      {"CLDBProg", cldb::CLDBProg_IsValid, 27, false},
      {"CLDBProg", cldb::CLDBProg_IsValid, 73, false},
      {"CLDBProg", cldb::CLDBProg_IsValid, 224, true},
      {"CLDBProg", cldb::CLDBProg_IsValid, 225, false},
      {"NodeState", cldb::NodeState_IsValid, 7, true},
      {"NodeState", cldb::NodeState_IsValid, 8, false},
      {"NodeState", cldb::NodeState_IsValid, 25, true},
      {"DumpInfoRequest.DumpOp", cldb::DumpInfoRequest_DumpOp_IsValid, 12, false},
      {"DumpInfoRequest.DumpOp", cldb::DumpInfoRequest_DumpOp_IsValid, 13, true},
      {"DumpInfoRequest.DumpOp", cldb::DumpInfoRequest_DumpOp_IsValid, 14, false},
      {"DumpInfoRequest.DumpOp", cldb::DumpInfoRequest_DumpOp_IsValid, 23, true},
      {"RpcAdminProg", RpcAdminProg_IsValid, 3, true},
      {"RpcAdminProg", RpcAdminProg_IsValid, 4, false},
      {"GTraceRequestType", GTraceRequestType_IsValid, 7, true},
      {"GTraceRequestType", GTraceRequestType_IsValid, 8, false},
      {"OrphanEntryOpcode", OrphanEntryOpcode_IsValid, 11, true},
      {"OrphanEntryOpcode", OrphanEntryOpcode_IsValid, 12, false},
      {"clustermetrics.CommandId", clustermetrics::CommandId_IsValid, 0, false},
      {"clustermetrics.CommandId", clustermetrics::CommandId_IsValid, 3, true},
  };
  // The number is printed with the name because several rows share a name.
  for (const auto& c : cases) EXPECT_EQ(c.isValid(c.value), c.valid) << c.what << " " << c.value;
}

// Three groups of file subtypes share the numbers 1 to 7.
TEST(SchemaEnums, FileSubTypeAliasesShareNumbers) {
  // The number 1 has a name in each of the three groups, so a stored subtype does not say by
  // itself which group it came from.
  EXPECT_EQ(FSTRegBucket, 1);
  EXPECT_EQ(FSTKvTable, 1);
  EXPECT_EQ(FSTDevPipe, 1);
  EXPECT_EQ(FSTRegSortedBucket, 5);
  EXPECT_EQ(FSTKvSegMap, 5);
  EXPECT_EQ(FSTDevChar, 4);
  EXPECT_EQ(FSTKvKeyMap, 7);
  // The highest number lies past a gap: the rows above refuse 8 and accept 15.
  EXPECT_EQ(FSTMax, 15);
  AttrMsg a;
  // Set under one group's name and compared under another's: the field keeps only the number, so
  // both names match it.
  a.set_subtype(FSTKvTablet);
  EXPECT_EQ(a.subtype(), FSTRegSpill);
}

}  // namespace
}  // namespace fs
}  // namespace quor
