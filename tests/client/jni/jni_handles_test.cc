// The handle tables: only live clients and inode handles that were handed
// out are accepted back.
#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <vector>

#include "fs/client/fileclient/cc/jni/jni_handles.h"

namespace quor {
namespace fs {
namespace {

jlong H(const void *p) { return jlong(reinterpret_cast<uintptr_t>(p)); }

TEST(JniHandles, ClientsAreKnownOnlyWhileLive) {
  alignas(QuorClient) static char fake[sizeof(QuorClient)];  // never used as a client
  auto *c = reinterpret_cast<QuorClient *>(fake);
  EXPECT_EQ(ClientFromHandle(0), nullptr);
  EXPECT_EQ(ClientFromHandle(H(c)), nullptr);
  RegisterClientHandle(c, nullptr);
  EXPECT_EQ(ClientFromHandle(H(c)), c);
  EXPECT_EQ(ClientFromHandle(H(c) + 8), nullptr);
  jstring auth = reinterpret_cast<jstring>(1);
  EXPECT_EQ(UnregisterClientHandle(H(c), &auth), c);
  EXPECT_EQ(auth, nullptr);
  EXPECT_EQ(ClientFromHandle(H(c)), nullptr);
  EXPECT_EQ(UnregisterClientHandle(H(c), &auth), nullptr) << "a second close is refused";
}

TEST(JniHandles, InodeHandlesCountReferencesPerClient) {
  alignas(QuorClient) static char fa[sizeof(QuorClient)], fb[sizeof(QuorClient)];
  auto *a = reinterpret_cast<QuorClient *>(fa);
  auto *b = reinterpret_cast<QuorClient *>(fb);
  Inode inode;
  // Handles without an identity (tables): one per inode, counting opens.
  jlong h = AddInodeHandle(a, &inode);
  EXPECT_GT(h, 0);
  EXPECT_EQ(AddInodeHandle(a, nullptr), 0);
  EXPECT_EQ(InodeFromHandle(a, h), &inode);
  EXPECT_EQ(InodeFromHandle(b, h), nullptr) << "a handle of one client is not another's";
  EXPECT_EQ(InodeFromHandle(a, jlong(uint64_t(h) + 1)), nullptr);
  EXPECT_EQ(AddInodeHandle(a, &inode), h);
  EXPECT_EQ(TakeInodeHandle(a, h), &inode);
  EXPECT_EQ(TakeInodeHandle(a, h), &inode);
  EXPECT_EQ(TakeInodeHandle(a, h), nullptr) << "no more references than were handed out";
  EXPECT_EQ(InodeFromHandle(a, h), nullptr);
}

TEST(JniHandles, EveryOpenOfAFileHasAHandleOfItsOwn) {
  alignas(QuorClient) static char fa[sizeof(QuorClient)];
  auto *a = reinterpret_cast<QuorClient *>(fa);
  Inode inode;
  HandleIdentity who{5001, {5001}};
  jlong h1 = AddInodeHandle(a, &inode, HandleAccess::kRead, who);
  jlong h2 = AddInodeHandle(a, &inode, HandleAccess::kRead, who);
  EXPECT_GT(h1, 0);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(InodeHandlesOf(a), std::vector<Inode *>{&inode}) << "one inode, listed once";
  EXPECT_EQ(TakeInodeHandle(a, h1), &inode);
  EXPECT_EQ(TakeInodeHandle(a, h1), nullptr) << "each holds one reference";
  EXPECT_EQ(InodeFromHandle(a, h2), &inode) << "closing one open leaves the other";
  EXPECT_EQ(TakeInodeHandle(a, h2), &inode);
  EXPECT_TRUE(InodeHandlesOf(a).empty());
}

TEST(JniHandles, AHandleRemembersTheAccessItsOpenGranted) {
  alignas(QuorClient) static char fa[sizeof(QuorClient)];
  auto *a = reinterpret_cast<QuorClient *>(fa);
  Inode inode;
  HandleIdentity reader{5002, {5002}}, writer{5001, {5001, 100}};
  jlong r = AddInodeHandle(a, &inode, HandleAccess::kRead, reader);
  jlong w = AddInodeHandle(a, &inode, HandleAccess::kWrite, writer);
  EXPECT_NE(r, w) << "the same inode opened both ways has two handles";
  EXPECT_EQ(InodeFromHandle(a, r), &inode);
  EXPECT_EQ(InodeFromHandle(a, w), &inode);
  EXPECT_FALSE(HandleWritable(a, r));
  EXPECT_TRUE(HandleWritable(a, w));
  InodeHandleInfo info;
  ASSERT_TRUE(LookupInodeHandle(a, w, &info));
  EXPECT_EQ(info.inode, &inode);
  EXPECT_EQ(info.access, HandleAccess::kWrite);
  EXPECT_TRUE(info.hasOpener);
  EXPECT_EQ(info.opener, writer) << "the handle keeps the identity that opened it";
  ASSERT_TRUE(LookupInodeHandle(a, r, &info));
  EXPECT_EQ(info.access, HandleAccess::kRead);
  EXPECT_EQ(info.opener, reader);
  // Closing the write handle leaves the read handle read-only.
  EXPECT_EQ(TakeInodeHandle(a, w), &inode);
  EXPECT_FALSE(HandleWritable(a, w));
  EXPECT_EQ(InodeFromHandle(a, r), &inode);
  EXPECT_EQ(TakeInodeHandle(a, r), &inode);
  EXPECT_TRUE(InodeHandlesOf(a).empty());
}

// What an attacker holding a read handle of an inode tries to reach the
// write handle of another open of it (before the mend the write handle was
// the read handle with its lowest bit set): no value near either handle,
// nor the inode's address, is a handle.
TEST(JniHandles, NoHandleIsDerivedFromAnother) {
  alignas(QuorClient) static char fa[sizeof(QuorClient)];
  auto *a = reinterpret_cast<QuorClient *>(fa);
  Inode inode;
  HandleIdentity owner{5001, {5001}}, other{5002, {5002}};
  jlong w = AddInodeHandle(a, &inode, HandleAccess::kWrite, owner);
  jlong r = AddInodeHandle(a, &inode, HandleAccess::kRead, other);
  jlong addr = H(&inode);
  auto off = [](jlong h, int64_t d) { return jlong(uint64_t(h) + uint64_t(d)); };  // wraps, never overflows
  const jlong forged[] = {off(r, 1), off(r, -1), r | 1, r ^ 1, off(r, 8), off(r, -8), off(w, 1), off(w, -1), w ^ 1,
                          addr, addr | 1, off(addr, 1), -r, -w, 0, 1};
  for (jlong f : forged) {
    if (f == r || f == w) continue;
    EXPECT_EQ(InodeFromHandle(a, f), nullptr) << std::hex << f;
    EXPECT_FALSE(HandleWritable(a, f)) << std::hex << f;
    EXPECT_FALSE(LookupInodeHandle(a, f, nullptr)) << std::hex << f;
    EXPECT_EQ(TakeInodeHandle(a, f), nullptr) << std::hex << f;
  }
  EXPECT_TRUE(HandleWritable(a, w)) << "the forged closes took nothing";
  EXPECT_EQ(TakeInodeHandle(a, w), &inode);
  EXPECT_EQ(TakeInodeHandle(a, r), &inode);
}

TEST(JniHandles, DroppingAClientsHandlesLeavesOtherClientsAlone) {
  alignas(QuorClient) static char fa[sizeof(QuorClient)], fb[sizeof(QuorClient)];
  auto *a = reinterpret_cast<QuorClient *>(fa);
  auto *b = reinterpret_cast<QuorClient *>(fb);
  Inode i1, i2;
  jlong ha = AddInodeHandle(a, &i1, HandleAccess::kRead, HandleIdentity{1, {}});
  jlong hb = AddInodeHandle(b, &i2, HandleAccess::kWrite, HandleIdentity{2, {}});
  EXPECT_EQ(InodeHandlesOf(b), std::vector<Inode *>{&i2});
  EXPECT_EQ(TakeInodeHandle(b, ha), nullptr) << "a handle is closed only through its own client";
  EXPECT_EQ(TakeInodeHandle(a, ha), &i1);
  EXPECT_EQ(TakeInodeHandle(b, hb), &i2);
}

}  // namespace
}  // namespace fs
}  // namespace quor
