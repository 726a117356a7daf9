package com.quor.fs.jni;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The bulk loader natives in a real JVM against a quor-testcluster child:
 * rows loaded into a pre-split full-mode table and scanned back, a row
 * larger than the first encoding buffer, rows whose sizes overflow 32 bits
 * or whose counts understate them, rows out of key order, and forged and
 * closed loader handles.
 */
public final class BulkLoadNativesTest {
  private static final int E2BIG = 7, EINVAL = 22;
  private static final int ModeBit = 16;
  private static int passed, failed;
  private static final QuorClient q = new QuorClient();
  private static long c;

  static void check(boolean ok, String what) {
    if (ok) {
      ++passed;
    } else {
      ++failed;
      System.err.println("FAILED: " + what);
    }
  }

  static byte[] b(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static String str(ByteBuffer buf, int off, int len) {
    byte[] out = new byte[len];
    for (int i = 0; i < len; i++) out[i] = buf.get(off + i);
    return new String(out, StandardCharsets.UTF_8);
  }

  /** A row of one family and one cell "c1" = value at version 100. */
  static QuorPut row(int cf, String key, String value) {
    QuorKeyValue kv = new QuorKeyValue();
    byte[] col = b("c1"), val = b(value);
    kv.serializedKeyValue = new byte[col.length + val.length];
    System.arraycopy(col, 0, kv.serializedKeyValue, 0, col.length);
    System.arraycopy(val, 0, kv.serializedKeyValue, col.length, val.length);
    kv.columnLen = col.length;
    kv.valueOff = col.length;
    kv.valueLen = val.length;
    kv.timestamp = 100;
    kv.firstCell = true;
    kv.lastCell = true;
    QuorPut p = new QuorPut();
    p.key = b(key);
    p.type = QuorPut.TYPE_PUT;
    p.families = new int[] {cf};
    p.cellsPerFamily = new int[] {1};
    p.numFamilies = 1;
    p.numCells = 1;
    p.keyvals = new QuorKeyValue[] {kv};
    p.rowTotalBytes = p.key.length + col.length + val.length;
    return p;
  }

  /** Creates a full-mode bulk-load table with family cf1, opens it; {handle, family id}. */
  static long[] makeTable(String path, byte[][] splits) {
    JNIErrorValue e = new JNIErrorValue();
    // TableAttr { autoSplit = 1, regionSizeMB = 3, bulkLoad = 9 }.
    byte[] attr = new QuorClientTableTest.Writer().varint(1, 1).varint(3, 256).varint(9, 1).done();
    q.createtable(c, path, null, attr, new byte[0], 0644, splits, false, e, null);
    check(e.error == 0, "createtable " + path + ": " + e);
    e = new JNIErrorValue();
    q.createcolumnfamily(c, path, "cf1", QuorClientTableTest.family("cf1", 3, 0), e, null);
    check(e.error == 0, "createcolumnfamily cf1: " + e);
    e = new JNIErrorValue();
    long h = q.opentable(c, path, e, null);
    check(h != 0 && e.error == 0, "opentable " + path + ": " + e);
    e = new JNIErrorValue();
    int cf = QuorTableTools.GetColumnFamilyId(c, h, "cf1", e);
    check(cf > 0, "GetColumnFamilyId cf1: " + e);
    return new long[] {h, cf};
  }

  /** "key=value" of every row, or "key=<n bytes>" for values over 64 bytes. */
  static List<String> scanAll(long h, int cf) {
    QuorScan scan = new QuorScan();
    QuorRowConstraint rc = new QuorRowConstraint();
    rc.families = new int[] {cf};
    rc.columnsPerFamily = new int[] {0};
    rc.columns = new byte[0][];
    rc.numFamilies = 1;
    rc.maxVersions = 1;
    scan.rowConstraint = rc;
    long s = QuorTableTools.GetScanner(c, h, scan);
    check(s != 0, "GetScanner");
    List<String> rows = new ArrayList<>();
    for (int round = 0; s != 0 && round < 100; round++) {
      QuorResult[] rs = new QuorResult[4];
      for (int i = 0; i < rs.length; i++) rs[i] = new QuorResult();
      int r = QuorTableTools.ScanNext(c, h, s, rs.length, rs);
      check(r == 0, "ScanNext: " + r);
      int got = 0;
      for (QuorResult res : rs) {
        if (res.bbuf == null) break;
        got++;
        int len = res.valueLengths[0];
        String v = len > 64 ? "<" + len + " bytes>" : str(res.bbuf, res.valueOffsets[0], len);
        rows.add(str(res.bbuf, 0, res.keyLength) + "=" + v);
      }
      if (got == 0 || r != 0) break;
    }
    if (s != 0) check(QuorTableTools.ScannerClose(c, h, s) == 0, "ScannerClose");
    return rows;
  }

  public static void main(String[] args) throws Exception {
    TestClusterProcess.startWatchdog(240);
    TestClusterProcess tc = new TestClusterProcess();
    try {
      c = q.OpenClient("testcluster", tc.cldbAddrs, null, false, new QuorClientInitParams());
      check(c != 0, "OpenClient gives a client");
      JNIErrorValue e = new JNIErrorValue();
      check(q.mkdirs(c, "/tables", ModeBit, 0755, true, 1 << 20, e, false, false, null) == 0, "mkdirs: " + e);
      loadAndScan();
      outOfOrder();
      q.CloseClient(c);
    } finally {
      tc.close();
    }
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }

  static void loadAndScan() {
    long[] t = makeTable("/tables/bulk", new byte[][] {b("m")});
    long h = t[0];
    int cf = (int) t[1];
    long bl = QuorTableTools.GetBulkLoader(c, h);
    check(bl != 0, "GetBulkLoader");
    check(QuorTableTools.BulkLoaderAppend(c, h, bl,
              new QuorPut[] {row(cf, "a", "1"), row(cf, "c", "3"), row(cf, "k", "11")}) == 0,
        "BulkLoaderAppend of three rows of the first tablet");
    // A value longer than the first encoding buffer: the buffer grows to the row's estimate.
    char[] big = new char[100000];
    Arrays.fill(big, 'v');
    check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[] {row(cf, "n", new String(big)), row(cf, "x", "24")})
            == 0, "BulkLoaderAppend of a 100000-byte row and one more, across the split");

    // Refused calls and rows; none of them ends the load.
    check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[0]) == EINVAL, "empty array: 22");
    check(QuorTableTools.BulkLoaderAppend(c, h, bl, null) == EINVAL, "null array: 22");
    check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[] {null}) == EINVAL, "null row: 22");
    check(QuorTableTools.BulkLoaderAppend(c, h, 0, new QuorPut[] {row(cf, "y", "y")}) == EINVAL, "loader 0: 22");
    check(QuorTableTools.BulkLoaderAppend(c, h, bl + 8, new QuorPut[] {row(cf, "y", "y")}) == EINVAL,
        "forged loader handle: 22");
    check(QuorTableTools.BulkLoaderAppend(c, h + 8, bl, new QuorPut[] {row(cf, "y", "y")}) == EINVAL,
        "forged table handle: 22");
    // Cell counts whose size estimate passes 2^31; in 32 bits the last two wrap to a small positive size.
    int[] hugeCells = {400000000, 286331154, 613566757, Integer.MAX_VALUE};
    for (int n : hugeCells) {
      QuorPut p = row(cf, "y", "y");
      p.numCells = n;
      check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[] {p}) == E2BIG, "numCells " + n + ": 7");
    }
    long[] hugeBytes = {Integer.MAX_VALUE, 1L << 32, -1, Long.MAX_VALUE};
    for (long n : hugeBytes) {
      QuorPut p = row(cf, "y", "y");
      p.rowTotalBytes = n;
      check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[] {p}) == E2BIG, "rowTotalBytes " + n + ": 7");
    }
    // Counts that understate a row larger than the buffer: refused, nothing written past it.
    QuorPut liar = row(cf, "y", new String(big));
    liar.rowTotalBytes = 4;
    check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[] {liar}) == EINVAL,
        "a row that outgrows its stated size: 22");
    QuorPut longKey = row(cf, "y" + new String(big), "y");
    longKey.rowTotalBytes = 4;
    check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[] {longKey}) == EINVAL,
        "a key longer than the buffer: 22");

    check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[] {row(cf, "z", "26")}) == 0,
        "the loader still takes rows");
    check(QuorTableTools.BulkLoaderClose(c, h + 8, bl) == -EINVAL, "BulkLoaderClose with a forged table: -22");
    check(QuorTableTools.BulkLoaderClose(c, h, bl + 8) == -EINVAL, "BulkLoaderClose of a forged loader: -22");
    int r = QuorTableTools.BulkLoaderClose(c, h, bl);
    check(r == 0, "BulkLoaderClose: " + r);
    check(QuorTableTools.BulkLoaderClose(c, h, bl) == -EINVAL, "BulkLoaderClose a second time: -22");
    check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[] {row(cf, "zz", "z")}) == EINVAL,
        "BulkLoaderAppend to a closed loader: 22");

    List<String> rows = scanAll(h, cf);
    check(rows.toString().equals("[a=1, c=3, k=11, n=<100000 bytes>, x=24, z=26]"), "scan of the loaded rows: " + rows);
    check(QuorClient.closeFile(c, h) == 0, "closeFile of the table");
  }

  static void outOfOrder() {
    long[] t = makeTable("/tables/bulk2", new byte[0][]);
    long h = t[0];
    int cf = (int) t[1];
    check(QuorTableTools.GetBulkLoader(c, h + 8) == 0, "GetBulkLoader with a forged table handle: 0");
    long bl = QuorTableTools.GetBulkLoader(c, h);
    check(bl != 0, "GetBulkLoader");
    check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[] {row(cf, "b", "2")}) == 0, "append of b");
    check(QuorTableTools.BulkLoaderAppend(c, h, bl, new QuorPut[] {row(cf, "a", "1"), row(cf, "c", "3")})
            == EINVAL, "a key below the previous one: 22");
    check(QuorTableTools.BulkLoaderClose(c, h, bl) == EINVAL, "the load ends with 22");
    check(scanAll(h, cf).isEmpty(), "nothing of the failed load is in the table");
    check(QuorClient.closeFile(c, h) == 0, "closeFile of the table");
  }
}
