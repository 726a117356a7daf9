package com.quor.fs.jni;

import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;

import static com.quor.fs.jni.TestChecks.check;

/**
 * A name of 255 bytes (NAME_MAX) is kept, and the directory that holds it
 * lists in full through readdirplus, by path and by fid path (before the
 * mend the listing failed with ENAMETOOLONG for everyone).
 */
public final class ReaddirLongNameTest {
  private static final int ModeBit = 16;

  public static void main(String[] args) throws Exception {
    TestChecks.runOnCluster(120, ReaddirLongNameTest::run);
  }

  static void run(TestClusterProcess tc) {
    QuorClient q = new QuorClient();
    long c = q.OpenClient("testcluster", tc.cldbAddrs, null, false, new QuorClientInitParams());
    check(c != 0, "OpenClient");
    if (c == 0) return;
    char[] n = new char[255];
    Arrays.fill(n, 'n');
    String name = new String(n);
    JNIErrorValue e = new JNIErrorValue();
    check(q.mkdirs(c, "/d255", ModeBit, 0755, true, 0, e, true, false, null) == 0, "mkdirs /d255: " + e);
    String dirFid = e.fid;
    for (String f : new String[] {name, "short"}) {
      e = new JNIErrorValue();
      long h = q.create(c, "/d255/" + f, ModeBit, 0644, true, false, false, (short) 1, 1 << 20, false, e, null);
      check(h != 0 && e.error == 0, "create a name of " + f.length() + " bytes: " + e);
      if (h != 0) check(QuorClient.closeFile(c, h) == 0, "close it");
    }
    String[][] listings = {
        {"/d255", "/d255/"},
        {"/.quor::fid::" + dirFid, "/.quor::fid::" + dirFid + "/"},
    };
    for (String[] l : listings) {
      e = new JNIErrorValue();
      JNIFileStatus[] list = q.readdirplus(c, l[0], false, false, false, null, e, null);
      Set<String> paths = new HashSet<>();
      if (list != null) for (JNIFileStatus s : list) paths.add(s.path);
      check(list != null && e.error == 0 && list.length == 2 && paths.contains(l[1] + name)
              && paths.contains(l[1] + "short"),
          "readdirplus " + l[0] + " lists the 255-byte name and the other: error " + e.error + ", " + paths.size()
              + " entries");
    }
    e = new JNIErrorValue();
    JNIFileStatus st = q.getattr(c, "/d255/" + name, false, null, e, null);
    check(st != null && e.error == 0 && !st.isDir, "getattr of the 255-byte name: " + e);
    e = new JNIErrorValue();
    check(q.remove(c, "/d255", true, e, null) == 0 && e.error == 0, "a recursive remove of the directory: " + e);
    q.CloseClient(c);
  }
}
