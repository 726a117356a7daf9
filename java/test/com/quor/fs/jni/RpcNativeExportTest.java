package com.quor.fs.jni;

import java.io.File;
import java.net.InetAddress;
import java.net.ServerSocket;

/**
 * Start-up through initAndExport in a fresh JVM: a start that cannot listen
 * reports a negative errno and can be retried, and the ids given to a
 * successful start are served for waitForRequest (rpcpeer's calls get
 * answered). Exits non-zero on the first failed check.
 */
public class RpcNativeExportTest {
  static final int TEST_PROGRAM = 667; // the program that rpcpeer calls

  static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }

  public static void main(String[] args) throws Exception {
    String dir = System.getProperty("quor.bin.dir");
    check(dir != null && new File(dir, "rpcpeer").canExecute(), "-Dquor.bin.dir holds rpcpeer");

    try (ServerSocket taken = new ServerSocket(0, 1, InetAddress.getByName("0.0.0.0"))) {
      int r = RpcNative.initAndExport(taken.getLocalPort(), null, new int[] {TEST_PROGRAM});
      check(r < 0, "a port already listened on gives a negative errno, got " + r);
    }
    int port = RpcNative.initAndExport(0, null, new int[] {TEST_PROGRAM});
    check(port > 0, "a retried start listens: " + port);

    Thread server = new Thread(() -> {
      RpcIncomingCall call = new RpcIncomingCall();
      for (;;) {
        byte[] msg = RpcNative.waitForRequest(call);
        if (msg != null) {
          RpcNative.sendReply(call.binding, call.context, msg);
        }
      }
    }, "java-rpc-server");
    server.setDaemon(true);
    server.start();

    Process p = new ProcessBuilder(new File(dir, "rpcpeer").getPath(), "call", "--to", "127.0.0.1:" + port,
        "--calls", "5", "--message", "2000").inheritIO().start();
    check(p.waitFor() == 0, "rpcpeer's calls to a program given to initAndExport are answered");
    System.out.println("RpcNativeExportTest: all checks passed");
  }
}
