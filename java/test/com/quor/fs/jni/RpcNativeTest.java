package com.quor.fs.jni;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.LinkedBlockingQueue;

import com.quor.security.QuorSecurityException;

/**
 * Drives the RpcNative natives through this JVM: a program served from Java
 * answers rpcpeer, Java calls rpcpeer's echo program, and same-process calls
 * cover rejection, empty replies and late program registration. Exits
 * non-zero on the first failed check. Needs -Dquor.bin.dir (where rpcpeer is)
 * and -Djava.library.path (where libquorclient.so is).
 */
public class RpcNativeTest {
  static final int TEST_PROGRAM = 667; // the program that rpcpeer calls and serves
  static final int LATE_PROGRAM = 669;
  static final int LOOPBACK = 0x7f000001;
  static final int SERVER_KEY = 1;

  // Procedures of the program served below.
  static final int PROC_ECHO = 1;
  static final int PROC_REJECT = 2;
  static final int PROC_EMPTY = 3;

  static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }

  /** A call object without credsArray: waitForRequest must refuse it. */
  static class PartialCall {
    public long binding;
    public long context;
    public long peerIpPort;
    public int programId;
    public int procedureId;
    public boolean allowsImpersonation;
    public boolean isCrossClusterCall;
  }

  /** An unrelated class with the same fields in another layout. */
  static class OtherCall {
    public String padding = "x";
    public byte[] credsArray;
    public boolean isCrossClusterCall;
    public boolean allowsImpersonation;
    public int procedureId;
    public int programId;
    public long peerIpPort;
    public long context;
    public long binding;
  }

  /** What the served program saw of one call. */
  static final class Seen {
    int programId;
    int procedureId;
    long peerIpPort;
    boolean allowsImpersonation;
    boolean isCrossClusterCall;
    boolean credsCleared;
    int msgLen;
  }

  static final LinkedBlockingQueue<Seen> seen = new LinkedBlockingQueue<>();

  /**
   * Serves every program registered for Java. Each serving thread alternates
   * between two unrelated call-object classes, and the reused object carries
   * stale credentials into each wait.
   */
  static void serve() {
    RpcIncomingCall call = new RpcIncomingCall();
    OtherCall other = new OtherCall();
    for (long n = 0; ; n++) {
      boolean useOther = (n & 1) == 1;
      byte[] stale = {9, 9, 9};
      call.credsArray = stale;
      other.credsArray = stale;
      byte[] msg = RpcNative.waitForRequest(useOther ? other : call);
      Seen s = new Seen();
      long binding;
      long context;
      if (useOther) {
        binding = other.binding;
        context = other.context;
        s.programId = other.programId;
        s.procedureId = other.procedureId;
        s.peerIpPort = other.peerIpPort;
        s.allowsImpersonation = other.allowsImpersonation;
        s.isCrossClusterCall = other.isCrossClusterCall;
        s.credsCleared = other.credsArray == null && other.padding.equals("x");
      } else {
        binding = call.binding;
        context = call.context;
        s.programId = call.programId;
        s.procedureId = call.procedureId;
        s.peerIpPort = call.peerIpPort;
        s.allowsImpersonation = call.allowsImpersonation;
        s.isCrossClusterCall = call.isCrossClusterCall;
        s.credsCleared = call.credsArray == null;
      }
      s.msgLen = msg == null ? -1 : msg.length;
      seen.add(s);
      if (msg == null || binding == 0 || context == 0) {
        continue;
      }
      if (s.procedureId == PROC_REJECT) {
        RpcNative.rejectCall(binding, context);
      } else if (s.procedureId == PROC_EMPTY) {
        RpcNative.sendReply(binding, context, new byte[0]);
      } else {
        RpcNative.sendReply(binding, context, msg);
      }
    }
  }

  static Set<Integer> localAddresses() throws IOException {
    Set<Integer> out = new HashSet<>();
    out.add(LOOPBACK);
    for (NetworkInterface nif : Collections.list(NetworkInterface.getNetworkInterfaces())) {
      for (InetAddress a : Collections.list(nif.getInetAddresses())) {
        if (a instanceof Inet4Address) {
          byte[] b = a.getAddress();
          out.add((b[0] & 0xff) << 24 | (b[1] & 0xff) << 16 | (b[2] & 0xff) << 8 | (b[3] & 0xff));
        }
      }
    }
    return out;
  }

  static List<Seen> drainSeen() {
    List<Seen> out = new ArrayList<>();
    seen.drainTo(out);
    return out;
  }

  static byte[] pattern(int len, int salt) {
    byte[] b = new byte[len];
    for (int i = 0; i < len; i++) {
      b[i] = (byte) (i * 31 + salt);
    }
    return b;
  }

  static String rpcpeer() {
    String dir = System.getProperty("quor.bin.dir");
    check(dir != null, "-Dquor.bin.dir names the directory of rpcpeer");
    File f = new File(dir, "rpcpeer");
    check(f.canExecute(), "rpcpeer exists at " + f);
    return f.getPath();
  }

  static int run(String... cmd) throws Exception {
    Process p = new ProcessBuilder(cmd).inheritIO().start();
    return p.waitFor();
  }

  /** A Java-served program answers calls that rpcpeer makes. */
  static void rpcpeerCallsJava(int port, Set<Integer> local) throws Exception {
    String to = "127.0.0.1:" + port;
    check(run(rpcpeer(), "call", "--to", to, "--calls", "12", "--threads", "3", "--message", "300") == 0,
        "rpcpeer gets its 300-byte messages echoed by the Java program");
    check(run(rpcpeer(), "call", "--to", to, "--calls", "2", "--message", "0") == 0,
        "rpcpeer gets empty replies to empty messages");
    List<Seen> calls = drainSeen();
    check(calls.size() == 14, "the Java program saw 14 calls, saw " + calls.size());
    for (Seen s : calls) {
      check(s.programId == TEST_PROGRAM && s.procedureId == PROC_ECHO, "program and procedure of a call");
      check(s.msgLen == 300 || s.msgLen == 0, "message length of a call: " + s.msgLen);
      check(local.contains((int) (s.peerIpPort >>> 32)), "the caller is an address of this host");
      check(!s.allowsImpersonation, "a caller over the plain transport may not impersonate");
      check(!s.isCrossClusterCall, "a plain call is not a cross-cluster call");
      check(s.credsCleared, "a call without credentials leaves credsArray null, not the last caller's");
    }
  }

  /** Java calls rpcpeer's echo program: replies, empty replies, bindings. */
  static void javaCallsRpcpeer(int ownPort) throws Exception {
    Process peer = new ProcessBuilder(rpcpeer(), "serve", "--port", "0")
        .redirectError(ProcessBuilder.Redirect.INHERIT).start();
    BufferedReader out =
        new BufferedReader(new InputStreamReader(peer.getInputStream(), StandardCharsets.US_ASCII));
    String line = out.readLine();
    check(line != null && line.startsWith("listening on "), "rpcpeer serve reports its port: " + line);
    int port = Integer.parseInt(line.substring("listening on ".length()).trim());

    long b = RpcNative.createBindingFor(LOOPBACK, port, null, SERVER_KEY);
    check(b != 0, "a binding to rpcpeer");
    check(RpcNative.getIpPortFromBinding(b) == ((long) LOOPBACK << 32 | port),
        "the binding's peer is 127.0.0.1:" + port);
    check(RpcNative.createBindingForIps(new int[] {LOOPBACK}, port, null, SERVER_KEY) == b,
        "the same address gives the same binding");
    check(RpcNative.createBindingForIps(new int[0], port, null, SERVER_KEY) == 0,
        "an empty address array makes no binding");
    check(RpcNative.createBindingForIps(null, port, null, SERVER_KEY) == 0, "a null address array makes no binding");
    check(RpcNative.createBindingForIpsWithSrcPort(new int[] {LOOPBACK}, port, ownPort, null, SERVER_KEY) == b,
        "the first listen port is the local port of the other forms");
    RpcNative.doNotTimeout(b);
    RpcNative.setAllowImpersonation(b);

    for (int len : new int[] {1, 1000, 60000}) {
      byte[] req = pattern(len, len);
      byte[] reply = RpcNative.sendRequest(b, TEST_PROGRAM, PROC_ECHO, req);
      check(Arrays.equals(req, reply), "rpcpeer echoes a " + len + "-byte message");
    }
    check(RpcNative.sendRequest(b, TEST_PROGRAM, PROC_ECHO, new byte[0]) == null,
        "an empty reply arrives as null, not as an empty array");

    // Several Java threads share the binding; each gets its own replies.
    List<Thread> threads = new ArrayList<>();
    List<String> errors = Collections.synchronizedList(new ArrayList<String>());
    for (int t = 0; t < 4; t++) {
      final int salt = t;
      Thread th = new Thread(() -> {
        for (int i = 0; i < 25; i++) {
          byte[] req = pattern(100 + i, salt * 1000 + i);
          try {
            byte[] reply = RpcNative.sendRequest(b, TEST_PROGRAM, PROC_ECHO, req);
            if (!Arrays.equals(req, reply)) {
              errors.add("thread " + salt + " call " + i + " got another reply");
            }
          } catch (IOException e) {
            errors.add(e.toString());
          }
        }
      });
      th.start();
      threads.add(th);
    }
    for (Thread th : threads) {
      th.join();
    }
    check(errors.isEmpty(), "concurrent calls: " + errors);

    peer.getOutputStream().close(); // rpcpeer serve ends when its input does
    check(peer.waitFor() == 0, "rpcpeer serve ends cleanly");
  }

  /** A peer that cannot authenticate the caller makes sendRequest raise QuorSecurityException. */
  static void refusedTicketRaises() throws Exception {
    try (FakePeer peer = new FakePeer(req -> FakePeer.reject(req, 3))) {
      long b = RpcNative.createBindingFor(LOOPBACK, peer.port(), null, SERVER_KEY);
      check(b != 0, "a binding to the rejecting peer");
      String text = null;
      try {
        byte[] r = RpcNative.sendRequest(b, TEST_PROGRAM, PROC_ECHO, pattern(20, 3));
        check(false, "a refused caller got a reply: " + Arrays.toString(r));
      } catch (QuorSecurityException e) {
        text = e.getMessage();
      }
      String want = "Unable to communicate with 127.0.0.1:" + peer.port()
          + ". Retry after obtaining a new ticket using quorlogin";
      check(want.equals(text), "the exception names the peer: " + text);
      Throwable f = peer.failure();
      check(f == null, "the rejecting peer read the request: " + f);
    }
  }

  /** Replies from a hand-built peer: the message reaches Java, anything else gives null. */
  static void handBuiltReplies() throws Exception {
    byte[] msg = {1, 2, 3};
    Object[][] cases = {
      // A plain reply: proves the peer's frames are sound, so the nulls below
      // come from the reply itself.
      {(FakePeer.Answer) req -> FakePeer.reply(req, TEST_PROGRAM, PROC_ECHO, msg, new byte[0]), msg},
      // Data after the message: Java has no way to receive it.
      {(FakePeer.Answer) req -> FakePeer.reply(req, TEST_PROGRAM, PROC_ECHO, msg, new byte[100]), null},
      // Rejected by the program: no ticket problem, so no exception either.
      {(FakePeer.Answer) req -> FakePeer.reject(req, 2), null},
    };
    for (Object[] c : cases) {
      try (FakePeer peer = new FakePeer((FakePeer.Answer) c[0])) {
        long b = RpcNative.createBindingFor(LOOPBACK, peer.port(), null, SERVER_KEY);
        byte[] got = RpcNative.sendRequest(b, TEST_PROGRAM, PROC_ECHO, pattern(20, 4));
        check(Arrays.equals((byte[]) c[1], got),
            "hand-built reply: want " + Arrays.toString((byte[]) c[1]) + ", got " + Arrays.toString(got));
      }
    }
  }

  /** Calls to this process's own Java program: rejection, empty reply, late registration. */
  static void sameProcessCalls(int port) throws Exception {
    long self = RpcNative.createBindingFor(LOOPBACK, port, null, SERVER_KEY);
    check(self != 0, "a binding to this process");
    byte[] req = pattern(50, 7);
    check(RpcNative.sendRequest(self, TEST_PROGRAM, PROC_REJECT, req) == null, "a rejected call returns null");
    check(RpcNative.sendRequest(self, TEST_PROGRAM, PROC_EMPTY, req) == null, "an empty reply returns null");
    check(Arrays.equals(req, RpcNative.sendRequest(self, TEST_PROGRAM, PROC_ECHO, req)),
        "after a rejection the binding still carries calls");
    List<Seen> calls = drainSeen();
    check(calls.size() == 3, "the program saw the three calls, saw " + calls.size());
    check(calls.get(0).procedureId == PROC_REJECT && calls.get(1).procedureId == PROC_EMPTY
            && calls.get(2).procedureId == PROC_ECHO && calls.get(2).msgLen == 50,
        "procedures and message of same-process calls");

    // initAndExport after start-up serves none of its ids; registerProgramId does.
    check(RpcNative.sendRequest(self, LATE_PROGRAM, PROC_ECHO, req) == null, "an unserved program gives null");
    RpcNative.registerProgramId(LATE_PROGRAM);
    check(Arrays.equals(req, RpcNative.sendRequest(self, LATE_PROGRAM, PROC_ECHO, req)),
        "a program registered late is served");
    calls = drainSeen();
    check(calls.size() == 1 && calls.get(0).programId == LATE_PROGRAM, "the late program's call reached Java");

    // A handle of 0 (no binding) is refused, not followed.
    check(RpcNative.sendRequest(0, TEST_PROGRAM, PROC_ECHO, req) == null, "a request on binding 0 returns null");
    check(RpcNative.getIpPortFromBinding(0) == 0, "binding 0 has no peer");
  }

  public static void main(String[] args) throws Exception {
    // Before any complete object has been seen: an incomplete one is refused
    // without waiting, and a complete one still works afterwards (below).
    check(RpcNative.waitForRequest(new PartialCall()) == null, "a call object without credsArray gives null");
    check(RpcNative.waitForRequest(null) == null, "no call object gives null");

    int port = RpcNative.init(0, null);
    check(port > 0, "init listens on an ephemeral port: " + port);
    check(RpcNative.initAndExport(0, null, new int[] {LATE_PROGRAM}) > 0,
        "initAndExport on a running layer reports success");
    RpcNative.registerProgramId(TEST_PROGRAM);

    // Two threads wait for calls at once; each call goes to one of them.
    for (int i = 0; i < 2; i++) {
      Thread server = new Thread(RpcNativeTest::serve, "java-rpc-server-" + i);
      server.setDaemon(true);
      server.start();
    }

    Set<Integer> local = localAddresses();
    rpcpeerCallsJava(port, local);
    javaCallsRpcpeer(port);
    refusedTicketRaises();
    handBuiltReplies();
    sameProcessCalls(port);
    System.out.println("RpcNativeTest: all checks passed");
    // Returning (not System.exit) also shows that the RPC thread, attached to
    // the VM by the replies above, does not keep the VM from ending.
  }
}
