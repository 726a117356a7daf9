package com.quor.fs.jni;

/**
 * Run in a child JVM with impersonation enabled (QUOR_IMPERSONATION_ENABLED
 * and a proxy-user entry for the process user under QUOR_HOME): createtable
 * for another user makes a table that user owns. Arguments: the CLDB
 * addresses. Exits 0 when every check holds.
 */
public final class TableImpersonationChild {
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
    JNIErrorValue e = new JNIErrorValue();
    check(q.mkdirs(c, "/imp", 16, 0777, true, 0, e, false, false, null) == 0, "mkdirs /imp: " + e);
    // TableAttr { autoSplit = 1 }.
    byte[] attr = {0x08, 0x01};
    e = new JNIErrorValue();
    check(q.createtable(c, "/imp/t", "nobody", attr, new byte[0], 0644, null, false, e, null) == null
        && e.error == 0, "createtable for another user by a client that may impersonate: " + e);
    byte[] a = q.gettableattr(c, "/imp/t", new JNIErrorValue(), null);
    check(a != null && QuorClientTableTest.varintOf(a, 6, -1) == 65534, "the named user owns the table");
    q.CloseClient(c);
    System.exit(failed == 0 ? 0 : 1);
  }
}
