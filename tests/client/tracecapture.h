// Captures what the trace facility prints while a test runs, so that a test
// can assert the trace texts an operation leaves.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <string>

#include "fs/client/fileclient/cc/client.h"
#include "fs/common/gtrace.h"
#include "fs/common/modules.h"
#include "tests/support/stdio.h"

namespace quor {
namespace fs {
namespace testing {

// While it lives: the facility set up as the client sets it up, buffer 0
// printing into a temporary file, and the given modules at DEBUG. Module
// levels are reset and standard error is the output again afterwards.
// One at a time per process.
class TraceCapture {
 public:
  explicit TraceCapture(std::initializer_list<int> debugModules = {}) {
    QuorClient::InitTracing();
    GT.Buffer(0)->Dump(true);  // earlier entries go where they went
    out_ = tmpfile();
    GT.Buffer(0)->SetFile(out_);
    for (int m : debugModules) SetModuleLevel(m, Level::Debug);
  }
  ~TraceCapture() {
    GT.Buffer(0)->Dump(true);
    GT.Buffer(0)->SetFile(stderr);
    ResetModuleLevels();
    fclose(out_);
  }
  TraceCapture(const TraceCapture &) = delete;
  TraceCapture &operator=(const TraceCapture &) = delete;

  // Everything printed so far, buffered entries included.
  std::string Text() {
    GT.Buffer(0)->Dump(true);
    return testsupport::WholeStream(out_);
  }
  bool Has(const std::string &text) { return Text().find(text) != std::string::npos; }

 private:
  FILE *out_ = nullptr;
};

}  // namespace testing
}  // namespace fs
}  // namespace quor
