// Pieces of the secure end-to-end run: a `quor-testcluster --secure` child
// driven through its standard input, a TCP relay that records what passes
// between a client and a server, a reader of the secure frames it recorded,
// and a search for secrets (raw, hex, Base64) in texts a run left behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/clusterprocess.h"
#include "tests/support/files.h"
#include "tests/support/secretforms.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace e2e {

// A fresh private directory, removed with its contents when destroyed
// (kept when E2E_KEEP is set, to look at the traces of a failing run).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

using testsupport::ReadFile;
bool WriteFile(const std::string &path, const std::string &content, mode_t mode);

using testsupport::NonLoopbackAddress;

// `quor-testcluster --secure --home HOME [--bind ADDR]` as a child process;
// its standard error goes to `stderrPath` (with the RPC trace raised), and
// it is stopped when this object is destroyed. Threading: one test thread.
class ClusterChild {
 public:
  ClusterChild(const std::string &home, const std::string &bindAddress, const std::string &stderrPath);
  ClusterChild(const ClusterChild &) = delete;
  ClusterChild &operator=(const ClusterChild &) = delete;

  bool ready() const { return ready_; }
  // One control command: the lines before "ok"; `ok` (may be null) is false
  // when the answer was "error ..." or the cluster did not answer in time.
  std::vector<std::string> Command(const std::string &cmd, bool *ok = nullptr) { return process_.Answer(cmd, ok); }
  // Requests counted for program/procedure over every server.
  uint64_t Calls(int program, int procedure) { return process_.Calls(uint32_t(program), uint32_t(procedure)); }
  // "HOST:PORT" of a server as `ports` lists it ("cldb 0", "fs 0").
  std::string Address(const std::string &server) { return process_.Address(server); }

 private:
  testsupport::ClusterProcess process_;
  bool ready_ = false;
};

// A TCP forwarder from `listenAddr`:(free port) to `target` ("HOST:PORT"),
// recording both directions of every connection it relays. Threading: the
// relay's one thread pumps every connection; the accessors may be called
// from any thread.
class Relay {
 public:
  struct Stream {
    std::string toServer, toClient;
  };

  Relay(const std::string &listenAddr, const std::string &target);
  ~Relay();  // closes every relayed connection and joins its threads
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  uint16_t port() const { return port_; }
  // Hold parks the relay's thread where it holds no lock (of the allocator
  // either) and returns once it is parked; Release lets it go on. A fork
  // between the two gives the child a sound heap.
  void Hold();
  void Release();
  std::vector<Stream> Streams();
  // Bytes of both directions of every connection, one after another.
  std::string AllBytes();

 private:
  struct Pair {
    int client, server;
    size_t stream;
    bool open;
  };
  void Loop();

  std::string listenAddr_, targetHost_;
  uint16_t targetPort_ = 0;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread loop_;
  std::mutex mu_;                // guards streams_ and the hold state
  std::condition_variable cv_;
  bool holdWanted_ = false, parked_ = false;
  std::vector<Stream> streams_;
  std::vector<Pair> pairs_;      // the loop's own
};

// What one direction of a recorded secure connection held.
struct FrameReport {
  int frames = 0;            // complete frames
  int withTicket = 0;        // frames that carried a ticket
  int opened = 0;            // frames whose header and message opened with a known key
  std::vector<std::string> problems;  // every frame that was not the encrypted form
  std::vector<std::string> sessionKeys;  // keys handed out in authentication replies
};

// Reads the secure frames (15-byte prefix) of one direction. Every frame must
// be encrypted: `encryptMsg` 1, both check bytes 0, header and message 32
// bytes longer than something, and the header no plain `RpcHeader`. With
// `keys` (32-byte keys), each frame's header must also open with one of them
// and parse; session keys that authentication replies carry join `keys`
// (and the report) as they appear.
FrameReport ReadSecureFrames(const std::string &bytes, bool fromClient, std::vector<std::string> *keys);

using testsupport::FindSecrets;
using testsupport::FormsOf;
using testsupport::SecretForm;

// Decodes a ticket or key file's first record with the key-file key (64 hex
// digits as the key file holds them). Empty on failure.
std::string DecodeKeyFileLine(const std::string &keyFileKeyText, const std::string &fileText);
// The 32 raw bytes of a key-file key file.
std::string KeyFileKeyBytes(const std::string &keyFileKeyText);

// Runs `body` in a forked child and waits (bounded by `seconds`, then the
// child is killed); true when the child ended with status 0. Failures of
// gtest checks inside the child make it end with 1. `meanwhile` (may be
// empty) runs in the parent between the fork and the wait: the fork happens
// while no thread of the caller's starts or stops.
bool RunInChild(int seconds, const std::function<void()> &body, const std::function<void()> &meanwhile = {});

using Watchdog = testsupport::Watchdog;

}  // namespace e2e
}  // namespace quor
