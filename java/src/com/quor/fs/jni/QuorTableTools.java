package com.quor.fs.jni;

/**
 * Row operations, gets, scans and bulk loads on a table opened with
 * {@link QuorClient#opentable}. Handles from Java (tables, scanners,
 * arenas, bulk loaders) are checked: a handle this library did not hand out, or one
 * already closed or freed, gives an error code.
 */
public final class QuorTableTools {
  private QuorTableTools() {}

  public static native int PutOrDeleteRPC(long clntPtr, long filePtr, QuorPut[] putArray, boolean shouldBlock,
      boolean shouldFlush, boolean isRowMut);

  public static native int GetRPC(long clntPtr, long filePtr, QuorGet[] getArray, boolean shouldFlush);

  public static native long GetScanner(long clntPtr, long filePtr, QuorScan scanObj);

  public static native int ScanNext(long clntPtr, long filePtr, long scannerPtr, int numRows,
      QuorResult[] resultsArray);

  public static native int ScannerClearOldBuffer(long clntPtr, long filePtr, long scannerPtr);

  public static native int ScannerClose(long clntPtr, long filePtr, long scannerPtr);

  public static native int CheckAndPutOrDeleteRPC(long clntPtr, long filePtr, byte[] jkey, boolean useCf,
      int familyid, byte[] jcolumn, byte[] jvalue, QuorPut putObj, boolean shouldFlush);

  public static native int IncrementRPC(long clntPtr, long filePtr, QuorIncrement incrObj, boolean shouldFlush);

  public static native int AppendRPC(long clntPtr, long filePtr, QuorPut putObj, boolean needResult,
      boolean shouldFlush);

  public static native int FlushPuts(long clntPtr, long filePtr);

  public static native byte[] GetSchema(long clntPtr, long filePtr, long version);

  public static native int FreeArena(long clntPtr, long filePtr, long arenaPtr);

  public static native String GetColumnFamilyName(long clntPtr, long filePtr, int id, JNIErrorValue errorValue);

  public static native int GetColumnFamilyId(long clntPtr, long filePtr, String jcfname, JNIErrorValue errorValue);

  /**
   * A bulk loader for the table, or 0 when it cannot be set up. Rows go in
   * with {@link #BulkLoaderAppend} in strictly increasing key order; the
   * loader must be ended with {@link #BulkLoaderClose}.
   */
  public static native long GetBulkLoader(long clntPtr, long filePtr);

  /**
   * Appends the rows in array order. 0; 22 for a bad table or loader handle,
   * an empty array or a null row; 7 for a row too large; else the first
   * failing row's code (the rows before it stay appended).
   */
  public static native int BulkLoaderAppend(long clntPtr, long filePtr, long bulkLoaderPtr, QuorPut[] putArray);

  /** Finishes the load and frees the loader: the load's first error, 0, or -22 for a bad handle. */
  public static native int BulkLoaderClose(long clntPtr, long filePtr, long bulkLoaderPtr);
}
