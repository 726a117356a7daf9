package com.quor.fs.jni;

/**
 * The identity a native call acts as. Not impersonating: the client's own
 * identity. Impersonating: the given uid and groups, honoured only where the
 * process may act for other users.
 */
public final class QuorUserInfo {
  public String userName;
  private final boolean impersonated;
  private int userId;
  private int[] groupIds;

  public QuorUserInfo(String userName, boolean impersonated, int userId, int[] groupIds) {
    this.userName = userName;
    this.impersonated = impersonated;
    this.userId = userId;
    this.groupIds = groupIds == null ? null : groupIds.clone();
  }

  public boolean IsImpersonatedUser() {
    return impersonated;
  }

  public int GetUserID() {
    return userId;
  }

  public int[] GetGroupIDList() {
    return groupIds == null ? null : groupIds.clone();
  }

  public void SetUserID(int uid) {
    userId = uid;
  }

  public void SetGroupIDList(int[] gids) {
    groupIds = gids == null ? null : gids.clone();
  }
}
