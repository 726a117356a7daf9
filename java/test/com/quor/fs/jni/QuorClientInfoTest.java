package com.quor.fs.jni;

import java.io.IOException;
import java.net.InetAddress;
import java.net.ServerSocket;

import com.quor.kvstore.KvStoreClient;

/**
 * The natives that answer questions about a client and its cluster, run
 * against a quor-testcluster child: the ZooKeeper connect string (cached and
 * fetched), container lookups, a container's servers and master, the
 * read-ahead page counts, the spoofed user and cleanup; and the key-value
 * client opened at its fixed address (a cluster whose file server listens
 * there, when the port is free).
 */
public final class QuorClientInfoTest {
  private static final int ROOT_CID = 2049;  // the test cluster's first container
  private static final int KV_PORT = 5660;   // where KvStoreClient.OpenClient binds
  private static final long LOOPBACK = 0x7f000001L;
  private static int passed, failed;
  private static final QuorClient q = new QuorClient();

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
      info(tc);
    } finally {
      tc.close();
    }
    kvAtFixedAddress();
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }

  static int fsPort(TestClusterProcess tc) throws Exception {
    for (String l : tc.command("ports")) {
      String[] w = l.split(" ");  // "fs N HOST:PORT"
      if (w.length == 3 && w[0].equals("fs") && w[1].equals("0")) return Integer.parseInt(w[2].split(":")[1]);
    }
    return -1;
  }

  /** Whether `needle` occurs in `hay`. */
  static boolean contains(byte[] hay, byte[] needle) {
    outer:
    for (int i = 0; hay != null && i + needle.length <= hay.length; i++) {
      for (int j = 0; j < needle.length; j++)
        if (hay[i + j] != needle[j]) continue outer;
      return true;
    }
    return false;
  }

  static void info(TestClusterProcess tc) throws Exception {
    long c = q.OpenClient("testcluster", tc.cldbAddrs, null, false, new QuorClientInitParams());
    check(c != 0, "OpenClient");
    int port = fsPort(tc);

    // The connect string: the root volume's lookup at start-up may already
    // have brought it; a fetch from the cluster information is kept.
    String early = QuorClient.getZkConnectString(c, true);
    check(early == null || early.equals("127.0.0.1:5181"), "getZkConnectString cached at start-up: " + early);
    String zk = QuorClient.getZkConnectString(c, false);
    check("127.0.0.1:5181".equals(zk), "getZkConnectString fetched from the cluster directory: " + zk);
    check("127.0.0.1:5181".equals(QuorClient.getZkConnectString(c, true)), "the fetched string is cached");
    check(QuorClient.getZkConnectString(0, false) == null, "getZkConnectString of client 0: null");

    // One container lookup, handed over serialized: its record carries
    // containerId 2049 (field 1, varint 0x81 0x10) inside containers (field 2).
    JNIErrorValue e = new JNIErrorValue();
    byte[] info = q.getContainerInfo(c, new int[] {ROOT_CID}, e, null);
    check(info != null && e.error == 0 && info.length > 0, "getContainerInfo: " + e);
    check(contains(info, new byte[] {0x08, (byte) 0x81, 0x10}) && contains(info, new byte[] {0x12}),
        "getContainerInfo holds the container's record");
    e = new JNIErrorValue();
    check(q.getContainerInfo(0, new int[] {ROOT_CID}, e, null) == null && e.error == 22,
        "getContainerInfo of client 0: null and 22");

    // The container's servers and its master.
    long[] servers = QuorClient.getFidServers(c, ROOT_CID);
    check(servers != null && servers.length == 1 && servers[0] == ((LOOPBACK << 32) | port),
        "getFidServers: the file server's address and port");
    check(QuorClient.getFidServers(c, 999999) == null, "getFidServers of an unknown container: null");
    e = new JNIErrorValue();
    String master = q.getServerForCid(c, ROOT_CID, e);
    check(master != null && master.endsWith(":" + port) && e.error == 0, "getServerForCid: " + master);
    e = new JNIErrorValue();
    check(q.getServerForCid(c, 999999, e) == null && e.error != 0, "getServerForCid of an unknown container: " + e);

    // The pool's read-ahead share.
    int ra = QuorClient.getNumRAPages(), avail = QuorClient.getNumAvailRAPages();
    check(ra >= 0 && avail >= 0 && avail <= ra, "read-ahead pages: " + avail + " of " + ra);

    // The spoofed user is set once; cleanup does nothing to the client.
    check(QuorClient.initSpoofedUser("spoofed", 1234, "spoofgroup", 4321) == 0, "initSpoofedUser");
    check(QuorClient.initSpoofedUser("other", 1, null, 2) == 0, "a second initSpoofedUser");
    QuorClient.cleanup();
    check(QuorClient.getFidServers(c, ROOT_CID) != null, "the client still answers after cleanup");
    q.CloseClient(c);
  }

  static boolean portFree(int port) {
    try (ServerSocket s = new ServerSocket(port, 1, InetAddress.getByName("127.0.0.1"))) {
      return s.isBound();
    } catch (IOException e) {
      return false;
    }
  }

  static void kvAtFixedAddress() throws Exception {
    if (!portFree(KV_PORT)) {
      System.out.println("SKIPPED: KvStoreClient.OpenClient: 127.0.0.1:" + KV_PORT + " is taken");
      return;
    }
    TestClusterProcess tc = new TestClusterProcess("--fs-port", Integer.toString(KV_PORT));
    try {
      check(fsPort(tc) == KV_PORT, "the cluster's file server listens on " + KV_PORT);
      KvStoreClient kv = new KvStoreClient();
      long k = kv.OpenClient("testcluster");
      check(k != 0, "KvStoreClient.OpenClient");
      long[] servers = QuorClient.getFidServers(k, 1);
      check(servers != null && servers.length == 1 && servers[0] == ((LOOPBACK << 32) | KV_PORT),
          "OpenClient binds root container 1 to 127.0.0.1:" + KV_PORT);
      kv.CloseClient(k);
    } finally {
      tc.close();
    }
  }
}
