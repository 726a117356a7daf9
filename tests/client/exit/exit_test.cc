// A process that ends (exit(), as a return from main does) while the
// library's threads still work: its write flushers wait on a cluster that
// does not answer, over the shared-memory pool and over the connection. The
// exit handlers must not destroy what those threads use; under the
// sanitizers a report (a race with a destructor, a leak) makes the child's
// exit status non-zero, so status 0 is the pass condition.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "testcluster/homefiles.h"
#include "tests/client/clienttest.h"
#include "tests/support/clusterprocess.h"
#include "tests/support/fakeclock.h"
#include "tests/support/testdata.h"
#include "tests/support/watchdog.h"

namespace quor {
namespace fs {
namespace {

constexpr int kWriteProcs[] = {FileWriteProc, FileWriteMCProc};

[[noreturn]] void ChildFails(const char *what, int err) {
  fprintf(stderr, "exit child: %s failed: %s\n", what, strerror(err));
  _exit(2);
}

// The child's whole run: a client of the cluster in `home` writes a file
// whose writes the cluster drops, waits until a flusher's write has reached
// the file server, and exits while that write is still in flight. The
// program's clock is a fake one that nothing moves, so no call time-out ends
// the write first. Never returns.
[[noreturn]] void WriteThenExit(const std::string &home, testsupport::ClusterProcess *cluster) {
  // Ends a hung child (an exit handler that blocks, say) with status 3.
  testsupport::Watchdog watchdog(120, "a child that exits while its writes are in flight");
  testsupport::ProcessFakeClock();
  setenv("QUOR_HOME", home.c_str(), 1);
  hdfsFS fs = hdfsConnect("default", 0);
  if (fs == nullptr) ChildFails("hdfsConnect", errno);
  hdfsFile f = hdfsOpenFile(fs, "/inflight", O_WRONLY | O_CREAT, 0, 0, 0);
  if (f == nullptr) ChildFails("hdfsOpenFile", errno);
  // Incompressible and compressible pages, more than one write buffer.
  const std::string data = testsupport::Pattern(512 << 10, 7) + std::string(512 << 10, 'q');
  if (hdfsWrite(fs, f, data.data(), tSize(data.size())) != tSize(data.size())) ChildFails("hdfsWrite", errno);
  // From here on this thread only talks to the cluster process: nothing
  // orders what the flushers did before the exit handlers, so
  // ThreadSanitizer sees any of it that a handler destroys.
  auto writeArrived = [cluster] {
    uint64_t n = 0;
    for (int proc : kWriteProcs) n += cluster->Calls(FileServerProgramId, uint32_t(proc));
    return n > 0;
  };
  if (!testsupport::Eventually(writeArrived, 60)) {
    fprintf(stderr, "exit child: no write reached the file server\n");
    _exit(2);
  }
  exit(0);
}

struct Transport {
  const char *name;
  bool remoteOnly;  // fs.quor.io.remoteonly
};

void PrintTo(const Transport &t, std::ostream *os) { *os << t.name; }

class ExitWhileFlushing : public ::testing::TestWithParam<Transport> {};

TEST_P(ExitWhileFlushing, TheProcessExitsCleanly) {
  testing::TempDir home;
  ASSERT_FALSE(home.path().empty());
  testsupport::ClusterProcess cluster;
  ASSERT_TRUE(cluster.StartReady({"--home", home.path()}));
  if (GetParam().remoteOnly) {
    const std::string xml =
        "<?xml version=\"1.0\"?>\n<configuration>\n"
        "<property><name>fs.default.name</name><value>quorfs:///</value></property>\n"
        "<property><name>fs.quor.io.remoteonly</name><value>true</value></property>\n"
        "</configuration>\n";
    ASSERT_EQ(testcluster::ReplaceFile(testcluster::HomeLayout::CoreSite(home.path()), xml, 0644), 0);
  }
  for (int proc : kWriteProcs) {
    bool ok = false;
    cluster.Answer("fault drop fs 0 " + std::to_string(FileServerProgramId) + " " + std::to_string(proc) + " -1",
                   &ok);
    ASSERT_TRUE(ok);
  }
  // Forked from this thread alone (nothing here starts the library), so the
  // child may start threads under ThreadSanitizer too.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(WriteThenExit(home.path(), &cluster), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Transports, ExitWhileFlushing,
                         ::testing::Values(Transport{"shm", false}, Transport{"remoteonly", true}),
                         [](const ::testing::TestParamInfo<Transport> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace fs
}  // namespace quor
