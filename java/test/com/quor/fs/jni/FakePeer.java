package com.quor.fs.jni;

import java.io.ByteArrayOutputStream;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;

/**
 * A peer on the plain transport that answers the first request it gets with
 * a frame of the test's choice (a reject reply, a reply with data, ...).
 * Frames are written from the frame layout by hand so that the peer depends
 * on nothing of the library.
 */
final class FakePeer implements AutoCloseable {
  /** Builds the answer to a request from the fields of its header. */
  interface Answer {
    byte[] to(Header request);
  }

  private final ServerSocket listener;
  private final Answer answer;
  private final Thread thread;
  private volatile Throwable failure;

  FakePeer(Answer answer) throws IOException {
    this.answer = answer;
    listener = new ServerSocket(0, 4, InetAddress.getByName("127.0.0.1"));
    thread = new Thread(this::answerOne, "fake-peer");
    thread.setDaemon(true);
    thread.start();
  }

  int port() {
    return listener.getLocalPort();
  }

  /** Null when the peer read a request and sent its answer. */
  Throwable failure() throws InterruptedException {
    thread.join();
    return failure;
  }

  @Override
  public void close() throws IOException {
    listener.close();
  }

  private void answerOne() {
    try (Socket s = listener.accept()) {
      DataInputStream in = new DataInputStream(s.getInputStream());
      // Plain prefix: totalLen (4, big-endian), hdrLen (2, big-endian),
      // msgLen (3, little-endian), hdrXor, msgXor; then header, message, data.
      int totalLen = in.readInt();
      byte[] rest = new byte[totalLen];
      in.readFully(rest);
      int hdrLen = (rest[0] & 0xff) << 8 | (rest[1] & 0xff);
      byte[] hdr = new byte[hdrLen];
      System.arraycopy(rest, 7, hdr, 0, hdrLen);
      Header req = Header.parse(hdr);
      if (!req.request) {
        throw new IOException("the first frame was not a request");
      }
      byte[] reply = answer.to(req);
      OutputStream out = s.getOutputStream();
      out.write(reply);
      out.flush();
      // Keep the connection until the caller has read the reject and closed it.
      InputStream raw = s.getInputStream();
      while (raw.read() >= 0) {}
    } catch (Throwable t) {
      failure = t;
    }
  }

  /** The fields of a request header that a reply echoes. */
  static final class Header {
    long epoch;
    long sequence;
    long callId;
    long connId;
    boolean request;

    static Header parse(byte[] b) throws IOException {
      Header h = new Header();
      int[] pos = {0};
      while (pos[0] < b.length) {
        long key = varint(b, pos);
        int field = (int) (key >>> 3);
        int wire = (int) (key & 7);
        long v = 0;
        switch (wire) {
          case 0:
            v = varint(b, pos);
            break;
          case 1:
            pos[0] += 8;
            break;
          case 2:
            pos[0] += (int) varint(b, pos);
            break;
          case 5:
            v = (b[pos[0]] & 0xffL) | (b[pos[0] + 1] & 0xffL) << 8 | (b[pos[0] + 2] & 0xffL) << 16
                | (b[pos[0] + 3] & 0xffL) << 24;
            pos[0] += 4;
            break;
          default:
            throw new IOException("wire type " + wire + " in the request header");
        }
        switch (field) {
          case 2: h.epoch = v; break;
          case 4: h.sequence = v; break;
          case 5: h.callId = v; break;
          case 6: h.request = v != 0; break;
          case 12: h.connId = v; break;
          default: break;
        }
      }
      return h;
    }
  }

  static long varint(byte[] b, int[] pos) throws IOException {
    long v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos[0] >= b.length) {
        throw new IOException("truncated varint");
      }
      int c = b[pos[0]++] & 0xff;
      v |= (long) (c & 0x7f) << shift;
      if ((c & 0x80) == 0) {
        return v;
      }
    }
    throw new IOException("overlong varint");
  }

  static void putVarint(ByteArrayOutputStream o, long v) {
    while ((v & ~0x7fL) != 0) {
      o.write((int) (v & 0x7f) | 0x80);
      v >>>= 7;
    }
    o.write((int) v);
  }

  static void putFixed32(ByteArrayOutputStream o, long v) {
    for (int i = 0; i < 4; i++) {
      o.write((int) (v >>> (8 * i)) & 0xff);
    }
  }

  /** A reply header for `req` with the given program_proc. */
  static byte[] replyHeader(Header req, long programProc) {
    ByteArrayOutputStream h = new ByteArrayOutputStream();
    h.write(0x08); // 1 version, varint
    putVarint(h, 1);
    h.write(0x15); // 2 epoch, fixed32
    putFixed32(h, req.epoch);
    h.write(0x1d); // 3 program_proc, fixed32
    putFixed32(h, programProc);
    h.write(0x20); // 4 sequence, varint
    putVarint(h, req.sequence);
    h.write(0x28); // 5 callid, varint
    putVarint(h, req.callId);
    h.write(0x30); // 6 request = false
    putVarint(h, 0);
    h.write(0x60); // 12 connid, varint
    putVarint(h, req.connId);
    return h.toByteArray();
  }

  static int xor(byte[] b) {
    int x = 0;
    for (byte c : b) {
      x ^= c & 0xff;
    }
    return x;
  }

  /**
   * A plain frame: totalLen (4, big-endian) = 7 + header + message + data,
   * hdrLen (2, big-endian), msgLen (3, little-endian), hdrXor, msgXor, then
   * the three parts.
   */
  static byte[] frame(byte[] hdr, byte[] msg, byte[] data) {
    int totalLen = 7 + hdr.length + msg.length + data.length;
    ByteArrayOutputStream f = new ByteArrayOutputStream();
    f.write(totalLen >>> 24);
    f.write(totalLen >>> 16);
    f.write(totalLen >>> 8);
    f.write(totalLen);
    f.write(hdr.length >>> 8);
    f.write(hdr.length);
    f.write(msg.length);
    f.write(msg.length >>> 8);
    f.write(msg.length >>> 16);
    f.write(xor(hdr));
    f.write(xor(msg));
    f.write(hdr, 0, hdr.length);
    f.write(msg, 0, msg.length);
    f.write(data, 0, data.length);
    return f.toByteArray();
  }

  /** The reject reply of `kind` (program 1): no message, no data. */
  static byte[] reject(Header req, int kind) {
    return frame(replyHeader(req, 1L << 16 | kind), new byte[0], new byte[0]);
  }

  /** An ordinary reply of program.procedure with a message and data. */
  static byte[] reply(Header req, int program, int procedure, byte[] msg, byte[] data) {
    return frame(replyHeader(req, (long) program << 16 | procedure), msg, data);
  }
}
