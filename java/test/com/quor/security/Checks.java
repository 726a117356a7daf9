package com.quor.security;

import java.io.File;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;

/** Shared pieces of the security tests: checks that end the run, exceptions expected, child JVMs. */
final class Checks {
  private Checks() {}

  static void check(boolean ok, String what) {
    if (!ok) {
      System.err.println("FAILED: " + what);
      System.exit(1);
    }
  }

  interface Call {
    void run() throws Exception;
  }

  /** Runs the call and checks it raises exactly `type` with exactly `message`. */
  static void raises(Class<? extends Throwable> type, String message, Call call, String what) {
    try {
      call.run();
    } catch (Throwable t) {
      check(t.getClass() == type, what + ": raises " + type.getName() + ", got " + t);
      check(message.equals(t.getMessage()), what + ": message \"" + message + "\", got \"" + t.getMessage() + "\"");
      return;
    }
    check(false, what + ": raises " + type.getName());
  }

  /**
   * Runs `mainClass` in a new JVM with this JVM's class path and library
   * path, -Xcheck:jni and the given environment additions; its output goes
   * to ours. Answers its exit code; a child that does not end within four
   * minutes is killed and fails the run.
   */
  static int runChildJvm(String mainClass, List<String> args, String[] env) throws Exception {
    List<String> cmd = new ArrayList<>();
    cmd.add(new File(System.getProperty("java.home"), "bin/java").getPath());
    cmd.add("-Xcheck:jni");
    cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
    if (System.getProperty("quor.bin.dir") != null) {
      cmd.add("-Dquor.bin.dir=" + System.getProperty("quor.bin.dir"));
    }
    cmd.add("-cp");
    cmd.add(System.getProperty("java.class.path"));
    cmd.add(mainClass);
    cmd.addAll(args);
    ProcessBuilder pb = new ProcessBuilder(cmd).inheritIO();
    for (int i = 0; i + 1 < env.length; i += 2) {
      pb.environment().put(env[i], env[i + 1]);
    }
    Process p = pb.start();
    if (!p.waitFor(240, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      check(false, "child JVM " + mainClass + " " + args + " ended");
    }
    return p.exitValue();
  }

  /** Runs a program with our output; its exit code, or a failed run when it takes over a minute. */
  static int run(List<String> cmd) throws Exception {
    Process p = new ProcessBuilder(cmd).inheritIO().start();
    if (!p.waitFor(60, TimeUnit.SECONDS)) {
      p.destroyForcibly();
      check(false, cmd + " ended");
    }
    return p.exitValue();
  }

  static List<String> list(String... s) {
    return Arrays.asList(s);
  }
}
