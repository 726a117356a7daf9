// The decoder's callback sequence, and round trips of random rows through the
// encoder and the decoder.
#include "fs/common/rowfmt/rowcoldecoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fs/common/rowfmt/rowcolencoder.h"
#include "tests/support/bytes.h"

namespace quor {
namespace fs {
namespace {

using testsupport::Bytes;

// Every callback appends one line to the log.
struct Log {
  std::vector<std::string> lines;
};

void OnColumn(void* a, const char* n, size_t len) {
  // Names and binary values come as pointer and length and may contain zero bytes, so the length
  // has to be used when copying.
  static_cast<Log*>(a)->lines.push_back("col " + std::string(n, len));
}
void OnValue(void* a, int64_t v, bool last) {
  static_cast<Log*>(a)->lines.push_back("val " + std::to_string(v) + (last ? " last" : ""));
}
// A delete gets no version of its own: it applies to the version reported by the OnValue call just
// before it. The exact delete, by contrast, is handed the version again.
void OnDelete(void* a) { static_cast<Log*>(a)->lines.push_back("del"); }
void OnExtFile(void* a, uint32_t cid, uint32_t cinum, uint32_t uniq) {
  static_cast<Log*>(a)->lines.push_back("ext " + std::to_string(cid) + "." +
                                        std::to_string(cinum) + "." + std::to_string(uniq));
}
void OnBinary(void* a, const char* b, size_t len) {
  static_cast<Log*>(a)->lines.push_back("bin " + std::string(b, len));
}
void OnDeleteExact(void* a, int64_t v) {
  static_cast<Log*>(a)->lines.push_back("delx " + std::to_string(v));
}

// The order of the entries is the order of the fields in TokenCallbacks. A null entry makes the
// decoder skip that kind of value.
const RowColDecoder::TokenCallbacks kAll = {OnColumn, OnValue,  OnDelete,
                                            OnExtFile, OnBinary, OnDeleteExact};
// What the table client installs.
const RowColDecoder::TokenCallbacks kBinaryOnly = {OnColumn, OnValue, nullptr,
                                                   nullptr,  OnBinary, nullptr};

// Version 7 as the encoding stores it, 8 bytes with the lowest first.
const std::string kV7 = Bytes({7, 0, 0, 0, 0, 0, 0, 0});

TEST(RowColDecoderTest, CallbackSequences) {
  struct Case {
    const char* name;
    // The pointer itself may be null; the row is then checked but nothing is reported.
    const RowColDecoder::TokenCallbacks* cbs;
    std::string enc;
    int rc;
    std::vector<std::string> log;
  };
  // 84 | 01 00 'a' | 01 v7 (delete) | 14 v7 (exact) | 08 v7 5,6,7 | 90 v7 02 'hi'
  const std::string row = Bytes({0x84, 0x01, 0x00, 'a', 0x01}) + kV7 + Bytes({0x14}) + kV7 +
                          Bytes({0x08}) + kV7 +
                          Bytes({5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 0x90}) + kV7 +
                          Bytes({0x02, 'h', 'i'});
  // With a null entry the value's OnValue call is dropped as well, so kBinaryOnly sees one "val"
  // line for four values. In the fault case 0x15 is no known type; the decoder returns -1 before
  // reporting that value's version, but what was reported earlier stands.
  const std::vector<Case> cases = {
      {"empty row", &kAll, Bytes({0x84}), 0, {}},
      {"row delete", &kAll, Bytes({0x81}) + kV7, 0, {"val 7 last", "del"}},
      {"default version passes through", &kAll,
       Bytes({0x81, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}), 0,
       {"val 9223372036854775807 last", "del"}},
      {"every value type", &kAll, row, 0,
       {"col a", "val 7", "del", "val 7", "delx 7", "val 7", "ext 5.6.7", "val 7 last",
        "bin hi"}},
      {"empty callbacks skip their values entirely", &kBinaryOnly, row, 0,
       {"col a", "val 7 last", "bin hi"}},
      {"no table at all only validates", nullptr, row, 0, {}},
      {"empty input", &kAll, "", -1, {}},
      {"callbacks before a fault stay made", &kAll,
       Bytes({0x84, 0x01, 0x00, 'a', 0x10}) + kV7 + Bytes({0x01, 'x', 0x15}) + kV7, -1,
       {"col a", "val 7", "bin x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    RowColDecoder dec;
    dec.Init(c.cbs);
    EXPECT_EQ(c.rc, dec.Decode(c.enc.data(), c.enc.size(), &log));
    EXPECT_EQ(c.log, log.lines);
  }
}

// A random row: an optional row delete, then columns of random values of
// every kind and length class.
struct Cell {
  int kind;  // 0 delete, 1 exact delete, 2 ext file, 3 binary
  int64_t version;
  std::string bytes;
  uint32_t fid[3];
};
struct Column {
  std::string name;
  std::vector<Cell> cells;
};
struct Row {
  bool rowDelete;
  int64_t deleteVersion;
  std::vector<Column> columns;
};

void AppendTo(void* arg, const char* b, size_t n) { static_cast<std::string*>(arg)->append(b, n); }

TEST(RowColDecoderTest, RandomRowsRoundTrip) {
  // The fixed seed makes each run produce the same rows, so the row number in a failure message is
  // enough to find it again.
  std::mt19937_64 rng(12345);
  // The lengths sit on both sides of 255/256 and 65535/65536, where the length prefix grows from 1
  // to 2 and from 2 to 4 bytes.
  const size_t kLengths[] = {0, 1, 7, 255, 256, 1000, 65535, 65536};
  std::string enc;
  // One encoder and one decoder serve all 300 rows, so state left over from one row would upset
  // the next.
  RowColEncoder encoder;
  encoder.Init(&AppendTo, &enc);
  RowColDecoder decoder(&kAll);
  for (int iter = 0; iter < 300; iter++) {
    Row row;
    row.rowDelete = rng() % 4 == 0;
    row.deleteVersion = static_cast<int64_t>(rng());
    int ncol = static_cast<int>(rng() % 5);
    // With neither a delete nor a column the encoder would write nothing, and the decoder answers
    // -1 to empty input.
    if (!row.rowDelete && ncol == 0) ncol = 1;
    for (int c = 0; c < ncol; c++) {
      Column col;
      col.name.resize(rng() % 12);
      for (char& ch : col.name) ch = static_cast<char>(rng());
      // A column needs at least one value, because it is the last-value bit that ends it.
      int ncell = 1 + static_cast<int>(rng() % 4);
      for (int v = 0; v < ncell; v++) {
        Cell cell;
        cell.kind = static_cast<int>(rng() % 4);
        // A random 64-bit number would practically never hit the default version, so it is chosen
        // on purpose one time in eight.
        cell.version = rng() % 8 == 0 ? kRowColDefaultVersion : static_cast<int64_t>(rng());
        for (uint32_t& f : cell.fid) f = static_cast<uint32_t>(rng());
        if (cell.kind == 3) {
          size_t len = rng() % 3 == 0 ? kLengths[rng() % 8] : rng() % 40;
          cell.bytes.resize(len);
          for (char& ch : cell.bytes) ch = static_cast<char>(rng());
        }
        col.cells.push_back(cell);
      }
      row.columns.push_back(col);
    }

    enc.clear();
    // Clearing enc empties the output, and Reset puts the encoder back to the start of a row; the
    // next row needs both.
    encoder.Reset();
    std::vector<std::string> want;
    // The row delete has to come before the columns, as the encoder refuses it later. This one
    // call decodes to two callbacks, the version marked as last and then the delete.
    if (row.rowDelete) {
      ASSERT_EQ(0, encoder.BuildRowDelete(row.deleteVersion));
      want.push_back("val " + std::to_string(row.deleteVersion) + " last");
      want.push_back("del");
    }
    for (const Column& col : row.columns) {
      ASSERT_EQ(0, encoder.PutColumn(col.name.data(), col.name.size()));
      want.push_back("col " + col.name);
      for (size_t i = 0; i < col.cells.size(); i++) {
        const Cell& cell = col.cells[i];
        bool last = i + 1 == col.cells.size();
        // The type byte stands before the version and depends on the kind, so PutValue sets the
        // version and the last flag for the Put call that follows. A wrong flag would make the
        // next PutColumn fail.
        ASSERT_EQ(0, encoder.PutValue(cell.version, last));
        want.push_back("val " + std::to_string(cell.version) + (last ? " last" : ""));
        switch (cell.kind) {
          case 0:
            ASSERT_EQ(0, encoder.PutDelete());
            want.push_back("del");
            break;
          case 1:
            ASSERT_EQ(0, encoder.PutDeleteExact());
            want.push_back("delx " + std::to_string(cell.version));
            break;
          case 2:
            ASSERT_EQ(0, encoder.PutExtFile(cell.fid[0], cell.fid[1], cell.fid[2]));
            want.push_back("ext " + std::to_string(cell.fid[0]) + "." +
                           std::to_string(cell.fid[1]) + "." + std::to_string(cell.fid[2]));
            break;
          default:
            ASSERT_EQ(0, encoder.PutBinary(cell.bytes.data(), cell.bytes.size()));
            want.push_back("bin " + cell.bytes);
            break;
        }
      }
    }
    Log log;
    ASSERT_EQ(0, decoder.Decode(enc.data(), enc.size(), &log)) << "row " << iter;
    ASSERT_EQ(want, log.lines) << "row " << iter;
    // A cut encoding reports a prefix of the items and never reads past the
    // cut (an exact-size heap copy lets ASan see it).
    if (enc.size() > 1) {
      // The cut lies between 1 and size - 1, so at least one byte stays and at least one is lost.
      size_t cut = 1 + rng() % (enc.size() - 1);
      std::unique_ptr<char[]> copy(new char[cut]);
      enc.copy(copy.get(), cut);
      Log partial;
      int rc = decoder.Decode(copy.get(), cut, &partial);
      // 0 is a valid answer when the cut falls between columns, since what remains is a complete
      // shorter row; a lone 0x84 is already an empty one. Elsewhere the answer is -1.
      ASSERT_TRUE(rc == 0 || rc == -1);
      ASSERT_LE(partial.lines.size(), want.size());
      for (size_t i = 0; i < partial.lines.size(); i++) {
        // A cut item must not be reported in part: what was logged equals the start of the full
        // list, line by line.
        ASSERT_EQ(want[i], partial.lines[i]) << "row " << iter << " cut " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
