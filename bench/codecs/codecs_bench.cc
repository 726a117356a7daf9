// Throughput of the block codecs on 8 KiB blocks of mixed file data, each
// next to the library call it wraps (liblzf for LZF), with the ratio of the
// two, and the cipher next to OpenSSL (cipher_bench.cc).
// Usage: bench_codecs [seconds per measurement, default 0.3] [codecs|cipher]
#include <lz4.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench/codecs/cipher_bench.h"
#include "fs/common/compressor.h"
#include "fs/common/xorcrc.h"

#ifdef QUOR_HAVE_LIBLZF
#if __has_include(<lzf.h>)
#include <lzf.h>
#else
#include <liblzf/lzf.h>
#endif
#endif

namespace quor {
namespace fs {
namespace {

// Builds one synthetic input and runs it block by block through each codec twice, once by way of
// Compressor and once by calling the wrapped library directly, then prints both rates and their
// ratio. Measure does the timing for every row: it is given a closure that sweeps the whole input
// or the whole set of kept blocks. The decompression passes need compressed blocks, so CompressAll
// runs between the two halves of each codec's benchmark. Results are added to g_sink, which keeps
// the measured calls from being optimised away. main picks which parts run and sets g_seconds
// before any measurement reads it.
constexpr size_t kBlock = 8192;
// 4 MiB is exactly 512 blocks of 8 KiB. The loops below pass kBlock at every offset without
// checking for a short tail, so this must stay a multiple of kBlock.
constexpr size_t kInputBytes = 4 << 20;

// File data as a cluster sees it: log text, sparse regions, binary records
// with counters and a share of already-compressed (random) data.
std::vector<uint8_t> MixedInput() {
  // Pieces are picked by a fixed-seed generator, so every run compresses the same bytes and
  // figures from different runs can be compared.
  static const char *const kWords[] = {
      "2026-12-26 09:22:16,1234 ", "INFO ", "WARN ", "fileclient ", "container ", "cid=", "2049 ",
      "volume ", "users ", "read ", "write ", "offset=", "65536 ", "len=", "8192 ", "ok\n",
      "{\"key\":\"", "\",\"value\":", "}\n", "/user/alice/data/part-", "00017 "};
  std::vector<uint8_t> v;
  v.reserve(kInputBytes);
  uint64_t x = 88172645463325252ull;
  // A 64-bit xorshift step. The state must start nonzero, since zero would map to itself for good.
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  uint32_t counter = 0;
  while (v.size() < kInputBytes) {
    // Out of eight equally likely draws three give text, one zeros, two records and two random
    // bytes. These are shares of draws, not of bytes: a record draw adds 256 * 16 = 4096 bytes, a
    // random one 1500.
    switch (next() % 8) {
      case 0:
      case 1:
      case 2:
        for (int i = 0; i < 120; ++i) {
          const char *w = kWords[next() % (sizeof(kWords) / sizeof(kWords[0]))];
          v.insert(v.end(), w, w + strlen(w));
        }
        break;
      case 3:
        // A run of 1024 to 5119 zero bytes, so one run may lie within a block or cross into the
        // next.
        v.insert(v.end(), 1024 + next() % 4096, 0);
        break;
      case 4:
      case 5:
        // The counter carries on from one draw to the next, so neighbouring records differ mainly
        // in the low counter bytes and in byte 8, which holds 0 to 3.
        for (int i = 0; i < 256; ++i, ++counter) {
          uint8_t rec[16] = {};
          memcpy(rec, &counter, 4);
          rec[8] = static_cast<uint8_t>(next() & 3);
          memcpy(rec + 12, "REC\0", 4);
          v.insert(v.end(), rec, rec + 16);
        }
        break;
      default:
        for (int i = 0; i < 1500; ++i) v.push_back(static_cast<uint8_t>(next() >> 24));
        break;
    }
  }
  // The last piece usually overshoots, so the tail is cut to get the exact size.
  v.resize(kInputBytes);
  return v;
}

double g_seconds = 0.3;

// Runs `pass` (one sweep over the input, `bytes` of uncompressed data)
// until g_seconds have passed; MB/s of uncompressed data.
double Measure(size_t bytes, const std::function<void()> &pass) {
  // This pass comes before the clock starts and is not counted.
  pass();  // warm up caches and scratch memory
  auto start = std::chrono::steady_clock::now();
  size_t done = 0;
  double elapsed = 0;
  // The clock is read only after a full sweep, so at least one pass is timed and a slow codec may
  // run past g_seconds. The rate divides by the time really taken, not by g_seconds.
  do {
    pass();
    done += bytes;
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  } while (elapsed < g_seconds);
  // MB here is 10^6 bytes: 100 sweeps of 4194304 bytes in 0.3 s give about 1398 MB/s.
  return done / elapsed / 1e6;
}

// Volatile, so each addition must be carried out and the results feeding it must be computed.
volatile uint64_t g_sink;

// One output line. A `lib` of 0 means there is no library figure, and Print then shows dashes
// instead of dividing by it.
struct Row {
  std::string codec, op;
  double ours, lib;
};

void Print(const Row &r) {
  if (r.lib > 0) {
    printf("%-6s %-11s %10.1f %10.1f %8.2f\n", r.codec.c_str(), r.op.c_str(), r.ours, r.lib,
           r.ours / r.lib);
  } else {
    printf("%-6s %-11s %10.1f %10s %8s\n", r.codec.c_str(), r.op.c_str(), r.ours, "-", "-");
  }
}

// Blocks the codec keeps, in the codec's own compressed form.
struct Compressed {
  std::vector<std::vector<uint8_t>> blocks;
  // inBytes and outBytes cover the kept blocks only, while `raw` counts the blocks for which
  // Compress returned nonzero. The printed size ratio therefore leaves out blocks that were not
  // kept.
  size_t inBytes = 0, outBytes = 0, raw = 0;
};

// Prepares the decompression input outside any timing. Each block gets its own buffer, trimmed to
// the length Compress reported, so a later b.size() is the exact compressed size.
Compressed CompressAll(uint32_t type, const std::vector<uint8_t> &in) {
  Compressed c;
  for (size_t off = 0; off < in.size(); off += kBlock) {
    std::vector<uint8_t> out(kBlock);
    iovec ov{out.data(), out.size()};
    uint16_t len = 0;
    if (Compressor::Compress(type, in.data() + off, kBlock, &ov, 1, &len, nullptr, nullptr) != 0) {
      ++c.raw;
      continue;
    }
    out.resize(len);
    c.blocks.push_back(out);
    c.inBytes += kBlock;
    c.outBytes += len;
  }
  return c;
}

// Compression is rated over all of the input, including blocks that end up not kept; decompression
// is rated over c.inBytes, the uncompressed size of the kept blocks. Without liblzf the library
// figure stays 0.
void BenchLzf(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(kBlock), back(kBlock);
  Row comp{"lzf", "compress", 0, 0};
  comp.ours = Measure(in.size(), [&] {
    for (size_t off = 0; off < in.size(); off += kBlock) {
      iovec ov{out.data(), out.size()};
      uint16_t len = 0;
      Compressor::Compress(1, in.data() + off, kBlock, &ov, 1, &len, nullptr, nullptr);
      g_sink += len;
    }
  });
#ifdef QUOR_HAVE_LIBLZF
  comp.lib = Measure(in.size(), [&] {
    for (size_t off = 0; off < in.size(); off += kBlock) {
      // Same keep threshold, and the checksum the codec computes on the way.
      unsigned n = lzf_compress(in.data() + off, kBlock, out.data(), kBlock - kBlock / 8);
      // lzf_compress returns 0 when the result does not fit in 8192 - 1024 = 7168 bytes; such a
      // block skips the checksum.
      g_sink += n ? XorCrc32::ComputeUnalign(out.data(), 0, static_cast<int>(n)) : 0;
    }
  });
#endif
  Print(comp);
  Compressed c = CompressAll(1, in);
  Row dec{"lzf", "decompress", 0, 0};
  dec.ours = Measure(c.inBytes, [&] {
    for (auto &b : c.blocks) {
      iovec iv{b.data(), b.size()};
      g_sink += Compressor::Decompress(1, &iv, 1, back.data(), kBlock, nullptr);
    }
  });
#ifdef QUOR_HAVE_LIBLZF
  dec.lib = Measure(c.inBytes, [&] {
    for (auto &b : c.blocks) g_sink += lzf_decompress(b.data(), b.size(), back.data(), kBlock);
  });
#endif
  Print(dec);
  printf("%-6s kept %zu of %zu blocks, %.3f of their size\n", "lzf", c.blocks.size(),
         c.blocks.size() + c.raw, double(c.outBytes) / c.inBytes);
}

void BenchLz4(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(16384), back(kBlock);
  // Working memory for the direct LZ4 calls, allocated once here so that the timed loop does no
  // allocation of its own.
  std::vector<uint8_t> state(LZ4_sizeofState());
  Row comp{"lz4", "compress", 0, 0};
  comp.ours = Measure(in.size(), [&] {
    for (size_t off = 0; off < in.size(); off += kBlock) {
      iovec ov{out.data(), out.size()};
      uint16_t len = 0;
      Compressor::Compress(2, in.data() + off, kBlock, &ov, 1, &len, nullptr, nullptr);
      g_sink += len;
    }
  });
  comp.lib = Measure(in.size(), [&] {
    for (size_t off = 0; off < in.size(); off += kBlock) {
      // Acceleration 1 is LZ4's default. The 16384-byte output exceeds LZ4's worst case for 8192
      // bytes (8192 + 32 + 16 = 8240), so incompressible blocks also go through in full.
      g_sink += LZ4_compress_fast_extState(state.data(),
                                           reinterpret_cast<const char *>(in.data() + off),
                                           reinterpret_cast<char *>(out.data()), kBlock,
                                           static_cast<int>(out.size()), 1);
    }
  });
  Print(comp);
  Compressed c = CompressAll(2, in);
  Row dec{"lz4", "decompress", 0, 0};
  dec.ours = Measure(c.inBytes, [&] {
    for (auto &b : c.blocks) {
      iovec iv{b.data(), b.size()};
      g_sink += Compressor::Decompress(2, &iv, 1, back.data(), kBlock, nullptr);
    }
  });
  dec.lib = Measure(c.inBytes, [&] {
    for (auto &b : c.blocks) {
      g_sink += LZ4_decompress_safe(reinterpret_cast<const char *>(b.data()),
                                    reinterpret_cast<char *>(back.data()),
                                    static_cast<int>(b.size()), kBlock);
    }
  });
  Print(dec);
  printf("%-6s kept %zu of %zu blocks, %.3f of their size\n", "lz4", c.blocks.size(),
         c.blocks.size() + c.raw, double(c.outBytes) / c.inBytes);
}

void BenchZlib(const std::vector<uint8_t> &in) {
  std::vector<uint8_t> out(16384), back(kBlock);
  Row comp{"zlib", "compress", 0, 0};
  comp.ours = Measure(in.size(), [&] {
    for (size_t off = 0; off < in.size(); off += kBlock) {
      iovec ov{out.data(), out.size()};
      uint16_t len = 0;
      Compressor::Compress(3, in.data() + off, kBlock, &ov, 1, &len, nullptr, nullptr);
      g_sink += len;
    }
  });
  // The library with its own allocator and the same stream settings.
  comp.lib = Measure(in.size(), [&] {
    for (size_t off = 0; off < in.size(); off += kBlock) {
      z_stream zs{};
      // Window bits 13 give a window of 8192 bytes, exactly one block. Set-up and teardown are
      // inside the loop, so their cost counts in the library's figure.
      deflateInit2(&zs, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY);
      zs.next_in = const_cast<Bytef *>(in.data() + off);
      zs.avail_in = kBlock;
      zs.next_out = out.data();
      zs.avail_out = static_cast<uInt>(out.size());
      // One call with Z_FINISH suffices because the 16384-byte output holds even an incompressible
      // block.
      deflate(&zs, Z_FINISH);
      g_sink += zs.total_out;
      deflateEnd(&zs);
    }
  });
  Print(comp);
  Compressed c = CompressAll(3, in);
  Row dec{"zlib", "decompress", 0, 0};
  dec.ours = Measure(c.inBytes, [&] {
    for (auto &b : c.blocks) {
      iovec iv{b.data(), b.size()};
      g_sink += Compressor::Decompress(3, &iv, 1, back.data(), kBlock, nullptr);
    }
  });
  dec.lib = Measure(c.inBytes, [&] {
    for (auto &b : c.blocks) {
      // uncompress takes the buffer's capacity in n and overwrites it with the size produced, so
      // it must be set again for every block.
      uLongf n = kBlock;
      uncompress(back.data(), &n, b.data(), b.size());
      g_sink += n;
    }
  });
  Print(dec);
  printf("%-6s kept %zu of %zu blocks, %.3f of their size\n", "zlib", c.blocks.size(),
         c.blocks.size() + c.raw, double(c.outBytes) / c.inBytes);
}

void RunAll() {
  std::vector<uint8_t> in = MixedInput();
  printf("8 KiB blocks of %zu KiB mixed input; MB/s of uncompressed data\n", in.size() >> 10);
  printf("%-6s %-11s %10s %10s %8s\n", "codec", "op", "quor", "library", "ratio");
  BenchLzf(in);
  BenchLz4(in);
  BenchZlib(in);
  // The checksum has no library counterpart here, so the row is given 0 and prints dashes.
  Print(Row{"crc", "xorcrc32",
            Measure(in.size(),
                    [&] {
                      for (size_t off = 0; off < in.size(); off += kBlock) {
                        g_sink += XorCrc32::ComputeUnalign(in.data(), static_cast<int>(off),
                                                           kBlock);
                      }
                    }),
            0});
}

}  // namespace
}  // namespace fs
}  // namespace quor

int main(int argc, char **argv) {
  if (argc > 1) quor::fs::g_seconds = atof(argv[1]);
  // atof yields 0 for text that is not a number, so a bad or negative time falls back to 0.3 s.
  if (quor::fs::g_seconds <= 0) quor::fs::g_seconds = 0.3;
  // The selector is read from the second argument only: `bench_codecs 1 cipher` skips the codecs,
  // and any word other than the two known ones runs both parts.
  const char *only = argc > 2 ? argv[2] : "";
  if (strcmp(only, "cipher") != 0) quor::fs::RunAll();
  if (strcmp(only, "codecs") != 0) quor::fs::RunCipherBench(quor::fs::g_seconds);
  return 0;
}
