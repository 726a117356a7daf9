package com.quor.kvstore;

/**
 * A native client bound straight to one file server and root container
 * (without the cluster directory) that creates, removes, inspects and pins
 * key-value store files. A client is a {@code long} handle from
 * {@link #OpenClient} or {@link #OpenClientWithCid} (0 on failure), valid
 * until {@link #CloseClient}; handles this library did not hand out, or
 * closed ones, are refused. Fids cross as serialized {@code FidMsg} bytes.
 * Every native may be called from any thread.
 */
public class KvStoreClient {
  static {
    System.loadLibrary("quorclient");
  }

  /** A client of the file server 127.0.0.1:5660 with root container 1. */
  public native long OpenClient(String cluster);

  /** A client of the file server at the dotted IPv4 address {@code fsH}. */
  public native long OpenClientWithCid(String cluster, int rootCid, String fsH, int fsPort);

  public native void CloseClient(long clntPtr);

  /** Creates the store and any missing parent directories: 0 or an errno. */
  public native int create(long cptr, String path, int mode, int keytype);

  /** Removes a store (nothing else): 0, -1 for an unreadable path, or an errno. */
  public native int remove(long clntPtr, String path);

  /** The store's key type, 0 on failure. */
  public native int gettype(long clntPtr, byte[] fid);

  /** The serialized fid of the path, or null. */
  public native byte[] lookup(long clntPtr, String path);

  /** Pins (or unpins) the container's cached location so it never expires. */
  public native void setNoDelete(long clntPtr, int cid, boolean val);
}
