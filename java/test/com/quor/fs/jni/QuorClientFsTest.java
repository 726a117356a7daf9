package com.quor.fs.jni;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.HashSet;
import java.util.Set;

/**
 * The file-system natives in a real JVM against a quor-testcluster child:
 * client, create and open, listings and attributes, directories, rename,
 * removal, links, the error object for each kind of failure, and the safe
 * forms and mends of these natives.
 */
public final class QuorClientFsTest {
  private static final int ENOENT = 2, EACCES = 13, EEXIST = 17, ENOTDIR = 20, EINVAL = 22, EPERM = 1;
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

  static JNIErrorValue err() {
    return new JNIErrorValue();
  }

  static int processUid() throws Exception {
    for (String l : Files.readAllLines(Paths.get("/proc/self/status"), StandardCharsets.UTF_8)) {
      if (l.startsWith("Uid:")) return Integer.parseInt(l.substring(4).trim().split("\\s+")[0]);
    }
    throw new IllegalStateException("no Uid line");
  }

  static long create(String path, boolean append, boolean overwrite, boolean parent, JNIErrorValue e) {
    return q.create(c, path, ModeBit, 0644, true, append, overwrite, (short) 1, 1 << 20, parent, e, null);
  }

  static int mkdirs(String path, boolean parent, boolean needFid, JNIErrorValue e) {
    return q.mkdirs(c, path, ModeBit, 0755, true, 1 << 20, e, needFid, parent, null);
  }

  static JNIFileStatus stat(String path, JNIErrorValue e) {
    return q.getattr(c, path, false, null, e, null);
  }

  static int chmod(String path, int mode) {
    return q.setattr(c, path, ModeBit, null, null, 0, 0, mode, (short) 0, true, null, 0, false, err(), null);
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
    c = q.OpenClient("testcluster", tc.cldbAddrs, "myauth", false, params);
    check(c != 0, "OpenClient gives a client");
    long c2 = q.OpenClient("testcluster", tc.cldbAddrs, null, false, params);
    check(c2 != 0 && c2 != c, "a second OpenClient gives another client");
    q.CloseClient(c2);
    q.CloseClient(0);

    // A closed or made-up handle is refused, not used.
    JNIErrorValue e = err();
    check(q.mkdirs(c2, "/x", ModeBit, 0755, true, 0, e, false, false, null) == EINVAL && e.error == EINVAL,
        "a closed client handle is refused with EINVAL");
    e = err();
    check(q.getattr(12345L, "/", false, null, e, null) == null && e.error == EINVAL, "a made-up handle is refused");

    // Identity: not impersonating reports the client's own uid.
    QuorUserInfo me = new QuorUserInfo("whoever", false, -5, null);
    check(q.GetUserInfo(c, me) == 0 && me.GetUserID() == processUid(), "GetUserInfo reports the process user");
    check(q.getStatus(c) != null, "getStatus gives a status object");

    // ---- directories ----
    e = err();
    check(mkdirs("/t/a/b/c", false, false, e) == ENOENT && e.error == ENOENT, "mkdirs without parents: ENOENT");
    e = err();
    check(mkdirs("/t/a/b/c", true, true, e) == 0 && e.error == 0 && e.fid != null, "mkdirs -p with needFid");
    String cFid = e.fid;
    JNIFileStatus st = stat("/t/a/b/c", err());
    check(st != null && st.isDir && st.fidText().equals(cFid), "the fid of mkdirs is the directory's");
    check(st != null && (st.permission & 0777) == 0755, "mkdirs mode");
    e = err();
    check(mkdirs("/t/a/b/c", false, true, e) == 0 && cFid.equals(e.fid), "mkdirs of an existing dir");
    e = err();
    check(mkdirs("/x1", false, false, e) == 0 && stat("/x1", err()) != null, "mkdirs in the root");

    // ---- create and open ----
    e = err();
    long h = create("/t/f", false, false, false, e);
    check(h != 0 && e.error == 0, "create a file: " + e);
    e = err();
    check(create("/t/f", false, false, false, e) == 0 && e.error == EEXIST, "create of an existing file: 0 and 17");
    e = err();
    check(create("/t/f", true, false, false, e) != 0 && e.error == EEXIST, "create with append: handle and 17");
    e = err();
    check(create("/t/a", false, true, false, e) == 0 && e.error == EEXIST, "create over a directory: 0 and 17");
    e = err();
    check(create("/t/nodir/f", false, false, false, e) == 0 && e.error == ENOENT, "create without its parent");
    e = err();
    check(create("/t/newdir/f", false, false, true, e) != 0 && e.error == 0, "create with createParent");
    e = err();
    check(create("nofslash", false, false, false, e) == 0 && e.error == EINVAL, "create of a path without '/'");
    e = err();
    InodeAttributes ia = q.open(c, "/t/f", 0, e, null);
    check(ia != null && ia.filePtr != 0 && e.error == 0, "open for reading");
    e = err();
    check(q.open(c, "/t/a", 0, e, null) == null && e.error == EINVAL, "open of a directory: 22");
    e = err();
    check(q.open(c, "/t/none", 0, e, null) == null && e.error == ENOENT, "open of a missing file: 2");

    // Write access: a file without write permission opens for reading only,
    // and create with append (or overwrite) refuses it like an open for writing.
    check(create("/t/ro", false, false, false, err()) != 0, "create /t/ro");
    check(chmod("/t/ro", 0444) == 0, "setattr mode");
    st = stat("/t/ro", err());
    check(st != null && (st.permission & 0777) == 0444, "setattr mode is seen by getattr");
    e = err();
    check(q.open(c, "/t/ro", 1, e, null) == null && e.error == EACCES, "open read-only file for writing: 13");
    e = err();
    check(q.open(c, "/t/ro", 0, e, null) != null && e.error == 0, "open read-only file for reading");
    e = err();
    check(create("/t/ro", true, false, false, e) == 0 && e.error == EACCES, "create+append needs write access");
    e = err();
    check(create("/t/ro", false, true, false, e) == 0 && e.error == EACCES, "create+overwrite needs write access");

    // Overwrite truncates; a failed truncation fails the create.
    e = err();
    check(create("/t/f", false, true, false, e) != 0 && e.error == EEXIST, "create with overwrite: handle and 17");
    tc.command("fault status 5 fs 0 28 125 -1");
    tc.command("fault status 5 fs 0 28 2 -1");
    e = err();
    long hw = create("/t/f", false, true, false, e);
    check(hw == 0 && e.error != 0 && e.error != EEXIST, "a failed truncation fails the create: " + e);
    tc.command("clear");

    // ---- fids ----
    st = stat("/t", err());
    String tFid = st.fidText();
    e = err();
    long hf = q.createFid(c, tFid, "fx/fy/file", ModeBit, 0644, 1 << 20, e, null);
    check(hf != 0 && e.error == 0 && stat("/t/fx/fy/file", err()) != null, "createFid through new directories");
    e = err();
    check(q.createFid(c, tFid, "fx/fy/file", ModeBit, 0644, 1 << 20, e, null) == 0 && e.error == EEXIST,
        "createFid of an existing file: 0 and 17");
    e = err();
    check(q.createFid(c, tFid, "f/sub", ModeBit, 0644, 1 << 20, e, null) == 0 && e.error == ENOTDIR,
        "createFid through a file: ENOTDIR");
    e = err();
    String md = q.mkdirsFid(c, tFid, "m1/m2", ModeBit, 0755, true, 0, e, null);
    check(md != null && e.error == 0 && md.equals(stat("/t/m1/m2", err()).fidText()), "mkdirsFid gives the fid");
    e = err();
    check(md != null && md.equals(q.mkdirsFid(c, tFid, "m1/m2", ModeBit, 0755, true, 0, e, null)) && e.error == 0,
        "mkdirsFid again gives the same fid, no error");
    e = err();
    check(q.mkdirsFid(c, tFid, "f/q", ModeBit, 0755, true, 0, e, null) == null && e.error == ENOTDIR,
        "mkdirsFid through a file: ENOTDIR");
    e = err();
    check(q.mkdirsFid(c, "1.2", "z", ModeBit, 0755, true, 0, e, null) == null && e.error == EINVAL,
        "a fid text of two numbers: 22");
    e = err();
    ia = q.openFid(c, tFid, "f", null, e, null);
    check(ia != null && e.error == 0 && ia.fidText().equals(stat("/t/f", err()).fidText()), "openFid");
    e = err();
    check(q.openFid(c, tFid, "a", null, e, null) == null && e.error == EINVAL, "openFid of a directory: 22");
    check(create("/t/noperm", false, false, false, err()) != 0 && chmod("/t/noperm", 0) == 0, "mode 0 file");
    e = err();
    check(q.openFid(c, tFid, "noperm", null, e, null) == null && e.error == EACCES, "openFid checks access");
    String npFid = stat("/t/noperm", err()).fidText();
    e = err();
    check(q.openFidWithParams(c, npFid, null, 1 << 20, 0, e, null) == null && e.error == EACCES,
        "openFidWithParams checks access");
    String fFid = stat("/t/f", err()).fidText();
    e = err();
    ia = q.openFidWithParams(c, fFid, null, 65536, 77, e, null);
    check(ia != null && e.error == 0 && ia.filePtr != 0 && ia.fidText().equals(fFid), "openFidWithParams");

    // ---- attributes and listings ----
    st = q.getattr(c, "/t/f", true, "", err(), null);
    check(st != null && "/quor/testcluster/t/f".equals(st.path), "needSlashQuor path has one slash: "
        + (st == null ? null : st.path));
    check(st != null && "myauth".equals(st.authority), "an empty authority gives the client's");
    st = q.getattr(c, "/t/f", false, "other", err(), null);
    check(st != null && "other".equals(st.authority) && "/t/f".equals(st.path) && !st.isDir && !st.isTable,
        "getattr of a file");
    check(st != null && st.owner != null && st.group != null && st.compressionType != null, "owner, group names");
    e = err();
    check(stat("/t/none", e) == null && e.error == ENOENT, "getattr of a missing path: 2");
    for (String dir : new String[] {"/t", "/t/"}) {
      e = err();
      JNIFileStatus[] list = q.readdirplus(c, dir, false, false, false, null, e, null);
      Set<String> names = new HashSet<>();
      if (list != null) for (JNIFileStatus s : list) names.add(s.path);
      check(list != null && e.error == 0 && names.contains("/t/f") && names.contains("/t/a"),
          "readdirplus " + dir + ": " + names);
    }
    e = err();
    JNIFileStatus[] empty = q.readdirplus(c, "/t/a/b/c", false, false, false, null, e, null);
    check(empty != null && empty.length == 0 && e.error == 0, "readdirplus of an empty directory");
    e = err();
    JNIFileStatus[] byFid = q.readdirplus(c, "/.quor::fid::" + tFid, false, false,
        false, null, e, null);
    check(byFid != null && byFid.length > 3, "readdirplus of a fid path");
    e = err();
    check(q.setattr(c, "/t/f", 0, null, null, 0, 0, -1, (short) 0, true, "LZ4", 0, false, e, null) == -1,
        "setattr with an unknown compression name: -1");
    e = err();
    check(q.setattr(c, fFid, 1024 | ModeBit, null, null, 0, 0, 0600, (short) 0, true, null, 0, false, e, null) == 0,
        "setattr by fid text");
    st = stat("/t/f", err());
    check(st != null && (st.permission & 0777) == 0600, "setattr by fid changed the mode");

    // ---- symbolic links ----
    e = err();
    q.createSymlink(c, "/t/a", "/t/ln/l1", true, ModeBit, 0755, 0, e, null);
    check(e.error == 0, "createSymlink with createParent: " + e);
    check("/t/a".equals(q.readlink(c, "/t/ln/l1", err())), "readlink gives the target");
    st = stat("/t/ln/l1", err());
    check(st != null && !st.isDir && "/t/a".equals(st.symlink), "getattr of a link describes the link");
    e = err();
    check(q.readlink(c, "/t/f", e) == null && e.error != 0, "readlink of a file fails");
    e = err();
    q.createSymlink(c, "/quor/othercluster/x", "/t/xl", false, ModeBit, 0755, 0, e, null);
    check(e.error == 0, "a link into another cluster");
    e = err();
    check(stat("/t/xl/y", e) == null && e.error == 136 && "/quor/othercluster/x/y".equals(e.trailpath),
        "getattr across clusters: 136 with trail path: " + e);
    e = err();
    check(mkdirs("/t/xl/newd", false, false, e) == 136 && e.trailpath != null && e.trailpath.endsWith("/newd"),
        "mkdirs across clusters: trail path of the directory: " + e);
    e = err();
    check(create("/t/xl/nf", false, false, false, e) == 0 && e.error == 136 && e.trailpath != null
        && e.trailpath.endsWith("/nf"), "create across clusters: trail path of the file: " + e);
    e = err();
    check(q.remove(c, "/t/xl/z/w", false, e, null) == 136 && e.trailpath != null && e.trailpath.endsWith("/w"),
        "remove across clusters: trail path of the path: " + e);

    // ---- rename ----
    check(create("/t/mv", false, false, false, err()) != 0, "create /t/mv");
    e = err();
    check(q.rename(c, "/t/mv", "/t/a", e, null) == 0 && stat("/t/a/mv", err()) != null, "rename into a directory");
    e = err();
    check(q.rename(c, "/t/a/mv", "/t/mv2", e, null) == 0 && stat("/t/mv2", err()) != null
        && stat("/t/a/mv", err()) == null, "rename to a new name");
    e = err();
    check(q.rename(c, "/t/none", "/t/x", e, null) == ENOENT && e.error == ENOENT, "rename of a missing source");

    // ---- removal ----
    e = err();
    check(q.remove(c, "/t/ln/l1", false, e, null) == 0 && stat("/t/a", err()) != null
        && stat("/t/ln/l1", err()) == null, "remove of a link keeps its target");
    e = err();
    check(q.remove(c, "/t/a", false, e, null) != 0 && e.error != 0 && stat("/t/a/b", err()) != null,
        "non-recursive remove of a full directory fails and keeps it");
    e = err();
    check(q.remove(c, "/t/a", true, e, null) == 0 && stat("/t/a", err()) == null, "recursive remove");
    e = err();
    check(q.removeFid(c, md.substring(0, md.length()), null, e, null) == 0, "removeFid with no name empties");
    e = err();
    check(q.remove(c, "/t/none", false, e, null) == ENOENT, "remove of a missing path: 2");

    // ---- a named user must be one the caller may act for ----
    String dirFid = stat("/t/newdir", err()).fidText();
    String[] parts = dirFid.split("\\.");
    int pc = Integer.parseUnsignedInt(parts[0]), pn = Integer.parseUnsignedInt(parts[1]),
        pu = Integer.parseUnsignedInt(parts[2]);
    String path = q.getPathFromFid(c, null, pc, pn, pu, null);
    check("/t/newdir".equals(path), "getPathFromFid of a directory: " + path);
    boolean root = processUid() == 0;
    String other = root ? "nobody" : "root";
    check(q.getPathFromFid(c, other, pc, pn, pu, null) == null, "getPathFromFid for another user is refused");
    check(q.mountVolume(c, "quor.test.vol2", "/t/mnt", other, null, 0755) == EPERM,
        "mountVolume for another user: EPERM");
    check(q.unmountVolume(c, "quor.test.vol2", "/t/mnt", other, pc, pn, pu, null) == EPERM,
        "unmountVolume for another user: EPERM");
    check(q.createSnapshot(c, "quor.test.vol2", 1, 1, "snap1", false, other, null) == EPERM,
        "createSnapshot for another user: EPERM");
    check(q.createVolLink(c, "quor.test.vol2", "noslash", false, false, null) == -1, "createVolLink without '/'");
    check(q.deleteVolLink(c, "/t/missing/vl", null) == -1, "deleteVolLink with a missing parent: -1");

    // An impersonated identity while impersonation is off: the default one.
    QuorUserInfo imp = new QuorUserInfo("someone", true, 4242, new int[] {4242});
    e = err();
    check(q.mkdirs(c, "/t/impdir", ModeBit, 0755, true, 0, e, false, false, imp) == 0, "mkdirs as impersonated");
    st = stat("/t/impdir", err());
    JNIFileStatus mine = stat("/t/f", err());
    check(st != null && mine != null && mine.owner.equals(st.owner),
        "impersonation off: the client's own identity owns it");

    volumes();
    q.CloseClient(c);
    impersonation(tc);
  }

  /**
   * The volume natives to success: the second volume is unmounted from /vol2, mounted again below /t,
   * linked to and unlinked, and snapshotted; then it goes back to /vol2.
   */
  static void volumes() {
    JNIFileStatus vol = stat("/vol2", err());
    JNIFileStatus top = stat("/", err());
    check(vol != null && top != null, "the second volume and the root");
    if (vol == null || top == null) return;
    String[] r = top.fidText().split("\\.");
    int rc = Integer.parseUnsignedInt(r[0]), rn = Integer.parseUnsignedInt(r[1]), ru = Integer.parseUnsignedInt(r[2]);
    int volRoot = Integer.parseUnsignedInt(vol.fidText().split("\\.")[0]);
    check(q.unmountVolume(c, "quor.test.vol2", "/vol2", null, rc, rn, ru, null) == 0, "unmountVolume");
    check(q.mountVolume(c, "quor.test.vol2", "/t/mnt", null, null, 0750) == 0, "mountVolume below /t");
    JNIFileStatus edge = stat("/t/mnt/edge", err());
    check(edge != null && edge.isDir, "the volume's directory is reached through the new mount");
    check(q.createVolLink(c, "quor.test.vol2", "/t/vl", true, false, null) == 0, "createVolLink");
    check(stat("/t/vl/edge", err()) != null, "the volume link leads into the volume");
    check(q.deleteVolLink(c, "/t/vl", null) == 0, "deleteVolLink");
    check(stat("/t/vl", err()) == null, "the link is gone");
    check(q.createSnapshot(c, "quor.test.vol2", 2, volRoot, "jsnap", false, null, null) == 0, "createSnapshot");
    // The verifier is the time in units of 100 us: a second call within the same unit is taken
    // for the first one's own retry. Step past it so the second call is another caller's.
    try {
      Thread.sleep(2);
    } catch (InterruptedException ie) {
      Thread.currentThread().interrupt();
    }
    int again = q.createSnapshot(c, "quor.test.vol2", 2, volRoot, "jsnap", false, null, null);
    check(again == EEXIST, "a second snapshot of that name: 17, not " + again);
    String[] t = stat("/t", err()).fidText().split("\\.");
    check(q.unmountVolume(c, "quor.test.vol2", "/t/mnt", null, Integer.parseUnsignedInt(t[0]),
              Integer.parseUnsignedInt(t[1]), Integer.parseUnsignedInt(t[2]), null) == 0,
        "unmountVolume from /t/mnt");
    check(q.mountVolume(c, "quor.test.vol2", "/vol2", null, null, 0755) == 0, "mounted back at /vol2");
  }

  /** Impersonation needs a proxy directory owned by root: only a root run can make one. */
  static void impersonation(TestClusterProcess tc) throws Exception {
    if (processUid() != 0) {
      System.out.println("skipped: impersonation checks need root");
      return;
    }
    java.io.File proxy = new java.io.File(tc.home, "conf/proxy");
    check(proxy.mkdirs() || proxy.isDirectory(), "proxy directory");
    Files.setPosixFilePermissions(proxy.toPath(), java.nio.file.attribute.PosixFilePermissions.fromString("rwxr-xr-x"));
    check(new java.io.File(proxy, "root").createNewFile(), "proxy entry");
    java.util.List<String> cmd = new java.util.ArrayList<>();
    cmd.add(new java.io.File(System.getProperty("java.home"), "bin/java").getPath());
    cmd.add("-Xcheck:jni");
    cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    cmd.add("-cp");
    cmd.add(System.getProperty("java.class.path"));
    cmd.add(ImpersonationChild.class.getName());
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
    check(p.exitValue() == 0, "impersonation child: identity per call");
  }
}
