package com.quor.fs.jni;

import java.io.ByteArrayOutputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The table administration natives in a real JVM against a quor-testcluster
 * child: plain and pre-split tables, opening them, column families, table
 * attributes, tablet listings and the tablet natives, the argument errors,
 * forged and stale table handles, and a table created for a user the caller
 * may not act for. Messages are written and read by the small protobuf
 * coder below, from the message definitions.
 */
public final class QuorClientTableTest {
  private static final int EPERM = 1, ENOENT = 2, EEXIST = 17, EINVAL = 22;
  private static final int ModeBit = 16;
  private static final int TableServerProgram = 35, SchemaRefreshProc = 17, TabletLookupProc = 21;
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

  static JNIErrorValue err() {
    return new JNIErrorValue();
  }

  // ---- a minimal protobuf coder ----

  static final class Writer {
    private final ByteArrayOutputStream out = new ByteArrayOutputStream();

    Writer varint(int field, long v) {
      raw((field << 3) | 0);
      raw(v);
      return this;
    }

    Writer bytes(int field, byte[] b) {
      raw((field << 3) | 2);
      raw(b.length);
      out.write(b, 0, b.length);
      return this;
    }

    Writer string(int field, String s) {
      return bytes(field, s.getBytes(StandardCharsets.UTF_8));
    }

    private void raw(long v) {
      while ((v & ~0x7fL) != 0) {
        out.write((int) ((v & 0x7f) | 0x80));
        v >>>= 7;
      }
      out.write((int) v);
    }

    byte[] done() {
      return out.toByteArray();
    }
  }

  /** One decoded field: its number, and its varint value or its bytes. */
  static final class Field {
    final int number;
    final long value;
    final byte[] data;

    Field(int number, long value, byte[] data) {
      this.number = number;
      this.value = value;
      this.data = data;
    }
  }

  static List<Field> parse(byte[] b) {
    List<Field> fields = new ArrayList<>();
    int[] pos = {0};
    while (pos[0] < b.length) {
      long tag = readVarint(b, pos);
      int type = (int) (tag & 7), number = (int) (tag >>> 3);
      if (type == 0) {
        fields.add(new Field(number, readVarint(b, pos), null));
      } else if (type == 2) {
        int n = (int) readVarint(b, pos);
        if (n < 0 || pos[0] + n > b.length) throw new IllegalArgumentException("bad length");
        fields.add(new Field(number, 0, Arrays.copyOfRange(b, pos[0], pos[0] + n)));
        pos[0] += n;
      } else if (type == 1) {
        pos[0] += 8;
      } else if (type == 5) {
        pos[0] += 4;
      } else {
        throw new IllegalArgumentException("wire type " + type);
      }
    }
    return fields;
  }

  static long readVarint(byte[] b, int[] pos) {
    long v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos[0] >= b.length) throw new IllegalArgumentException("truncated varint");
      int x = b[pos[0]++] & 0xff;
      v |= (long) (x & 0x7f) << shift;
      if ((x & 0x80) == 0) return v;
    }
    throw new IllegalArgumentException("long varint");
  }

  static List<Field> all(byte[] b, int number) {
    List<Field> r = new ArrayList<>();
    for (Field f : parse(b)) if (f.number == number) r.add(f);
    return r;
  }

  static Field one(byte[] b, int number) {
    List<Field> r = all(b, number);
    return r.isEmpty() ? null : r.get(r.size() - 1);
  }

  static long varintOf(byte[] b, int number, long dflt) {
    Field f = one(b, number);
    return f == null ? dflt : f.value;
  }

  static String stringOf(byte[] b, int number) {
    Field f = one(b, number);
    return f == null ? null : new String(f.data, StandardCharsets.UTF_8);
  }

  // TableAttr: autoSplit = 1, regionSizeMB = 3.
  static byte[] tableAttr(long regionSizeMB) {
    return new Writer().varint(1, 1).varint(3, regionSizeMB).done();
  }

  // ColumnFamilyAttr { schFamily = 1 { name = 2, maxVersions = 3, compression = 7 } }.
  static byte[] family(String name, int maxVersions, int compression) {
    Writer sf = new Writer();
    if (name != null) sf.string(2, name);
    sf.varint(3, maxVersions).varint(7, compression);
    return new Writer().bytes(1, sf.done()).done();
  }

  /** The SchemaFamily entries (field `number`) of a reply: name:maxVersions:compression. */
  static List<String> families(byte[] reply, int number) {
    List<String> r = new ArrayList<>();
    for (Field f : all(reply, number))
      r.add(stringOf(f.data, 2) + ":" + varintOf(f.data, 3, -1) + ":" + varintOf(f.data, 7, -1));
    return r;
  }

  /** TabletLookupResponse desc = 2 { fid = 1 { cid 1, cinum 2, uniq 3 }, startKey = 2, endKey = 3 }. */
  static final class Tablet {
    final String fid, start, end;

    Tablet(byte[] desc) {
      byte[] f = one(desc, 1).data;
      fid = varintOf(f, 1, 0) + "." + varintOf(f, 2, 0) + "." + varintOf(f, 3, 0);
      Field s = one(desc, 2), e = one(desc, 3);
      start = s == null ? "" : new String(s.data, StandardCharsets.UTF_8);
      end = e == null ? "" : new String(e.data, StandardCharsets.UTF_8);
    }
  }

  static List<Tablet> tablets(byte[] reply) {
    List<Tablet> r = new ArrayList<>();
    for (Field f : all(reply, 2)) r.add(new Tablet(f.data));
    return r;
  }

  static byte[] key(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  /** Calls of one table-server procedure over all servers since the last "reset". */
  static long calls(TestClusterProcess tc, int proc) throws Exception {
    long n = 0;
    for (String l : tc.command("counters")) {
      String[] w = l.split(" ");  // "SERVER... PROGRAM PROCEDURE CALLS"
      int k = w.length - 3;
      if (k >= 1 && Integer.parseInt(w[k]) == TableServerProgram && Integer.parseInt(w[k + 1]) == proc)
        n += Long.parseLong(w[k + 2]);
    }
    return n;
  }

  static String create(String path, String user, byte[][] splits, boolean serverInfo, JNIErrorValue e) {
    return q.createtable(c, path, user, tableAttr(256), new byte[0], 0644, splits, serverInfo, e, null);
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
    JNIErrorValue e = err();
    check(q.mkdirs(c, "/tables", ModeBit, 0755, true, 1 << 20, e, false, false, null) == 0, "mkdirs: " + e);

    creation(tc);
    opening();
    columnFamilies();
    attributes(tc);
    tabletNatives();
    manyTablets(tc);
    q.CloseClient(c);
    impersonation(tc);
  }

  static void creation(TestClusterProcess tc) throws Exception {
    JNIErrorValue e = err();
    check(create("/tables/plain", null, null, false, e) == null && e.error == 0,
        "createtable without split keys or server info: null, no error: " + e);
    JNIFileStatus st = q.getattr(c, "/tables/plain", false, null, err(), null);
    check(st != null && st.isTable, "the new table is a table");
    e = err();
    check(create("/tables/plain", null, null, false, e) == null && e.error == EEXIST,
        "createtable over an existing table: 17: " + e);

    e = err();
    String server = create("/tables/split", null, new byte[][] {key("g"), key("p")}, true, e);
    check(e.error == 0 && server != null && server.matches(".+:[0-9]+"),
        "createtable pre-split with server info gives host:port: " + server + " " + e);
    e = err();
    byte[] list = q.gettablets(c, "/tables/split", new byte[0], e, null);
    check(list != null && e.error == 0, "gettablets of the pre-split table: " + e);
    List<Tablet> ts = list == null ? new ArrayList<>() : tablets(list);
    check(ts.size() == 3 && ts.get(0).start.isEmpty() && ts.get(0).end.equals("g") && ts.get(1).start.equals("g")
        && ts.get(1).end.equals("p") && ts.get(2).start.equals("p") && ts.get(2).end.isEmpty(),
        "three tablets split at g and p");
    check(list != null && varintOf(list, 4, -1) == 3, "numTotalTablets 3");

    // Argument errors: nothing is created.
    Object[][] bad = {
        {"null path", null, tableAttr(1), new byte[0], null},
        {"null TableAttr", "/tables/bad1", null, new byte[0], null},
        {"null TableAces", "/tables/bad2", tableAttr(1), null, null},
        {"truncated TableAttr", "/tables/bad3", new byte[] {0x18}, new byte[0], null},
        {"TableAttr with a length past its end", "/tables/bad4", new byte[] {0x0a, 0x7f, 1}, new byte[0], null},
        {"malformed TableAces", "/tables/bad5", tableAttr(1), new byte[] {(byte) 0xff}, null},
        {"a null split key", "/tables/bad6", tableAttr(1), new byte[0], new byte[][] {key("a"), null}},
        {"split keys out of order", "/tables/bad7", tableAttr(1), new byte[0], new byte[][] {key("p"), key("g")}},
    };
    for (Object[] b : bad) {
      e = err();
      String r = q.createtable(c, (String) b[1], null, (byte[]) b[2], (byte[]) b[3], 0644, (byte[][]) b[4], true, e,
          null);
      check(r == null && e.error == EINVAL, "createtable with " + b[0] + ": 22: " + e);
      if (b[1] != null) {
        JNIErrorValue se = err();
        check(q.getattr(c, (String) b[1], false, null, se, null) == null && se.error == ENOENT,
            "createtable with " + b[0] + " created nothing");
      }
    }
    e = err();
    check(create("/tables/nodir/t", null, null, false, e) == null && e.error == ENOENT,
        "createtable without its parent: 2: " + e);

    // The named user: honoured only when the caller may act for it. The
    // client does not impersonate, so only the caller's own name passes.
    String me = System.getProperty("user.name");
    String other = "root".equals(me) ? "nobody" : "root";
    e = err();
    check(create("/tables/other", other, null, false, e) == null && e.error == EPERM,
        "createtable for another user is refused: " + e);
    JNIErrorValue se = err();
    check(q.getattr(c, "/tables/other", false, null, se, null) == null && se.error == ENOENT,
        "the refused table does not exist");
    e = err();
    check(create("/tables/other", other, new byte[][] {key("m")}, false, e) == null && e.error == EPERM,
        "pre-split createtable for another user is refused: " + e);
    // An identity from Java that claims to be the named user does not make
    // the name pass while this client may not impersonate.
    QuorUserInfo claim = new QuorUserInfo(other, true, 65534, new int[] {65534});
    e = err();
    check(q.createtable(c, "/tables/other", other, tableAttr(1), new byte[0], 0644, null, false, e, claim) == null
        && e.error == EPERM, "a claimed identity does not honour the named user: " + e);
    e = err();
    check(create("/tables/mine", me, null, false, e) == null && e.error == 0,
        "createtable naming the caller itself: " + e);
  }

  /** With impersonation enabled the named user is honoured (a child JVM; only a root run can set it up). */
  static void impersonation(TestClusterProcess tc) throws Exception {
    if (!"root".equals(System.getProperty("user.name"))) {
      System.out.println("skipped: impersonation checks need root");
      return;
    }
    java.io.File proxy = new java.io.File(tc.home, "conf/proxy");
    check(proxy.mkdirs() || proxy.isDirectory(), "proxy directory");
    java.nio.file.Files.setPosixFilePermissions(proxy.toPath(),
        java.nio.file.attribute.PosixFilePermissions.fromString("rwxr-xr-x"));
    check(new java.io.File(proxy, "root").createNewFile(), "proxy entry");
    List<String> cmd = new ArrayList<>();
    cmd.add(new java.io.File(System.getProperty("java.home"), "bin/java").getPath());
    cmd.add("-Xcheck:jni");
    cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    cmd.add("-cp");
    cmd.add(System.getProperty("java.class.path"));
    cmd.add(TableImpersonationChild.class.getName());
    for (long a : tc.cldbAddrs) cmd.add(Long.toString(a));
    ProcessBuilder pb = new ProcessBuilder(cmd).inheritIO();
    pb.environment().put("QUOR_HOME", tc.home.getPath());
    pb.environment().put("QUOR_IMPERSONATION_ENABLED", "1");
    Process p = pb.start();
    if (!p.waitFor(120, java.util.concurrent.TimeUnit.SECONDS)) {
      p.destroyForcibly();
      check(false, "the impersonation child did not end");
      return;
    }
    check(p.exitValue() == 0, "impersonation child: createtable for another user");
  }

  static void opening() {
    JNIErrorValue e = err();
    long h = q.opentable(c, "/tables/plain", e, null);
    check(h != 0 && e.error == 0, "opentable: " + e);
    long h2 = q.opentable(c, "/tables/plain", err(), null);
    check(h2 == h, "a second opentable gives the same inode");
    check(QuorClient.closeFile(c, h2) == 0, "closeFile of the second open");
    // Forged handles: near the real one, made up, and of another client.
    check(QuorClient.closeFile(c, h + 8) == -EINVAL, "a forged table handle is refused");
    check(QuorClient.closeFile(c, 0x7f00dead0000L) == -EINVAL, "a made-up table handle is refused");
    check(QuorClient.closeFile(0x1234L, h) == -EINVAL, "a table handle with a forged client is refused");
    check(QuorClient.closeFile(c, h) == 0, "closeFile of the table handle");
    check(QuorClient.closeFile(c, h) == -EINVAL, "a closed table handle is refused");

    long f = q.create(c, "/tables/file", ModeBit, 0644, true, false, false, (short) 1, 1 << 20, false, err(), null);
    check(f != 0 && QuorClient.closeFile(c, f) == 0, "a plain file beside the tables");
    Object[][] cases = {
        {"/tables/none", ENOENT},
        {"/tables", EINVAL},
        {"/tables/file", EINVAL},
        {null, EINVAL},
    };
    for (Object[] k : cases) {
      e = err();
      check(q.opentable(c, (String) k[0], e, null) == 0 && e.error == (Integer) k[1],
          "opentable of " + k[0] + ": " + k[1] + ": " + e);
    }
    e = err();
    check(q.gettableattr(c, "/tables/file", e, null) == null && e.error == EINVAL, "gettableattr of a file: 22");
    e = err();
    check(q.opentable(0x1234L, "/tables/plain", e, null) == 0 && e.error == EINVAL,
        "opentable with a forged client handle: 22");

    // A path through a link into another cluster: 136 and the rest of the path.
    JNIErrorValue le = err();
    q.createSymlink(c, "/quor/othercluster/x", "/tables/xl", false, ModeBit, 0755, 0, le, null);
    check(le.error == 0, "a link into another cluster: " + le);
    e = err();
    check(q.opentable(c, "/tables/xl/t", e, null) == 0 && e.error == 136
        && "/quor/othercluster/x/t".equals(e.trailpath), "opentable across clusters: 136 with trail path: " + e);
    e = err();
    check(q.listcolumnfamily(c, "/tables/xl/t", true, e, null) == null && e.error == 136
        && "/quor/othercluster/x/t".equals(e.trailpath), "listcolumnfamily across clusters: 136: " + e);
  }

  static void columnFamilies() {
    String t = "/tables/plain";
    JNIErrorValue e = err();
    q.createcolumnfamily(c, t, "cf1", family("cf1", 3, 2), e, null);
    check(e.error == 0, "createcolumnfamily cf1: " + e);
    e = err();
    q.createcolumnfamily(c, t, "cf2", family("cf2", 1, 0), e, null);
    check(e.error == 0, "createcolumnfamily cf2: " + e);
    e = err();
    q.createcolumnfamily(c, t, "cf1", family("cf1", 3, 2), e, null);
    check(e.error == EEXIST, "createcolumnfamily of an existing family: 17: " + e);

    e = err();
    byte[] r = q.listcolumnfamily(c, t, true, e, null);
    check(r != null && e.error == 0, "listcolumnfamily with aces: " + e);
    check(r != null && families(r, 4).equals(Arrays.asList("cf1:3:2", "cf2:1:0")),
        "both families listed: " + (r == null ? null : families(r, 4)));
    check(r != null && all(r, 5).size() == 2, "with aces the attribute list comes too");
    e = err();
    r = q.listcolumnfamily(c, t, false, e, null);
    check(r != null && e.error == 0 && families(r, 4).equals(Arrays.asList("cf1:3:2", "cf2:1:0")),
        "listcolumnfamily without aces: the cached schema: " + e);

    e = err();
    q.modifycolumnfamily(c, t, "cf1", family("cf1", 5, 3), e, null);
    check(e.error == 0, "modifycolumnfamily: " + e);
    r = q.listcolumnfamily(c, t, false, err(), null);
    check(r != null && families(r, 4).contains("cf1:5:3"), "the cached schema sees the change");
    e = err();
    q.modifycolumnfamily(c, t, "nocf", family("nocf", 1, 0), e, null);
    check(e.error == ENOENT, "modifycolumnfamily of a missing family: 2: " + e);

    e = err();
    q.deletecolumnfamily(c, t, "cf2", e, null);
    check(e.error == 0, "deletecolumnfamily: " + e);
    r = q.listcolumnfamily(c, t, true, err(), null);
    check(r != null && families(r, 4).equals(Arrays.asList("cf1:5:3")), "only cf1 is left");
    e = err();
    q.deletecolumnfamily(c, t, "cf2", e, null);
    check(e.error == ENOENT, "deletecolumnfamily of a missing family: 2: " + e);

    // Argument errors of the family natives.
    Object[][] bad = {
        {"null path", null, "cfx", family("cfx", 1, 0)},
        {"null family name", t, null, family("cfx", 1, 0)},
        {"null attributes", t, "cfx", null},
        {"truncated attributes", t, "cfx", new byte[] {0x0a, 0x05, 0x12}},
        {"attributes of a bad wire type", t, "cfx", new byte[] {0x0f}},
    };
    for (Object[] b : bad) {
      e = err();
      q.createcolumnfamily(c, (String) b[1], (String) b[2], (byte[]) b[3], e, null);
      check(e.error == EINVAL, "createcolumnfamily with " + b[0] + ": 22: " + e);
      e = err();
      q.modifycolumnfamily(c, (String) b[1], (String) b[2], (byte[]) b[3], e, null);
      check(e.error == EINVAL, "modifycolumnfamily with " + b[0] + ": 22: " + e);
    }
    e = err();
    q.deletecolumnfamily(c, t, null, e, null);
    check(e.error == EINVAL, "deletecolumnfamily without a name: 22");
    e = err();
    check(q.listcolumnfamily(c, null, true, e, null) == null && e.error == EINVAL, "listcolumnfamily without path");
    e = err();
    check(q.listcolumnfamily(c, "/tables/none", true, e, null) == null && e.error == ENOENT,
        "listcolumnfamily of a missing table: 2");
    r = q.listcolumnfamily(c, t, true, err(), null);
    check(r != null && families(r, 4).equals(Arrays.asList("cf1:5:3")), "the failed calls changed nothing");
  }

  static void attributes(TestClusterProcess tc) throws Exception {
    JNIErrorValue e = err();
    byte[] a = q.gettableattr(c, "/tables/split", e, null);
    check(a != null && e.error == 0 && varintOf(a, 1, 0) == 0, "gettableattr: " + e);
    byte[] attr = a == null ? null : one(a, 4).data;
    check(attr != null && varintOf(attr, 3, -1) == 256 && varintOf(attr, 1, -1) == 1,
        "the attributes createtable gave");
    long version = a == null ? -1 : varintOf(a, 2, -1);

    tc.command("reset");
    e = err();
    q.modifytableattr(c, "/tables/split", tableAttr(512), new byte[0], e, null);
    check(e.error == 0, "modifytableattr: " + e);
    check(calls(tc, SchemaRefreshProc) == 3, "each of the three tablets is told the new schema");
    a = q.gettableattr(c, "/tables/split", err(), null);
    check(a != null && varintOf(one(a, 4).data, 3, -1) == 512, "the new region size");
    check(a != null && varintOf(a, 2, -1) > version, "a newer schema version");

    Object[][] bad = {
        {"null path", null, tableAttr(1), new byte[0]},
        {"null attributes", "/tables/split", null, new byte[0]},
        {"truncated attributes", "/tables/split", new byte[] {0x08}, new byte[0]},
        {"null aces", "/tables/split", tableAttr(1), null},
        {"malformed aces", "/tables/split", tableAttr(1), new byte[] {0x0a, 0x02, 0x08}},
    };
    for (Object[] b : bad) {
      e = err();
      q.modifytableattr(c, (String) b[1], (byte[]) b[2], (byte[]) b[3], e, null);
      check(e.error == EINVAL, "modifytableattr with " + b[0] + ": 22: " + e);
    }
    a = q.gettableattr(c, "/tables/split", err(), null);
    check(a != null && varintOf(one(a, 4).data, 3, -1) == 512, "the refused changes changed nothing");
    e = err();
    check(q.gettableattr(c, null, e, null) == null && e.error == EINVAL, "gettableattr without path: 22");
    e = err();
    check(q.gettableattr(c, "/tables/none", e, null) == null && e.error == ENOENT, "gettableattr of nothing: 2");
  }

  static void tabletNatives() {
    byte[] list = q.gettablets(c, "/tables/split", key("h"), err(), null);
    List<Tablet> ts = list == null ? new ArrayList<>() : tablets(list);
    check(ts.size() == 2 && ts.get(0).start.equals("g"), "gettablets from h starts at the tablet holding h");
    JNIErrorValue e = err();
    check(q.gettablets(c, "/tables/split", null, e, null) == null && e.error == EINVAL,
        "gettablets without a start key: 22");
    e = err();
    check(q.gettablets(c, null, new byte[0], e, null) == null && e.error == EINVAL, "gettablets without path");

    list = q.gettablets(c, "/tables/split", new byte[0], err(), null);
    ts = list == null ? new ArrayList<>() : tablets(list);
    check(ts.size() == 3, "three tablets before the merge");
    if (ts.size() != 3) return;
    String first = ts.get(0).fid, last = ts.get(2).fid;

    e = err();
    byte[] stat = q.tabletstat(c, first, e);
    check(stat != null && e.error == 0 && varintOf(stat, 1, -1) == 0 && one(stat, 2) != null,
        "tabletstat gives status 0 and the usage: " + e);

    // The test cluster splits only where a split was armed: a plain split is
    // "region too small", which the flag turns into success.
    e = err();
    q.splittableregion(c, first, false, e);
    check(e.error == EINVAL, "splittableregion of a region too small: 22: " + e);
    e = err();
    q.splittableregion(c, first, true, e);
    check(e.error == 0, "splittableregion ignoring region too small: " + e);

    e = err();
    q.packtableregion(c, first, 1, e);
    check(e.error == 0, "packtableregion: " + e);

    e = err();
    q.mergetableregion(c, first, e);
    check(e.error == 0, "mergetableregion: " + e);
    list = q.gettablets(c, "/tables/split", new byte[0], err(), null);
    ts = list == null ? new ArrayList<>() : tablets(list);
    check(ts.size() == 2 && ts.get(0).end.equals("p"), "the first two tablets merged");
    e = err();
    q.mergetableregion(c, last, e);
    check(e.error == EINVAL, "merging the last tablet: 22: " + e);

    // Fid texts that name no tablet.
    String[] texts = {null, "", "1.2", "a.b.c", "1.2.99999999999"};
    for (String f : texts) {
      e = err();
      q.splittableregion(c, f, true, e);
      check(e.error == EINVAL, "splittableregion of fid text " + f + ": 22: " + e);
      e = err();
      q.mergetableregion(c, f, e);
      check(e.error == EINVAL, "mergetableregion of fid text " + f + ": 22: " + e);
      e = err();
      q.packtableregion(c, f, 0, e);
      check(e.error == EINVAL, "packtableregion of fid text " + f + ": 22: " + e);
      e = err();
      check(q.tabletstat(c, f, e) == null && e.error == EINVAL, "tabletstat of fid text " + f + ": 22: " + e);
    }
    e = err();
    check(q.tabletstat(c, first + "7", e) == null && e.error != 0, "tabletstat of an unknown tablet fails: " + e);
    e = err();
    check(q.tabletstat(0x1234L, first, e) == null && e.error == EINVAL, "tabletstat with a forged client: 22");
  }

  // 120 tablets: listings come 50 at a time, and a change of attributes
  // walks them all.
  static void manyTablets(TestClusterProcess tc) throws Exception {
    byte[][] splits = new byte[119][];
    for (int i = 0; i < splits.length; ++i) splits[i] = key(String.format("k%04d", i + 1));
    JNIErrorValue e = err();
    check(create("/tables/many", null, splits, false, e) == null && e.error == 0, "createtable of 120 tablets: " + e);

    byte[] list = q.gettablets(c, "/tables/many", new byte[0], err(), null);
    List<Tablet> ts = list == null ? new ArrayList<>() : tablets(list);
    check(ts.size() == 50, "the first listing holds 50 tablets: " + ts.size());
    check(list != null && varintOf(list, 4, -1) == 120, "of 120");
    if (ts.size() == 50) {
      byte[] next = q.gettablets(c, "/tables/many", key(ts.get(49).end), err(), null);
      List<Tablet> ns = next == null ? new ArrayList<>() : tablets(next);
      check(ns.size() == 50 && ns.get(0).start.equals(ts.get(49).end), "the next listing continues there");
    }

    tc.command("reset");
    e = err();
    q.modifytableattr(c, "/tables/many", tableAttr(1024), new byte[0], e, null);
    check(e.error == 0, "modifytableattr of 120 tablets: " + e);
    check(calls(tc, TabletLookupProc) == 3, "three listings");
    check(calls(tc, SchemaRefreshProc) == 120, "120 schema refreshes");

    // A refresh that fails leaves the call's result at 0.
    tc.command("reset");
    tc.command("fault status 5 fs 0 " + TableServerProgram + " " + SchemaRefreshProc + " -1");
    e = err();
    q.modifytableattr(c, "/tables/many", tableAttr(2048), new byte[0], e, null);
    tc.command("clear");
    check(e.error == 0, "failing refreshes do not fail modifytableattr: " + e);
    byte[] a = q.gettableattr(c, "/tables/many", err(), null);
    check(a != null && varintOf(one(a, 4).data, 3, -1) == 2048, "the change was made");
  }
}
