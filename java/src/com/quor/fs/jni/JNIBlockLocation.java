package com.quor.fs.jni;

/**
 * Where one block of a file lies: "host:port" of each server holding it, the
 * host names alone in the same order, its container's master "host:port", its
 * byte range, the fid of the chunk that holds it and its size in disk blocks
 * (0 unless asked for).
 */
public final class JNIBlockLocation {
  public final String[] names;
  public final String[] hosts;
  public final String master;
  public final long offset;
  public final long length;
  public final int cid;
  public final int cinum;
  public final int uniq;
  public final long diskBlocks;

  public JNIBlockLocation(String[] names, String[] hosts, String master, long offset, long length, int cid, int cinum,
      int uniq, long diskBlocks) {
    this.names = names;
    this.hosts = hosts;
    this.master = master;
    this.offset = offset;
    this.length = length;
    this.cid = cid;
    this.cinum = cinum;
    this.uniq = uniq;
    this.diskBlocks = diskBlocks;
  }

  public String fidText() {
    return Integer.toUnsignedString(cid) + "." + Integer.toUnsignedString(cinum) + "." + Integer.toUnsignedString(uniq);
  }
}
