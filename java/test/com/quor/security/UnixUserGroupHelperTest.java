package com.quor.security;

import static com.quor.security.Checks.check;
import static com.quor.security.Checks.raises;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

/**
 * UnixUserGroupHelper against the local account database: root, the
 * current user and names and ids without entries, the exact exception of
 * every failure, and setUID in a child JVM (as root) so that this process
 * keeps its identity. Exits non-zero on the first failed check.
 */
public class UnixUserGroupHelperTest {
  static final String NO_SUCH_NAME = "quor-no-such-account-7e1f";

  /** The value fields of one line of /proc/self/status, e.g. "Uid:". */
  static String[] status(String key) throws Exception {
    for (String line : Files.readAllLines(Paths.get("/proc/self/status"), StandardCharsets.UTF_8)) {
      if (line.startsWith(key)) {
        String rest = line.substring(key.length()).trim();
        return rest.isEmpty() ? new String[0] : rest.split("\\s+");
      }
    }
    throw new IllegalStateException("no " + key + " in /proc/self/status");
  }

  /** A uid or gid in [12345678, ...] that no line of the file names, or -1. */
  static int unusedId(String file, int field) throws Exception {
    java.util.Set<String> used = new java.util.HashSet<>();
    for (String line : Files.readAllLines(Paths.get(file), StandardCharsets.UTF_8)) {
      String[] f = line.split(":");
      if (f.length > field) {
        used.add(f[field]);
      }
    }
    for (int id : new int[] {12345678, 23456789, 34567890}) {
      if (!used.contains(Integer.toString(id))) {
        return id;
      }
    }
    return -1;
  }

  public static void main(String[] args) throws Exception {
    UnixUserGroupHelper h = new UnixUserGroupHelper();

    // root, present on every system
    check("root".equals(h.getUsername(0)), "uid 0 is root");
    check("root".equals(h.getGroupname(0)), "gid 0 is root");
    check(h.getUserId("root") == 0, "root's uid is 0");
    check(h.getGroupId("root") == 0, "the root group's gid is 0");
    int[] rootGroups = h.getGroups("root");
    check(rootGroups != null && rootGroups.length >= 1, "root has groups");
    boolean hasZero = false;
    for (int g : rootGroups) {
      hasZero |= g == 0;
    }
    check(hasZero, "root's groups include its primary group 0");

    // the current user, as the kernel sees it
    int myUid = Integer.parseInt(status("Uid:")[0]);
    int myGid = Integer.parseInt(status("Gid:")[0]);
    String me = h.getUsername(myUid);
    check(me.equals(h.getLoggedinUsername()), "the logged-in user is the name of the real uid: " + me);
    check(me.equals(System.getProperty("user.name")), "and the JVM agrees: " + me);
    check(h.getUserId(me) == myUid, "the current user's uid");
    check(h.getGroupname(myGid) != null, "the current group has a name");
    check(h.getGroupId(h.getGroupname(myGid)) == myGid, "the current group's gid");

    // names and ids without entries
    raises(SecurityException.class, "Unknown username", () -> h.getUserId(NO_SUCH_NAME), "getUserId(unknown)");
    raises(SecurityException.class, "Unknown groupname", () -> h.getGroupId(NO_SUCH_NAME), "getGroupId(unknown)");
    raises(SecurityException.class, "Unknown username", () -> h.getGroups(NO_SUCH_NAME), "getGroups(unknown)");
    raises(SecurityException.class, "Unknown username", () -> h.setUID(NO_SUCH_NAME), "setUID(unknown)");
    int unusedUid = unusedId("/etc/passwd", 2);
    if (unusedUid > 0) {
      raises(SecurityException.class, "Unknown uid", () -> h.getUsername(unusedUid), "getUsername(unused uid)");
    }
    int unusedGid = unusedId("/etc/group", 2);
    if (unusedGid > 0) {
      raises(SecurityException.class, "Unknown gid", () -> h.getGroupname(unusedGid), "getGroupname(unused gid)");
    }

    // missing arguments
    raises(SecurityException.class, "Missing username", () -> h.getUserId(null), "getUserId(null)");
    raises(SecurityException.class, "Missing groupname", () -> h.getGroupId(null), "getGroupId(null)");
    raises(SecurityException.class, "Missing username", () -> h.getGroups(null), "getGroups(null)");
    raises(SecurityException.class, "Missing username", () -> h.setUID(null), "setUID(null)");

    // nothing above may have changed who this process is
    check(Integer.parseInt(status("Uid:")[0]) == myUid, "the process keeps its uid");

    if (myUid == 0) {
      int code = Checks.runChildJvm("com.quor.security.SetUidChild", Checks.list("nobody"), new String[0]);
      check(code == 0, "setUID in a child JVM passes its checks (exit " + code + ")");
    } else {
      System.out.println("UnixUserGroupHelperTest: not root, setUID's switch not tried");
    }
    System.out.println("UnixUserGroupHelperTest: all checks passed");
  }
}
