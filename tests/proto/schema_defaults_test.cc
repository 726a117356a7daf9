// What a receiver reads for fields that are absent on the wire, and which
// replies need their status to parse.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "fs/proto/progtables.h"
#include <google/protobuf/stubs/logging.h>

#include "fs/proto/protowrap.h"
// After the wrapper on purpose: the device-number accessors must survive it.
#include <sys/sysmacros.h>

namespace quor {
namespace fs {
namespace {

// Every message is parsed from empty bytes, so each field read is absent.
template <class T>
T FromNothing() {
  // A new message for each call, so no row can see a value left by another.
  T m;
  // ParseFromString also fails when a required field is missing, so this helper suits only types
  // without one. The check is not fatal because a fatal one needs a function that returns void; a
  // refused parse is reported and the defaults are still returned.
  EXPECT_TRUE(m.ParseFromString(std::string())) << m.GetTypeName();
  return m;
}

// One field and the value it must read when nothing was sent. Everything is compared as text, so
// strings, numbers, booleans and enumeration values fit in one table.
struct DefaultCase {
  const char* what;
  // Returns a string by value: the message is a temporary that dies inside the call, so a
  // reference to its text would dangle.
  std::function<std::string()> actual;
  // Booleans appear as "1" or "0" and enumeration values as their number, not their name.
  std::string expected;
};

TEST(SchemaDefaults, AbsentFieldsReadTheirDefaults) {
  // std::to_string has no overload for booleans or enumerations; both are promoted to an integer
  // first, so true becomes "1". The rows hold this helper by reference, which works because the
  // table does not outlive it.
  auto str = [](auto v) { return std::to_string(v); };
  const DefaultCase cases[] = {
      {"QuorClusterDefaults.clusterRootName",
       [] { return FromNothing<QuorClusterDefaults>().clusterrootname(); }, "quor.cluster.root"},
      {"QuorClusterDefaults.snapContainerMax",
       [&] { return str(FromNothing<QuorClusterDefaults>().snapcontainermax()); }, "2147483600"},
      {"QuorClusterDefaults.mirrorTimeSkewToleranceSec",
       [&] { return str(FromNothing<QuorClusterDefaults>().mirrortimeskewtolerancesec()); },
       "3600"},
      {"IPAddress.syncReplica", [&] { return str(FromNothing<IPAddress>().syncreplica()); }, "1"},
      {"IPAddress.state", [&] { return str(FromNothing<IPAddress>().state()); },
       str(IPAddress::VALID)},
      {"Server.state", [&] { return str(FromNothing<Server>().state()); }, str(Server::VALID)},
      {"SetattrMsg.setServerCtime", [&] { return str(FromNothing<SetattrMsg>().setserverctime()); },
       "1"},
      {"SetattrMsg.canCompress", [&] { return str(FromNothing<SetattrMsg>().cancompress()); }, "1"},
      {"SetattrMsg.setServerMtime", [&] { return str(FromNothing<SetattrMsg>().setservermtime()); },
       "0"},
      {"AttrMsg.type", [&] { return str(FromNothing<AttrMsg>().type()); }, str(FTRegular)},
      {"RpcHeader.version", [&] {
         // The partial parse skips the check for required fields that FromNothing would apply to
         // empty input, so the default can be read whatever else the header demands.
         RpcHeader h;
         h.ParsePartialFromString(std::string());
         return str(h.version());
       },
       "1"},
      {"ContainerLookupRequest.maxContainers",
       [&] { return str(FromNothing<cldb::ContainerLookupRequest>().maxcontainers()); }, "100"},
      {"ContainerOnFileServerFailRequest.version2",
       [&] { return str(FromNothing<cldb::ContainerOnFileServerFailRequest>().version2()); }, "1"},
      {"ContainerInfo.type", [&] { return str(FromNothing<cldb::ContainerInfo>().type()); },
       str(CASCADE)},
      {"ChangeLogLevelRequest.className",
       [] { return FromNothing<cldb::ChangeLogLevelRequest>().classname(); }, "root"},
      {"BlacklistAddRequest.type",
       [&] { return str(FromNothing<cldb::BlacklistAddRequest>().type()); },
       str(cldb::BlacklistAddRequest::USER)},
      {"FileServerRemoveRequest.service",
       [&] { return str(FromNothing<cldb::FileServerRemoveRequest>().service()); },
       str(cldb::SERVICE_ALL)},
      {"WriteFileRequest.writetype", [&] { return str(FromNothing<WriteFileRequest>().writetype()); },
       str(Unstable)},
      {"AdviseFileRequest.type", [&] { return str(FromNothing<AdviseFileRequest>().type()); },
       str(ADVISE_FILE_WILLNEED)},
      {"SnapVolumeV2Request.matchFeatureList",
       [&] { return str(FromNothing<SnapVolumeV2Request>().matchfeaturelist()); }, "1"},
      // Not the enumeration's first value, unlike every other enum default.
      {"DeleteAsyncEntry.flags", [&] { return str(FromNothing<DeleteAsyncEntry>().flags()); },
       str(DeleteTypeMe)},
      {"Filter.fieldOp", [&] { return str(FromNothing<Filter>().fieldop()); }, str(EqualTo)},
      {"Filter.filterOp", [&] { return str(FromNothing<Filter>().filterop()); }, str(AND)},
      {"OrphanEntryDesc.opcode", [&] { return str(FromNothing<OrphanEntryDesc>().opcode()); },
       str(DataTreeDeleteOp)},
      {"GTraceRequest.reqType", [&] { return str(FromNothing<GTraceRequest>().reqtype()); },
       str(dump)},
      {"ExecuteCommandRequest.commandId",
       [&] { return str(FromNothing<clustermetrics::ExecuteCommandRequest>().commandid()); },
       str(clustermetrics::DISK_ADD)},
      {"TicketDescriptor.keyType", [&] { return str(FromNothing<TicketDescriptor>().keytype()); },
       str(CldbKey)},
  };
  // The parsing happens here, when each row's function is called, not while the table is built.
  for (const auto& c : cases) EXPECT_EQ(c.actual(), c.expected) << c.what;
}

// Generated-name traps: `mutable` becomes mutable_(), and major()/minor()
// must still compile with <sys/sysmacros.h> included after the wrapper.
TEST(SchemaDefaults, RenamedAndMacroCollidingAccessorsWork) {
  // `mutable` is a C++ keyword, so the generated code adds an underscore to the field's accessors,
  // the setter included.
  cldb::CLDBConfig config;
  config.set_mutable_(true);
  cldb::CLDBConfig back;
  // Going through bytes shows that the renamed accessors reach the real field: the value must come
  // out of a second message, not the one it was set on.
  ASSERT_TRUE(back.ParseFromString(config.SerializeAsString()));
  // Presence is checked apart from the value, so a default of true could not pass for a value that
  // was sent.
  EXPECT_TRUE(back.has_mutable_());
  EXPECT_TRUE(back.mutable_());

  // glibc defines major and minor as function-like macros, which would rewrite any later use of
  // those names followed by a parenthesis.
  AttrMsg attr;
  attr.set_major(8);
  attr.set_minor(1);
  AttrMsg attrBack;
  ASSERT_TRUE(attrBack.ParseFromString(attr.SerializeAsString()));
  // The getters are where the macros would strike. set_major and set_minor are different tokens to
  // the preprocessor and are never replaced.
  EXPECT_EQ(attrBack.major(), 8);
  EXPECT_EQ(attrBack.minor(), 1);
}

// A reply whose status is required must not parse without it; one whose status
// is optional parses and reads 0, i.e. success.
struct StatusCase {
  const char* what;
  // True when the schema labels status as required, so that empty input must be refused.
  bool required;
  // Returns whether the bytes parsed and stores the status through the pointer in either case;
  // after a refused parse the stored number carries no meaning.
  std::function<bool(const std::string&, long long*)> parse;
};

template <class T>
StatusCase Status(const char* what, bool required) {
  // The reply type is fixed by the template argument and nothing but that differs between rows.
  // Wrapping it in a function lets unrelated message classes, which share no base with a status()
  // method, sit in one table.
  return {what, required, [](const std::string& bytes, long long* status) {
            T m;
            bool ok = m.ParseFromString(bytes);
            *status = static_cast<long long>(m.status());
            return ok;
          }};
}

// Each reply is parsed from three inputs: nothing, status 0 and status 22. The first shows the
// label, the other two show that the number arrives. The bytes are fixed, so a row must be a reply
// with status in field 1; cldb::FileServerListResponse, which keeps it in field 3, would not fit.
TEST(SchemaStatus, RequiredStatusGatesParsing) {
  google::protobuf::LogSilencer quiet;  // the refused parses are expected
  const StatusCase cases[] = {
      Status<GetattrResponse>("GetattrResponse", true),
      Status<ReadFileResponse>("ReadFileResponse", true),
      Status<WriteFileResponse>("WriteFileResponse", true),
      Status<PathWalkPlusResponse>("PathWalkPlusResponse", true),
      Status<CreateResponse>("CreateResponse", true),
      Status<AdviseFileResponse>("AdviseFileResponse", false),
      Status<DirConnectResponse>("DirConnectResponse", false),
      Status<ScanFileClustersResponse>("ScanFileClustersResponse", false),
      Status<FsNullProcResponse>("FsNullProcResponse", false),
      Status<cldb::BlacklistListResponse>("BlacklistListResponse", true),
      Status<cldb::SecurityGetAclResponse>("SecurityGetAclResponse", true),
      Status<cldb::FSReconnectToResponse>("FSReconnectToResponse", true),
      Status<cldb::ContainerLookupResponse>("ContainerLookupResponse", false),
      Status<cldb::GetServerKeyResponse>("GetServerKeyResponse", false),
      Status<cldb::ClusterInfoResponse>("ClusterInfoResponse", false),
      Status<cldb::FileServerRemoveResponse>("FileServerRemoveResponse", false),
      Status<AuthenticationResp>("AuthenticationResp", false),
      Status<RpcTraceResponse>("RpcTraceResponse", false),
  };
  // Field 1, varint 0 and varint 22: "08 00" and "08 16".
  const std::string statusZero("\x08\x00", 2);
  // The tag 08 is field 1 << 3 with wire type 0, and 0x16 = 22. The length is passed as for the
  // value above, where a plain C string would end at the zero byte and lose it.
  const std::string status22("\x08\x16", 2);
  for (const auto& c : cases) {
    // No row expects -1, so a 0 seen below was really stored by the parse function and is not the
    // starting value.
    long long status = -1;
    EXPECT_EQ(c.parse(std::string(), &status), !c.required) << c.what;
    // Only an optional status is looked at here, since the parse of a required one has just been
    // refused.
    if (!c.required) {
      EXPECT_EQ(status, 0) << c.what;
    }
    // An explicit 0 satisfies a required field: the parser asks whether the field was sent, not
    // whether it differs from its default.
    EXPECT_TRUE(c.parse(statusZero, &status)) << c.what;
    EXPECT_EQ(status, 0) << c.what;
    EXPECT_TRUE(c.parse(status22, &status)) << c.what;
    EXPECT_EQ(status, 22) << c.what;
  }
}

// The same over every response the two procedure tables name: apart from
// status no reply has a required field of its own, so an empty reply parses
// exactly when status is optional.
TEST(SchemaStatus, EveryTabledReplyMatchesItsStatusLabel) {
  google::protobuf::LogSilencer quiet;  // the refused parses are expected
  // For the file server required is the rule, so this set holds the exceptions. A reply missing
  // from it is expected to refuse empty input, which means a new one with an optional status has
  // to be added here.
  const std::set<std::string> fsOptional = {
      "quor.fs.AdviseFileResponse",         "quor.fs.AssignForTabletResponse",
      "quor.fs.ContainerMapResponse",       "quor.fs.DeleteDBStoreResponse",
      "quor.fs.DirConnectResponse",         "quor.fs.FsNullProcResponse",
      "quor.fs.ScanFileClustersResponse",   "quor.fs.SetDebugInfoResponse",
      "quor.fs.SnapMultiContainerResponse", "quor.fs.SnapOneResponse",
      "quor.fs.TabletRangeCheckResponse",   "quor.fs.TestCaseResponse",
      "quor.fs.TestDnlcResponse",           "quor.fs.VolumeCheckResponse",
  };
  // The reverse of the set above: in the cluster directory optional is the rule, and these are the
  // replies that refuse empty input.
  const std::set<std::string> cldbRequired = {
      "quor.fs.cldb.BlacklistAddResponse",
      "quor.fs.cldb.BlacklistListResponse",
      "quor.fs.cldb.FSReconnectToResponse",
      "quor.fs.cldb.FileServerCompleteRWListResponse",
      "quor.fs.cldb.FileServerContainerReportResponse",
      "quor.fs.cldb.FileServerModifyResponse",
      "quor.fs.cldb.FileServerReadwriteCidMapsResponse",
      "quor.fs.cldb.FileServerSnapshotCidMapsResponse",
      "quor.fs.cldb.FileServerSnapshotListResponse",
      "quor.fs.cldb.FileServerVolumeListResponse",
      "quor.fs.cldb.SecurityGetAclResponse",
      "quor.fs.cldb.SecurityModifyAclResponse",
  };
  // A table together with the rule that tells, from a reply's full type name, whether its status
  // is required.
  struct Program {
    const ProcTable& table;
    std::function<bool(const std::string&)> statusRequired;
  };
  // The two rules hold the sets by reference, so the sets have to be declared first.
  // quor.fs.GetattrResponse is not among the optional ones, so its status counts as required and
  // an empty reply must fail.
  const Program programs[] = {
      {FsProcTable(), [&](const std::string& n) { return fsOptional.count(n) == 0; }},
      {CldbProcTable(), [&](const std::string& n) { return cldbRequired.count(n) != 0; }},
  };
  for (const auto& p : programs) {
    for (size_t i = 0; i < p.table.size; ++i) {
      const ProcMessages& e = p.table.entries[i];
      // An entry with no linked response has nothing to create a reply from, so its label goes
      // unchecked.
      if (e.responsePrototype == nullptr) continue;
      // The prototype is shared and must stay empty, so the parse goes into a new message of the
      // same class. New() hands over ownership, which the pointer takes.
      std::unique_ptr<google::protobuf::MessageLite> reply(e.responsePrototype()->New());
      // Numbers that share a response, such as 22 and 122, repeat the same check. The procedure
      // name in the output tells which entry was being read.
      EXPECT_EQ(reply->ParseFromString(std::string()), !p.statusRequired(e.responseType))
          << e.procName << " " << e.responseType;
    }
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
