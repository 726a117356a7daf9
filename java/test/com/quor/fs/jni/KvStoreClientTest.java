package com.quor.fs.jni;

import com.quor.kvstore.KvStoreClient;
import java.io.BufferedReader;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.InputStreamReader;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * The key-value store natives in a real JVM against a quor-testcluster
 * child: a store created through a client bound to one file server, looked
 * up, typed and removed; its entries scanned and looked up through the
 * file-system client (lookupkv opens stores as stores); and bad keys, fids,
 * counts and forged or closed handles refused.
 */
public final class KvStoreClientTest {
  private static final int ENOENT = 2, EINVAL = 22, ENAMETOOLONG = 36;
  private static final int UintKey = 1, VarKey = 3;
  private static final int ROOT_CID = 2049;  // the test cluster's first container
  private static int passed, failed;

  static void check(boolean ok, String what) {
    if (ok) {
      ++passed;
    } else {
      ++failed;
      System.err.println("FAILED: " + what);
    }
  }

  // ---- protobuf wire bytes, written and read by hand ----

  static void varint(ByteArrayOutputStream o, long v) {
    while ((v & ~0x7fL) != 0) {
      o.write((int) ((v & 0x7f) | 0x80));
      v >>>= 7;
    }
    o.write((int) v);
  }

  /** KvStoreKey {type = VarKey (1), varKey (4) = key}. */
  static byte[] varKey(String key) {
    ByteArrayOutputStream o = new ByteArrayOutputStream();
    byte[] k = key.getBytes(StandardCharsets.UTF_8);
    o.write(0x08);
    o.write(VarKey);
    o.write(0x22);
    varint(o, k.length);
    o.write(k, 0, k.length);
    return o.toByteArray();
  }

  /** One field of a message: its number and a varint value or bytes. */
  static final class Field {
    final int number;
    final long value;
    final byte[] bytes;

    Field(int number, long value, byte[] bytes) {
      this.number = number;
      this.value = value;
      this.bytes = bytes;
    }
  }

  /** The fields of a message that holds only varint and length-delimited fields. */
  static List<Field> parse(byte[] b) {
    List<Field> out = new ArrayList<>();
    int i = 0;
    while (i < b.length) {
      long[] tag = readVarint(b, i);
      i = (int) tag[1];
      int number = (int) (tag[0] >>> 3), wire = (int) (tag[0] & 7);
      long[] v = readVarint(b, i);
      i = (int) v[1];
      if (wire == 0) {
        out.add(new Field(number, v[0], null));
      } else if (wire == 2) {
        byte[] d = new byte[(int) v[0]];
        System.arraycopy(b, i, d, 0, d.length);
        i += d.length;
        out.add(new Field(number, 0, d));
      } else {
        throw new IllegalStateException("unexpected wire type " + wire);
      }
    }
    return out;
  }

  static long[] readVarint(byte[] b, int i) {
    long v = 0;
    for (int shift = 0;; shift += 7) {
      int x = b[i++] & 0xff;
      v |= (long) (x & 0x7f) << shift;
      if ((x & 0x80) == 0) return new long[] {v, i};
    }
  }

  static Field first(List<Field> fs, int number) {
    for (Field f : fs) if (f.number == number) return f;
    return null;
  }

  static List<Field> all(List<Field> fs, int number) {
    List<Field> out = new ArrayList<>();
    for (Field f : fs) if (f.number == number) out.add(f);
    return out;
  }

  /** "key=value" of each KvMsg (key: KvStoreKey.varKey) in `msgs`. */
  static List<String> entries(List<Field> msgs) {
    List<String> out = new ArrayList<>();
    for (Field m : msgs) {
      List<Field> kv = parse(m.bytes);
      Field key = first(kv, 1), value = first(kv, 2);
      Field varKey = key == null ? null : first(parse(key.bytes), 4);
      out.add((varKey == null ? "?" : new String(varKey.bytes, StandardCharsets.UTF_8)) + "="
          + (value == null ? "" : new String(value.bytes, StandardCharsets.UTF_8)));
    }
    return out;
  }

  static List<String> scanList(byte[] kvList) {
    return kvList == null ? null : entries(all(parse(kvList), 1));
  }

  static String fidText(byte[] fid) {
    List<Field> f = parse(fid);
    Field cid = first(f, 1), cinum = first(f, 2), uniq = first(f, 3);
    return (cid == null ? 0 : cid.value) + "." + (cinum == null ? 0 : cinum.value) + "."
        + (uniq == null ? 0 : uniq.value);
  }

  public static void main(String[] args) throws Exception {
    TestClusterProcess.startWatchdog(240);
    TestClusterProcess tc = new TestClusterProcess();
    try {
      run(tc);
    } finally {
      tc.close();
    }
    overNonLoopback();
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }

  /** The first IPv4 address of an interface that is up and not loopback, or null. */
  static String nonLoopbackAddress() throws Exception {
    for (NetworkInterface ni : Collections.list(NetworkInterface.getNetworkInterfaces())) {
      if (!ni.isUp() || ni.isLoopback()) continue;
      for (InetAddress a : Collections.list(ni.getInetAddresses()))
        if (a instanceof Inet4Address) return a.getHostAddress();
    }
    return null;
  }

  /**
   * A store made and typed through a client bound to a file server on the
   * machine's non-loopback address (a cluster of its own bound there).
   */
  static void overNonLoopback() throws Exception {
    String addr = nonLoopbackAddress();
    if (addr == null) {
      System.out.println("SKIPPED: no non-loopback IPv4 address");
      return;
    }
    File home = Files.createTempDirectory("quor-jnikv").toFile();
    ProcessBuilder pb = new ProcessBuilder(new File(System.getProperty("quor.bin.dir"), "quor-testcluster").getPath(),
        "--home", home.getPath(), "--bind", addr, "--control");
    pb.redirectError(ProcessBuilder.Redirect.INHERIT);
    Process p = pb.start();
    try {
      BufferedReader out = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8));
      check("cluster ready".equals(out.readLine()), "a cluster bound to " + addr + " starts");
      p.getOutputStream().write("ports\n".getBytes(StandardCharsets.UTF_8));
      p.getOutputStream().flush();
      int fsPort = -1;
      for (String l; (l = out.readLine()) != null && !l.equals("ok");) {
        String[] w = l.split(" ");
        if (w.length == 3 && w[0].equals("fs") && w[1].equals("0")) fsPort = Integer.parseInt(w[2].split(":")[1]);
      }
      KvStoreClient kv = new KvStoreClient();
      long k = kv.OpenClientWithCid("testcluster", ROOT_CID, addr, fsPort);
      check(k != 0, "OpenClientWithCid binds to " + addr);
      check(kv.create(k, "/remote/store", 0755, VarKey) == 0, "create over " + addr);
      byte[] fid = kv.lookup(k, "/remote/store");
      check(fid != null && kv.gettype(k, fid) == VarKey, "lookup and gettype over " + addr);
      kv.CloseClient(k);
    } finally {
      p.getOutputStream().close();
      if (!p.waitFor(30, TimeUnit.SECONDS)) p.destroyForcibly();
      deleteTree(home);
    }
  }

  static void deleteTree(File f) {
    File[] kids = f.listFiles();
    if (kids != null) for (File k : kids) deleteTree(k);
    f.delete();
  }

  static void run(TestClusterProcess tc) throws Exception {
    int fsPort = -1;
    for (String l : tc.command("ports")) {
      String[] w = l.split(" ");  // "fs N HOST:PORT"
      if (w.length == 3 && w[0].equals("fs") && w[1].equals("0")) fsPort = Integer.parseInt(w[2].split(":")[1]);
    }
    check(fsPort > 0, "the test cluster reports its first file server");

    KvStoreClient kv = new KvStoreClient();
    check(kv.OpenClientWithCid("testcluster", ROOT_CID, null, fsPort) == 0, "OpenClientWithCid without a host: 0");
    check(kv.OpenClientWithCid("testcluster", ROOT_CID, "localhost", fsPort) == 0,
        "OpenClientWithCid with a host name instead of a dotted address: 0");
    check(kv.OpenClientWithCid("testcluster", ROOT_CID, "127.0.0.1", 70000) == 0,
        "OpenClientWithCid with a port past 65535: 0");
    long k = kv.OpenClientWithCid("testcluster", ROOT_CID, "127.0.0.1", fsPort);
    check(k != 0, "OpenClientWithCid binds a client to the file server");

    QuorClient q = new QuorClient();
    long c = q.OpenClient("testcluster", tc.cldbAddrs, null, false, new QuorClientInitParams());
    check(c != 0, "OpenClient gives a file-system client");

    // create makes the missing parents with the given mode, then the store.
    String store = "/kv/a/b/store";
    check(kv.create(k, store, 0755, VarKey) == 0, "create of a store below missing directories");
    JNIErrorValue e = new JNIErrorValue();
    JNIFileStatus dir = q.getattr(c, "/kv/a/b", false, null, e, null);
    check(dir != null && dir.isDir, "create made the parent directories");
    check(kv.create(k, "/kv/ustore", 0755, UintKey) == 0, "create of a store with 32-bit keys");
    check(kv.create(k, "nostore", 0755, VarKey) == EINVAL, "create of a path without '/' is refused");

    byte[] fid = kv.lookup(k, store);
    check(fid != null && parse(fid).size() == 3, "lookup gives the store's fid");
    check(fid != null && kv.gettype(k, fid) == VarKey, "gettype of a VarKey store: 3");
    byte[] ufid = kv.lookup(k, "/kv/ustore");
    check(ufid != null && kv.gettype(k, ufid) == UintKey, "gettype of a UintKey store: 1");
    check(kv.lookup(k, "/kv/none") == null, "lookup of a missing path: null");
    kv.setNoDelete(k, ROOT_CID, true);
    kv.setNoDelete(k, ROOT_CID, false);
    kv.setNoDelete(k, 999999, true);  // not cached: nothing changes

    tc.command("kvput " + store + " k1 v1");
    tc.command("kvput " + store + " k2 v2");
    tc.command("kvput " + store + " k3 v3");

    // scanKV: key ranges by path (end exclusive; null or empty: open ends).
    Object[][] scans = {
        {null, null, 0, "[k1=v1, k2=v2, k3=v3]"},
        {varKey("k2"), null, 0, "[k2=v2, k3=v3]"},
        {varKey("k1"), varKey("k3"), 0, "[k1=v1, k2=v2]"},
        {new byte[0], new byte[0], 0, "[k1=v1, k2=v2, k3=v3]"},
        {null, null, 2, "[k1=v1, k2=v2]"},
    };
    for (Object[] s : scans) {
      e = new JNIErrorValue();
      List<String> got = scanList(q.scanKV(c, store, (byte[]) s[0], (byte[]) s[1], (Integer) s[2], e));
      check(String.valueOf(got).equals(s[3]), "scanKV " + s[3] + " got " + got + " " + e);
    }
    String fidPath = "/.quor::fid::" + fidText(fid);
    e = new JNIErrorValue();
    check(String.valueOf(scanList(q.scanKV(c, fidPath, null, null, 0, e))).equals("[k1=v1, k2=v2, k3=v3]"),
        "scanKV of a fid path " + fidPath + " " + e);
    e = new JNIErrorValue();
    check(q.scanKV(c, "/kv/none", null, null, 0, e) == null && e.error == ENOENT, "scanKV of a missing path: 2");

    // scankvgivenfid: one batch from a start key.
    e = new JNIErrorValue();
    byte[] batch = q.scankvgivenfid(c, fid, varKey("k1"), null, e);
    check(batch != null && first(parse(batch), 1).value == 0
            && entries(all(parse(batch), 2)).toString().equals("[k1=v1, k2=v2, k3=v3]"),
        "scankvgivenfid gives the batch " + e);
    e = new JNIErrorValue();
    batch = q.scankvgivenfid(c, fid, varKey("k2"), varKey("k3"), e);
    check(batch != null && entries(all(parse(batch), 2)).toString().equals("[k2=v2]"),
        "scankvgivenfid with an end key " + e);

    // lookupkv opens a store as a store (not as a table) and finds the key.
    e = new JNIErrorValue();
    byte[] look = q.lookupkv(c, store, varKey("k2"), e);
    Field value = look == null ? null : first(parse(look), 2);
    check(value != null && new String(value.bytes, StandardCharsets.UTF_8).equals("v2") && e.error == 0,
        "lookupkv of a key-value store finds the value " + e);
    e = new JNIErrorValue();
    check(q.lookupkv(c, store, varKey("nokey"), e) == null && e.error == ENOENT, "lookupkv of a missing key: 2 " + e);
    e = new JNIErrorValue();
    check(q.lookupkv(c, "/kv/a", varKey("k1"), e) == null && e.error == EINVAL,
        "lookupkv of a directory: 22 " + e);
    e = new JNIErrorValue();
    check(q.lookupkv(c, "/kv/none", varKey("k1"), e) == null && e.error == ENOENT, "lookupkv of a missing path: 2");

    // A store whose name is not UTF-8, given as the string a listing hands
    // out (the byte 0x80 as U+DC80), is reached by every key-value native.
    String odd = "/kv/odd-\uDC80";
    check(kv.create(k, odd, 0755, VarKey) == 0, "create of a store named with an escaped byte");
    byte[] ofid = kv.lookup(k, odd);
    check(ofid != null && kv.gettype(k, ofid) == VarKey, "lookup and gettype of it");
    JNIFileStatus[] listed = q.readdirplus(c, "/kv", false, false, false, null, new JNIErrorValue(), null);
    boolean seen = false;
    for (JNIFileStatus f : listed == null ? new JNIFileStatus[0] : listed) seen |= f.path.equals(odd);
    check(seen, "the listing hands it out as the same string");
    e = new JNIErrorValue();
    List<String> oddScan = scanList(q.scanKV(c, odd, null, null, 0, e));
    check(oddScan != null && e.error == 0, "scanKV of it: " + oddScan + " " + e);
    e = new JNIErrorValue();
    byte[] oddLook = q.lookupkv(c, odd, varKey("none"), e);
    check(oddLook == null && e.error == ENOENT, "lookupkv of it finds the store (the key is missing): " + e);
    check(kv.remove(k, odd) == 0 && kv.lookup(k, odd) == null, "remove of it");
    // A store's name is an entry name: 255 bytes are made, more are refused.
    char[] longName = new char[255];
    java.util.Arrays.fill(longName, 's');
    String s255 = "/kv/" + new String(longName);
    check(kv.create(k, s255, 0755, VarKey) == 0 && kv.lookup(k, s255) != null, "create of a 255-byte store name");
    check(kv.create(k, s255 + "s", 0755, VarKey) == ENAMETOOLONG, "create of a 256-byte store name: 36");
    check(kv.lookup(k, s255 + "s") == null, "nothing was made");

    // Bad bytes, counts and arguments are refused with 22 before any use.
    byte[] overlong = {0x08, 0x03, 0x22, 0x7f, 'k'};  // varKey claims 127 bytes, 1 follows
    byte[] cutFid = {0x08};                           // a tag without its value
    Object[][] badScans = {
        {store, overlong, null, 0, "a start key longer than its array"},
        {store, null, overlong, 0, "an end key longer than its array"},
        {store, null, null, -1, "a negative maxkeys"},
        {"", null, null, 0, "an empty path"},
        {null, null, null, 0, "a null path"},
    };
    for (Object[] s : badScans) {
      e = new JNIErrorValue();
      check(q.scanKV(c, (String) s[0], (byte[]) s[1], (byte[]) s[2], (Integer) s[3], e) == null && e.error == EINVAL,
          "scanKV with " + s[4] + ": 22 " + e);
    }
    Object[][] badBatches = {
        {null, varKey("k1"), null, "no fid"},
        {cutFid, varKey("k1"), null, "a cut fid"},
        {fid, null, null, "no start key"},
        {fid, overlong, null, "a start key longer than its array"},
        {fid, varKey("k1"), overlong, "an end key longer than its array"},
    };
    for (Object[] s : badBatches) {
      e = new JNIErrorValue();
      check(q.scankvgivenfid(c, (byte[]) s[0], (byte[]) s[1], (byte[]) s[2], e) == null && e.error == EINVAL,
          "scankvgivenfid with " + s[3] + ": 22 " + e);
    }
    e = new JNIErrorValue();
    check(q.lookupkv(c, store, overlong, e) == null && e.error == EINVAL, "lookupkv with an overlong key: 22");
    e = new JNIErrorValue();
    check(q.lookupkv(c, store, null, e) == null && e.error == EINVAL, "lookupkv without a key: 22");
    e = new JNIErrorValue();
    check(q.lookupkv(c, null, varKey("k1"), e) == null && e.error == EINVAL, "lookupkv without a path: 22");
    check(kv.gettype(k, cutFid) == 0 && kv.gettype(k, null) == 0, "gettype of a cut or missing fid: 0");

    // Forged handles (not handed out by the library) are refused, not used.
    long[] forged = {0x1234L, k + 8, c + 8, -1L};
    for (long h : forged) {
      String what = " with forged handle " + Long.toHexString(h);
      check(kv.create(h, "/kv/forged", 0755, VarKey) == EINVAL, "create" + what);
      check(kv.remove(h, store) == EINVAL, "remove" + what);
      check(kv.gettype(h, fid) == 0, "gettype" + what);
      check(kv.lookup(h, store) == null, "lookup" + what);
      kv.setNoDelete(h, ROOT_CID, true);
      kv.CloseClient(h);
      e = new JNIErrorValue();
      check(q.scanKV(h, store, null, null, 0, e) == null && e.error == EINVAL, "scanKV" + what);
      e = new JNIErrorValue();
      check(q.scankvgivenfid(h, fid, varKey("k1"), null, e) == null && e.error == EINVAL, "scankvgivenfid" + what);
      e = new JNIErrorValue();
      check(q.lookupkv(h, store, varKey("k1"), e) == null && e.error == EINVAL, "lookupkv" + what);
    }
    check(kv.lookup(k, store) != null, "the real client still works after the forged calls");

    // remove takes only stores.
    check(kv.remove(k, "/kv/a/b") != 0, "remove of a directory fails");
    check(kv.lookup(k, "/kv/a/b") != null, "remove of a directory removes nothing");
    check(kv.remove(k, "/kv/none") == ENOENT, "remove of a missing path: 2");
    check(kv.remove(k, store) == 0, "remove of a store");
    check(kv.lookup(k, store) == null, "the removed store is gone");
    e = new JNIErrorValue();
    check(q.scanKV(c, store, null, null, 0, e) == null && e.error == ENOENT,
        "scanKV of the removed store: 2 " + e);

    // A closed client handle is refused from then on.
    kv.CloseClient(k);
    check(kv.create(k, "/kv/after", 0755, VarKey) == EINVAL, "create with a closed handle: 22");
    check(kv.lookup(k, "/kv/ustore") == null, "lookup with a closed handle: null");
    kv.CloseClient(k);  // twice: nothing
    q.CloseClient(c);
  }
}
