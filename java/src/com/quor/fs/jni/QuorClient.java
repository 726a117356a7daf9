package com.quor.fs.jni;

/**
 * The file-system natives of libquorclient. A client is a {@code long}
 * handle from {@link #OpenClient}, valid until {@link #CloseClient}; inode
 * handles come back from the open and create natives. Failures are written
 * into the {@link JNIErrorValue} passed in; {@code userInfo} may be null (the
 * client's own identity). Every native may be called from any thread.
 */
public final class QuorClient {
  static {
    System.loadLibrary("quorclient");
  }

  // ---- client and identity ----
  public native long OpenClient(String cluster, long[] ips, String auth, boolean dontCache, Object jclientInitParams);

  public native void CloseClient(long clntPtr);

  public native int GetUserInfo(long clusterPtr, Object userInfo);

  public static native int initSpoofedUser(String spoofedUser, int spoofedUid, String spoofedGroup, int spoofedGid);

  public static native void cleanup();

  public static native String getZkConnectString(long clntPtr, boolean cached);

  public native JNIFsStatus getStatus(long clntPtr);

  public native byte[] getContainerInfo(long clntPtr, int[] cidArray, Object errValue, Object userInfo);

  public static native long[] getFidServers(long clntPtr, int cid);

  public native String getServerForCid(long clntPtr, int cid, Object errorValue);

  public static native int getNumAvailRAPages();

  public static native int getNumRAPages();

  // ---- open and create ----
  public native InodeAttributes open(long clntPtr, String path, int read_write, Object errorValue, Object userInfo);

  public native long create(long cptr, String path, int mask, int mode, boolean create, boolean append,
      boolean overwrite, short replication, long blockSize, boolean createParent, Object errorValue, Object userInfo);

  public native long createFid(long clntPtr, String pfidname, String filename, int mask, int mode, long chunkSize,
      Object errorValue, Object userInfo);

  public native InodeAttributes openFid(long clntPtr, String pfidname, String filename, long[] ipsArr,
      Object errorValue, Object userInfo);

  public native InodeAttributes openFidWithParams(long clntPtr, String fidname, long[] ipsArr, long chunkSize,
      long fileSize, Object errorValue, Object userInfo);

  // ---- attributes and listings ----
  public native JNIFileStatus getattr(long clntPtr, String path, boolean needSlashQuor, String authority,
      Object errorValue, Object userInfo);

  public native JNIFileStatus[] readdirplus(long clntPtr, String path, boolean showVols, boolean needSlashQuor,
      boolean showHidden, String authority, Object errorValue, Object userInfo);

  public native int setattr(long clntPtr, String path, int mask, String user, String group, long mtime, long atime,
      int mode, short replication, boolean canCompress, String compressionName, long chunkSize,
      boolean wireSecurityEnabled, Object errorValue, Object userInfo);

  // ---- links, volumes and snapshots ----
  public native void createSymlink(long clntPtr, String target, String src, boolean createParent, int mask, int mode,
      long chunkSize, Object errorValue, Object userInfo);

  public native String readlink(long clntPtr, String path, Object errorValue);

  public native String getPathFromFid(long clntPtr, String user, int pCid, int pCinum, int pUniq, Object userInfo);

  public native int mountVolume(long clntPtr, String vName, String mName, String user, Object userInfo, int mode);

  public native int unmountVolume(long clntPtr, String vName, String mName, String user, int pCid, int pCinum,
      int pUniq, Object userInfo);

  public native int createVolLink(long clntPtr, String volName, String volLink, boolean writeable, boolean hidden,
      Object userInfo);

  public native int deleteVolLink(long clntPtr, String volLink, Object userInfo);

  public native int createSnapshot(long clntPtr, String volName, int volId, int rootCid, String snapshot,
      boolean mirrorSnapshot, String user, Object userInfo);

  // ---- directories, removal and rename ----
  public native int mkdirs(long clntPtr, String path, int mask, int mode, boolean compress, long chunkSize,
      Object errorValue, boolean needFid, boolean createParent, Object userInfo);

  public native String mkdirsFid(long clntPtr, String pfidname, String dirname, int mask, int mode, boolean compress,
      long chunkSize, Object errorValue, Object userInfo);

  public native int remove(long clntPtr, String path, boolean recursive, Object errorValue, Object userInfo);

  public native int removeFid(long clntPtr, String pfidname, String dirname, Object errorValue, Object userInfo);

  public native int rename(long clntPtr, String src, String dst, Object errorValue, Object userInfo);

  // ---- file data (handles from the open and create natives) ----
  /** Bytes read; their complement (~n) at end of file or a short read; Integer.MAX_VALUE on failure. */
  public static native int readRPC(long clntPtr, long filePtr, Page[] pageArray, long intendReadTillOffset,
      Object sFid, String pFidStr, long[] ipsArr, String file, Object errorValue, Object iattr);

  /** 0, or a negative errno (also of a write that failed in the background). */
  public static native int writeRPC(long clntPtr, long filePtr, Page[] pageArray, long flushToPos,
      boolean flushToServer, Object userInfo);

  public static native int flushJniBuffers(long clntPtr, long filePtr, long flushToPos);

  /** Flushes, waits and releases the handle: 0 or the negative errno of a failed write. */
  public static native int closeFile(long clntPtr, long filePtr);

  public static native int adviseFile(long clntPtr, long filePtr, int type, long offset, long count);

  /** The file size (and inoAttr refreshed), or -1. */
  public static native long getAttrs(long clntPtr, long filePtr, Object inoAttr);

  // ---- block locations ----
  public native JNIBlockLocation[] getBlockInfo(long clntPtr, String path, long start, long len,
      boolean usePrimaryFid, boolean needDiskBlocks, Object errorValue);

  // ---- tables: administration ----
  // Messages cross as serialized protobuf-lite bytes (TableAttr, TableAces,
  // ColumnFamilyAttr in; ColumnFamilyScanResponse, GetTableSchemaResponse,
  // TabletLookupResponse, TabletStatResponse out). Tablets are named by fid
  // texts "cid.cinum.uniq".

  /** The table handle (closed with {@link #closeFile}), or 0. */
  public native long opentable(long clntPtr, String jpath, JNIErrorValue errorValue, QuorUserInfo userInfo);

  /** With needServerInfo "host:port" of the new table's master server; else null. */
  public native String createtable(long clntPtr, String jpath, String juser, byte[] jattr, byte[] jaces, int mode,
      byte[][] jsplitKeys, boolean needServerInfo, JNIErrorValue errorValue, QuorUserInfo userInfo);

  public native byte[] listcolumnfamily(long clntPtr, String jtpath, boolean wantAces, JNIErrorValue errorValue,
      QuorUserInfo userInfo);

  public native void createcolumnfamily(long clntPtr, String jtpath, String jcfname, byte[] jschfamily,
      JNIErrorValue errorValue, QuorUserInfo userInfo);

  public native void modifycolumnfamily(long clntPtr, String jtpath, String jcfname, byte[] jschfamily,
      JNIErrorValue errorValue, QuorUserInfo userInfo);

  public native void deletecolumnfamily(long clntPtr, String jtpath, String jcfname, JNIErrorValue errorValue,
      QuorUserInfo userInfo);

  public native byte[] gettableattr(long clntPtr, String jtpath, JNIErrorValue errorValue, QuorUserInfo userInfo);

  public native void modifytableattr(long clntPtr, String jtpath, byte[] jattr, byte[] jaces,
      JNIErrorValue errorValue, QuorUserInfo userInfo);

  /** At most 50 tablet descriptions from jstkey on. */
  public native byte[] gettablets(long clntPtr, String jtpath, byte[] jstkey, JNIErrorValue errorValue,
      QuorUserInfo userInfo);

  public native void splittableregion(long clntPtr, String fidname, boolean ignoreRegionTooSmallError,
      JNIErrorValue errorValue);

  public native void mergetableregion(long clntPtr, String fidname, JNIErrorValue errorValue);

  public native void packtableregion(long clntPtr, String fidname, int comtype, JNIErrorValue errorValue);

  public native byte[] tabletstat(long clntPtr, String fidname, JNIErrorValue errorValue);

  // ---- key-value stores (keys, fids and replies as serialized messages) ----
  /** The entries of a key range (null or empty keys: open ends) as a KvList, or null. */
  public native byte[] scanKV(long clntPtr, String path, byte[] start, byte[] end, int maxkeys, Object errorValue);

  /** One batch of a key range of the store {@code jfid} as a KvstoreScanResponse, or null. */
  public native byte[] scankvgivenfid(long clntPtr, byte[] jfid, byte[] jstkey, byte[] jenkey, Object errorValue);

  /** One key of the store at {@code jpath} as a KvstoreLookupResponse, or null. */
  public native byte[] lookupkv(long clntPtr, String jpath, byte[] jkey, Object errorValue);
}
