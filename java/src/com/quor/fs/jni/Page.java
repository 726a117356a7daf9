package com.quor.fs.jni;

import java.nio.ByteBuffer;

/**
 * One 8 KiB page of native memory, from the shared-memory page pool or the
 * heap, carrying the bytes of file page {@code pageId} from {@code validStart}
 * for {@code validLen} bytes. The memory is the caller's from
 * {@link #allocateByteBuf} until {@link #releaseMemory}; it must be released
 * with the flags it was allocated with, once.
 */
public final class Page {
  public static final int PAGE_SIZE = 8192;

  public boolean isCompressed;
  public ByteBuffer bbuf;
  public int validStart;
  public int validLen;
  public long pageId;

  /** True when the page came from the shared-memory pool (pass it to releaseMemory). */
  public native boolean allocateByteBuf(int size, boolean inShm, boolean allocateForRA);

  /** 0, or a negative errno for a buffer that is not a live page or flags that do not match it. */
  public native int releaseMemory(ByteBuffer bbuf, boolean inShm, boolean allocatedForRA);

  /** Pages are never compressed by the library: always fails. */
  public native int decompress();
}
