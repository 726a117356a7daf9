// The iovec cursor over scattered buffers: seeks across boundaries and empty
// iovecs, maps, copies, and refusal of ranges outside the array.
#include "fs/server/common/iovhandle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace quor {
namespace fs {
namespace {

// Buffers of the given lengths, filled with consecutive letters, and their
// iovecs.
struct Scatter {
  explicit Scatter(const std::vector<int> &lens) {
    char next = 'a';
    for (int len : lens) {
      bufs.emplace_back(static_cast<size_t>(len), '\0');
      for (char &ch : bufs.back()) ch = next++;
    }
    for (std::string &b : bufs) iov.push_back({b.empty() ? nullptr : &b[0], b.size()});
  }
  int Total() const {
    int t = 0;
    for (const std::string &b : bufs) t += static_cast<int>(b.size());
    return t;
  }
  std::string Flat() const {
    std::string s;
    for (const std::string &b : bufs) s += b;
    return s;
  }
  std::vector<std::string> bufs;
  std::vector<struct iovec> iov;
};

std::string Join(const struct iovec *v, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s.append(static_cast<const char *>(v[i].iov_base), v[i].iov_len);
  return s;
}

// Lengths 4, 0 and 4: "abcd", "", "efgh".
TEST(IOVHandler, SeekAndMapAcrossAnEmptyIovec) {
  Scatter sc({4, 0, 4});
  IOVHandler h(sc.iov.data(), 3, 8);
  struct Case {
    int offset;
    int idx, inIov;
  };
  const Case seeks[] = {{0, 0, 0}, {3, 0, 3}, {4, 1, 0}, {5, 2, 1}, {7, 2, 3}};
  for (const Case &c : seeks) {
    ASSERT_EQ(0, h.SeekToOffset(c.offset)) << c.offset;
    EXPECT_EQ(c.offset, h.CurOff());
    EXPECT_EQ(c.idx, h.CurIdx()) << c.offset;
    EXPECT_EQ(c.inIov, h.CurOffInIov()) << c.offset;
  }

  // A copy from offset 4 (the empty iovec) starts with the third.
  char out[4];
  ASSERT_EQ(0, h.CopyOut(out, 4, 4));
  EXPECT_EQ("efgh", std::string(out, 4));
  EXPECT_EQ(3, h.CurIdx());  // at the very end
  EXPECT_EQ(0, h.CurOffInIov());

  // Offset 2 for 4 bytes: two pieces of 2, none for the empty iovec.
  struct iovec mapped[4];
  int n = -1;
  ASSERT_EQ(0, h.Map(2, 4, mapped, 4, &n));
  ASSERT_EQ(2, n);
  EXPECT_EQ(sc.iov[0].iov_base, static_cast<char *>(mapped[0].iov_base) - 2);
  EXPECT_EQ(2u, mapped[0].iov_len);
  EXPECT_EQ(sc.iov[2].iov_base, mapped[1].iov_base);
  EXPECT_EQ(2u, mapped[1].iov_len);
  EXPECT_EQ("cdef", Join(mapped, n));
  EXPECT_EQ(6, h.CurOff());

  // Room for one entry only: 7, one entry written, cursor at the piece left.
  ASSERT_EQ(E2BIG, h.Map(2, 4, mapped, 1, &n));
  EXPECT_EQ(1, n);
  EXPECT_EQ("cd", Join(mapped, 1));
  EXPECT_EQ(4, h.CurOff());

  // A zero-byte request maps nothing and leaves the cursor at its offset.
  ASSERT_EQ(0, h.Map(5, 0, mapped, 4, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(5, h.CurOff());
  ASSERT_EQ(0, h.CopyOut(out, 0, 8));  // at the very end is allowed for 0 bytes
  EXPECT_EQ(8, h.CurOff());
}

TEST(IOVHandler, RangesOutsideTheArrayAreRefused) {
  Scatter sc({3, 5});
  IOVHandler h(sc.iov.data(), 2, 8);
  char buf[16] = {0};
  struct iovec mapped[4];
  int n = 0;
  ASSERT_EQ(0, h.SeekToOffset(5));
  struct Case {
    const char *what;
    int rc;
  };
  const Case cases[] = {
      {"seek at the total", h.SeekToOffset(8)},
      {"seek below zero", h.SeekToOffset(-1)},
      {"copy past the end", h.CopyOut(buf, 4, 5)},
      {"copy in past the end", h.CopyIn(buf, 9, 0)},
      {"map past the end", h.Map(7, 2, mapped, 4, &n)},
      {"negative count", h.CopyOut(buf, -1, 0)},
  };
  for (const Case &c : cases) EXPECT_EQ(EINVAL, c.rc) << c.what;
  EXPECT_EQ(5, h.CurOff()) << "refused calls leave the cursor";

  // A stated total beyond the iovecs is refused before anything is written.
  IOVHandler lying(sc.iov.data(), 2, 12);
  memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(EINVAL, lying.CopyIn(buf, 10, 0));
  EXPECT_EQ("abcdefgh", sc.Flat());
  EXPECT_EQ(0, lying.CopyIn(buf, 2, 6));
  EXPECT_EQ("abcdefZZ", sc.Flat());

  // Callers may point a used handler at another array: the cursor restarts.
  char one;
  ASSERT_EQ(0, lying.CopyOut(&one, 1, 5));  // cursor at 6: iovec 1, offset 3
  Scatter other({1, 7});
  lying.iov_ = other.iov.data();
  lying.totalLen_ = 8;
  char out[2];
  ASSERT_EQ(0, lying.CopyOut(out, 2, 8 - 2));
  EXPECT_EQ("gh", std::string(out, 2));

  // A handler set up again over the same array, whose lengths the caller has
  // since shortened, measures the array afresh: [0, 8) now runs past it.
  Scatter reused({4, 4});
  IOVHandler again(reused.iov.data(), 2, 8);
  char eight[8];
  ASSERT_EQ(0, again.CopyOut(eight, 8, 0));
  reused.iov[1].iov_len = 1;
  again.Init(reused.iov.data(), 2, 8);
  EXPECT_EQ(EINVAL, again.CopyOut(eight, 8, 0));
  EXPECT_EQ(EINVAL, again.Map(0, 6, mapped, 4, &n));
  ASSERT_EQ(0, again.CopyOut(eight, 5, 0));
  EXPECT_EQ("abcde", std::string(eight, 5));
}

// Random copies in and out, and maps, over random layouts against a flat
// buffer; consecutive calls continue from the cursor.
TEST(IOVHandler, MatchesFlatBufferOnRandomRanges) {
  std::mt19937 rng(99);
  for (int layout = 0; layout < 50; layout++) {
    std::vector<int> lens;
    int count = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; i++) lens.push_back(static_cast<int>(rng() % 6));  // zeros too
    Scatter sc(lens);
    int total = sc.Total();
    if (total == 0) continue;
    std::string flat = sc.Flat();
    IOVHandler h(sc.iov.data(), count, total);
    for (int op = 0; op < 100; op++) {
      int off = static_cast<int>(rng() % static_cast<unsigned>(total));
      int len = static_cast<int>(rng() % static_cast<unsigned>(total - off + 1));
      if (rng() % 3 == 0) off = h.CurOff() < total ? h.CurOff() : off;  // continue
      if (off + len > total) len = total - off;
      switch (rng() % 3) {
        case 0: {
          std::string out(static_cast<size_t>(len), '?');
          ASSERT_EQ(0, h.CopyOut(&out[0], len, off));
          EXPECT_EQ(flat.substr(static_cast<size_t>(off), static_cast<size_t>(len)), out);
          break;
        }
        case 1: {
          std::string in(static_cast<size_t>(len), '\0');
          for (char &ch : in) ch = static_cast<char>('A' + rng() % 26);
          ASSERT_EQ(0, h.CopyIn(in.data(), len, off));
          flat.replace(static_cast<size_t>(off), static_cast<size_t>(len), in);
          EXPECT_EQ(flat, sc.Flat());
          break;
        }
        default: {
          struct iovec mapped[16];
          int n = 0;
          ASSERT_EQ(0, h.Map(off, len, mapped, 16, &n));
          for (int i = 0; i < n; i++) EXPECT_GT(mapped[i].iov_len, 0u);
          EXPECT_EQ(flat.substr(static_cast<size_t>(off), static_cast<size_t>(len)), Join(mapped, n));
        }
      }
      EXPECT_EQ(off + len, h.CurOff());
    }
  }
}

}  // namespace
}  // namespace fs
}  // namespace quor
