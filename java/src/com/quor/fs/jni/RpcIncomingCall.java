package com.quor.fs.jni;

/**
 * One call received for a program served from Java, filled by
 * {@link RpcNative#waitForRequest}. The natives set its fields by name, so
 * their names and types must stay as they are.
 *
 * <p>{@code binding} and {@code context} are handles for
 * {@link RpcNative#sendReply} or {@link RpcNative#rejectCall}; exactly one of
 * them must be called once per call, after which the handles are dead. An
 * object may be reused for the next call; every field is overwritten then.
 * Not thread-safe: one object per waiting thread.
 */
public class RpcIncomingCall {
  public long binding;
  public long context;
  /** The caller: IPv4 address (host order) in the high 32 bits, port in the low. */
  public long peerIpPort;
  public int programId;
  public int procedureId;
  /** The caller may act for other users (plain transport, or a trusted binding). */
  public boolean allowsImpersonation;
  /** The caller's ticket was sealed with the cluster key of another cluster. */
  public boolean isCrossClusterCall;
  /** The caller's serialized CredentialsMsg, or null when it proved none. */
  public byte[] credsArray;

  public int peerIp() {
    return (int) (peerIpPort >>> 32);
  }

  public int peerPort() {
    return (int) (peerIpPort & 0xffff);
  }
}
