package com.quor.security;

/**
 * The local user and group database: names of ids, ids of names, a user's
 * groups, the process user's name, and switching the whole process to
 * another user. Failures raise {@link SecurityException} with a fixed
 * message. Every method may be called from any thread.
 */
public class UnixUserGroupHelper {
  static {
    System.loadLibrary("quorclient");
  }

  public native String getUsername(int uid);

  public native String getGroupname(int gid);

  public native int getUserId(String user);

  public native int getGroupId(String group);

  /** The user's group ids, its primary group included. */
  public native int[] getGroups(String user);

  /**
   * Switches the whole process to the user, its groups and primary group
   * included; on failure the process keeps its identity.
   */
  public native void setUID(String user);

  /** The real user's name, or its uid in decimal when it has none. */
  public native String getLoggedinUsername();
}
