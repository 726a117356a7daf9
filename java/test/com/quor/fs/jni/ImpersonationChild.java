package com.quor.fs.jni;

/**
 * Run in a child JVM with impersonation enabled (QUOR_IMPERSONATION_ENABLED
 * and a proxy-user entry for the process user under QUOR_HOME): an identity
 * from Java acts for that call only. Arguments: the CLDB addresses. Exits 0
 * when every check holds.
 */
public final class ImpersonationChild {
  private static int failed;

  static void check(boolean ok, String what) {
    if (!ok) {
      ++failed;
      System.err.println("FAILED: " + what);
    }
  }

  public static void main(String[] args) {
    long[] ips = new long[args.length];
    for (int i = 0; i < args.length; ++i) ips[i] = Long.parseLong(args[i]);
    QuorClient q = new QuorClient();
    long c = q.OpenClient("testcluster", ips, null, false, new QuorClientInitParams());
    check(c != 0, "OpenClient");
    QuorUserInfo self = new QuorUserInfo("root", false, -1, null);
    check(q.GetUserInfo(c, self) == 0, "GetUserInfo before");
    int processUid = self.GetUserID();

    int mask = 16;  // mode
    check(q.mkdirs(c, "/imp", mask, 0777, true, 0, new JNIErrorValue(), false, false, null) == 0, "mkdirs /imp");
    QuorUserInfo other = new QuorUserInfo("someone", true, 4242, new int[] {4242});
    check(q.mkdirs(c, "/imp/d", mask, 0755, true, 0, new JNIErrorValue(), false, false, other) == 0,
        "mkdirs as an impersonated user");
    JNIFileStatus mine = q.getattr(c, "/imp", false, null, new JNIErrorValue(), null);
    JNIFileStatus theirs = q.getattr(c, "/imp/d", false, null, new JNIErrorValue(), null);
    check(mine != null && theirs != null && !mine.owner.equals(theirs.owner),
        "the impersonated user owns what it made");

    // The thread does not keep the identity of the call before.
    QuorUserInfo after = new QuorUserInfo("root", false, -1, null);
    check(q.GetUserInfo(c, after) == 0 && after.GetUserID() == processUid,
        "after a call as another user the thread acts as the process user again: " + after.GetUserID());
    check(q.mkdirs(c, "/imp/e", mask, 0755, true, 0, new JNIErrorValue(), false, false, null) == 0, "mkdirs /imp/e");
    JNIFileStatus e = q.getattr(c, "/imp/e", false, null, new JNIErrorValue(), null);
    check(e != null && mine != null && mine.owner.equals(e.owner), "a call without identity runs as the process user");
    q.CloseClient(c);
    System.exit(failed == 0 ? 0 : 1);
  }
}
