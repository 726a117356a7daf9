package com.quor.fs.jni;

import java.io.File;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The safe forms of the natives, in a real JVM under -Xcheck:jni against a
 * quor-testcluster child: objects of the wrong class passed as Object,
 * handles that remember their access, refused calls that fill the error
 * object, Java names in standard UTF-8 (shared with the C API), a client
 * closed with rows still buffered, rows checked when they are admitted,
 * single-row updates sized by their arrays, and caller-named servers that
 * do not answer.
 */
public final class NativeSafeFormsTest {
  private static final int EBADF = 9, EINVAL = 22;
  private static final int ModeBit = 16;
  private static final int PS = Page.PAGE_SIZE;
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

  public static void main(String[] args) throws Exception {
    TestClusterProcess.startWatchdog(240);
    TestClusterProcess tc = new TestClusterProcess();
    try {
      c = q.OpenClient("testcluster", tc.cldbAddrs, null, false, new QuorClientInitParams());
      check(c != 0, "OpenClient");
      wrongClasses();
      handleAccess();
      refusedHandles();
      names(tc);
      undecodableNames(tc);
      callerServers(tc);
      tables(tc);
      q.CloseClient(c);
    } finally {
      tc.close();
    }
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }

  static Page page(long id, int len) {
    Page p = new Page();
    p.allocateByteBuf(PS, false, false);
    p.pageId = id;
    p.validStart = 0;
    p.validLen = len;
    return p;
  }

  static Page filled(long id, int len, byte b) {
    Page p = page(id, len);
    for (int i = 0; i < len; i++) p.bbuf.put(i, b);
    return p;
  }

  static long create(String path) {
    return q.create(c, path, ModeBit, 0644, true, false, false, (short) 1, 1 << 20, true, new JNIErrorValue(), null);
  }

  /** A file of `len` bytes of `b`, closed. */
  static void makeFile(String path, int len, byte b) {
    long h = create(path);
    check(h != 0, "create " + path);
    check(QuorClient.writeRPC(c, h, new Page[] {filled(0, len, b)}, 0, true, null) == 0, "write " + path);
    check(QuorClient.closeFile(c, h) == 0, "close " + path);
  }

  /** The first byte of `path` read through a fresh read handle, or -1. */
  static int firstByte(String path) {
    InodeAttributes ia = q.open(c, path, 0, new JNIErrorValue(), null);
    if (ia == null) return -1;
    Page p = page(0, 1);
    int n = QuorClient.readRPC(c, ia.filePtr, new Page[] {p}, 0, null, null, null, null, null, null);
    QuorClient.closeFile(c, ia.filePtr);
    return n == 1 || n == ~1 ? p.bbuf.get(0) : -1;
  }

  static void wrongClasses() {
    // An Integer where the error object belongs is refused and never written.
    Integer boxed = Integer.valueOf(123456);
    check(q.mkdirs(c, "/wc/a", ModeBit, 0755, true, 0, boxed, false, true, null) == EINVAL,
        "mkdirs with an Integer as error object: 22");
    check(boxed.intValue() == 123456, "the Integer is not written: " + boxed);
    check(q.getattr(c, "/wc/a", false, null, new JNIErrorValue(), null) == null, "nothing was made");
    check(q.getattr(c, "/nosuch", false, null, boxed, null) == null && boxed.intValue() == 123456,
        "getattr with an Integer as error object leaves it alone");

    // An Integer as identity object: the call fails with 22 (negated where
    // the native hands identity errors on unchanged), and nothing is made.
    JNIErrorValue e = new JNIErrorValue();
    check(q.mkdirs(c, "/wc/b", ModeBit, 0755, true, 0, e, false, true, Integer.valueOf(5)) != 0
        && Math.abs(e.error) == EINVAL, "mkdirs with an Integer as identity: 22: " + e);
    check(q.getattr(c, "/wc/b", false, null, new JNIErrorValue(), null) == null, "nothing was made for it");

    makeFile("/wc/f", 100, (byte) 1);
    InodeAttributes ia = q.open(c, "/wc/f", 0, new JNIErrorValue(), null);
    check(ia != null, "open /wc/f");
    Integer attr = Integer.valueOf(77);
    check(QuorClient.getAttrs(c, ia.filePtr, attr) == -EINVAL && attr.intValue() == 77,
        "getAttrs into an Integer: -22, nothing written");
    JNIErrorValue re = new JNIErrorValue();
    Integer sfid = Integer.valueOf(9);
    check(QuorClient.readRPC(c, ia.filePtr, new Page[] {page(0, 100)}, 0, sfid, null, null, null, re, null)
        == Integer.MAX_VALUE && re.error == EINVAL && sfid.intValue() == 9, "readRPC with an Integer as sFid: " + re);
    re = new JNIErrorValue();
    check(QuorClient.readRPC(c, ia.filePtr, new Page[] {page(0, 100)}, 0, null, null, null, null, re, attr)
        == Integer.MAX_VALUE && re.error == EINVAL && attr.intValue() == 77, "readRPC with an Integer as iattr: " + re);
    check(QuorClient.readRPC(c, ia.filePtr, new Page[] {page(0, 100)}, 0, null, null, null, null, boxed, null)
        == Integer.MAX_VALUE && boxed.intValue() == 123456, "readRPC with an Integer as error object");
    QuorClient.closeFile(c, ia.filePtr);
  }

  static void handleAccess() {
    makeFile("/acc/f", 10, (byte) 'a');
    Page[] over = {filled(0, 10, (byte) 'X')};

    InodeAttributes r = q.open(c, "/acc/f", 0, new JNIErrorValue(), null);
    check(r != null && QuorClient.writeRPC(c, r.filePtr, over, 0, true, null) == -EBADF,
        "writeRPC through a handle opened for reading: EBADF");
    InodeAttributes w = q.open(c, "/acc/f", 1, new JNIErrorValue(), null);
    check(w != null && w.filePtr != r.filePtr, "a write open of the same file has its own handle");
    // Before the mend the write handle was the read handle with its low bit
    // set; now no handle is derived from another.
    for (long forged : new long[] {r.filePtr + 1, r.filePtr | 1, r.filePtr ^ 1, r.filePtr - 1}) {
      if (forged == r.filePtr) continue;  // an odd handle with its low bit set is itself
      check(QuorClient.writeRPC(c, forged, over, 0, true, null) == -EINVAL,
          "a value next to the read handle is no handle: " + Long.toHexString(forged));
    }
    check(QuorClient.closeFile(c, w.filePtr) == 0, "the write handle closes");
    check(QuorClient.writeRPC(c, r.filePtr, over, 0, true, null) == -EBADF,
        "the read handle still takes no writes after the write handle closed");
    QuorClient.closeFile(c, r.filePtr);

    JNIFileStatus dir = q.getattr(c, "/acc", false, null, new JNIErrorValue(), null);
    InodeAttributes byFid = q.openFid(c, dir.fidText(), "f", null, new JNIErrorValue(), null);
    check(byFid != null && QuorClient.writeRPC(c, byFid.filePtr, over, 0, true, null) == -EBADF,
        "writeRPC through an openFid handle: EBADF");
    QuorClient.closeFile(c, byFid.filePtr);

    JNIErrorValue be = new JNIErrorValue();
    int n = QuorClient.readRPC(c, 0, new Page[] {page(0, 10)}, 0, null, dir.fidText(), null, "f", be, null);
    check((n == 10 || n == ~10) && be.fileptr != 0, "readRPC by parent fid and name opens the file: " + n);
    check(QuorClient.writeRPC(c, be.fileptr, over, 0, true, null) == -EBADF,
        "writeRPC through the handle readRPC opened: EBADF");
    QuorClient.closeFile(c, be.fileptr);
    check(firstByte("/acc/f") == 'a', "the file was not overwritten");

    long h = create("/acc/g");
    check(QuorClient.writeRPC(c, h, over, 0, true, null) == 0, "a created handle takes writes");
    QuorClient.closeFile(c, h);
  }

  static void refusedHandles() {
    JNIErrorValue e = new JNIErrorValue();
    check(q.readlink(0, "/x", e) == null && e.error == EINVAL, "readlink with client 0: 22 in the error object");
    e = new JNIErrorValue();
    check(q.readlink(c + 8, "/x", e) == null && e.error == EINVAL, "readlink with a made-up client: 22");
    e = new JNIErrorValue();
    check(QuorClient.readRPC(0, 0, new Page[] {page(0, 1)}, 0, null, null, null, null, e, null) == Integer.MAX_VALUE
        && e.error == EINVAL, "readRPC with client 0: 22 in the error object");
    e = new JNIErrorValue();
    check(QuorClient.readRPC(c, 12345, new Page[] {page(0, 1)}, 0, null, null, null, null, e, null)
        == Integer.MAX_VALUE && e.error == EINVAL, "readRPC with a made-up handle: 22");
  }

  static int run(File home, String... args) throws Exception {
    List<String> cmd = new ArrayList<>();
    cmd.add(new File(System.getProperty("quor.bin.dir"), "quorfs").getPath());
    for (String a : args) cmd.add(a);
    ProcessBuilder pb = new ProcessBuilder(cmd).inheritIO();
    pb.environment().put("QUOR_HOME", home.getPath());
    Process p = pb.start();
    if (!p.waitFor(60, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      return -1;
    }
    return p.exitValue();
  }

  /** quorfs with `words` as bash words after it ($'...' spells any bytes); its exit status. */
  static int runWords(File home, String words) throws Exception {
    String quorfs = new File(System.getProperty("quor.bin.dir"), "quorfs").getPath();
    ProcessBuilder pb = new ProcessBuilder("bash", "-c", "exec \"$0\" " + words, quorfs).inheritIO();
    pb.environment().put("QUOR_HOME", home.getPath());
    Process p = pb.start();
    if (!p.waitFor(60, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      return -1;
    }
    return p.exitValue();
  }

  /**
   * Names that are not UTF-8, made by the C API, reach Java each as a string of its own (a byte
   * that is no UTF-8 as U+DC00 + byte) that opens that name and no other. Before the mend all
   * three listed as "bad-" U+FFFD, and that string opened the third.
   */
  static void undecodableNames(TestClusterProcess tc) throws Exception {
    check(q.mkdirs(c, "/raw", ModeBit, 0777, true, 0, new JNIErrorValue(), false, false, null) == 0, "mkdirs /raw");
    Object[][] names = {
        {"bad-\\xff", "bad-\uDCFF", (byte) 'f'},
        {"bad-\\xfe", "bad-\uDCFE", (byte) 'e'},
        {"bad-\\xef\\xbf\\xbd", "bad-\uFFFD", (byte) 'd'},
    };
    File local = File.createTempFile("quor-raw", ".bin");
    try {
      for (Object[] n : names) {
        java.nio.file.Files.write(local.toPath(), new byte[] {(Byte) n[2]});
        check(runWords(tc.home, "put " + local.getPath() + " $'/raw/" + n[0] + "'") == 0, "quorfs put /raw/" + n[0]);
      }
    } finally {
      local.delete();
    }
    JNIErrorValue e = new JNIErrorValue();
    JNIFileStatus[] list = q.readdirplus(c, "/raw", false, false, false, null, e, null);
    java.util.Set<String> paths = new java.util.HashSet<>();
    for (JNIFileStatus f : list == null ? new JNIFileStatus[0] : list) paths.add(f.path);
    check(list != null && list.length == 3 && paths.size() == 3, "three names list as three strings: " + paths);
    for (Object[] n : names) {
      String path = "/raw/" + n[1];
      check(paths.contains(path), "listed: " + path);
      check(firstByte(path) == (Byte) n[2], "the listed string opens its own file: " + path);
    }

    // Every native that takes a path takes the string a listing handed out:
    // block locations, and tables made, opened and named below such a name.
    e = new JNIErrorValue();
    JNIBlockLocation[] blocks = q.getBlockInfo(c, "/raw/bad-\uDCFF", 0, 1, false, false, e);
    check(blocks != null && blocks.length == 1 && e.error == 0, "getBlockInfo of a listed escaped name: " + e);
    check(q.mkdirs(c, "/raw/t-\uDC81", ModeBit, 0755, true, 1 << 20, new JNIErrorValue(), false, false, null) == 0,
        "mkdirs of an escaped directory");
    String table = "/raw/t-\uDC81/tab-\uDC82";
    e = new JNIErrorValue();
    q.createtable(c, table, null, QuorClientTableTest.tableAttr(256), new byte[0], 0644, new byte[0][], false, e, null);
    check(e.error == 0, "createtable below and with an escaped name: " + e);
    e = new JNIErrorValue();
    long th = q.opentable(c, table, e, null);
    check(th != 0 && e.error == 0, "opentable of it: " + e);
    if (th != 0) check(QuorClient.closeFile(c, th) == 0, "close the table");
    e = new JNIErrorValue();
    check(q.gettableattr(c, table, e, null) != null && e.error == 0, "gettableattr of it: " + e);
    check(runWords(tc.home, "stat $'/raw/t-\\x81/tab-\\x82'") == 0, "the C API finds the table by its bytes");

    // Java makes such names too, and the C API finds them by their bytes.
    e = new JNIErrorValue();
    check(q.mkdirs(c, "/raw/j-\uDC80", ModeBit, 0755, true, 0, e, false, false, null) == 0,
        "mkdirs of an escaped byte from Java: " + e);
    check(runWords(tc.home, "stat $'/raw/j-\\x80'") == 0, "the C API finds it as the byte 0x80");
    // A string whose escapes spell UTF-8 is no name's: it would alias /raw/\u00e9.
    e = new JNIErrorValue();
    check(q.mkdirs(c, "/raw/\uDCC3\uDCA9", ModeBit, 0755, true, 0, e, false, false, null) == EINVAL,
        "escapes that spell a character name nothing: 22");
  }

  static void names(TestClusterProcess tc) throws Exception {
    String fromJava = "/emoji-\uD83D\uDE00";
    check(q.mkdirs(c, fromJava, ModeBit, 0755, true, 0, new JNIErrorValue(), false, false, null) == 0,
        "mkdirs of an emoji name from Java");
    check(run(tc.home, "stat", fromJava) == 0, "the C API finds the name Java made, by the same bytes");
    String fromC = "/c-made-\u00e9\uD83D\uDE03";
    check(run(tc.home, "mkdir", fromC) == 0, "the C API makes a name");
    JNIFileStatus st = q.getattr(c, fromC, false, null, new JNIErrorValue(), null);
    check(st != null && st.isDir, "Java finds the name the C API made");
    JNIFileStatus[] list = q.readdirplus(c, "/", false, false, false, null, new JNIErrorValue(), null);
    boolean seen = false;
    for (JNIFileStatus f : list == null ? new JNIFileStatus[0] : list) seen |= f.path.endsWith("c-made-\u00e9\uD83D\uDE03");
    check(seen, "a listing gives Java the name as the C API wrote it");
    JNIErrorValue e = new JNIErrorValue();
    check(q.mkdirs(c, "/nul\u0000x", ModeBit, 0755, true, 0, e, false, false, null) == EINVAL && e.error == EINVAL,
        "a NUL inside a Java path: 22");
  }

  static void callerServers(TestClusterProcess tc) throws Exception {
    makeFile("/cs/f", 10, (byte) 'c');
    JNIFileStatus dir = q.getattr(c, "/cs", false, null, new JNIErrorValue(), null);
    int cid = Integer.parseInt(dir.fidText().split("\\.")[0]);
    int deadPort;
    try (ServerSocket s = new ServerSocket(0)) {
      deadPort = s.getLocalPort();  // closed again: nothing answers there
    }
    long dead = (0x7f000001L << 32) | deadPort;
    JNIErrorValue e = new JNIErrorValue();
    InodeAttributes ia = q.openFid(c, dir.fidText(), "f", new long[] {dead}, e, null);
    check(ia != null && e.error == 0, "openFid past a caller's server that does not answer: " + e);
    if (ia != null) QuorClient.closeFile(c, ia.filePtr);
    JNIErrorValue be = new JNIErrorValue();
    Page p = page(0, 10);
    int n = QuorClient.readRPC(c, 0, new Page[] {p}, 0, null, dir.fidText(), new long[] {dead}, "f", be, null);
    check((n == 10 || n == ~10) && p.bbuf.get(0) == 'c',
        "readRPC by name past a caller's server that does not answer: " + n);
    if (be.fileptr != 0) QuorClient.closeFile(c, be.fileptr);
    long[] servers = QuorClient.getFidServers(c, cid);
    boolean cached = false;
    for (long s : servers == null ? new long[0] : servers) cached |= s == dead;
    check(!cached, "the caller's server never enters the container cache");

    // A bound client is hard-mounted: before the mend it retried the dead
    // server for ever.
    int fsPort = -1;
    for (String l : tc.command("ports")) {
      String[] w = l.split(" ");
      if (w.length == 3 && w[0].equals("fs") && w[1].equals("0")) fsPort = Integer.parseInt(w[2].split(":")[1]);
    }
    if (fsPort < 0) return;
    com.quor.kvstore.KvStoreClient kv = new com.quor.kvstore.KvStoreClient();
    long k = kv.OpenClientWithCid("testcluster", 2049, "127.0.0.1", fsPort);
    check(k != 0, "a client bound to the file server");
    final long kk = k;
    final InodeAttributes[] got = new InodeAttributes[1];
    Thread t = new Thread(() -> got[0] = q.openFid(kk, dir.fidText(), "f", new long[] {dead}, new JNIErrorValue(),
        null));
    t.setDaemon(true);
    t.start();
    t.join(60000);
    check(!t.isAlive(), "a hard-mounted openFid past a dead caller's server ends");
    check(got[0] != null, "and opens the file through the bound server");
    if (got[0] != null) QuorClient.closeFile(k, got[0].filePtr);
    if (!t.isAlive()) kv.CloseClient(k);
  }

  static byte[] b(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static QuorKeyValue cell(String column, String value) {
    QuorKeyValue kv = new QuorKeyValue();
    byte[] col = b(column), val = b(value);
    kv.serializedKeyValue = new byte[col.length + val.length];
    System.arraycopy(col, 0, kv.serializedKeyValue, 0, col.length);
    System.arraycopy(val, 0, kv.serializedKeyValue, col.length, val.length);
    kv.columnLen = col.length;
    kv.valueOff = col.length;
    kv.valueLen = val.length;
    kv.timestamp = 100;
    kv.firstCell = true;
    kv.lastCell = true;
    return kv;
  }

  static QuorPut row(int cf, String key, QuorKeyValue... cells) {
    QuorPut p = new QuorPut();
    p.key = b(key);
    p.type = QuorPut.TYPE_PUT;
    p.families = new int[] {cf};
    p.cellsPerFamily = new int[] {cells.length};
    p.numFamilies = 1;
    p.numCells = cells.length;
    p.keyvals = cells;
    long total = p.key.length;
    for (QuorKeyValue kv : cells) total += kv.columnLen + kv.valueLen;
    p.rowTotalBytes = total;
    return p;
  }

  /** Whether row `key` of the table holds any cell. */
  static boolean present(long client, long table, int cf, String key) {
    QuorRowConstraint rc = new QuorRowConstraint();
    rc.families = new int[] {cf};
    rc.columnsPerFamily = new int[] {0};
    rc.columns = new byte[0][];
    rc.numFamilies = 1;
    rc.maxVersions = 1;
    QuorGet g = new QuorGet();
    g.key = b(key);
    g.rowConstraint = rc;
    QuorGet[] gs = {g};
    int r = QuorTableTools.GetRPC(client, table, gs, false);
    boolean found = r == 0 && g.result != null && g.result.bbuf != null;
    if (r == 0 && g.arenaAddr != 0) QuorTableTools.FreeArena(client, table, g.arenaAddr);
    return found;
  }

  static void tables(TestClusterProcess tc) throws Exception {
    JNIErrorValue e = new JNIErrorValue();
    q.mkdirs(c, "/tbl", ModeBit, 0755, true, 1 << 20, e, false, false, null);
    e = new JNIErrorValue();
    q.createtable(c, "/tbl/t", null, QuorClientTableTest.tableAttr(256), new byte[0], 0644, new byte[0][], false, e,
        null);
    check(e.error == 0, "createtable: " + e);
    e = new JNIErrorValue();
    q.createcolumnfamily(c, "/tbl/t", "cf1", QuorClientTableTest.family("cf1", 3, 0), e, null);
    check(e.error == 0, "createcolumnfamily: " + e);
    long h = q.opentable(c, "/tbl/t", new JNIErrorValue(), null);
    check(h != 0, "opentable");
    int cf = QuorTableTools.GetColumnFamilyId(c, h, "cf1", new JNIErrorValue());

    // A bad row between two good ones: refused at once, in this thread,
    // and none of the three is stored (before the mend the call returned 0,
    // the flusher dropped the buffer and used this thread's JNIEnv).
    QuorPut bad = row(cf, "k2", cell("c", "v"));
    bad.keyvals[0].valueOff = 1 << 20;
    QuorPut[] mixed = {row(cf, "k1", cell("c", "v")), bad, row(cf, "k3", cell("c", "v"))};
    check(QuorTableTools.PutOrDeleteRPC(c, h, mixed, false, false, false) == EINVAL,
        "a row whose cell lies outside its array fails the call with 22");
    QuorPut uncounted = row(cf, "k4", cell("c", "v"));
    uncounted.cellsPerFamily = new int[] {Integer.MAX_VALUE};
    check(QuorTableTools.PutOrDeleteRPC(c, h, new QuorPut[] {uncounted}, false, false, false) == EINVAL,
        "a row counting more cells than it holds: 22");
    check(QuorTableTools.FlushPuts(c, h) == 0, "FlushPuts after the refused rows");
    check(!present(c, h, cf, "k1") && !present(c, h, cf, "k3"), "a refused call stores none of its rows");

    // Single-row updates sized by the arrays, not by the row's own counts.
    QuorPut huge = row(cf, "ck", cell("c", "one"));
    huge.numCells = Integer.MAX_VALUE;
    huge.rowTotalBytes = Long.MAX_VALUE;
    int r = QuorTableTools.CheckAndPutOrDeleteRPC(c, h, b("ck"), true, cf, b("c"), null, huge, false);
    check(r == 0 && huge.status == 1, "check-and-put of a row stating 2^31-1 cells: sized by its one cell: " + r);
    check(present(c, h, cf, "ck"), "the check-and-put row is stored");
    QuorPut tooMany = row(cf, "ck2", cell("c", "one"));
    tooMany.cellsPerFamily = new int[] {Integer.MAX_VALUE};
    check(QuorTableTools.CheckAndPutOrDeleteRPC(c, h, b("ck2"), true, cf, b("c"), null, tooMany, false) == -EINVAL,
        "check-and-put of a row counting more cells than it holds: -22");
    QuorPut ap = row(cf, "ck", cell("c", "two"));
    ap.numCells = Integer.MAX_VALUE;
    check(QuorTableTools.AppendRPC(c, h, ap, false, false) == 0, "append of a row stating 2^31-1 cells");

    // Closing the client without closeFile still sends a buffered row.
    long c2 = q.OpenClient("testcluster", tc.cldbAddrs, null, false, new QuorClientInitParams());
    long h2 = q.opentable(c2, "/tbl/t", new JNIErrorValue(), null);
    check(QuorTableTools.PutOrDeleteRPC(c2, h2, new QuorPut[] {row(cf, "late", cell("c", "v"))}, false, false, false)
        == 0, "a buffered put");
    q.CloseClient(c2);
    check(present(c, h, cf, "late"), "CloseClient sent the row its open table still held");
    check(QuorClient.closeFile(c, h) == 0, "closeFile of the table");
  }
}
