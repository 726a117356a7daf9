package com.quor.fs.jni;

/** Where one block of a file lies: its servers, fid, range and chunk. */
public final class JNIBlockLocation {
  public final String[] hosts;
  public final String[] names;
  public final String fid;
  public final long offset;
  public final long length;
  public final int cid;
  public final int cinum;
  public final int uniq;
  public final long chunkIndex;

  public JNIBlockLocation(String[] hosts, String[] names, String fid, long offset, long length, int cid, int cinum,
      int uniq, long chunkIndex) {
    this.hosts = hosts;
    this.names = names;
    this.fid = fid;
    this.offset = offset;
    this.length = length;
    this.cid = cid;
    this.cinum = cinum;
    this.uniq = uniq;
    this.chunkIndex = chunkIndex;
  }
}
