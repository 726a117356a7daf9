package com.quor.fs.jni;

/**
 * One cell of a row mutation. Put and delete rows of the first form carry
 * the column name and value as slices of {@link #serializedKeyValue};
 * rows of the second form carry them in {@link #qualifier} and
 * {@link #value}. The natives check every slice against its array.
 */
public final class QuorKeyValue {
  public byte[] serializedKeyValue;
  public int columnOff;
  public int columnLen;
  public int valueOff;
  public int valueLen;
  public byte[] qualifier;
  public byte[] value;
  /** First and last version of its column in the row. */
  public boolean firstCell;
  public boolean lastCell;
  public boolean deleteColumn;
  public long timestamp = Long.MAX_VALUE;
}
