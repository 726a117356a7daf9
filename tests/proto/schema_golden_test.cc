// Wire bytes of a few records, worked out by hand from field numbers and
// types: a tag is (field number << 3) | wire type (0 varint, 2 length-
// delimited, 5 fixed32), varints carry 7 bits per byte, low group first, with
// the high bit set on every byte but the last.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "fs/proto/protowrap.h"
#include "tests/support/bytes.h"

namespace quor {
namespace fs {
namespace {

using testsupport::Bytes;
using testsupport::SpacedHex;

struct GoldenCase {
  const char* what;
  std::function<std::string()> serialize;
  // Parses the golden bytes and re-checks the values (true when they match).
  std::function<bool(const std::string&)> parseBack;
  std::string golden;
};

TEST(SchemaGolden, SerializedBytesMatchHandEncoding) {
  const GoldenCase cases[] = {
      // FidMsg{cid 2049, cinum 16, uniq 2}:
      //   08 | 2049 = 0b1_0000_0000001 -> 81 10 ; 10 | 10 ; 18 | 02
      {"FidMsg",
       [] {
         FidMsg f;
         f.set_cid(2049);
         f.set_cinum(16);
         f.set_uniq(2);
         return f.SerializeAsString();
       },
       [](const std::string& b) {
         FidMsg f;
         return f.ParseFromString(b) && f.cid() == 2049 && f.cinum() == 16 && f.uniq() == 2;
       },
       Bytes({0x08, 0x81, 0x10, 0x10, 0x10, 0x18, 0x02})},
      // RpcHeader of a file read request:
      //   08 01                 version 1
      //   15 04 03 02 01        epoch, fixed32 0x01020304 little-endian
      //   1d 16 00 1c 00        program_proc (28 << 16 | 22) = 0x001c0016
      //   20 01                 sequence 1
      //   28 07                 callid 7
      //   30 01                 request true
      //   38 9c 2c              port 5660 = 0x161c -> 0x1c|0x80, 0x161c >> 7 = 0x2c
      //   50 81 80 80 50        ipaddr 10.0.0.1 = 0x0a000001 = 167772161:
      //                         7-bit groups from the low end 1, 0, 0, 0x50
      //   58 01                 doNotTimeout true (field 11)
      //   60 03                 connid 3 (field 12)
      {"RpcHeader",
       [] {
         RpcHeader h;
         h.set_version(1);
         h.set_epoch(0x01020304);
         h.set_program_proc((FileServerProgramId << 16) | FileReadProc);
         h.set_sequence(1);
         h.set_callid(7);
         h.set_request(true);
         h.set_port(5660);
         h.add_ipaddr(0x0a000001);
         h.set_donottimeout(true);
         h.set_connid(3);
         return h.SerializeAsString();
       },
       [](const std::string& b) {
         RpcHeader h;
         return h.ParseFromString(b) && h.program_proc() == 0x001c0016u && h.ipaddr_size() == 1 &&
                h.ipaddr(0) == 0x0a000001u && h.donottimeout() && h.connid() == 3;
       },
       Bytes({0x08, 0x01, 0x15, 0x04, 0x03, 0x02, 0x01, 0x1d, 0x16, 0x00, 0x1c, 0x00,
              0x20, 0x01, 0x28, 0x07, 0x30, 0x01, 0x38, 0x9c, 0x2c, 0x50, 0x81, 0x80,
              0x80, 0x50, 0x58, 0x01, 0x60, 0x03})},
      // CredentialsMsg{uid 5000, gids [0, 1000], userName "bob"}; gids is not
      // packed, so each element has its own tag 10:
      //   08 88 27              5000 = 0x1388 -> 0x08|0x80, 0x1388 >> 7 = 0x27
      //   10 00 10 e8 07        1000 = 0x3e8 -> 0x68|0x80, 0x07
      //   22 03 62 6f 62        field 4, length 3, "bob"
      {"CredentialsMsg",
       [] {
         CredentialsMsg c;
         c.set_uid(5000);
         c.add_gids(0);
         c.add_gids(1000);
         c.set_username("bob");
         return c.SerializeAsString();
       },
       [](const std::string& b) {
         CredentialsMsg c;
         return c.ParseFromString(b) && c.uid() == 5000 && c.gids_size() == 2 &&
                c.gids(1) == 1000 && c.username() == "bob";
       },
       Bytes({0x08, 0x88, 0x27, 0x10, 0x00, 0x10, 0xe8, 0x07, 0x22, 0x03, 0x62, 0x6f, 0x62})},
      // DbNodeStats{durations [10, 60, 300], putsCount [1]}: packed lists are one
      // length-delimited field each:
      //   0a 04 0a 3c ac 02     field 1, 4 bytes: 10, 60, 300 = 0x12c -> 0xac 0x02
      //   12 01 01              field 2, 1 byte: 1
      {"DbNodeStats (packed)",
       [] {
         cldb::DbNodeStats s;
         s.add_durations(10);
         s.add_durations(60);
         s.add_durations(300);
         s.add_putscount(1);
         return s.SerializeAsString();
       },
       [](const std::string& b) {
         cldb::DbNodeStats s;
         return s.ParseFromString(b) && s.durations_size() == 3 && s.durations(2) == 300 &&
                s.putscount_size() == 1;
       },
       Bytes({0x0a, 0x04, 0x0a, 0x3c, 0xac, 0x02, 0x12, 0x01, 0x01})},
      // AttrMsg{mtime {sec 1, husec 2}, major 8, minor 1}:
      //   72 04 08 01 10 02     field 14 (14 << 3 | 2 = 0x72), 4 bytes
      //   e8 01 08              field 29: 29 << 3 = 232 -> 0xe8 0x01
      //   f0 01 01              field 30: 30 << 3 = 240 -> 0xf0 0x01
      // `type` has a default but was not set, so it is not written.
      {"AttrMsg",
       [] {
         AttrMsg a;
         a.mutable_mtime()->set_sec(1);
         a.mutable_mtime()->set_husec(2);
         a.set_major(8);
         a.set_minor(1);
         return a.SerializeAsString();
       },
       [](const std::string& b) {
         AttrMsg a;
         return a.ParseFromString(b) && a.mtime().husec() == 2 && a.major() == 8 &&
                a.minor() == 1 && !a.has_type();
       },
       Bytes({0x72, 0x04, 0x08, 0x01, 0x10, 0x02, 0xe8, 0x01, 0x08, 0xf0, 0x01, 0x01})},
      // FieldVal.valSignedInteger32 is a uint32 field: -1 travels as
      // 0xffffffff, five varint bytes (an int32 field would take ten).
      //   18 ff ff ff ff 0f
      {"FieldVal.valSignedInteger32",
       [] {
         FieldVal v;
         v.set_valsignedinteger32(static_cast<uint32_t>(-1));
         return v.SerializeAsString();
       },
       [](const std::string& b) {
         FieldVal v;
         return v.ParseFromString(b) && v.valsignedinteger32() == 0xffffffffu;
       },
       Bytes({0x18, 0xff, 0xff, 0xff, 0xff, 0x0f})},
      // RpcTraceRequest.level is int32: -1 is sign-extended to 64 bits, ten bytes.
      //   08 ff ff ff ff ff ff ff ff ff 01
      {"RpcTraceRequest level -1",
       [] {
         RpcTraceRequest r;
         r.set_level(-1);
         return r.SerializeAsString();
       },
       [](const std::string& b) {
         RpcTraceRequest r;
         return r.ParseFromString(b) && r.level() == -1;
       },
       Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      // FileServerListResponse keeps status in field 3, after the heartbeat
      // interval in field 1:
      //   08 e8 07              heartbeatIntervalMillis 1000
      //   18 05                 status 5 (field 3)
      {"FileServerListResponse",
       [] {
         cldb::FileServerListResponse r;
         r.set_heartbeatintervalmillis(1000);
         r.set_status(5);
         return r.SerializeAsString();
       },
       [](const std::string& b) {
         cldb::FileServerListResponse r;
         return r.ParseFromString(b) && r.status() == 5 && r.heartbeatintervalmillis() == 1000;
       },
       Bytes({0x08, 0xe8, 0x07, 0x18, 0x05})},
      // ContainerLookupRequest{containerId [2049], creds {uid 0}}: creds is field 3.
      //   08 81 10              containerId (repeated int32, not packed)
      //   1a 02 08 00           field 3, 2 bytes: uid 0
      {"ContainerLookupRequest",
       [] {
         cldb::ContainerLookupRequest r;
         r.add_containerid(2049);
         r.mutable_creds()->set_uid(0);
         return r.SerializeAsString();
       },
       [](const std::string& b) {
         cldb::ContainerLookupRequest r;
         return r.ParseFromString(b) && r.containerid_size() == 1 && r.has_creds() &&
                !r.has_maxcontainers() && r.maxcontainers() == 100;
       },
       Bytes({0x08, 0x81, 0x10, 0x1a, 0x02, 0x08, 0x00})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpacedHex(c.serialize()), SpacedHex(c.golden)) << c.what;
    EXPECT_TRUE(c.parseBack(c.golden)) << c.what;
  }
}

// Bytes from a peer that break the schema's rules.
TEST(SchemaGolden, IncompleteOrOutOfRangeInput) {
  google::protobuf::LogSilencer quiet;  // the refused parses are expected
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> parses;
    std::string bytes;
    bool expectParse;
  };
  const Case cases[] = {
      // AttrMsg.mtime {sec 1} without the required husec: 72 02 08 01.
      {"AttrMsg mtime without husec",
       [](const std::string& b) { return AttrMsg().ParseFromString(b); },
       Bytes({0x72, 0x02, 0x08, 0x01}), false},
      // AccessControlList{acl [{allow 1}]}: the entry lacks its principal.
      //   0a 02 10 01
      {"AclEntry without principal",
       [](const std::string& b) { return AccessControlList().ParseFromString(b); },
       Bytes({0x0a, 0x02, 0x10, 0x01}), false},
      // The same entry with principal {princId 7}: 0a 06 | 0a 02 08 07 | 10 01.
      {"AclEntry with principal",
       [](const std::string& b) { return AccessControlList().ParseFromString(b); },
       Bytes({0x0a, 0x06, 0x0a, 0x02, 0x08, 0x07, 0x10, 0x01}), true},
      // Limiter{start 0} without limit: 08 00.
      {"Limiter without limit", [](const std::string& b) { return Limiter().ParseFromString(b); },
       Bytes({0x08, 0x00}), false},
      // A request that holds such a limiter fails as a whole:
      // VolumeListRequest.limiter is field 5, 5 << 3 | 2 = 0x2a: 2a 02 08 00.
      {"VolumeListRequest with incomplete limiter",
       [](const std::string& b) { return cldb::VolumeListRequest().ParseFromString(b); },
       Bytes({0x2a, 0x02, 0x08, 0x00}), false},
      // The same with limit 10 added (10 0a): 2a 04 08 00 10 0a.
      {"VolumeListRequest with complete limiter",
       [](const std::string& b) { return cldb::VolumeListRequest().ParseFromString(b); },
       Bytes({0x2a, 0x04, 0x08, 0x00, 0x10, 0x0a}), true},
      // FileServerCommand without its required work: empty.
      {"FileServerCommand without work",
       [](const std::string& b) { return cldb::FileServerCommand().ParseFromString(b); },
       std::string(), false},
      // ... and with work NO_WORK (1): 08 01.
      {"FileServerCommand with work",
       [](const std::string& b) { return cldb::FileServerCommand().ParseFromString(b); },
       Bytes({0x08, 0x01}), true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parses(c.bytes), c.expectParse) << c.what;
}

// Enumeration values outside the enumeration are dropped by the parser: the
// field reads absent, as its default.
TEST(SchemaGolden, UnknownEnumValuesReadAsAbsent) {
  // TicketDescriptor{keyType 5}: 08 05 (ServerKeyType ends at 4).
  TicketDescriptor t;
  ASSERT_TRUE(t.ParseFromString(Bytes({0x08, 0x05})));
  EXPECT_FALSE(t.has_keytype());
  EXPECT_EQ(t.keytype(), CldbKey);
  // ... while 4 is a member: 08 04.
  ASSERT_TRUE(t.ParseFromString(Bytes({0x08, 0x04})));
  EXPECT_EQ(t.keytype(), ServerKeyTypeMax);

  // AdviseFileRequest{type 1}: field 2, 10 01 (AdviseFileType has only 3, 4).
  AdviseFileRequest a;
  ASSERT_TRUE(a.ParseFromString(Bytes({0x10, 0x01})));
  EXPECT_FALSE(a.has_type());
  EXPECT_EQ(a.type(), ADVISE_FILE_WILLNEED);
  ASSERT_TRUE(a.ParseFromString(Bytes({0x10, 0x04})));
  EXPECT_EQ(a.type(), ADVISE_FILE_DONTNEED);
}

}  // namespace
}  // namespace fs
}  // namespace quor
