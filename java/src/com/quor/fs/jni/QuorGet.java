package com.quor.fs.jni;

/**
 * One row to read. The first get of a call receives in {@link #arenaAddr}
 * the native memory of the call's results, to be given back with
 * {@link QuorTableTools#FreeArena} once they are read.
 */
public final class QuorGet {
  public QuorRowConstraint rowConstraint;
  public byte[] key;
  /** A serialized filter, or null. */
  public byte[] filter;
  public long arenaAddr;
  public QuorResult result = new QuorResult();
}
