package com.quor.fs.jni;

import com.quor.security.JNISecurity;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;

/**
 * The Java natives against `quor-testcluster --secure`: a child JVM whose
 * environment names the user's ticket file makes directories, writes a file
 * across chunk edges and reads it back, lists, renames and removes, and
 * creates and opens a table, without fetching the server key; a child with an
 * expired ticket is refused with the ticket error; a child whose ticket is
 * another user's, which may not act for others, names a third uid on a call
 * and the call runs as the ticket's user. No child's traces hold the
 * key-file key or a ticket.
 */
public final class SecureEndToEndTest {
  private static final int ModeBit = 16, ChunkSizeBit = 128;
  private static final int PS = Page.PAGE_SIZE;
  private static final int INVALID_TICKET = 20021;
  // The user of the other ticket, and the one its caller claims to be.
  private static final int OTHER_UID = 48611, CLAIMED_UID = 4242;
  private static int passed, failed;

  static void check(boolean ok, String what) {
    if (ok) {
      ++passed;
    } else {
      ++failed;
      System.err.println("FAILED: " + what);
    }
  }

  static byte pattern(long off) {
    return (byte) ((off * 131 + (off >>> 11)) & 0xff);
  }

  public static void main(String[] args) throws Exception {
    if (args.length > 0 && args[0].equals("child")) {
      System.exit(child(args));
    }
    TestClusterProcess.startWatchdog(280);
    TestClusterProcess tc = new TestClusterProcess("--secure");
    try {
      run(tc);
    } finally {
      tc.close();
    }
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }

  static long serverKeyCalls(TestClusterProcess tc) throws Exception {
    long n = 0;
    for (String l : tc.command("counters")) {
      String[] w = l.split(" ");  // "KIND INDEX PROGRAM PROCEDURE CALLS"
      if (w.length == 5 && w[2].equals("2345") && w[3].equals("190")) n += Long.parseLong(w[4]);
    }
    return n;
  }

  /** A child JVM running `mode` with the ticket file `ticket`; its exit status (-1 when it hung). */
  static int runChild(TestClusterProcess tc, String mode, String ticket, File stderr) throws Exception {
    return runChild(tc, mode, ticket, stderr, false);
  }

  /** The same, with impersonation enabled for the child when `impersonate`. */
  static int runChild(TestClusterProcess tc, String mode, String ticket, File stderr, boolean impersonate)
      throws Exception {
    List<String> cmd = new ArrayList<>();
    cmd.add(new File(System.getProperty("java.home"), "bin/java").getPath());
    cmd.add("-Xcheck:jni");
    cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    cmd.add("-cp");
    cmd.add(System.getProperty("java.class.path"));
    cmd.add(SecureEndToEndTest.class.getName());
    cmd.add("child");
    cmd.add(mode);
    for (long a : tc.cldbAddrs) cmd.add(Long.toString(a));
    ProcessBuilder pb = new ProcessBuilder(cmd);
    pb.redirectOutput(ProcessBuilder.Redirect.INHERIT);
    pb.redirectError(stderr);
    pb.environment().put("QUOR_HOME", tc.home.getPath());
    pb.environment().put("QUOR_TICKETFILE_LOCATION", ticket);
    pb.environment().put("QUOR_KEYFILE_KEY_FILE", new File(tc.home, "conf/quorkeyfilekey").getPath());
    pb.environment().put("QUOR_RPCTRACE", "5");
    if (impersonate) pb.environment().put("QUOR_IMPERSONATION_ENABLED", "1");
    Process p = pb.start();
    if (!p.waitFor(120, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      return -1;
    }
    return p.exitValue();
  }

  /** The secrets of the cluster's home in the forms a trace could show them. */
  static List<String> secrets(TestClusterProcess tc, String... ticketFiles) throws Exception {
    List<String> s = new ArrayList<>();
    String kfk = new String(Files.readAllBytes(new File(tc.home, "conf/quorkeyfilekey").toPath()),
        StandardCharsets.US_ASCII).trim();
    s.add(kfk.toLowerCase());
    s.add(kfk.toUpperCase());
    for (String f : ticketFiles) {
      String line = new String(Files.readAllBytes(new File(f).toPath()), StandardCharsets.US_ASCII).split("\n")[0];
      s.add(line.substring(line.indexOf(' ') + 1, line.indexOf(' ') + 49));
    }
    return s;
  }

  static void run(TestClusterProcess tc) throws Exception {
    String user = new File(tc.home, "conf/quorticket").getPath();
    String expired = tc.command("userticket expired-ticket -3600").get(0);
    String other = tc.command("userticket other-ticket 3600 uid " + OTHER_UID).get(0);
    List<String> secrets =
        secrets(tc, user, expired, other, new File(tc.home, "conf/quorserverticket").getPath());
    // File data travels encrypted too, as on volumes with wire security.
    tc.command("wiresecure /");

    tc.command("reset");
    File okErr = new File(tc.home, "java-ok.stderr");
    check(runChild(tc, "ok", user, okErr) == 0, "the natives work with the user's ticket file (see above)");
    check(serverKeyCalls(tc) == 0, "with a ticket of its own the client fetches no server key");

    File expiredErr = new File(tc.home, "java-expired.stderr");
    check(runChild(tc, "expired", expired, expiredErr) == 0, "an expired ticket is refused (see above)");

    File otherErr = new File(tc.home, "java-other.stderr");
    check(runChild(tc, "other", other, otherErr) == 0,
        "another user's ticket: its caller runs as that user whatever uid it names (see above)");

    // Two users of one process (impersonation needs a proxy directory owned
    // by root, so only a root run can make one).
    List<File> children = new ArrayList<>();
    children.add(okErr);
    children.add(expiredErr);
    children.add(otherErr);
    if (processUid() == 0) {
      File proxy = new File(tc.home, "conf/proxy");
      check(proxy.mkdirs() || proxy.isDirectory(), "proxy directory");
      Files.setPosixFilePermissions(proxy.toPath(), PosixFilePermissions.fromString("rwxr-xr-x"));
      check(new File(proxy, "root").createNewFile() || new File(proxy, "root").isFile(), "proxy entry");
      File handlesErr = new File(tc.home, "java-handles.stderr");
      check(runChild(tc, "handles", user, handlesErr, true) == 0,
          "one user's handle takes no writes of another (see above)");
      children.add(handlesErr);
    } else {
      System.out.println("skipped: the two-user handle checks need root");
    }

    for (File f : children) {
      String text = new String(Files.readAllBytes(f.toPath()), StandardCharsets.ISO_8859_1);
      for (String line : text.split("\n")) {
        if (line.startsWith("FAILED") || line.contains("child: ")) System.err.println(f.getName() + ": " + line);
      }
      check(!text.contains("FAILED"), f.getName() + " has no failed check");
      check(text.contains("child: ") && text.contains(" passed, 0 failed"), f.getName() + " ran its checks");
      check(!text.contains("WARNING in native method") && !text.contains("FATAL ERROR in native method"),
          f.getName() + ": -Xcheck:jni found no misuse");
      for (String secret : secrets) check(!text.contains(secret), f.getName() + " holds no secret");
    }
    check(new String(Files.readAllBytes(okErr.toPath()), StandardCharsets.ISO_8859_1)
              .contains("Authentication complete for"),
        "the child's RPC trace was on");
  }

  // ---- the child JVM ----

  static int child(String[] args) {
    long[] addrs = new long[args.length - 2];
    for (int i = 2; i < args.length; ++i) addrs[i - 2] = Long.parseLong(args[i]);
    check(JNISecurity.SetClusterOption("testcluster", "secure", "true") == 0, "the cluster is secure");
    QuorClient q = new QuorClient();
    QuorClientInitParams params = new QuorClientInitParams();
    params.allTrace = "DEBUG";
    long c = q.OpenClient("testcluster", addrs, null, false, params);
    if (args[1].equals("expired")) {
      if (c == 0) {
        check(true, "OpenClient refused");
      } else {
        JNIErrorValue e = new JNIErrorValue();
        check(q.mkdirs(c, "/jx", ModeBit, 0755, true, 0, e, false, true, null) == INVALID_TICKET,
            "an expired ticket: " + INVALID_TICKET + ", got " + e.error);
      }
    } else if (args[1].equals("handles")) {
      check(c != 0, "OpenClient with impersonation enabled");
      if (c != 0) handles(q, c);
    } else if (args[1].equals("other")) {
      check(c != 0, "OpenClient with another user's ticket");
      if (c != 0) asAnotherUid(q, c);
    } else {
      check(c != 0, "OpenClient with the user's ticket");
      if (c != 0) files(q, c);
      if (c != 0) table(q, c);
    }
    System.err.println("child: " + passed + " passed, " + failed + " failed");
    return failed == 0 ? 0 : 1;
  }

  // The ticket is OTHER_UID's and may not act for others: a call that
  // names CLAIMED_UID still runs as OTHER_UID, with OTHER_UID's group.
  static void asAnotherUid(QuorClient q, long c) {
    JNIErrorValue e = new JNIErrorValue();
    check(q.mkdirs(c, "/jother", ModeBit, 0777, true, 0, e, false, true, null) == 0, "mkdirs as itself: " + e.error);
    QuorUserInfo claimed = new QuorUserInfo("someone", true, CLAIMED_UID, new int[] {CLAIMED_UID});
    e = new JNIErrorValue();
    int rc = q.mkdirs(c, "/jother/d", ModeBit, 0755, true, 0, e, false, true, claimed);
    check(rc == 0, "mkdirs naming uid " + CLAIMED_UID + ": " + e.error);
    JNIFileStatus own = q.getattr(c, "/jother", false, null, new JNIErrorValue(), null);
    JNIFileStatus made = q.getattr(c, "/jother/d", false, null, new JNIErrorValue(), null);
    check(own != null && made != null, "both directories are there");
    if (own == null || made == null) return;
    check(!made.owner.equals(Integer.toString(CLAIMED_UID)) && made.owner.equals(own.owner),
        "the directory belongs to the ticket's user (" + own.owner + "), not to " + made.owner);
    check(!made.group.equals(Integer.toString(CLAIMED_UID)) && made.group.equals(own.group),
        "and to the ticket's group (" + own.group + "), not to " + made.group);
    e = new JNIErrorValue();
    check(q.remove(c, "/jother", true, e, null) == 0, "remove -r: " + e.error);
  }

  static Page[] pages(byte b, int len) {
    Page p = new Page();
    p.allocateByteBuf(PS, false, false);
    p.pageId = 0;
    p.validStart = 0;
    p.validLen = len;
    for (int i = 0; i < len; ++i) p.bbuf.put(i, b);
    return new Page[] {p};
  }

  /** The first `len` bytes of `path` as the process user reads them, as text. */
  static String content(QuorClient q, long c, String path, int len) {
    InodeAttributes ia = q.open(c, path, 0, new JNIErrorValue(), null);
    if (ia == null) return null;
    Page[] r = pages((byte) 0, len);
    int n = QuorClient.readRPC(c, ia.filePtr, r, 0, null, null, null, null, null, null);
    QuorClient.closeFile(c, ia.filePtr);
    int got = n < 0 ? ~n : n;
    byte[] b = new byte[Math.max(0, Math.min(got, len))];
    for (int i = 0; i < b.length; ++i) b[i] = r[0].bbuf.get(i);
    r[0].releaseMemory(r[0].bbuf, false, false);
    return new String(b, StandardCharsets.ISO_8859_1);
  }

  // User A owns /jh/f (0644) and holds a write handle of it; user B may
  // only read it. Before the mend B's read handle plus one was A's write
  // handle, and writeRPC took B's pages through it (and through A's own
  // handle, whoever called).
  static void handles(QuorClient q, long c) {
    final int EACCES = 13;
    QuorUserInfo a = new QuorUserInfo("usera", true, 5001, new int[] {5001});
    QuorUserInfo b = new QuorUserInfo("userb", true, 5002, new int[] {5002});
    JNIErrorValue e = new JNIErrorValue();
    check(q.mkdirs(c, "/jh", ModeBit, 0777, true, 0, e, false, true, null) == 0, "mkdirs /jh: " + e.error);
    e = new JNIErrorValue();
    long made = q.create(c, "/jh/f", ModeBit, 0644, true, false, false, (short) 1, 1 << 20, false, e, a);
    check(made != 0 && e.error == 0, "A creates /jh/f: " + e.error);
    check(made == 0 || QuorClient.writeRPC(c, made, pages((byte) 'a', 10), 0, true, a) == 0, "A writes it");
    check(made == 0 || QuorClient.closeFile(c, made) == 0, "A closes it");
    JNIFileStatus st = q.getattr(c, "/jh/f", false, null, new JNIErrorValue(), null);
    check(st != null && "5001".equals(st.owner), "the file is A's: " + (st == null ? null : st.owner));

    e = new JNIErrorValue();
    InodeAttributes wa = q.open(c, "/jh/f", 1, e, a);
    check(wa != null && e.error == 0, "A opens it for writing: " + e.error);
    e = new JNIErrorValue();
    check(q.open(c, "/jh/f", 1, e, b) == null && e.error == EACCES, "B may not open it for writing: " + e.error);
    e = new JNIErrorValue();
    InodeAttributes rb = q.open(c, "/jh/f", 0, e, b);
    check(rb != null && e.error == 0, "B opens it for reading: " + e.error);
    if (wa == null || rb == null) return;

    // Every way B has at A's handle, and A's own handle without A.
    Object[][] attempts = {
        {rb.filePtr, b, "B's read handle"},
        {rb.filePtr + 1, b, "B's read handle plus one"},
        {rb.filePtr | 1, b, "B's read handle with its low bit set"},
        {rb.filePtr - 1, b, "B's read handle minus one"},
        {wa.filePtr, b, "A's write handle, called as B"},
        {wa.filePtr, null, "A's write handle, called as the process user"},
    };
    for (Object[] t : attempts) {
      int rc = QuorClient.writeRPC(c, (Long) t[0], pages((byte) 'X', 10), 0, true, (QuorUserInfo) t[1]);
      check(rc < 0, "writeRPC through " + t[2] + " is refused: " + rc);
    }
    check(QuorClient.writeRPC(c, wa.filePtr, pages((byte) 'X', 10), 0, true, b) == -EACCES,
        "a handle opened by A, written as B: -13");
    check(QuorClient.flushJniBuffers(c, wa.filePtr, 0) == 0, "nothing of B's is waiting to go out");
    check("aaaaaaaaaa".equals(content(q, c, "/jh/f", 10)), "the file holds A's bytes only: " + content(q, c, "/jh/f", 10));

    check(QuorClient.writeRPC(c, wa.filePtr, pages((byte) 'A', 10), 0, true, a) == 0, "A writes through its handle");
    check(QuorClient.closeFile(c, wa.filePtr) == 0, "A closes its handle");
    check(QuorClient.closeFile(c, rb.filePtr) == 0, "B closes its handle");
    check("AAAAAAAAAA".equals(content(q, c, "/jh/f", 10)), "A's write landed");
    e = new JNIErrorValue();
    check(q.remove(c, "/jh", true, e, null) == 0, "remove -r /jh: " + e.error);
  }

  static int processUid() throws Exception {
    for (String l : Files.readAllLines(new File("/proc/self/status").toPath(), StandardCharsets.UTF_8)) {
      if (l.startsWith("Uid:")) return Integer.parseInt(l.substring(4).trim().split("\\s+")[0]);
    }
    throw new IllegalStateException("no Uid line");
  }

  static void files(QuorClient q, long c) {
    JNIErrorValue e = new JNIErrorValue();
    check(q.mkdirs(c, "/jsec/dir", ModeBit, 0755, true, 0, e, false, true, null) == 0, "mkdirs -p: " + e.error);
    e = new JNIErrorValue();
    long h = q.create(c, "/jsec/dir/f", ModeBit | ChunkSizeBit, 0644, true, false, false, (short) 1, 1 << 20, true, e,
        null);
    check(h != 0 && e.error == 0, "create: " + e.error);
    if (h == 0) return;
    // 300 pages and a tail: across two chunk edges of 1 MiB.
    long size = 300L * PS + 777;
    long pages = (size + PS - 1) / PS;
    List<Page> live = new ArrayList<>();
    for (long id = 0; id < pages; id += 50) {
      int n = (int) Math.min(50, pages - id);
      Page[] v = new Page[n];
      for (int i = 0; i < n; ++i) {
        long off = (id + i) * PS;
        v[i] = new Page();
        v[i].allocateByteBuf(PS, false, false);
        live.add(v[i]);
        v[i].pageId = id + i;
        v[i].validStart = 0;
        v[i].validLen = (int) Math.min(PS, size - off);
        for (int k = 0; k < v[i].validLen; ++k) v[i].bbuf.put(k, pattern(off + k));
      }
      check(QuorClient.writeRPC(c, h, v, 0, false, null) == 0, "writeRPC of pages from " + id);
    }
    check(QuorClient.flushJniBuffers(c, h, 0) == 0, "flush");
    boolean same = true;
    long total = 0;
    for (long id = 0; id < pages; id += 64) {
      int n = (int) Math.min(64, pages - id);
      Page[] r = new Page[n];
      for (int i = 0; i < n; ++i) {
        r[i] = new Page();
        r[i].allocateByteBuf(PS, false, false);
        live.add(r[i]);
        r[i].pageId = id + i;
        r[i].validStart = 0;
        r[i].validLen = PS;
      }
      int got = QuorClient.readRPC(c, h, r, size, null, null, null, null, null, null);
      int bytes = got < 0 ? ~got : got;
      total += bytes;
      for (int i = 0; i < n; ++i) {
        long off = (id + i) * PS;
        int len = (int) Math.min(PS, Math.max(0, size - off));
        for (int k = 0; k < len; ++k) same &= r[i].bbuf.get(k) == pattern(off + k);
      }
    }
    check(total == size, "read back the whole file: " + total + " of " + size);
    check(same, "the file reads back byte for byte");
    check(QuorClient.closeFile(c, h) == 0, "closeFile");
    for (Page p : live) p.releaseMemory(p.bbuf, false, false);

    e = new JNIErrorValue();
    JNIFileStatus[] list = q.readdirplus(c, "/jsec/dir", false, false, false, null, e, null);
    Set<String> names = new HashSet<>();
    if (list != null) for (JNIFileStatus s : list) names.add(s.path);
    check(names.contains("/jsec/dir/f"), "readdirplus lists the file: " + names);
    e = new JNIErrorValue();
    check(q.rename(c, "/jsec/dir/f", "/jsec/dir/g", e, null) == 0, "rename: " + e.error);
    check(q.getattr(c, "/jsec/dir/g", false, null, new JNIErrorValue(), null) != null, "the renamed file");
    e = new JNIErrorValue();
    check(q.remove(c, "/jsec", true, e, null) == 0, "remove -r: " + e.error);
    check(q.getattr(c, "/jsec", false, null, new JNIErrorValue(), null) == null, "removed");
  }

  static void table(QuorClient q, long c) {
    // TableAttr { autoSplit (1) = 1, regionSizeMB (3) = 256 }.
    byte[] attr = {0x08, 0x01, 0x18, (byte) 0x80, 0x02};
    JNIErrorValue e = new JNIErrorValue();
    q.createtable(c, "/jsectable", null, attr, new byte[0], 0644, null, false, e, null);
    check(e.error == 0, "createtable: " + e.error);
    e = new JNIErrorValue();
    long t = q.opentable(c, "/jsectable", e, null);
    check(t != 0 && e.error == 0, "opentable: " + e.error);
    if (t != 0) check(QuorClient.closeFile(c, t) == 0, "close the table");
    e = new JNIErrorValue();
    check(q.remove(c, "/jsectable", false, e, null) == 0, "remove the table: " + e.error);
  }
}
