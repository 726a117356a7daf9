package com.quor.fs.jni;

/**
 * One row mutation: a put, a delete, an append or a check-and-put row.
 * The cells in {@link #keyvals} are ordered family after family,
 * {@link #cellsPerFamily}[i] of them for family {@link #families}[i], each
 * column's versions together. Rows of type 1 are completed
 * asynchronously: {@link #done} is called on the first completed row of a
 * flushed buffer, with {@link #status} set, and the other completed rows
 * follow through {@link #next}.
 */
public class QuorPut {
  public static final byte TYPE_PUT = 0;
  public static final byte TYPE_PUT_CALLBACK = 1;
  public static final byte TYPE_DELETE_ROW = 17;
  public static final byte TYPE_DELETE = 20;
  public static final byte TYPE_DELETE_CALLBACK = 24;

  public byte[] key;
  public int[] families;
  public int[] cellsPerFamily;
  public int numFamilies;
  public int numCells;
  public long rowTotalBytes;
  public byte type;
  public long rowTimeStamp = Long.MAX_VALUE;
  public int status;
  public QuorPut next;
  public QuorKeyValue[] keyvals;

  /** Called on a flushing thread; must not block for long. */
  public void done() {}
}
