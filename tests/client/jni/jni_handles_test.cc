// The handle tables: only live clients and inode handles that were handed
// out are accepted back.
#include <gtest/gtest.h>

#include <cstdint>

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
  jlong h = AddInodeHandle(a, &inode);
  EXPECT_EQ(h, H(&inode));
  EXPECT_EQ(AddInodeHandle(a, nullptr), 0);
  EXPECT_EQ(InodeFromHandle(a, h), &inode);
  EXPECT_EQ(InodeFromHandle(b, h), nullptr) << "a handle of one client is not another's";
  EXPECT_EQ(InodeFromHandle(a, h + 1), nullptr);
  AddInodeHandle(a, &inode);
  EXPECT_EQ(TakeInodeHandle(a, h), &inode);
  EXPECT_EQ(TakeInodeHandle(a, h), &inode);
  EXPECT_EQ(TakeInodeHandle(a, h), nullptr) << "no more references than were handed out";
  EXPECT_EQ(InodeFromHandle(a, h), nullptr);
}

TEST(JniHandles, AHandleRemembersTheAccessItsOpenGranted) {
  alignas(QuorClient) static char fa[sizeof(QuorClient)];
  auto *a = reinterpret_cast<QuorClient *>(fa);
  Inode inode;
  jlong r = AddInodeHandle(a, &inode, HandleAccess::kRead);
  jlong w = AddInodeHandle(a, &inode, HandleAccess::kWrite);
  EXPECT_NE(r, w) << "the same inode opened both ways has two handles";
  EXPECT_EQ(InodeFromHandle(a, r), &inode);
  EXPECT_EQ(InodeFromHandle(a, w), &inode);
  EXPECT_FALSE(HandleWritable(a, r));
  EXPECT_TRUE(HandleWritable(a, w));
  EXPECT_EQ(InodeHandlesOf(a).size(), 1u) << "one inode, listed once";
  // Closing the write handle leaves the read handle read-only, and the
  // write handle is gone: a forged write bit on the read handle is refused.
  EXPECT_EQ(TakeInodeHandle(a, w), &inode);
  EXPECT_FALSE(HandleWritable(a, w));
  EXPECT_FALSE(HandleWritable(a, r | 1));
  EXPECT_EQ(InodeFromHandle(a, r), &inode);
  EXPECT_EQ(TakeInodeHandle(a, r), &inode);
  EXPECT_TRUE(InodeHandlesOf(a).empty());
}

}  // namespace
}  // namespace fs
}  // namespace quor
