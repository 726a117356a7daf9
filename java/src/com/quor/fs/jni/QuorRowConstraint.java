package com.quor.fs.jni;

/**
 * Which families, columns and versions a get, scan or increment reads.
 * {@link #columns} lists the column names family after family,
 * {@link #columnsPerFamily}[i] of them for family {@link #families}[i]; a
 * count of 0 means every column of that family.
 */
public final class QuorRowConstraint {
  public int[] families;
  public int[] columnsPerFamily;
  public byte[][] columns;
  public int numFamilies;
  public int numColumns;
  public long minStamp = 0;
  public long maxStamp = Long.MAX_VALUE;
  public int maxVersions = 1;
}
