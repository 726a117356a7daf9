// Wire bytes of the trace program's request and response, worked out by
// hand from the field numbers and types of the schema.
#include <gtest/gtest.h>

#include <string>

#include "fs/proto/common.pb.h"
#include "fs/proto/gtrace.pb.h"

namespace quor {
namespace fs {
namespace {

TEST(GTraceSchemaTest, RequestGoldenBytes) {
  GTraceRequest req;
  req.set_reqtype(setLevel);
  req.set_module("Client");
  req.set_level("DEBUG");
  req.set_mode("1");
  req.set_size(2048);
  const std::string want = std::string(
      "\x08\x04"                    // 1 reqType varint: setLevel 4
      "\x12\x06" "Client"           // 2 module, length 6
      "\x1a\x05" "DEBUG"            // 3 level, length 5
      "\x22\x01" "1"                // 4 mode, length 1
      "\x28\x80\x10",               // 5 size varint: 2048 = 0 + 16 << 7
      2 + 8 + 7 + 3 + 3);
  EXPECT_EQ(want, req.SerializeAsString());
  GTraceRequest back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_EQ(setLevel, back.reqtype());
  EXPECT_EQ("Client", back.module());
  EXPECT_EQ(2048u, back.size());
  // An empty request asks for a dump.
  GTraceRequest empty;
  ASSERT_TRUE(empty.ParseFromString(std::string()));
  EXPECT_EQ(dump, empty.reqtype());
  EXPECT_FALSE(empty.has_reqtype());
}

TEST(GTraceSchemaTest, ResponseGoldenBytes) {
  GTraceResponse resp;
  resp.set_status(-22);
  resp.set_mode("continuous");
  resp.add_levels("FATAL");
  resp.add_levels("ERROR");
  ModuleDetail *m = resp.add_modules();
  m->set_name("RPC");
  m->set_level("INFO");
  resp.set_tracedata(std::string("\x00\xff", 2));
  resp.set_size(8192);
  const std::string want = std::string(
      // 1 status varint: -22 as 64 bits 0xFFFFFFFFFFFFFFEA, ten bytes
      "\x08\xea\xff\xff\xff\xff\xff\xff\xff\xff\x01"
      "\x12\x0a" "continuous"       // 2 mode
      "\x1a\x05" "FATAL"            // 3 levels, one record each
      "\x1a\x05" "ERROR"
      // 4 modules: name (0A 03 RPC) and level (12 04 INFO) = 11 bytes
      "\x22\x0b" "\x0a\x03" "RPC" "\x12\x04" "INFO"
      "\x2a\x02\x00\xff"            // 5 tracedata, 2 bytes
      "\x30\x80\x40",               // 6 size varint: 8192 = 0 + 64 << 7
      11 + 12 + 7 + 7 + 13 + 4 + 3);
  EXPECT_EQ(want, resp.SerializeAsString());
  GTraceResponse back;
  ASSERT_TRUE(back.ParseFromString(want));
  EXPECT_EQ(-22, back.status());
  ASSERT_EQ(1, back.modules_size());
  EXPECT_EQ("INFO", back.modules(0).level());
  EXPECT_EQ(std::string("\x00\xff", 2), back.tracedata());
}

TEST(GTraceSchemaTest, ProgramNumbers) {
  EXPECT_EQ(777, GTraceProgramId);
  EXPECT_EQ(1, GTraceProc);
  const struct {
    GTraceRequestType type;
    int number;
  } types[] = {{dump, 1}, {setMode, 2}, {setSize, 3}, {setLevel, 4},
               {reset, 5}, {info, 6},    {print, 7}};
  for (const auto &t : types) EXPECT_EQ(t.number, static_cast<int>(t.type));
}

}  // namespace
}  // namespace fs
}  // namespace quor
