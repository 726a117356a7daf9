package com.quor.fs.jni;

/**
 * The checks of one test harness (one JVM): each is counted, a failed one is
 * printed on standard error, and the process's exit status says whether any
 * failed. Single-threaded: call it from the harness's main thread.
 */
final class TestChecks {
  private static int passed, failed;

  private TestChecks() {}

  static void check(boolean ok, String what) {
    if (ok) {
      ++passed;
    } else {
      ++failed;
      System.err.println("FAILED: " + what);
    }
  }

  /** What a harness does with its cluster. */
  interface ClusterRun {
    void run(TestClusterProcess tc) throws Exception;
  }

  /**
   * Starts the watchdog (`seconds`), runs `body` against a new test cluster
   * that is closed afterwards, prints the counts and exits: 0 when no check
   * failed, else 1.
   */
  static void runOnCluster(int seconds, ClusterRun body) throws Exception {
    TestClusterProcess.startWatchdog(seconds);
    TestClusterProcess tc = new TestClusterProcess();
    try {
      body.run(tc);
    } finally {
      tc.close();
    }
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }
}
