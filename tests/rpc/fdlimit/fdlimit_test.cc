// A process at its descriptor limit: silent connections past it must not
// make the accept loop spin, nor lock new clients out. The server is a child
// of this test with a low RLIMIT_NOFILE (set in the child alone), forked
// before anything in this program starts a thread; the test is the only
// one of its program for that reason. The child's RPC layer runs on a fake
// clock that nobody moves, so no silent connection is closed for its
// silence here: what makes room is the limit's own handling.
#include <poll.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/rpcthr.h"
#include "tests/support/echoprogram.h"
#include "tests/support/fakeclock.h"
#include "tests/support/procstats.h"
#include "tests/support/rawpeer.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

using namespace testsupport;

constexpr uint32_t kLoopback = 0x7f000001;
constexpr uint16_t kEchoProgram = 4931;
constexpr rlim_t kChildLimit = 64;

// The child: lowers its limit, starts its RPC layer, writes "port host\n"
// to `report`, and serves until `control` reaches its end.
[[noreturn]] void ChildServe(int control, int report) {
  rlimit rl = {};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = kChildLimit;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
  ProcessFakeClock();
  int port = RpcThr::Initialize(0, nullptr, 0);
  if (port <= 0) _exit(3);
  Server()->ExportProgram(new EchoProgram(kEchoProgram), GlobalDispatch::CpuQ_Rpc);
  uint32_t host = 0;
  if (RpcThr::GetLocalIpAddresses(&host, 1) != 1) host = 0;
  std::string line = std::to_string(port) + " " + std::to_string(host) + "\n";
  if (write(report, line.data(), line.size()) != ssize_t(line.size())) _exit(4);
  char c;
  while (read(control, &c, 1) > 0) {
  }
  _exit(0);
}

TEST(DescriptorLimit, SilentConnectionsPastItNeitherSpinNorLockClientsOut) {
  int control[2], report[2];
  ASSERT_EQ(pipe(control), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(control[1]);
    close(report[0]);
    ChildServe(control[0], report[1]);
  }
  close(control[0]);
  close(report[1]);
  struct Reap {
    pid_t pid;
    int control;
    ~Reap() {
      close(control);  // the child's end of its input: it leaves
      int status = 0;
      if (waitpid(pid, &status, 0) != pid) kill(pid, SIGKILL);
    }
  } reap{child, control[1]};
  Watchdog dog(120, "connections past the descriptor limit");
  std::string line;
  char c;
  while (read(report[0], &c, 1) == 1 && c != '\n') line += c;
  close(report[0]);
  unsigned port = 0, host = 0;
  ASSERT_EQ(sscanf(line.c_str(), "%u %u", &port, &host), 2) << "the child did not start: '" << line << "'";
  // From the machine's own address where it has one: a remote peer.
  const uint32_t src = host ? host : kLoopback;
  SCOPED_TRACE("connections from " + IpText(src));
  // A client served before: the server is at work when the flood comes
  // (and the sanitizers' runtimes, which need descriptors of their own to
  // check a new object's type, have seen the receive records made).
  {
    int fd = ConnectTcp(src, uint16_t(port), src);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> first = {1};
    RawFrame r;
    ASSERT_TRUE(WriteFully(fd, PlainFrame(RequestHeader(kEchoProgram, 1, 1, 1), first)));
    ASSERT_TRUE(ReadPlainFrame(fd, &r));
    close(fd);
  }
  const int silent = int(kChildLimit) * 2;
  std::vector<int> fds;
  for (int i = 0; i < silent; ++i) {
    int fd = ConnectTcp(src, uint16_t(port), src);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  // The child has taken what its limit allows.
  ASSERT_TRUE(Eventually([&] { return OpenDescriptors(child) >= int(kChildLimit) - 1; }, 30))
      << OpenDescriptors(child) << " descriptors open in the child";
  // A new client is served.
  int client = ConnectTcp(src, uint16_t(port), src);
  ASSERT_GE(client, 0);
  const std::vector<uint8_t> msg = {4, 5, 6};
  ASSERT_TRUE(WriteFully(client, PlainFrame(RequestHeader(kEchoProgram, 1, 1, 9), msg)));
  RawFrame reply;
  ASSERT_TRUE(ReadPlainFrame(client, &reply)) << "the new client was not served";
  EXPECT_EQ(reply.hdr.callid(), 9u);
  EXPECT_EQ(reply.msg, msg);
  // And nothing keeps the child busy: over a second in which nothing
  // arrives, it uses a small part of one CPU (a busy accept loop takes one
  // or two whole ones). The bound is generous for a loaded machine.
  const double before = CpuSeconds(child);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double used = CpuSeconds(child) - before;
  EXPECT_LT(used, 0.3) << "the child used " << used << " s of CPU in a second of nothing";
  // It still serves, also after the silent ones are gone.
  EXPECT_TRUE(WriteFully(client, PlainFrame(RequestHeader(kEchoProgram, 1, 2, 10), msg)));
  EXPECT_TRUE(ReadPlainFrame(client, &reply));
  for (int fd : fds) close(fd);
  close(client);
}

}  // namespace
}  // namespace fs
}  // namespace quor
