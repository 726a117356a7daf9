package com.quor.security;

import static com.quor.security.Checks.check;
import static com.quor.security.Checks.raises;

import java.util.Arrays;

/**
 * Run as root in a JVM of its own by UnixUserGroupHelperTest: switches the
 * whole process to the user named by its argument and checks, from the
 * kernel's view, that uid, gid and supplementary groups are all the user's
 * and that the way back to root is closed.
 */
public class SetUidChild {
  static int[] ints(String[] s) {
    int[] v = new int[s.length];
    for (int i = 0; i < s.length; i++) {
      v[i] = Integer.parseInt(s[i]);
    }
    Arrays.sort(v);
    return v;
  }

  public static void main(String[] args) throws Exception {
    UnixUserGroupHelper h = new UnixUserGroupHelper();
    String user = args[0];
    int uid;
    int[] groups;
    try {
      uid = h.getUserId(user);
      groups = h.getGroups(user);
    } catch (SecurityException e) {
      System.out.println("SetUidChild: no account " + user + ", nothing to try");
      return;
    }
    check(ints(UnixUserGroupHelperTest.status("Uid:"))[0] == 0, "the child starts as root");

    h.setUID(user);

    for (String u : UnixUserGroupHelperTest.status("Uid:")) {
      check(Integer.parseInt(u) == uid, "real, effective, saved and file-system uid are " + uid + ": " + u);
    }
    int primary = -1;
    for (String g : UnixUserGroupHelperTest.status("Gid:")) {
      if (primary < 0) {
        primary = Integer.parseInt(g);
      }
      check(Integer.parseInt(g) == primary, "all four gids are the same: " + g);
    }
    boolean primaryListed = false;
    for (int g : groups) {
      primaryListed |= g == primary;
    }
    check(primaryListed, "the gid is one of the user's groups: " + primary);
    int[] held = ints(UnixUserGroupHelperTest.status("Groups:"));
    int[] want = groups.clone();
    Arrays.sort(want);
    check(Arrays.equals(held, want),
        "supplementary groups are the user's " + Arrays.toString(want) + ", not root's: " + Arrays.toString(held));

    raises(SecurityException.class, "Cannot setuid for the process", () -> h.setUID("root"),
        "the way back to root is closed");
    check(Integer.parseInt(UnixUserGroupHelperTest.status("Uid:")[0]) == uid, "a failed setUID changes nothing");
    System.out.println("SetUidChild: all checks passed");
  }
}
