package com.quor.fs.jni;

/** A scan over [startRow, stopRow); an empty stopRow has no upper bound. */
public final class QuorScan {
  public QuorRowConstraint rowConstraint;
  public byte[] startRow = new byte[0];
  public byte[] stopRow = new byte[0];
  public byte[] filter;
  public boolean shouldFlush;
  public int batch;
  public int caching;
}
