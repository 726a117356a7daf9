// Units of the table client that need no server: the error texts, the
// tablet record's ranges and partitions, and the receive callbacks' checks
// of what a reply announces against the data that follows it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/table/dbclient.h"
#include "fs/client/fileclient/cc/table/tabletentry.h"
#include "fs/common/security.h"
#include "fs/server/db/arena.h"

namespace quor {
namespace fs {
namespace {

// Takes ownership of the array it is given and frees it with delete[], so a caller must not use
// the pointer again. A null shows up as "(null)" in a failed comparison instead of crashing the
// test.
std::string Text(char *p) {
  std::string s = p ? p : "(null)";
  delete[] p;
  return s;
}

// The code may come with either sign: the words are the same and the number keeps its sign, so
// -116 gives "Stale File handle(-116)".
TEST(TableErrorString, TextsByCodeAndAccessResponse) {
  struct Case {
    int err;
    const char *want;
  } cases[] = {
      {0, "Success(0)"},
      {116, "Stale File handle(116)"},
      {-116, "Stale File handle(-116)"},
      {136, "Path has symlinks to another cluster(136)"},
      {20020, "No ticket to communicate with the server(20020)"},
      {20021, "Invalid ticket used to communicate with the server(20021)"},
      {2, "No such file or directory(2)"},
      {-2, "No such file or directory(-2)"},
  };
  for (const Case &c : cases) EXPECT_EQ(Text(ErrorString(nullptr, "u", c.err, nullptr)), c.want) << c.err;

  struct Access {
    AccessResponse::Action action;
    const char *qualifier;  // null: none sent
    const char *want;
  } access[] = {
      {AccessResponse::READ, "q1", "Permission denied(13), action=READ, user=alice, family=:q1"},
      {AccessResponse::WRITE, nullptr, "Permission denied(13), action=WRITE, user=alice, family=:"},
      {AccessResponse::APPEND, "", "Permission denied(13), action=APPEND, user=alice, family=:"},
  };
  // The code passed is 5, yet the expected text says 13: once an access response is given, the
  // text is that of a denied permission. A qualifier that is absent and one set to the empty
  // string both end the text at "family=:".
  for (const Access &a : access) {
    AccessResponse r;
    r.set_action(a.action);
    r.set_family(3);  // no table: the family is unknown
    if (a.qualifier) r.set_qualifier(a.qualifier);
    EXPECT_EQ(Text(ErrorString(nullptr, "alice", 5, &r)), a.want) << a.want;
  }
}

// A tablet holds the keys from its start key up to but not including its end key. For b to m,
// "l\xff" is still inside, because its first byte already sorts below m, while "m" itself is
// outside.
TEST(TabletEntryRecord, RangesCopiesAndPartitions) {
  TabletDesc d;
  d.mutable_fid()->set_cid(7);
  d.set_startkey("b");
  d.set_endkey("m");
  TabletEntry e;
  e.set_fields(d);
  struct Case {
    const char *key;
    bool holds;
  } keys[] = {{"a", false}, {"b", true}, {"ba", true}, {"l\xff", true}, {"m", false}, {"z", false}};
  for (const Case &k : keys) EXPECT_EQ(e.Holds(StringRef(k.key)), k.holds) << k.key;
  TabletEntry open;
  TabletDesc od;
  od.set_startkey("m");
  open.set_fields(od);
  EXPECT_TRUE(open.Holds(StringRef("zzzz")));  // an empty end key has no bound

  // Three start keys cut the range b to m into four partitions: b-d, d-g, g-j and j-m. The count
  // set here fixes the size of the array, so it has to come before the keys are added.
  e.setNumPartitions(3);
  for (const char *p : {"d", "g", "j"}) e.addPartitionStartKeys(StringRef(p));
  e.addPartitionStartKeys(StringRef("x"));  // past the array: ignored
  EXPECT_EQ(e.getPartitionStartKeysIdx(), 3);
  // The expected value is the exclusive end of the key's partition. A key equal to a start key
  // belongs to the partition it opens, so "d" gives "g"; the last partition ends at the tablet's
  // own end key, so "k" gives "m". The last two rows go back to lower keys, so an answer may not
  // depend on the lookup before it.
  struct Part {
    const char *key;
    const char *max;
  } parts[] = {{"b", "d"}, {"c", "d"}, {"d", "g"}, {"h", "j"}, {"j", "m"}, {"k", "m"}, {"e", "g"}, {"b", "d"}};
  for (const Part &p : parts) EXPECT_EQ(e.getPartnMax(StringRef(p.key)).ToString(), p.max) << p.key;

  // Copy carries over the descriptor and the partition keys, but the state flags and the inode
  // pointer are clear in the copy.
  TabletEntry copy;
  copy.Copy(e);
  EXPECT_TRUE(copy.SameAs(e));
  EXPECT_FALSE(copy.valid_ || copy.used_ || copy.lru_);
  EXPECT_EQ(copy.inode_, nullptr);
  EXPECT_EQ(copy.getPartitionStartKeysIdx(), 3);
  EXPECT_NE(copy.startKey_.data(), e.startKey_.data());  // its own bytes
  // The uniq of the fid alone is enough to make two entries differ.
  copy.fid_.set_uniq(9);
  EXPECT_FALSE(copy.SameAs(e));
  // With neither partitions nor an end key the maximum is empty, which means no bound.
  TabletEntry none;
  EXPECT_EQ(none.getPartnMax(StringRef("a")).ToString(), "");
}

// The get callback: rows of status 0 announce the data; a reply whose
// announced bytes do not match what follows (or overflow) is refused and
// nothing is allocated for it.
TEST(TableReceiveCallbacks, GetRepliesMustAnnounceWhatFollows) {
  // In the encrypted case 62 is the 30 announced bytes plus 32 that encryption adds. In the
  // overflow case the two lengths would wrap to 0xfffffffe if summed in 32 bits.
  struct Case {
    const char *name;
    std::vector<uint32_t> lengths;  // of one found row
    bool encrypted;
    int pending;
    bool bad;
    int total;
  } cases[] = {
      {"plain", {10, 20}, false, 30, false, 30},
      {"encrypted", {10, 20}, true, 62, false, 62},
      {"short data", {10, 20}, false, 29, true, 0},
      {"long data", {10, 20}, false, 31, true, 0},
      {"overflow", {0xffffffffu, 0xffffffffu}, false, 30, true, 0},
      {"none announced", {}, false, 8, true, 0},
  };
  for (const Case &c : cases) {
    GetRequest req;
    GetResponse resp;
    GetResponse::Row *row = resp.add_rows();
    row->set_row_status(0);
    for (uint32_t l : c.lengths) row->add_values()->set_length(l);
    GetResponse::Row *missing = resp.add_rows();
    missing->set_row_status(2);
    missing->add_values()->set_length(1000);  // a row not found carries nothing
    // The presence of a key in the reply is what marks its data as encrypted.
    if (c.encrypted) resp.mutable_getkey()->set_key(std::string(32, 'k'));
    Arena arena;
    iovec iov = {nullptr, 0};
    SetupGetIovArg arg;
    arg.getReq = &req;
    arg.getResp = &resp;
    arg.allocator = &arena;
    arg.iov = &iov;
    // Starts at a value that neither outcome expects, so the checks below prove that the callback
    // wrote the count.
    int niovs = -1;
    iovec *iovp = nullptr;
    SetupGetIovCB(&arg, c.pending, &niovs, &iovp);
    EXPECT_EQ(arg.badReply, c.bad) << c.name;
    if (c.bad) {
      EXPECT_EQ(niovs, 0) << c.name;
      EXPECT_EQ(iov.iov_base, nullptr) << c.name;
    } else {
      EXPECT_EQ(niovs, 1) << c.name;
      EXPECT_EQ(iovp, &iov) << c.name;
      EXPECT_EQ(int(iov.iov_len), c.total) << c.name;
      // The iovec has room for all the pending bytes, 62 when encrypted, while this length counts
      // the row data alone and is 30 in both good cases.
      EXPECT_EQ(arg.unencryptedLen, 30) << c.name;
    }
  }
}

// The lengths of the key and the values must add up to the pending bytes. A refused reply leaves
// the buffer size as it was, even where the data would fit: 4 + 6 is not 11, and the size stays
// 64.
TEST(TableReceiveCallbacks, ScanBufferGrowsToExactlyTheReplyAndChecksLengths) {
  struct Case {
    const char *name;
    uint32_t keyLength;
    uint32_t valueLength;
    int pending;
    size_t bufferBefore;
    bool bad;
    size_t bufferAfter;
  } cases[] = {
      {"fits", 4, 6, 10, 64, false, 64},
      {"grows", 40, 60, 100, 64, false, 100},
      {"mismatch", 4, 6, 11, 64, true, 64},
      {"overflow", 0xffffffffu, 0xffffffffu, 100, 64, true, 64},
  };
  for (const Case &c : cases) {
    ScanRequest req;
    ScanResponse resp;
    ScanRow *row = resp.add_rows();
    row->set_keylength(c.keyLength);
    row->add_values()->set_length(c.valueLength);
    // Allocated with new[] because the callback gets the address of this pointer and may put a
    // larger array in its place.
    char *buffer = new char[c.bufferBefore];
    size_t size = c.bufferBefore;
    SetupScanIovArg arg;
    arg.scanReq = &req;
    arg.scanResp = &resp;
    arg.scanBuffer = &buffer;
    arg.scanBufferSize = &size;
    int niovs = -1;
    iovec *iovp = nullptr;
    SetupScanIovCB(&arg, c.pending, &niovs, &iovp);
    EXPECT_EQ(arg.badReply, c.bad) << c.name;
    EXPECT_EQ(size, c.bufferAfter) << c.name;
    EXPECT_EQ(niovs, c.bad ? 0 : 1) << c.name;
    if (!c.bad) {
      // After growth the iovec must point at the new buffer, not at the one passed in.
      EXPECT_EQ(iovp->iov_base, buffer) << c.name;
      EXPECT_EQ(int(iovp->iov_len), c.pending) << c.name;
    }
    // Frees whichever buffer is current, the first one or its replacement.
    delete[] buffer;
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
