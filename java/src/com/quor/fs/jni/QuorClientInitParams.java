package com.quor.fs.jni;

/** Start-up parameters read by OpenClient; zero, false and null apply nothing. */
public final class QuorClientInitParams {
  public String allTrace;
  public boolean aggregateWrites;
  public int dbPutBufSize;
  public int dbPutThresholdMB;
  public int dbPutThresholdSec;
  public boolean disableLocalIO;
  public int memPoolSize;
  public int numWriters;
  public int tabletLruLimitKB;
  public boolean readBuffering;
  public int rpcTimeout;
  public int slowOpsThreshold;
  public int spoofedGid;
  public String spoofedGroup;
  public int spoofedUid;
  public String spoofedUser;
  public int blQueueSizeMB;
  public int blFlags;
}
