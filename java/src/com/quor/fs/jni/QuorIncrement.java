package com.quor.fs.jni;

/** Adds {@link #deltas} to the row's counter columns; the natives fill the results. */
public final class QuorIncrement {
  public QuorRowConstraint rowConstraint;
  public byte[] key;
  public long[] deltas;
  public long[] newValues;
  public long timestamp;
}
