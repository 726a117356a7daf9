// Traces of the table tools natives on the paths that need no Java VM (a
// freed arena, a scanner refused for a background error): the texts name
// the table, and where they say so its fid.
#include <gtest/gtest.h>

#include <string>

#include "fs/client/fileclient/cc/jni/jni_handles.h"
#include "fs/common/gtrace.h"
#include "tests/client/table/table_support.h"
#include "tests/client/tracecapture.h"

extern "C" jint Java_com_quor_fs_jni_QuorTableTools_FreeArena(JNIEnv *, jclass, jlong clntPtr, jlong filePtr,
                                                             jlong arenaPtr);
extern "C" jlong Java_com_quor_fs_jni_QuorTableTools_GetScanner(JNIEnv *, jclass, jlong clntPtr, jlong filePtr,
                                                              jobject scanObj);
extern "C" jint Java_com_quor_fs_jni_QuorClient_closeFile(JNIEnv *, jclass, jlong clntPtr, jlong filePtr);

namespace quor {
namespace fs {
namespace {

using testing::TableClusterTest;
using testing::Watchdog;

TEST_F(TableClusterTest, TableToolsTracesNameTheTableAndItsFid) {
  Watchdog dog(60, "table tools traces");
  Start();
  ASSERT_EQ(Create("t"), 0);
  RegisterClientHandle(client_, nullptr);
  const jlong ch = jlong(reinterpret_cast<uintptr_t>(client_));
  int err = 0;
  Inode *t = client_->OpenTable("/tables/t", nullptr, &err);
  ASSERT_NE(t, nullptr);
  const jlong th = AddInodeHandle(client_, t);
  const std::string name = TableName(t);
  const FidMsg &f = TableOf(t)->primaryFid();
  const std::string fid = std::to_string(f.cid()) + "." + std::to_string(f.cinum()) + "." + std::to_string(f.uniq());
  {
    testing::TraceCapture trace({Module::JniCommon});
    EXPECT_EQ(Java_com_quor_fs_jni_QuorTableTools_FreeArena(nullptr, nullptr, ch, th, 0), 0);
    TableOf(t)->set_periodic_flush_failed(EIO);
    // Refused before the scan object is read: any non-null reference does.
    int notAScan = 0;
    EXPECT_EQ(Java_com_quor_fs_jni_QuorTableTools_GetScanner(nullptr, nullptr, ch, th,
                                                             reinterpret_cast<jobject>(&notAScan)),
              0);
    const std::string text = trace.Text();
    for (const std::string &want :
         {"-- Enter JNI FreeArena -- table " + name, "-- Exit JNI FreeArena -- table " + name + ", addr: ",
          "Failing the scanner create operation for table " + name + " because periodic flusher had errors on " + fid})
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(Java_com_quor_fs_jni_QuorClient_closeFile(nullptr, nullptr, ch, th), 0);
  jstring auth = nullptr;
  EXPECT_EQ(UnregisterClientHandle(ch, &auth), client_);
}

}  // namespace
}  // namespace fs
}  // namespace quor
