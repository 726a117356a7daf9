package com.quor.fs.jni;

import java.nio.ByteBuffer;

/**
 * One row read by a get or a scan, without a copy: {@link #bbuf} is a
 * direct buffer over native memory (valid until the get's arena is freed or
 * the scanner moves two batches on, clears its old buffer or closes), and
 * the arrays give offsets and lengths into it. Columns are numbered across
 * the row, family after family; values across the row in column order.
 */
public final class QuorResult {
  public ByteBuffer bbuf;
  public int bufSize;
  /** Scans only: the row key is the first keyLength bytes of bbuf. */
  public int keyLength;
  public int[] columnOffsets;
  public int[] columnLengths;
  public int[] versions;
  public int[] valueOffsets;
  public int[] valueLengths;
  public long[] timestamps;
  public int[] cfIds;
  public int[] cellsPerFamily;
}
