// The handle tables: only live clients and inode handles that were handed
// out are accepted back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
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

// Bounded wait for what another thread does (never a pass condition alone).
template <class F>
bool Eventually(F done) {
  for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// Whether a new call on `h` would be taken (a close that has begun refuses it).
bool TakesCalls(QuorClient *c, jlong h) {
  InodeHandleCall probe;
  return probe.Begin(c, h);
}

// A native running on a handle (a write through it) holds a call. The close
// that takes the handle's last reference refuses new calls at once but
// returns only once that call has ended, so the inode is never released
// under it. Closing one of several references of a shared handle does not
// wait, and an open while the last one closes gets a handle of its own.
TEST(JniHandles, TheLastCloseWaitsForTheCallsInFlightOnItsHandle) {
  alignas(QuorClient) static char fa[sizeof(QuorClient)];
  auto *a = reinterpret_cast<QuorClient *>(fa);
  Inode file, table;
  struct Case {
    const char *what;
    bool shared;
  } cases[] = {{"a write handle", false}, {"a table handle opened twice", true}};
  for (const Case &c : cases) {
    Inode *inode = c.shared ? &table : &file;
    jlong h = c.shared ? AddInodeHandle(a, inode) : AddInodeHandle(a, inode, HandleAccess::kWrite, HandleIdentity{7, {7}});
    ASSERT_GT(h, 0) << c.what;
    if (c.shared) {
      ASSERT_EQ(AddInodeHandle(a, inode), h);
    }
    auto call = std::make_unique<InodeHandleCall>(a, h);
    ASSERT_TRUE(call->active()) << c.what;
    EXPECT_EQ(call->inode(), inode);
    if (c.shared) {
      EXPECT_EQ(TakeInodeHandle(a, h), inode) << "the other open keeps the inode: no wait";
      EXPECT_TRUE(TakesCalls(a, h)) << c.what;
    }
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      EXPECT_EQ(TakeInodeHandle(a, h), inode) << c.what;
      closed.store(true);
    });
    ASSERT_TRUE(Eventually([&] { return !TakesCalls(a, h); })) << c.what;
    EXPECT_FALSE(closed.load()) << c.what << ": the close returned while a call on its handle runs";
    EXPECT_FALSE(LookupInodeHandle(a, h, nullptr)) << c.what;
    EXPECT_EQ(TakeInodeHandle(a, h), nullptr) << c.what << ": a second close of a closing handle";
    jlong again = 0;
    if (c.shared) {
      again = AddInodeHandle(a, inode);
      EXPECT_NE(again, h) << "an open during the close shares nothing with the closing handle";
      EXPECT_TRUE(TakesCalls(a, again));
    }
    call.reset();
    closer.join();
    EXPECT_TRUE(closed.load()) << c.what;
    if (c.shared) {
      EXPECT_EQ(AddInodeHandle(a, inode), again) << "the new handle is still the shared one";
      EXPECT_EQ(TakeInodeHandle(a, again), inode);
      EXPECT_EQ(TakeInodeHandle(a, again), inode);
    }
    EXPECT_TRUE(InodeHandlesOf(a).empty()) << c.what;
  }
}

// A call ends the same whether or not a close waits for it, and a call on
// a handle that is not live takes nothing.
TEST(JniHandles, CallsOnDeadHandlesTakeNothing) {
  alignas(QuorClient) static char fa[sizeof(QuorClient)], fb[sizeof(QuorClient)];
  auto *a = reinterpret_cast<QuorClient *>(fa);
  auto *b = reinterpret_cast<QuorClient *>(fb);
  Inode inode;
  jlong h = AddInodeHandle(a, &inode, HandleAccess::kRead, HandleIdentity{7, {7}});
  {
    InodeHandleCall one(a, h);
    InodeHandleCall two(a, h);
    EXPECT_TRUE(one.active() && two.active()) << "calls on one handle run side by side";
    InodeHandleCall other(b, h);
    EXPECT_FALSE(other.active()) << "another client's call";
    EXPECT_FALSE(TakesCalls(a, jlong(uint64_t(h) + 1)));
    one.End();
    one.End();  // a second end changes nothing
  }
  EXPECT_EQ(TakeInodeHandle(a, h), &inode) << "no call is left in flight";
  EXPECT_FALSE(TakesCalls(a, h));
}

}  // namespace
}  // namespace fs
}  // namespace quor
