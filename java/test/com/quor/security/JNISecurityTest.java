package com.quor.security;

import static com.quor.security.Checks.check;
import static com.quor.security.Checks.raises;

import com.quor.fs.jni.RpcNative;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.net.Inet4Address;
import java.net.InetAddress;
import java.net.NetworkInterface;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/**
 * JNISecurity in a real JVM: known answers (sizes of sealed data, SHA-256),
 * refused key types and bad lengths, round trips of encryption, key-file
 * coding, tickets, ticket and key files, cluster options, the blacklist and
 * the error holder. The checks run in a child JVM whose environment names a
 * key-file key and a user ticket file in a private temporary directory.
 * Exits non-zero on the first failed check.
 */
public class JNISecurityTest {
  static final int CLDB_KEY = 0;
  static final int SERVER_KEY = 1;
  static final int UTIL_KEY = 2;
  static final int CLUSTER_KEY = 3;
  static final int EINVAL = 22;
  static final int ENOENT = 2;
  static final int ETIME = 62;
  static final int EBADMSG = 74;
  static final int EKEYREVOKED = 128;

  public static void main(String[] args) throws Exception {
    if (args.length == 2 && args[0].equals("child")) {
      new JNISecurityTest(args[1]).run();
      System.out.println("JNISecurityTest: all checks passed");
      return;
    }
    Path dir = Files.createTempDirectory("quor-jnisecurity");
    try {
      Path keyFileKey = dir.resolve("keyfilekey");
      StringBuilder hex = new StringBuilder();
      for (int i = 0; i < 32; i++) {
        hex.append(String.format("%02x", (i * 37 + 11) & 0xff));
      }
      Files.write(keyFileKey, (hex + "\n").getBytes(StandardCharsets.US_ASCII));
      Files.setPosixFilePermissions(keyFileKey, PosixFilePermissions.fromString("rw-------"));
      String tickets = dir.resolve("no-user-tickets").toString();
      int code = Checks.runChildJvm("com.quor.security.JNISecurityTest", Checks.list("child", dir.toString()),
          new String[] {"QUOR_KEYFILE_KEY_FILE", keyFileKey.toString(), "QUOR_TICKETFILE_LOCATION", tickets});
      check(code == 0, "the checks in the child JVM pass (exit " + code + ")");
    } finally {
      for (File f : dir.toFile().listFiles()) {
        f.delete();
      }
      dir.toFile().delete();
    }
  }

  // ---- a minimal reader of serialized protobuf records ------------------------------

  /** The values of one field: byte[] for length-delimited, Long for varints. */
  static List<Object> field(byte[] msg, int number) {
    List<Object> out = new ArrayList<>();
    int[] pos = {0};
    while (pos[0] < msg.length) {
      long tag = varint(msg, pos);
      int type = (int) (tag & 7);
      int num = (int) (tag >>> 3);
      Object v;
      if (type == 0) {
        v = varint(msg, pos);
      } else if (type == 2) {
        int len = (int) varint(msg, pos);
        v = Arrays.copyOfRange(msg, pos[0], pos[0] + len);
        pos[0] += len;
      } else if (type == 1) {
        pos[0] += 8;
        continue;
      } else if (type == 5) {
        pos[0] += 4;
        continue;
      } else {
        throw new IllegalArgumentException("wire type " + type);
      }
      if (num == number) {
        out.add(v);
      }
    }
    return out;
  }

  static long varint(byte[] b, int[] pos) {
    long v = 0;
    for (int shift = 0; ; shift += 7) {
      byte x = b[pos[0]++];
      v |= (long) (x & 0x7f) << shift;
      if ((x & 0x80) == 0) {
        return v;
      }
    }
  }

  static byte[] bytesField(byte[] msg, int number) {
    List<Object> v = field(msg, number);
    check(v.size() == 1 && v.get(0) instanceof byte[], "field " + number + " holds bytes");
    return (byte[]) v.get(0);
  }

  static long longField(byte[] msg, int number) {
    List<Object> v = field(msg, number);
    check(v.size() == 1 && v.get(0) instanceof Long, "field " + number + " holds a number");
    return (Long) v.get(0);
  }

  // TicketAndKey: encryptedTicket 1, userKey 2, userCreds 3, expiryTime 4,
  // creationTimeSec 5, maxRenewalDurationSec 6. Ticket: userCreds 1, userKey
  // 2, expiryTime 3, creationTimeSec 4. CredentialsMsg: uid 1, gids 2. Key: key 1.

  // ---- helpers ------------------------------------------------------------------------

  final String dir;

  JNISecurityTest(String dir) {
    this.dir = dir;
  }

  static byte[] random(int n) {
    byte[] b = new byte[n];
    JNISecurity.GenerateRandomBlock(b);
    return b;
  }

  static String hex(byte[] b) {
    StringBuilder s = new StringBuilder();
    for (byte x : b) {
      s.append(String.format("%02x", x & 0xff));
    }
    return s.toString();
  }

  static long now() {
    return System.currentTimeMillis() / 1000;
  }

  /** Runs a native that reports through a holder: the holder's code (0 when none) and the result. */
  interface HolderCall {
    byte[] run(Object errobj);
  }

  static final class Outcome {
    int err;
    byte[] result;
  }

  static Outcome call(HolderCall c) {
    JNISecurity.MutableErr err = new JNISecurity.MutableErr();
    Outcome o = new Outcome();
    o.result = c.run(err);
    o.err = err.GetValue();
    check((o.err == 0) == (o.result != null), "a result comes without an error, an error without a result");
    return o;
  }

  static byte[] ok(HolderCall c, String what) {
    Outcome o = call(c);
    check(o.err == 0, what + ": no error, got " + o.err);
    return o.result;
  }

  static void fails(int want, HolderCall c, String what) {
    Outcome o = call(c);
    check(o.err == want, what + ": error " + want + ", got " + o.err);
  }

  // ---- the checks ---------------------------------------------------------------------

  void run() throws Exception {
    check(JNISecurity.Initialize() == 0, "Initialize gives 0");
    clusterOptions(); // first: the options start out unparsed
    hashes();
    encryption();
    keyFileCoding();
    keyTypes();
    keysAndTickets();
    ticketAndKeyFiles();
    errorHolders();
    random();
    serverKeyArguments();
    blacklist(); // last: starts the RPC layer and serves a secure cluster
  }

  void clusterOptions() {
    check(!JNISecurity.IsParsingDone(), "options start unparsed");
    String[] names = {"IsSecurityEnabled", "IsKerberosEnabled", "IsReplayDetectionDisabled", "GetCldbHttpsPort",
        "GetCldbPrincipal", "GetClusterOption"};
    Checks.Call[] early = {
        () -> JNISecurity.IsSecurityEnabled("c1"), () -> JNISecurity.IsKerberosEnabled("c1"),
        () -> JNISecurity.IsReplayDetectionDisabled("c1"), () -> JNISecurity.GetCldbHttpsPort("c1"),
        () -> JNISecurity.GetCldbPrincipal("c1"), () -> JNISecurity.GetClusterOption("c1", "secure")};
    Checks.Call[] nulls = {
        () -> JNISecurity.IsSecurityEnabled(null), () -> JNISecurity.IsKerberosEnabled(null),
        () -> JNISecurity.IsReplayDetectionDisabled(null), () -> JNISecurity.GetCldbHttpsPort(null),
        () -> JNISecurity.GetCldbPrincipal(null), () -> JNISecurity.GetClusterOption(null, "secure")};
    for (int i = 0; i < names.length; i++) {
      raises(IllegalArgumentException.class, "JNISecurity_" + names[i] + ": called before Parsing Done", early[i],
          names[i] + " before parsing");
      raises(IllegalArgumentException.class, "JNISecurity_" + names[i] + ": NULL cluster name argument", nulls[i],
          names[i] + "(null)");
    }
    raises(IllegalArgumentException.class, "JNISecurity_GetClusterOption: NULL cluster name argument",
        () -> JNISecurity.GetClusterOption("c1", null), "GetClusterOption with a null key");
    String setNull = "JNISecurity_SetClusterOption: NULL cluster name argument";
    raises(IllegalArgumentException.class, setNull, () -> JNISecurity.SetClusterOption(null, "secure", "true"),
        "SetClusterOption without cluster");
    raises(IllegalArgumentException.class, setNull, () -> JNISecurity.SetClusterOption("c1", null, "true"),
        "SetClusterOption without key");
    raises(IllegalArgumentException.class, setNull, () -> JNISecurity.SetClusterOption("c1", "secure", null),
        "SetClusterOption without value");
    check(!JNISecurity.IsParsingDone(), "refused calls leave the options unparsed");

    check(JNISecurity.SetClusterOption("c1", "secure", "true") == 0, "secure=true is stored");
    check(JNISecurity.IsParsingDone(), "a stored option marks the options parsed");
    check(JNISecurity.IsSecurityEnabled("c1"), "c1 is secure");
    check(!JNISecurity.IsSecurityEnabled("C1"), "cluster names match byte for byte");
    check("true".equals(JNISecurity.GetClusterOption("c1", "secure")), "the stored text");
    check(JNISecurity.SetClusterOption("c1", "secure", "false") == EINVAL, "a stored value is not overridden");
    check(JNISecurity.IsSecurityEnabled("c1"), "c1 stays secure");
    check(JNISecurity.GetCldbHttpsPort("c1") == 7443, "default port");
    check(JNISecurity.SetClusterOption("c1", "cldbHttpsPort", "8443") == 0, "a port is stored");
    check(JNISecurity.GetCldbHttpsPort("c1") == 8443, "the stored port");
    check(JNISecurity.SetClusterOption("c2", "cldbHttpsPort", "65536") == EINVAL, "a port above 65535");
    check(!JNISecurity.IsKerberosEnabled("c1") && !JNISecurity.IsReplayDetectionDisabled("c1"), "defaults");
    check("".equals(JNISecurity.GetCldbPrincipal("c1")), "empty principal by default");
    check(JNISecurity.SetClusterOption("c1", "cldbPrincipal", "quor/a=b@R") == 0, "a principal is stored");
    check("quor/a=b@R".equals(JNISecurity.GetCldbPrincipal("c1")), "the stored principal");
    check(JNISecurity.GetClusterOption("c1", "bogus") == null, "an unknown option reads as null");
    check(JNISecurity.SetClusterOption("c1", "bogus", "1") == EINVAL, "an unknown option is refused");
  }

  void hashes() {
    // SHA-256 test vectors of the Secure Hash Standard.
    String[][] vectors = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (String[] v : vectors) {
      byte[] h = JNISecurity.GetHash(0, v[0].getBytes(StandardCharsets.US_ASCII));
      check(h.length == 32 && hex(h).equals(v[1]), "SHA-256 of \"" + v[0] + "\": " + hex(h));
      check(Arrays.equals(h, JNISecurity.GetHash(7, v[0].getBytes(StandardCharsets.US_ASCII))),
          "the hash type is not used");
    }
    raises(IllegalArgumentException.class, "JNISecurity_GetHash: NULL data argument",
        () -> JNISecurity.GetHash(0, null), "GetHash(null)");
  }

  void encryption() {
    byte[] key = random(32);
    int[][] sizes = {{0, 0}, {1, 33}, {10, 42}, {1000, 1032}, {70000, 70032}};
    for (int[] s : sizes) {
      byte[] plain = random(s[0]);
      byte[] sealed = ok(e -> JNISecurity.Encrypt(key, plain, e), "Encrypt " + s[0]);
      check(sealed.length == s[1], "Encrypt of " + s[0] + " bytes gives " + s[1] + ", got " + sealed.length);
      byte[] back = ok(e -> JNISecurity.Decrypt(key, sealed, e), "Decrypt " + s[1]);
      check(Arrays.equals(back, plain), "Decrypt gives the plain bytes back (" + s[0] + ")");
    }
    byte[] plain = "attack at dawn".getBytes(StandardCharsets.US_ASCII);
    byte[] sealed = ok(e -> JNISecurity.Encrypt(key, plain, e), "Encrypt");
    byte[] again = ok(e -> JNISecurity.Encrypt(key, plain, e), "Encrypt again");
    check(!Arrays.equals(sealed, again), "every encryption has its own IV");
    fails(EINVAL, e -> JNISecurity.Decrypt(random(32), sealed, e), "Decrypt with another key");
    for (int at : new int[] {0, 15, 16, sealed.length - 1}) {
      byte[] altered = sealed.clone();
      altered[at] ^= 1;
      fails(EINVAL, e -> JNISecurity.Decrypt(key, altered, e), "Decrypt with byte " + at + " altered");
    }
    // bad lengths from Java
    for (int n : new int[] {0, 16, 31, 33, 64}) {
      byte[] badKey = random(n);
      fails(EINVAL, e -> JNISecurity.Encrypt(badKey, plain, e), "Encrypt with a key of " + n + " bytes");
      fails(EINVAL, e -> JNISecurity.Decrypt(badKey, sealed, e), "Decrypt with a key of " + n + " bytes");
    }
    fails(EINVAL, e -> JNISecurity.Encrypt(null, plain, e), "Encrypt without key");
    fails(EINVAL, e -> JNISecurity.Decrypt(null, sealed, e), "Decrypt without key");
    fails(EINVAL, e -> JNISecurity.Encrypt(key, null, e), "Encrypt without data");
    fails(EINVAL, e -> JNISecurity.Decrypt(key, null, e), "Decrypt without data");
    for (int n : new int[] {1, 16, 31, 32}) {
      byte[] shortSealed = Arrays.copyOf(sealed, n);
      fails(EINVAL, e -> JNISecurity.Decrypt(key, shortSealed, e), "Decrypt of " + n + " bytes");
    }
    byte[] truncated = Arrays.copyOf(sealed, sealed.length - 1);
    fails(EINVAL, e -> JNISecurity.Decrypt(key, truncated, e), "Decrypt of a truncated message");
  }

  void keyFileCoding() {
    int[][] sizes = {{1, 44}, {2, 48}, {3, 48}, {16, 64}, {100, 176}};
    for (int[] s : sizes) {
      byte[] data = random(s[0]);
      byte[] text = ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(data, e), "encode " + s[0]);
      check(text.length == s[1], "key-file text of " + s[0] + " bytes has " + s[1] + " characters: " + text.length);
      String t = new String(text, StandardCharsets.US_ASCII);
      check(t.matches("[A-Za-z0-9+/]*={0,2}"), "plain Base64 without line breaks: " + t);
      byte[] back = ok(e -> JNISecurity.DecodeDataFromKeyFile(text, e), "decode " + s[1]);
      check(Arrays.equals(back, data), "the data comes back (" + s[0] + ")");
    }
    byte[] two = ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(random(2), e), "encode 2");
    check(new String(two, StandardCharsets.US_ASCII).endsWith("=="), "2 bytes end in ==");
    byte[] three = ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(random(3), e), "encode 3");
    String t3 = new String(three, StandardCharsets.US_ASCII);
    check(t3.endsWith("=") && !t3.endsWith("=="), "3 bytes end in one =");
    byte[] empty = ok(e -> JNISecurity.DecodeDataFromKeyFile(new byte[0], e), "decode of nothing");
    check(empty.length == 0, "decoding nothing gives nothing");

    byte[] text = ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(random(16), e), "encode 16");
    byte[] altered = text.clone();
    altered[10] = (byte) (altered[10] == 'A' ? 'B' : 'A');
    fails(EINVAL, e -> JNISecurity.DecodeDataFromKeyFile(altered, e), "decode of an altered text");
    String[] bad = {"A", "AB", "ABC", "AAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"};
    for (String b : bad) {
      fails(EINVAL, e -> JNISecurity.DecodeDataFromKeyFile(b.getBytes(StandardCharsets.US_ASCII), e),
          "decode of " + b.length() + " characters");
    }
    // Characters the decoder skips make the decoded length differ from the expected one.
    byte[] spaced = new byte[text.length + 4];
    System.arraycopy(text, 0, spaced, 0, 20);
    Arrays.fill(spaced, 20, 24, (byte) ' ');
    System.arraycopy(text, 20, spaced, 24, text.length - 20);
    Outcome o = call(e -> JNISecurity.DecodeDataFromKeyFile(spaced, e));
    check(o.err != 0, "text with skipped characters is refused, not misread");
    byte[] data = ok(e -> JNISecurity.DecodeDataFromKeyFile(text, e), "decode 16");
    byte[] longer = Arrays.copyOf(text, text.length + 1);
    longer[text.length] = 'A';
    o = call(e -> JNISecurity.DecodeDataFromKeyFile(longer, e));
    check(o.err != 0 || Arrays.equals(o.result, data), "a stray character is refused or ignored, never misread");
    fails(EINVAL, e -> JNISecurity.EncodeDataForWritingToKeyFile(null, e), "encode without data");
    fails(EINVAL, e -> JNISecurity.DecodeDataFromKeyFile(null, e), "decode without data");
  }

  void keyTypes() {
    byte[] key = random(32);
    for (int t : new int[] {-1, 4, 5, 1000, Integer.MIN_VALUE}) {
      String w = " with key type " + t;
      fails(EINVAL, e -> JNISecurity.GetKeyInternal(t, e), "GetKeyInternal" + w);
      check(JNISecurity.SetKeyInternal(t, key) == EINVAL, "SetKeyInternal" + w);
      check(JNISecurity.SetKeyFileInternal(t, dir + "/none") == EINVAL, "SetKeyFileInternal" + w);
      check(JNISecurity.SetTicketAndKeyInternal(t, "c1", new byte[0]) == EINVAL, "SetTicketAndKeyInternal" + w);
      fails(EINVAL, e -> JNISecurity.GetTicketAndKeyForClusterInternal(t, "c1", e),
          "GetTicketAndKeyForClusterInternal" + w);
      fails(EINVAL, e -> JNISecurity.RenewTicketAndKeyInternal(t, new byte[0], now() + 60, e),
          "RenewTicketAndKeyInternal" + w);
      fails(EINVAL, e -> JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(t, key, "u", 1, new int[] {1},
          now() + 60, 0, false, e), "GenerateTicketAndKeyUsingServerKeyInternal" + w);
      fails(EINVAL, e -> JNISecurity.GenerateTicketAndKeyInternal(t, "u", 1, new int[] {1}, now() + 60, 0, false,
          e), "GenerateTicketAndKeyInternal" + w);
    }
  }

  void keysAndTickets() {
    fails(ENOENT, e -> JNISecurity.GetKeyInternal(CLUSTER_KEY, e), "an empty key slot");
    byte[] clusterKey = random(32);
    check(JNISecurity.SetKeyInternal(CLUSTER_KEY, clusterKey) == 0, "a key is installed");
    check(Arrays.equals(ok(e -> JNISecurity.GetKeyInternal(CLUSTER_KEY, e), "get key"), clusterKey),
        "the installed key comes back");
    check(JNISecurity.SetKeyInternal(CLUSTER_KEY, null) == EINVAL, "a null key is refused");

    byte[] serverKey = random(32);
    long expiry = now() + 3600;
    byte[] tk = ok(e -> JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(SERVER_KEY, serverKey, "alice",
        1234, new int[] {1234, 5}, expiry, 0, false, e), "make a ticket with a given key");
    byte[] sealed = bytesField(tk, 1);
    byte[] creds = bytesField(tk, 3);
    check(longField(creds, 1) == 1234, "the ticket's uid");
    check(field(creds, 2).size() == 2, "both gids");
    check(longField(tk, 4) == expiry, "the expiry");
    byte[] userKey = bytesField(bytesField(tk, 2), 1);
    check(userKey.length == 32, "a 32-byte user key");

    fails(ENOENT, e -> JNISecurity.DecryptTicketInternal(sealed, e), "a ticket without its server key installed");
    check(JNISecurity.SetKeyInternal(SERVER_KEY, serverKey) == 0, "the server key is installed");
    byte[] ticket = ok(e -> JNISecurity.DecryptTicketInternal(sealed, e), "open the ticket");
    check(longField(bytesField(ticket, 1), 1) == 1234, "the opened ticket's uid");
    check(Arrays.equals(bytesField(bytesField(ticket, 2), 1), userKey), "the opened ticket holds the user key");
    fails(EINVAL, e -> JNISecurity.DecryptTicketInternal(Arrays.copyOf(sealed, 5), e), "a cut ticket");
    fails(EINVAL, e -> JNISecurity.DecryptTicketInternal(new byte[0], e), "an empty ticket");
    fails(EINVAL, e -> JNISecurity.DecryptTicketInternal(null, e), "no ticket");

    byte[] stored = ok(e -> JNISecurity.GenerateTicketAndKeyInternal(SERVER_KEY, null, 42, null, expiry, 0, false,
        e), "make a ticket with the stored key, no name, no groups");
    byte[] storedTicket = ok(e -> JNISecurity.DecryptTicketInternal(bytesField(stored, 1), e), "open it");
    check(longField(bytesField(storedTicket, 1), 1) == 42, "its uid");
    fails(ENOENT, e -> JNISecurity.GenerateTicketAndKeyInternal(UTIL_KEY, "u", 1, null, expiry, 0, false, e),
        "no key installed for the type");
    fails(EINVAL, e -> JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(SERVER_KEY, random(31), "u", 1,
        null, expiry, 0, false, e), "a server key of 31 bytes");
    fails(EINVAL, e -> JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(SERVER_KEY, null, "u", 1, null,
        expiry, 0, false, e), "no server key");

    byte[] expired = ok(e -> JNISecurity.GenerateTicketAndKeyInternal(SERVER_KEY, "old", 7, null, now() - 100, 0,
        false, e), "make an expired ticket");
    fails(ETIME, e -> JNISecurity.DecryptTicketInternal(bytesField(expired, 1), e), "an expired ticket");

    // renewal: never past creation + maximum renewal time
    byte[] renewable = ok(e -> JNISecurity.GenerateTicketAndKeyInternal(SERVER_KEY, "r", 9, null, now() + 60,
        3600, false, e), "make a renewable ticket");
    long created = longField(renewable, 5);
    byte[] renewed = ok(e -> JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, renewable, now() + 7200, e),
        "renew it");
    check(longField(renewed, 4) == created + 3600, "the renewed expiry stops at creation + 3600");
    fails(EBADMSG, e -> JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, new byte[] {(byte) 0xff, (byte) 0xff},
        now() + 60, e), "renew of bytes that are no record");
    fails(EINVAL, e -> JNISecurity.RenewTicketAndKeyInternal(SERVER_KEY, null, now() + 60, e), "renew of nothing");

    // the ticket store
    fails(ENOENT, e -> JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, "c1", e),
        "no ticket and no user ticket file");
    check(JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, "c1", tk) == 0, "a ticket is stored");
    check(Arrays.equals(ok(e -> JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, "c1", e), "get"), tk),
        "the stored ticket comes back whole");
    fails(ENOENT, e -> JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, "c2", e), "another cluster");
    fails(ENOENT, e -> JNISecurity.GetTicketAndKeyForClusterInternal(CLDB_KEY, "c1", e), "another key type");
    check(JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, null, stored) == 0, "a ticket without cluster name");
    check(Arrays.equals(ok(e -> JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, null, e), "get"),
        stored), "a null name finds the entry stored without a name");
    check(JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, "c1", new byte[] {(byte) 0xff, (byte) 0xff}) == EBADMSG,
        "bytes that are no record");
    check(JNISecurity.SetTicketAndKeyInternal(SERVER_KEY, "c1", null) == EINVAL, "no record");
    check(Arrays.equals(ok(e -> JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, "c1", e), "get"), tk),
        "refused stores leave the ticket as it was");
    check(JNISecurity.GetUserTicketAndKeyFileLocation().equals(System.getenv("QUOR_TICKETFILE_LOCATION")),
        "the user ticket file is the one the environment names");
  }

  void ticketAndKeyFiles() throws Exception {
    byte[] serverKey = ok(e -> JNISecurity.GetKeyInternal(SERVER_KEY, e), "server key");
    byte[] tk = ok(e -> JNISecurity.GenerateTicketAndKeyUsingServerKeyInternal(SERVER_KEY, serverKey, "carol", 77,
        new int[] {77}, now() + 3600, 0, false, e), "make a ticket");
    byte[] line = ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(tk, e), "encode the ticket");
    Path tickets = new File(dir, "tickets").toPath();
    Files.write(tickets, ("# a comment\n\nc9 " + new String(line, StandardCharsets.US_ASCII) + "\n")
        .getBytes(StandardCharsets.US_ASCII));
    check(JNISecurity.SetTicketAndKeyFileInternal(tickets.toString()) == 0, "the ticket file loads");
    check(Arrays.equals(ok(e -> JNISecurity.GetTicketAndKeyForClusterInternal(SERVER_KEY, "c9", e), "get"), tk),
        "the ticket of the file's line");
    check(JNISecurity.SetTicketAndKeyFileInternal(dir + "/missing") == ENOENT, "a missing ticket file");
    check(JNISecurity.SetTicketAndKeyFileInternal(null) == EINVAL, "no ticket file");

    byte[] key = random(32);
    byte[] keyRecord = new byte[34];
    keyRecord[0] = 0x0a; // Key.key, length-delimited
    keyRecord[1] = 32;
    System.arraycopy(key, 0, keyRecord, 2, 32);
    byte[] keyLine = ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(keyRecord, e), "encode the key");
    Path keyFile = new File(dir, "key").toPath();
    Files.write(keyFile, keyLine);
    check(JNISecurity.SetKeyFileInternal(CLDB_KEY, keyFile.toString()) == 0, "the key file loads");
    check(Arrays.equals(ok(e -> JNISecurity.GetKeyInternal(CLDB_KEY, e), "get"), key), "the key of the file");
    check(JNISecurity.SetKeyFileInternal(CLDB_KEY, dir + "/missing") == ENOENT, "a missing key file");
    check(JNISecurity.SetKeyFileInternal(CLDB_KEY, null) == EINVAL, "no key file");
  }

  /** A holder of another class with a SetValue method of its own. */
  static final class OtherHolder {
    int got = -1;

    public void SetValue(int v) {
      got = v;
    }
  }

  static final class SubHolder extends JNISecurity.MutableErr {}

  void errorHolders() {
    check(JNISecurity.GetKeyInternal(9, null) == null, "a null holder: null, no crash");
    OtherHolder other = new OtherHolder();
    check(JNISecurity.GetKeyInternal(9, other) == null && other.got == EINVAL, "a holder of another class");
    SubHolder sub = new SubHolder();
    check(JNISecurity.GetKeyInternal(9, sub) == null && sub.GetValue() == EINVAL, "a holder of a subclass");
    check(JNISecurity.GetKeyInternal(9, new Object()) == null, "a holder without SetValue: null, nothing raised");
    JNISecurity.MutableErr plain = new JNISecurity.MutableErr();
    check(JNISecurity.GetKeyInternal(9, plain) == null && plain.GetValue() == EINVAL, "the holder class itself");
  }

  void random() {
    byte[] a = random(64);
    byte[] b = random(64);
    check(!Arrays.equals(a, b) && !Arrays.equals(a, new byte[64]), "random blocks differ");
    JNISecurity.GenerateRandomBlock(new byte[0]);
    check(JNISecurity.GenerateRandomNumber() != JNISecurity.GenerateRandomNumber(), "random numbers differ");
    raises(IllegalArgumentException.class, "JNISecurity_GenerateRandomBlock: NULL array argument",
        () -> JNISecurity.GenerateRandomBlock(null), "GenerateRandomBlock(null)");
  }

  void serverKeyArguments() {
    raises(IllegalArgumentException.class, "JNISecurity_PopulateServerKeyAndTicket: NULL cluster name argument",
        () -> JNISecurity.PopulateServerKeyAndTicket(new long[] {1}, null), "no cluster name");
    raises(IllegalArgumentException.class, "JNISecurity_PopulateServerKeyAndTicket: No Bindings passed in argument",
        () -> JNISecurity.PopulateServerKeyAndTicket(null, "c1"), "no bindings");
    raises(IllegalArgumentException.class, "JNISecurity_PopulateServerKeyAndTicket: No Bindings passed in argument",
        () -> JNISecurity.PopulateServerKeyAndTicket(new long[0], "c1"), "empty bindings");
    check(JNISecurity.PopulateServerKeyAndTicket(new long[] {0}, "c1") == EINVAL, "a zero handle is refused");
  }

  static final String SECURE_CLUSTER = "jsec.secure";
  static final int TEST_PROGRAM = 667; // the program rpcpeer calls

  /** This host's first IPv4 address that is not loopback, or null. */
  static String nonLoopbackAddress() throws Exception {
    for (NetworkInterface nif : Collections.list(NetworkInterface.getNetworkInterfaces())) {
      if (!nif.isUp() || nif.isLoopback()) {
        continue;
      }
      for (InetAddress a : Collections.list(nif.getInetAddresses())) {
        if (a instanceof Inet4Address && !a.isLoopbackAddress()) {
          return a.getHostAddress();
        }
      }
    }
    return null;
  }

  /** Serves the test program from Java: every call is answered with its own message. */
  static void serveEcho() {
    Thread server = new Thread(() -> {
      com.quor.fs.jni.RpcIncomingCall call = new com.quor.fs.jni.RpcIncomingCall();
      for (;;) {
        byte[] msg = RpcNative.waitForRequest(call);
        if (msg != null) {
          RpcNative.sendReply(call.binding, call.context, msg);
        }
      }
    }, "java-echo");
    server.setDaemon(true);
    server.start();
  }

  void blacklist() throws Exception {
    // This process serves a secure cluster: rpcpeer authenticates with a
    // ticket sealed under the server key installed here.
    check(JNISecurity.SetClusterOption(SECURE_CLUSTER, "secure", "true") == 0, "the served cluster is secure");
    int port = RpcNative.initAndExport(0, SECURE_CLUSTER, new int[] {TEST_PROGRAM});
    check(port > 0, "the RPC layer starts: " + port);
    serveEcho();
    int uid = 7777;
    byte[] tk = ok(e -> JNISecurity.GenerateTicketAndKeyInternal(SERVER_KEY, "eve", uid, null, now() + 3600, 0,
        true, e), "an external user's ticket");
    byte[] sealed = bytesField(tk, 1);
    byte[] internal = bytesField(ok(e -> JNISecurity.GenerateTicketAndKeyInternal(SERVER_KEY, "eve", uid, null,
        now() + 3600, 0, false, e), "an internal ticket of the same uid"), 1);
    ok(e -> JNISecurity.DecryptTicketInternal(sealed, e), "opens before any blacklisting");
    long later = (now() + 600) * 1000;

    String noIds = "JNISecurity_BlacklistAndCloseConnections: No user ids to be blacklisted.";
    String noTimes = "JNISecurity_BlacklistAndCloseConnections: No blacklisting times specified.";
    String mismatch = "JNISecurity_BlacklistAndCloseConnections: Number of user ids does not equal number of "
        + "blacklist times passed";
    raises(IllegalArgumentException.class, mismatch,
        () -> JNISecurity.BlacklistAndCloseConnections(new int[] {uid, 1, 2}, new long[] {later, later}, false),
        "3 uids and 2 times");
    raises(IllegalArgumentException.class, noIds,
        () -> JNISecurity.BlacklistAndCloseConnections(null, new long[] {later}, false), "no uids");
    raises(IllegalArgumentException.class, noIds,
        () -> JNISecurity.BlacklistAndCloseConnections(new int[0], new long[] {later}, false), "empty uids");
    raises(IllegalArgumentException.class, noTimes,
        () -> JNISecurity.BlacklistAndCloseConnections(new int[] {uid}, null, false), "no times");
    raises(IllegalArgumentException.class, noTimes,
        () -> JNISecurity.BlacklistAndCloseConnections(new int[] {uid}, new long[0], false), "empty times");
    ok(e -> JNISecurity.DecryptTicketInternal(sealed, e), "refused blacklist calls blacklist nobody");

    JNISecurity.BlacklistAndCloseConnections(new int[] {uid}, new long[] {later}, false);
    fails(EKEYREVOKED, e -> JNISecurity.DecryptTicketInternal(sealed, e), "a blacklisted user's ticket");
    ok(e -> JNISecurity.DecryptTicketInternal(internal, e), "a ticket that is not external is not blacklisted");

    raises(IllegalArgumentException.class, "JNISecurity_RemoveFromBlacklist: No user ids to be removed from the "
        + "blacklist.", () -> JNISecurity.RemoveFromBlacklist(null), "remove nobody");
    raises(IllegalArgumentException.class, "JNISecurity_RemoveFromBlacklist: No user ids to be removed from the "
        + "blacklist.", () -> JNISecurity.RemoveFromBlacklist(new int[0]), "remove an empty list");
    fails(EKEYREVOKED, e -> JNISecurity.DecryptTicketInternal(sealed, e), "still blacklisted");
    JNISecurity.RemoveFromBlacklist(new int[] {uid});
    ok(e -> JNISecurity.DecryptTicketInternal(sealed, e), "opens again once removed");

    JNISecurity.BlacklistAndCloseConnections(new int[] {uid}, new long[] {later}, false);
    fails(EKEYREVOKED, e -> JNISecurity.DecryptTicketInternal(sealed, e), "blacklisted again");
    JNISecurity.BlacklistAndCloseConnections(new int[] {1}, new long[] {later}, true);
    ok(e -> JNISecurity.DecryptTicketInternal(sealed, e), "a reinitialised blacklist forgets the others");

    blacklistOverTheWire(port, tk, uid, later);

    // A cluster that is not secure needs no server key: nothing is fetched.
    long plain = RpcNative.createBindingFor(0x7f000001, port, "jsec.plain", 0);
    check(plain != 0, "a binding for the plain cluster");
    check(JNISecurity.PopulateServerKeyAndTicket(new long[] {plain}, "jsec.plain") == 0,
        "no server key to fetch for a cluster that is not secure");
  }

  /**
   * A peer on another address than loopback, as a blacklisted user would
   * come: rpcpeer with the user's ticket is served, refused once the user
   * is blacklisted through the bridge, and served again once removed.
   */
  void blacklistOverTheWire(int port, byte[] tk, int uid, long later) throws Exception {
    String addr = nonLoopbackAddress();
    String binDir = System.getProperty("quor.bin.dir");
    if (addr == null || binDir == null) {
      System.out.println("JNISecurityTest: no non-loopback address or no rpcpeer, wire checks skipped");
      return;
    }
    byte[] line = ok(e -> JNISecurity.EncodeDataForWritingToKeyFile(tk, e), "encode the ticket");
    Path ticketFile = new File(dir, "eve-ticket").toPath();
    Files.write(ticketFile, (SECURE_CLUSTER + " " + new String(line, StandardCharsets.US_ASCII) + "\n")
        .getBytes(StandardCharsets.US_ASCII));
    List<String> call = Checks.list(new File(binDir, "rpcpeer").getPath(), "call", "--to", addr + ":" + port,
        "--calls", "2", "--message", "100", "--secure", "--ticket-file", ticketFile.toString(), "--cluster",
        SECURE_CLUSTER);
    check(Checks.run(call) == 0, "the user's calls over " + addr + " are served");
    raises(IllegalArgumentException.class, "JNISecurity_BlacklistAndCloseConnections: Number of user ids does "
        + "not equal number of blacklist times passed",
        () -> JNISecurity.BlacklistAndCloseConnections(new int[] {uid, 1, 2}, new long[] {later, later}, false),
        "3 uids and 2 times");
    check(Checks.run(call) == 0, "a refused blacklist call cuts nobody off");
    JNISecurity.BlacklistAndCloseConnections(new int[] {uid}, new long[] {later}, false);
    // Opening a ticket runs on the RPC thread after the update: once it is
    // refused here, the server refuses it too.
    fails(EKEYREVOKED, e -> JNISecurity.DecryptTicketInternal(bytesField(tk, 1), e), "blacklisted");
    check(Checks.run(call) != 0, "a blacklisted user's calls are refused");
    JNISecurity.RemoveFromBlacklist(new int[] {uid});
    ok(e -> JNISecurity.DecryptTicketInternal(bytesField(tk, 1), e), "removed");
    check(Checks.run(call) == 0, "served again once removed from the blacklist");
  }
}
