/*
 * Gives the secure tests their scratch directories, cluster process, recording relay, frame checks
 * and forked clients. A relay's single thread copies bytes between sockets and appends them to
 * per-connection streams under a mutex; ReadSecureFrames later walks copies of those streams and
 * tries keys on each frame through Open. DecodeKeyFileLine uses the same Open to turn a ticket
 * file into plain bytes, from which a caller can take the first key. Around a fork the order is
 * Hold, fork, Release, since the child inherits the heap and locks exactly as they stand at that
 * moment.
 */
#include "tests/secure_e2e/e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs/common/security.h"
#include "fs/proto/protowrap.h"

namespace quor {
namespace e2e {

namespace {

// Returns 0 even when remove fails, because any other value would stop nftw and leave the rest of
// the tree behind.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

// Splits at the last colon. The host is stored before the port is checked, so `host` may have
// changed even when the result is false. "h:" and "h:70000" are both refused, the first because
// strtol gives 0.
bool ParseHostPort(const std::string &hp, std::string *host, uint16_t *port) {
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) return false;
  *host = hp.substr(0, colon);
  long p = strtol(hp.c_str() + colon + 1, nullptr, 10);
  if (p <= 0 || p > 65535) return false;
  *port = uint16_t(p);
  return true;
}

// Takes a dotted IPv4 address only, since inet_pton looks up no names. Port 0 in a bind lets the
// kernel choose a free one.
sockaddr_in SockAddr(const std::string &host, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

uint32_t Be32(const uint8_t *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint32_t Be16(const uint8_t *p) { return uint32_t(p[0]) << 8 | p[1]; }
// The frame prefix mixes byte orders: these 24-bit lengths have the low byte first, so 01 02 00 is
// 513, while Be32 and Be16 read the high byte first.
uint32_t Le24(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16; }

// Opens `part` with one of `keys`; the plain bytes, or false.
bool Open(const std::string &part, const std::vector<std::string> &keys, std::string *plain) {
  if (part.size() < 32) return false;
  for (const std::string &k : keys) {
    // A new buffer for each key, so nothing from a failed attempt can reach the result. It starts
    // at the sealed size and is cut to the `n` bytes Decrypt reports.
    std::string out(part.size(), '\0');
    int n = 0;
    if (fs::Security::Decrypt(reinterpret_cast<const uint8_t *>(k.data()), int(k.size()),
                              reinterpret_cast<const uint8_t *>(part.data()), int(part.size()),
                              reinterpret_cast<uint8_t *>(&out[0]), int(out.size()), &n) == 0) {
      out.resize(size_t(n));
      *plain = out;
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- files and directories ---------------------------------------------------------------

TempDir::TempDir() {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quor-e2e.XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy. On
  // failure path_ stays empty, which is how callers and the destructor can tell.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  // FTW_DEPTH visits a directory after its contents, so it is empty when remove reaches it;
  // FTW_PHYS keeps the walk from following symbolic links out of the tree.
  if (!path_.empty() && !getenv("E2E_KEEP")) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

bool WriteFile(const std::string &path, const std::string &content, mode_t mode) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. `mode` counts
  // only when the file is created; an existing file keeps its permissions.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == ssize_t(content.size());
  // close stands first so that the descriptor is released even after a failed or short write, both
  // of which give false.
  return close(fd) == 0 && ok;
}

// ---- the cluster child ---------------------------------------------------------------------

ClusterChild::ClusterChild(const std::string &home, const std::string &bindAddress, const std::string &stderrPath) {
  std::vector<std::string> args = {"--home", home, "--secure"};
  if (!bindAddress.empty()) {
    args.push_back("--bind");
    args.push_back(bindAddress);
  }
  process_.StderrTo(stderrPath);
  process_.SetEnv("QUOR_RPCTRACE", "5");
  ready_ = process_.StartReady(args);
}

// ---- the relay -------------------------------------------------------------------------

Relay::Relay(const std::string &listenAddr, const std::string &target) : listenAddr_(listenAddr) {
  // Each early return here leaves port_ at 0 and no thread running, so callers test port() to
  // learn whether the relay works.
  if (!ParseHostPort(target, &targetHost_, &targetPort_)) return;
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = SockAddr(listenAddr, 0);
  socklen_t l = sizeof a;
  if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 16) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &l) != 0)
    return;
  port_ = ntohs(a.sin_port);
  // Started last, when the target and the listening socket that Loop reads without a lock are
  // already set.
  loop_ = std::thread([this] { Loop(); });
}

Relay::~Relay() {
  stop_ = true;
  // The loop notices stop_ after at most one 100 ms poll if no traffic keeps it busy. A held relay
  // must be released first, as a parked loop waits on holdWanted_ alone. After the join pairs_ has
  // no other user and needs no lock.
  if (loop_.joinable()) loop_.join();
  for (const Pair &p : pairs_) {
    close(p.client);
    close(p.server);
  }
  if (listen_ >= 0) close(listen_);
}

// One thread for every connection, started with the relay and ended with it:
// the tests fork their clients from this process, which must not happen
// while a thread starts or ends.
void Relay::Loop() {
  char buf[65536];
  std::vector<pollfd> p;  // kept: the loop allocates only when connections come
  while (!stop_) {
    {
      std::unique_lock<std::mutex> g(mu_);
      if (holdWanted_) {
        parked_ = true;
        cv_.notify_all();
        // The wait gives up mu_ while parked, so Hold can wake and see parked_, and Release can
        // clear holdWanted_.
        cv_.wait(g, [this] { return !holdWanted_; });
        parked_ = false;
      }
    }
    p.clear();
    // Slot 0 is the listener; pair i has its client at 1 + 2i and its server at 2 + 2i, so pair 3
    // uses slots 7 and 8. Ended pairs keep their slots, or this arithmetic would break.
    p.push_back({listen_, POLLIN, 0});
    size_t live = pairs_.size();
    for (const Pair &pr : pairs_) {
      p.push_back({pr.client, short(pr.open ? POLLIN : 0), 0});
      p.push_back({pr.server, short(pr.open ? POLLIN : 0), 0});
    }
    // The timeout bounds how long an idle relay takes to see a stop or a hold request.
    if (poll(p.data(), p.size(), 100) <= 0) continue;
    for (size_t i = 0; i < live; ++i) {
      for (int dir = 0; dir < 2; ++dir) {
        Pair &pr = pairs_[i];
        // `open` is tested for each direction, since the first direction may just have ended the
        // pair.
        if (!pr.open || !(p[1 + 2 * i + size_t(dir)].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        bool toServer = dir == 0;
        int from = toServer ? pr.client : pr.server, to = toServer ? pr.server : pr.client;
        ssize_t r = read(from, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        bool ok = r > 0;
        if (ok) {
          {
            // Recorded before it is forwarded, so whatever a peer has received is already in the
            // stream. The lock covers the append only; a slow send does not block Streams.
            std::lock_guard<std::mutex> g(mu_);
            (toServer ? streams_[pr.stream].toServer : streams_[pr.stream].toClient).append(buf, size_t(r));
          }
          for (size_t off = 0; ok && off < size_t(r);) {
            // send may take only part: if 40000 of 65536 bytes go out, the next turn sends the
            // remaining 25536. MSG_NOSIGNAL turns a vanished peer into an error instead of a
            // SIGPIPE that would end the test process.
            ssize_t w = send(to, buf + off, size_t(r) - off, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) off += size_t(w);
          }
        }
        if (!ok) {
          // Either side ending ends the relayed connection both ways.
          shutdown(pr.client, SHUT_RDWR);
          // Only shut down here; the descriptors are closed in the destructor, so their numbers
          // cannot be reused while pairs_ still lists them.
          shutdown(pr.server, SHUT_RDWR);
          pr.open = false;
        }
      }
    }
    if (p[0].revents & POLLIN) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int sv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = SockAddr(targetHost_, targetPort_);
      if (connect(sv, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(c);
        close(sv);
        continue;
      }
      std::lock_guard<std::mutex> g(mu_);
      // The size before emplace_back is the index of the new stream. An index stays valid when the
      // vector grows and moves its elements; a pointer would not.
      pairs_.push_back({c, sv, streams_.size(), true});
      streams_.emplace_back();
    }
  }
}

void Relay::Hold() {
  // Without a thread nothing would ever set parked_, and the wait below would not end.
  if (!loop_.joinable()) return;
  std::unique_lock<std::mutex> g(mu_);
  holdWanted_ = true;
  cv_.wait(g, [this] { return parked_; });
}

void Relay::Release() {
  std::lock_guard<std::mutex> g(mu_);
  holdWanted_ = false;
  cv_.notify_all();
}

std::vector<Relay::Stream> Relay::Streams() {
  std::lock_guard<std::mutex> g(mu_);
  return streams_;
}

std::string Relay::AllBytes() {
  std::string all;
  // Grouped by connection and direction, not by time: all bytes to the server, then all to the
  // client.
  for (const Stream &s : Streams()) all += s.toServer + s.toClient;
  return all;
}

// ---- secure frames ---------------------------------------------------------------------

FrameReport ReadSecureFrames(const std::string &bytes, bool fromClient, std::vector<std::string> *keys) {
  FrameReport rep;
  const uint8_t *b = reinterpret_cast<const uint8_t *>(bytes.data());
  size_t off = 0;
  while (off + 15 <= bytes.size()) {
    const uint8_t *f = b + off;
    uint32_t totalLen = Be32(f);
    // totalLen leaves out its own four bytes: a value of 111 means a frame of 115.
    size_t frameLen = size_t(totalLen) + 4;
    if (off + frameLen > bytes.size()) break;  // cut off when the connection ended
    std::string at = "frame " + std::to_string(rep.frames) + (fromClient ? " to the server" : " to the client");
    ++rep.frames;
    // Advanced before the checks, so that each `continue` below goes on with the next frame.
    off += frameLen;
    // 11 is the rest of the 15-byte prefix after the four length bytes.
    if (totalLen < 11) {
      rep.problems.push_back(at + ": totalLen " + std::to_string(totalLen));
      continue;
    }
    uint32_t encrypt = f[4], ticketLen = Le24(f + 5), hdrLen = Be16(f + 8), msgLen = Le24(f + 10);
    // Added as size_t so that the sum cannot wrap, and it bounds the slices taken below. With
    // totalLen 111, a ticket of 0, a header of 60 and a message of 40 just fit.
    if (size_t(11) + ticketLen + hdrLen + msgLen > totalLen) {
      rep.problems.push_back(at + ": lengths do not add up");
      continue;
    }
    // This and the next checks record a problem without skipping the frame, so one frame may
    // report several.
    if (encrypt != 1) rep.problems.push_back(at + ": encryptMsg " + std::to_string(encrypt));
    if (f[13] != 0 || f[14] != 0) rep.problems.push_back(at + ": check bytes set");
    if (hdrLen <= 32) rep.problems.push_back(at + ": header of " + std::to_string(hdrLen) + " bytes");
    if (msgLen != 0 && msgLen <= 32) rep.problems.push_back(at + ": message of " + std::to_string(msgLen) + " bytes");
    if (ticketLen > 0) {
      ++rep.withTicket;
      if (!fromClient) rep.problems.push_back(at + ": a reply with a ticket");
    }
    std::string hdr(reinterpret_cast<const char *>(f + 15 + ticketLen), hdrLen);
    std::string msg(reinterpret_cast<const char *>(f + 15 + ticketLen + hdrLen), msgLen);
    fs::RpcHeader plainHeader;
    if (plainHeader.ParseFromString(hdr) && plainHeader.IsInitialized())
      rep.problems.push_back(at + ": the header reads as a plain RpcHeader");
    if (!keys) continue;
    std::string plain;
    fs::RpcHeader h;
    // The header must also match its direction: a request towards the server, a reply towards the
    // client.
    if (!Open(hdr, *keys, &plain) || !h.ParseFromString(plain) || !h.IsInitialized() || h.request() != fromClient) {
      rep.problems.push_back(at + ": the header does not open with the user key or a session key");
      continue;
    }
    std::string plainMsg;
    if (msgLen > 0 && !Open(msg, *keys, &plainMsg)) {
      rep.problems.push_back(at + ": the message does not open with the user key or a session key");
      continue;
    }
    ++rep.opened;
    // An answer to program 4001 hands out the session key of the binding.
    if (!fromClient && (h.program_proc() >> 16) == 4001 && msgLen > 0) {
      fs::AuthenticationResp resp;
      if (resp.ParseFromString(plainMsg) && resp.has_sessionkey() && resp.sessionkey().key().size() == 32) {
        const std::string &k = resp.sessionkey().key();
        // The report lists each key as often as it is handed out, while `keys` takes it once.
        // Added keys serve later frames and later calls with the same vector, so replies have to
        // be read before the requests they unlock.
        rep.sessionKeys.push_back(k);
        bool known = false;
        for (const std::string &have : *keys) known = known || have == k;
        if (!known) keys->push_back(k);
      }
    }
  }
  // A cut-off tail after whole frames is accepted, and so are fewer than 15 bytes in all.
  if (off != bytes.size() && rep.frames == 0 && bytes.size() >= 15)
    rep.problems.push_back(std::string("no whole frame in ") + std::to_string(bytes.size()) + " bytes");
  return rep;
}

// ---- secrets -----------------------------------------------------------------------------

std::string KeyFileKeyBytes(const std::string &keyFileKeyText) {
  std::string hex;
  for (char c : keyFileKeyText)
    if (isxdigit(static_cast<unsigned char>(c))) hex += c;
  std::string raw;
  // Two digits make a byte, so "0aff" gives 0a and ff; an odd last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += char(strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  return raw;
}

std::string DecodeKeyFileLine(const std::string &keyFileKeyText, const std::string &fileText) {
  // "NAME ENCODED" (ticket files) or "ENCODED" (key files): the last token of the first line.
  std::string line = fileText.substr(0, fileText.find('\n'));
  std::string token = line.substr(line.find_last_of(" \t") == std::string::npos ? 0 : line.find_last_of(" \t") + 1);
  std::string raw64;
  static const std::string kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint32_t acc = 0;
  int bits = 0;
  for (char c : token) {
    size_t v = kB64.find(c);
    if (v == std::string::npos) break;
    // Old bits fall off the top harmlessly, as only the lowest `bits` are still unread. For "TW",
    // 19 and 22 make 1238 in 12 bits; shifted right by 4 that is 77, "M", with 4 bits kept for the
    // next character.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw64 += char((acc >> bits) & 0xff);
    }
  }
  std::string key = KeyFileKeyBytes(keyFileKeyText);
  std::string plain;
  if (key.size() != 32 || !Open(raw64, {key}, &plain)) return "";
  return plain;
}

// ---- children ----------------------------------------------------------------------------

bool RunInChild(int seconds, const std::function<void()> &body, const std::function<void()> &meanwhile) {
  // Text still buffered at the fork would be printed by both processes.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    alarm(unsigned(seconds));  // a hung child ends instead of blocking the run
    body();
    fflush(stdout);
    fflush(stderr);
    // _exit skips the exit handlers and static destructors inherited from the parent, hence the
    // flushes by hand. HasFailure also sees failures the parent recorded in this test before the
    // fork.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  if (meanwhile) meanwhile();
  int st = 0;
  // Counted from the end of `meanwhile`, while the child's alarm runs from its start; the ten
  // extra seconds let the alarm act first.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds + 10);
  for (;;) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) break;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie is left.
      waitpid(pid, &st, 0);
      return false;
    }
    usleep(20000);
  }
  // A child ended by a signal, its alarm included, has not exited and counts as failed.
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace e2e
}  // namespace quor
