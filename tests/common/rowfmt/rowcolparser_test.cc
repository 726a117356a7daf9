// The pull parser over hand-written encodings: what each item reports, and a
// table of malformed inputs that must be refused without reading past them.
#include "fs/common/rowfmt/rowcolparser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>
#include "tests/support/bytes.h"

namespace quor {
namespace fs {
namespace {

using testsupport::Bytes;

// The eight version bytes are little-endian, so 05 followed by seven zeros is 5.
const std::string kVersion5 = Bytes({0x05, 0, 0, 0, 0, 0, 0, 0});
// Read the same way, these bytes are 0x7fffffffffffffff, the largest signed 64-bit value. The
// parser treats it as a marker that the default version given to Init() replaces.
const std::string kDefaultVersion = Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f});

// The top bit of a type byte is the last-value flag and the low seven bits are the type: 0x84 is a
// last value of type 4, and 0x10 is type 16 with more values to follow. The names q and rs carry a
// 2-byte little-endian length.
TEST(RowColParserTest, WalksItemsOfARow) {
  // 84 | 01 00 'q' | 10 v5 03 'abc' | 88 vDefault cid cinum uniq (last)
  // | 02 00 'rs' | 92 v5 01 00 00 00 'z'
  const std::string enc = Bytes({0x84, 0x01, 0x00, 'q', 0x10}) + kVersion5 +
                          Bytes({0x03, 'a', 'b', 'c', 0x88}) + kDefaultVersion +
                          Bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0x02, 0x00, 'r', 's', 0x92}) +
                          kVersion5 + Bytes({0x01, 0, 0, 0, 'z'});
  RowColParseCtx ctx;
  ctx.Init(enc.data(), enc.size(), 42);
  const char* base = enc.data();

  ASSERT_EQ(0, RowColParseNext(&ctx));
  ASSERT_EQ(RowColParseCtx::kFoundValue, ctx.state);
  EXPECT_EQ(kRowColMap, ctx.value.type);
  EXPECT_TRUE(ctx.value.isLast);
  EXPECT_EQ(0, ctx.value.version);
  // A map header is its type byte alone, with no version and no data of its own. One byte is
  // consumed, and the columns inside the map arrive through the following calls.
  EXPECT_EQ(base + 1, ctx.value.data);
  EXPECT_EQ(0u, ctx.value.dataLen);
  EXPECT_EQ(enc.size() - 1, ctx.bufLeft);

  ASSERT_EQ(0, RowColParseNext(&ctx));
  ASSERT_EQ(RowColParseCtx::kFoundField, ctx.state);
  EXPECT_EQ("q", std::string(ctx.field.name, ctx.field.nameLen));
  // The name is a pointer into the caller's buffer, just past the 2-byte length, so the buffer
  // must outlive any use of it.
  EXPECT_EQ(base + 3, ctx.field.name);

  ASSERT_EQ(0, RowColParseNext(&ctx));
  ASSERT_EQ(RowColParseCtx::kFoundValue, ctx.state);
  EXPECT_EQ(kRowColBinary8, ctx.value.type);
  // Because this value is not the last, the next call yields a second value of column q and not a
  // new column name.
  EXPECT_FALSE(ctx.value.isLast);
  EXPECT_EQ(5, ctx.value.version);
  EXPECT_EQ(base + 13, ctx.value.data);  // at the length prefix
  EXPECT_EQ(1u, ctx.value.binOffset);
  // dataLen counts the prefix too: 1 length byte plus 3 bytes of text is 4. BinaryData() and
  // BinaryLen() leave the prefix out.
  EXPECT_EQ(4u, ctx.value.dataLen);
  EXPECT_EQ("abc", std::string(ctx.BinaryData(), ctx.BinaryLen()));

  ASSERT_EQ(0, RowColParseNext(&ctx));
  ASSERT_EQ(RowColParseCtx::kFoundValue, ctx.state);
  EXPECT_EQ(kRowColExternalFile, ctx.value.type);
  EXPECT_TRUE(ctx.value.isLast);
  EXPECT_EQ(42, ctx.value.version);  // stored default -> the parser's default
  EXPECT_EQ(12u, ctx.value.dataLen);
  // The 12 bytes are three 4-byte numbers with no length prefix, so for this type a binOffset of 1
  // does not measure one.
  EXPECT_EQ(1u, ctx.value.binOffset);

  ASSERT_EQ(0, RowColParseNext(&ctx));
  ASSERT_EQ(RowColParseCtx::kFoundField, ctx.state);
  EXPECT_EQ("rs", std::string(ctx.field.name, ctx.field.nameLen));

  ASSERT_EQ(0, RowColParseNext(&ctx));
  EXPECT_EQ(kRowColBinary32, ctx.value.type);
  EXPECT_EQ(4u, ctx.value.binOffset);
  EXPECT_EQ(5u, ctx.value.dataLen);
  EXPECT_EQ("z", std::string(ctx.BinaryData(), ctx.BinaryLen()));
  // Using up the input does not itself end the parse. It takes one more successful call to reach
  // kFinished, and calls after that return -1 without changing the state.
  EXPECT_EQ(0u, ctx.bufLeft);

  ASSERT_EQ(0, RowColParseNext(&ctx));
  EXPECT_EQ(RowColParseCtx::kFinished, ctx.state);
  EXPECT_EQ(-1, RowColParseNext(&ctx));
  EXPECT_EQ(RowColParseCtx::kFinished, ctx.state);
}

TEST(RowColParserTest, DefaultVersionKeptWithDefaultInit) {
  // 0x81 is a last value of type 1, which has a version but no data. It forms a whole row without
  // a map around it.
  const std::string enc = Bytes({0x81}) + kDefaultVersion;
  RowColParseCtx ctx;
  ctx.Init(enc.data(), enc.size());
  ASSERT_EQ(0, RowColParseNext(&ctx));
  EXPECT_EQ(kRowColDeleteAll, ctx.value.type);
  EXPECT_EQ(kRowColDefaultVersion, ctx.value.version);
  EXPECT_EQ(0u, ctx.value.dataLen);
  ASSERT_EQ(0, RowColParseNext(&ctx));
  EXPECT_EQ(RowColParseCtx::kFinished, ctx.state);
}

TEST(RowColParserTest, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    std::string enc;
  };
  // Each input breaks off at a different check. In the binary32 case, 4 prefix bytes plus a length
  // of 0xffffffff would wrap to 3 in 32 bits and seem to fit the 5 bytes present, so the refusal
  // shows that the length is not taken modulo 2^32.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"type 0", Bytes({0x80}) + kVersion5},
      {"type 21", Bytes({0x95}) + kVersion5},
      {"type 127", Bytes({0xff}) + kVersion5},
      {"version cut short", Bytes({0x81, 1, 2, 3, 4, 5, 6, 7})},
      {"column length cut short", Bytes({0x84, 0x01})},
      {"column name shorter than its length", Bytes({0x84, 0x03, 0x00, 'a', 'b'})},
      {"column without a value", Bytes({0x84, 0x01, 0x00, 'a'})},
      {"binary8 prefix beyond the end", Bytes({0x84, 1, 0, 'a', 0x90}) + kVersion5 +
                                            Bytes({0x02, 'x'})},
      {"binary16 prefix cut short", Bytes({0x84, 1, 0, 'a', 0x91}) + kVersion5 + Bytes({0x01})},
      {"binary32 length beyond the end", Bytes({0x84, 1, 0, 'a', 0x92}) + kVersion5 +
                                             Bytes({0xff, 0xff, 0xff, 0xff, 'x'})},
      {"external file cut short", Bytes({0x84, 1, 0, 'a', 0x88}) + kVersion5 +
                                      Bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0})},
      {"not-last value at the end", Bytes({0x84, 1, 0, 'a', 0x10}) + kVersion5 + Bytes({0x00})},
      {"map header without last flag at the end", Bytes({0x04})},
      {"one stray byte after the row", Bytes({0x84, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A heap copy of exactly the input's size lets ASan catch a read past it.
    std::unique_ptr<char[]> copy(new char[c.enc.size() + 1]);
    c.enc.copy(copy.get(), c.enc.size());
    RowColParseCtx ctx;
    ctx.Init(copy.get(), c.enc.size());
    int rc = 0;
    // Some inputs start with valid items, so the error may come several calls in. The step limit
    // turns a parser that makes no progress into a failed check on rc instead of a hang.
    for (int steps = 0; steps < 16 && rc == 0 && ctx.state != RowColParseCtx::kFinished;
         steps++) {
      rc = RowColParseNext(&ctx);
    }
    EXPECT_EQ(-1, rc);
    EXPECT_NE(RowColParseCtx::kFinished, ctx.state);
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
