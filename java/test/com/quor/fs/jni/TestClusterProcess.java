package com.quor.fs.jni;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;

/**
 * A quor-testcluster child process in a home directory of its own, on free
 * ports. Control commands go to its standard input; closing it stops the
 * cluster.
 */
final class TestClusterProcess {
  final File home;
  final long[] cldbAddrs;
  private final Process proc;
  private final BufferedReader out;
  private final Writer in;

  TestClusterProcess() throws Exception {
    this(new String[0]);
  }

  /** With further arguments of quor-testcluster, such as "--secure". */
  TestClusterProcess(String... extraArgs) throws Exception {
    home = Files.createTempDirectory("quor-jnifs").toFile();
    String bin = System.getProperty("quor.bin.dir");
    if (bin == null) throw new IllegalStateException("quor.bin.dir not set");
    List<String> cmd = new ArrayList<>();
    cmd.add(new File(bin, "quor-testcluster").getPath());
    cmd.add("--home");
    cmd.add(home.getPath());
    cmd.add("--control");
    for (String a : extraArgs) cmd.add(a);
    ProcessBuilder pb = new ProcessBuilder(cmd);
    pb.redirectError(ProcessBuilder.Redirect.INHERIT);
    proc = pb.start();
    out = new BufferedReader(new InputStreamReader(proc.getInputStream(), StandardCharsets.UTF_8));
    in = new OutputStreamWriter(proc.getOutputStream(), StandardCharsets.UTF_8);
    String line = out.readLine();
    if (!"cluster ready".equals(line)) throw new IllegalStateException("test cluster said: " + line);
    List<Long> addrs = new ArrayList<>();
    for (String l : command("ports")) {
      String[] w = l.split(" ");  // "cldb N HOST:PORT"
      if (w.length == 3 && w[0].equals("cldb")) {
        String[] hp = w[2].split(":");
        String[] q = hp[0].split("\\.");
        long ip = (Long.parseLong(q[0]) << 24) | (Long.parseLong(q[1]) << 16) | (Long.parseLong(q[2]) << 8)
            | Long.parseLong(q[3]);
        addrs.add((ip << 32) | Long.parseLong(hp[1]));
      }
    }
    cldbAddrs = new long[addrs.size()];
    for (int i = 0; i < cldbAddrs.length; ++i) cldbAddrs[i] = addrs.get(i);
  }

  /** Runs one control command; its lines before the closing "ok" (an "error" line throws). */
  List<String> command(String cmd) throws Exception {
    in.write(cmd + "\n");
    in.flush();
    List<String> lines = new ArrayList<>();
    for (;;) {
      String l = out.readLine();
      if (l == null) throw new IllegalStateException("test cluster ended");
      if (l.equals("ok")) return lines;
      if (l.startsWith("error")) throw new IllegalStateException(cmd + ": " + l);
      lines.add(l);
    }
  }

  // Ends the JVM with status 2 when the test has not ended within `seconds`,
  // so a hang fails instead of blocking the run.
  static void startWatchdog(int seconds) {
    Thread watchdog = new Thread(() -> {
      try {
        Thread.sleep(seconds * 1000L);
      } catch (InterruptedException ie) {
        return;
      }
      System.err.println("FAILED: the test did not end within " + seconds + " s");
      Runtime.getRuntime().halt(2);
    });
    watchdog.setDaemon(true);
    watchdog.start();
  }

  void close() throws Exception {
    in.close();
    if (!proc.waitFor(30, TimeUnit.SECONDS)) proc.destroyForcibly();
    deleteTree(home);
  }

  private static void deleteTree(File f) {
    File[] kids = f.listFiles();
    if (kids != null) for (File k : kids) deleteTree(k);
    f.delete();
  }
}
