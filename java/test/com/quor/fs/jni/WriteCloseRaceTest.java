package com.quor.fs.jni;

import static com.quor.fs.jni.TestChecks.check;

/**
 * A write handle closed while a writeRPC through it runs: the close waits
 * for the write (or, when it comes first, the write is refused), what a
 * write reported done is in the file, and afterwards another file's open,
 * write and close return. Before the mend the close released the inode
 * under the running write, and the next file's closeFile hung. Checks
 * are made on the main thread only.
 */
public final class WriteCloseRaceTest {
  private static final int EINVAL = 22;
  private static final int ModeBit = 16, ChunkSizeBit = 128;
  private static final int PS = Page.PAGE_SIZE;
  private static final int PAGES = 128;
  private static final int ROUNDS = 12;
  private static final long BOUND_MS = 60_000;  // a watchdog against a hang, never a pass condition

  public static void main(String[] args) throws Exception {
    TestChecks.runOnCluster(240, WriteCloseRaceTest::run);
  }

  static long create(QuorClient q, long c, String path) {
    JNIErrorValue e = new JNIErrorValue();
    long h = q.create(c, path, ModeBit | ChunkSizeBit, 0644, true, false, false, (short) 1, 1 << 20, true, e, null);
    check(h != 0 && e.error == 0, "create " + path + ": " + e);
    return h;
  }

  /** Runs `body` on a thread of its own; false when it has not ended within the bound. */
  static boolean runBounded(Runnable body) throws InterruptedException {
    Thread t = new Thread(body);
    t.setDaemon(true);
    t.start();
    t.join(BOUND_MS);
    return !t.isAlive();
  }

  static void run(TestClusterProcess tc) throws Exception {
    QuorClient q = new QuorClient();
    long c = q.OpenClient("testcluster", tc.cldbAddrs, null, false, new QuorClientInitParams());
    check(c != 0, "OpenClient");
    if (c == 0) return;
    Page[] pages = new Page[PAGES];
    for (int i = 0; i < PAGES; ++i) {
      Page p = new Page();
      p.allocateByteBuf(PS, false, false);
      p.pageId = i;
      p.validStart = 0;
      p.validLen = PS;
      for (int k = 0; k < PS; ++k) p.bbuf.put(k, (byte) ((i * 7 + k) & 0xff));
      pages[i] = p;
    }
    Page[] few = java.util.Arrays.copyOf(pages, 16);
    for (int round = 0; round < ROUNDS; ++round) {
      final String path = "/race" + round;
      final long h = create(q, c, path);
      if (h == 0) continue;
      final int[] wrote = {Integer.MIN_VALUE};
      Thread writer = new Thread(() -> wrote[0] = QuorClient.writeRPC(c, h, pages, 0, true, null));
      writer.setDaemon(true);
      writer.start();
      final int[] closed = {Integer.MIN_VALUE};
      check(runBounded(() -> closed[0] = QuorClient.closeFile(c, h)), path + ": the close racing a write returns");
      // Another file at once, while that write may still run: its open,
      // write and close return.
      final String next = path + "-next";
      final long h2 = create(q, c, next);
      final int[] rc = {Integer.MIN_VALUE, Integer.MIN_VALUE};
      if (h2 != 0) {
        check(runBounded(() -> {
          rc[0] = QuorClient.writeRPC(c, h2, few, 0, true, null);
          rc[1] = QuorClient.closeFile(c, h2);
        }), next + ": the write and close of the next file return");
        check(rc[0] == 0 && rc[1] == 0, next + ": the write and close succeed: " + rc[0] + ", " + rc[1]);
      }
      writer.join(BOUND_MS);
      check(!writer.isAlive(), path + ": the write racing its close returns");
      check(closed[0] == 0, path + ": the close succeeds: " + closed[0]);
      check(wrote[0] == 0 || wrote[0] == -EINVAL, path + ": the write is done or refused as a closed handle: " + wrote[0]);
      check(QuorClient.closeFile(c, h) == -EINVAL, path + ": the handle is dead after its close");
      String[] names = {path, next};
      long[] want = {wrote[0] == 0 ? (long) PAGES * PS : 0, rc[0] == 0 ? 16L * PS : 0};
      for (int k = 0; k < 2; ++k) {
        JNIErrorValue e = new JNIErrorValue();
        JNIFileStatus st = q.getattr(c, names[k], false, null, e, null);
        check(st != null && st.length == want[k], names[k] + ": the file holds what its write reported done ("
            + (st == null ? "no status" : st.length + " bytes") + ", want " + want[k] + ")");
      }
    }
    for (Page p : pages) p.releaseMemory(p.bbuf, false, false);
    q.CloseClient(c);
  }
}
