// Fid texts, fid paths, the cluster-prefixed path, trail paths, compression
// names and the 24-value mapping of JNIFileStatus, without a JVM.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baseutils/src/cc/jniutil.h"
#include "fs/client/fileclient/cc/jni/jni_attr.h"
#include "fs/client/fileclient/cc/jni/jni_common.h"
#include "tests/support/fid.h"

namespace quor {
namespace fs {
namespace {

using testsupport::Fid;

// Java strings reach the cluster in standard UTF-8 (bytes worked out from
// the code points), never in the VM's modified form (C0 80 for U+0000, two
// 3-byte surrogates for a character beyond U+FFFF).
TEST(JavaStrings, EncodeAsStandardUtf8) {
  struct Case {
    std::vector<uint16_t> units;
    bool ok;
    std::string bytes;
  } cases[] = {
      {{'/', 'a'}, true, "/a"},
      {{0x00e9}, true, "\xc3\xa9"},
      {{0x20ac}, true, "\xe2\x82\xac"},
      {{0xd83d, 0xde00}, true, "\xf0\x9f\x98\x80"},  // U+1F600
      {{0xdbff, 0xdfff}, true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {{}, true, ""},
      {{'a', 0, 'b'}, false, ""},   // a NUL names no C file
      {{0xd83d}, false, ""},        // lone high surrogate
      {{0xde00, 'x'}, false, ""},   // lone low surrogate
      {{0xd83d, 'x'}, false, ""},   // high surrogate without its pair
  };
  for (const Case &c : cases) {
    std::string out;
    bool ok = EncodeUtf8(c.units.data(), c.units.size(), &out);
    EXPECT_EQ(ok, c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes);
    }
  }
}

// Names reach Java losslessly: a byte that does not start well-formed UTF-8
// becomes U+DC00 + byte (worked out by hand), and the Java string maps back
// to the very bytes. Before, all three names of the issue came out as
// "bad-" U+FFFD and opened the third.
TEST(JavaNames, UndecodableBytesAreEscapedAndMapBack) {
  struct Case {
    std::string bytes;
    std::vector<uint16_t> units;
  } cases[] = {
      {"bad-\xff", {'b', 'a', 'd', '-', 0xdcff}},
      {"bad-\xfe", {'b', 'a', 'd', '-', 0xdcfe}},
      {"bad-\xef\xbf\xbd", {'b', 'a', 'd', '-', 0xfffd}},  // U+FFFD itself
      {"\xc3\xa9", {0x00e9}},
      {"\xc3", {0xdcc3}},                                     // cut short
      {"\xc3x", {0xdcc3, 'x'}},
      {"\x80", {0xdc80}},                                     // a lone continuation byte
      {std::string("\xc0\x80", 2), {0xdcc0, 0xdc80}},          // overlong NUL
      {"\xed\xa0\x80", {0xdced, 0xdca0, 0xdc80}},             // an encoded surrogate
      {"\xf4\x90\x80\x80", {0xdcf4, 0xdc90, 0xdc80, 0xdc80}},  // beyond U+10FFFF
      {"\xf0\x9f\x98\x80", {0xd83d, 0xde00}},                // U+1F600
      {"\xf0\x9f\x98", {0xdcf0, 0xdc9f, 0xdc98}},
      {"", {}},
  };
  for (const Case &c : cases) {
    std::vector<uint16_t> units = {1, 2, 3};
    NameToUtf16(c.bytes.data(), c.bytes.size(), &units);
    EXPECT_EQ(units, c.units) << c.bytes;
    std::string back = "junk";
    EXPECT_TRUE(NameFromUtf16(units.data(), units.size(), &back)) << c.bytes;
    EXPECT_EQ(back, c.bytes);
  }
}

// A Java string that no name maps to names nothing, so that two strings
// never open one file.
TEST(JavaNames, StringsThatNameNoBytesAreRefused) {
  struct Case {
    const char *what;
    std::vector<uint16_t> units;
  } cases[] = {
      {"escapes spelling U+00E9", {0xdcc3, 0xdca9}},
      {"escapes spelling U+1F600", {0xdcf0, 0xdc9f, 0xdc98, 0xdc80}},
      {"text then escapes completing it", {'a', 0xdce2, 0xdc82, 0xdcac}},
      {"an escape of an ASCII byte", {0xdc41}},
      {"a low surrogate below the escapes", {0xdc7f}},
      {"a low surrogate above the escapes", {0xde00, 'x'}},
      {"a lone high surrogate", {0xd83d}},
      {"a high surrogate without its pair", {0xd83d, 'x'}},
      {"a NUL", {'a', 0, 'b'}},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_FALSE(NameFromUtf16(c.units.data(), c.units.size(), &out)) << c.what;
  }
}

TEST(FidText, FormatsUnsignedTriples) {
  EXPECT_EQ(FidText(Fid(7, 8, 9)), "7.8.9");
  EXPECT_EQ(FidText(Fid(4294967295u, 0, 1)), "4294967295.0.1");
}

TEST(FidText, ParsesOrRefuses) {
  struct Case {
    const char *text;
    int rc;
    uint32_t cid, cinum, uniq;
  } cases[] = {
      {"7.8.9", 0, 7, 8, 9},
      {" 7.8.9abc", 0, 7, 8, 9},
      {"\t2049.16.2/rest", 0, 2049, 16, 2},
      {"4294967295.1.2", 0, 4294967295u, 1, 2},
      {"1.2", EINVAL, 0, 0, 0},
      {"", EINVAL, 0, 0, 0},
      {"a.b.c", EINVAL, 0, 0, 0},
      {"1..2", EINVAL, 0, 0, 0},
      {"-1.2.3", EINVAL, 0, 0, 0},
      {"4294967296.1.2", EINVAL, 0, 0, 0},  // does not fit 32 bits
  };
  for (const Case &c : cases) {
    FidMsg f = Fid(11, 12, 13);
    EXPECT_EQ(createFidFromStr(c.text, &f), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(f.cid(), c.cid) << c.text;
      EXPECT_EQ(f.cinum(), c.cinum) << c.text;
      EXPECT_EQ(f.uniq(), c.uniq) << c.text;
    } else {
      EXPECT_EQ(FidText(f), "11.12.13") << c.text << ": a refused text leaves the fid unchanged";
    }
  }
}

TEST(FidPath, OnlyThePrefixFollowedByAFid) {
  struct Case {
    const char *path;
    int rc;
    const char *fid;
  } cases[] = {
      {"/.quor::fid::5.16.2", 1, "5.16.2"},
      {"/.quor::fid::1.2.3/x", 1, "1.2.3"},
      {"/.quor::fid::", 0, nullptr},
      {"/.quor::fid::1.2", 0, nullptr},
      {"/.quor::fid:: 1.2.3", 0, nullptr},
      {"/quor::fid::1.2.3", 0, nullptr},
      {"/d/.quor::fid::1.2.3", 0, nullptr},
  };
  for (const Case &c : cases) {
    FidMsg f = Fid(9, 9, 9);
    EXPECT_EQ(getFidFromName(c.path, strlen(c.path), &f), c.rc) << c.path;
    EXPECT_EQ(FidText(f), c.fid ? c.fid : "9.9.9") << c.path;
  }
  // Only `length` bytes count.
  FidMsg f;
  EXPECT_EQ(getFidFromName("/.quor::fid::1.2.3", strlen("/.quor::fid::"), &f), 0);
}

TEST(SlashQuorPath, NeverADoubleSlash) {
  struct Case {
    const char *clusterPath, *path, *want;
  } cases[] = {
      {"/quor/c", "/a/b", "/quor/c/a/b"},
      {"/quor/c", "a/b", "/quor/c/a/b"},
      {"/quor/c/", "/a", "/quor/c/a"},
      {"/quor/c", "/", "/quor/c/"},
  };
  for (const Case &c : cases) EXPECT_EQ(SlashQuorPath(c.clusterPath, c.path), c.want) << c.path;
  std::string longPath(5000, 'x');
  EXPECT_EQ(SlashQuorPath("/quor/c", longPath.c_str()).size(), 4095u);
}

TEST(TrailPath, AppendReplacesTheString) {
  char *t = strdup("/quor/other/x");
  AppendToTrailPath(&t, "/name");
  EXPECT_STREQ(t, "/quor/other/x/name");
  free(t);
  char *none = nullptr;
  AppendToTrailPath(&none, "/name");
  EXPECT_EQ(none, nullptr);
}

TEST(CompressionNames, ExactNamesOnly) {
  struct Case {
    const char *name;
    int rc;
    uint8_t type;
  } cases[] = {
      {"default", 0, 0}, {"lzf", 0, 1}, {"lz4", 0, 2}, {"zlib", 0, 3},
      {"LZ4", -1, 0},    {"lz4x", -1, 0}, {"", -1, 0},  {"unknown", -1, 0},
  };
  for (const Case &c : cases) {
    uint8_t t = 99;
    EXPECT_EQ(CompressionIdFromName(c.name, &t), c.rc) << c.name;
    EXPECT_EQ(t, c.type) << c.name;
  }
}

TEST(FileStatusArgs, TheRecordMapsOntoTheConstructorValues) {
  QuorClntFileAttr f;
  f.fileSize = 1ull << 40;
  f.fileType = FTRegular;
  f.replication = 0x12345;      // low 16 bits 0x2345
  f.chunkSize = 268435456;
  f.mtime = 1700000000123ull;
  f.atime = 1700000000456ull;
  f.mode = 0100644;             // 0x81a4: the low 16 bits as a signed short
  f.canCompress = false;
  f.compressorType = 2;
  f.fid = Fid(2049, 16, 2);
  f.wireSecurityEnabled = true;
  FileStatusArgs a = StatusArgsFromAttr(f);
  EXPECT_EQ(a.length, int64_t(1ull << 40));
  EXPECT_FALSE(a.isDir);
  EXPECT_FALSE(a.isTable);
  EXPECT_EQ(a.replication, 0x2345);
  EXPECT_EQ(a.chunkSize, 268435456);
  EXPECT_EQ(a.mtime, 1700000000123ll);
  EXPECT_EQ(a.atime, 1700000000456ll);
  EXPECT_EQ(a.mode, int16_t(-32348));  // 0x81a4
  EXPECT_FALSE(a.compress);
  EXPECT_EQ(a.compressorName, "lz4");
  EXPECT_EQ(a.cid, 2049);
  EXPECT_EQ(a.cinum, 16);
  EXPECT_EQ(a.uniq, 2);
  EXPECT_FALSE(a.hasVolume);
  EXPECT_EQ(a.volCid, 0);
  EXPECT_EQ(a.volLinkType, 0);
  EXPECT_TRUE(a.wireSecure);
}

TEST(FileStatusArgs, TypesReplicationSignAndVolumes) {
  struct Case {
    FileType type;
    FileSubType sub;
    bool dir, table;
  } types[] = {
      {FTDirectory, FSTInval, true, false},
      {FTKvstore, FSTKvTable, false, true},
      {FTKvstore, FSTKvTablet, false, false},
      {FTSymlink, FSTInval, false, false},
      {FTVolLink, FSTInval, false, false},
  };
  for (const Case &c : types) {
    QuorClntFileAttr f;
    f.fileType = c.type;
    f.filesubType = c.sub;
    FileStatusArgs a = StatusArgsFromAttr(f);
    EXPECT_EQ(a.isDir, c.dir) << int(c.type);
    EXPECT_EQ(a.isTable, c.table) << int(c.type);
  }
  QuorClntFileAttr f;
  f.replication = 0xffff;  // sign-extended from 16 bits
  f.compressorType = 7;
  f.volAttr.reset(new QuorClntVolAttr);
  f.volAttr->volName = "vol.a";
  f.volAttr->volLinkAttrType = VolLinkAttrTypeMirror;
  f.volAttr->cid = 4294967295u;
  f.volAttr->cinum = 16;
  f.volAttr->uniq = 2;
  FileStatusArgs a = StatusArgsFromAttr(f);
  EXPECT_EQ(a.replication, -1);
  EXPECT_EQ(a.compressorName, "unknown");
  EXPECT_TRUE(a.hasVolume);
  EXPECT_EQ(a.volumeName, "vol.a");
  EXPECT_EQ(a.volCid, -1);  // unsigned 32 bits carried in a Java int
  EXPECT_EQ(a.volCinum, 16);
  EXPECT_EQ(a.volUniq, 2);
  EXPECT_EQ(a.volLinkType, 2);
}

}  // namespace
}  // namespace fs
}  // namespace quor
