package com.quor.security;

/**
 * The process-wide security state of libquorclient for Java: server keys and
 * tickets, ticket and key files, making, renewing and opening tickets,
 * AES-256-GCM with a 32-byte key, the key-file coding, per-cluster security
 * options, the user blacklist and random data.
 *
 * <p>Records ({@code TicketAndKey}, {@code Ticket}) cross as serialized
 * protobuf bytes. Key types are 0 (CLDB key), 1 (server key), 2 (utility
 * key) and 3 (cluster key); any other value is refused with 22.
 *
 * <p>Methods taking an {@code errobj} report failure by calling its
 * {@code SetValue} with the error code and returning null; pass a fresh
 * {@link MutableErr}. The option, blacklist and server-key methods raise
 * {@link IllegalArgumentException} for missing arguments. Every method may
 * be called from any thread.
 */
public final class JNISecurity {
  static {
    System.loadLibrary("quorclient");
  }

  private JNISecurity() {}

  /** Receives the error code of a failed call. */
  public static class MutableErr {
    private int value;

    public void SetValue(int v) {
      value = v;
    }

    public int GetValue() {
      return value;
    }
  }

  public static native int Initialize();

  // ---- cluster options (getters raise before SetParsingDone) ----

  public static native void SetParsingDone();

  public static native boolean IsParsingDone();

  public static native boolean IsSecurityEnabled(String clusterNameStr);

  public static native boolean IsKerberosEnabled(String clusterNameStr);

  public static native boolean IsReplayDetectionDisabled(String clusterNameStr);

  public static native int GetCldbHttpsPort(String clusterNameStr);

  public static native String GetCldbPrincipal(String clusterNameStr);

  public static native String GetClusterOption(String clusterNameStr, String keyStr);

  /** 0 when stored (or already equal), else an errno; a stored value never changes. */
  public static native int SetClusterOption(String clusterNameStr, String keyStr, String valueStr);

  // ---- tickets and keys ----

  public static native String GetUserTicketAndKeyFileLocation();

  public static native int SetTicketAndKeyInternal(int keytype, String clusterNameArray, byte[] ticketAndKeyArray);

  public static native int SetTicketAndKeyFileInternal(String ticketFile);

  public static native int SetKeyInternal(int keyType, byte[] keyArray);

  public static native int SetKeyFileInternal(int keyType, String keyFile);

  public static native byte[] GetKeyInternal(int keytype, Object errobj);

  public static native byte[] GetTicketAndKeyForClusterInternal(int keytype, String clusterNameArray, Object errobj);

  public static native byte[] DecryptTicketInternal(byte[] encryptedTicketArray, Object errobj);

  public static native byte[] RenewTicketAndKeyInternal(
      int keyType, byte[] ticketAndKeyArray, long expiryTime, Object errobj);

  public static native byte[] GenerateTicketAndKeyUsingServerKeyInternal(
      int keytype, byte[] keyArray, String userNameStr, int uid, int[] gidArray, long expiryTime,
      long maxRenewableTimeSec, boolean isExternal, Object errobj);

  public static native byte[] GenerateTicketAndKeyInternal(
      int keytype, String userNameStr, int uid, int[] gidArray, long expiryTime, long maxRenewableTimeSec,
      boolean isExternal, Object errobj);

  // ---- data ----

  /** IV (16 bytes), cipher text and tag (16 bytes): plain size + 32; empty stays empty. */
  public static native byte[] Encrypt(byte[] keyArray, byte[] bArray, Object errobj);

  public static native byte[] Decrypt(byte[] keyArray, byte[] bArray, Object errobj);

  public static native byte[] EncodeDataForWritingToKeyFile(byte[] bArray, Object errobj);

  public static native byte[] DecodeDataFromKeyFile(byte[] bArray, Object errobj);

  /** SHA-256 of the bytes; the hash type is not used. */
  public static native byte[] GetHash(int hashType, byte[] bArray);

  public static native void GenerateRandomBlock(byte[] bArray);

  public static native long GenerateRandomNumber();

  // ---- blacklist and server key ----

  /** Blacklist times are milliseconds; the update is applied by the RPC thread. */
  public static native void BlacklistAndCloseConnections(
      int[] uids, long[] blacklistTimes, boolean reinitBlacklist);

  public static native void RemoveFromBlacklist(int[] uids);

  /** Bindings are handles made by {@code com.quor.fs.jni.RpcNative}. */
  public static native int PopulateServerKeyAndTicket(long[] bindings, String clusterNameStr);
}
