package com.quor.fs.jni;

/** What getattr and readdirplus say about one path. */
public final class JNIFileStatus {
  public final long length;
  public final boolean isDir;
  public final boolean isTable;
  public final int replication;
  public final long blockSize;
  public final long modificationTime;
  public final long accessTime;
  public final short permission;
  public final String owner;
  public final String group;
  public final String authority;
  public final String symlink;
  public final String path;
  public final boolean compressed;
  public final String compressionType;
  public final int cid;
  public final int cinum;
  public final int uniq;
  public final String volumeName;
  public final int volumeRootCid;
  public final int volumeRootCinum;
  public final int volumeRootUniq;
  public final int volumeLinkType;
  public final boolean wireSecure;

  public JNIFileStatus(long length, boolean isDir, boolean isTable, int replication, long blockSize,
      long modificationTime, long accessTime, short permission, String owner, String group, String authority,
      String symlink, String path, boolean compressed, String compressionType, int cid, int cinum, int uniq,
      String volumeName, int volumeRootCid, int volumeRootCinum, int volumeRootUniq, int volumeLinkType,
      boolean wireSecure) {
    this.length = length;
    this.isDir = isDir;
    this.isTable = isTable;
    this.replication = replication;
    this.blockSize = blockSize;
    this.modificationTime = modificationTime;
    this.accessTime = accessTime;
    this.permission = permission;
    this.owner = owner;
    this.group = group;
    this.authority = authority;
    this.symlink = symlink;
    this.path = path;
    this.compressed = compressed;
    this.compressionType = compressionType;
    this.cid = cid;
    this.cinum = cinum;
    this.uniq = uniq;
    this.volumeName = volumeName;
    this.volumeRootCid = volumeRootCid;
    this.volumeRootCinum = volumeRootCinum;
    this.volumeRootUniq = volumeRootUniq;
    this.volumeLinkType = volumeLinkType;
    this.wireSecure = wireSecure;
  }

  public String fidText() {
    return Integer.toUnsignedString(cid) + "." + Integer.toUnsignedString(cinum) + "." + Integer.toUnsignedString(uniq);
  }
}
