package com.quor.fs.jni;

import com.quor.security.QuorSecurityException;

/**
 * The raw RPC transport of libquorclient for Java: start the RPC layer, make
 * bindings to servers, send pre-serialized requests, and serve programs.
 *
 * <p>Bindings and call contexts are {@code long} handles (native addresses);
 * pass them back unchanged. Binding handles stay valid for the life of the
 * process; 0 means "no binding". Messages cross as serialized protobuf bytes
 * and are never parsed here. Addresses are IPv4 in host order (127.0.0.1 is
 * 0x7f000001); ports are 16-bit.
 *
 * <p>Every method may be called from any Java thread. {@code sendRequest},
 * {@code sendReply}, {@code rejectCall} and {@code waitForRequest} block the
 * calling thread until the transport has done the work.
 */
public final class RpcNative {
  static {
    System.loadLibrary("quorclient");
  }

  private RpcNative() {}

  /** Starts the RPC layer once per process; the port it listens on, or a negative errno. */
  public static native int init(int port, String clusterName);

  /**
   * As {@link #init}, also serving the given program ids for
   * {@link #waitForRequest}. When the layer already runs nothing changes and
   * the ids are not served; use {@link #registerProgramId} then.
   */
  public static native int initAndExport(int port, String clusterName, int[] programIds);

  /** Serves one more program id for {@link #waitForRequest}; the layer must be running. */
  public static native void registerProgramId(int programId);

  /** A binding to one server address; 0 when none can be made. */
  public static native long createBindingFor(int ip, int port, String clusterName, int keyType);

  /** A binding to up to 5 addresses of one server; 0 for an empty array. */
  public static native long createBindingForIps(int[] ipaddrs, int port, String clusterName, int keyType);

  /** As {@link #createBindingForIps} with a given local port. */
  public static native long createBindingForIpsWithSrcPort(
      int[] ipaddrs, int port, int srcPort, String clusterName, int keyType);

  /** The binding's lowest peer address shifted left by 32, or-ed with its port. */
  public static native long getIpPortFromBinding(long binding);

  /** Calls on the binding are never timed out. */
  public static native void doNotTimeout(long binding);

  /** Calls arriving over the binding may act for other users. */
  public static native void setAllowImpersonation(long binding);

  /**
   * Sends one request and waits for its reply.
   *
   * @return the reply's message bytes; null for an empty reply and for every
   *     failure other than a ticket problem
   * @throws QuorSecurityException when the server needs a ticket that is
   *     missing or that it refused
   */
  public static native byte[] sendRequest(long binding, int progId, int procId, byte[] req)
      throws QuorSecurityException;

  /**
   * Waits for a call of a program served for Java and fills {@code call}
   * (see {@link RpcIncomingCall} for the fields it needs).
   *
   * @return the call's message bytes, or null when {@code call} lacks a
   *     field or the bytes cannot be had
   */
  public static native byte[] waitForRequest(Object call);

  /** Answers a call with the given message bytes; the context is dead afterwards. */
  public static native void sendReply(long binding, long context, byte[] reply);

  /** Rejects a call (the caller sees "no such procedure"); the context is dead afterwards. */
  public static native void rejectCall(long binding, long context);
}
