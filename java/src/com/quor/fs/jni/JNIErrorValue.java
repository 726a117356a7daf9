package com.quor.fs.jni;

/**
 * What a failed native reports: the errno, a file handle opened on the side,
 * the fid text of the object met or made, and with error 136 the rest of the
 * path that lies in another cluster. Use a fresh (or {@link #clear}ed) object
 * for every call: natives write only what they have to report.
 */
public final class JNIErrorValue {
  public int error;
  public long fileptr;
  public String fid;
  public String trailpath;

  public void clear() {
    error = 0;
    fileptr = 0;
    fid = null;
    trailpath = null;
  }

  @Override
  public String toString() {
    return "error=" + error + " fid=" + fid + " trailpath=" + trailpath;
  }
}
