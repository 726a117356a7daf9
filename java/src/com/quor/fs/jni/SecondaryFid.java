package com.quor.fs.jni;

/**
 * The chunk fid a read used, carried from one {@code readRPC} to the next:
 * {@code offset} holds the chunk index (-1: none known).
 */
public final class SecondaryFid {
  public int cid;
  public int cinum;
  public int uniq;
  public long offset = -1;
}
