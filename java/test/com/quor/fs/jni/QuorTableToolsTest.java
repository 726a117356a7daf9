package com.quor.fs.jni;

import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The table tools natives in a real JVM against a quor-testcluster child:
 * rows put through QuorPut arrays (both cell forms, with done callbacks),
 * read back through gets and scans without copies, flush, schema and
 * family lookups, and the checked handles and offsets: forged and stale
 * arena and scanner handles, cells whose offsets pass their array.
 */
public final class QuorTableToolsTest {
  private static final int ENOENT = 2, EINVAL = 22;
  private static final int ModeBit = 16;
  private static int passed, failed;
  private static final QuorClient q = new QuorClient();
  private static long c, h;
  private static int cf;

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

  /** A type-0 cell: column and value as slices of one array, with a prefix before them. */
  static QuorKeyValue sliceCell(String column, String value, long ts, boolean first, boolean last) {
    QuorKeyValue kv = new QuorKeyValue();
    byte[] col = b(column), val = b(value);
    kv.serializedKeyValue = new byte[3 + col.length + val.length];
    System.arraycopy(col, 0, kv.serializedKeyValue, 3, col.length);
    System.arraycopy(val, 0, kv.serializedKeyValue, 3 + col.length, val.length);
    kv.columnOff = 3;
    kv.columnLen = col.length;
    kv.valueOff = 3 + col.length;
    kv.valueLen = val.length;
    kv.timestamp = ts;
    kv.firstCell = first;
    kv.lastCell = last;
    return kv;
  }

  static QuorKeyValue asyncCell(String column, String value, long ts) {
    QuorKeyValue kv = new QuorKeyValue();
    kv.qualifier = b(column);
    kv.value = b(value);
    kv.timestamp = ts;
    kv.firstCell = true;
    kv.lastCell = true;
    return kv;
  }

  static <T extends QuorPut> T row(T p, String key, byte type, QuorKeyValue... cells) {
    p.key = b(key);
    p.type = type;
    p.families = new int[] {cf};
    p.cellsPerFamily = new int[] {cells.length};
    p.numFamilies = 1;
    p.numCells = cells.length;
    p.keyvals = cells;
    long total = p.key.length;
    for (QuorKeyValue kv : cells)
      total += kv.serializedKeyValue != null ? kv.columnLen + kv.valueLen : kv.qualifier.length + kv.value.length;
    p.rowTotalBytes = total;
    return p;
  }

  /** A callback row that counts its completion down. */
  static final class CallbackPut extends QuorPut {
    final CountDownLatch latch;
    volatile int calls;

    CallbackPut(CountDownLatch latch) {
      this.latch = latch;
    }

    @Override
    public void done() {
      calls++;
      for (QuorPut p = this; p != null; p = p.next) ((CallbackPut) p).latch.countDown();
    }
  }

  static QuorRowConstraint allOfFamily() {
    QuorRowConstraint rc = new QuorRowConstraint();
    rc.families = new int[] {cf};
    rc.columnsPerFamily = new int[] {0};
    rc.columns = new byte[0][];
    rc.numFamilies = 1;
    rc.maxVersions = 3;
    return rc;
  }

  static QuorGet get(String key) {
    QuorGet g = new QuorGet();
    g.key = b(key);
    g.rowConstraint = allOfFamily();
    return g;
  }

  /** "column=value@ts,..." of a filled result (empty when not filled). */
  static String cells(QuorResult r) {
    if (r.bbuf == null) return "";
    StringBuilder sb = new StringBuilder();
    int v = 0;
    for (int col = 0; col < r.columnOffsets.length; col++) {
      for (int k = 0; k < r.versions[col]; k++, v++) {
        if (sb.length() > 0) sb.append(',');
        sb.append(str(r.bbuf, r.columnOffsets[col], r.columnLengths[col])).append('=')
            .append(str(r.bbuf, r.valueOffsets[v], r.valueLengths[v])).append('@').append(r.timestamps[v]);
      }
    }
    return sb.toString();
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
    c = q.OpenClient("testcluster", tc.cldbAddrs, null, false, new QuorClientInitParams());
    check(c != 0, "OpenClient gives a client");
    JNIErrorValue e = new JNIErrorValue();
    check(q.mkdirs(c, "/tables", ModeBit, 0755, true, 1 << 20, e, false, false, null) == 0, "mkdirs: " + e);
    e = new JNIErrorValue();
    q.createtable(c, "/tables/tools", null, QuorClientTableTest.tableAttr(256), new byte[0], 0644,
        new byte[][] {b("g"), b("p")}, false, e, null);
    check(e.error == 0, "createtable pre-split at g and p: " + e);
    e = new JNIErrorValue();
    q.createcolumnfamily(c, "/tables/tools", "cf1", QuorClientTableTest.family("cf1", 3, 0), e, null);
    check(e.error == 0, "createcolumnfamily cf1: " + e);
    e = new JNIErrorValue();
    h = q.opentable(c, "/tables/tools", e, null);
    check(h != 0 && e.error == 0, "opentable: " + e);

    families();
    puts();
    gets();
    failedGet(tc);
    scans();
    forgedHandles();
    badCells();
    mutations();
    schema();
    check(QuorClient.closeFile(c, h) == 0, "closeFile of the table");
    q.CloseClient(c);
  }

  static void families() {
    JNIErrorValue e = new JNIErrorValue();
    cf = QuorTableTools.GetColumnFamilyId(c, h, "cf1", e);
    check(cf > 0 && e.error == 0, "GetColumnFamilyId cf1: " + cf + " " + e);
    e = new JNIErrorValue();
    check("cf1".equals(QuorTableTools.GetColumnFamilyName(c, h, cf, e)) && e.error == 0,
        "GetColumnFamilyName of its id: " + e);
    e = new JNIErrorValue();
    check(QuorTableTools.GetColumnFamilyName(c, h, 999, e) == null && e.error == ENOENT,
        "GetColumnFamilyName of an unknown id: null, 2: " + e);
    e = new JNIErrorValue();
    check(QuorTableTools.GetColumnFamilyId(c, h, "nosuch", e) == 0 && e.error == ENOENT,
        "GetColumnFamilyId of an unknown family: 0, 2: " + e);
    e = new JNIErrorValue();
    check(QuorTableTools.GetColumnFamilyName(c, h + 8, cf, e) == null && e.error == EINVAL,
        "GetColumnFamilyName with a forged table handle: 22: " + e);
  }

  static void puts() throws Exception {
    // One row per tablet and one more, the first form; "h" holds two versions of c1.
    QuorPut[] rows = {
        row(new QuorPut(), "a", QuorPut.TYPE_PUT, sliceCell("c1", "a1", 100, true, true)),
        row(new QuorPut(), "h", QuorPut.TYPE_PUT, sliceCell("c1", "h2", 200, true, false),
            sliceCell("c1", "h1", 100, false, true), sliceCell("c2", "hx", 100, true, true)),
        row(new QuorPut(), "q", QuorPut.TYPE_PUT, sliceCell("c1", "q1", 100, true, true)),
    };
    check(QuorTableTools.PutOrDeleteRPC(c, h, rows, true, true, false) == 0, "PutOrDeleteRPC of three rows");
    check(QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[0], true, true, false) == 0,
        "PutOrDeleteRPC of no rows: 0");
    check(QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {rows[0], null}, true, true, false) == EINVAL,
        "PutOrDeleteRPC with a null row: 22");
    check(QuorTableTools.PutOrDeleteRPC(c, h + 8, rows, true, true, false) == EINVAL,
        "PutOrDeleteRPC with a forged table handle: 22");

    // The second form, completed through done on the flushing thread.
    CountDownLatch latch = new CountDownLatch(2);
    CallbackPut b1 = row(new CallbackPut(latch), "b", QuorPut.TYPE_PUT_CALLBACK, asyncCell("c1", "b1", 100));
    CallbackPut m1 = row(new CallbackPut(latch), "m", QuorPut.TYPE_PUT_CALLBACK, asyncCell("c1", "m1", 100));
    b1.status = -1;
    m1.status = -1;
    int r = QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {b1, m1}, false, false, false);
    check(r == 0, "PutOrDeleteRPC of callback rows: " + r);
    check(QuorTableTools.FlushPuts(c, h) == 0, "FlushPuts");
    check(latch.await(60, TimeUnit.SECONDS), "done reached both callback rows");
    check(b1.status == 0 && m1.status == 0, "callback rows completed with status 0: " + b1.status + " " + m1.status);
  }

  static void gets() {
    QuorGet[] gs = {get("a"), get("h"), get("missing"), get("m")};
    int r = QuorTableTools.GetRPC(c, h, gs, false);
    check(r == 0, "GetRPC: " + r);
    check(cells(gs[0].result).equals("c1=a1@100"), "get a: " + cells(gs[0].result));
    check(cells(gs[1].result).equals("c1=h2@200,c1=h1@100,c2=hx@100"), "get h: " + cells(gs[1].result));
    check(gs[1].result.cfIds != null && gs[1].result.cfIds.length == 1 && gs[1].result.cfIds[0] == cf
        && gs[1].result.cellsPerFamily[0] == 2, "get h: one family of two columns");
    check(gs[2].result.bbuf == null, "get of a missing row leaves its result empty");
    check(cells(gs[3].result).equals("c1=m1@100"), "get of a callback row: " + cells(gs[3].result));
    check(gs[0].arenaAddr != 0 && gs[1].arenaAddr == 0, "only the first get receives the arena");
    check(gs[1].result.bbuf.isDirect(), "results are direct buffers");
    // A forged address next to the live one, then the real free, then a second free.
    check(QuorTableTools.FreeArena(c, h, gs[0].arenaAddr + 16) == -EINVAL, "FreeArena of a forged address: -22");
    check(QuorTableTools.FreeArena(c, h + 8, gs[0].arenaAddr) == -EINVAL, "FreeArena with a forged table: -22");
    check(QuorTableTools.FreeArena(c, h, gs[0].arenaAddr) == 0, "FreeArena of the call's arena");
    check(QuorTableTools.FreeArena(c, h, gs[0].arenaAddr) == -EINVAL, "FreeArena a second time: -22");
    check(QuorTableTools.FreeArena(c, h, 0) == 0, "FreeArena of 0: 0");
    check(QuorTableTools.GetRPC(c, h, new QuorGet[0], false) == -EINVAL, "GetRPC of no gets: -22");
    check(QuorTableTools.GetRPC(c, h + 8, gs, false) == -EINVAL, "GetRPC with a forged table handle: -22");
  }

  /** A get over the three tablets whose first request to arrive fails with 5. */
  static void failedGet(TestClusterProcess tc) throws Exception {
    tc.command("fault status 5 fs 0 35 3 1");
    QuorGet[] gs = {get("a"), get("b"), get("h"), get("m"), get("q")};
    int r = QuorTableTools.GetRPC(c, h, gs, false);
    check(r == 5, "GetRPC with one failing tablet: 5: " + r);
    // The call's arena is gone: no row handed out before the failure may
    // still point into it, nor may arenaAddr name it.
    check(gs[0].arenaAddr == 0, "a failed get leaves no arena address: " + gs[0].arenaAddr);
    for (QuorGet g : gs)
      check(g.result.bbuf == null && g.result.bufSize == 0, "a failed get leaves no row over its arena: "
          + new String(g.key, StandardCharsets.UTF_8));
    // The next call reads its own values.
    QuorGet[] again = {get("a"), get("h"), get("q")};
    r = QuorTableTools.GetRPC(c, h, again, false);
    check(r == 0, "GetRPC after the failed one: " + r);
    check(cells(again[0].result).equals("c1=a1@100") && cells(again[2].result).equals("c1=q1@100"),
        "the get after the failed one: " + cells(again[0].result) + " " + cells(again[2].result));
    for (QuorGet g : gs) check(g.result.bbuf == null, "the failed call's results stay empty");
    check(QuorTableTools.FreeArena(c, h, again[0].arenaAddr) == 0, "FreeArena of the second call's arena");
  }

  static List<String> scanAll(long s, int batch) {
    List<String> rows = new ArrayList<>();
    for (int round = 0; round < 100; round++) {
      QuorResult[] rs = new QuorResult[batch];
      for (int i = 0; i < batch; i++) rs[i] = new QuorResult();
      int r = QuorTableTools.ScanNext(c, h, s, batch, rs);
      check(r == 0, "ScanNext: " + r);
      int got = 0;
      for (QuorResult res : rs) {
        if (res.bbuf == null) break;
        got++;
        rows.add(str(res.bbuf, 0, res.keyLength) + ":" + cells(res));
      }
      if (got == 0 || r != 0) break;
    }
    return rows;
  }

  static void scans() {
    QuorScan scan = new QuorScan();
    scan.rowConstraint = allOfFamily();
    long s = QuorTableTools.GetScanner(c, h, scan);
    check(s != 0, "GetScanner");
    List<String> rows = scanAll(s, 2);
    check(rows.toString().equals("[a:c1=a1@100, b:c1=b1@100, h:c1=h2@200,c1=h1@100,c2=hx@100, m:c1=m1@100, "
        + "q:c1=q1@100]"), "scan of all rows across the tablets: " + rows);
    check(QuorTableTools.ScannerClearOldBuffer(c, h, s) == 0, "ScannerClearOldBuffer");
    check(QuorTableTools.ScannerClose(c, h, s) == 0, "ScannerClose");
    check(QuorTableTools.ScannerClose(c, h, s) == -EINVAL, "ScannerClose a second time: -22");
    check(QuorTableTools.ScanNext(c, h, s, 1, new QuorResult[] {new QuorResult()}) == -EINVAL,
        "ScanNext of a closed scanner: -22");

    scan = new QuorScan();
    scan.rowConstraint = allOfFamily();
    scan.startRow = b("g");
    scan.stopRow = b("p");
    s = QuorTableTools.GetScanner(c, h, scan);
    check(s != 0, "GetScanner of [g, p)");
    check(scanAll(s, 10).toString().equals("[h:c1=h2@200,c1=h1@100,c2=hx@100, m:c1=m1@100]"),
        "scan of [g, p)");
    check(QuorTableTools.ScanNext(c, h, s, 3, new QuorResult[2]) == -EINVAL,
        "ScanNext for more rows than result objects: -22");
    check(QuorTableTools.ScanNext(c, h, s, 1, new QuorResult[] {null}) == -EINVAL, "ScanNext with a null result");
    check(QuorTableTools.ScanNext(c, h, 0, 1, new QuorResult[1]) == -EINVAL, "ScanNext of scanner 0: -22");
    check(QuorTableTools.GetScanner(c, h, null) == 0, "GetScanner of a null scan: 0");
    check(QuorTableTools.GetScanner(c, h + 8, scan) == 0, "GetScanner with a forged table handle: 0");
    check(QuorTableTools.ScannerClose(c, h, s) == 0, "ScannerClose of the range scanner");
  }

  static void forgedHandles() {
    QuorScan scan = new QuorScan();
    scan.rowConstraint = allOfFamily();
    long s = QuorTableTools.GetScanner(c, h, scan);
    check(s != 0, "GetScanner");
    QuorResult[] one = {new QuorResult()};
    check(QuorTableTools.ScanNext(c, h, s + 8, 1, one) == -EINVAL && one[0].bbuf == null,
        "ScanNext of a forged scanner: -22, nothing filled");
    check(QuorTableTools.ScannerClearOldBuffer(c, h, s + 8) == -EINVAL, "ScannerClearOldBuffer of a forged scanner");
    check(QuorTableTools.ScannerClose(c, h, s + 8) == -EINVAL, "ScannerClose of a forged scanner: -22");
    check(QuorTableTools.ScannerClose(c, h, s) == 0, "the real scanner still closes");
  }

  static void badCells() {
    // Offsets that pass the cell's array: the row fails, nothing is read outside it.
    QuorKeyValue[][] bad = {
        {sliceCell("c1", "v", 100, true, true)},
        {sliceCell("c1", "v", 100, true, true)},
        {sliceCell("c1", "v", 100, true, true)},
    };
    bad[0][0].valueOff = 1 << 20;
    bad[1][0].columnLen = -1;
    bad[2][0].valueLen = Integer.MAX_VALUE;
    String[] keys = {"bad0", "bad1", "bad2"};
    for (int i = 0; i < bad.length; i++) {
      QuorPut p = row(new QuorPut(), keys[i], QuorPut.TYPE_PUT, bad[i]);
      int r = QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {p}, true, true, false);
      check(r != 0, "PutOrDeleteRPC of a cell outside its array fails: " + keys[i] + " " + r);
      QuorTableTools.FlushPuts(c, h);
    }
    // A row whose counts announce more cells than it holds.
    QuorPut shortRow = row(new QuorPut(), "bad3", QuorPut.TYPE_PUT, sliceCell("c1", "v", 100, true, true));
    shortRow.cellsPerFamily = new int[] {3};
    int r = QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {shortRow}, true, true, false);
    check(r != 0, "PutOrDeleteRPC of a row with fewer cells than counted fails: " + r);
    QuorTableTools.FlushPuts(c, h);
    QuorGet[] gs = {get("bad0"), get("bad1"), get("bad2"), get("bad3")};
    check(QuorTableTools.GetRPC(c, h, gs, false) == 0, "GetRPC of the refused rows");
    for (QuorGet g : gs) check(g.result.bbuf == null, "a refused row was not stored");
    if (gs[0].arenaAddr != 0) QuorTableTools.FreeArena(c, h, gs[0].arenaAddr);
  }

  static String getOne(String key) {
    QuorGet[] gs = {get(key)};
    int r = QuorTableTools.GetRPC(c, h, gs, false);
    String out = r == 0 ? cells(gs[0].result) : "error " + r;
    if (r == 0 && gs[0].arenaAddr != 0) QuorTableTools.FreeArena(c, h, gs[0].arenaAddr);
    return out;
  }

  static QuorRowConstraint columnsOf(String... cols) {
    QuorRowConstraint rc = new QuorRowConstraint();
    rc.families = new int[] {cf};
    rc.columnsPerFamily = new int[] {cols.length};
    rc.columns = new byte[cols.length][];
    for (int i = 0; i < cols.length; i++) rc.columns[i] = b(cols[i]);
    rc.numFamilies = 1;
    rc.numColumns = cols.length;
    return rc;
  }

  static void mutations() {
    // Deletes: one column of the first form, then the whole row.
    QuorKeyValue del = sliceCell("c2", "", Long.MAX_VALUE, true, true);
    QuorPut d = row(new QuorPut(), "h", QuorPut.TYPE_DELETE, del);
    check(QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {d}, true, true, false) == 0, "delete of column c2");
    check(getOne("h").equals("c1=h2@200,c1=h1@100"), "c2 of h is deleted: " + getOne("h"));
    QuorPut whole = row(new QuorPut(), "q", QuorPut.TYPE_DELETE_ROW);
    check(QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {whole}, true, true, false) == 0, "delete of row q");
    check(getOne("q").isEmpty(), "row q is deleted: " + getOne("q"));

    // Increment twice; the constraint names the counter column.
    for (long[] step : new long[][] {{5, 5}, {3, 8}}) {
      QuorIncrement inc = new QuorIncrement();
      inc.key = b("cnt");
      inc.rowConstraint = columnsOf("n");
      inc.deltas = new long[] {step[0]};
      int r = QuorTableTools.IncrementRPC(c, h, inc, false);
      check(r == 0 && inc.newValues != null && inc.newValues.length == 1 && inc.newValues[0] == step[1],
          "IncrementRPC by " + step[0] + " gives " + step[1] + ": " + r);
    }
    check(QuorTableTools.IncrementRPC(c, h, null, false) == -EINVAL, "IncrementRPC of null: -22");
    QuorIncrement none = new QuorIncrement();
    none.key = b("cnt");
    none.rowConstraint = columnsOf();
    none.deltas = new long[0];
    check(QuorTableTools.IncrementRPC(c, h, none, false) == -EINVAL, "IncrementRPC without deltas: -22");
    none.deltas = new long[] {1};
    none.key = null;
    check(QuorTableTools.IncrementRPC(c, h, none, false) == -EINVAL, "IncrementRPC without a key: -22");
    check(getOne("cnt").length() > 0 && !getOne("cnt").contains("error"), "the counter row is still readable");
    check(QuorTableTools.IncrementRPC(c, h + 8, new QuorIncrement(), false) == -EINVAL,
        "IncrementRPC with a forged table handle: -22");

    // Append to an existing value, with the new value handed back.
    QuorPut base = row(new QuorPut(), "ap", QuorPut.TYPE_PUT, sliceCell("c1", "x", 100, true, true));
    check(QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {base}, true, true, false) == 0, "put of ap");
    QuorPut ap = row(new QuorPut(), "ap", QuorPut.TYPE_PUT, sliceCell("c1", "yz", Long.MAX_VALUE, true, true));
    int r = QuorTableTools.AppendRPC(c, h, ap, true, false);
    check(r == 0, "AppendRPC: " + r);
    check(ap.keyvals[0].value != null && new String(ap.keyvals[0].value, StandardCharsets.UTF_8).equals("xyz"),
        "AppendRPC hands back the new value");
    QuorPut apBad = row(new QuorPut(), "ap", QuorPut.TYPE_PUT, sliceCell("c1", "yz", Long.MAX_VALUE, true, true));
    apBad.keyvals[0].columnOff = 40;
    check(QuorTableTools.AppendRPC(c, h, apBad, false, false) != 0, "AppendRPC of a cell outside its array fails");
    check(QuorTableTools.AppendRPC(c, h, null, false, false) == -EINVAL, "AppendRPC of null: -22");

    // Check-and-put: applied only while the expected cell state holds.
    Object[][] steps = {
        {null, "first", 1, "c1=first@100"},   // c1 absent: applied
        {null, "second", 0, "c1=first@100"},  // c1 present now: not applied
        {"first", "third", 1, "c1=third@100"},
    };
    for (Object[] st : steps) {
      QuorPut p = row(new QuorPut(), "ck", QuorPut.TYPE_PUT, sliceCell("c1", (String) st[1], 100, true, true));
      byte[] expect = st[0] == null ? null : b((String) st[0]);
      r = QuorTableTools.CheckAndPutOrDeleteRPC(c, h, b("ck"), true, cf, b("c1"), expect, p, false);
      check(r == 0 && p.status == (Integer) st[2], "CheckAndPutOrDeleteRPC " + st[1] + ": " + r + " status "
          + p.status);
      check(getOne("ck").equals(st[3]), "after check-and-put " + st[1] + ": " + getOne("ck"));
    }
    check(QuorTableTools.CheckAndPutOrDeleteRPC(c, h, null, true, cf, null, null, new QuorPut(), false) == -EINVAL,
        "CheckAndPutOrDeleteRPC without a key: -22");

    // Mutations of one row in one call, then deletes of the second form.
    QuorPut m1 = row(new QuorPut(), "rm", QuorPut.TYPE_PUT, sliceCell("c1", "one", 100, true, true));
    QuorPut m2 = row(new QuorPut(), "rm", QuorPut.TYPE_PUT, sliceCell("c2", "two", 100, true, true));
    check(QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {m1, m2}, true, true, true) == 0, "row mutation");
    check(getOne("rm").equals("c1=one@100,c2=two@100"), "both mutations of rm: " + getOne("rm"));
    QuorKeyValue dq = asyncCell("c2", "", Long.MAX_VALUE);
    QuorPut d2 = row(new QuorPut(), "rm", QuorPut.TYPE_DELETE_CALLBACK, dq);
    check(QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {d2}, true, true, false) == 0, "delete of c2, 2nd form");
    check(getOne("rm").equals("c1=one@100"), "c2 of rm is deleted: " + getOne("rm"));
    QuorPut d3 = row(new QuorPut(), "rm", QuorPut.TYPE_DELETE, sliceCell("", "", Long.MAX_VALUE, true, true));
    check(QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {d3}, true, true, false) == 0,
        "delete with an empty column name");
    check(getOne("rm").isEmpty(), "an empty column name deletes the whole row: " + getOne("rm"));

    // A get that names its columns; a get list cut by a null element.
    QuorGet named = get("h");
    named.rowConstraint = columnsOf("c1");
    named.rowConstraint.maxVersions = 1;
    QuorGet after = get("a");
    QuorGet[] gs = {named, null, after};
    check(QuorTableTools.GetRPC(c, h, gs, false) == 0, "GetRPC of [get, null, get]");
    check(cells(named.result).equals("c1=h2@200"), "the named column, newest version only: " + cells(named.result));
    check(after.result.bbuf == null, "gets after the null element are not run");
    if (named.arenaAddr != 0) QuorTableTools.FreeArena(c, h, named.arenaAddr);

    // A scan step of no rows fills nothing.
    QuorScan scan = new QuorScan();
    scan.rowConstraint = allOfFamily();
    long sc = QuorTableTools.GetScanner(c, h, scan);
    QuorResult[] rs = {new QuorResult()};
    check(sc != 0 && QuorTableTools.ScanNext(c, h, sc, 0, rs) == 0 && rs[0].bbuf == null, "ScanNext of 0 rows");
    check(QuorTableTools.ScanNext(c, h, sc, 1, rs) == 0 && rs[0].bbuf != null && rs[0].keyLength == 1
        && str(rs[0].bbuf, 0, 1).equals("a") && rs[0].columnOffsets[0] == 1 + 3,
        "the first scanned row: key a, its first column name after the key and the encoding's header");
    check(QuorTableTools.ScannerClose(c, h, sc) == 0, "ScannerClose");
  }

  static void schema() {
    byte[] sch = QuorTableTools.GetSchema(c, h, 0);
    check(sch != null && sch.length > 0, "GetSchema newer than version 0");
    check(QuorTableTools.GetSchema(c, h, Long.MAX_VALUE) == null, "GetSchema with no newer schema: null");
    check(QuorTableTools.GetSchema(c, h + 8, 0) == null, "GetSchema with a forged table handle: null");
  }
}
