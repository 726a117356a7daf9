// A file server answered by the test: installed as the client's file-server
// transport, it hands each request to the test's handler and counts calls
// per procedure. Requests never leave the process.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "fs/client/fileclient/cc/fsrequest.h"
#include "fs/rpc/rpcbinding.h"
#include "tests/support/fid.h"

namespace quor {
namespace fs {
namespace testing {

class FakeFileServer : public FsTransport {
 public:
  // Returns the transport result (0: `resp` is the reply).
  using Handler = std::function<int(int proc, const google::protobuf::MessageLite &req,
                                    google::protobuf::MessageLite *resp, uint16_t port)>;
  explicit FakeFileServer(Handler h) : handler_(std::move(h)) { FsTransport::Install(this); }
  ~FakeFileServer() override { FsTransport::Install(nullptr); }

  int Send(RpcBinding *b, int proc, const google::protobuf::MessageLite &req,
           google::protobuf::MessageLite *resp) override {
    {
      std::lock_guard<std::mutex> g(m_);
      ++calls_[proc];
    }
    return handler_(proc, req, resp, b ? b->port() : 0);
  }
  int Calls(int proc) {
    std::lock_guard<std::mutex> g(m_);
    return calls_[proc];
  }
  void Reset() {
    std::lock_guard<std::mutex> g(m_);
    calls_.clear();
  }

 private:
  Handler handler_;
  std::mutex m_;
  std::map<int, int> calls_;
};

template <class T>
const T &As(const google::protobuf::MessageLite &m) {
  return static_cast<const T &>(m);
}
template <class T>
T *As(google::protobuf::MessageLite *m) {
  return static_cast<T *>(m);
}

using testsupport::Fid;

}  // namespace testing
}  // namespace fs
}  // namespace quor
