package com.quor.fs.jni;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

/**
 * The file-data natives in a real JVM against a quor-testcluster child:
 * pages from the pool and the heap, writes and reads in page runs, flush,
 * advise, attributes, close with a write that failed in the background,
 * block locations across chunk edges, and the checks of what Java passes.
 */
public final class QuorClientDataTest {
  private static final int EINVAL = 22;
  private static final int ModeBit = 16, ChunkSizeBit = 128;
  private static final int PS = Page.PAGE_SIZE;
  private static int passed, failed;
  private static final QuorClient q = new QuorClient();
  private static long c;
  private static final List<Page> live = new ArrayList<>();
  private static final List<Boolean> liveShm = new ArrayList<>();

  static void check(boolean ok, String what) {
    if (ok) {
      ++passed;
    } else {
      ++failed;
      System.err.println("FAILED: " + what);
    }
  }

  /** The byte a file holds at `off` in these tests. */
  static byte pattern(long off) {
    return (byte) ((off * 31 + (off >>> 13)) & 0xff);
  }

  /** A page of this library (pool when asked and available), kept for release at the end. */
  static Page page(long id, int start, int len, boolean shm) {
    Page p = new Page();
    boolean fromPool = p.allocateByteBuf(PS, shm, false);
    live.add(p);
    liveShm.add(fromPool);
    p.pageId = id;
    p.validStart = start;
    p.validLen = len;
    return p;
  }

  static void fill(Page p) {
    for (int i = 0; i < p.validLen; ++i) p.bbuf.put(p.validStart + i, pattern(p.pageId * PS + p.validStart + i));
  }

  static boolean matches(Page p, int n) {
    for (int i = 0; i < n; ++i) {
      if (p.bbuf.get(p.validStart + i) != pattern(p.pageId * PS + p.validStart + i)) return false;
    }
    return true;
  }

  static Page[] fullPages(long first, int n, boolean shm, boolean filled) {
    Page[] v = new Page[n];
    for (int i = 0; i < n; ++i) {
      v[i] = page(first + i, 0, PS, shm);
      if (filled) fill(v[i]);
    }
    return v;
  }

  static long create(String path, long chunkSize, JNIErrorValue e) {
    return q.create(c, path, ModeBit | ChunkSizeBit, 0644, true, false, false, (short) 1, chunkSize, true, e, null);
  }

  /** Writes [0, size) of the test pattern in runs of `perCall` pages. */
  static int writeFile(long h, long size, int perCall) {
    long pages = (size + PS - 1) / PS;
    for (long id = 0; id < pages; id += perCall) {
      int n = (int) Math.min(perCall, pages - id);
      Page[] v = new Page[n];
      for (int i = 0; i < n; ++i) {
        long off = (id + i) * PS;
        v[i] = page(id + i, 0, (int) Math.min(PS, size - off), false);
        fill(v[i]);
      }
      int rc = QuorClient.writeRPC(c, h, v, 0, false, null);
      if (rc != 0) return rc;
    }
    return QuorClient.flushJniBuffers(c, h, 0);
  }

  public static void main(String[] args) throws Exception {
    TestClusterProcess.startWatchdog(240);
    TestClusterProcess tc = new TestClusterProcess();
    try {
      run(tc);
    } finally {
      tc.close();
    }
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }

  static void run(TestClusterProcess tc) throws Exception {
    QuorClientInitParams params = new QuorClientInitParams();
    params.memPoolSize = 256;
    c = q.OpenClient("testcluster", tc.cldbAddrs, null, false, params);
    check(c != 0, "OpenClient gives a client");
    pages();
    readAndWrite();
    badInputs();
    blocks();
    latchedError(tc);
    for (int i = 0; i < live.size(); ++i) {
      Page p = live.get(i);
      if (p.bbuf != null) check(p.releaseMemory(p.bbuf, liveShm.get(i), false) == 0, "release page " + i);
    }
    q.CloseClient(c);
  }

  static void pages() {
    Page p = new Page();
    check(!p.allocateByteBuf(PS, false, false) && p.bbuf != null && p.bbuf.capacity() == PS && p.bbuf.isDirect(),
        "a heap page: false and a direct buffer of 8192 bytes");
    ByteBuffer first = p.bbuf;
    check(!p.allocateByteBuf(PS, false, false) && p.bbuf == first, "a second allocation keeps the buffer");
    check(p.releaseMemory(first, true, false) == -EINVAL, "a heap page released as a pool page is refused");
    check(p.releaseMemory(first, false, false) == 0, "a heap page goes back");
    check(p.releaseMemory(first, false, false) == -EINVAL, "a page goes back only once");
    check(p.releaseMemory(ByteBuffer.allocateDirect(PS), false, false) == -EINVAL,
        "a buffer Java made is not a page");
    check(p.releaseMemory(null, false, false) == 0, "a null buffer does nothing");
    check(p.decompress() != 0, "decompress fails");

    for (int size : new int[] {0, -1, PS + 1}) {
      Page b = new Page();
      check(!b.allocateByteBuf(size, false, false) && b.bbuf == null, "size " + size + " is refused");
    }

    // Pool pages, with and without the read-ahead share.
    Page s = new Page();
    boolean fromPool = s.allocateByteBuf(PS, true, false);
    System.out.println(fromPool ? "pages come from the shared-memory pool" : "no shared-memory pool: heap pages");
    check(s.bbuf != null, "a pool page (or a heap page without a pool)");
    if (fromPool) check(s.releaseMemory(s.bbuf, false, false) == -EINVAL, "a pool page released as heap is refused");
    check(s.releaseMemory(s.bbuf, fromPool, false) == 0, "the pool page goes back");
    int avail = QuorClient.getNumAvailRAPages();
    Page ra = new Page();
    boolean raPool = ra.allocateByteBuf(PS, true, true);
    check(raPool == (avail > 0), "a read-ahead page comes from the pool while the share lasts");
    if (raPool) {
      check(QuorClient.getNumAvailRAPages() == avail - 1, "a read-ahead page is counted");
      check(ra.releaseMemory(ra.bbuf, true, false) == -EINVAL, "read-ahead flag must match");
      check(ra.releaseMemory(ra.bbuf, true, true) == 0 && QuorClient.getNumAvailRAPages() == avail,
          "a read-ahead page goes back to the share");
    } else {
      check(ra.releaseMemory(ra.bbuf, false, true) == 0, "the heap page goes back");
    }
  }

  static void readAndWrite() {
    JNIErrorValue e = new JNIErrorValue();
    long h = create("/d/f", 1 << 20, e);
    check(h != 0 && e.error == 0, "create /d/f: " + e);
    // 20 full pages (two buffered writes of 16 and 4) and 1000 bytes more.
    Page[] w = fullPages(0, 20, true, true);
    check(QuorClient.writeRPC(c, h, w, 0, false, null) == 0, "write 20 pages");
    Page tail = page(20, 0, 1000, false);
    fill(tail);
    check(QuorClient.writeRPC(c, h, new Page[] {tail}, 0, true, null) == 0, "write the tail and flush");
    long size = 20L * PS + 1000;
    InodeAttributes ia = new InodeAttributes(0, 0, 0, 0, 0, false, 0);
    check(QuorClient.getAttrs(c, h, ia) == size && ia.filesize == size && ia.filePtr == h, "getAttrs");
    check(QuorClient.flushJniBuffers(c, h, 0) == 0, "flush");
    check(QuorClient.adviseFile(c, h, 0, 0, size) == 0, "advise DONTNEED");
    check(QuorClient.adviseFile(c, h, 1, 0, size) == 0, "another advice does nothing");

    // Read back into pool and heap pages: 21 pages, a short read at the end.
    for (boolean shm : new boolean[] {true, false}) {
      Page[] r = fullPages(0, 21, shm, false);
      SecondaryFid sf = new SecondaryFid();
      JNIErrorValue re = new JNIErrorValue();
      InodeAttributes ria = new InodeAttributes(0, 0, 0, 0, 0, false, 0);
      int n = QuorClient.readRPC(c, h, r, size, sf, null, null, null, re, ria);
      check(n == ~(int) size, (shm ? "pool" : "heap") + " pages: the whole file and its end: " + n);
      boolean same = true;
      for (int i = 0; i < 20; ++i) same &= matches(r[i], PS);
      same &= matches(r[20], 1000);
      check(same, (shm ? "pool" : "heap") + " pages read back byte for byte");
      check(re.fileptr == h && ria.filesize == size && ria.filePtr == h, "readRPC hands back handle and attributes");
    }
    // Pages 4, 5, 6, the first from byte 100: one run.
    Page[] r3 = {page(4, 100, PS - 100, false), page(5, 0, PS, false), page(6, 0, PS, false)};
    int n = QuorClient.readRPC(c, h, r3, 0, null, null, null, null, null, null);
    check(n == 3 * PS - 100 && matches(r3[0], PS - 100) && matches(r3[1], PS) && matches(r3[2], PS),
        "a run from the middle of a page: " + n);
    // A gap: two requests; a null element ends the pages.
    Page[] gap = {page(1, 0, PS, false), page(3, 0, PS, false), null, page(5, 0, PS, false)};
    n = QuorClient.readRPC(c, h, gap, 0, null, null, null, null, null, null);
    check(n == 2 * PS && matches(gap[0], PS) && matches(gap[1], PS), "pages with a gap, up to a null: " + n);
    check(QuorClient.readRPC(c, h, new Page[] {page(30, 0, PS, false)}, 0, null, null, null, null, null, null) == -1,
        "a read at the end of the file: ~0");
    check(QuorClient.readRPC(c, h, new Page[0], 0, null, null, null, null, null, null) == 0, "no pages: 0");
    check(QuorClient.readRPC(c, h, new Page[] {null}, 0, null, null, null, null, null, null) == 0, "a null page: 0");

    // A write whose second page starts inside its page, then overwrites.
    Page a = page(2, 0, PS, false), b = page(3, 10, 100, false);
    fill(a);
    fill(b);
    check(QuorClient.writeRPC(c, h, new Page[] {a, b}, 0, true, null) == 0, "two runs in one write");

    // Read by the parent's fid and the name: the file is opened for Java.
    JNIFileStatus dir = q.getattr(c, "/d", false, null, new JNIErrorValue(), null);
    Page[] byName = fullPages(0, 2, false, false);
    JNIErrorValue be = new JNIErrorValue();
    n = QuorClient.readRPC(c, 0, byName, 0, null, dir.fidText(), null, "f", be, null);
    check(n == 2 * PS && matches(byName[0], PS) && matches(byName[1], PS) && be.fileptr != 0,
        "a read by parent fid and name: " + n + " " + be);
    check(be.fileptr == 0 || QuorClient.closeFile(c, be.fileptr) == 0, "the file it opened closes");
    Page[] byName2 = fullPages(0, 1, false, false);
    check(QuorClient.readRPC(c, 0, byName2, 0, null, dir.fidText(), null, "f", null, null) == PS
        && matches(byName2[0], PS), "a read by name without an error object");
    check(QuorClient.readRPC(c, 0, byName, 0, null, "1.2", null, "f", null, null) == 0, "a bad parent fid: 0");

    check(QuorClient.closeFile(c, h) == 0, "close");
    check(QuorClient.closeFile(c, h) == -EINVAL, "a second close is refused");
    check(QuorClient.writeRPC(c, h, w, 0, true, null) == -EINVAL, "a write after close is refused");
    check(QuorClient.readRPC(c, h, w, 0, null, null, null, null, null, null) == Integer.MAX_VALUE,
        "a read after close fails");
  }

  static void badInputs() {
    long h = create("/d/bad-in", 1 << 20, new JNIErrorValue());
    check(h != 0, "create /d/bad-in");
    Page ok = page(0, 0, PS, false);
    fill(ok);
    Page small = new Page();
    small.allocateByteBuf(4096, false, false);
    live.add(small);
    liveShm.add(false);
    Page foreign = new Page();
    foreign.bbuf = ByteBuffer.allocateDirect(PS);
    Page heapBuf = new Page();
    heapBuf.bbuf = ByteBuffer.allocate(PS);
    Page noBuf = new Page();
    Page released = new Page();
    Object[][] cases = {
        {"validStart + validLen past the page", page(0, 8000, 500, false)},
        {"negative validStart", page(0, -1, 10, false)},
        {"negative validLen", page(0, 0, -5, false)},
        {"negative pageId", page(-1, 0, PS, false)},
        {"validLen past a 4096-byte buffer", pageOf(small, 0, 0, PS)},
        {"a direct buffer Java made", pageOf(foreign, 0, 0, PS)},
        {"a heap buffer", pageOf(heapBuf, 0, 0, PS)},
        {"no buffer", pageOf(noBuf, 0, 0, PS)},
        {"a released page", pageOf(released, 0, 0, PS)},
    };
    // Released after every other page is made, so no live page reuses it.
    released.allocateByteBuf(PS, false, false);
    released.releaseMemory(released.bbuf, false, false);
    for (Object[] tcase : cases) {
      Page bad = (Page) tcase[1];
      check(QuorClient.writeRPC(c, h, new Page[] {ok, bad}, 0, true, null) == -EINVAL,
          "write refuses " + tcase[0]);
      check(QuorClient.readRPC(c, h, new Page[] {ok, bad}, 0, null, null, null, null, null, null)
          == Integer.MAX_VALUE, "read refuses " + tcase[0]);
    }
    check(QuorClient.getAttrs(c, h, new InodeAttributes(0, 0, 0, 0, 0, false, 0)) == 0,
        "a refused write wrote nothing, not even its good pages");
    long madeUp = h + 8;
    check(QuorClient.writeRPC(c, madeUp, new Page[] {ok}, 0, true, null) == -EINVAL, "a made-up handle: write");
    check(QuorClient.writeRPC(c, 0, new Page[] {ok}, 0, true, null) == -EINVAL, "a zero handle: write");
    check(QuorClient.readRPC(c, madeUp, new Page[] {ok}, 0, null, null, null, null, null, null) == Integer.MAX_VALUE,
        "a made-up handle: read");
    check(QuorClient.flushJniBuffers(c, madeUp, 0) == -EINVAL, "a made-up handle: flush");
    check(QuorClient.closeFile(c, madeUp) == -EINVAL, "a made-up handle: close");
    check(QuorClient.adviseFile(c, madeUp, 0, 0, 1) == -EINVAL, "a made-up handle: advise");
    check(QuorClient.getAttrs(c, 0, new InodeAttributes(0, 0, 0, 0, 0, false, 0)) == -1, "getAttrs of handle 0");
    check(QuorClient.getAttrs(c, h, null) == -1, "getAttrs without an object");
    check(QuorClient.writeRPC(12345L, h, new Page[] {ok}, 0, true, null) == -EINVAL, "a made-up client");
    check(QuorClient.adviseFile(c, h, 0, -1, 1) == -EINVAL, "advise with a negative offset");
    check(QuorClient.flushJniBuffers(c, h, -1) == -EINVAL, "flush to a negative position");
    check(QuorClient.closeFile(c, h) == 0, "close /d/bad-in");
  }

  static String describe(JNIBlockLocation[] b) {
    if (b == null) return "null";
    StringBuilder sb = new StringBuilder();
    for (JNIBlockLocation l : b) {
      sb.append(l == null ? "[null]" : "[" + l.offset + "+" + l.length + " " + l.fidText() + " " + l.names.length + "]");
    }
    return sb.toString();
  }

  static Page pageOf(Page p, long id, int start, int len) {
    p.pageId = id;
    p.validStart = start;
    p.validLen = len;
    return p;
  }

  static void blocks() {
    final int chunk = 128 * 1024;
    JNIErrorValue e = new JNIErrorValue();
    long h = create("/d/chunked", chunk, e);
    check(h != 0, "create a file of 128 KiB chunks: " + e);
    final long size = 300000;
    check(writeFile(h, size, 16) == 0, "write 300000 bytes");
    InodeAttributes ia = new InodeAttributes(0, 0, 0, 0, 0, false, 0);
    QuorClient.getAttrs(c, h, ia);
    check(ia.chunksize == chunk, "the chunk size is 128 KiB: " + ia.chunksize);
    String primary = ia.fidText();

    e = new JNIErrorValue();
    JNIBlockLocation[] b = q.getBlockInfo(c, "/d/chunked", 0, size, true, true, e);
    long[][] want = {{0, 65536}, {65536, 65536}, {131072, 131072}, {262144, size - 262144}};
    check(b != null && b.length == want.length && e.error == 0,
        "primary-fid mode: 4 blocks: " + describe(b) + " " + e);
    if (b != null && b.length == want.length) {
      for (int i = 0; i < want.length; ++i) {
        check(b[i] != null && b[i].offset == want[i][0] && b[i].length == want[i][1], "block " + i + " range");
        check(b[i] != null && b[i].names.length > 0 && b[i].names.length == b[i].hosts.length
                && b[i].names[0].startsWith(b[i].hosts[0] + ":") && b[i].master.contains(":"),
            "block " + i + " servers");
      }
      check(b[0].fidText().equals(primary), "the first 64 KiB belong to the primary fid");
      check(!b[1].fidText().equals(primary) && b[1].cid != 0, "the rest of the first chunk has a fid of its own");
      check(!b[2].fidText().equals(b[1].fidText()) && !b[3].fidText().equals(b[2].fidText()),
          "every chunk has its own fid");
    }
    e = new JNIErrorValue();
    JNIBlockLocation[] np = q.getBlockInfo(c, "/d/chunked", 0, size, false, false, e);
    check(np != null && np.length == 3 && np[0].offset == 0 && np[0].length == chunk && np[1].offset == chunk
            && np[2].length == size - 2 * chunk, "without primary-fid mode: 3 blocks");
    if (np != null && np.length == 3 && b != null && b.length == 4) {
      check(np[0].fidText().equals(b[1].fidText()), "the first block is located by offset 65536");
      check(np[0].diskBlocks == 0, "no disk blocks unless asked for");
    }
    e = new JNIErrorValue();
    JNIBlockLocation[] cross = q.getBlockInfo(c, "/d/chunked", 100000, 100000, false, false, e);
    check(cross != null && cross.length == 2 && cross[0].offset == 100000 && cross[0].length == chunk - 100000
            && cross[1].offset == chunk && cross[1].length == 200000 - chunk,
        "a range from inside a chunk across its edge: two blocks");

    // A chunk never written gets the primary's servers.
    long hs = create("/d/sparse", chunk, new JNIErrorValue());
    Page far = page(100, 0, PS, false);
    fill(far);
    check(QuorClient.writeRPC(c, hs, new Page[] {far}, 0, true, null) == 0, "write one page at 800 KiB");
    JNIBlockLocation[] sp = q.getBlockInfo(c, "/d/sparse", 3L * chunk, 1000, false, true, new JNIErrorValue());
    check(sp != null && sp.length == 1 && sp[0].cid == 0 && sp[0].names.length > 0 && sp[0].diskBlocks == 0,
        "an unwritten chunk: no fid, the primary's servers");
    check(QuorClient.closeFile(c, hs) == 0, "close /d/sparse");

    e = new JNIErrorValue();
    check(q.getBlockInfo(c, "", 0, 1, false, false, e) == null && e.error == EINVAL, "an empty path: 22");
    e = new JNIErrorValue();
    check(q.getBlockInfo(c, "/d/none", 0, 1, false, false, e) == null && e.error == 0,
        "a missing file: null, the error left alone");
    e = new JNIErrorValue();
    check(q.getBlockInfo(c, "/d/chunked", -1, 10, false, false, e) == null && e.error == EINVAL,
        "a negative start: 22");
    e = new JNIErrorValue();
    check(q.getBlockInfo(c, "/d/chunked", 0, -10, false, false, e) == null && e.error == EINVAL,
        "a negative length: 22");
    check(q.getBlockInfo(c, "/d/chunked", size, 10, false, false, new JNIErrorValue()) == null,
        "a start at the end of the file: null");
    check(QuorClient.closeFile(c, h) == 0, "close /d/chunked");
  }

  static void latchedError(TestClusterProcess tc) throws Exception {
    long h = create("/d/latched", 1 << 20, new JNIErrorValue());
    check(h != 0, "create /d/latched");
    List<String> servers = new ArrayList<>();
    for (String l : tc.command("ports")) {
      String[] w = l.split(" ");
      if (w.length == 3 && w[0].equals("fs")) servers.add(w[1]);
    }
    for (String fs : servers) {
      for (String proc : new String[] {"5", "23", "123"}) tc.command("fault status 28 fs " + fs + " 28 " + proc + " -1");
    }
    // 128 pages fill several write buffers that go out in the background.
    int rc = 0;
    for (int round = 0; round < 8 && rc == 0; ++round) {
      rc = QuorClient.writeRPC(c, h, fullPages(round * 16, 16, false, true), 0, false, null);
    }
    int flushed = QuorClient.flushJniBuffers(c, h, 0);
    int closed = QuorClient.closeFile(c, h);
    tc.command("clear");
    check(flushed == -28, "flush reports a write that failed in the background: " + flushed + " (write " + rc + ")");
    check(closed == -28, "close reports it too: " + closed);
    check(QuorClient.closeFile(c, h) == -EINVAL, "the handle is gone after a failed close");
  }
}
